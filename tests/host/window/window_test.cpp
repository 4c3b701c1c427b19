// Window tests: the real host program under a private X server with a tiny
// window manager, driven through a test page that talks to a loopback server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Xlib's macros clash with other headers: include it last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace fs = std::filesystem;
namespace http = boost::beast::http;
using boost::asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// Title by which the tests recognise the host's window: main_window() compares it byte for byte
// with _NET_WM_NAME, and the title command has to return the same text.
const std::string kProductName = "Orvane号商工作台";

// ---- child processes ------------------------------------------------------------------

struct Child {
    // -1 means no process. stop() returns early on it, so a default Child or one whose exit was
    // already collected can be passed there without signalling anything.
    pid_t pid = -1;
    // Read end of the child's stdout pipe, or -1 when spawn() was not asked to capture it.
    int stdout_fd = -1;
};

// Forks and executes argv[0], which must be a path since execv does not search PATH. The entries
// of `env` are added to the inherited environment and replace variables of the same name. With
// `stderr_file` set, the child's stderr goes to that file, emptied first.
Child spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const std::string& stderr_file = {}, bool capture_stdout = false) {
    int out[2] = {-1, -1};
    if (capture_stdout && pipe(out) != 0) throw std::runtime_error("pipe");
    pid_t pid = fork();
    if (pid == 0) {
        // The child leads its own process group, so stop() can signal -pid and also reach helper
        // processes that the child started and that stayed in the group.
        setpgid(0, 0);
        for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        if (capture_stdout) {
            dup2(out[1], 1);
            // After dup2 the pipe lives on as descriptor 1; both original ends are closed so that
            // the executed program does not hold extra copies.
            close(out[0]);
            close(out[1]);
        }
        if (!stderr_file.empty()) {
            int fd = open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 2);
            close(fd);
        }
        std::vector<char*> args;
        // The pointers refer into `argv`, which stays alive until execv replaces the process
        // image. execv needs the null pointer pushed after them as the end mark.
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        // Reached when execv fails. _exit skips the parent's atexit handlers and buffered output
        // copied by fork, and 127 is the shell's usual code for a command that could not be run.
        _exit(127);
    }
    // The parent gives up its write end; otherwise read_line() would not see end of file when the
    // child dies and would sit out its full timeout.
    if (capture_stdout) close(out[1]);
    return {pid, out[0]};
}

// Reads up to the first newline and returns the text without it. On end of file or timeout it
// returns what has arrived so far, possibly an empty string, so callers check the content.
std::string read_line(int fd, std::chrono::milliseconds timeout) {
    std::string line;
    auto end = std::chrono::steady_clock::now() + timeout;
    // A blocking read could outlast the deadline. In non-blocking mode an empty pipe gives -1 at
    // once and the loop sleeps 10 ms before trying again.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    while (std::chrono::steady_clock::now() < end) {
        char c;
        // One byte at a time, so that nothing after the newline is taken out of the pipe.
        ssize_t n = read(fd, &c, 1);
        if (n == 1) {
            if (c == '\n') return line;
            line += c;
        } else if (n == 0) {
            break;
        } else {
            std::this_thread::sleep_for(10ms);
        }
    }
    return line;
}

// Exit code of a child, or nullopt when it has not ended within `timeout`.
std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds timeout) {
    // Polls with WNOHANG because waitpid has no timeout. A successful call also reaps the child,
    // so its pid may be reused by the system afterwards and must not be signalled again.
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        // Follows the shell convention for signals: a child ended by SIGTERM (15) gives 128 + 15 =
        // 143, which keeps it apart from a normal exit with code 0.
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
}

// Ends a child and reaps it: SIGTERM first, up to 3 s to shut down, then SIGKILL, which cannot be
// caught, and a second wait that collects the zombie.
void stop(pid_t pid) {
    // The guard matters because kill() gives special meaning to such values: 0 addresses the
    // caller's own group and -1 every process it may signal.
    if (pid <= 0) return;
    // Both forms are sent because not every child leads a group. Xvfb is forked without setpgid,
    // so the group signal finds no target there and the plain one does the work.
    kill(-pid, SIGTERM);
    kill(pid, SIGTERM);
    if (!wait_exit(pid, 3000ms)) {
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        wait_exit(pid, 3000ms);
    }
}

// Whole content of a file, or an empty string when it cannot be opened. The download test relies
// on this to poll for a file that does not exist yet.
std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// ---- the loopback server the test page talks to ------------------------------------------

class PageServer {
public:
    // Port 0 lets the system choose a free port, which origin() reads back from the acceptor. The
    // accept thread starts in the constructor body, when the mutex, flag and queues it uses have
    // been initialised.
    PageServer() : acceptor_(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
        thread_ = std::thread([this] { accept_loop(); });
    }
    // The order matters: raise the flag, wake waiting polls, unblock and join the accept thread,
    // and only then walk sockets_ and workers_, since no thread adds to them any more.
    ~PageServer() {
        stopping_ = true;
        cv_.notify_all();
        {
            // Wake the blocking accept with one last connection.
            boost::system::error_code ec;
            tcp::socket poke(io_);
            poke.connect(acceptor_.local_endpoint(), ec);
        }
        if (thread_.joinable()) thread_.join();
        {
            // Shutting the sockets down makes workers blocked in http::read return with an error.
            // The lock is released before the joins below, because a worker may need mutex_ to
            // finish its current request.
            std::lock_guard lock(mutex_);
            for (auto& s : sockets_) {
                boost::system::error_code ec;
                s->shutdown(tcp::socket::shutdown_both, ec);
            }
        }
        for (auto& t : workers_)
            if (t.joinable()) t.join();
    }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

