/*
 * Lets one process per directory be the primary and passes later starts' messages to it. The
 * constructor either wins the file lock and opens the socket, or sends its message through
 * forward(); role() tells which. The primary then calls listen(), whose thread reads one line per
 * connection, answers and hands the text to the callback.
 */
#include "core/instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace orv::agent {

namespace {
bool fill_address(sockaddr_un& addr, const std::filesystem::path& p) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    const std::string s = p.string();
    // The path must fit together with its terminating zero; a longer one is refused rather than
    // cut.
    if (s.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
    return true;
}
}  // namespace

SingleInstance::SingleInstance(const std::filesystem::path& dir, const std::string& message) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    socket_path_ = dir / "orv-agent.sock";
    const auto lock_path = dir / "orv-agent.lock";
    // A start racing with the first instance's start-up retries for a moment.
    for (int attempt = 0; attempt < 50; ++attempt) {
        lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (lock_fd_ < 0) {
            error_ = "无法打开锁文件 " + lock_path.string();
            return;
        }
        // The kernel drops the lock when its holder dies, so a lock file left on disk does not
        // block a new start.
        if (::flock(lock_fd_, LOCK_EX | LOCK_NB) == 0) {
            // We are the one: whatever socket is there belongs to a dead instance.
            ::unlink(socket_path_.c_str());
            listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un addr;
            if (listen_fd_ < 0 || !fill_address(addr, socket_path_) ||
                ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
                ::listen(listen_fd_, 8) != 0) {
                // The role stays Failed, but the lock remains held until the destructor closes it.
                error_ = "无法监听 " + socket_path_.string();
                return;
            }
            ::chmod(socket_path_.c_str(), 0600);
            role_ = Role::Primary;
            return;
        }
        ::close(lock_fd_);
        // Marks the descriptor as closed so that the destructor does not close it a second time.
        lock_fd_ = -1;
        if (forward(message)) {
            role_ = Role::Forwarded;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    error_ = "登录机已在运行，但无法与其通信";
}

bool SingleInstance::forward(const std::string& message) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr;
    bool ok = fill_address(addr, socket_path_) && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (ok) {
        std::string line = message + "\n";
        ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
        // Wait for the first instance's answer so the caller ends after it was taken.
        char buf[8];
        pollfd p{fd, POLLIN, 0};
        // An answer that does not come within 3 s still counts as delivered, since the whole line
        // was written. A connection closed without an answer gives false, and the constructor
        // tries again.
        if (ok && ::poll(&p, 1, 3000) > 0) ok = ::read(fd, buf, sizeof buf) > 0;
    }
    ::close(fd);
    return ok;
}

void SingleInstance::listen(std::function<void(const std::string&)> on_message) {
    if (role_ != Role::Primary) return;
    thread_ = std::thread([this, cb = std::move(on_message)] {
        while (!stop_) {
            pollfd p{listen_fd_, POLLIN, 0};
            // The 200 ms limit bounds how long the destructor waits for the loop to notice
            // `stop_`.
            if (::poll(&p, 1, 200) <= 0) continue;
            int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::string text;
            char buf[1024];
            pollfd q{fd, POLLIN, 0};
            // Reading ends at a newline, at 8192 bytes or more, after 2 s of silence or when the
            // sender closes. One slow sender thus cannot hold up the next for good.
            while (text.find('\n') == std::string::npos && text.size() < 8192 && ::poll(&q, 1, 2000) > 0) {
                ssize_t n = ::read(fd, buf, sizeof buf);
                if (n <= 0) break;
                text.append(buf, static_cast<std::size_t>(n));
            }
            if (auto nl = text.find('\n'); nl != std::string::npos) text.resize(nl);
            (void)!::write(fd, "ok\n", 3);
            ::close(fd);
            // Runs on this thread after the answer went out, so the later start may already have
            // exited. A slow callback delays the next message.
            cb(text);
        }
    });
}

// The thread is joined before the socket it polls is closed. The socket file is removed while the
// lock is still held; releasing the lock first could delete the socket of an instance that had
// just started.
SingleInstance::~SingleInstance() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        ::unlink(socket_path_.c_str());
    }
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

}  // namespace orv::agent
