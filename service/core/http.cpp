// HTTP pieces of the pipeline: origins and CORS, JSON and error answers,
// cookies, query strings and content types.
#include "core/internal.hpp"

#include <boost/url.hpp>

namespace orv::svc {

// A missing header and an empty one both come back as "", so callers test for emptiness only.
std::string header_of(const HttpRequest& req, std::string_view name) {
    auto it = req.find(boost::beast::string_view(name.data(), name.size()));
    if (it == req.end()) return {};
    return std::string(it->value());
}

bool origin_allowed(const HttpRequest& req, const std::string& origin) {
    for (const auto& o : app().cors_origins)
        if (o == origin) return true;
    // Same origin (browser deployment): the page's own scheme://host.
    std::string host = header_of(req, "Host");
    if (!host.empty() && (origin == "http://" + host || origin == "https://" + host)) return true;
    return false;
}

void add_cors(const HttpRequest& req, HttpResponse& res) {
    std::string origin = header_of(req, "Origin");
    // Set before the early returns, so that a cache also keeps answers without CORS headers apart
    // by Origin.
    res.set(http::field::vary, "Origin");
    if (origin.empty()) return;
    bool listed = false;
    for (const auto& o : app().cors_origins)
        if (o == origin) listed = true;
    // A same-origin page accepted by origin_allowed gets no CORS headers unless it is also listed;
    // browsers don't need them there.
    if (!listed) return;
    // Echoes the one matching origin, because browsers reject "*" on requests with credentials.
    res.set(http::field::access_control_allow_origin, origin);
    res.set(http::field::access_control_allow_credentials, "true");
    res.set(http::field::access_control_expose_headers, "X-Request-Id");
}

HttpResponse make_json(const HttpRequest& req, int status, const std::string& body, const std::string& request_id) {
    // A request whose version is 0 is answered as HTTP/1.1, which Beast writes as 11.
    HttpResponse res{static_cast<http::status>(status), req.version() ? req.version() : 11};
    res.set(http::field::content_type, "application/json; charset=utf-8");
    res.set(http::field::cache_control, "no-store");
    res.set("X-Request-Id", request_id);
    res.set("X-Content-Type-Options", "nosniff");
    res.body() = body;
    add_cors(req, res);
    // Must follow the body assignment, since it derives Content-Length from the body.
    res.prepare_payload();
    return res;
}

// Returns the decoded pairs in the order of the URL and keeps repeated keys, so the caller decides
// which one counts.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view target) {
    std::vector<std::pair<std::string, std::string>> out;
    auto q = target.find('?');
    if (q == std::string_view::npos) return out;
    std::string_view qs = target.substr(q + 1);
    auto decode = [](std::string_view s) {
        std::string t(s);
        // Pluses become spaces before percent-decoding; the other way round, "%2B" would decode to
        // "+" and then be lost as a space.
        for (auto& c : t)
            if (c == '+') c = ' ';
        auto r = boost::urls::make_pct_string_view(t);
        // A malformed escape such as "%zz" leaves the piece undecoded, though its pluses are
        // already spaces.
        if (!r) return t;
        return std::string(r->decode());
    };
    std::size_t pos = 0;
    // pos may equal the size after a trailing "&"; substr then gives an empty part, which is
    // skipped like the one in "a=1&&b=2".
    while (pos <= qs.size()) {
        auto amp = qs.find('&', pos);
        auto part = qs.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
        if (!part.empty()) {
            auto eq = part.find('=');
            // Splits at the first "=", so "a=b=c" gives "a" and "b=c". Without one, substr takes
            // the whole part, and "flag" becomes a key with an empty value.
            std::string k = decode(part.substr(0, eq));
            std::string v = eq == std::string_view::npos ? "" : decode(part.substr(eq + 1));
            out.emplace_back(std::move(k), std::move(v));
        }
        if (amp == std::string_view::npos) break;
        pos = amp + 1;
    }
    return out;
}

