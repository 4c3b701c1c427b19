// In-memory state of the stand-in marketplace: sellers, sessions, games, products, authorisation
// codes, import batches, fault rules, settings, counters and the request log. One mutex guards
// all of it; every route runs under it (delays and slow bodies are applied outside).
#pragma once

#include <boost/json.hpp>

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orv::market {

namespace json = boost::json;

enum class Platform { pangxie, panzhi };

const char* platform_code(Platform p);
std::optional<Platform> parse_platform(std::string_view code);

// A refusal of a control call or a route, turned into each platform's own error shape.
struct Refusal {
    int http = 400;
    std::string code;     // 螃蟹: numeric business code as text; 盼之: error code
    std::string message;  // Chinese, as the platform says it
};

struct Seller {
    Platform platform{};
    std::string account, password, user_id, nickname, identity;
};

struct Session {
    std::string id;
    Platform platform{};
    std::string account;
    std::string cookie, token;
    std::string old_cookie;  // the value before the last rotation, accepted until old_until
    std::int64_t old_until = 0;
    std::int64_t requests = 0;
    std::int64_t last_seen = 0;
    bool expired = false;
    std::deque<std::int64_t> recent;  // request times within the last minute (rate limit)
};

struct Picture {
    std::string content_type, bytes;
};

struct Order {
    std::string no, price;
    std::int64_t at = 0;
};

struct Product {
    Platform platform{};
    std::string id, code, account, game_id, account_type;
    json::array server_ids;
    json::object attrs;
    std::string title, description, price;
    bool negotiable = false;
    std::string merchant_code, game_account, remark;
    std::string state, step, review, reject_reason;
    std::int64_t views = 0, favorites = 0;
    std::vector<Picture> images;
    std::optional<std::int64_t> first_listed;
    std::int64_t created = 0;
    std::int64_t review_due = 0;  // automatic approval at this time (0: none)
    std::int64_t delist_due = 0;  // "下架中" turns "已下架" at this time (0: none)
    std::optional<Order> order;
    bool relisted_outside = false;
};

struct AuthCode {
    std::string id;
    Platform platform{};
    std::string kind, account, product_id, status, message;
    std::int64_t created = 0, expires = 0;
    json::object publish;  // publish-by-scan: the product to create on success
    std::string png;
};

struct ImportBatch {
    std::string id;
    Platform platform{};
    std::string account, game_id;
    std::int64_t ready = 0;
    bool finished = false;
    std::vector<std::vector<std::string>> rows;  // header first
    json::array results;
};

struct Settings {
    std::string challenge;
    std::int64_t rotate_every = 0, rotate_grace_seconds = 0, idle_seconds = 0, rate_per_minute = 0;
    std::int64_t review_delay_seconds = 0, import_delay_seconds = 2, auth_ttl_seconds = 120;
    // 盼之: the code travels as its scan address in text instead of a PNG.
    std::int64_t qr_text = 0;
    // A withdrawal the platform completes later: "下架中" for this long, then "已下架" (0: at once).
    std::int64_t delist_delay_seconds = 0;
};

struct FaultRule {
    std::int64_t id = 0;
    std::optional<Platform> platform;
    std::string method, path_prefix, kind;
    std::int64_t count = 0;  // 0: every matching request
    std::int64_t ms = 0, ms_max = 0;
    int status = 500;
    std::string message;  // kind business: the refusal's text
};

struct LoggedRequest {
    std::int64_t seq = 0;
    Platform platform{};
    std::string method, path, query;
    json::object headers;
    std::string session;  // seller account or ""
    int status = 0;
};

struct Counters {
    std::int64_t requests = 0, logins = 0, login_failures = 0, logouts = 0;
    std::map<std::string, std::int64_t> by_route;
    // Sign-ins and sign-outs per seller account.
    std::map<std::string, std::pair<std::int64_t, std::int64_t>> by_seller;
    // Operations per product id: {"delist": n, "relist": n, "update": n, "state": n}.
    std::map<std::string, std::map<std::string, std::int64_t>> by_product;
};

class Market {
public:
    std::mutex mu;

    // Clock: machine time plus the offset, in milliseconds since the epoch.
    std::int64_t offset_ms = 0;
    std::int64_t now() const;

    std::vector<Seller> sellers;
    std::deque<Session> sessions;                  // deques: references stay valid as they grow
    std::map<std::string, json::object> games[2];  // by game id, canonical shape (see README)
    std::vector<std::string> game_order[2];
    std::deque<Product> products;
    std::map<std::string, std::size_t> product_index;  // "<platform>:<id>" → position
    std::vector<AuthCode> codes;
    std::vector<ImportBatch> batches;
    Settings settings[2];
    std::vector<FaultRule> faults;
    std::deque<LoggedRequest> log;
    Counters counters[2];

    std::int64_t next_session = 1, next_product[2] = {1000001, 80000001}, next_code[2] = {1, 1}, next_batch = 1;
    std::int64_t next_fault = 1, next_seq = 1, next_user[2] = {10001, 20001}, next_order = 1;

    json::value seed;  // what reset goes back to

    // Whole-state operations.
    void reset();
    void apply_seed(const json::value& doc);  // throws Refusal

    // Sellers and sessions.
    Seller& add_seller(const json::object& body);  // throws Refusal
    const Seller* find_seller(Platform p, std::string_view account) const;
    Session& open_session(Platform p, const std::string& account);
    // The live session a cookie value names, or nullptr (expired, unknown, rotated past grace).
    Session* session_by_cookie(Platform p, std::string_view value);

    // Games.
    void put_game(Platform p, json::object game);  // throws Refusal
    const json::object* game(Platform p, std::string_view id) const;

    // Products.
    Product* product(Platform p, std::string_view id);
    Product& create_product(Platform p, const std::string& account, const json::object& canonical);
    json::object product_json(const Product& x) const;  // the control API's shape
    // Checks a product to publish (canonical shape): 0 fine, 1 a bad or missing field (`what`
    // names it), 2 a merchant code the seller already uses, 3 an unknown game.
    struct Check {
        int kind = 0;
        std::string what;
    };
    Check check_publish(Platform p, const std::string& account, const json::object& canonical) const;
    // A new product from a platform publish: under review, with the automatic review scheduled.
    Product& publish(Platform p, const std::string& account, json::object canonical);
    void approve(Product& x);
    void reject(Product& x, std::string reason);

    // Authorisation codes.
    AuthCode& new_code(Platform p, std::string kind, std::string account, std::string product_id);
    AuthCode* code(Platform p, std::string_view id);
    json::object code_json(const AuthCode& c) const;

    // Runs what the clock has made due: automatic reviews, import results, code expiry.
    void tick();

    // The fault rules a request meets, each consumed once: the first matching delay rule and the
    // first matching rule of another kind (either may be absent).
    struct Faults {
        std::optional<FaultRule> delay, other;
    };
    Faults take_faults(Platform p, std::string_view method, std::string_view path);

    static std::string iso(std::int64_t ms);
};

// Whether `ids` is a path in the game's server tree (outermost first); an empty path is fine
// only for a game without servers.
bool server_path_ok(const json::object& game, const std::vector<std::string>& ids);
// The game's fields, selectors and servers with defaults filled in.
json::array game_fields(const json::object& game);
json::array game_selectors(const json::object& game);
// The server tree of one combination of selector values (`values` by selector key). On failure
// `bad` holds what to name in "参数错误：…": the label of a missing or unknown selector value, or
// "该组合暂无区服" for a combination the game marks as failing.
struct ServerAnswer {
    json::array servers;
    std::string bad;
};
ServerAnswer servers_for(const json::object& game, const std::map<std::string, std::string>& values);
// The import template's columns for a game.
std::vector<std::string> template_columns(const json::object& game);

// Helpers for request bodies.
std::string str_of(const json::object& o, std::string_view key, std::string def = "");
std::int64_t int_of(const json::object& o, std::string_view key, std::int64_t def = 0);
bool bool_of(const json::object& o, std::string_view key, bool def = false);
// A money amount as "123.45", from a string or a number; nullopt when not a valid amount > 0.
std::optional<std::string> money(const json::value* v);
std::string base64_encode(std::string_view in);
std::optional<std::string> base64_decode(std::string_view in);

}  // namespace orv::market
