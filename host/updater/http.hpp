#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orv::updater {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string url;
    Headers headers;
    std::optional<std::chrono::milliseconds> timeout;
    std::optional<std::string> proxy;  // none: the environment's proxy settings apply
    std::size_t max_body = 0;          // 0: no limit
};

struct HttpResponse {
    long status = 0;
    std::string body;
};

// The request could not be made (or its answer not received).
struct HttpError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The answer's body exceeded HttpRequest::max_body.
struct BodyTooLarge : HttpError {
    using HttpError::HttpError;
};

// Told about the body of a success answer as it arrives.
struct BodyListener {
    virtual ~BodyListener() = default;
    // Once, before the first chunk (also for an empty body).
    virtual void started(std::optional<std::uint64_t> content_length) = 0;
    virtual void chunk(std::size_t length) = 0;
};

class HttpClient {
public:
    virtual ~HttpClient() = default;
    // GET; the listener only hears about 2xx answers. Throws HttpError.
    virtual HttpResponse get(const HttpRequest& request, BodyListener* listener) = 0;
};

struct CurlOptions {
    // Extra certificate authority (PEM) trusted besides the system's; meant
    // for test builds only. Empty: none.
    std::string extra_ca_file;
};

// HTTPS client on libcurl: certificates and host names are always verified,
// only https is spoken (redirects included).
std::unique_ptr<HttpClient> make_curl_client(CurlOptions options = {});

// "404 Not Found" and the like.
std::string status_text(long status);

// Case-insensitive header lookup.
bool has_header(const Headers& headers, std::string_view name);

}  // namespace orv::updater
