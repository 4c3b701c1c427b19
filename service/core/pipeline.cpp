// The request pipeline: CORS and origin checks, static pages, routing,
// sessions, access rules, bodies (JSON / JWE), idempotency, the handler and
// its transaction.
#include "core/internal.hpp"
#include "core/permissions.hpp"

#include <boost/url.hpp>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <iostream>
#include <sstream>

#include <fmt/format.h>

namespace orv::svc {

namespace fs = std::filesystem;

// ------------------------------------------------------------------ router

namespace {
template <class Out>
void split_path(std::string_view path, Out& out) {
    std::size_t pos = 0;
    while (pos <= path.size()) {
        auto slash = path.find('/', pos);
        auto seg = path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
        if (!seg.empty()) out.emplace_back(seg);
        if (slash == std::string_view::npos) break;
        pos = slash + 1;
    }
}

// Request ids: unique, not secret.
std::string request_id() {
    thread_local std::mt19937_64 rng = [] {
        std::string seed = random_bytes(8);
        unsigned long long v = 0;
        std::memcpy(&v, seed.data(), 8);
        return std::mt19937_64(v);
    }();
    return fmt::format("{:016x}{:016x}", rng(), rng());
}
}  // namespace

void Router::add(RouteSpec* spec) {
    Entry e{spec, {}};
    split_path(spec->pattern, e.segments);
    entries.push_back(std::move(e));
}

RouteSpec* Router::match(const std::string& method, const std::string& path, std::map<std::string, std::string>& params,
                         bool& method_mismatch) const {
    std::vector<std::string_view> segs;
    split_path(path, segs);
    const Entry* best = nullptr;
    std::vector<bool> best_rank;
    method_mismatch = false;
    for (const auto& e : entries) {
        if (e.segments.size() != segs.size()) continue;
        std::vector<bool> rank;  // true = literal at this position
        bool ok = true;
        for (std::size_t i = 0; i < segs.size(); ++i) {
            const auto& p = e.segments[i];
            bool param = p.size() > 2 && p.front() == '{' && p.back() == '}';
            if (!param && p != segs[i]) {
                ok = false;
                break;
            }
            rank.push_back(!param);
        }
        if (!ok) continue;
        if (e.spec->method != method && !(method == "HEAD" && e.spec->method == "GET")) {
            method_mismatch = true;
            continue;
        }
        if (!best || rank > best_rank) {
            best = &e;
            best_rank = rank;
        }
    }
    if (!best) return nullptr;
    params.clear();
    for (std::size_t i = 0; i < segs.size(); ++i) {
        const auto& p = best->segments[i];
        if (p.size() > 2 && p.front() == '{' && p.back() == '}') {
            auto decoded = boost::urls::make_pct_string_view(segs[i]);
            params[p.substr(1, p.size() - 2)] = decoded ? decoded->decode() : std::string(segs[i]);
        }
    }
    method_mismatch = false;
    return best->spec;
}

// ------------------------------------------------------------------ area registry

std::vector<std::pair<std::string, AreaFn>>& registered_areas() {
    static std::vector<std::pair<std::string, AreaFn>> v;
    return v;
}

AreaRegistrar::AreaRegistrar(const char* name, AreaFn fn) { registered_areas().emplace_back(name, fn); }

RouteRef Area::add(std::string method, std::string pattern, Handler h) {
    auto spec = std::make_unique<RouteSpec>();
    spec->method = std::move(method);
    spec->pattern = std::move(pattern);
    spec->handler = std::move(h);
    routes_.push_back(std::move(spec));
    return RouteRef(*routes_.back());
}

// ------------------------------------------------------------------ helpers

namespace {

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
    res.set(http::field::vary, "Origin");
    if (origin.empty()) return;
    bool listed = false;
    for (const auto& o : app().cors_origins)
        if (o == origin) listed = true;
    if (!listed) return;
    res.set(http::field::access_control_allow_origin, origin);
    res.set(http::field::access_control_allow_credentials, "true");
    res.set(http::field::access_control_expose_headers, "X-Request-Id");
}

HttpResponse make_json(const HttpRequest& req, int status, const std::string& body, const std::string& request_id) {
    HttpResponse res{static_cast<http::status>(status), req.version() ? req.version() : 11};
    res.set(http::field::content_type, "application/json; charset=utf-8");
    res.set(http::field::cache_control, "no-store");
    res.set("X-Request-Id", request_id);
    res.set("X-Content-Type-Options", "nosniff");
    res.body() = body;
    add_cors(req, res);
    res.prepare_payload();
    return res;
}

std::string mime_for(const fs::path& p) {
    static const std::map<std::string, std::string> m = {
        {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
        {".json", "application/json"}, {".svg", "image/svg+xml"}, {".png", "image/png"},
        {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".gif", "image/gif"}, {".webp", "image/webp"},
        {".ico", "image/x-icon"}, {".woff", "font/woff"}, {".woff2", "font/woff2"}, {".ttf", "font/ttf"},
        {".txt", "text/plain; charset=utf-8"}, {".map", "application/json"}, {".wasm", "application/wasm"},
        {".webmanifest", "application/manifest+json"}};
    auto it = m.find(p.extension().string());
    return it == m.end() ? "application/octet-stream" : it->second;
}

bool read_file(const fs::path& p, std::string& out) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    return true;
}

HttpResponse serve_static(const HttpRequest& req, const std::string& path, const std::string& request_id) {
    const auto& ui = app().cfg.ui_dir;
    if (ui.empty() || (req.method() != http::verb::get && req.method() != http::verb::head))
        return error_response(req, 404, "NOT_FOUND", "请求的页面不存在", request_id);
    std::string decoded = boost::urls::pct_string_view(path).decode();
    fs::path root = fs::weakly_canonical(fs::path(ui));
    fs::path target = fs::weakly_canonical(root / fs::path(decoded).relative_path());
    // stay inside the folder
    auto rel = target.lexically_relative(root);
    bool inside = !rel.empty() && *rel.begin() != "..";
    std::string body;
    fs::path served;
    std::error_code ec;
    if (inside && fs::is_regular_file(target, ec) && read_file(target, body)) {
        served = target;
    } else if (read_file(root / "index.html", body)) {
        served = root / "index.html";  // history fallback
    } else {
        return error_response(req, 404, "NOT_FOUND", "请求的页面不存在", request_id);
    }
    HttpResponse res{http::status::ok, req.version()};
    res.set(http::field::content_type, mime_for(served));
    res.set("X-Request-Id", request_id);
    res.set("X-Content-Type-Options", "nosniff");
    if (served.filename() == "index.html")
        res.set(http::field::cache_control, "no-cache");
    else if (decoded.rfind("/assets/", 0) == 0)
        res.set(http::field::cache_control, "public, max-age=31536000, immutable");
    else
        res.set(http::field::cache_control, "no-cache");
    if (req.method() == http::verb::head) {
        res.content_length(body.size());
    } else {
        res.body() = std::move(body);
        res.prepare_payload();
    }
    return res;
}

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view target) {
    std::vector<std::pair<std::string, std::string>> out;
    auto q = target.find('?');
    if (q == std::string_view::npos) return out;
    std::string_view qs = target.substr(q + 1);
    auto decode = [](std::string_view s) {
        std::string t(s);
        for (auto& c : t)
            if (c == '+') c = ' ';
        auto r = boost::urls::make_pct_string_view(t);
        if (!r) return t;
        return std::string(r->decode());
    };
    std::size_t pos = 0;
    while (pos <= qs.size()) {
        auto amp = qs.find('&', pos);
        auto part = qs.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
        if (!part.empty()) {
            auto eq = part.find('=');
            std::string k = decode(part.substr(0, eq));
            std::string v = eq == std::string_view::npos ? "" : decode(part.substr(eq + 1));
            out.emplace_back(std::move(k), std::move(v));
        }
        if (amp == std::string_view::npos) break;
        pos = amp + 1;
    }
    return out;
}

