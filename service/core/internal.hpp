// Framework internals (not for business areas).
#pragma once

#include "core/config.hpp"
#include "core/context.hpp"
#include "core/crypto.hpp"
#include "core/db.hpp"

#include <boost/beast/http.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace orv::svc {

namespace http = boost::beast::http;
using HttpRequest = http::request<http::string_body>;
using HttpResponse = http::response<http::string_body>;

// ------------------------------------------------------------------ router
struct Router {
    struct Entry {
        RouteSpec* spec;
        std::vector<std::string> segments;  // "{name}" for parameters
    };
    std::vector<Entry> entries;
    void add(RouteSpec* spec);
    // Returns the route and fills params; `method_mismatch` when the path exists under another method.
    RouteSpec* match(const std::string& method, const std::string& path, std::map<std::string, std::string>& params,
                     bool& method_mismatch) const;
};

// ------------------------------------------------------------------ sessions
struct SessionData {
    std::string id_hash;
    std::string user_id;
    std::string workspace;
    std::string tenant_id;
    std::string actor_id;
    std::string last_seen_at;
    std::string expires_at;
};

// Result of computing an identity for a session.
struct IdentityState {
    Identity identity;
    bool workspace_allowed = true;
    bool user_enabled = true;
    // The /auth/me answer, built once.
    std::string me_json() const;

private:
    mutable std::once_flag me_once_;
    mutable std::string me_json_;
};

// Identities per session. For reads an entry is reused without touching the
// database for one second (a session revoked on another instance ends for
// reads within that second); writes always confirm the session. Changes made
// through this instance flush the cache at once.
struct IdentityCache {
    struct Entry {
        long long epoch;
        long long local_epoch;
        SessionData session;
        std::chrono::steady_clock::time_point at;
        std::shared_ptr<const IdentityState> state;
    };
    std::shared_mutex mu;
    std::unordered_map<std::string, Entry> map;
    std::atomic<long long> local_epoch{0};
    // Entry confirmed against the database within the last second.
    std::optional<Entry> fresh(const std::string& id_hash);
    std::shared_ptr<const IdentityState> get(const SessionData& s, long long epoch);
    void put(const SessionData& s, long long epoch, std::shared_ptr<const IdentityState> st);
    void drop(const std::string& id_hash);
    void flush() { local_epoch += 1; }
};

// ------------------------------------------------------------------ logs
struct RouteStats {
    std::mutex mu;
    long long count = 0;
    double avg_ms = 0;
    double sum_ms = 0;
    double max_ms = 0;
    long long failures = 0;
    std::string last_at;
    std::vector<double> ring;  // last 200 durations
    std::size_t ring_pos = 0;
};

// One route's figures as kept in memory (for publication to the other instances).
struct RouteFigures {
    std::string method, path;
    long long count = 0;
    double sum_ms = 0, max_ms = 0, p95_ms = 0;
    long long failures = 0;
    std::string last_at;
};

class RequestStats {
public:
    void record(const std::string& method, const std::string& route, double ms, int status);
    json::array snapshot();
    std::vector<RouteFigures> raw();

private:
    std::shared_mutex mu_;  // guards the map; each entry has its own mutex
    std::map<std::pair<std::string, std::string>, std::unique_ptr<RouteStats>> stats_;
};

// Bounded asynchronous writer for slow-SQL and slow-request records and the
// background records of the areas. What it loses (a full queue, a failed write)
// is counted per kind of record: "slow-sql", "slow-requests", "exchanges",
// "risk", and the trail kinds "task-steps", "inventory-sync", "store-sessions".
class LogQueue : public SlowSqlSink {
public:
    struct Record {
        std::string kind;  // "sql" | "request" | "row"
        std::string sql;
        std::string method, path;
        int status = 0;
        double ms = 0;
        bool ok = true;
        std::string at;
        std::string table;  // kind "row": the table and its cells
        std::vector<std::pair<std::string, Param>> cells;
    };
    void start(Database* db, std::size_t capacity = 1000);
    void stop();
    void slow_sql(const std::string& sql_template, double duration_ms, bool ok) override;
    void slow_request(const std::string& method, const std::string& route, int status, double ms);
    bool row(std::string table, std::vector<std::pair<std::string, Param>> cells);
    long long dropped() const { return dropped_.load(); }
    // Records lost since start, per kind (kinds that lost nothing are absent).
    std::map<std::string, long long> dropped_by_kind();

private:
    bool push(Record r);
    void lose(const Record& r, long long n = 1);
    void run();
    Database* db_ = nullptr;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Record> q_;
    bool stop_ = false;
    std::thread th_;
    std::atomic<long long> dropped_{0};
    std::mutex dropped_mu_;
    std::map<std::string, long long> dropped_kinds_;
    std::size_t max_ = 1000;
};