    // The n-th hello (1-based) of a page load, or null after the timeout.
    boost::json::value wait_hello(std::size_t n, std::chrono::milliseconds timeout = 30s) {
        // hellos_ is not cleared between page loads, so `n` counts over the life of this server:
        // after one start and one navigation the new page is number 2. A hello that already
        // arrived is returned without waiting.
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, timeout, [&] { return hellos_.size() >= n; });
        return hellos_.size() >= n ? hellos_[n - 1] : boost::json::value(nullptr);
    }
    std::size_t hello_count() {
        std::lock_guard lock(mutex_);
        return hellos_.size();
    }

    // Runs `js` (an async function body with `invoke` and `sleep`) in the page.
    // Returns {ok, value}.
    boost::json::object eval(const std::string& js, std::chrono::milliseconds timeout = 20s) {
        // One round trip: the job goes into jobs_, a page's /next poll fetches it, the page runs
        // it and posts to /result, and that handler wakes this wait. The lock is released while
        // waiting, which lets the handlers in.
        std::unique_lock lock(mutex_);
        // The id ties an answer to its job. A late answer to a call that already timed out is
        // stored under its own id and cannot be taken for the answer to a newer one.
        const int id = ++next_id_;
        jobs_.push_back(boost::json::object{{"id", id}, {"js", js}});
        // A single condition variable serves hellos, jobs and results, so notify_all is needed:
        // notify_one could wake a thread that waits for something else.
        cv_.notify_all();
        if (!cv_.wait_for(lock, timeout, [&] { return results_.count(id) > 0; }))
            return {{"ok", false}, {"value", "timeout"}};
        return results_[id];
    }

private:
    // Gives each connection its own thread, because a /next poll may block for half a second while
    // the page sends other requests on parallel connections.
    void accept_loop() {
        while (!stopping_) {
            boost::system::error_code ec;
            auto socket = std::make_shared<tcp::socket>(io_);
            acceptor_.accept(*socket, ec);
            // The flag is tested again after accept, so the destructor's wake-up connection ends
            // the loop instead of getting a worker.
            if (ec || stopping_) break;
            std::lock_guard lock(mutex_);
            // The socket is shared: the worker's lambda keeps it alive while serving, and sockets_
            // keeps it reachable for the destructor's shutdown.
            sockets_.push_back(socket);
            workers_.emplace_back([this, socket] { serve(*socket); });
        }
    }

    // Answers requests on one connection until the peer closes it, an error occurs or keep-alive
    // ends. Targets without a branch of their own get an empty JSON object.
    void serve(tcp::socket& socket) {
        // Kept outside the loop because http::read may take in bytes beyond the current message,
        // and the next read on the connection needs them.
        boost::beast::flat_buffer buffer;
        boost::system::error_code ec;
        for (;;) {
            http::request<http::string_body> req;
            http::read(socket, buffer, req, ec);
            if (ec) return;
            http::response<http::string_body> res{http::status::ok, req.version()};
            std::string origin(req[http::field::origin]);
            // The page calls from a different origin and sends credentials. Browsers reject the
            // wildcard for such requests, so the caller's own origin is echoed and "*" serves only
            // requests without an Origin header.
            res.set(http::field::access_control_allow_origin, origin.empty() ? "*" : origin);
            res.set(http::field::access_control_allow_credentials, "true");
            res.set(http::field::access_control_allow_headers, "Content-Type");
            res.set(http::field::content_type, "application/json");
            res.keep_alive(req.keep_alive());
            const std::string full_target(req.target());
            // Matching is done on the path alone: "/next?page=ab" becomes "/next". Without a '?',
            // find gives npos and substr keeps the whole string.
            const std::string target = full_target.substr(0, full_target.find('?'));
            boost::json::value body = boost::json::object{};
            if (req.method() == http::verb::options) {
                // A preflight needs just the headers set above, so it is answered before the
                // target is looked at and cannot trigger a handler such as /login.
                body = nullptr;
            } else if (target == "/hello") {
                std::lock_guard lock(mutex_);
                boost::system::error_code pe;
                // With the error code overload a malformed body is stored as a null value rather
                // than throwing in this worker, so it still counts as a hello and start() then
                // reports it.
                hellos_.push_back(boost::json::parse(req.body(), pe));
                if (auto* o = hellos_.back().if_object())
                    if (auto* page = o->if_contains("page"); page && page->is_string())
                        current_page_ = page->get_string();
                cv_.notify_all();
            } else if (target == "/next") {
                // A page that is being replaced or whose host is closing may still have a
                // poll open: only the page that said hello last gets the snippets.
                const auto at = full_target.find("?page=");
                // 6 is the length of "?page=": in "/next?page=ab" the mark is at 5 and the id
                // starts at 11. The rest of the target is taken as it is, so `page` has to be the
                // sole parameter.
                const std::string page = at == std::string::npos ? std::string() : full_target.substr(at + 6);
                std::unique_lock lock(mutex_);
                auto mine = [&] { return !jobs_.empty() && page == current_page_; };
                // Long poll: the answer comes as soon as a job is there, else after 500 ms as an
                // empty object, and the page can ask again. Stopping also ends the wait, so the
                // destructor is not held up.
                cv_.wait_for(lock, 500ms, [&] { return mine() || stopping_; });
                // Checked again because the wait also ends on timeout or stop. Test and pop happen
                // under the same lock, so two open polls cannot both take one job.
                if (mine()) {
                    body = jobs_.front();
                    jobs_.pop_front();
                }
            } else if (target == "/result") {
                std::lock_guard lock(mutex_);
                boost::system::error_code pe;
                auto v = boost::json::parse(req.body(), pe);
                // The id is read as a double and then narrowed, which accepts both integer and
                // floating-point forms of a JSON number.
                if (!pe && v.is_object()) results_[static_cast<int>(v.at("id").to_number<double>())] = v.as_object();
                cv_.notify_all();
            } else if (target == "/login") {
                // Max-Age makes the cookie persistent, so it can outlive the host process as the
                // two-run test needs; HttpOnly hides it from document.cookie.
                res.set(http::field::set_cookie, "orv_session=s3cr3t; Path=/; Max-Age=3600; HttpOnly; SameSite=Lax");
            } else if (target == "/remote.html" || target == "/assets/driver.js") {
                // The test page again, this time from this (remote) origin.
                res.set(http::field::content_type, target == "/remote.html" ? "text/html" : "text/javascript");
                // This branch sends its own response and continues, because the common ending
                // below would replace the file's text with serialized JSON.
                res.body() =
                    slurp(fs::path(ORV_TEST_PAGE_DIR) / (target == "/remote.html" ? "index.html" : "assets/driver.js"));
                res.prepare_payload();
                http::write(socket, res, ec);
                if (ec || !req.keep_alive()) return;
                continue;
            } else if (target == "/whoami") {
                // Echoes the received Cookie header, which shows a test what was really sent,
                // including a cookie that scripts cannot read.
                body = boost::json::object{{"cookie", std::string(req[http::field::cookie])}};
            }
            res.body() = boost::json::serialize(body);
            res.prepare_payload();
            http::write(socket, res, ec);
            if (ec || !req.keep_alive()) return;
        }
    }

    boost::asio::io_context io_;
    tcp::acceptor acceptor_;
    std::thread thread_;
    std::vector<std::thread> workers_;
    std::vector<std::shared_ptr<tcp::socket>> sockets_;
    // Atomic because the accept loop reads it without holding mutex_.
    std::atomic<bool> stopping_{false};
    // Guards sockets_, workers_ while accepting, hellos_, current_page_, jobs_, results_ and
    // next_id_.
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<boost::json::value> hellos_;
    std::string current_page_;  // the page that said hello last
    std::deque<boost::json::object> jobs_;
    std::map<int, boost::json::object> results_;
    int next_id_ = 0;
};