// Numbers beyond double's range (e.g. 1e400) parse as infinity: refused.
bool all_finite(const json::value& v) {
    switch (v.kind()) {
    case json::kind::double_: return std::isfinite(v.get_double());
    case json::kind::array:
        for (const auto& e : v.get_array())
            if (!all_finite(e)) return false;
        return true;
    case json::kind::object:
        for (const auto& e : v.get_object())
            if (!all_finite(e.value())) return false;
        return true;
    default: return true;
    }
}

bool is_write_method(const std::string& m) { return m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE"; }

std::string content_type_base(const HttpRequest& req) {
    std::string ct = header_of(req, "Content-Type");
    auto semi = ct.find(';');
    if (semi != std::string::npos) ct = ct.substr(0, semi);
    ct = trim(ct);
    for (auto& c : ct) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ct;
}

// Canonical JSON (sorted keys) for fingerprints.
void canonical(const json::value& v, std::string& out) {
    if (v.is_object()) {
        std::vector<std::pair<std::string, const json::value*>> kv;
        for (const auto& e : v.as_object()) kv.emplace_back(std::string(e.key()), &e.value());
        std::sort(kv.begin(), kv.end(), [](auto& a, auto& b) { return a.first < b.first; });
        out += '{';
        bool first = true;
        for (auto& [k, val] : kv) {
            if (!first) out += ',';
            first = false;
            out += json::serialize(json::value(k));
            out += ':';
            canonical(*val, out);
        }
        out += '}';
    } else if (v.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& e : v.as_array()) {
            if (!first) out += ',';
            first = false;
            canonical(e, out);
        }
        out += ']';
    } else {
        out += json::serialize(v);
    }
}