// ------------------------------------------------------------------ JWE
struct JweKeys {
    std::mutex mu;
    struct Key {
        std::string kid;
        std::shared_ptr<RsaKey> key;
        std::string n, e;
    };
    std::vector<Key> keys;  // newest first; older ones accepted during the grace period
    std::string jwks_body;  // cached answer of /common/jwe/public_keys
};

// ------------------------------------------------------------------ app
struct App {
    Config cfg;
    std::unique_ptr<Database> db;
    std::vector<std::unique_ptr<Area>> areas;
    Router router;
    JweKeys jwe;
    LogQueue log_queue;
    RequestStats stats;
    IdentityCache identity_cache;
    std::string instance_id;
    std::string started_at;
    std::vector<std::string> cors_origins;
    // Test builds: a write route that succeeds without an operation-log row is
    // refused unless declared .no_oplog(...) (ORV_STRICT_OPLOG=1).
    bool strict_oplog = false;
    // Benchmarks only (ORV_BENCH_SKIP_OPLOG=1, never with strict_oplog): write_oplog inserts nothing.
    bool skip_oplog = false;
};
App& app();

// ------------------------------------------------------------------ per-request data
struct RequestData {
    const HttpRequest* req = nullptr;
    std::string method;
    std::string path;  // below /api/v1
    std::string route;
    std::string request_id;
    std::string ip;
    std::vector<std::pair<std::string, std::string>> query;
    std::map<std::string, std::string> params;
    RouteSpec* spec = nullptr;

    // body
    std::string body_text;  // JSON text (decrypted for JWE routes)
    bool body_parsed = false;
    json::value body;

    // session
    bool session_resolved = false;
    std::optional<SessionData> session;
    std::shared_ptr<const IdentityState> identity;
    bool key_call = false;   // Authorization header: an API key call, the cookie is ignored
    std::string api_key_id;  // the key that authenticated the call

    std::unique_ptr<Tx> tx;
    bool tx_used = false;
    int oplog_rows = 0;      // operation-log rows written while handling the request
    bool unchanged = false;  // the handler changed nothing (Ctx::unchanged)
    std::vector<std::pair<std::string, std::string>> extra_headers;
};

// Stages of the request pipeline (pipeline.cpp).
HttpResponse handle_request(const HttpRequest& req, const std::string& remote_ip, std::string& route_for_stats);
// The body limit a route declares with .max_body (0: the default), from the request line.
std::size_t route_body_limit(const std::string& method, std::string_view target);
// The phone listener's pipeline: the phone page, its static files and the routes
// declared .lan(); everything else answers 404. No cookie is read or set and no
// cross-origin caller is admitted.
HttpResponse handle_phone_request(const HttpRequest& req, const std::string& remote_ip, std::string& route_for_stats);
// Resolves the session once per request (the handler may ask on public routes).
void ensure_session(RequestData& rd);

// http.cpp
HttpResponse error_response(const HttpRequest& req, int status, const std::string& code, const std::string& message,
                            const std::string& request_id);
std::string header_of(const HttpRequest& req, std::string_view name);
// Listed origins and the service's own origin.
bool origin_allowed(const HttpRequest& req, const std::string& origin);
void add_cors(const HttpRequest& req, HttpResponse& res);
HttpResponse make_json(const HttpRequest& req, int status, const std::string& body, const std::string& request_id);
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view target);
bool is_write_method(const std::string& m);
// Content-Type without parameters, lower case.
std::string content_type_base(const HttpRequest& req);

