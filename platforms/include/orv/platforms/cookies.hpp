// Cookies of one platform session: Set-Cookie parsing, domain and path matching and the
// jar that an operation carries from request to request.
//
// Domain convention (the same as the login machine's web view reports): a leading "."
// marks a domain cookie that also matches sub-domains; a bare host is host-only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orv/platforms/adapter.hpp"

namespace orv::platforms {

// One Set-Cookie header value as received from `host` for `request_path`; nullopt when
// it is malformed or names a domain the host may not set. `now` in epoch seconds.
std::optional<Cookie> parse_set_cookie(std::string_view header, std::string_view host, std::string_view request_path,
                                       std::int64_t now);

bool domain_matches(const Cookie& c, std::string_view host);
bool path_matches(const Cookie& c, std::string_view request_path);

class CookieJar {
public:
    CookieJar() = default;
    explicit CookieJar(std::vector<Cookie> cookies) : cookies_(std::move(cookies)) {}

    // Stores, replaces or (expired / Max-Age=0) deletes. Returns true when the jar changed.
    bool store(std::string_view set_cookie, std::string_view host, std::string_view request_path, std::int64_t now);
    // "a=1; b=2" for a request; longer paths first, expired cookies left out.
    std::string header_for(std::string_view host, std::string_view request_path, bool secure, std::int64_t now) const;
    const std::vector<Cookie>& cookies() const { return cookies_; }
    bool changed() const { return changed_; }

private:
    std::vector<Cookie> cookies_;
    bool changed_ = false;
};

// Cookies of a "name=value; name2=value2" request header, host-only for `host`, path "/".
std::vector<Cookie> cookies_from_header(std::string_view header, std::string_view host);

}  // namespace orv::platforms
