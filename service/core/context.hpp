// Request context, replies, route and migration registration.
//
// An area registers itself once, from any .cpp file of its folder:
//
//   static void register_catalog(orv::svc::Area& a) {
//       a.migration("catalog-0001-games", R"SQL( CREATE TABLE games (...); )SQL");
//       a.get("/games", list_games).any({"games.view", "account.create"});
//       a.post("/games", create_game).perm("games.manage");
//       a.patch("/game-accounts/{id}", update).perm("account.edit").encrypted().idempotent();
//   }
//   ORV_REGISTER_AREA(catalog, register_catalog);
//
// Paths are relative to /api/v1. Literal routes win over parameter routes.
#pragma once

#include "core/db.hpp"
#include "core/errors.hpp"
#include "core/util.hpp"

#include <boost/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace orv::svc {

namespace json = boost::json;

struct AccountStateChange;

// The signed-in user's identity in the session's current workspace.
struct Identity {
    std::string user_id;
    std::string username;
    std::string display_name;
    std::string avatar;
    std::string workspace;  // "platform" | "tenant"
    std::string tenant_id;  // "" on the platform side
    std::string tenant_name;
    std::string tenant_code;
    std::string actor_id;   // never empty; equals createdBy written in this workspace
    bool is_admin = false;  // tenant administrator
    bool is_super_admin = false;
    bool must_change_credentials = false;
    bool catalog_locked = false;
    bool can_switch_workspace = false;
    bool has_workspace_choice = false;
    std::string user_role;                 // super_admin | platform_user | tenant_admin | employee
    std::vector<std::string> roles;        // role keys
    std::vector<std::string> role_names;   // role display names
    std::vector<std::string> permissions;  // effective keys (sorted)
    std::vector<std::string> tenant_permissions;
    json::object company;  // tenant's company profile (seven strings)

    bool platform() const { return workspace == "platform"; }
    // The permission engine (same rules as the interface's hasPermission).
    bool can(std::string_view key) const;
    // canEdit: can(key) and (tenant admin or a non-empty createdBy equal to actorId).
    bool can_edit(std::string_view created_by, std::string_view key = "account.edit") const;
};

// A handler's answer. A JSON object or array (status 200 by default), or 204.
struct Reply {
    int status = 200;
    std::optional<json::value> body;
    Reply() : status(204) {}
    Reply(json::object o) : body(json::value(std::move(o))) {}
    Reply(json::array a) : body(json::value(std::move(a))) {}
    Reply(int st, json::value v) : status(st), body(std::move(v)) {}
    static Reply no_content() { return Reply(); }
    static Reply created(json::object o) { return Reply(201, json::value(std::move(o))); }
    // An answer already serialised (must be a JSON object or array).
    static Reply json_text(int st, std::string text) {
        Reply r;
        r.status = st;
        r.text = std::move(text);
        return r;
    }
    // Bytes of another type (a picture): the body as it stands, with this Content-Type.
    static Reply bytes(std::string data, std::string content_type) {
        Reply r;
        r.status = 200;
        r.text = std::move(data);
        r.content_type = std::move(content_type);
        return r;
    }
    std::optional<std::string> text;
    std::optional<std::string> content_type;
    bool empty() const { return !body && !text; }
    std::string serialized() const { return text ? *text : body ? serialize_json(*body) : std::string(); }
};

struct RequestData;  // internal
struct SessionData;  // internal

class Ctx {
public:
    explicit Ctx(RequestData& r);
    ~Ctx();
    Ctx(const Ctx&) = delete;

    // ---- request
    const std::string& method() const;
    const std::string& path() const;   // below /api/v1, without the query
    const std::string& route() const;  // the matched template, e.g. "/games/{id}"
    const std::string& request_id() const;
    const std::string& ip() const;
    // Path parameter of the template.
    const std::string& param(std::string_view name) const;
    // First value of a query parameter ("name" or "name[]").
    std::optional<std::string> query(std::string_view name) const;
    // All values of a repeated query parameter ("name[]=a&name[]=b" or "name=a&name=b").
    std::vector<std::string> query_all(std::string_view name) const;
    // Boolean query value ("true"/"1" / "false"/"0"); 400 for anything else.
    std::optional<bool> query_bool(std::string_view name) const;
    std::optional<std::string> header(std::string_view name) const;