// Input the pipeline refuses before any handler runs.
// Text the databases can store as it stands: well-formed UTF-8 without NUL.
bool storable_text(std::string_view s);
bool storable_json(const json::value& v);
// An id that no record can have (path parameters are record ids): not UTF-8 text, control
// characters, longer than any id.
bool impossible_id(std::string_view id);
// Idempotency keys are opaque tokens of visible ASCII (the interface sends UUIDs).
bool valid_idempotency_key(std::string_view k);
// Request headers the service reads or stores; a handler reading another one through
// Ctx::header gets the same check there.
inline constexpr const char* kReadHeaders[] = {"Idempotency-Key", "User-Agent",        "Origin",       "Host",
                                               "Content-Type",    "X-Forwarded-Proto", "Authorization"};

// static_files.cpp
HttpResponse serve_static(const HttpRequest& req, const std::string& path, const std::string& request_id);

// idempotency.cpp
struct IdemState {
    bool active = false;
    std::string scope, key, fingerprint;
};
// Returns the stored answer when this is a replay.
std::optional<HttpResponse> idempotency_begin(const HttpRequest& req, RequestData& rd, Ctx& ctx, IdemState& st);
void idempotency_release(IdemState& st);
void idempotency_store(IdemState& st, const Reply& reply);

// context.cpp: marks the request the current thread handles (operation-log rows count for it).
struct CurrentRequest {
    explicit CurrentRequest(RequestData& rd);
    ~CurrentRequest();
    CurrentRequest(const CurrentRequest&) = delete;
};

// api_keys.cpp: a key call's identity (throws 401/403/429), the throttled
// last-use stamp after a successful call, and the start-up check of the
// routes declared .api_key() (throws std::runtime_error).
void authenticate_api_key(const HttpRequest& req, RequestData& rd);
void touch_api_key(RequestData& rd);
void check_api_key_routes(const std::vector<std::unique_ptr<Area>>& areas);

// identity.cpp
std::optional<SessionData> load_session(Tx& tx, const std::string& id_hash, long long& epoch);
std::shared_ptr<const IdentityState> compute_identity(Tx& tx, const SessionData& s);
json::object identity_json(const Identity& id);
// Workspace options of a user (the /auth/workspaces items).
struct WorkspaceOption {
    std::string workspace, tenant_id, tenant_name, role_name, label, mode;
    std::string actor_id;
};
std::vector<WorkspaceOption> workspace_options(Tx& tx, const std::string& user_id);
long long identity_epoch(Tx& tx);

// jwe.cpp
void load_or_create_jwe_key(Database& db);
void reload_jwe_keys(Database& db);
void rotate_jwe_keys(Database& db);
// Decrypts a compact JWE; throws ApiError 400 JWE_INVALID on any failure,
// records the jti (replay store).
std::string jwe_decrypt_request(const std::string& token);

// schema.cpp / migrations
void run_migrations(Database& db, const std::vector<std::unique_ptr<Area>>& areas);
void refresh_planner_statistics(Database& db);
// areas.cpp: the core first, then every area after the areas it builds on (ties
// by name). Throws for an unknown area or a cycle.
std::vector<std::unique_ptr<Area>> order_areas(std::vector<std::unique_ptr<Area>> areas);
// uniques.cpp: looks up the declared unique indexes (after the migrations);
// throws when one does not exist.
void resolve_unique_indexes(Database& db, const std::vector<std::unique_ptr<Area>>& areas);
void ensure_operator(Database& db, const Config& cfg);

// scheduler.cpp
void start_scheduler();
void stop_scheduler();

// cookies
std::string session_cookie(const HttpRequest& req, const std::string& value, bool expire);
std::optional<std::string> read_cookie(const HttpRequest& req, std::string_view name);
constexpr const char* kSessionCookie = "orv_session";

}  // namespace orv::svc