// ---- the X server ------------------------------------------------------------------------------

class XServer : public ::testing::Environment {
public:
    static inline std::string display;
    static inline Display* dpy = nullptr;

    // Starts the display, then the window manager, then this process's own connection; each step
    // needs the previous one. A failed assertion leaves SetUp at that point.
    void SetUp() override {
        prctl(PR_SET_CHILD_SUBREAPER, 1);  // a restarted host becomes our child
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            // The descriptor number is passed as text and stays valid in Xvfb, since descriptors
            // made by pipe() are inherited across exec.
            std::string fd = std::to_string(fds[1]);
            // With -displayfd Xvfb picks a free display number itself and writes it to the pipe
            // once it is ready, so parallel runs do not collide. -noreset stops it from resetting
            // when its last client leaves between tests.
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1920x1080x24", "-nolisten", "tcp",
                   "-noreset", static_cast<char*>(nullptr));
            _exit(127);
        }
        // Leaves Xvfb with the only write end: if it cannot start, read_line() sees end of file at
        // once and returns an empty string instead of using up the 15 s.
        close(fds[1]);
        xvfb_ = pid;
        std::string number = read_line(fds[0], 15s);
        close(fds[0]);
        ASSERT_FALSE(number.empty()) << "Xvfb did not start";
        display = ":" + number;
        setenv("DISPLAY", display.c_str(), 1);
        Child wm = spawn({ORV_TEST_WM}, {{"DISPLAY", display}}, {}, true);
        wm_ = wm.pid;
        // Waiting for this line makes sure the window manager is up before a host creates its
        // first window.
        ASSERT_EQ(read_line(wm.stdout_fd, 10s), "ready");
        dpy = XOpenDisplay(display.c_str());
        ASSERT_NE(dpy, nullptr);
    }
    void TearDown() override {
        // Our connection closes before the server is stopped, because Xlib's default reaction to a
        // lost connection is to end the process. The window manager goes before the server for the
        // same reason of order.
        if (dpy) XCloseDisplay(dpy);
        stop(wm_);
        stop(xvfb_);
    }

private:
    pid_t xvfb_ = -1, wm_ = -1;
};

// ---- looking at X11 windows ------------------------------------------------------------------

std::string window_title(Window w) {
    Display* d = XServer::dpy;
    Atom net_name = XInternAtom(d, "_NET_WM_NAME", False), utf8 = XInternAtom(d, "UTF8_STRING", False);
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    std::string title;
    // The length is counted in 32-bit units, so 1024 allows 4096 bytes of title. Data returned by
    // Xlib must be released with XFree.
    if (XGetWindowProperty(d, w, net_name, 0, 1024, False, utf8, &type, &format, &n, &after, &data) == Success &&
        data) {
        title.assign(reinterpret_cast<char*>(data), n);
        XFree(data);
    }
    return title;
}

// Looks through the direct children of the root window, mapped or not, which is how a window that
// is still hidden can be found. XQueryTree lists them from bottom to top, so with equal titles the
// topmost one wins.
std::optional<Window> find_window(const std::string& title) {
    Display* d = XServer::dpy;
    Window root = DefaultRootWindow(d), parent, *children = nullptr;
    unsigned n = 0;
    std::optional<Window> found;
    if (XQueryTree(d, root, &root, &parent, &children, &n)) {
        for (unsigned i = 0; i < n; ++i)
            if (window_title(children[i]) == title) found = children[i];
        if (children) XFree(children);
    }
    return found;
}

struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
    bool viewable = false;
};

// Position, size and visibility of the client area in root coordinates. The attributes alone would
// not do, as their x and y are relative to the parent window, hence the translation of point (0,
// 0).
Geometry geometry(Window w) {
    Display* d = XServer::dpy;
    // A round trip that has the server process what this connection sent earlier before the window
    // is examined.
    XSync(d, False);
    XWindowAttributes a{};
    XGetWindowAttributes(d, w, &a);
    Window child;
    int x = 0, y = 0;
    XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child);
    // IsViewable requires the window and its ancestors to be mapped, so a hidden window reports
    // false here while its size is still valid.
    return {x, y, a.width, a.height, a.map_state == IsViewable};
}

struct Hints {
    bool has_min = false, has_max = false;
    int min_w = 0, min_h = 0, max_w = 0, max_h = 0;
};

// Reads WM_NORMAL_HINTS. When the property is absent the result stays all false and zero; the
// numbers mean something only together with their has_min or has_max flag.
Hints size_hints(Window w) {
    XSizeHints h{};
    long supplied = 0;
    Hints out;
    if (XGetWMNormalHints(XServer::dpy, w, &h, &supplied)) {
        out.has_min = h.flags & PMinSize;
        out.has_max = h.flags & PMaxSize;
        out.min_w = h.min_width;
        out.min_h = h.min_height;
        out.max_w = h.max_width;
        out.max_h = h.max_height;
    }
    return out;
}

