// Benchmark of the desktop host (not a test): start-up time to the first page
// script and peak memory of the host with its engine processes, each next to a
// bare WebKitGTK program loading the same page; and the time to serve the
// largest file of the real asset table.
//
//   xvfb-run -a <build>/bin/orv-bench-host [runs]
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/assets.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Records when the page's marks arrive.
class MarkServer {
public:
    // Binds to loopback with port 0, so the kernel picks a free port and getsockname reads it back
    // for origin(). The socket listens before the thread starts, so a connection that comes early
    // waits in the backlog.
    MarkServer() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        listen(fd_, 64);
        socklen_t len = sizeof addr;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { loop(); });
    }
    // The order matters: the flag is set first, then shutdown wakes a blocked accept so that
    // loop() ends, and only then can join return.
    ~MarkServer() {
        stopping_ = true;
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
    }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Called before each start, so a mark left from the previous program cannot satisfy the next
    // wait.
    void reset() {
        std::lock_guard lock(mutex_);
        marks_.clear();
    }
    // Returns the time the mark arrived, not the time this call woke up. A mark that is already
    // recorded returns at once; a timeout gives nullopt.
    std::optional<Clock::time_point> wait(const std::string& mark, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, timeout, [&] { return marks_.count(mark) > 0; });
        auto it = marks_.find(mark);
        return it == marks_.end() ? std::nullopt : std::optional(it->second);
    }

private:
    void loop() {
        while (!stopping_) {
            int client = accept(fd_, nullptr, nullptr);
            if (client < 0) break;
            // Taken before the request is read, so reading and parsing add nothing to the measured
            // time.
            const auto now = Clock::now();
            char buf[2048];
            // Reads at most 2047 bytes, which leaves room for the terminating zero that strcspn
            // needs.
            ssize_t n = read(client, buf, sizeof buf - 1);
            if (n > 0) {
                buf[n] = 0;
                std::string line(buf, strcspn(buf, "\r\n"));
                // Takes the request target without its slash. In "GET /first-script HTTP/1.1" the
                // spaces are at 3 and 17, so substr(5, 12) gives "first-script".
                auto a = line.find(' '), b = line.find(' ', a + 1);
                if (a != std::string::npos && b != std::string::npos) {
                    std::lock_guard lock(mutex_);
                    // emplace keeps the first arrival when a mark is sent again.
                    marks_.emplace(line.substr(a + 2, b - a - 2), now);
                    cv_.notify_all();
                }
            }
            // The page comes from another origin (the "ui" scheme), hence the allow-origin header.
            // Each connection carries one request and is then closed.
            const char* answer =
                "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: *\r\nConnection: close\r\n\r\n";
            ssize_t ignored = write(client, answer, strlen(answer));
            (void)ignored;
            close(client);
        }
    }
    int fd_ = -1;
    int port_ = 0;
    // Started in the constructor body, when the members declared below it, which loop() uses, are
    // already initialized.
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::condition_variable cv_;
    std::map<std::string, Clock::time_point> marks_;
};

// Lists root and the processes below it, breadth first, from one pass over /proc. Each process has
// a single parent, so none is added twice.
std::vector<pid_t> descendants(pid_t root) {
    std::map<pid_t, pid_t> parent;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(e.path() / "stat");
        std::string stat;
        std::getline(in, stat);
        // The command name sits in parentheses and may itself hold spaces or parentheses, so the
        // last one is the reliable end. From "42 (web (x)) S 7" the scan starts at "S 7" and reads
        // parent 7.
        auto close_paren = stat.rfind(')');
        // A process that ended during the walk leaves an empty line and is skipped.
        if (close_paren == std::string::npos) continue;
        char state;
        int ppid;
        if (std::sscanf(stat.c_str() + close_paren + 2, "%c %d", &state, &ppid) == 2) parent[std::stoi(name)] = ppid;
    }
    std::vector<pid_t> out{root};
    // Uses an index because out grows inside the loop, which can invalidate iterators; the added
    // children are visited in turn.
    for (std::size_t i = 0; i < out.size(); ++i)
        for (const auto& [pid, pp] : parent)
            if (pp == out[i]) out.push_back(pid);
    return out;
}

// Peak resident memory (VmHWM) of a process, in KiB.
long peak_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    // atol skips the blanks and stops at the unit, so "VmHWM:   2048 kB" gives 2048.
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    // A process that is gone, or has no such line, adds nothing to the sum.
    return 0;
}

// Start-up runs from just before fork to the arrival of "first-script"; the peak is summed over
// the process tree.
struct Sample {
    double startup_ms = 0;
    double peak_mib = 0;
};

