#pragma once
#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orv::updater::test {

// A fresh folder removed at the end of the scope.
struct TempDir {
    std::filesystem::path path;
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
};

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& data);
// Runs a shell command; fails the test when it does not exit with 0.
void run(const std::string& command);

// ---- minisign keys made with libsodium --------------------------------------

struct SigningKey {
    unsigned char key_id[8];
    unsigned char pk[32];
    unsigned char sk[64];
};

SigningKey make_signing_key();
// Base64 of the public-key file text.
std::string pubkey_setting(const SigningKey& key);
// Base64 of the signature file text.
std::string sign(const SigningKey& key, const std::string& data, const std::string& trusted_comment,
                 bool prehashed = true);

// ---- throw-away certificate authority and TLS server ------------------------

// Made once per test process with the openssl command-line tool.
struct TestPki {
    std::filesystem::path ca_pem;      // the authority
    std::filesystem::path server_pem;  // for localhost and 127.0.0.1
    std::filesystem::path server_key;
    std::filesystem::path wrong_name_pem;  // for another host name, same authority
    std::filesystem::path wrong_name_key;
};
const TestPki& test_pki();

struct Reply {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    bool send_length = true;  // false: no Content-Length, body ends with the connection
    std::size_t piece = 0;    // write the body in pieces of this size (0: at once)
};

struct SeenRequest {
    std::string path;
    std::string head;  // request line and headers
};

// A small HTTPS/1.1 server on 127.0.0.1, one connection at a time.
class HttpsServer {
public:
    using Handler = std::function<Reply(const std::string& path)>;
    explicit HttpsServer(Handler handler, bool wrong_name = false, int port = 0);
    ~HttpsServer();
    int port() const { return port_; }
    std::string url(const std::string& path) const;
    std::vector<SeenRequest> requests();

private:
    void serve();
    Handler handler_;
    int listen_fd_ = -1;
    int port_ = 0;
    void* ctx_ = nullptr;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<SeenRequest> seen_;
    std::thread thread_;
};

// A loopback port with nothing listening on it.
int dead_port();

}  // namespace orv::updater::test