// Names of the atoms in _NET_WM_STATE, up to 64, in stored order; empty when the property is
// missing. Names are returned rather than atoms so that tests can compare plain strings.
std::vector<std::string> net_wm_state(Window w) {
    Display* d = XServer::dpy;
    Atom state = XInternAtom(d, "_NET_WM_STATE", False);
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    std::vector<std::string> out;
    if (XGetWindowProperty(d, w, state, 0, 64, False, XA_ATOM, &type, &format, &n, &after, &data) == Success && data) {
        // Xlib hands out 32-bit properties as an array of long, whatever the width of long, so the
        // cast to Atom, an unsigned long, fits the element size.
        auto* atoms = reinterpret_cast<Atom*>(data);
        for (unsigned long i = 0; i < n; ++i) {
            char* name = XGetAtomName(d, atoms[i]);
            out.emplace_back(name);
            XFree(name);
        }
        XFree(data);
    }
    return out;
}

// Width and height of the first image of _NET_WM_ICON, or {0, 0}.
std::pair<unsigned long, unsigned long> icon_size(Window w) {
    Display* d = XServer::dpy;
    Atom prop = XInternAtom(d, "_NET_WM_ICON", False);
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    std::pair<unsigned long, unsigned long> out{0, 0};
    // The property holds width, height and then the pixels of each image. Asking for two elements
    // is enough for the first size and avoids copying the picture.
    if (XGetWindowProperty(d, w, prop, 0, 2, False, XA_CARDINAL, &type, &format, &n, &after, &data) == Success &&
        data) {
        if (n == 2) out = {reinterpret_cast<unsigned long*>(data)[0], reinterpret_cast<unsigned long*>(data)[1]};
        XFree(data);
    }
    return out;
}

// Reads a counter kept in a property on the root window, 0 while it does not exist. Tests compare
// two readings, because the X server and its counter are shared by the whole run.
unsigned long windows_created() {
    Display* d = XServer::dpy;
    Atom prop = XInternAtom(d, "_ORV_TEST_CREATED", False);
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    unsigned long value = 0;
    XSync(d, False);
    if (XGetWindowProperty(d, DefaultRootWindow(d), prop, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after,
                           &data) == Success &&
        data) {
        value = *reinterpret_cast<unsigned long*>(data);
        XFree(data);
    }
    return value;
}

// Asks a window to close in the way a window manager does, with a WM_DELETE_WINDOW message. The
// program gets to run its normal shutdown, unlike with XKillClient or a signal.
void close_window(Window w) {
    Display* d = XServer::dpy;
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the event goes to the client that created the window.
    XSendEvent(d, w, False, NoEventMask, &ev);
    // Xlib buffers requests; without the flush the message could stay in this process while the
    // test waits for the host to exit.
    XFlush(d);
}

// Polls `check` every 50 ms until it holds or the time is up. It may run many times, so it must
// bear repetition. Time is tested between calls, so a slow check can overrun the limit.
template <class F>
bool eventually(F check, std::chrono::milliseconds timeout = 5s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (check()) return true;
        std::this_thread::sleep_for(50ms);
    }
    // One last look after the deadline, so a condition that became true during the final sleep
    // still counts.
    return check();
}

// ---- one run of the host --------------------------------------------------------------------

class HostRun {
public:
    // Launches the host with its data, cache and configuration directories inside `profile`. Runs
    // given the same profile therefore share cookies and storage, and a later one starts
    // stderr.txt afresh.
    HostRun(PageServer& server, const fs::path& profile, std::vector<std::string> args = {},
            const std::string& program = ORV_TEST_PROGRAM)
        : stderr_(profile / "stderr.txt") {
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), args.begin(), args.end());
        // ORV_SERVICE_ORIGIN directs the host to this test's PageServer, whose port differs
        // between fixtures. Assigning in the body ensures that stderr_ has been set before its
        // path is used.
        child_ = spawn(argv,
                       {{"DISPLAY", XServer::display},
                        {"ORV_SERVICE_ORIGIN", server.origin()},
                        {"XDG_DATA_HOME", (profile / "data").string()},
                        {"XDG_CACHE_HOME", (profile / "cache").string()},
                        {"XDG_CONFIG_HOME", (profile / "config").string()},
                        {"NO_AT_BRIDGE", "1"},
                        {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}},
                       stderr_.string());
    }
    // Ends a host that is still running when a test leaves early. Because runs are locals of the
    // test body, this happens before TearDown deletes the profile and before the server is
    // destroyed.
    ~HostRun() { stop(child_.pid); }
    pid_t pid() const { return child_.pid; }
    std::optional<int> wait(std::chrono::milliseconds t) {
        auto code = wait_exit(child_.pid, t);
        // The exit has been collected, so the pid is forgotten; the destructor would otherwise
        // signal a number that may belong to another process by then.
        if (code) child_.pid = -1;
        return code;
    }
    std::string stderr_text() const { return slurp(stderr_); }

private:
    Child child_;
    fs::path stderr_;
};

class HostWindow : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X characters in place, so this has to be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/orv-host-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        profile_ = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        // The error code overload keeps a leftover that cannot be deleted from failing the test
        // with an exception.
        fs::remove_all(profile_, ec);
    }
    // Starts the host and waits for the test page's first hello.
    std::unique_ptr<HostRun> start(std::vector<std::string> args = {}) {
        // Counted before the launch: a fast page could say hello before a later count, and the
        // wait would then look for one hello too many. It also lets a test start several hosts on
        // one server.
        const std::size_t before = server_.hello_count();
        auto run = std::make_unique<HostRun>(server_, profile_, std::move(args));
        auto hello = server_.wait_hello(before + 1);
        // A non-fatal check, since a fatal assertion cannot be used in a function that returns a
        // value. The host's stderr is added because the page itself can report nothing in this
        // case.
        EXPECT_TRUE(hello.is_object()) << "the page did not start; host stderr:\n" << run->stderr_text();
        return run;
    }
    boost::json::value eval_ok(const std::string& js) {
        // Runs a snippet that is expected to succeed. A rejection or timeout is recorded as a
        // failure with the snippet's text, and the value is still returned so that the test goes
        // on.
        auto r = server_.eval(js);
        EXPECT_TRUE(r.at("ok").as_bool()) << js << " -> " << boost::json::serialize(r);
        return r.at("value");
    }
    Window main_window() {
        std::optional<Window> w;
        // The window may appear a little later than expected, so the search is repeated; the
        // lambda leaves the match in `w`. If none turns up the failure is recorded and 0 is
        // returned.
        EXPECT_TRUE(eventually([&] { return (w = find_window(kProductName)).has_value(); }));
        return w.value_or(0);
    }

    // Each test gets a new fixture and so a new server, which is why hello numbers start at 1 in
    // every test.
    PageServer server_;
    fs::path profile_;
};

}  // namespace

