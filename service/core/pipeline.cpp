// The request pipeline: handle_request takes each request through its steps
// in order (preflight, static pages, routing, access, body, idempotency, the
// handler and its transaction); the pieces live beside it (router.cpp,
// http.cpp, static_files.cpp, context.cpp, idempotency.cpp).
#include "core/internal.hpp"
#include "core/permissions.hpp"

#include <algorithm>
#include <cstring>
#include <iostream>
#include <random>

#include <fmt/format.h>

namespace orv::svc {

namespace {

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

namespace {

HttpResponse finish(const HttpRequest& req, RequestData& rd, const Reply& reply) {
    HttpResponse res;
    if (!reply.empty()) {
        res = make_json(req, reply.status, reply.serialized(), rd.request_id);
        if (reply.content_type) res.set(http::field::content_type, *reply.content_type);
    } else {
        res = HttpResponse{http::status::no_content, req.version()};
        res.set("X-Request-Id", rd.request_id);
        res.set(http::field::cache_control, "no-store");
        add_cors(req, res);
    }
    for (auto& [k, v] : rd.extra_headers) {
        // A handler's caching replaces the default no-store; other headers add up.
        if (boost::beast::iequals(k, "Cache-Control"))
            res.set(http::field::cache_control, v);
        else
            res.insert(k, v);
    }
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

bool gate_exempt_path(const RouteSpec& s) { return s.gate_exempt || s.is_public; }

// Strict mode: a successful write must leave an operation-log row unless the route says why not.
bool missing_oplog(const RequestData& rd, const Reply& reply) {
    return app().strict_oplog && is_write_method(rd.method) && rd.spec->no_oplog_reason.empty() &&
           reply.status >= 200 && reply.status < 300 && rd.oplog_rows == 0 && !rd.unchanged;
}

}  // namespace

namespace {

HttpResponse preflight(const HttpRequest& req, const std::string& origin, const std::string& request_id) {
    if (origin.empty() || !origin_allowed(req, origin))
        return error_response(req, 403, "ORIGIN_NOT_ALLOWED", "请求来源不被允许", request_id);
    HttpResponse res{http::status::no_content, req.version()};
    add_cors(req, res);
    res.set(http::field::access_control_allow_methods, "GET, POST, PUT, PATCH, DELETE");
    res.set(http::field::access_control_allow_headers, "Content-Type, Accept, Idempotency-Key");
    res.set(http::field::access_control_max_age, "600");
    res.set("X-Request-Id", request_id);
    res.prepare_payload();
    return res;
}

// The route's declarations: session, credential gate, workspace, permissions.
// Public routes (the status probe, the key, sign-in) do not read the session
// unless the handler asks for it.
void check_access(const HttpRequest& req, RequestData& rd, Ctx& ctx) {
    const RouteSpec& spec = *rd.spec;
    if (spec.is_public) return;
    if (rd.key_call) {
        // The key's scopes decide through the route's own keys.
        const auto& id = rd.identity->identity;
        if (spec.platform_only) ctx.require_platform();
        if (!spec.any_of.empty() &&
            std::none_of(spec.any_of.begin(), spec.any_of.end(), [&](const auto& k) { return id.can(k); }))
            forbidden("API 密钥未获授权调用此接口", "API_KEY_SCOPE");
        return;
    }
    resolve_session(req, rd);
    if (!rd.session) unauthorized();
    const auto& st = *rd.identity;
    if (st.identity.must_change_credentials && !gate_exempt_path(spec))
        forbidden("请先修改初始账号和密码", "MUST_CHANGE_CREDENTIALS");
    if (!st.workspace_allowed && !spec.any_workspace)
        forbidden("当前工作区已不可用，请重新选择工作区", "WORKSPACE_UNAVAILABLE");
    if (spec.tenant_only) ctx.require_tenant();
    if (spec.platform_only) ctx.require_platform();
    if (!spec.any_of.empty() &&
        std::none_of(spec.any_of.begin(), spec.any_of.end(), [&](const auto& k) { return st.identity.can(k); }))
        forbidden();
}

// The body's text: decrypted on encrypted routes, JSON elsewhere.
void take_body(const HttpRequest& req, RequestData& rd) {
    std::string ct = content_type_base(req);
    if (!rd.spec->raw_body_type.empty()) {
        bool allowed = false;
        for (std::string_view types = rd.spec->raw_body_type; !types.empty();) {
            auto comma = types.find(',');
            allowed = allowed || types.substr(0, comma) == ct;
            types = comma == std::string_view::npos ? std::string_view() : types.substr(comma + 1);
        }
        if (!allowed) throw ApiError(415, "UNSUPPORTED_MEDIA_TYPE", "请求内容类型需为 " + rd.spec->raw_body_type);
    } else if (rd.spec->encrypted) {
        if (ct != "application/jose") throw ApiError(415, "ENCRYPTION_REQUIRED", "请求必须加密发送");
        rd.body_text = jwe_decrypt_request(trim(req.body()));
    } else if (!req.body().empty()) {
        if (ct != "application/json")
            throw ApiError(415, "UNSUPPORTED_MEDIA_TYPE", "请求内容类型需为 application/json");
        rd.body_text = req.body();
    }
}

void check_oplog(const RequestData& rd, const Reply& reply) {
    if (!missing_oplog(rd, reply)) return;
    std::cerr << "request " << rd.request_id << " " << rd.method << " " << rd.route
              << " refused: the write succeeded without an operation-log row; write one with c.oplog(...) "
                 "or declare the route .no_oplog(\"why\")\n";
    throw ApiError(500, "OPLOG_MISSING", "服务内部错误，请稍后重试");
}

void commit(RequestData& rd) {
    if (!rd.tx) return;
    rd.tx->commit();
    rd.tx.reset();
}

// Any failure: the transaction is rolled back, the idempotency key released.
HttpResponse failure(const HttpRequest& req, RequestData& rd, IdemState& idem, std::exception_ptr error) {
    rd.tx.reset();
    idempotency_release(idem);
    try {
        std::rethrow_exception(error);
    } catch (const ApiError& e) {
        auto res = error_response(req, e.status, e.code, e.message, rd.request_id);
        for (auto& [k, v] : rd.extra_headers) res.insert(k, v);
        return res;
    } catch (const std::exception& e) {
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
        std::cerr << "request " << rd.request_id << " " << rd.method << " " << rd.route << " failed: " << e.what()
                  << "\n";
        return error_response(req, 500, "INTERNAL_ERROR", "服务内部错误，请稍后重试", rd.request_id);
    }
}

}  // namespace

namespace {

HttpResponse handle_matched(const HttpRequest& req, RequestData& rd, std::string& route_for_stats);

// Routes open to any origin: `*`, no credentials, no cookie.
void open_to_any_origin(HttpResponse& res) {
    res.erase(http::field::set_cookie);
    res.erase(http::field::access_control_allow_credentials);
    res.set(http::field::access_control_allow_origin, "*");
    res.set(http::field::access_control_expose_headers, "X-Request-Id");
}

std::optional<HttpResponse> any_origin_preflight(const HttpRequest& req, std::string_view raw_path,
                                                 const std::string& request_id) {
    if (raw_path.rfind("/api/v1/", 0) != 0) return std::nullopt;
    std::string method = header_of(req, "Access-Control-Request-Method");
    if (method.empty()) method = "GET";
    std::map<std::string, std::string> params;
    bool mismatch = false;
    auto* spec = app().router.match(method, std::string(raw_path.substr(7)), params, mismatch);
    if (!spec || !spec->any_origin) return std::nullopt;
    HttpResponse res{http::status::no_content, req.version()};
    res.set(http::field::access_control_allow_origin, "*");
    res.set(http::field::access_control_allow_methods, "GET, POST");
    res.set(http::field::access_control_allow_headers, "Content-Type, Accept, X-Orv-Visitor");
    res.set(http::field::access_control_max_age, "600");
    res.set("X-Request-Id", request_id);
    res.prepare_payload();
    return res;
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
    std::string origin = header_of(req, "Origin");

    // 1. Preflight, 2. the interface's pages outside /api/v1.
    if (req.method() == http::verb::options) {
        if (auto any = any_origin_preflight(req, raw_path, rd.request_id)) return std::move(*any);
        return preflight(req, origin, rd.request_id);
    }
    if (raw_path != "/api/v1" && raw_path.rfind("/api/v1/", 0) != 0)
        return serve_static(req, std::string(raw_path), rd.request_id);

    rd.path = std::string(raw_path.substr(7));
    if (rd.path.empty()) rd.path = "/";
    rd.query = parse_query(target);

    // 3. Text the request carries must be UTF-8 the databases can store, so that both back-ends
    // answer alike and no handler sees such bytes. Headers: those the service reads (other
    // headers, e.g. a foreign cookie, are not judged).
    for (const char* name : kReadHeaders)
        for (auto [it, end] = req.equal_range(name); it != end; ++it)
            if (!storable_text(std::string_view(it->value().data(), it->value().size())))
                return error_response(req, 400, "INVALID_HEADER", "请求头含有无效字符", rd.request_id);
    for (const auto& [k, v] : rd.query)
        if (!storable_text(k) || !storable_text(v))
            return error_response(req, 400, "INVALID_QUERY", "查询参数含有无效字符", rd.request_id);

    // 4. Cross-site writes are refused before anything else happens (except on routes open to
    // any origin, which never use the session).
    bool mismatch = false;
    rd.spec = app().router.match(rd.method, rd.path, rd.params, mismatch);
    if (rd.spec && rd.spec->any_origin) {
        route_for_stats = rd.spec->pattern;
        auto res = handle_matched(req, rd, route_for_stats);
        open_to_any_origin(res);
        return res;
    }
    if (is_write_method(rd.method) && !origin.empty() && !origin_allowed(req, origin))
        return error_response(req, 403, "ORIGIN_NOT_ALLOWED", "请求来源不被允许", rd.request_id);

    // 5. The route.
    if (!rd.spec) {
        if (mismatch) return error_response(req, 405, "METHOD_NOT_ALLOWED", "不支持的请求方法", rd.request_id);
        return error_response(req, 404, "NOT_FOUND", "接口不存在", rd.request_id);
    }
    return handle_matched(req, rd, route_for_stats);
}

namespace {

HttpResponse handle_matched(const HttpRequest& req, RequestData& rd, std::string& route_for_stats) {
    rd.route = rd.spec->pattern;
    route_for_stats = rd.route;
    // An id no record can have is not looked up.
    for (const auto& [name, value] : rd.params)
        if (impossible_id(value)) return error_response(req, 404, "NOT_FOUND", "请求的数据不存在", rd.request_id);
    CurrentRequest current(rd);
    Ctx ctx(rd);
    IdemState idem;
    try {
        // 6. a key call; a public route never takes keys and reads its own bearer (login machines)
        if (!rd.spec->is_public && !header_of(req, "Authorization").empty()) authenticate_api_key(req, rd);
        check_access(req, rd, ctx);                                         //    declarations
        take_body(req, rd);                                                 // 7. body
        if (rd.spec->idempotent && (rd.session || !rd.api_key_id.empty()))  // 8. replay
            if (auto replay = idempotency_begin(req, rd, ctx, idem)) return std::move(*replay);
        Reply reply = rd.spec->handler(ctx);  // 9. handler
        check_oplog(rd, reply);               // 10. operation log
        commit(rd);                           // 11. commit
        if (reply.status >= 200 && reply.status < 300)
            idempotency_store(idem, reply);
        else
            idempotency_release(idem);
        touch_session(rd);
        touch_api_key(rd);
        return finish(req, rd, reply);
    } catch (...) {
        return failure(req, rd, idem, std::current_exception());
    }
}

}  // namespace

std::size_t route_body_limit(const std::string& method, std::string_view target) {
    std::string_view path = target.substr(0, target.find('?'));
    if (path.rfind("/api/v1/", 0) != 0) return 0;
    std::map<std::string, std::string> params;
    bool mismatch = false;
    auto* spec = app().router.match(method, std::string(path.substr(7)), params, mismatch);
    return spec ? spec->max_body : 0;
}

namespace {

// Whatever the answer carries, the phone listener hands out no cookie and admits no other origin.
void strip_for_phone(HttpResponse& res) {
    res.erase(http::field::set_cookie);
    res.erase(http::field::access_control_allow_origin);
    res.erase(http::field::access_control_allow_credentials);
    res.erase(http::field::access_control_expose_headers);
}

// "/m/upload/{token}": one segment after the prefix.
bool phone_page_path(std::string_view p) {
    constexpr std::string_view prefix = "/m/upload/";
    if (p.rfind(prefix, 0) != 0) return false;
    auto rest = p.substr(prefix.size());
    return !rest.empty() && rest.find('/') == std::string_view::npos;
}

}  // namespace

HttpResponse handle_phone_request(const HttpRequest& in, const std::string& remote_ip, std::string& route_for_stats) {
    std::string_view target(in.target().data(), in.target().size());
    std::string_view raw_path = target.substr(0, target.find('?'));
    const std::string rid = request_id();
    HttpResponse res;
    if (raw_path.rfind("/api/v1/", 0) == 0) {
        bool mismatch = false;
        std::map<std::string, std::string> params;
        std::string method(in.method_string());
        const RouteSpec* spec = app().router.match(method, std::string(raw_path.substr(7)), params, mismatch);
        if (!spec || !spec->lan || !spec->is_public) {
            res = error_response(in, 404, "NOT_FOUND", "接口不存在", rid);
        } else {
            HttpRequest req = in;
            req.erase(http::field::cookie);
            res = handle_request(req, remote_ip, route_for_stats);
        }
    } else if ((in.method() == http::verb::get || in.method() == http::verb::head) &&
               (phone_page_path(raw_path) || raw_path.rfind("/assets/", 0) == 0 || raw_path == "/favicon.svg")) {
        res = serve_static(in, std::string(raw_path), rid);
    } else {
        res = error_response(in, 404, "NOT_FOUND", "请求的页面不存在", rid);
    }
    strip_for_phone(res);
    return res;
}

}  // namespace orv::svc
