// Benchmark of the login machine's start-up (not a test): time from process start
// to the main page's first script, and peak memory of the program with its engine
// processes, each next to a bare WebKitGTK program in plain C loading the same page.
//
//   xvfb-run -a <build>/bin/orv-bench-agent-startup [runs]
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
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

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Records when the page's marks arrive.
class MarkServer {
public:
    // Listens on loopback only. A port of 0 lets the system choose, and getsockname then reads
    // back the real one for origin(). The thread starts last, in the constructor body, when the
    // socket is listening and the mutex and map declared after thread_ already exist.
    explicit MarkServer(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        // Lets a new benchmark bind the port while connections of the previous one are still in
        // TIME_WAIT.
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            std::fprintf(stderr, "port %d is taken: the start-up benchmark's page reports to it\n", port);
            std::exit(1);
        }
        listen(fd_, 64);
        socklen_t len = sizeof addr;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { loop(); });
    }
    // The order matters: the shutdown wakes the thread blocked in accept, which then leaves its
    // loop, and only then can join return. The members the thread uses are destroyed after that.
    ~MarkServer() {
        stopping_ = true;
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
    }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Must run before each program starts; otherwise wait would find the previous program's mark
    // and return its older time at once.
    void reset() {
        std::lock_guard lock(mutex_);
        marks_.clear();
    }
    // The predicate is checked before sleeping, so a mark that arrived earlier is returned
    // immediately. The value is its arrival time, not the time of this call; a timeout gives
    // nullopt.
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
            // Taken as soon as the connection is accepted, so reading and parsing the request do
            // not add to the measured time.
            const auto now = Clock::now();
            char buf[2048];
            ssize_t n = read(client, buf, sizeof buf - 1);
            if (n > 0) {
                buf[n] = 0;
                std::string line(buf, strcspn(buf, "\r\n"));
                auto a = line.find(' '), b = line.find(' ', a + 1);
                if (a != std::string::npos && b != std::string::npos) {
                    std::lock_guard lock(mutex_);
                    // For "GET /first-script HTTP/1.1" the spaces are at 3 and 17, so this takes
                    // 12 characters from 5: "first-script". The emplace keeps the first arrival
                    // when a mark is sent twice.
                    marks_.emplace(line.substr(a + 2, b - a - 2), now);
                    cv_.notify_all();
                }
            }
            // The page comes from another origin, so the CORS header is needed for its script to
            // see the request succeed.
            const char* answer =
                "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: *\r\nConnection: close\r\n\r\n";
            ssize_t ignored = write(client, answer, strlen(answer));
            (void)ignored;
            close(client);
        }
    }
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::condition_variable cv_;
    std::map<std::string, Clock::time_point> marks_;
};

// Reads every process's parent from /proc once, then walks down from root. The list is also the
// queue: children are appended while the loop advances, so grandchildren are reached too. The
// result includes root itself.
std::vector<pid_t> descendants(pid_t root) {
    std::map<pid_t, pid_t> parent;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(e.path() / "stat");
        std::string stat;
        std::getline(in, stat);
        // The process name stands in parentheses and may itself contain spaces or ')', so parsing
        // starts after the last one. In "42 (a b) c) S 7" that leaves "S 7", and the parent is 7.
        // A process that has just exited gives an empty line and is skipped.
        auto close_paren = stat.rfind(')');
        if (close_paren == std::string::npos) continue;
        char state;
        int ppid;
        if (std::sscanf(stat.c_str() + close_paren + 2, "%c %d", &state, &ppid) == 2) parent[std::stoi(name)] = ppid;
    }
    std::vector<pid_t> out{root};
    for (std::size_t i = 0; i < out.size(); ++i)
        for (const auto& [pid, pp] : parent)
            if (pp == out[i]) out.push_back(pid);
    return out;
}