TEST_F(HostWindow, PageGlobalsExistBeforeAnyPageScriptAndTheWindowStartsHidden) {
    auto run = start();
    // start() has already waited for this hello, so it is returned at once.
    auto hello = server_.wait_hello(1).as_object();
    EXPECT_EQ(hello.at("isDesktopHost"), true);
    EXPECT_EQ(hello.at("hasInternals"), true);
    EXPECT_EQ(hello.at("platform"), "linux");
    // Follows the setting through the whole host: passed in the environment, exposed to the page,
    // and sent back here in the hello.
    EXPECT_EQ(hello.at("serviceOrigin"), boost::json::value(server_.origin()));
    Window w = main_window();
    Geometry g = geometry(w);
    // The window exists with its size and icon but is not mapped until a show command arrives.
    EXPECT_FALSE(g.viewable);
    EXPECT_EQ(g.width, 800);
    EXPECT_EQ(g.height, 600);
    EXPECT_EQ(icon_size(w), (std::pair<unsigned long, unsigned long>{128, 128}));
    EXPECT_EQ(eval_ok("return await invoke('plugin:app|version')"), "0.0.1-alpha.1");
    EXPECT_EQ(eval_ok("return await invoke('plugin:window|title', {label: 'main'})"), boost::json::value(kProductName));
}

TEST_F(HostWindow, InvokeBeforeTheTransportIsInstalledIsQueuedAndAnswered) {
    auto run = start();
    // Takes the transport away, invokes, and puts it back 300 ms later. The promise must neither
    // fail nor get lost in between; if it did, the snippet would reject or time out.
    auto v = eval_ok(R"(
    const I = window.__HOST_INTERNALS__;
    const transport = I.ipc;
    I.ipc = undefined;
    const answer = I.invoke('plugin:app|version');
    await sleep(300);
    I.ipc = transport;
    return await answer;)");
    EXPECT_EQ(v, "0.0.1-alpha.1");
}

TEST_F(HostWindow, WindowCommandsChangeTheRealWindow) {
    auto run = start();
    Window w = main_window();
    eval_ok("await invoke('plugin:window|show', {label: 'main'})");
    ASSERT_TRUE(eventually([&] { return geometry(w).viewable; }));
    // Equal minimum and maximum hints are how a fixed size is announced in X11; here both widths
    // are 800.
    const Hints fixed = size_hints(w);
    EXPECT_TRUE(fixed.has_min && fixed.has_max && fixed.min_w == fixed.max_w && fixed.min_w == 800)
        << "the window starts not resizable";
    Geometry shown = geometry(w);
    // 1920x1080 is the screen size given to Xvfb, so a centred 800x600 window has its corner at
    // (560, 240).
    EXPECT_EQ(shown.x, (1920 - 800) / 2);
    EXPECT_EQ(shown.y, (1080 - 600) / 2);

    // Sent while the window is still not resizable: a size set by the program has to work even
    // though the user cannot change it.
    eval_ok("await invoke('plugin:window|set_size', {label: 'main', value: {Logical: {width: 1000, height: 700}}})");
    EXPECT_TRUE(eventually([&] {
        auto g = geometry(w);
        return g.width == 1000 && g.height == 700;
    })) << geometry(w).width
        << "x" << geometry(w).height;

    eval_ok("await invoke('plugin:window|set_resizable', {label: 'main', value: true})");
    // Resizable may show up in two ways, either with no maximum hint at all or with one above the
    // minimum, and both are accepted.
    EXPECT_TRUE(eventually([&] {
        auto h = size_hints(w);
        return !h.has_max || h.max_w > h.min_w;
    }));
    EXPECT_EQ(eval_ok("return await invoke('plugin:window|is_resizable', {label: 'main'})"), true);

    eval_ok(
        "await invoke('plugin:window|set_min_size', {label: 'main', value: {Logical: {width: 1152, height: 720}}})");
    EXPECT_TRUE(eventually([&] {
        auto h = size_hints(w);
        return h.has_min && h.min_w == 1152 && h.min_h == 720;
    }));

    eval_ok("await invoke('plugin:window|set_size', {label: 'main', value: {Logical: {width: 1200, height: 760}}})");
    // Fatal on failure, because the centre position checked next is worked out from this size.
    // 1200x760 lies above the minimum of 1152x720 set before.
    ASSERT_TRUE(eventually([&] {
        auto g = geometry(w);
        return g.width == 1200 && g.height == 760;
    }));
    eval_ok("await invoke('plugin:window|center', {label: 'main'})");
    // For 1200x760 the expected corner is (360, 160). Polling is needed because moves take effect
    // asynchronously through the window manager.
    EXPECT_TRUE(eventually([&] {
        auto g = geometry(w);
        return g.x == (1920 - 1200) / 2 && g.y == (1080 - 760) / 2;
    })) << geometry(w).x
        << "," << geometry(w).y;

    eval_ok("await invoke('plugin:window|set_maximizable', {label: 'main', value: true})");
    eval_ok("await invoke('plugin:window|maximize', {label: 'main'})");
    // Checks both the state atoms and the real size, as either could change without the other.
    EXPECT_TRUE(eventually([&] {
        auto s = net_wm_state(w);
        auto g = geometry(w);
        return std::find(s.begin(), s.end(), "_NET_WM_STATE_MAXIMIZED_VERT") != s.end() &&
               std::find(s.begin(), s.end(), "_NET_WM_STATE_MAXIMIZED_HORZ") != s.end() && g.width == 1920 &&
               g.height == 1080;
    }));
    // Asked through polling too, since the host may learn of the new state later than the X
    // property shows it.
    EXPECT_TRUE(eventually([&] {
        return server_.eval("return await invoke('plugin:window|is_maximized', {label: 'main'})").at("value") == true;
    }));
    auto missing = server_.eval("return await invoke('plugin:window|show', {label: 'nope'})");
    EXPECT_EQ(missing.at("ok"), false);
    EXPECT_EQ(missing.at("value"), "window not found");
}

