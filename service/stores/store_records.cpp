// Store records for other areas: reading stores, platform switches, quote
// propagation and the hooks other areas register.
#include "channels/channels.hpp"
#include "core/rows.hpp"
#include "platforms/platforms.hpp"
#include "stores/stores_area.hpp"

#include <fmt/format.h>

#include <mutex>

namespace orv::stores {

namespace {

// Guards the queuer and both hook lists below. Callers copy them under the lock and run the copies
// after releasing it, so a hook may register another or start a repricing without blocking on this
// non-recursive mutex.
std::mutex g_mu;
// A function-local static is built on first use, so registration doesn't depend on the
// initialisation order of other source files. It stays empty until set_update_queuer is called.
UpdateQueuer& update_queuer() {
    static UpdateQueuer q;
    return q;
}
std::vector<std::function<void(svc::Tx&, const Store&, const std::string&)>>& disabled_hooks() {
    static std::vector<std::function<void(svc::Tx&, const Store&, const std::string&)>> v;
    return v;
}
std::vector<std::function<bool(svc::Tx&, const Store&)>>& in_use_hooks() {
    static std::vector<std::function<bool(svc::Tx&, const Store&)>> v;
    return v;
}

// from_row reads these columns by position, so a change here must be made there too. The LEFT JOIN
// keeps stores that have no login row; they appear with an empty user id and the state
// 'unverified'.
const char* kStoreSelect =
    "SELECT c.id, c.tenant_id, c.channel_code, c.account_type, c.store_name, c.notes, c.enabled, c.distribution, "
    "COALESCE(l.external_user_id, ''), COALESCE(l.state, 'unverified'), COALESCE(c.last_synced_at, '') "
    "FROM channel_accounts c LEFT JOIN platform_logins l ON l.id = c.id";

Store from_row(svc::Tx& tx, const svc::Row& r) {
    Store s;
    s.id = r.str(0);
    s.tenant_id = r.str(1);
    s.channel_code = r.str(2);
    s.account_type = r.str(3);
    s.store_name = r.str(4);
    s.notes = r.str(5);
    s.enabled = r.boolean(6);
    boost::system::error_code ec;
    // The error_code form of parse doesn't throw. Broken text is passed on as null and gives the
    // default distribution, so one bad row can't stop a whole listing.
    auto v = json::parse(r.str(7), ec);
    s.distribution = distribution_from_json(ec ? json::value() : v);
    s.external_user_id = r.str(8);
    s.connection_status = r.str(9);
    s.last_synced_at = r.str(10);
    s.channel_name = platforms_area::platform_name(s.channel_code);
    // A platform without a known name shows its code, so titles built from this field still have
    // something to display.
    if (s.channel_name.empty()) s.channel_name = s.channel_code;
    s.channel_enabled = channel_enabled(tx, s.channel_code);
    return s;
}

// Two platforms come first in a fixed order and the rest follow together. The id settles equal
// creation times, which keeps the order the same between calls.
std::string order_sql() {
    return " ORDER BY CASE c.channel_code WHEN 'pangxie' THEN 0 WHEN 'panzhi' THEN 1 ELSE 2 END, c.created_at, c.id";
}

}  // namespace

std::string Store::title() const {
    if (!store_name.empty()) return store_name;
    if (!notes.empty()) return notes;
    return channel_name;
}

// Differs from title() by trying the platform user id before the channel name, so that several
// unnamed stores on one platform can be told apart in a picker.
std::string Store::picker_name() const {
    if (!store_name.empty()) return store_name;
    if (!notes.empty()) return notes;
    if (!external_user_id.empty()) return external_user_id;
    return channel_name;
}

// The tenant is part of the condition, so an id belonging to another tenant gives nullopt, just
// like an unknown one.
std::optional<Store> find_store(svc::Tx& tx, const std::string& tenant_id, const std::string& store_id) {
    auto r = tx.query_one(std::string(kStoreSelect) + " WHERE c.tenant_id = ? AND c.id = ?", {tenant_id, store_id});
    if (!r) return std::nullopt;
    return from_row(tx, *r);
}

std::vector<Store> list_stores(svc::Tx& tx, const std::string& tenant_id) {
    std::vector<Store> out;
    for (auto& r : tx.query(std::string(kStoreSelect) + " WHERE c.tenant_id = ?" + order_sql(), {tenant_id}))
        out.push_back(from_row(tx, r));
    return out;
}

// Explains why store_quote gave nothing. The raw amount is used because store_quote has no number
// to show for a result of zero or less.
std::string quote_refusal(const Store& s, std::optional<long long> q) {
    if (!q) return "账号未设置报价";
    return fmt::format("店铺报价须大于 0（按「{}」的分发设置计算为 ¥{}）", s.title(),
                       amount_text(raw_store_quote(s.distribution, *q)));
}

// The states in which push_repriced sends a new price out; the match is on the exact text.
bool on_platform(const std::string& state) {
    return state == "上架中" || state == "审核通过" || state == "待审核" || state == "出售中";
}

namespace {

// Recomputes the prices of the linked listings that `where` selects, saves those that changed and
// returns them. `where` goes into the SQL as it stands, so it must be query text with ? for its
// values. Those values follow the tenant id in `p`, in the order of their placeholders.
std::vector<Repriced> reprice(svc::Tx& tx, const std::string& tenant_id, const std::string& where,
                              const std::vector<svc::Param>& params) {
    std::vector<Repriced> out;
    // Each store is looked up once per call, however many listings it has. A store that wasn't
    // found is remembered too, and its listings keep their price.
    std::map<std::string, std::optional<Store>> stores;
    std::vector<svc::Param> p{tenant_id};
    p.insert(p.end(), params.begin(), params.end());
    auto rows = tx.query(
        "SELECT l.id, l.account_id, l.store_id, l.external_id, l.state, l.listing_price, a.selling_cents "
        "FROM account_listings l JOIN game_accounts a ON a.id = l.account_id AND a.tenant_id = l.tenant_id "
        "WHERE l.tenant_id = ? AND l.store_id <> '' AND l.withdrawn_at IS NULL AND l.unlinked_at IS NULL AND " +
            where,
        p);
    for (auto& r : rows) {
        const std::string store_id = r.str(2);
        auto it = stores.find(store_id);
        if (it == stores.end()) it = stores.emplace(store_id, find_store(tx, tenant_id, store_id)).first;
        if (!it->second) continue;
        // A NULL selling price must stay "no quote" and not become 0, because a markup could turn
        // 0 into a real price.
        std::optional<long long> q;
        if (!r.null(6)) q = r.i64(6);
        auto v = store_quote(it->second->distribution, q);
        // With a ratio of 95 and no markup, a quote of 1250 gives 1187.5, rounded to 1188 and
        // written "11.88". No store quote gives an empty text, which clears the listing's price.
        std::string after = v ? amount_text(*v) : std::string();
        // Equal texts are skipped, so the returned list holds real changes only and push_repriced
        // sends no update for an unchanged price.
        if (after == r.str(5)) continue;
        out.push_back({r.str(0), r.str(1), store_id, r.str(3), r.str(4), r.str(5), after});
    }
    // The new prices go to a staging table in multi-row inserts, then one UPDATE takes them.
    if (!out.empty()) {
        // The batch key keeps these rows apart from those of any other repricing in the shared
        // staging table.
        const std::string key = svc::new_id();
        // Each row binds three values, so a full chunk has 1200 parameters in one statement. 900
        // changes are written as chunks of 400, 400 and 100.
        constexpr std::size_t kChunk = 400;
        for (std::size_t i = 0; i < out.size(); i += kChunk) {
            std::size_t n = std::min(kChunk, out.size() - i);
            std::string values;
            std::vector<svc::Param> params;
            for (std::size_t k = 0; k < n; ++k) {
                values += k ? ", (?, ?, ?)" : "(?, ?, ?)";
                params.emplace_back(key);
                params.emplace_back(out[i + k].listing_id);
                params.emplace_back(out[i + k].after);
            }
            tx.exec("INSERT INTO store_price_staging (batch, listing_id, price) VALUES " + values, params);
        }
        // The IN condition is essential: without it the subquery would find no price for the
        // tenant's other listings and set them to NULL. The key is bound twice, around the tenant
        // id, to follow the placeholders.
        tx.exec(
            "UPDATE account_listings SET listing_price = (SELECT s.price FROM store_price_staging s WHERE s.batch = ? AND "
            "s.listing_id = account_listings.id) WHERE tenant_id = ? AND id IN (SELECT listing_id FROM "
            "store_price_staging WHERE batch = ?)",
            {key, tenant_id, key});
        tx.exec("DELETE FROM store_price_staging WHERE batch = ?", {key});
    }
    return out;
}

}  // namespace

std::vector<Repriced> reprice_store(svc::Tx& tx, const std::string& tenant_id, const std::string& store_id) {
    return reprice(tx, tenant_id, "l.store_id = ?", {store_id});
}

std::vector<Repriced> reprice_account(svc::Tx& tx, const std::string& tenant_id, const std::string& account_id) {
    return reprice(tx, tenant_id, "l.account_id = ?", {account_id});
}

// `account_ids_sql` is placed inside IN (…) as SQL, for example a subquery, and not as a list of
// values to bind. `params` must hold the values for its own placeholders, in order.
std::vector<Repriced> reprice_accounts(svc::Tx& tx, const std::string& tenant_id, const std::string& account_ids_sql,
                                       const std::vector<svc::Param>& params) {
    return reprice(tx, tenant_id, "l.account_id IN (" + account_ids_sql + ")", params);
}

// Passes on only changes the platform can act on: the listing has a platform id, is in an
// on_platform state and has a price. A price that was cleared is therefore saved locally but not
// sent.
void push_repriced(svc::Tx& tx, const std::string& tenant_id, const std::vector<Repriced>& changed,
                   const std::string& actor, const std::string& creator) {
    std::vector<Repriced> push;
    std::map<std::string, bool> pushes;
    for (const auto& x : changed) {
        if (x.external_id.empty() || !on_platform(x.state) || x.after.empty()) continue;
        auto it = pushes.find(x.store_id);
        if (it == pushes.end()) {
            auto s = find_store(tx, tenant_id, x.store_id);
            // The answer is kept per store, so a long list costs one lookup for each store. A
            // missing or unusable store, or one with push switched off, sends nothing.
            it = pushes.emplace(x.store_id, s && s->usable() && s->distribution.push_enabled).first;
        }
        if (it->second) push.push_back(x);
    }
    if (push.empty()) return;
    UpdateQueuer q;
    {
        std::lock_guard lk(g_mu);
        q = update_queuer();
    }
    // Without a registered queuer the new prices stay in the database and nothing is sent. The
    // queuer gets the caller's transaction, so work it writes there commits or rolls back with the
    // prices.
    if (q) q(tx, tenant_id, actor, creator, push);
}

void propagate_account_quote(svc::Tx& tx, const std::string& tenant_id, const std::string& account_id,
                             const std::string& actor, const std::string& creator) {
    push_repriced(tx, tenant_id, reprice_account(tx, tenant_id, account_id), actor, creator);
}

// A later call replaces the earlier queuer, unlike the two hook registrations below, which add to
// their lists.
void set_update_queuer(UpdateQueuer fn) {
    std::lock_guard lk(g_mu);
    update_queuer() = std::move(fn);
}

void on_store_disabled(std::function<void(svc::Tx&, const Store&, const std::string&)> fn) {
    std::lock_guard lk(g_mu);
    disabled_hooks().push_back(std::move(fn));
}

void on_store_in_use(std::function<bool(svc::Tx&, const Store&)> fn) {
    std::lock_guard lk(g_mu);
    in_use_hooks().push_back(std::move(fn));
}

// Hooks run in the order they were registered, inside the caller's transaction. An exception from
// one leaves this function and the remaining hooks don't run.
void run_disabled_hooks(svc::Tx& tx, const Store& s, const std::string& actor) {
    std::vector<std::function<void(svc::Tx&, const Store&, const std::string&)>> hooks;
    {
        std::lock_guard lk(g_mu);
        hooks = disabled_hooks();
    }
    for (auto& h : hooks) h(tx, s, actor);
}

// The first hook to answer true settles it and later ones aren't asked, so a hook must not count
// on being called. With no hooks the store is not in use.
bool store_in_use(svc::Tx& tx, const Store& s) {
    std::vector<std::function<bool(svc::Tx&, const Store&)>> hooks;
    {
        std::lock_guard lk(g_mu);
        hooks = in_use_hooks();
    }
    for (auto& h : hooks)
        if (h(tx, s)) return true;
    return false;
}

// Open issues come first, then the most recently updated, so when an account has more than 200 the
// oldest closed ones are the first to be left out.
json::array account_issues_json(svc::Tx& tx, const std::string& tenant_id, const std::string& account_id) {
    json::array out;
    for (auto& r : tx.query(
             "SELECT id, type, status, channel_name, field_label, local_value, source_value, history FROM "
             "account_issues WHERE tenant_id = ? AND account_id = ? ORDER BY CASE status WHEN 'open' THEN 0 ELSE 1 "
             "END, updated_at DESC, id LIMIT 200",
             {tenant_id, account_id})) {
        boost::system::error_code ec;
        auto history = json::parse(r.str(7), ec);
        // Any status other than 'open' is shown as handled. A history that doesn't parse or isn't
        // an array becomes an empty array, so the reader always gets a list.
        out.push_back(json::object{{"id", r.str(0)},
                                   {"type", r.str(1)},
                                   {"status", r.str(2) == "open" ? "待处理" : "已处理"},
                                   {"channelName", r.str(3)},
                                   {"fieldLabel", r.str(4)},
                                   {"localValue", r.str(5)},
                                   {"sourceValue", r.str(6)},
                                   {"history", ec || !history.is_array() ? json::value(json::array()) : history}});
    }
    return out;
}

// ---- platforms (the channels area keeps the operator's switches)

namespace {

// The channel rows by code, read once per transaction use.
std::optional<json::object> channel_row(svc::Tx& tx, const std::string& code) {
    for (const auto& v : channels::list(tx))
        if (v.is_object() && v.get_object().contains("code") && v.get_object().at("code").as_string() == code)
            return v.get_object();
    return std::nullopt;
}

}  // namespace

// Both sources must agree: the platform needs a name in the platforms area and a row in the
// channels area.
bool channel_known(svc::Tx& tx, const std::string& code) {
    return !platforms_area::platform_name(code).empty() && channel_row(tx, code).has_value();
}

bool channel_enabled(svc::Tx& tx, const std::string& code) { return channels::enabled(tx, code); }

std::vector<std::string> channel_codes(svc::Tx& tx) {
    std::vector<std::string> out;
    // Each object row must have a text `code`, since at() and as_string() throw otherwise; entries
    // that aren't objects are skipped.
    for (const auto& v : channels::list(tx))
        if (v.is_object()) out.emplace_back(v.get_object().at("code").as_string());
    return out;
}

// Gives a full object even for an unknown code: the code serves as the name if there is no other,
// the icon is empty and the channel is off.
json::object channel_json(svc::Tx& tx, const std::string& code) {
    json::object o;
    o["code"] = code;
    auto row = channel_row(tx, code);
    auto name = platforms_area::platform_name(code);
    auto text = [&](const char* k) {
        auto* v = row ? row->if_contains(k) : nullptr;
        return v && v->is_string() ? std::string(v->get_string()) : std::string();
    };
    // The name in the channel row wins over the platform's built-in name, and the bare code is the
    // last resort.
    o["name"] = !text("name").empty() ? text("name") : name.empty() ? code : name;
    o["iconUrl"] = text("iconUrl");
    // Only a boolean true counts as on; a missing row, a missing key or a value of another type
    // reads as off.
    o["enabled"] = row && row->contains("enabled") && row->at("enabled").is_bool() && row->at("enabled").get_bool();
    std::string host;
    auto base = platforms_area::platform_base_url(code);
    if (auto p = base.find("://"); p != std::string::npos) {
        host = base.substr(p + 3);
        if (auto slash = host.find('/'); slash != std::string::npos) host.resize(slash);
    }
    o["siteHost"] = host;
    return o;
}

}  // namespace orv::stores
