// One HTTP request through libcurl (internal). Redirects are never followed (an answer
// 3xx is returned as it is), TLS peers are verified, only http and https are allowed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace orv::platforms {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    HeaderList headers;
    std::string body;
    std::chrono::milliseconds timeout{15000};
    const std::atomic<bool>* cancelled = nullptr;
};

struct HttpResponse {
    int status = 0;
    HeaderList headers;
    std::string body;
    // "" (an answer arrived), "network", "timeout" or "cancelled".
    std::string error_kind;
    std::string error;
    std::int64_t duration_ms = 0;
    std::string header(std::string_view name) const;  // first value, any case
    std::vector<std::string> all(std::string_view name) const;
};

HttpResponse http_perform(const HttpRequest& request);

}  // namespace orv::platforms
