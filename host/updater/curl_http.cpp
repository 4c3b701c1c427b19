/*
 * Performs HTTPS GET requests with libcurl and collects each answer in memory. CurlClient::get
 * sets up a fresh handle and a Transfer on its stack, and libcurl calls on_body with that Transfer
 * as data arrives. on_body enforces the size limit and reports progress to the listener for 2xx
 * answers. After the transfer, get turns an oversized body or a curl failure into an exception and
 * returns any other answer, whatever its status.
 */
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <csignal>
#include <mutex>
#include <strings.h>

#include "updater/http.hpp"

namespace orv::updater {
namespace {

// State of one get call, reached by on_body through the user pointer. It borrows the handle and
// the listener and must outlive curl_easy_perform.
struct Transfer {
    CURL* curl = nullptr;
    BodyListener* listener = nullptr;
    std::size_t max_body = 0;
    bool started = false;
    bool too_large = false;
    std::string body;

    // Asks curl for the status received so far, so it can be used while the body is still
    // arriving.
    bool success() const {
        long code = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
        return code >= 200 && code < 300;
    }

    void announce() {
        // Calling this repeatedly is harmless: the started flag lets the listener hear of the
        // start once, and a missing listener or a non-2xx status does nothing.
        if (started || !listener || !success()) return;
        started = true;
        // Curl reports -1 when the server gave no length, which becomes nullopt for the listener.
        curl_off_t length = -1;
        curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        listener->started(length >= 0 ? std::optional<std::uint64_t>(std::uint64_t(length)) : std::nullopt);
    }
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    // Checked before appending, so the stored body never exceeds max_body. With a limit of 100 and
    // 90 bytes held, a chunk of 10 fits and one of 11 stops the transfer.
    if (t->max_body && t->body.size() + n > t->max_body) {
        // Curl reports the abort as a plain write error; this flag lets get recognise the real
        // cause.
        t->too_large = true;
        return 0;  // aborts the transfer
    }
    t->body.append(data, n);
    // Bodies of error answers are kept for the caller but not reported as progress.
    if (t->listener && t->success()) {
        t->announce();
        t->listener->chunk(n);
    }
    return n;
}

struct SslContextData {
    std::string ca_file;
};

// Curl calls this while preparing a TLS connection. The extra authority is added to the store and
// peer verification stays on. The cast relies on curl being built with an OpenSSL-compatible
// backend.
CURLcode on_ssl_context(CURL*, void* ssl_ctx, void* user) {
    auto* data = static_cast<SslContextData*>(user);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    // A certificate already in the store makes this fail harmlessly.
    X509_STORE_load_file(store, data->ca_file.c_str());
    return CURLE_OK;
}

class CurlClient : public HttpClient {
public:
    explicit CurlClient(CurlOptions options) : ssl_{std::move(options.extra_ca_file)} {
        static std::once_flag once;
        // Global initialisation is needed once per process, however many clients are made.
        // Ignoring SIGPIPE likewise affects the whole process.
        std::call_once(once, [] {
            curl_global_init(CURL_GLOBAL_DEFAULT);
            // Transfers run on worker threads without signals; a peer that closes
            // the connection early must not end the program.
            std::signal(SIGPIPE, SIG_IGN);
        });
    }

    HttpResponse get(const HttpRequest& request, BodyListener* listener) override {
        // Each call owns its handle, so no connection or option carries over from one request to
        // the next.
        std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
        if (!curl) throw HttpError("failed to initialise the HTTP client");
        CURL* c = curl.get();
        Transfer t;
        t.curl = c;
        t.listener = listener;
        t.max_body = request.max_body;

        curl_slist* list = nullptr;
        for (const auto& [name, value] : request.headers) list = curl_slist_append(list, (name + ": " + value).c_str());
        // Curl does not copy the header list, so it must live until the transfer ends. Being
        // declared after the handle, it is freed before it.
        std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(list, curl_slist_free_all);

        // Zeroed so that an empty first character shows curl wrote no detail, in which case the
        // generic text for the code is used below.
        char error[CURL_ERROR_SIZE] = {};
        curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
        // Keeps curl from using signals for timeouts, which would be unsafe with several threads.
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
        // The value 2 demands that the certificate matches the host name in the URL.
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
        // Covers the whole transfer including the body, not just connecting. Without it curl sets
        // no overall limit.
        if (request.timeout) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(request.timeout->count()));
        if (request.proxy) curl_easy_setopt(c, CURLOPT_PROXY, request.proxy->c_str());
        if (!ssl_.ca_file.empty()) {
            curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, on_ssl_context);
            curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &ssl_);
        }

        CURLcode rc = curl_easy_perform(c);
        // Must come before the rc test, because the abort from on_body also makes rc an error and
        // would surface as a plain HttpError.
        if (t.too_large)
            throw BodyTooLarge("the response is larger than the permitted " + std::to_string(request.max_body) +
                               " bytes");
        // A status such as 404 still yields CURLE_OK, so callers have to check response.status
        // themselves.
        if (rc != CURLE_OK)
            throw HttpError(std::string("error sending request for url (") + request.url +
                            "): " + (error[0] ? error : curl_easy_strerror(rc)));
        t.announce();  // empty success body
        HttpResponse response;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
        response.body = std::move(t.body);
        return response;
    }

private:
    SslContextData ssl_;
};

}  // namespace

std::unique_ptr<HttpClient> make_curl_client(CurlOptions options) {
    return std::make_unique<CurlClient>(std::move(options));
}

// A status outside the table gives the bare number, so 418 becomes "418".
std::string status_text(long status) {
    static const std::pair<long, const char*> kReasons[] = {{200, "OK"},
                                                            {201, "Created"},
                                                            {202, "Accepted"},
                                                            {204, "No Content"},
                                                            {206, "Partial Content"},
                                                            {301, "Moved Permanently"},
                                                            {302, "Found"},
                                                            {304, "Not Modified"},
                                                            {400, "Bad Request"},
                                                            {401, "Unauthorized"},
                                                            {403, "Forbidden"},
                                                            {404, "Not Found"},
                                                            {405, "Method Not Allowed"},
                                                            {408, "Request Timeout"},
                                                            {410, "Gone"},
                                                            {429, "Too Many Requests"},
                                                            {500, "Internal Server Error"},
                                                            {501, "Not Implemented"},
                                                            {502, "Bad Gateway"},
                                                            {503, "Service Unavailable"},
                                                            {504, "Gateway Timeout"}};
    for (auto [code, reason] : kReasons)
        if (code == status) return std::to_string(status) + " " + reason;
    return std::to_string(status);
}

bool has_header(const Headers& headers, std::string_view name) {
    // Comparing sizes first rules out prefix matches and bounds the comparison, since a
    // string_view need not end in NUL.
    for (const auto& [n, v] : headers)
        if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0) return true;
    return false;
}

}  // namespace orv::updater