TEST_F(HostWindow, IpcSchemeAnswersAndRefusals) {
    auto run = start();
    // %3A and %7C are the escaped ':' and '|', so the path names the command plugin:app|version. A
    // plain fetch is a GET, which the scheme refuses with 405.
    auto get = eval_ok(R"(
    const r = await fetch('ipc://localhost/plugin%3Aapp%7Cversion');
    return [r.status, await r.text()];)");
    EXPECT_EQ(boost::json::serialize(get), R"([405,"only POST and OPTIONS are allowed"])");

    // The request carries a wrong key as well, yet the missing header is what gets reported. With
    // both callback headers present, a wrong key gets no answer at all, as
    // RequestWithAWrongInvokeKeyNeverSettles shows.
    auto missing = eval_ok(R"(
    const r = await fetch('ipc://localhost/plugin%3Aapp%7Cversion', {method: 'POST', body: '{}',
      headers: {'Content-Type': 'application/json', 'Host-Callback': '1', 'Host-Invoke-Key': 'x'}});
    return [r.status, await r.text()];)");
    EXPECT_EQ(boost::json::serialize(missing), R"([500,"missing Host-Error header"])");

    // Refusals reach the page as a rejected promise with a text, so plain eval() is used;
    // eval_ok() would count them as failures.
    auto refused = server_.eval("return await invoke('plugin:process|exit', {code: 3})");
    EXPECT_EQ(refused.at("ok"), false);
    EXPECT_EQ(refused.at("value"), "Command plugin:process|exit not allowed by ACL");
    auto opener = server_.eval("return await invoke('plugin:opener|open_url', {url: 'ftp://example.com/x'})");
    EXPECT_EQ(opener.at("value"), "Not allowed to open url ftp://example.com/x");
}

TEST_F(HostWindow, AssetSchemeAnswersPostLikeGet) {
    auto run = start();
    // A POST must return the same text as a GET, and a route path such as /logs/operations/ must
    // answer 200 with the page's HTML, so that loading a route directly works.
    auto v = eval_ok(R"(
    const get = await fetch('/assets/driver.js');
    const post = await fetch('/assets/driver.js', {method: 'POST', body: 'x'});
    const route = await fetch('/logs/operations/');
    return [post.status, (await post.text()) === (await get.text()), get.headers.get('Content-Type'),
            route.status, route.headers.get('Content-Type'), (await route.text()).includes('host test page')];)");
    EXPECT_EQ(boost::json::serialize(v), R"([200,true,"text/javascript",200,"text/html",true])");
}

TEST_F(HostWindow, MessageChannelTakesOverWhenTheSchemeCannotBeReached) {
    auto run = start();
    // The replaced fetch rejects ipc: addresses and passes others on, so that the page's driver
    // can keep talking to the server. A success and a refusal are both tried, as each has to come
    // back over the message channel.
    auto v = eval_ok(R"(
    const realFetch = window.fetch;
    window.fetch = (url, options) => String(url).startsWith('ipc:')
      ? Promise.reject(new TypeError('blocked')) : realFetch(url, options);
    const version = await invoke('plugin:app|version');
    const refused = await invoke('plugin:process|exit', {code: 1}).then(() => 'resolved', (e) => e);
    window.fetch = realFetch;
    return [version, refused];)");
    EXPECT_EQ(boost::json::serialize(v), R"(["0.0.1-alpha.1","Command plugin:process|exit not allowed by ACL"])");
}