bool is_write_method(const std::string& m) { return m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE"; }

// Reduces "Application/JSON; charset=utf-8" to "application/json", so that callers can compare it
// directly.
std::string content_type_base(const HttpRequest& req) {
    std::string ct = header_of(req, "Content-Type");
    auto semi = ct.find(';');
    if (semi != std::string::npos) ct = ct.substr(0, semi);
    ct = trim(ct);
    for (auto& c : ct) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ct;
}

HttpResponse error_response(const HttpRequest& req, int status, const std::string& code, const std::string& message,
                            const std::string& request_id) {
    json::object o;
    o["code"] = code;
    o["message"] = message;
    o["requestId"] = request_id;
    return make_json(req, status, json::serialize(o), request_id);
}

// ------------------------------------------------------------------ cookies

std::optional<std::string> read_cookie(const HttpRequest& req, std::string_view name) {
    // Beast keeps fields of the same name next to each other, so the loop covers several Cookie
    // headers and stops at the first other field.
    for (auto it = req.find(http::field::cookie); it != req.end() && it->name() == http::field::cookie; ++it) {
        std::string_view v(it->value().data(), it->value().size());
        std::size_t pos = 0;
        while (pos < v.size()) {
            auto semi = v.find(';', pos);
            auto part = v.substr(pos, semi == std::string_view::npos ? std::string_view::npos : semi - pos);
            while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
            auto eq = part.find('=');
            // The first match wins and the name is case-sensitive. Only the first "=" separates,
            // so a value may itself contain "="; it is returned without any decoding.
            if (eq != std::string_view::npos && part.substr(0, eq) == name) return std::string(part.substr(eq + 1));
            if (semi == std::string_view::npos) break;
            pos = semi + 1;
        }
    }
    return std::nullopt;
}

std::string session_cookie(const HttpRequest& req, const std::string& value, bool expire) {
    // HttpOnly always. SameSite=Lax by default (same-origin browser use and
    // the desktop engine on this platform); SameSite=None needs Secure and an
    // https service. Secure also when the request came over https (proxy).
    const auto& same_site = app().cfg.cookie_same_site;
    bool secure = same_site == "None" || header_of(req, "X-Forwarded-Proto") == "https";
    // Expiring keeps the same name and Path as setting, since a browser replaces a cookie only
    // when these agree.
    std::string c =
        std::string(kSessionCookie) + "=" + (expire ? "" : value) + "; Path=/; HttpOnly; SameSite=" + same_site;
    if (secure) c += "; Secure";
    if (expire) c += "; Max-Age=0";
    return c;
}

// ------------------------------------------------------------------ input the pipeline refuses

namespace {
// Path parameters are record ids: an id longer than this cannot exist.
constexpr std::size_t kMaxPathId = 128;

bool has_control(std::string_view s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}
}  // namespace

// NUL is valid UTF-8, so it needs its own test; PostgreSQL's TEXT cannot hold it.
bool storable_text(std::string_view s) { return s.find('\0') == std::string_view::npos && valid_utf8(s); }

// The length counts bytes, not characters. The control check also covers NUL, which valid_utf8
// alone need not refuse.
bool impossible_id(std::string_view id) { return id.size() > kMaxPathId || !valid_utf8(id) || has_control(id); }

// Accepts 1 to 100 bytes of visible ASCII, 0x21 to 0x7e, so spaces and non-ASCII text are refused.
bool valid_idempotency_key(std::string_view k) {
    if (k.empty() || k.size() > 100) return false;
    for (unsigned char c : k)
        if (c < 0x21 || c > 0x7e) return false;
    return true;
}

// Walks the value recursively and stops at the first bad string. Object keys are checked like
// values; numbers, booleans and null hold no text and pass.
bool storable_json(const json::value& v) {
    switch (v.kind()) {
        case json::kind::string: return storable_text(v.get_string());
        case json::kind::array:
            for (const auto& e : v.get_array())
                if (!storable_json(e)) return false;
            return true;
        case json::kind::object:
            for (const auto& e : v.get_object())
                if (!storable_text(e.key()) || !storable_json(e.value())) return false;
            return true;
        default: return true;
    }
}

}  // namespace orv::svc
