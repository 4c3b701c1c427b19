/*
 * Turns Set-Cookie answers into cookies, keeps them in a jar and picks the ones to send with a
 * request. CookieJar::store parses a header through parse_set_cookie, then replaces, adds or
 * deletes the entry with the same name, path and domain; header_for filters the jar and joins what
 * is left. Two conventions tie these steps together: a domain with a leading dot covers
 * sub-domains while one without it names a single host, and an expiry of 0 means no end date. The
 * caller supplies the present time in epoch seconds.
 */
#include "orv/platforms/cookies.hpp"

#include <algorithm>
#include <cctype>
#include <ctime>

#include "text.hpp"

namespace orv::platforms {

namespace {

// host is d or a sub-domain of d.
bool within(std::string_view h, std::string_view d) {
    if (h == d) return true;
    // The dot check stops a bare suffix from matching: "shop.example.com" is within "example.com",
    // but "myexample.com" is not.
    return h.size() > d.size() && h.substr(h.size() - d.size()) == d && h[h.size() - d.size() - 1] == '.';
}

bool is_ip(std::string_view host) {
    if (host.find(':') != std::string_view::npos) return true;  // IPv6
    return !host.empty() &&
           std::all_of(host.begin(), host.end(), [](char c) { return std::isdigit((unsigned char)c) || c == '.'; });
}

// Default path of RFC 6265 5.1.4: the request path up to its last "/".
std::string default_path(std::string_view p) {
    if (p.empty() || p[0] != '/') return "/";
    // The query goes first, since a "/" inside it would otherwise count as the last one:
    // "/a/b?u=/x" gives "/a".
    auto q = p.find('?');
    if (q != std::string_view::npos) p = p.substr(0, q);
    auto slash = p.rfind('/');
    if (slash == 0 || slash == std::string_view::npos) return "/";
    return std::string(p.substr(0, slash));
}

int month_of(std::string_view m) {
    static const char* names[] = {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
    for (int i = 0; i < 12; ++i)
        if (m.size() >= 3 && lower(m.substr(0, 3)) == names[i]) return i;
    // Weekday names end here too, so "Wed" ahead of the month leaves the month open for a later
    // word.
    return -1;
}

// "Wed, 21 Oct 2015 07:28:00 GMT" and its dashed variant; 0 when unreadable.
std::int64_t parse_http_date(std::string_view s) {
    int day = -1, month = -1, year = -1, hh = -1, mm = -1, ss = -1;
    std::string token;
    auto flush = [&] {
        if (token.empty()) return;
        if (token.find(':') != std::string::npos && hh < 0) {
            if (std::sscanf(token.c_str(), "%d:%d:%d", &hh, &mm, &ss) != 3) hh = -1;
        } else if (std::all_of(token.begin(), token.end(), ::isdigit)) {
            int v = std::stoi(token);
            // A first number of one or two digits is the day, the next number the year.
            // "21-Oct-15" gives day 21 and, as 15 is below 70, year 2015; 94 would give 1994.
            if (token.size() <= 2 && day < 0)
                day = v;
            else if (year < 0)
                year = v < 70 ? 2000 + v : v < 100 ? 1900 + v : v;
        } else if (month < 0) {
            month = month_of(token);
        }
        token.clear();
    };
    for (char c : s) {
        if (c == ' ' || c == ',' || c == '-' || c == '\t')
            flush();
        else
            token += c;
    }
    flush();
    // On 0 the caller leaves the cookie's expiry as it was.
    if (day < 1 || month < 0 || year < 1601 || hh < 0) return 0;
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month;
    tm.tm_mday = day;
    tm.tm_hour = hh;
    tm.tm_min = mm;
    tm.tm_sec = ss;
    // timegm reads the fields as UTC, whereas mktime would shift the result by the local time
    // zone.
    return static_cast<std::int64_t>(timegm(&tm));
}

}  // namespace

std::optional<Cookie> parse_set_cookie(std::string_view header, std::string_view host, std::string_view request_path,
                                       std::int64_t now) {
    auto parts = split(header, ';');
    if (parts.empty()) return std::nullopt;
    auto first = parts[0];
    auto eq = first.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    Cookie c;
    c.name = std::string(trim(first.substr(0, eq)));
    c.value = std::string(trim(first.substr(eq + 1)));
    if (c.name.empty()) return std::nullopt;
    // Without a usable Domain attribute the cookie stays host-only: there is no leading dot, so
    // domain_matches asks for the exact host.
    c.domain = lower(host);
    c.path = default_path(request_path);
    bool have_max_age = false;
    for (std::size_t i = 1; i < parts.size(); ++i) {
        auto attr = trim(parts[i]);
        auto e = attr.find('=');
        auto key = lower(trim(attr.substr(0, e)));
        auto val = e == std::string_view::npos ? std::string_view{} : trim(attr.substr(e + 1));
        if (key == "domain") {
            std::string d = lower(val);
            while (!d.empty() && d[0] == '.') d.erase(0, 1);
            if (d.empty()) continue;
            std::string h = lower(host);
            if (is_ip(h)) {
                if (d != h) return std::nullopt;  // an address cannot widen to a domain
                continue;
            }
            // A host may set a cookie for itself or a parent, not for a sibling. The whole cookie
            // is refused, not just the attribute.
            if (!within(h, d)) return std::nullopt;
            c.domain = "." + d;
        } else if (key == "path") {
            if (!val.empty() && val[0] == '/') c.path = std::string(val);
        } else if (key == "max-age") {
            try {
                long long s = std::stoll(std::string(val));
                c.expires = s <= 0 ? 1 : now + s;  // 1: already past
                have_max_age = true;
            } catch (...) {
            }
        } else if (key == "expires") {
            // Max-Age wins in either order: here it blocks a later Expires, and above it
            // overwrites an earlier one.
            if (!have_max_age) {
                auto t = parse_http_date(val);
                if (t > 0) c.expires = t;
            }
        } else if (key == "secure") {
            c.secure = true;
        } else if (key == "httponly") {
            c.http_only = true;
        } else if (key == "samesite") {
            c.same_site = std::string(val);
        }
    }
    return c;
}

bool domain_matches(const Cookie& c, std::string_view host) {
    std::string h = lower(host);
    if (c.domain.empty()) return true;
    if (c.domain[0] != '.') return h == lower(c.domain);
    std::string d = lower(c.domain.substr(1));
    return within(h, d);
}

bool path_matches(const Cookie& c, std::string_view p) {
    auto q = p.find('?');
    if (q != std::string_view::npos) p = p.substr(0, q);
    if (p.empty()) p = "/";
    std::string_view cp = c.path.empty() ? std::string_view("/") : std::string_view(c.path);
    if (p == cp) return true;
    if (!p.starts_with(cp)) return false;
    // At this point the request path is longer than the cookie path, so the index is in range. The
    // next character must be "/": "/app" matches "/app/x" but not "/apple".
    return cp.back() == '/' || p[cp.size()] == '/';
}

bool CookieJar::store(std::string_view set_cookie, std::string_view host, std::string_view request_path,
                      std::int64_t now) {
    auto c = parse_set_cookie(set_cookie, host, request_path, now);
    if (!c) return false;
    auto same = [&](const Cookie& o) {
        // The web view may report a host-only cookie with or without the dot; compare bare.
        auto bare = [](std::string d) { return d.empty() || d[0] != '.' ? d : d.substr(1); };
        return o.name == c->name && o.path == c->path && lower(bare(o.domain)) == lower(bare(c->domain));
    };
    auto it = std::find_if(cookies_.begin(), cookies_.end(), same);
    // A server deletes a cookie by sending it again with a past expiry, so an expired one erases
    // its match and is not stored itself. With nothing to erase, the jar counts as unchanged.
    bool expired = c->expires != 0 && c->expires <= now;
    if (expired) {
        if (it == cookies_.end()) return false;
        cookies_.erase(it);
        changed_ = true;
        return true;
    }
    if (it != cookies_.end()) {
        if (it->value == c->value && it->expires == c->expires) return false;
        *it = std::move(*c);
    } else {
        cookies_.push_back(std::move(*c));
    }
    changed_ = true;
    return true;
}

std::string CookieJar::header_for(std::string_view host, std::string_view request_path, bool secure,
                                  std::int64_t now) const {
    std::vector<const Cookie*> hits;
    for (auto& c : cookies_) {
        if (c.expires != 0 && c.expires <= now) continue;
        if (c.secure && !secure) continue;
        if (!domain_matches(c, host) || !path_matches(c, request_path)) continue;
        hits.push_back(&c);
    }
    // Longer paths go first, as RFC 6265 advises, so a cookie for "/app" precedes one for "/". The
    // stable sort keeps jar order among equal lengths.
    std::stable_sort(hits.begin(), hits.end(), [](auto* a, auto* b) { return a->path.size() > b->path.size(); });
    std::string out;
    for (auto* c : hits) {
        if (!out.empty()) out += "; ";
        out += c->name + "=" + c->value;
    }
    return out;
}

std::vector<Cookie> cookies_from_header(std::string_view header, std::string_view host) {
    std::vector<Cookie> out;
    for (auto part : split(header, ';')) {
        part = trim(part);
        auto eq = part.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
        Cookie c;
        c.name = std::string(trim(part.substr(0, eq)));
        c.value = std::string(trim(part.substr(eq + 1)));
        // A Cookie header carries no domain, path or expiry, so each cookie is bound to this exact
        // host and given the root path.
        c.domain = lower(host);
        c.path.assign(1, '/');
        out.push_back(std::move(c));
    }
    return out;
}

}  // namespace orv::platforms