// ---- input the pipeline refuses before any handler runs

// Path parameters are record ids: an id longer than this cannot exist.
constexpr std::size_t kMaxPathId = 128;

// Text the databases can store as it stands: well-formed UTF-8 without NUL.
bool storable_text(std::string_view s) { return s.find('\0') == std::string_view::npos && valid_utf8(s); }

bool has_control(std::string_view s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

// An id that no record can have: not UTF-8 text, control characters, too long.
bool impossible_id(std::string_view id) { return id.size() > kMaxPathId || !valid_utf8(id) || has_control(id); }

// Request headers the service reads or stores; a handler reading another one
// through Ctx::header gets the same check there.
constexpr const char* kReadHeaders[] = {"Idempotency-Key", "User-Agent", "Origin", "Host", "Content-Type",
                                        "X-Forwarded-Proto"};

// Idempotency keys are opaque tokens of visible ASCII (the interface sends UUIDs).
bool valid_idempotency_key(std::string_view k) {
    if (k.empty() || k.size() > 100) return false;
    for (unsigned char c : k)
        if (c < 0x21 || c > 0x7e) return false;
    return true;
}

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

}  // namespace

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
    for (auto it = req.find(http::field::cookie); it != req.end() && it->name() == http::field::cookie; ++it) {
        std::string_view v(it->value().data(), it->value().size());
        std::size_t pos = 0;
        while (pos < v.size()) {
            auto semi = v.find(';', pos);
            auto part = v.substr(pos, semi == std::string_view::npos ? std::string_view::npos : semi - pos);
            while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
            auto eq = part.find('=');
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
    std::string c = std::string(kSessionCookie) + "=" + (expire ? "" : value) + "; Path=/; HttpOnly; SameSite=" + same_site;
    if (secure) c += "; Secure";
    if (expire) c += "; Max-Age=0";
    return c;
}

// ------------------------------------------------------------------ Ctx

Ctx::Ctx(RequestData& r) : r_(r) {}
Ctx::~Ctx() = default;

const std::string& Ctx::method() const { return r_.method; }
const std::string& Ctx::path() const { return r_.path; }
const std::string& Ctx::route() const { return r_.route; }
const std::string& Ctx::request_id() const { return r_.request_id; }
const std::string& Ctx::ip() const { return r_.ip; }

const std::string& Ctx::param(std::string_view name) const {
    static const std::string empty;
    auto it = r_.params.find(std::string(name));
    return it == r_.params.end() ? empty : it->second;
}

std::optional<std::string> Ctx::query(std::string_view name) const {
    std::string arr = std::string(name) + "[]";
    for (const auto& [k, v] : r_.query)
        if (k == name || k == arr) return v;
    return std::nullopt;
}

std::vector<std::string> Ctx::query_all(std::string_view name) const {
    std::string arr = std::string(name) + "[]";
    std::vector<std::string> out;
    for (const auto& [k, v] : r_.query)
        if (k == name || k == arr) out.push_back(v);
    return out;
}

std::optional<bool> Ctx::query_bool(std::string_view name) const {
    auto v = query(name);
    if (!v || v->empty()) return std::nullopt;
    if (*v == "true" || *v == "1") return true;
    if (*v == "false" || *v == "0") return false;
    bad_request(fmt::format("参数 {} 需为 true 或 false", name), "INVALID_QUERY");
}

std::optional<std::string> Ctx::header(std::string_view name) const {
    auto it = r_.req->find(boost::beast::string_view(name.data(), name.size()));
    if (it == r_.req->end()) return std::nullopt;
    std::string_view v(it->value().data(), it->value().size());
    if (!storable_text(v)) bad_request("请求头含有无效字符", "INVALID_HEADER");
    return std::string(v);
}

const json::value& Ctx::body_value() {
    if (!r_.body_parsed) {
        if (trim(r_.body_text).empty()) bad_request("请求内容不能为空", "INVALID_BODY");
        boost::system::error_code ec;
        json::parse_options opt;
        opt.max_depth = 64;
        r_.body = json::parse(r_.body_text, ec, {}, opt);
        if (ec) bad_request("请求内容不是有效的 JSON", "INVALID_JSON");
        if (!all_finite(r_.body)) bad_request("请求内容含有无效的数字", "INVALID_JSON");
        if (!storable_json(r_.body)) bad_request("请求内容含有无效字符", "INVALID_TEXT");
        r_.body_parsed = true;
    }
    return r_.body;
}

const json::object& Ctx::body() {
    const auto& v = body_value();
    if (!v.is_object()) bad_request("请求内容需为 JSON 对象", "INVALID_JSON");
    return v.as_object();
}

void ensure_session(RequestData& rd);

bool Ctx::signed_in() const {
    ensure_session(r_);
    return r_.session.has_value() && r_.identity != nullptr;
}

const Identity& Ctx::identity() {
    if (!signed_in()) unauthorized();
    if (!r_.identity->workspace_allowed && !(r_.spec && r_.spec->any_workspace))
        forbidden("当前工作区已不可用，请重新选择工作区", "WORKSPACE_UNAVAILABLE");
    return r_.identity->identity;
}

bool Ctx::can(std::string_view key) { return identity().can(key); }

void Ctx::require(std::string_view key) {
    if (!can(key)) forbidden();
}

void Ctx::require_any(std::initializer_list<std::string_view> keys) {
    for (auto k : keys)
        if (can(k)) return;
    forbidden();
}

const std::string& Ctx::tenant() {
    if (!r_.spec || !r_.spec->tenant_only)
        throw std::logic_error("c.tenant() on a route not declared .tenant(): " + r_.method + " " + r_.route);
    return require_tenant();
}

const std::string& Ctx::route_permission() const {
    static const std::string none;
    return r_.spec && !r_.spec->any_of.empty() ? r_.spec->any_of.front() : none;
}

const std::string& Ctx::require_tenant() {
    const auto& id = identity();
    if (id.workspace != "tenant" || id.tenant_id.empty()) forbidden("请先进入租户工作区", "TENANT_REQUIRED");
    return id.tenant_id;
}

void Ctx::require_platform() {
    if (identity().workspace != "platform") forbidden("请在平台工作区操作", "PLATFORM_REQUIRED");
}

const std::string& Ctx::session_id() const {
    static const std::string empty;
    return r_.session ? r_.session->id_hash : empty;
}

Tx& Ctx::tx() {
    if (!r_.tx) {
        bool write = is_write_method(r_.method);
        r_.tx = app().db->begin(write);
        r_.tx_used = true;
    }
    return *r_.tx;
}

Database& Ctx::db() { return *app().db; }

void Ctx::invalidate_identities() { svc::invalidate_identities(tx()); }

void Ctx::oplog(std::string_view action, std::string_view result) {
    const auto& id = identity();
    bool platform = id.workspace == "platform";
    write_oplog(tx(), platform ? "platform" : "tenant", platform ? "" : id.tenant_id, id.actor_id,
                id.display_name.empty() ? id.username : id.display_name, action, result, r_.ip);
}

Paging Ctx::paging(long long max_page_size) {
    Paging p;
    auto num = [&](const char* name, long long min, long long max) -> std::optional<long long> {
        auto v = query(name);
        if (!v || v->empty()) return std::nullopt;
        try {
            std::size_t pos = 0;
            long long n = std::stoll(*v, &pos);
            if (pos == v->size() && n >= min && n <= max) return n;
        } catch (...) {
        }
        bad_request(fmt::format("参数 {} 需为 {} 到 {} 之间的整数", name, min, max), "INVALID_QUERY");
    };
    if (auto v = num("page", 1, 1'000'000)) {
        p.page = *v;
        p.given = true;
    }
    if (auto v = num("pageSize", 1, max_page_size)) {
        p.page_size = *v;
        p.given = true;
    }
    return p;
}

std::string Ctx::order_by(const std::map<std::string, std::string>& allowed, std::string fallback) {
    auto key = query("sortBy");
    if (!key || key->empty()) key = query("sort");
    if (!key || key->empty()) return fallback;
    auto it = allowed.find(*key);
    if (it == allowed.end()) bad_request("不支持的排序字段", "INVALID_SORT");
    auto order = query("sortOrder").value_or(query("order").value_or("asc"));
    bool desc = order == "desc" || order == "descending";
    if (!desc && order != "asc" && order != "ascending" && !order.empty()) bad_request("不支持的排序方向", "INVALID_SORT");
    return it->second + (desc ? " DESC" : " ASC");
}

void Ctx::set_header(std::string name, std::string value) { r_.extra_headers.emplace_back(std::move(name), std::move(value)); }

// ------------------------------------------------------------------ shared writes

void invalidate_identities(Tx& tx) {
    tx.exec("UPDATE counters SET value = value + 1 WHERE name = 'identity_epoch'");
    tx.after_commit([] { app().identity_cache.flush(); });
}

namespace {
// The request the current thread is handling (for the operation-log check).
thread_local RequestData* t_request = nullptr;
struct CurrentRequest {
    explicit CurrentRequest(RequestData& rd) { t_request = &rd; }
    ~CurrentRequest() { t_request = nullptr; }
};
}  // namespace

void write_oplog(Tx& tx, std::string_view source, std::string_view tenant_id, std::string_view operator_id,
                 std::string_view operator_name, std::string_view action, std::string_view result, std::string_view ip) {
    tx.exec("INSERT INTO operation_logs (id, source, tenant_id, operator_id, operator_name, action, result, ip, created_at) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
            {new_id(), source, tenant_id, operator_id, operator_name, action, result, ip, now_iso()});
    if (t_request) t_request->oplog_rows += 1;
}

bool is_unique_violation(const std::exception& e) {
    std::string_view m = e.what();
    return m.find("UNIQUE constraint failed") != std::string_view::npos ||
           m.find("duplicate key value") != std::string_view::npos || m.find("23505") != std::string_view::npos;
}

// ------------------------------------------------------------------ pipeline

namespace {

HttpResponse finish(const HttpRequest& req, RequestData& rd, const Reply& reply) {
    HttpResponse res;
    if (!reply.empty()) {
        res = make_json(req, reply.status, reply.serialized(), rd.request_id);
    } else {
        res = HttpResponse{http::status::no_content, req.version()};
        res.set("X-Request-Id", rd.request_id);
        res.set(http::field::cache_control, "no-store");
        add_cors(req, res);
    }
    for (auto& [k, v] : rd.extra_headers) res.insert(k, v);
    res.prepare_payload();
    return res;
}

void resolve_session(const HttpRequest& req, RequestData& rd) {
    rd.session_resolved = true;
    auto cookie = read_cookie(req, kSessionCookie);
    if (!cookie || cookie->size() != 64) return;
    std::string id_hash = sha256_hex(*cookie);
    // Reads may reuse an identity confirmed within the last second; writes
    // always confirm the session and the identity epoch in the database.
    bool read_only = rd.method == "GET" || rd.method == "HEAD";
    if (auto hit = read_only ? app().identity_cache.fresh(id_hash) : std::nullopt) {
        if (hit->session.expires_at > now_iso() && hit->state->user_enabled) {
            rd.session = std::move(hit->session);
            rd.identity = std::move(hit->state);
        }
        return;
    }
    auto tx = app().db->begin(false);
    long long epoch = 0;
    auto s = load_session(*tx, id_hash, epoch);
    if (!s) return;
    auto cached = app().identity_cache.get(*s, epoch);
    if (!cached) {
        cached = compute_identity(*tx, *s);
        app().identity_cache.put(*s, epoch, cached);
    }
    tx->commit();
    if (!cached->user_enabled) return;  // disabled users lose their sessions
    rd.session = std::move(s);
    rd.identity = std::move(cached);
}

}  // namespace

void ensure_session(RequestData& rd) {
    if (!rd.session_resolved) resolve_session(*rd.req, rd);
}

namespace {

// Touches last_seen_at at most once a minute per session.
void touch_session(RequestData& rd) {
    if (!rd.session) return;
    auto last = parse_iso(rd.session->last_seen_at);
    auto now = Clock::now();
    if (last && now - *last < std::chrono::minutes(1)) return;
    try {
        app().db->write([&](Tx& tx) {
            tx.exec("UPDATE sessions SET last_seen_at = ?, expires_at = ? WHERE id = ?",
                    {iso_utc(now), iso_utc(now + std::chrono::hours(24 * 7)), rd.session->id_hash});
        });
    } catch (const std::exception& e) {
        std::cerr << "session touch failed: " << e.what() << "\n";
    }
}

struct IdemState {
    bool active = false;
    std::string scope, key, fingerprint;
};

// Returns a stored reply when this is a replay.
std::optional<HttpResponse> idempotency_begin(const HttpRequest& req, RequestData& rd, Ctx& ctx, IdemState& st) {
    auto key = ctx.header("Idempotency-Key");
    if (!key || key->empty()) return std::nullopt;
    if (!valid_idempotency_key(*key)) bad_request("请求标识无效", "INVALID_IDEMPOTENCY_KEY");
    const auto& id = ctx.identity();
    st.scope = (id.tenant_id.empty() ? "platform" : id.tenant_id) + "|" + id.user_id;
    st.key = *key;
    std::string canon;
    if (!trim(rd.body_text).empty()) canonical(ctx.body_value(), canon);
    st.fingerprint = sha256_hex(rd.method + " " + rd.path + "\n" + canon);
    std::optional<HttpResponse> replay;
    app().db->write([&](Tx& tx) {
        auto row = tx.query_one(
            "SELECT fingerprint, state, status, response, created_at FROM idempotency WHERE scope = ? AND key = ?",
            {st.scope, st.key});
        if (!row) {
            tx.exec("INSERT INTO idempotency (scope, key, fingerprint, state, status, response, created_at) "
                    "VALUES (?, ?, ?, 'in_progress', 0, '', ?)",
                    {st.scope, st.key, st.fingerprint, now_iso()});
            st.active = true;
            return;
        }
        if (row->str(1) == "in_progress") {
            // An attempt that never finished (the process ended while running it)
            // must not block the key for ever: after two minutes it is taken over.
            auto started = parse_iso(row->str(4));
            if (started && Clock::now() - *started > std::chrono::minutes(2)) {
                tx.exec("UPDATE idempotency SET fingerprint = ?, created_at = ? WHERE scope = ? AND key = ?",
                        {st.fingerprint, now_iso(), st.scope, st.key});
                st.active = true;
                return;
            }
            conflict("请求正在处理中，请稍候", "REQUEST_IN_PROGRESS");
        }
        if (row->str(0) != st.fingerprint) unprocessable("重复的请求标识，请刷新后重试", "IDEMPOTENCY_KEY_REUSED");
        int status = row->i32(2);
        std::string body = row->str(3);
        if (status == 204 || body.empty()) {
            HttpResponse res{http::status::no_content, req.version()};
            res.set("X-Request-Id", rd.request_id);
            res.set("Idempotent-Replayed", "true");
            add_cors(req, res);
            res.prepare_payload();
            replay = std::move(res);
        } else {
            auto res = make_json(req, status, body, rd.request_id);
            res.set("Idempotent-Replayed", "true");
            replay = std::move(res);
        }
    });
    return replay;
}

void idempotency_release(IdemState& st) {
    if (!st.active) return;
    st.active = false;
    try {
        app().db->write([&](Tx& tx) {
            tx.exec("DELETE FROM idempotency WHERE scope = ? AND key = ? AND state = 'in_progress'", {st.scope, st.key});
        });
    } catch (const std::exception& e) {
        std::cerr << "idempotency release failed: " << e.what() << "\n";
    }
}

void idempotency_store(IdemState& st, const Reply& reply) {
    if (!st.active) return;
    st.active = false;
    try {
        app().db->write([&](Tx& tx) {
            tx.exec("UPDATE idempotency SET state = 'done', status = ?, response = ? WHERE scope = ? AND key = ?",
                    {reply.status, reply.serialized(), st.scope, st.key});
        });
    } catch (const std::exception& e) {
        std::cerr << "idempotency store failed: " << e.what() << "\n";
    }
}

bool gate_exempt_path(const RouteSpec& s) { return s.gate_exempt || s.is_public; }

// Strict mode: a successful write must leave an operation-log row unless the route says why not.
bool missing_oplog(const RequestData& rd, const Reply& reply) {
    return app().strict_oplog && is_write_method(rd.method) && rd.spec->no_oplog_reason.empty() &&
           reply.status >= 200 && reply.status < 300 && rd.oplog_rows == 0;
}

}  // namespace

HttpResponse handle_request(const HttpRequest& req, const std::string& remote_ip, std::string& route_for_stats) {
    RequestData rd;
    rd.req = &req;
    rd.request_id = request_id();
    rd.ip = remote_ip;
    rd.method = std::string(req.method_string());
    std::string_view target(req.target().data(), req.target().size());
    std::string_view raw_path = target.substr(0, target.find('?'));

    bool api = raw_path == "/api/v1" || raw_path.rfind("/api/v1/", 0) == 0;
    std::string origin = header_of(req, "Origin");

    // Preflight.
    if (req.method() == http::verb::options) {
        if (origin.empty() || !origin_allowed(req, origin))
            return error_response(req, 403, "ORIGIN_NOT_ALLOWED", "请求来源不被允许", rd.request_id);
        HttpResponse res{http::status::no_content, req.version()};
        add_cors(req, res);
        res.set(http::field::access_control_allow_methods, "GET, POST, PUT, PATCH, DELETE");
        res.set(http::field::access_control_allow_headers, "Content-Type, Accept, Idempotency-Key");
        res.set(http::field::access_control_max_age, "600");
        res.set("X-Request-Id", rd.request_id);
        res.prepare_payload();
        return res;
    }
    if (!api) return serve_static(req, std::string(raw_path), rd.request_id);

    rd.path = std::string(raw_path.substr(7));
    if (rd.path.empty()) rd.path = "/";
    rd.query = parse_query(target);

    // Text the request carries must be UTF-8 the databases can store: checked here,
    // so that both back-ends answer alike and no handler sees such bytes.
    // Headers: those the service reads (other headers, e.g. a foreign cookie, are not judged).
    for (const char* name : kReadHeaders)
        for (auto [it, end] = req.equal_range(name); it != end; ++it)
            if (!storable_text(std::string_view(it->value().data(), it->value().size())))
                return error_response(req, 400, "INVALID_HEADER", "请求头含有无效字符", rd.request_id);
    for (const auto& [k, v] : rd.query)
        if (!storable_text(k) || !storable_text(v))
            return error_response(req, 400, "INVALID_QUERY", "查询参数含有无效字符", rd.request_id);

    // Cross-site writes are refused before anything else happens.
    if (is_write_method(rd.method) && !origin.empty() && !origin_allowed(req, origin))
        return error_response(req, 403, "ORIGIN_NOT_ALLOWED", "请求来源不被允许", rd.request_id);

    bool mismatch = false;
    rd.spec = app().router.match(rd.method, rd.path, rd.params, mismatch);
    if (!rd.spec) {
        if (mismatch) return error_response(req, 405, "METHOD_NOT_ALLOWED", "不支持的请求方法", rd.request_id);
        return error_response(req, 404, "NOT_FOUND", "接口不存在", rd.request_id);
    }
    rd.route = rd.spec->pattern;
    route_for_stats = rd.route;
    // An id no record can have is not looked up.
    for (const auto& [name, value] : rd.params)
        if (impossible_id(value)) return error_response(req, 404, "NOT_FOUND", "请求的数据不存在", rd.request_id);
    const RouteSpec& spec = *rd.spec;
    CurrentRequest current(rd);
    Ctx ctx(rd);
    IdemState idem;
    try {
        // Public routes (the status probe, the key, sign-in) do not read the
        // session unless the handler asks for it.
        if (!spec.is_public) resolve_session(req, rd);
        if (!spec.is_public) {
            if (!rd.session) unauthorized();
            const auto& st = *rd.identity;
            if (st.identity.must_change_credentials && !gate_exempt_path(spec))
                forbidden("请先修改初始账号和密码", "MUST_CHANGE_CREDENTIALS");
            if (!st.workspace_allowed && !spec.any_workspace)
                forbidden("当前工作区已不可用，请重新选择工作区", "WORKSPACE_UNAVAILABLE");
            if (spec.tenant_only) ctx.require_tenant();
            if (spec.platform_only) ctx.require_platform();
            if (!spec.any_of.empty()) {
                bool ok = false;
                for (const auto& k : spec.any_of)
                    if (st.identity.can(k)) ok = true;
                if (!ok) forbidden();
            }
        }
        // Body.
        bool has_body = !req.body().empty();
        std::string ct = content_type_base(req);
        if (spec.encrypted) {
            if (ct != "application/jose") throw ApiError(415, "ENCRYPTION_REQUIRED", "请求必须加密发送");
            rd.body_text = jwe_decrypt_request(trim(req.body()));
        } else if (has_body) {
            if (ct != "application/json") throw ApiError(415, "UNSUPPORTED_MEDIA_TYPE", "请求内容类型需为 application/json");
            rd.body_text = req.body();
        }
        if (spec.idempotent && rd.session) {
            if (auto replay = idempotency_begin(req, rd, ctx, idem)) return std::move(*replay);
        }

        Reply reply = spec.handler(ctx);
        if (missing_oplog(rd, reply)) {
            std::cerr << "request " << rd.request_id << " " << rd.method << " " << rd.route
                      << " refused: the write succeeded without an operation-log row; write one with c.oplog(...) "
                         "or declare the route .no_oplog(\"why\")\n";
            throw ApiError(500, "OPLOG_MISSING", "服务内部错误，请稍后重试");
        }
        if (rd.tx) {
            rd.tx->commit();
            rd.tx.reset();
        }
        if (reply.status >= 200 && reply.status < 300)
            idempotency_store(idem, reply);
        else
            idempotency_release(idem);
        touch_session(rd);
        return finish(req, rd, reply);
    } catch (const ApiError& e) {
        if (rd.tx) rd.tx.reset();
        idempotency_release(idem);
        auto res = error_response(req, e.status, e.code, e.message, rd.request_id);
        for (auto& [k, v] : rd.extra_headers) res.insert(k, v);
        return res;
    } catch (const std::exception& e) {
        if (rd.tx) rd.tx.reset();
        idempotency_release(idem);
        if (const auto* d = dynamic_cast<const DbError*>(&e); d && d->unavailable()) {
            // An outage, not a fault of the request: the client may try again shortly.
            std::cerr << "request " << rd.request_id << " " << rd.method << " " << rd.route
                      << " answered 503: " << e.what() << "\n";
            auto res = error_response(req, 503, "DATABASE_UNAVAILABLE", "数据库暂时不可用，请稍后重试", rd.request_id);
            res.set(http::field::retry_after, "2");
            return res;
        }
        if (const auto* u = declared_unique(e)) return error_response(req, 409, u->code, u->message, rd.request_id);
        if (is_unique_violation(e))
            return error_response(req, 409, "DUPLICATE", "数据已存在，请勿重复提交", rd.request_id);
        std::cerr << "request " << rd.request_id << " " << rd.method << " " << rd.route << " failed: " << e.what() << "\n";
        return error_response(req, 500, "INTERNAL_ERROR", "服务内部错误，请稍后重试", rd.request_id);
    }
}

}  // namespace orv::svc
