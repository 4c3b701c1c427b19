#pragma once
// One login machine per user: a lock file plus a Unix socket. The first start
// holds the lock and listens; a later start hands its request ("show" and the
// address it was given) to the first one and ends.
#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace orv::agent {

class SingleInstance {
public:
    enum class Role { Primary, Forwarded, Failed };

    // Takes the lock in `dir`; when another instance holds it, sends `message`
    // to it (Forwarded). A socket left by a killed instance is replaced.
    SingleInstance(const std::filesystem::path& dir, const std::string& message);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    Role role() const { return role_; }
    const std::string& error() const { return error_; }
    std::filesystem::path socket_path() const { return socket_path_; }

    // Primary only: calls `on_message` (on a thread of its own) with each
    // message a later start sends.
    void listen(std::function<void(const std::string&)> on_message);

private:
    bool forward(const std::string& message);
    Role role_ = Role::Failed;
    std::string error_;
    std::filesystem::path socket_path_;
    int lock_fd_ = -1;
    int listen_fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace orv::agent
