// API keys in the request pipeline: recognising "Authorization: Bearer ...",
// the synthetic platform identity a key calls with, the lookup cache, the
// throttled last-use stamp and the start-up check of `.api_key()` routes.
#include "core/api_keys.hpp"

#include "core/attempts.hpp"
#include "core/crypto.hpp"
#include "core/internal.hpp"
#include "core/permissions.hpp"

#include <orv/base64.hpp>

#include <algorithm>
#include <iostream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <unordered_map>

#include <fmt/format.h>

namespace orv::svc {

namespace {

constexpr std::string_view kTokenStart = "orv_";
// 32 bytes are 256 bits; at 6 bits a character that takes 43 characters, which makes a whole token
// 47 long with its prefix.
constexpr std::size_t kTokenChars = 43;  // base64url of 32 bytes, unpadded
constexpr long long kFailureLimit = 100;
constexpr auto kFailureWindow = std::chrono::minutes(15);
// The longest a cached key is used without asking the database again. A change that does not move
// the local epoch is therefore noticed by reads within a second.
constexpr auto kFresh = std::chrono::seconds(1);
constexpr auto kTouchEvery = std::chrono::minutes(1);

// One answer covers unknown, disabled and expired keys, so the caller cannot tell which applies.
[[noreturn]] void invalid_key() { throw ApiError(401, "API_KEY_INVALID", "API 密钥无效、已停用或已过期"); }

// Runs of spaces give no empty items: "a  b" yields "a" and "b", because a space found at position
// 0 is only skipped.
std::vector<std::string> split_spaces(std::string_view s) {
    std::vector<std::string> out;
    while (!s.empty()) {
        auto sp = s.find(' ');
        if (sp != 0) out.emplace_back(s.substr(0, sp));
        if (sp == std::string_view::npos) break;
        s.remove_prefix(sp + 1);
    }
    return out;
}

// Text that is not a JSON array gives no scopes, so a damaged value leaves the key without
// permissions instead of failing the request.
std::vector<std::string> scope_list(const std::string& text) {
    std::vector<std::string> out;
    boost::system::error_code ec;
    auto v = json::parse(text, ec);
    if (ec || !v.is_array()) return out;
    for (const auto& e : v.as_array())
        if (e.is_string()) out.emplace_back(e.as_string());
    return out;
}

// ---- the lookup cache: token hash -> the key's identity, confirmed at `at`

struct KeyEntry {
    std::string key_id;
    // Empty means the key does not expire.
    std::string expires_at;
    // Shared and immutable, so a request keeps its identity even if the cache entry is dropped
    // while it runs.
    std::shared_ptr<const IdentityState> state;
    std::chrono::steady_clock::time_point at;
    long long local_epoch = 0;
};

// The mutex guards both maps. It is held only for map work, never across a database call.
struct KeyCache {
    std::mutex mu;
    std::unordered_map<std::string, KeyEntry> map;
    // Last stamp of last_used_at written by this instance, per key.
    std::unordered_map<std::string, std::chrono::steady_clock::time_point> touched;
};

KeyCache& cache() {
    static KeyCache c;
    return c;
}

// Gives the key an identity shaped like a user's, so later permission checks need no special case.
// A key with id "k1" acts as "apikey-k1", and its permissions come from its scopes alone.
std::shared_ptr<const IdentityState> key_identity(const std::string& id, const std::string& name,
                                                  const std::vector<std::string>& scopes, bool catalog_locked) {
    auto st = std::make_shared<IdentityState>();
    auto& i = st->identity;
    i.user_id = "apikey-" + id;
    i.actor_id = i.user_id;
    i.username = i.user_id;
    i.display_name = fmt::format("API 密钥「{}」", name);
    i.workspace = "platform";
    i.user_role = "platform_user";
    i.permissions = api_key_scope_permissions(scopes);
    i.catalog_locked = catalog_locked;
    return st;
}

// Counts a refused key against the caller's address; 429 past the limit.
void count_failure(const std::string& ip) {
    bool over = false;
    app().db->write([&](Tx& tx) { over = !reserve_attempt(tx, "apikey-ip:" + ip, kFailureLimit, kFailureWindow); });
    // Thrown only after the write has returned, so the exception does not pass through the
    // transaction that records the attempt.
    if (over) throw ApiError(429, "TOO_MANY_ATTEMPTS", "API 密钥校验失败次数过多，请稍后再试");
}

// Compares the stamps as text, which gives time order only while both use the same fixed-width UTC
// format. A key whose expiry equals the current time is already expired.
bool usable(const KeyEntry& e) { return e.expires_at.empty() || e.expires_at > now_iso(); }

}  // namespace

std::string new_api_key_token() { return std::string(kTokenStart) + base64url_encode(random_bytes(32)); }

bool well_formed_api_key_token(std::string_view token) {
    if (token.size() != kTokenStart.size() + kTokenChars || token.substr(0, kTokenStart.size()) != kTokenStart)
        return false;
    return std::all_of(token.begin() + kTokenStart.size(), token.end(), [](char ch) {
        return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' ||
               ch == '_';
    });
}

const contract::ApiKeyScope* find_api_key_scope(std::string_view id) {
    for (const auto& s : contract::kApiKeyScopes)
        if (s.id == id) return &s;
    return nullptr;
}

// The set removes permissions that several scopes share and returns them sorted. An unknown scope
// id adds nothing.
std::vector<std::string> api_key_scope_permissions(const std::vector<std::string>& scopes) {
    std::set<std::string> keys;
    for (const auto& id : scopes)
        if (const auto* s = find_api_key_scope(id))
            for (auto& k : split_spaces(s->permissions)) keys.insert(std::move(k));
    return {keys.begin(), keys.end()};
}

void authenticate_api_key(const HttpRequest& req, RequestData& rd) {
    // Set before any check, so a refused call is marked as a key call too.
    rd.key_call = true;
    rd.session_resolved = true;  // the cookie is ignored on a key call
    std::string header = header_of(req, "Authorization");
    constexpr std::string_view bearer = "Bearer ";
    // "Bearer " with nothing after it is refused as well, since the header must be longer than the
    // prefix.
    if (header.size() <= bearer.size() || header.compare(0, bearer.size(), bearer) != 0) invalid_key();
    std::string token = header.substr(bearer.size());
    if (!well_formed_api_key_token(token)) invalid_key();
    if (!rd.spec->api_key) throw ApiError(403, "API_KEY_NOT_ACCEPTED", "该接口不支持 API 密钥调用");

    // Both the cache and the table are looked up by this hash, so neither needs the token itself.
    const std::string hash = sha256_hex(token);
    auto& c = cache();
    // Only reads may be answered from the cache. Any other method asks the database, so a key
    // disabled a moment ago cannot change anything.
    const bool read_only = rd.method == "GET" || rd.method == "HEAD";
    // Taken before the query on purpose: if the epoch moves while the row is being read, the entry
    // is stored under the old number and the next read ignores it.
    const long long epoch = app().identity_cache.local_epoch.load();
    if (read_only) {
        std::lock_guard lock(c.mu);
        auto it = c.map.find(hash);
        if (it != c.map.end() && it->second.local_epoch == epoch &&
            std::chrono::steady_clock::now() - it->second.at < kFresh && usable(it->second)) {
            rd.identity = it->second.state;
            rd.api_key_id = it->second.key_id;
            return;
        }
    }
    std::optional<KeyEntry> found;
    {
        // The block ends this transaction before the cache lock is taken and before count_failure
        // opens a write of its own.
        auto tx = app().db->begin(false);
        auto r =
            tx->query_one("SELECT id, name, scopes, enabled, expires_at FROM api_keys WHERE token_hash = ?", {hash});
        if (r && r->boolean(3)) {
            auto locked = tx->query_one("SELECT value FROM settings WHERE key = 'catalog_locked'");
            KeyEntry e;
            e.key_id = r->str(0);
            e.expires_at = r->str(4);
            e.state = key_identity(e.key_id, r->str(1), scope_list(r->str(2)), locked && locked->str(0) == "true");
            e.at = std::chrono::steady_clock::now();
            e.local_epoch = epoch;
            // An expired key leaves found empty and is then treated like an unknown one.
            if (usable(e)) found = std::move(e);
        }
        tx->commit();
    }
    if (!found) {
        // Drops an entry cached while the key still worked. The inner scope releases the lock
        // before the failure is counted in the database.
        std::lock_guard lock(c.mu);
        c.map.erase(hash);
    }
    if (!found) {
        count_failure(rd.ip);
        invalid_key();
    }
    rd.identity = found->state;
    rd.api_key_id = found->key_id;
    std::lock_guard lock(c.mu);
    // A simple cap on memory: clearing the map costs only a fresh lookup for each key.
    if (c.map.size() > 10'000) c.map.clear();
    c.map[hash] = std::move(*found);
}

void touch_api_key(RequestData& rd) {
    if (rd.api_key_id.empty()) return;
    auto& c = cache();
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(c.mu);
        auto it = c.touched.find(rd.api_key_id);
        if (it != c.touched.end() && now - it->second < kTouchEvery) return;
        // Claimed before the write, so parallel requests with the same key do not all stamp it. A
        // failed write is not tried again until the minute has passed.
        c.touched[rd.api_key_id] = now;
    }
    try {
        const auto stamp = Clock::now();
        const std::string before = iso_utc(stamp - kTouchEvery);
        app().db->write([&](Tx& tx) {
            // The condition covers other instances, which keep their own map. At 12:00:30 the
            // bound is 11:59:30, so a stamp of 12:00:10 written elsewhere is left as it is.
            tx.exec("UPDATE api_keys SET last_used_at = ? WHERE id = ? AND (last_used_at = '' OR last_used_at < ?)",
                    {iso_utc(stamp), rd.api_key_id, before});
        });
    } catch (const std::exception& e) {
        // A failed stamp is only logged, because it must not fail the call that used the key.
        std::cerr << "API key use stamp failed: " << e.what() << "\n";
    }
}

// Throws at the first route that breaks a rule, naming its method and pattern.
void check_api_key_routes(const std::vector<std::unique_ptr<Area>>& areas) {
    static constexpr std::string_view closed[] = {
        "/auth/", "/saas/api-keys", "/saas/users", "/saas/platform-roles", "/saas/tenants", "/saas/tenant-"};
    for (const auto& area : areas)
        for (const auto& r : area->routes()) {
            if (!r->api_key) continue;
            auto refuse = [&](std::string_view why) {
                throw std::runtime_error(
                    fmt::format("route {} {} cannot accept API keys: {}", r->method, r->pattern, why));
            };
            if (r->is_public) refuse("it is public");
            if (r->encrypted) refuse("it takes encrypted bodies");
            if (r->tenant_only) refuse("it belongs to the tenant workspace");
            if (r->method == "DELETE") refuse("keys never delete");
            // Matches by prefix, so "/saas/users" also closes "/saas/users/{id}". For an entry
            // ending in a slash the bare path is compared too: "/auth/" closes "/auth" as well.
            for (auto p : closed)
                if (r->pattern.rfind(p, 0) == 0 || r->pattern == p.substr(0, p.size() - (p.back() == '/' ? 1 : 0)))
                    refuse("account administration is closed to keys");
            // A route that names no permission has nothing for a scope to grant, so the check
            // below does not apply.
            if (r->any_of.empty()) continue;
            // At least one scope must grant one of the route's permissions; otherwise the route
            // would claim to take keys and then refuse each of them.
            bool reachable = false;
            for (const auto& s : contract::kApiKeyScopes) {
                perm::Subject key;
                key.workspace = "platform";
                key.permissions = split_spaces(s.permissions);
                for (const auto& k : r->any_of) reachable = reachable || perm::has_permission(key, k);
            }
            if (!reachable) refuse("no API key scope grants its permission");
        }
}

}  // namespace orv::svc