TEST_F(HostWindow, DragRegionsAndLinkInterceptionCallTheirCommands) {
    auto run = start();
    // The page scripts call __HOST_INTERNALS__.invoke; record those calls instead.
    auto v = eval_ok(R"(
    const I = window.__HOST_INTERNALS__;
    const realInvoke = I.invoke;
    const calls = [];
    I.invoke = (cmd, args) => { calls.push([cmd, args]); return Promise.resolve(null); };
    const take = () => calls.splice(0).map(([cmd, args]) => cmd + (args && args.url ? ' ' + args.url : ''));
    const press = (el, detail) => el.dispatchEvent(new MouseEvent('mousedown', {button: 0, detail, bubbles: true, cancelable: true, composed: true}));
    // Runs after the host's listener: notes its decision, then keeps the page from navigating.
    let prevented = null;
    const guard = (e) => { prevented = e.defaultPrevented; e.preventDefault(); };
    window.addEventListener('click', guard);
    const click = (el, init) => { el.dispatchEvent(new MouseEvent('click', Object.assign({button: 0, bubbles: true, cancelable: true, composed: true}, init))); return prevented; };
    const app = document.getElementById('app');
    app.innerHTML = '<button id=b>b</button><span id=s>s</span><div id=deep data-drag-region=deep><span id=inner>i</span></div>' +
      '<a id=blank href="https://example.com/x" target="_blank">x</a><a id=plain href="https://example.com/y">y</a>' +
      '<a id=file href="file:///etc/passwd" target="_blank">f</a>';
    const out = {};
    press(app, 1); out.self = take();
    press(document.getElementById('b'), 1); out.button = take();
    press(document.getElementById('s'), 1); out.child = take();
    press(document.getElementById('inner'), 1); out.deep = take();
    press(app, 2); out.double = take();
    out.blank = [click(document.getElementById('blank')), take()];
    out.plainCtrl = [click(document.getElementById('plain'), {ctrlKey: true}), take()];
    out.plainAlt = [click(document.getElementById('plain'), {altKey: true, ctrlKey: true}), take()];
    out.file = [click(document.getElementById('file')), take()];
    I.invoke = realInvoke;
    window.removeEventListener('click', guard);
    return out;)");
    const auto& o = v.as_object();
    EXPECT_EQ(boost::json::serialize(o.at("self")), R"(["plugin:window|start_dragging"])");
    EXPECT_EQ(boost::json::serialize(o.at("button")), "[]");
    EXPECT_EQ(boost::json::serialize(o.at("child")), "[]");  // a plain mark drags only from the element itself
    EXPECT_EQ(boost::json::serialize(o.at("deep")), R"(["plugin:window|start_dragging"])");
    // A detail of 2 marks the second press of a double click, which toggles maximizing instead of
    // starting a drag.
    EXPECT_EQ(boost::json::serialize(o.at("double")), R"(["plugin:window|internal_toggle_maximize"])");
    EXPECT_EQ(boost::json::serialize(o.at("blank")), R"([true,["plugin:opener|open_url https://example.com/x"]])");
    EXPECT_EQ(boost::json::serialize(o.at("plainCtrl")), R"([true,["plugin:opener|open_url https://example.com/y"]])");
    // With Alt held the click is left to the page, even with Ctrl down as well: not cancelled and
    // no command sent.
    EXPECT_EQ(boost::json::serialize(o.at("plainAlt")), R"([false,[]])");
    // A file: link is not taken over in spite of its _blank target; the guard listener is what
    // keeps the page in place here.
    EXPECT_EQ(boost::json::serialize(o.at("file")), R"([false,[]])");
}

TEST_F(HostWindow, ARemotePageGetsNeitherTheBridgeNorTheInvokeKey) {
    auto run = start();
    // The application's own page: one invoke hands its key to a wrapped fetch.
    const std::string key = eval_ok(R"(
    let key = null;
    const realFetch = window.fetch;
    window.fetch = (url, options) => {
      if (String(url).startsWith('ipc:')) key = new Headers(options.headers).get('Host-Invoke-Key');
      return realFetch(url, options);
    };
    await invoke('plugin:app|version');
    window.fetch = realFetch;
    return key;)")
                                .as_string()
                                .c_str();
    // Also protects the search below: every string includes the empty string, so an empty key
    // would be "found" in every global.
    ASSERT_GE(key.size(), 16u);

    // Navigation may remove the page before it can answer, so the wait is short and the result is
    // ignored; the second hello is the real signal.
    server_.eval("location.href = window.__ORV_SERVICE_ORIGIN__ + '/remote.html'", 1s);
    auto hello = server_.wait_hello(2).as_object();
    EXPECT_EQ(hello.at("isDesktopHost"), false);
    EXPECT_EQ(hello.at("hasInternals"), false);
    EXPECT_FALSE(hello.contains("serviceOrigin") && hello.at("serviceOrigin").is_string());
    // Searches the remote page's globals and inline scripts for the key, then tries it over both
    // the scheme and the message handler. Reading some globals throws, hence the try around each.
    auto v = eval_ok("const KEY = '" + key + "';" + R"(
    const holders = [];
    for (const name of Object.getOwnPropertyNames(window)) {
      let text = '';
      try {
        const value = window[name];
        text = typeof value === 'function' ? String(value) : typeof value === 'string' ? value : JSON.stringify(value) ?? '';
      } catch (e) {}
      if (text.includes(KEY) || /^__HOST|^isDesktopHost$|^__ORV/.test(name)) holders.push(name);
    }
    const scripts = [...document.scripts].some((s) => s.text.includes(KEY));
    // Even with the key stolen elsewhere, its commands are refused.
    const viaScheme = await fetch('ipc://localhost/plugin%3Awindow%7Cshow', {method: 'POST',
      body: JSON.stringify({label: 'main'}), headers: {'Content-Type': 'application/json', 'Host-Callback': '1',
      'Host-Error': '2', 'Host-Invoke-Key': KEY}}).then((r) => r.text(), () => 'failed');
    window.webkit.messageHandlers.ipc.postMessage(JSON.stringify({cmd: 'plugin:window|show', callback: 1, error: 2,
      payload: {label: 'main'}, __HOST_INVOKE_KEY__: KEY}));
    await sleep(500);
    return [location.protocol, holders, scripts, typeof invoke, viaScheme];)");
    EXPECT_EQ(boost::json::serialize(v),
              R"(["http:",[],false,"undefined","\"Command plugin:window|show not allowed by ACL\""])");
    // postMessage gives no result to inspect, so the proof is in the effect: after the 500 ms
    // pause the show command must not have mapped the window.
    EXPECT_FALSE(geometry(main_window()).viewable);

    // Back on the application's own page the bridge works again.
    server_.eval("location.href = 'ui://localhost/index.html'", 1s);
    ASSERT_TRUE(server_.wait_hello(3).is_object());
    EXPECT_EQ(eval_ok("return await invoke('plugin:app|version')"), "0.0.1-alpha.1");
}

TEST_F(HostWindow, RequestWithAWrongInvokeKeyNeverSettles) {
    auto run = start();
    // Silence can only be shown against a clock: the race ends as 'pending' after 1.5 s. The valid
    // invoke afterwards proves that the host itself still answers.
    auto v = eval_ok(R"(
    const wrong = fetch('ipc://localhost/plugin%3Aapp%7Cversion', {method: 'POST', body: '{}',
      headers: {'Content-Type': 'application/json', 'Host-Callback': '1', 'Host-Error': '2',
                'Host-Invoke-Key': 'wrong-key-wrong-key!'}}).then(() => 'settled', () => 'failed');
    const outcome = await Promise.race([wrong, sleep(1500).then(() => 'pending')]);
    return [outcome, await invoke('plugin:app|version')];)");
    EXPECT_EQ(boost::json::serialize(v), R"(["pending","0.0.1-alpha.1"])");
}

TEST_F(HostWindow, SessionCookieOfTheServiceIsKeptAcrossOriginsAndRuns) {
    {
        // The inner scope ends the first run before the second begins. Both use profile_, so what
        // the second one sees must have been written there.
        auto run = start();
        auto v = eval_ok(R"(
      localStorage.setItem('remembered', 'operator');
      await fetch(window.__ORV_SERVICE_ORIGIN__ + '/login', {credentials: 'include'});
      const r = await fetch(window.__ORV_SERVICE_ORIGIN__ + '/whoami', {credentials: 'include'});
      return [(await r.json()).cookie, document.cookie];)");
        EXPECT_EQ(boost::json::serialize(v), R"(["orv_session=s3cr3t",""])");  // sent back, invisible to scripts
        Window w = main_window();
        close_window(w);
        // Waiting for a normal exit, not a kill, gives the host the chance to write cookies and
        // storage to disk.
        EXPECT_EQ(run->wait(10s), std::optional<int>(0));
    }
    auto second = start();
    auto v = eval_ok(R"(
    const r = await fetch(window.__ORV_SERVICE_ORIGIN__ + '/whoami', {credentials: 'include'});
    return [(await r.json()).cookie, localStorage.getItem('remembered')];)");
    EXPECT_EQ(boost::json::serialize(v), R"(["orv_session=s3cr3t","operator"])");
}

TEST_F(HostWindow, ASecondInstanceRunsBesideTheFirst) {
    auto first = start();
    auto second = start();  // same user profile, no single-instance lock
    EXPECT_EQ(server_.hello_count(), 2u);
    EXPECT_FALSE(first->wait(500ms).has_value());
    EXPECT_FALSE(second->wait(0ms).has_value());
}

TEST_F(HostWindow, StorageWrittenJustBeforeTheWindowClosesIsKept) {
    {
        auto run = start();
        Window w = main_window();
        // Returns as soon as setItem has run in the page, which leaves the write to disk to the
        // host's shutdown.
        eval_ok("localStorage.setItem('late', 'kept')");
        close_window(w);  // at once
        EXPECT_EQ(run->wait(10s), std::optional<int>(0));
    }
    auto second = start();
    EXPECT_EQ(eval_ok("return localStorage.getItem('late')"), "kept");
}

TEST_F(HostWindow, ClosingTheWindowEndsTheProcessWithZero) {
    auto run = start();
    Window w = main_window();
    // Shows the window first, so this covers closing a visible window, while the storage tests
    // close one that was not shown.
    eval_ok("await invoke('plugin:window|show', {label: 'main'})");
    close_window(w);
    EXPECT_EQ(run->wait(10s), std::optional<int>(0));
}

TEST_F(HostWindow, FailureWhileBuildingTheContextEndsWith101BeforeAnyWindow) {
    // Read beforehand because earlier tests have created windows too; equality at the end means
    // that this run added none.
    const unsigned long before = windows_created();
    // Built directly and not through start(), which would wait 30 s for a hello from a page that
    // does not load.
    HostRun run(server_, profile_, {}, ORV_TEST_PROGRAM_NODIST);
    EXPECT_EQ(run.wait(20s), std::optional<int>(101));
    EXPECT_NE(run.stderr_text().find("failed to create the generated context"), std::string::npos) << run.stderr_text();
    EXPECT_EQ(windows_created(), before);
}

TEST_F(HostWindow, RestartStartsANewProcessWithTheSameArguments) {
    // Chosen to expose mistakes in passing arguments on: one contains a space and would split if
    // joined into a command line, and an empty one is easily dropped.
    auto run = start({"--alpha", "two words", ""});
    const pid_t old_pid = run->pid();
    // The old page is counted here, so the next number can come only from the new process.
    const std::size_t hellos = server_.hello_count();
    server_.eval("await invoke('plugin:process|restart')", 2s);  // never answered
    EXPECT_EQ(run->wait(10s), std::optional<int>(0));
    ASSERT_TRUE(server_.wait_hello(hellos + 1).is_object()) << "the new instance did not load its page";

    // The new instance was re-parented to this test (child subreaper); other runs
    // of the same program on this machine are not ours.
    pid_t fresh = -1;
    std::string cmdline;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code ec;
        // The link gives the resolved path of the executable, so helper processes with other
        // programs drop out. For processes that may not be inspected the call fails with an empty
        // path, which does not match either.
        if (fs::read_symlink(entry.path() / "exe", ec) != fs::path(ORV_TEST_PROGRAM)) continue;
        const pid_t pid = std::stoi(name);
        if (pid == old_pid) continue;
        const std::string stat = slurp(entry.path() / "stat");  // pid (comm) state ppid ...
        int ppid = -1;
        // The name in parentheses may itself contain spaces and ')', so parsing starts after the
        // last one. In "12 (a b) S 7" the rest is " S 7", giving state S and parent 7.
        if (auto close = stat.rfind(')'); close != std::string::npos) {
            std::istringstream fields(stat.substr(close + 1));
            char state = 0;
            fields >> state >> ppid;
        }
        if (ppid != getpid()) continue;
        fresh = pid;
        cmdline = slurp(entry.path() / "cmdline");
    }
    ASSERT_GT(fresh, 0);
    // /proc ends each argument with a NUL. The explicit length is needed because a literal would
    // otherwise stop at the first one: 1 + 7 + 1 + 9 + 1 + 1 = 20 bytes, the last being the empty
    // argument.
    EXPECT_EQ(cmdline, std::string(ORV_TEST_PROGRAM) + std::string("\0--alpha\0two words\0\0", 20));
    // `run` knows just the old pid, so the new process has to be ended here. As a child of this
    // process it can also be reaped.
    kill(fresh, SIGTERM);
    wait_exit(fresh, 5s);
}

