/*
 * Supplies what the updater tests run against: temporary directories, signing keys, minisign
 * texts, certificates and a small HTTPS server. Signatures are built with libsodium and
 * certificates with the openssl command, so nothing has to be stored beforehand. The server
 * handles connections on its own thread, passes each parsed path to the test's handler and records
 * the request. Its destructor stops that thread before releasing the socket and TLS context the
 * thread uses.
 */
#include "test_support.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "orv/base64.hpp"

namespace orv::updater::test {
namespace fs = std::filesystem;

TempDir::TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "orv-updater-test-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and tmpl
    // afterwards holds the real path.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path = tmpl;
}

TempDir::~TempDir() {
    // The overload with an error code reports failure without throwing, which matters inside a
    // destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const fs::path& p, const std::string& data) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(data.data(), std::streamsize(data.size()));
}

void run(const std::string& command) {
    int rc = std::system(command.c_str());
    // ASSERT_EQ needs a function returning void. On failure it leaves only run, and the caller
    // goes on with its next statement.
    ASSERT_EQ(rc, 0) << command;
}

SigningKey make_signing_key() {
    // sodium_init returns 1 when it has already run, so repeated calls are fine and only a
    // negative value is an error.
    if (sodium_init() < 0) throw std::runtime_error("sodium_init");
    SigningKey k;
    randombytes_buf(k.key_id, sizeof k.key_id);
    crypto_sign_keypair(k.pk, k.sk);
    return k;
}

// Packs 2 algorithm bytes, 8 key id bytes and 32 key bytes, 42 in all, into the second line of a
// public key file, then encodes the whole file again. Keys are labelled Ed for both kinds of
// signature.
std::string pubkey_setting(const SigningKey& key) {
    std::string raw = "Ed";
    raw.append(reinterpret_cast<const char*>(key.key_id), 8);
    raw.append(reinterpret_cast<const char*>(key.pk), 32);
    std::string text = "untrusted comment: minisign public key\n" + orv::base64_encode(raw) + "\n";
    return orv::base64_encode(text);
}

// Builds the four lines of a minisign file and encodes them as a whole. The label must match what
// was signed: ED for the 64-byte BLAKE2b digest, Ed for the data itself.
std::string sign(const SigningKey& key, const std::string& data, const std::string& trusted_comment, bool prehashed) {
    unsigned char sig[64];
    if (prehashed) {
        unsigned char digest[64];
        crypto_generichash(digest, 64, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
        crypto_sign_detached(sig, nullptr, digest, 64, key.sk);
    } else {
        crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(data.data()), data.size(), key.sk);
    }
    std::string raw = prehashed ? "ED" : "Ed";
    raw.append(reinterpret_cast<const char*>(key.key_id), 8);
    raw.append(reinterpret_cast<const char*>(sig), 64);
    // The global signature covers the 64 raw signature bytes followed by the comment text, without
    // the "trusted comment: " prefix. This ties the comment to this one signature.
    std::string global_msg(reinterpret_cast<const char*>(sig), 64);
    global_msg += trusted_comment;
    unsigned char global[64];
    crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_msg.data()), global_msg.size(),
                         key.sk);
    std::string text = "untrusted comment: signature from test key\n" + orv::base64_encode(raw) +
                       "\ntrusted comment: " + trusted_comment + "\n" +
                       orv::base64_encode(std::string(reinterpret_cast<char*>(global), 64)) + "\n";
    return orv::base64_encode(text);
}

// Certificates are made on the first call and reused afterwards, since running openssl for each
// server would be slow. The directory is static too, so the returned paths stay valid until the
// process ends.
const TestPki& test_pki() {
    static TestPki pki = [] {
        static TempDir dir;  // lives for the process
        auto d = dir.path.string();
        auto q = [](const std::string& s) { return "'" + s + "'"; };
        // -nodes leaves the private keys without a passphrase, so the server can load them
        // unattended.
        auto newkey = std::string(" -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ");
        run("cd " + q(d) + " && openssl req -x509" + newkey +
            "-keyout ca.key -out ca.pem -subj '/CN=orv updater test CA' -days 2"
            " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign"
            " 2>/dev/null");
        // Creates a key and a request, writes the extensions to a file and has the CA sign the
        // result. The CA files must exist first. The doubled backslashes leave \n for printf to
        // expand.
        auto leaf = [&](const std::string& name, const std::string& san) {
            run("cd " + q(d) + " && openssl req" + newkey + "-keyout " + name + ".key -out " + name +
                ".csr -subj '/CN=" + name + "' 2>/dev/null && printf 'subjectAltName=" + san +
                "\\nbasicConstraints=CA:FALSE\\nextendedKeyUsage=serverAuth\\n' > " + name +
                ".ext && openssl x509 -req -in " + name + ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -out " + name +
                ".pem -days 2 -extfile " + name + ".ext 2>/dev/null");
        };
        leaf("server", "DNS:localhost,IP:127.0.0.1");
        // Signed by the same CA, so the chain is valid and a client can object only to the host
        // name.
        leaf("elsewhere", "DNS:elsewhere.test");
        TestPki p;
        p.ca_pem = dir.path / "ca.pem";
        p.server_pem = dir.path / "server.pem";
        p.server_key = dir.path / "server.key";
        p.wrong_name_pem = dir.path / "elsewhere.pem";
        p.wrong_name_key = dir.path / "elsewhere.key";
        return p;
    }();
    return pki;
}