    // ---- body
    // The body read into a described struct (see core/body.hpp): types,
    // trimming, lengths, ranges and unknown fields are checked; 400 with the
    // field's label otherwise.
    template <class T>
    T read();
    // The body as received, on routes declared `.raw_body(type)`.
    std::string_view raw_body() const;
    // The JSON object of the body (already decrypted on encrypted routes).
    // 400 when the body is missing, malformed or not an object.
    const json::object& body();
    // The body as any JSON value.
    const json::value& body_value();

    // ---- session and identity
    bool signed_in() const;
    // 401 without a session; 403 when the current workspace is no longer allowed.
    const Identity& identity();
    bool can(std::string_view key);
    void require(std::string_view key);  // 403 "没有权限执行此操作"
    void require_any(std::initializer_list<std::string_view> keys);
    // The tenant of a route declared `.tenant()` (checked before the handler
    // runs). Calling it on a route without the declaration is a programming
    // error: it answers 500 and logs the route.
    const std::string& tenant();
    // The route's permission key (the first of `.perm(k)` / `.any({...})`), for
    // handlers that pass it on, e.g. to a creator check.
    const std::string& route_permission() const;
    // 403 unless the session is in a tenant workspace; returns its tenant id.
    // For routes that serve both workspaces; tenant-only routes declare `.tenant()`.
    const std::string& require_tenant();
    void require_platform();
    // The session id hash (for the login devices list); "" without a session.
    const std::string& session_id() const;
    // The API key that authenticated this call; "" for a session's call.
    const std::string& api_key_id() const;

    // ---- database: one transaction per request, opened on first use,
    // committed when the handler returns, rolled back when it throws.
    // GET requests get a read transaction, others a write transaction.
    Tx& tx();
    Database& db();
    // Bumps the identity epoch (role, permission-set, membership or tenant
    // state changes) so cached identities are recomputed after the commit.
    void invalidate_identities();

    // ---- operation log, inside the request's transaction
    // Writes one row {source platform|tenant, tenantId, operatorId = actorId, action, result}.
    void oplog(std::string_view action, std::string_view result = "success");
    // This write request changed nothing (e.g. an edit that sends the stored values back): it
    // needs no operation-log row.
    void unchanged();

    // ---- paging and sorting
    // page >= 1 (default 1), pageSize 1..max (default 20). 400 when malformed.
    Paging paging(long long max_page_size = 500);
    // ORDER BY fragment from the query's sortBy/sortOrder, allowed keys only
    // (key -> SQL expression); fallback when absent. 400 for an unknown key.
    std::string order_by(const std::map<std::string, std::string>& allowed, std::string fallback);

    // ---- response extras
    void set_header(std::string name, std::string value);

    RequestData& raw() { return r_; }

private:
    RequestData& r_;
};

using Handler = std::function<Reply(Ctx&)>;

struct RouteSpec {
    std::string method;
    std::string pattern;
    Handler handler;
    bool is_public = false;      // no session needed
    bool encrypted = false;      // body must be a JWE (application/jose)
    bool idempotent = false;     // honours Idempotency-Key
    bool gate_exempt = false;    // allowed while initial credentials must be changed
    bool any_workspace = false;  // allowed when the current workspace is no longer allowed
    bool tenant_only = false;
    bool platform_only = false;
    bool lan = false;                 // also answered on the phone listener (public routes only)
    bool api_key = false;             // also callable with an API key (Authorization: Bearer ...)
    std::vector<std::string> any_of;  // permission keys, any one suffices
    // A write route that deliberately writes no operation-log row, and why.
    std::string no_oplog_reason;
    // The route takes its body as it stands, of this content type (e.g.
    // "application/x-ndjson", or several separated by commas); the handler
    // reads it with Ctx::raw_body().
    std::string raw_body_type;
    // Largest body this route takes, in bytes (0: the server's default).
    std::size_t max_body = 0;
    // A public route that answers any Origin with `Access-Control-Allow-Origin: *`,
    // without credentials, and never sets a cookie.
    bool any_origin = false;
    // A GET route that a retest of a slow request must never call again (it writes or reveals
    // something on each call).
    bool no_replay = false;
};