TEST_F(HostWindow, DownloadsLandInTheDownloadFolderWithoutOverwriting) {
    // The download folder comes from the user's XDG settings (XDG_CONFIG_HOME/user-dirs.dirs).
    const fs::path folder = profile_ / "下载";
    fs::create_directories(profile_ / "config");
    // Must be in place before the host starts, as it is the only thing that points the download
    // folder into the profile. The non-ASCII folder and file names also exercise UTF-8 paths.
    std::ofstream(profile_ / "config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"" << folder.string() << "\"\n";
    auto run = start();
    const std::string save = R"(
    const link = document.createElement('a');
    link.href = URL.createObjectURL(new Blob(['sheet-bytes'], {type: 'application/octet-stream'}));
    link.download = '账号库存-20261217-0930.xlsx';
    document.body.appendChild(link);
    link.click();
    link.remove();
    return true;)";
    eval_ok(save);
    // The download goes on after the click has returned, so the file is polled; until it exists
    // slurp() gives an empty string.
    ASSERT_TRUE(eventually([&] { return slurp(folder / "账号库存-20261217-0930.xlsx") == "sheet-bytes"; }, 10s))
        << run->stderr_text();
    eval_ok(save);
    // The same name again gets a counter before the extension, "... (1).xlsx", and the first file
    // is left in place.
    ASSERT_TRUE(eventually([&] { return slurp(folder / "账号库存-20261217-0930 (1).xlsx") == "sheet-bytes"; }, 10s))
        << run->stderr_text();
    EXPECT_EQ(slurp(folder / "账号库存-20261217-0930.xlsx"), "sheet-bytes");
}

// The environment is registered before the tests run, so its SetUp prepares the display once for
// the whole program. GoogleTest takes ownership of the object and deletes it.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new XServer);
    return RUN_ALL_TESTS();
}