// With port 0 the system picks a free port, which getsockname then reads back for url.
HttpsServer::HttpsServer(Handler handler, bool wrong_name, int port) : handler_(std::move(handler)) {
    const auto& pki = test_pki();
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    auto cert = wrong_name ? pki.wrong_name_pem : pki.server_pem;
    auto key = wrong_name ? pki.wrong_name_key : pki.server_key;
    if (SSL_CTX_use_certificate_file(ctx, cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1)
        throw std::runtime_error("cannot load the test certificate");
    ctx_ = ctx;

    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Lets a fixed port be bound again while connections of an earlier server still linger in
    // TIME_WAIT.
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(std::uint16_t(port));
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0)
        throw std::runtime_error("cannot listen");
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because serve uses the context and the listening socket at once.
    thread_ = std::thread([this] { serve(); });
}

HttpsServer::~HttpsServer() {
    // The order matters: the thread uses the socket and the context until join returns. An idle
    // thread notices stop_ within about 50 ms; a running exchange is completed first.
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
    SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::string HttpsServer::url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<SeenRequest> HttpsServer::requests() {
    // The server thread may be appending, so the list is copied under the lock.
    std::lock_guard lock(mutex_);
    return seen_;
}

// Serves one connection at a time and closes it after a single reply.
void HttpsServer::serve() {
    while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        // The short timeout brings the loop back to its stop_ test when no client connects.
        if (::poll(&p, 1, 50) <= 0) continue;
        int fd = ::accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) continue;
        // Limits each wait for client data to five seconds, so a silent client cannot block the
        // thread and the destructor for good.
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            std::string head;
            char buf[4096];
            // Reads up to the blank line that ends the headers. A request body is not awaited.
            while (head.find("\r\n\r\n") == std::string::npos) {
                int n = SSL_read(ssl, buf, sizeof buf);
                if (n <= 0) break;
                head.append(buf, std::size_t(n));
            }
            // For "GET /latest.json HTTP/1.1" the spaces are at 3 and 16, so the path is the 12
            // characters from 4. Anything without two spaces gets no reply.
            auto sp1 = head.find(' ');
            auto sp2 = head.find(' ', sp1 + 1);
            if (sp1 != std::string::npos && sp2 != std::string::npos) {
                std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);
                {
                    // The lock ends with this block, before the handler runs, so a handler may
                    // itself call requests.
                    std::lock_guard lock(mutex_);
                    seen_.push_back({path, head.substr(0, head.find("\r\n\r\n"))});
                }
                Reply r = handler_(path);
                std::string out = "HTTP/1.1 " + std::to_string(r.status) + " Test\r\nConnection: close\r\n";
                for (const auto& [n, v] : r.headers) out += n + ": " + v + "\r\n";
                // A 204 reply has no body and so no length. When the length is withheld on
                // purpose, closing the connection marks the end of the body.
                if (r.send_length && r.status != 204)
                    out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
                out += "\r\n";
                SSL_write(ssl, out.data(), int(out.size()));
                // A piece of 0 means the whole body in one write; the minimum of 1 keeps the step
                // above zero. With 50004 bytes and a piece of 8192, six full writes are followed
                // by one of 852.
                std::size_t piece = r.piece ? r.piece : std::max<std::size_t>(r.body.size(), 1);
                for (std::size_t off = 0; off < r.body.size(); off += piece) {
                    std::size_t n = std::min(piece, r.body.size() - off);
                    SSL_write(ssl, r.body.data() + off, int(n));
                    // The pause spreads the pieces out, so the client tends to see several
                    // arrivals instead of one.
                    if (r.piece) std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
                // Sends the TLS close notice, which lets the client tell a complete reply from a
                // cut connection.
                SSL_shutdown(ssl);
            }
        }
        SSL_free(ssl);
        ::close(fd);
    }
}

// Binds to port 0 to obtain a free number and closes the socket without ever listening.
// Connections to it are refused as long as no other process takes the port.
int dead_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

}  // namespace orv::updater::test