class RouteRef {
public:
    RouteRef(RouteSpec& s) : s_(&s) {}
    RouteRef& perm(std::string key) {
        s_->any_of = {std::move(key)};
        return *this;
    }
    RouteRef& any(std::vector<std::string> keys) {
        s_->any_of = std::move(keys);
        return *this;
    }
    RouteRef& public_() {
        s_->is_public = true;
        return *this;
    }
    // A public route the phone listener answers too (see server.hpp).
    RouteRef& lan() {
        s_->lan = true;
        return *this;
    }
    // Outside programs may call this route with an API key; the key's scopes
    // decide through the route's own permission keys. Refused at start-up on
    // public, encrypted, tenant, DELETE and account-administration routes.
    RouteRef& api_key() {
        s_->api_key = true;
        return *this;
    }
    RouteRef& encrypted() {
        s_->encrypted = true;
        return *this;
    }
    RouteRef& idempotent() {
        s_->idempotent = true;
        return *this;
    }
    RouteRef& gate_exempt() {
        s_->gate_exempt = true;
        return *this;
    }
    RouteRef& any_workspace() {
        s_->any_workspace = true;
        return *this;
    }
    RouteRef& tenant() {
        s_->tenant_only = true;
        return *this;
    }
    RouteRef& platform() {
        s_->platform_only = true;
        return *this;
    }
    // Declares that this write route writes no operation-log row (the reason
    // is for the reader; the test build refuses undeclared writes without one).
    // The body is not JSON: it must carry this content type (else 415) and
    // reaches the handler unparsed through Ctx::raw_body().
    RouteRef& raw_body(std::string content_type) {
        s_->raw_body_type = std::move(content_type);
        return *this;
    }
    // Bodies up to `bytes` (the server reads the headers, finds the route, then
    // sets the parser's limit; other routes keep the default of 16 MiB).
    RouteRef& max_body(std::size_t bytes) {
        s_->max_body = bytes;
        return *this;
    }
    // For public routes read by pages of any site: any Origin is answered with
    // `Access-Control-Allow-Origin: *`, no credentials, no cookie.
    RouteRef& any_origin() {
        s_->any_origin = true;
        return *this;
    }
    // Never replayed by the retest of a slow request.
    RouteRef& no_replay() {
        s_->no_replay = true;
        return *this;
    }
    RouteRef& no_oplog(std::string why) {
        s_->no_oplog_reason = why.empty() ? "-" : std::move(why);
        return *this;
    }

private:
    RouteSpec* s_;
};

struct MigrationSpec {
    std::string id;
    std::string sqlite_sql;
    std::string pg_sql;
};

// What an area registers. Migrations run in registration order within an
// area; the core runs first, then the areas in dependency order (an area after
// the areas it declares with after(), ties by name).
class Area {
public:
    explicit Area(std::string name) : name_(std::move(name)) {}
    const std::string& name() const { return name_; }

    RouteRef get(std::string pattern, Handler h) { return add("GET", std::move(pattern), std::move(h)); }
    RouteRef post(std::string pattern, Handler h) { return add("POST", std::move(pattern), std::move(h)); }
    RouteRef put(std::string pattern, Handler h) { return add("PUT", std::move(pattern), std::move(h)); }
    RouteRef patch(std::string pattern, Handler h) { return add("PATCH", std::move(pattern), std::move(h)); }
    RouteRef del(std::string pattern, Handler h) { return add("DELETE", std::move(pattern), std::move(h)); }
    RouteRef add(std::string method, std::string pattern, Handler h);

    // This area builds on another one (its tables, its migrations run first).
    void after(std::string area) { after_.push_back(std::move(area)); }
    const std::vector<std::string>& builds_on() const { return after_; }

    // Same SQL on both back-ends.
    void migration(std::string id, std::string sql) { migrations_.push_back({std::move(id), sql, sql}); }
    void migration(std::string id, std::string sqlite_sql, std::string pg_sql) {
        migrations_.push_back({std::move(id), std::move(sqlite_sql), std::move(pg_sql)});
    }

    // A unique index of this area and the message a violation of it answers
    // (409 DUPLICATE, or the given code), e.g.
    //   a.unique("game_servers_code", "编码在该游戏内已被使用");
    void unique(std::string index, std::string message, std::string code = "DUPLICATE") {
        uniques_.push_back({std::move(index), std::move(message), std::move(code)});
    }
    struct Unique {
        std::string index, message, code;
    };
    const std::vector<Unique>& uniques() const { return uniques_; }

    // Periodic background job; runs on one instance at a time (database lease).
    void job(std::string name, std::chrono::seconds every, std::function<void(Database&)> fn) {
        jobs_.push_back({std::move(name), every, std::move(fn)});
    }

