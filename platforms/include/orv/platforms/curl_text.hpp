// Reads a request pasted as cURL text ("copy as cURL" of a browser), in the POSIX shell
// form or the Windows cmd form (^ escapes). The text is only read: nothing is run and
// its address is never requested.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "orv/platforms/adapter.hpp"

namespace orv::platforms {

inline constexpr std::size_t kCurlTextMax = 65536;

struct CurlRequest {
    std::string method, url;
    std::vector<std::pair<std::string, std::string>> headers;  // as given, Cookie included
    std::vector<Cookie> cookies;                               // from Cookie headers and -b
    std::string user_agent;
    std::string body;
};

// {method, url, headers {name: value}, cookies [...], userAgent}
boost::json::object to_json(const CurlRequest&);

// Splits the text into arguments (POSIX or cmd form, told apart by its escapes).
std::optional<std::vector<std::string>> split_curl_arguments(std::string_view text);

// Parses and checks the text against the platform's configured address: refused (kind
// "invalid-input", Chinese message) when longer than 65536 characters, not a curl
// command, for another scheme or host (port included), or without a cookie or an
// authorisation header.
struct CurlParse {
    std::optional<CurlRequest> request;
    std::optional<Failure> failure;
};
CurlParse parse_curl(std::string_view text, std::string_view platform_base_url);

// The session a parsed request carries (cookies, user agent, authorisation header).
Session session_from_curl(const CurlRequest&);

}  // namespace orv::platforms