// Starts one program with an empty profile, waits for its two marks, measures the memory of its
// process tree and stops it. Returns nullopt if either mark is missing.
std::optional<Sample> run_once(MarkServer& marks, const std::vector<std::string>& argv, const fs::path& profile) {
    marks.reset();
    fs::remove_all(profile);
    fs::create_directories(profile);
    const auto start = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        // Gives the child its own process group, so the kill below reaches its helper processes
        // but not this benchmark.
        setpgid(0, 0);
        // The host gets the mark server's address here; the floor program takes it as an argument.
        setenv("ORV_SERVICE_ORIGIN", marks.origin().c_str(), 1);
        setenv("XDG_DATA_HOME", (profile / "data").c_str(), 1);
        setenv("XDG_CACHE_HOME", (profile / "cache").c_str(), 1);
        setenv("NO_AT_BRIDGE", "1", 1);
        setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        // execv needs a null pointer at the end of the list.
        args.push_back(nullptr);
        execv(args[0], args.data());
        // Reached only if execv failed. _exit skips the exit handlers and stdio buffers copied
        // from the parent, which then sees no marks and returns nullopt after the timeouts.
        _exit(127);
    }
    auto first = marks.wait("first-script", 30s);
    auto ready = marks.wait("page-ready", 30s);
    std::this_thread::sleep_for(1s);  // let the engine settle after the page
    long kib = 0;
    // Must come before the kill, since the figures vanish with the processes. Each process adds
    // its own peak, so pages shared by several are counted more than once.
    for (pid_t p : descendants(pid)) kib += peak_kib(p);
    kill(-pid, SIGTERM);
    int status;
    // Reaps only the direct child; the pause after it gives the rest of the group time to go.
    waitpid(pid, &status, 0);
    std::this_thread::sleep_for(200ms);
    if (!first || !ready) return std::nullopt;
    return Sample{std::chrono::duration<double, std::milli>(*first - start).count(), kib / 1024.0};
}

// Sorts its own copy, so the caller's order stays. An even count averages the middle two: 1, 2, 3,
// 10 gives 2.5. An empty list gives 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : (v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2);
}

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "orv-bench-host needs a display (run it under xvfb-run -a)\n");
        return 2;
    }
    // Text that is not a number becomes 0 and is then raised to one run.
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    // The process id keeps benchmarks that run at the same time out of each other's profile.
    const fs::path profile = fs::temp_directory_path() / ("orv-bench-host-" + std::to_string(getpid()));
    MarkServer marks;

    std::vector<double> host_ms, floor_ms, host_mib, floor_mib;
    for (int i = 0; i < runs + 1; ++i) {  // the first round warms the disk cache and is not counted
        // Host and floor alternate within a round, so a slow change in machine load touches both
        // series.
        auto h = run_once(marks, {ORV_BENCH_HOST}, profile);
        auto f = run_once(marks, {ORV_BENCH_FLOOR, ORV_BENCH_PAGE, marks.origin()}, profile);
        if (!h || !f) {
            fs::remove_all(profile);
            std::fprintf(stderr, "a run did not reach its page (host %s, floor %s)\n", h ? "ok" : "failed",
                         f ? "ok" : "failed");
            return 1;
        }
        if (i == 0) continue;
        host_ms.push_back(h->startup_ms);
        floor_ms.push_back(f->startup_ms);
        host_mib.push_back(h->peak_mib);
        floor_mib.push_back(f->peak_mib);
    }
    fs::remove_all(profile);

    const double hs = median(host_ms), fs_ = median(floor_ms), hm = median(host_mib), fm = median(floor_mib);
    std::printf("desktop host benchmark, %d runs each (medians)\n", runs);
    // A host at 440 ms against a floor of 400 ms prints ratio 1.100 and "ok". "OVER" is only
    // printed; it does not change the exit code.
    std::printf("  start-up to first page script: host %.1f ms, floor %.1f ms, ratio %.3f (target <= 1.15) %s\n", hs,
                fs_, hs / fs_, hs / fs_ <= 1.15 ? "ok" : "OVER");
    std::printf(
        "  peak memory, host + engine processes: host %.1f MiB, floor %.1f MiB, ratio %.3f (target <= 1.15) %s\n", hm,
        fm, hm / fm, hm / fm <= 1.15 ? "ok" : "OVER");

    // Serving the largest file of the real asset table.
    const auto& table = orv::host::embedded_assets();
    const orv::host::AssetEntry* largest = nullptr;
    for (const auto& e : table.entries())
        if (!largest || e.size > largest->size) largest = &e;
    if (!largest) {
        std::printf("  asset table is empty (dist/ was not built): no serve time\n");
        return 0;
    }
    const std::string url = "ui://localhost" + std::string(largest->path);
    std::vector<double> serve;
    // With 50 samples the median is the mean of the 25th and 26th in sorted order.
    for (int i = 0; i < 50; ++i) {
        const auto t0 = Clock::now();
        auto answer = orv::host::serve_asset(table, url);
        const auto t1 = Clock::now();
        // Checked after t1, so the check is not timed. The body must match size, not
        // compressed_size.
        if (!answer || answer->body.size() != largest->size) {
            std::fprintf(stderr, "serving %s failed\n", url.c_str());
            return 1;
        }
        serve.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    const double ms = median(serve);
    std::printf(
        "  serve largest asset %s (%zu bytes, %zu compressed, %zu files in table): %.3f ms (target < 5 ms) %s\n",
        std::string(largest->path).c_str(), largest->size, largest->compressed_size, table.size(), ms,
        ms < 5 ? "ok" : "OVER");
    return 0;
}