    // Tenant lifecycle (the operator's back office drives it; core knows no area):
    // `on_tenant_change` runs inside the transaction that disables, enables or
    // deletes a tenant; `on_tenant_purge` removes this area's data of a purged
    // tenant that is not found through a `tenant_id` column (it answers the rows
    // it deleted); `keep_on_purge` keeps a table's rows when a tenant is purged.
    enum class TenantEvent { disabled, enabled, deleted };
    using TenantChangeHook = std::function<void(Tx&, const std::string& tenant_id, TenantEvent)>;
    using TenantPurgeHook = std::function<long long(Tx&, const std::string& tenant_id)>;
    void on_tenant_change(TenantChangeHook fn) { tenant_change_hooks_.push_back(std::move(fn)); }
    void on_tenant_purge(TenantPurgeHook fn) { tenant_purge_hooks_.push_back(std::move(fn)); }
    void keep_on_purge(std::string table) { kept_on_purge_.push_back(std::move(table)); }
    const std::vector<TenantChangeHook>& tenant_change_hooks() const { return tenant_change_hooks_; }
    const std::vector<TenantPurgeHook>& tenant_purge_hooks() const { return tenant_purge_hooks_; }
    const std::vector<std::string>& kept_on_purge() const { return kept_on_purge_; }

    // Subscribers to account status changes (see core/tenant_state.hpp).
    using AccountStateHook = std::function<void(Tx&, const AccountStateChange&)>;
    void on_account_state(AccountStateHook fn) { account_state_hooks_.push_back(std::move(fn)); }
    const std::vector<AccountStateHook>& account_state_hooks() const { return account_state_hooks_; }

    struct Job {
        std::string name;
        std::chrono::seconds every;
        std::function<void(Database&)> fn;
    };
    std::vector<std::unique_ptr<RouteSpec>>& routes() { return routes_; }
    std::vector<MigrationSpec>& migrations() { return migrations_; }
    std::vector<Job>& jobs() { return jobs_; }

private:
    std::string name_;
    std::vector<std::unique_ptr<RouteSpec>> routes_;
    std::vector<MigrationSpec> migrations_;
    std::vector<Job> jobs_;
    std::vector<Unique> uniques_;
    std::vector<std::string> after_;
    std::vector<TenantChangeHook> tenant_change_hooks_;
    std::vector<TenantPurgeHook> tenant_purge_hooks_;
    std::vector<std::string> kept_on_purge_;
    std::vector<AccountStateHook> account_state_hooks_;
};

using AreaFn = void (*)(Area&);
struct AreaRegistrar {
    AreaRegistrar(const char* name, AreaFn fn);
};
// (name, fn) pairs registered so far.
std::vector<std::pair<std::string, AreaFn>>& registered_areas();

#define ORV_REGISTER_AREA(name, fn) \
    static const ::orv::svc::AreaRegistrar orv_area_registrar_##name { #name, fn }

// Bumps the identity epoch inside tx (see Ctx::invalidate_identities).
void invalidate_identities(Tx& tx);
// Writes one operation-log row of the caller (as Ctx::oplog) in a transaction of its own and returns
// only after its commit: for reads that must be audited before their answer leaves (a failed
// write throws, and the answer is not sent).
void commit_oplog(Ctx& c, std::string_view action, std::string_view result = "success");
// Writes an operation-log row inside tx.
void write_oplog(Tx& tx, std::string_view source, std::string_view tenant_id, std::string_view operator_id,
                 std::string_view operator_name, std::string_view action, std::string_view result, std::string_view ip);
// Runs after the server stopped accepting and finished its requests, before the
// scheduler and the database go (e.g. to write counts kept in memory).
void at_service_stop(std::function<void()> fn);
// Runs those functions (main calls it once).
void run_service_stop_hooks();
// Next value (1, 2, 3 ...) of a named counter, inside tx.
long long next_sequence(Tx& tx, const std::string& name);
// Unique-constraint violation (either back-end).
bool is_unique_violation(const std::exception& e);
// The declared unique index (Area::unique) that a violation names, if any.
const Area::Unique* declared_unique(const std::exception& e);

}  // namespace orv::svc

#include "core/body.hpp"

namespace orv::svc {
template <class T>
T Ctx::read() {
    return read_body<T>(body());
}

}  // namespace orv::svc
