// The handler's view of a request (Ctx) and the writes every area shares:
// operation-log rows, identity epochs, unique violations.
#include "core/internal.hpp"

#include <cmath>

#include <fmt/format.h>

namespace orv::svc {

namespace {

// Numbers beyond double's range (e.g. 1e400) parse as infinity: refused.
bool all_finite(const json::value& v) {
    // Recurses through arrays and object values. Integers, strings, booleans and null take the
    // default branch and pass. The recursion depth is bounded because body_value() parses with
    // max_depth 64.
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

}  // namespace

// ------------------------------------------------------------------ Ctx

Ctx::Ctx(RequestData& r) : r_(r) {}
Ctx::~Ctx() = default;

const std::string& Ctx::method() const { return r_.method; }
const std::string& Ctx::path() const { return r_.path; }
const std::string& Ctx::route() const { return r_.route; }
const std::string& Ctx::request_id() const { return r_.request_id; }
const std::string& Ctx::ip() const { return r_.ip; }

const std::string& Ctx::param(std::string_view name) const {
    // The function returns a reference, so a miss needs a string that outlives the call. Callers
    // cannot tell a missing parameter from an empty one.
    static const std::string empty;
    auto it = r_.params.find(std::string(name));
    return it == r_.params.end() ? empty : it->second;
}

std::optional<std::string> Ctx::query(std::string_view name) const {
    // Both spellings count as the same parameter and the stored order decides: with "id[]=a&id=b",
    // query("id") gives "a".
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
    // Absent and empty both mean "not given". The comparisons below are case-sensitive, so "True"
    // is answered with 400.
    if (!v || v->empty()) return std::nullopt;
    if (*v == "true" || *v == "1") return true;
    if (*v == "false" || *v == "0") return false;
    bad_request(fmt::format("参数 {} 需为 true 或 false", name), "INVALID_QUERY");
}

std::optional<std::string> Ctx::header(std::string_view name) const {
    // Beast compares field names without regard to case.
    auto it = r_.req->find(boost::beast::string_view(name.data(), name.size()));
    if (it == r_.req->end()) return std::nullopt;
    std::string_view v(it->value().data(), it->value().size());
    if (!storable_text(v)) bad_request("请求头含有无效字符", "INVALID_HEADER");
    return std::string(v);
}

std::string_view Ctx::raw_body() const {
    // The view points into the request's own body, so it must not be kept beyond the request. On a
    // route without a declared raw type the result is empty, even if a body was sent.
    if (r_.spec && !r_.spec->raw_body_type.empty() && r_.req) return r_.req->body();
    return {};
}

const json::value& Ctx::body_value() {
    // The parsed value is kept in the request data, so repeated calls return the same object
    // without parsing again.
    if (!r_.body_parsed) {
        if (trim(r_.body_text).empty()) bad_request("请求内容不能为空", "INVALID_BODY");
        boost::system::error_code ec;
        json::parse_options opt;
        opt.max_depth = 64;
        r_.body = json::parse(r_.body_text, ec, {}, opt);
        if (ec) bad_request("请求内容不是有效的 JSON", "INVALID_JSON");
        if (!all_finite(r_.body)) bad_request("请求内容含有无效的数字", "INVALID_JSON");
        if (!storable_json(r_.body)) bad_request("请求内容含有无效字符", "INVALID_TEXT");
        // Set only after every check has passed. A caller that catches a refusal and calls again
        // is refused again, instead of getting a half-checked value.
        r_.body_parsed = true;
    }
    return r_.body;
}

const json::object& Ctx::body() {
    const auto& v = body_value();
    // body_value() accepts any JSON value, so an array such as [1] gets through there and is
    // refused here.
    if (!v.is_object()) bad_request("请求内容需为 JSON 对象", "INVALID_JSON");
    return v.as_object();
}

bool Ctx::signed_in() const {
    // Must run first: it works on the request data that the next line reads. A session or an API
    // key is enough, but either one also needs an identity.
    ensure_session(r_);
    return (r_.session.has_value() || !r_.api_key_id.empty()) && r_.identity != nullptr;
}

const Identity& Ctx::identity() {
    // Comes before the dereference below, since signed_in() is what establishes that r_.identity
    // is not null.
    if (!signed_in()) unauthorized();
    if (!r_.identity->workspace_allowed && !(r_.spec && r_.spec->any_workspace))
        forbidden("当前工作区已不可用，请重新选择工作区", "WORKSPACE_UNAVAILABLE");
    return r_.identity->identity;
}

// Goes through identity(), so a caller without a session gets 401 here rather than false.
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
    // Both conditions matter: callers use the returned id to select a tenant's data, so an empty
    // one must not get out.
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

const std::string& Ctx::api_key_id() const { return r_.api_key_id; }

Tx& Ctx::tx() {
    if (!r_.tx) {
        // The method alone picks the transaction kind, at the first call; later calls reuse it.
        bool write = is_write_method(r_.method);
        r_.tx = app().db->begin(write);
        r_.tx_used = true;
    }
    return *r_.tx;
}

Database& Ctx::db() { return *app().db; }

// The svc:: qualifier is needed: the bare name would find this member, which takes no argument.
void Ctx::invalidate_identities() { svc::invalidate_identities(tx()); }

void Ctx::oplog(std::string_view action, std::string_view result) {
    const auto& id = identity();
    bool platform = id.workspace == "platform";
    // Platform rows carry an empty tenant id. The operator's name falls back to the username when
    // no display name is set.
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
            // stoll stops at the first non-digit, so pos must reach the end: "20x" gives n = 20
            // with pos 2 of 3 and is refused.
            if (pos == v->size() && n >= min && n <= max) return n;
        } catch (...) {
        }
        // Stays outside the try block, where catch (...) would swallow the refusal. Text that is
        // no number, or overflows, also ends up here.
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
    // Column names cannot be bound as SQL parameters, so the request's key only selects an entry
    // and never becomes part of the SQL text itself.
    auto it = allowed.find(*key);
    if (it == allowed.end()) bad_request("不支持的排序字段", "INVALID_SORT");
    // sortOrder takes precedence over order, and an empty value counts as ascending.
    auto order = query("sortOrder").value_or(query("order").value_or("asc"));
    bool desc = order == "desc" || order == "descending";
    if (!desc && order != "asc" && order != "ascending" && !order.empty())
        bad_request("不支持的排序方向", "INVALID_SORT");
    return it->second + (desc ? " DESC" : " ASC");
}

void Ctx::set_header(std::string name, std::string value) {
    r_.extra_headers.emplace_back(std::move(name), std::move(value));
}

// ------------------------------------------------------------------ shared writes

void invalidate_identities(Tx& tx) {
    tx.exec("UPDATE counters SET value = value + 1 WHERE name = 'identity_epoch'");
    // Flushing before the commit would let another request read the old rows and cache them again.
    tx.after_commit([] { app().identity_cache.flush(); });
}

// The request the current thread is handling (for the operation-log check).
static thread_local RequestData* t_request = nullptr;

CurrentRequest::CurrentRequest(RequestData& rd) { t_request = &rd; }
// Clears the pointer rather than restoring an earlier one, so these objects must not be nested on
// one thread.
CurrentRequest::~CurrentRequest() { t_request = nullptr; }

void commit_oplog(Ctx& c, std::string_view action, std::string_view result) {
    const auto& id = c.identity();
    bool platform = id.platform();
    // Uses a transaction of its own instead of c.tx(), so the row stays even if the request's
    // transaction is rolled back later.
    c.db().write([&](Tx& tx) {
        write_oplog(tx, platform ? "platform" : "tenant", platform ? "" : id.tenant_id, id.actor_id,
                    id.display_name.empty() ? id.username : id.display_name, action, result, c.ip());
    });
}

void write_oplog(Tx& tx, std::string_view source, std::string_view tenant_id, std::string_view operator_id,
                 std::string_view operator_name, std::string_view action, std::string_view result,
                 std::string_view ip) {
    if (app().skip_oplog) {
        // The row still counts for the request although nothing is inserted, so the count is the
        // same with and without skip_oplog.
        if (t_request) t_request->oplog_rows += 1;
        return;
    }
    tx.exec(
        "INSERT INTO operation_logs (id, source, tenant_id, operator_id, operator_name, action, result, ip, created_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {new_id(), source, tenant_id, operator_id, operator_name, action, result, ip, now_iso()});
    // Reached only when the insert did not throw. t_request is null on threads that are not
    // handling a request.
    if (t_request) t_request->oplog_rows += 1;
}

void Ctx::unchanged() { r_.unchanged = true; }

bool is_unique_violation(const std::exception& e) {
    // Recognised by message text: the first phrase is SQLite's, the second PostgreSQL's, and 23505
    // is PostgreSQL's SQLSTATE for a unique violation.
    std::string_view m = e.what();
    return m.find("UNIQUE constraint failed") != std::string_view::npos ||
           m.find("duplicate key value") != std::string_view::npos || m.find("23505") != std::string_view::npos;
}

}  // namespace orv::svc