// Peak resident memory (VmHWM) of a process, in KiB.
long peak_kib(pid_t pid) {
    // A process that is gone, or has no such line, counts as 0.
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

struct Sample {
    double startup_ms = 0;
    double peak_mib = 0;
};

// Starts one program with an empty profile, waits for both page marks, measures memory and then
// ends it. Both programs go through the same steps, so their samples can be compared. A missing
// mark gives nullopt, after up to 30 s of waiting for each.
std::optional<Sample> run_once(MarkServer& marks, const std::vector<std::string>& argv, const fs::path& profile) {
    marks.reset();
    fs::remove_all(profile);
    fs::create_directories(profile / "run");
    // The XDG runtime directory has to be accessible to its owner alone.
    fs::permissions(profile / "run", fs::perms::owner_all, fs::perm_options::replace);
    const auto start = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        // Puts the program in a process group of its own, so that the later kill(-pid) reaches the
        // helpers that stay in the group and not the benchmark itself.
        setpgid(0, 0);
        setenv("HOME", profile.c_str(), 1);
        setenv("XDG_DATA_HOME", (profile / "data").c_str(), 1);
        setenv("XDG_CACHE_HOME", (profile / "cache").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (profile / "config").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (profile / "run").c_str(), 1);
        setenv("NO_AT_BRIDGE", "1", 1);
        setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        // Reached only if execv fails. _exit skips the exit handlers and stdio flushing that
        // belong to the parent's copied state.
        _exit(127);
    }
    auto first = marks.wait("first-script", 30s);
    auto ready = marks.wait("page-ready", 30s);
    std::this_thread::sleep_for(1s);  // let the engine settle after the page
    long kib = 0;
    // Must come before the kill, while the processes still have their /proc entries. The sum
    // counts memory shared between processes once for each of them, in both programs alike.
    for (pid_t p : descendants(pid)) kib += peak_kib(p);
    kill(-pid, SIGTERM);
    int status;
    waitpid(pid, &status, 0);
    std::this_thread::sleep_for(200ms);
    // Checked only now, so that a run without its marks has also been ended and reaped.
    if (!first || !ready) return std::nullopt;
    return Sample{std::chrono::duration<double, std::milli>(*first - start).count(), kib / 1024.0};
}

// Seven values give the one at index 3, four give the mean of those at 1 and 2, and an empty list
// gives 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : (v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2);
}

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "orv-bench-agent-startup needs a display (run it under xvfb-run -a)\n");
        return 2;
    }
    // Text that is not a number reads as 0 and is raised to 1, so the medians have at least one
    // sample.
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    const fs::path profile = fs::temp_directory_path() / ("orv-bench-agent-" + std::to_string(getpid()));
    MarkServer marks(ORV_BENCH_AGENT_MARK_PORT);

    std::vector<double> agent_ms, floor_ms, agent_mib, floor_mib;
    // The two programs take turns within a round, so a slow drift of the machine affects both
    // about equally.
    for (int i = 0; i < runs + 1; ++i) {  // the first round warms the disk cache and is not counted
        auto a = run_once(marks, {ORV_BENCH_AGENT}, profile);
        auto f = run_once(marks, {ORV_BENCH_FLOOR, ORV_BENCH_PAGES}, profile);
        if (!a || !f) {
            fs::remove_all(profile);
            std::fprintf(stderr, "a run did not reach its page (login machine %s, floor %s)\n", a ? "ok" : "failed",
                         f ? "ok" : "failed");
            return 1;
        }
        if (i == 0) continue;
        agent_ms.push_back(a->startup_ms);
        floor_ms.push_back(f->startup_ms);
        agent_mib.push_back(a->peak_mib);
        floor_mib.push_back(f->peak_mib);
    }
    fs::remove_all(profile);

    // Each ratio is taken between medians, not averaged over rounds: 440 ms against 400 ms gives
    // 1.100 and "ok", 480 ms gives 1.200 and "OVER". Passing the target is only printed; the exit
    // status is 0 either way.
    const double as = median(agent_ms), fs_ = median(floor_ms), am = median(agent_mib), fm = median(floor_mib);
    std::printf("login machine start-up benchmark, %d runs each (medians)\n", runs);
    std::printf(
        "  start-up to first page script: login machine %.1f ms, floor %.1f ms, ratio %.3f (target <= 1.15) %s\n", as,
        fs_, as / fs_, as / fs_ <= 1.15 ? "ok" : "OVER");
    std::printf(
        "  peak memory with engine processes: login machine %.1f MiB, floor %.1f MiB, ratio %.3f (target <= 1.15) %s\n",
        am, fm, am / fm, am / fm <= 1.15 ? "ok" : "OVER");
    return 0;
}
