// The account lifecycle: POST /game-accounts/{id}/actions/{action}. One
// handler per action key; each checks its guards in order, then writes the
// account, its sale and orders, its history and its platform tasks in the
// request's one transaction.
#include "accounts/account_rules.hpp"
#include "accounts/routes.hpp"
#include "stores/stores.hpp"
#include "tasks/engine.hpp"
#include "trading/trading.hpp"
#include "workbench/activity.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>
#include <regex>
#include <set>

namespace orv::trading {

namespace ta = tasks_area;

// ---- request bodies

Body::Body(const json::object& o, std::vector<std::string> known) : o_(o) {
    // The key "version" is accepted for each action without being declared, because run_action
    // reads it itself. Other keys must be in the action's field list, so a misspelt field fails
    // loudly instead of being dropped. The echoed key is cut to 64 bytes.
    for (const auto& kv : o) {
        std::string k(kv.key());
        if (k == "version") continue;
        if (std::find(known.begin(), known.end(), k) == known.end())
            svc::bad_request(fmt::format("请求包含未知字段：{}", k.substr(0, 64)), "UNKNOWN_FIELD");
    }
}

// An explicit JSON null counts as absent, here and in raw(), so a client can send null for a field
// it leaves out.
bool Body::has(const char* key) const {
    auto it = o_.find(key);
    return it != o_.end() && !it->value().is_null();
}

// The pointer refers into o_, so it must not outlive this Body.
const json::value* Body::raw(const char* key) const {
    auto it = o_.find(key);
    return it == o_.end() || it->value().is_null() ? nullptr : &it->value();
}

// Missing, null and blank all come back as an empty string, so callers test for empty to enforce a
// required field. The limit applies after trimming and counts with utf8_length; a max of 0
// switches it off.
std::string Body::text(const char* key, const std::string& label, std::size_t max, const char* unit) const {
    const auto* v = raw(key);
    if (!v) return {};
    if (!v->is_string()) svc::bad_request(label + "格式无效");
    std::string s = svc::trim(std::string(v->get_string()));
    if (max && svc::utf8_length(s) > max) svc::bad_request(fmt::format("{}最多 {} {}", label, max, unit));
    return s;
}

// nullopt means the field was not sent, which lets the caller choose the default;
// do_after_sale_open takes it as false. Strings such as "true" are refused.
std::optional<bool> Body::flag(const char* key, const std::string& label) const {
    const auto* v = raw(key);
    if (!v) return std::nullopt;
    if (!v->is_bool()) svc::bad_request(label + "格式无效");
    return v->get_bool();
}

// Only values held as integers pass. A floating-point value is refused even when it is whole, and
// an unsigned one must be below 2^62 so that the cast keeps its value.
std::optional<long long> Body::integer(const char* key, const std::string& label) const {
    const auto* v = raw(key);
    if (!v) return std::nullopt;
    if (v->is_int64()) return v->get_int64();
    if (v->is_uint64() && v->get_uint64() < (1ULL << 62)) return static_cast<long long>(v->get_uint64());
    svc::bad_request(label + "格式无效");
}

// Empty text means no amount was given and yields nullopt, which is different from an amount of
// zero: "0" passes. Unparsable and negative amounts are refused under the same message.
std::optional<long long> parse_amount(const std::string& text, const std::string& label) {
    if (text.empty()) return std::nullopt;
    auto c = accounts::parse_money(text);
    if (!c || *c < 0) svc::bad_request(label + "须为金额，最多两位小数");
    return c;
}

// ---- account writes

void version_conflict() { svc::conflict("账号已被他人修改，请刷新后重试", "VERSION_CONFLICT"); }

AccountWrite::AccountWrite(Tx& t, std::string tn, const Row& r)
    : tx(t), tenant(std::move(tn)), id(r.str("id")), version(r.i64("version")), row(r) {}

// Reads the account as it will be after this action: the latest pending write of the column,
// otherwise the loaded row. A pending value that isn't a string, such as the nullptr used to clear
// a column, reads as empty.
std::string AccountWrite::current(const char* column) const {
    for (auto it = set.rbegin(); it != set.rend(); ++it)
        if (it->first == column) {
            const auto& v = it->second.value();
            if (const auto* s = std::get_if<std::string>(&v)) return *s;
            return {};
        }
    return row.str(column);
}

// For columns that need no history entry. It appends and does not look for an earlier write of the
// same column; current() and save() both settle on the last one.
void AccountWrite::put(const char* column, svc::Param value) { set.emplace_back(column, std::move(value)); }

// Writes a column and records the change for the history. Repeated changes of one field fold into
// a single entry that keeps the first "before" and the last "after": the delist target of
// do_sale_revoke goes 已售出 → 已上架 → 待上架, and the history shows 已售出 → 待上架.
void AccountWrite::state(const char* column, const char* field, const char* label, const std::string& after) {
    const std::string before = current(column);
    set.emplace_back(column, after);
    if (before == after) return;
    for (auto& ch : changes)
        if (ch.field == field) {
            ch.after = after;
            return;
        }
    changes.push_back({field, label, before, after});
}

// Flushes the pending writes in one UPDATE, then hands over the history and refreshes the trading
// summary, in that order, so both run against the updated row. With nothing pending the statement
// is still valid and only moves updated_at, as happens after do_sale_update.
void AccountWrite::save(const std::string& source, const std::string& reason, const svc::Identity& who) {
    std::string sql = "UPDATE game_accounts SET ";
    std::vector<svc::Param> params;
    std::map<std::string, std::size_t> seen;  // the last value of a column wins
    std::vector<std::pair<std::string, svc::Param>> cols;
    for (const auto& [k, v] : set) {
        if (auto it = seen.find(k); it != seen.end()) {
            // A repeated column keeps its first position and takes the newer value, since SQL
            // doesn't allow the same column to be assigned twice in a portable way.
            cols[it->second].second = v;
            continue;
        }
        seen[k] = cols.size();
        cols.emplace_back(k, v);
    }
    for (const auto& [k, v] : cols) {
        // Column names go into the SQL text as they are, so they must be constants from the code
        // and never request data. The values are bound, in the same order as the names.
        sql += k + " = ?, ";
        params.push_back(v);
    }
    sql += "updated_at = ? WHERE id = ? AND tenant_id = ?";
    params.emplace_back(svc::now_iso());
    params.emplace_back(id);
    params.emplace_back(tenant);
    // The WHERE clause has no version test because run_action has already claimed the row by
    // raising its version. Zero rows here means that no row matches this id and tenant.
    if (tx.exec(sql, params) == 0) version_conflict();
    account_state_changed(tx, tenant, id, changes, source, reason, who);
    refresh_trading_summary(tx, id);
}

// ---- listings and tasks

std::vector<Row> listings_of_account(Tx& tx, const std::string& tenant, const std::string& account_id) {
    // The order matters to callers: relist_after_cancel and do_sale_revoke let a later row replace
    // an earlier one and so end up with the newest listing.
    return tx.query("SELECT * FROM account_listings WHERE tenant_id = ? AND account_id = ? ORDER BY created_at, id",
                    {tenant, account_id});
}

// Changes only the listing row and queues nothing for the platform. A listing that is already
// withdrawn keeps its first withdrawn_at while both reason columns are overwritten; an empty state
// leaves the stored state alone.
void withdraw_locally(Tx& tx, const std::string& listing_id, const std::string& reason, const std::string& state) {
    const std::string now = svc::now_iso();
    tx.exec(
        "UPDATE account_listings SET withdrawn_at = COALESCE(withdrawn_at, ?), reason = ?, withdraw_reason = ?, "
        "state = CASE WHEN ? = '' THEN state ELSE ? END, updated_at = ?, version = version + 1 WHERE id = ?",
        {now, reason, reason, state, state, now, listing_id});
}

namespace {

std::string creator_name(const svc::Identity& who) {
    return who.display_name.empty() ? who.username : who.display_name;
}

}  // namespace

// Takes down the live listings among those passed in, either through one platform task or directly
// in the database. Returns the item count reported by the task engine, so listings withdrawn
// locally are not in it and 0 doesn't mean that nothing was withdrawn.
long long queue_delists(Tx& tx, const std::string& tenant, const std::string& account_id,
                        const std::vector<Row>& listings, const std::string& reason, const svc::Identity& who) {
    std::map<std::string, std::vector<ta::NewItem>> by_store;
    for (const auto& l : listings) {
        if (!is_live_listing(l)) continue;
        const std::string lid = l.str("id");
        // Already on its way down.
        if (ta::has_open_item(tx, lid, "下架")) continue;
        // A publication still waiting is called off; a running one is left to finish.
        ta::cancel_listing_items(tx, lid, reason);
        // Without an external id or a store there is nothing a platform task could address, so the
        // row is closed at once.
        if (l.str("external_id").empty() || l.str("store_id").empty()) {
            withdraw_locally(tx, lid, reason);
            continue;
        }
        by_store[l.str("store_id")].push_back({account_id, lid, ta::kModeDelist, reason, false});
    }
    // When everything was skipped or closed locally, no empty task is created.
    if (by_store.empty()) return 0;
    ta::NewTask t;
    t.tenant_id = tenant;
    t.type = "下架";
    t.created_by = who.actor_id;
    t.created_by_name = creator_name(who);
    t.created_by_username = who.username;
    for (auto& [store, items] : by_store) t.stores.push_back({store, std::move(items)});
    // Example: of three live listings, one has no external id and the others sit in stores S1 and
    // S2. The first was closed above; if the engine skips S2, that listing is closed below, and
    // only S1 keeps a queued item. The loop below judges liveness by the rows passed in, which
    // don't reflect withdrawals made here.
    auto created = ta::create_task(tx, t);
    // A store that can no longer take work: its listings are withdrawn here.
    for (const auto& skipped : created.skipped_stores)
        for (const auto& l : listings)
            if (l.str("store_id") == skipped && is_live_listing(l)) withdraw_locally(tx, l.str("id"), reason);
    return created.items;
}

// An original relist carries the id of the existing listing; a new publication carries an empty
// id. Each entry becomes its own store block in the task, so callers reduce their list to one
// entry per store first.
long long queue_relists(Tx& tx, const std::string& tenant, const std::string& account_id,
                        const std::vector<Relist>& relists, const std::string& reason, const svc::Identity& who) {
    if (relists.empty()) return 0;
    ta::NewTask t;
    t.tenant_id = tenant;
    t.type = "上架";
    t.created_by = who.actor_id;
    t.created_by_name = creator_name(who);
    t.created_by_username = who.username;
    for (const auto& r : relists)
        t.stores.push_back({r.store_id,
                            {{account_id, r.original ? r.listing_id : std::string(),
                              r.original ? ta::kModeRelistOriginal : ta::kModePublishNew, reason, true}}});
    return ta::create_task(tx, t).items;
}

// Cancels the account's sale in progress, if there is one; with none it does nothing. Unlike
// close_sale it doesn't compare the sale's version. Listings other than a selection holder are
// left to the caller, which in void_account queues their delists.
void cancel_open_sale(Tx& tx, const std::string& tenant, const std::string& account_id, const std::string& reason) {
    const std::string now = svc::now_iso();
    for (const auto& s : tx.query("SELECT id, listing_id FROM account_sales WHERE tenant_id = ? AND account_id = ? "
                                  "AND status = '处理中'",
                                  {tenant, account_id})) {
        tx.exec(
            "UPDATE account_sales SET status = '已取消', canceled_at = ?, cancel_reason = ?, updated_at = ?, version = "
            "version + 1 WHERE id = ?",
            {now, reason, now, s.str("id")});
        // A selection holder closes with its sale.
        tx.exec(
            "UPDATE account_listings SET withdrawn_at = COALESCE(withdrawn_at, ?), updated_at = ? WHERE id = ? AND "
            "kind = 'selection'",
            {now, now, s.str("listing_id")});
    }
}

// Calls off publications that haven't run yet, both the account's own schedule and the open 上架
// items of its listings.
void cancel_scheduled(Tx& tx, AccountWrite& w) {
    if (!w.row.str("scheduled_listing").empty()) w.put("scheduled_listing", nullptr);
    for (const auto& l : listings_of_account(tx, w.tenant, w.id))
        if (ta::has_open_item(tx, l.str("id"), "上架")) {
            ta::cancel_listing_items(tx, l.str("id"), "账号已不可上架");
            // A listing that never got an external id has nothing on the platform, so it is closed
            // with its item. One that has an external id stays as it is.
            if (l.str("external_id").empty() && l.str("withdrawn_at").empty())
                withdraw_locally(tx, l.str("id"), "取消定时上架");
        }
}

namespace {

// ---- the actions

struct ActionDef {
    // One row of the action table. The key must also exist in handlers(), the label appears in the
    // history and the operation log, and fields is the complete set of body keys the action
    // accepts besides "version".
    const char* key;
    const char* perm;
    const char* label;
    std::vector<std::string> fields;
};

// The working state of one action. "a" is the account as loaded and never changes; "w" collects
// the writes that run_action saves after the handler returns.
struct Act {
    Ctx& c;
    Tx& tx;
    std::string tenant;
    Row a;
    Body b;
    // Initialised from tenant and a, and members are initialised in declaration order, so it has
    // to stay declared after both.
    AccountWrite w;
    std::string reason;  // for the history
    std::string note;    // extra words of the operation log
    Act(Ctx& ctx, Tx& t, std::string tn, Row row, const json::object& body, const ActionDef& def)
        : c(ctx), tx(t), tenant(std::move(tn)), a(std::move(row)), b(body, def.fields), w(t, tenant, a) {}
    // Includes pending writes, so after set_status it returns the new value. A handler that still
    // needs the old status must copy it first, as do_after_sale_open does.
    std::string status() const { return w.current("status"); }
    std::string account_status() const { return w.current("account_status"); }
    // Reads the loaded row, not the pending writes: after set_recovery it still returns the old
    // value. An account without a recovery status counts as 已完成.
    std::string recovery() const {
        auto s = a.str("recovery_status");
        return s.empty() ? "已完成" : s;
    }
};

constexpr const char* kStatus = "status";
constexpr const char* kAccountStatus = "account_status";

// These three setters go through state(), so the change reaches the history. A plain put() of the
// same columns would leave it out.
void set_status(Act& x, const std::string& v) { x.w.state(kStatus, "status", "流转状态", v); }
void set_account_status(Act& x, const std::string& v) { x.w.state(kAccountStatus, "accountStatus", "账号状态", v); }
void set_recovery(Act& x, const std::string& v) { x.w.state("recovery_status", "recoveryStatus", "回收状态", v); }

// 未处理 and 处理中 are the open states. Voiding, returning to the owner and opening another after-sale
// order are refused while such an order exists.
bool has_open_after_sale(Tx& tx, const std::string& tenant, const std::string& account_id) {
    return tx
        .query_one(
            "SELECT 1 FROM after_sale_orders WHERE tenant_id = ? AND account_id = ? AND status IN ('未处理', "
            "'处理中')",
            {tenant, account_id})
        .has_value();
}

// The live listings left after this action's withdrawals decide between "已上架" and "待上架".
void settle_listed_status(Act& x) {
    // Re-reads the listings, so call it after the withdrawals. Any status other than 已上架 and 出售中
    // is left alone. A listing whose delist is merely queued can still be live, and the account
    // then stays at 已上架; on_delist_result follows up when the item succeeds.
    const std::string st = x.status();
    if (st != "已上架" && st != "出售中") return;
    for (const auto& l : listings_of_account(x.tx, x.tenant, x.w.id))
        if (is_live_listing(l)) {
            if (st == "出售中") set_status(x, "已上架");
            return;
        }
    set_status(x, "待上架");
}

// Another account of the same game login that is in stock (the in-stock unique index).
void refuse_duplicate(Act& x, const char* tail) {
    // Called before an account counts as in stock again. Void, sold and returned accounts don't
    // count, nor does the account itself. COALESCE is needed because comparing a NULL
    // recovery_status with <> would drop the row from the result.
    auto r = x.tx.query_one(
        "SELECT number, status FROM game_accounts WHERE tenant_id = ? AND game_id = ? AND login_norm = ? AND id <> ? "
        "AND account_status <> '作废号' AND status <> '已售出' AND COALESCE(recovery_status, '') <> '已退还' LIMIT 1",
        {x.tenant, x.a.str("game_id"), x.a.str("login_norm"), x.w.id});
    if (r) svc::conflict(fmt::format("该游戏账号已在库，编码 {}（{}），{}", r->str(0), r->str(1), tail), "DUPLICATE");
}

// An empty result covers unknown, disabled and deleted entries alike, so callers can refuse all
// three with one test. The label is then stored as text, so later edits of the dictionary don't
// change old records.
std::string dictionary_label(Tx& tx, const std::string& tenant, const std::string& type, const std::string& id) {
    auto r = tx.query_one(
        "SELECT label FROM dictionary_items WHERE tenant_id = ? AND type = ? AND id = ? AND enabled "
        "= 1 AND deleted = 0",
        {tenant, type, id});
    return r ? r->str(0) : std::string();
}

// The part of the channel name before the first "·", so "P·S1" and "P·S2" both give "P". Falls
// back to the channel id when that part is empty.
std::string platform_of(const Row& l) {
    std::string n = l.str("channel_name");
    if (auto dot = n.find("·"); dot != std::string::npos) n = n.substr(0, dot);
    return n.empty() ? l.str("channel_id") : n;
}

// Builds "channel·store". A name that already holds the separator is returned unchanged, and a
// store equal to the channel isn't repeated: channel "P" with store "S" gives "P·S", with store
// "P" just "P". The store's title is looked up only if the listing has no store name of its own.
std::string sale_channel_name(Tx& tx, const std::string& tenant, const Row& l) {
    std::string n = l.str("channel_name");
    if (n.find("·") != std::string::npos) return n;
    std::string store = l.str("store_name");
    if (store.empty() && !l.str("store_id").empty())
        if (auto s = stores::find_store(tx, tenant, l.str("store_id"))) store = s->title();
    return store.empty() || store == n ? n : n + "·" + store;
}

// Opens a new sale. "listing" may be null, in which case the sale has no listing or channel
// columns set. "carry" is an earlier sale whose buyer details move to the new one; do_sale_revoke
// uses it to resume selling.
std::string insert_sale(Act& x, const Row* listing, const std::string& selection_code, const Row* carry) {
    const auto& who = x.c.identity();
    const std::string now = svc::now_iso();
    svc::Cells cells{{"tenant_id", x.tenant},
                     {"account_id", x.w.id},
                     {"status", kSaleOpen},
                     {"operator_id", who.actor_id},
                     {"operator_name", creator_name(who)},
                     {"sold_at", now},
                     {"settle_status", ""}};
    if (listing) {
        cells.emplace_back("listing_id", listing->str("id"));
        cells.emplace_back("store_id", listing->str("store_id"));
        cells.emplace_back("channel_id", listing->str("channel_id"));
        // A selection holder has no store, so its channel name is taken as it stands.
        cells.emplace_back("channel_name", listing->str("kind") == "selection"
                                               ? listing->str("channel_name")
                                               : sale_channel_name(x.tx, x.tenant, *listing));
    }
    if (!selection_code.empty()) selection_code_cells(x.tx, x.tenant, x.w.id, selection_code, cells);
    // Only contact, payment method, notes and the selection fields are copied; prices and payments
    // are not.
    if (carry) {
        for (const char* col : {"buyer_contact", "payment_method", "order_notes"})
            cells.emplace_back(col, carry->str(col));
        // The old code is copied only when no new one was given, otherwise selection_code would
        // appear twice among the cells.
        if (selection_code.empty()) {
            cells.emplace_back("selection_code", carry->str("selection_code"));
            cells.emplace_back("selection_entry_name", carry->str("selection_entry_name"));
            // Copied only when set, so that a NULL entry id isn't turned into an empty string.
            if (!carry->null(carry->index("selection_entry_id")))
                cells.emplace_back("selection_entry_id", carry->str("selection_entry_id"));
        }
    }
    return svc::insert_row(x.tx, "account_sales", cells);
}

// sell: reserve the account for a buyer through one listing or a selection-page code.
void do_sell(Act& x) {
    if (x.account_status() == "作废号") svc::conflict("作废号不能转为售中", "STATE_CONFLICT");
    if (x.account_status() == "问题号") svc::conflict("问题号不能转为售中，请先恢复正常", "STATE_CONFLICT");
    if (x.status() != "已上架")
        svc::conflict(fmt::format("账号当前为「{}」，只有已上架的账号可以转为售中", x.status()), "STATE_CONFLICT");
    const std::string listing_id = x.b.text("listingId", "销售店铺");
    const std::string via = x.b.text("via", "销售方式");
    // Naming the selection page without a code still takes the code path, where the missing code
    // gets its own message. The checks that follow leave exactly one of listing and code.
    const bool by_code = x.b.has("selectionCode") || via == "selection";
    if (!via.empty() && via != "selection") svc::bad_request("销售方式取值无效");
    if (listing_id.empty() && !by_code) svc::bad_request("请选择销售店铺");
    if (!listing_id.empty() && by_code) svc::bad_request("销售店铺和选号页编码只能选一个");
    std::optional<Row> listing;
    std::string code;
    if (!listing_id.empty()) {
        // The account and tenant conditions make a listing of another account look like one that
        // doesn't exist.
        listing = x.tx.query_one("SELECT * FROM account_listings WHERE id = ? AND account_id = ? AND tenant_id = ?",
                                 {listing_id, x.w.id, x.tenant});
        if (!listing) svc::not_found("店铺记录不存在");
        if (!is_sellable_listing(*listing)) svc::conflict("该店铺记录当前不能销售，请刷新后重试", "STATE_CONFLICT");
    } else {
        code = x.b.text("selectionCode", "选号页编码");
        if (code.empty()) svc::bad_request("请填写选号页编码");
        static const std::regex kCode("^[A-Za-z0-9]{1,10}$");
        if (!std::regex_match(code, kCode)) svc::bad_request("选号页编码最多 10 位字母或数字");
        // The sale hangs off a selection holder: no store, no product, never pushed.
        const std::string now = svc::now_iso();
        // The holder gives a sale by code a listing row like any other, so sale_listing_id and the
        // later steps work the same way. do_sale_complete, do_sale_cancel and cancel_open_sale
        // close it again.
        std::string holder = svc::new_id();
        x.tx.exec(
            "INSERT INTO account_listings (id, tenant_id, account_id, channel_id, channel_name, kind, created_at, "
            "updated_at) VALUES (?, ?, ?, 'selection', '选号页', 'selection', ?, ?)",
            {holder, x.tenant, x.w.id, now, now});
        listing = x.tx.query_one("SELECT * FROM account_listings WHERE id = ?", {holder});
    }
    insert_sale(x, &*listing, code, nullptr);
    set_status(x, "出售中");
    // This links the account to its sale: current_of() passes it on in later actions to find the
    // current one.
    x.w.put("sale_listing_id", listing->str("id"));
    cancel_scheduled(x.tx, x.w);
    // Read after cancel_scheduled so the rows show its withdrawals. The listing being sold is kept
    // out and stays up until the sale is completed.
    std::vector<Row> others;
    for (auto& l : listings_of_account(x.tx, x.tenant, x.w.id))
        if (l.str("id") != listing->str("id")) others.push_back(std::move(l));
    // Counts distinct stores, not listings: two live listings in one store count as one. Collected
    // before queue_delists, from the rows as they were.
    std::set<std::string> other_stores;
    for (const auto& l : others)
        if (is_live_listing(l) && !l.str("store_id").empty()) other_stores.insert(l.str("store_id"));
    // The reason text doubles as a key. relist_after_cancel and on_delist_result compare against
    // exactly this string to find what a sale took down, so it has to change in all three places
    // together.
    queue_delists(x.tx, x.tenant, x.w.id, others, "出售后自动下架", x.c.identity());
    if (!other_stores.empty())
        workbench::record_activity(x.tx, {.tenant_id = x.tenant,
                                          .kind = workbench::kActivitySaleDelist,
                                          .system = true,
                                          .account_id = x.w.id,
                                          .count = static_cast<long long>(other_stores.size())});
    x.note = listing->str("kind") == "selection" ? "选号页 " + code : sale_channel_name(x.tx, x.tenant, *listing);
}

// Uses the listing id from the loaded row, so a pending change to sale_listing_id has no effect on
// it within the same action.
std::optional<Row> current_of(Act& x) { return current_sale(x.tx, x.tenant, x.w.id, x.a.str("sale_listing_id")); }

void do_sale_complete(Act& x) {
    auto sale = current_of(x);
    if (!sale || x.status() != "出售中" || sale->str("status") != kSaleOpen)
        svc::conflict("账号不在出售中，不能确认已售出", "STATE_CONFLICT");
    // While the account is still live elsewhere it could be bought twice, so completion waits for
    // the other delists. The message names each platform once, however many listings wait there.
    std::vector<std::string> waiting;
    for (const auto& l : listings_of_account(x.tx, x.tenant, x.w.id)) {
        if (l.str("id") == x.a.str("sale_listing_id") || !is_live_listing(l)) continue;
        auto name = platform_of(l);
        if (std::find(waiting.begin(), waiting.end(), name) == waiting.end()) waiting.push_back(name);
    }
    if (!waiting.empty())
        svc::conflict(fmt::format("还有店铺待下架（{}），请先在店铺上架里重试自动下架", fmt::join(waiting, "、")),
                      "STATE_CONFLICT");
    write_sale_fields(x.c, x.tx, x.tenant, x.a, *sale, x.c.body(), true);
    // The sold product is closed here, so that no later delist touches it.
    if (auto l = x.tx.query_one("SELECT state FROM account_listings WHERE id = ?", {sale->str("listing_id")})) {
        // The state becomes 已出售 unless it already says sold or the sale came from the selection
        // page; an empty argument keeps what is there. do_sale_revoke clears exactly 已出售 when
        // selling resumes.
        const std::string st = l->str(0);
        withdraw_locally(x.tx, sale->str("listing_id"), "已售出",
                         st == "已出售" || st == "已售出" || sale->str("channel_id") == "selection" ? "" : "已出售");
    }
    set_status(x, "已售出");
    // Read again because "sale" was loaded before write_sale_fields ran and may hold old prices.
    auto done = x.tx.query_one("SELECT sale_cents, price_status, store_id, channel_id FROM account_sales WHERE id = ?",
                               {sale->str("id")});
    workbench::ActivityEvent e{.tenant_id = x.tenant,
                               .kind = workbench::kActivitySold,
                               .actor_id = x.c.identity().actor_id,
                               .account_id = x.w.id};
    if (done) {
        // The price goes into the activity only when one is stored and it isn't still waiting for
        // confirmation.
        if (!done->null(0) && done->str(1) != "待确认")
            e.detail = "成交价 ¥" + svc::Money::from_cents(done->i64(0)).str();
        if (done->str(3) == "selection") e.store = "选号页";
        e.store_id = done->str(2);
    }
    workbench::record_activity(x.tx, e);
}

// Works on open and on completed sales; only refunded and cancelled ones are closed to edits. It
// changes no account state, so the save that follows just moves updated_at.
void do_sale_update(Act& x) {
    auto sale = current_of(x);
    if (!sale) svc::conflict("未找到当前销售记录，请刷新后重试", "STATE_CONFLICT");
    const std::string st = sale->str("status");
    if (st == kSaleRefunded || st == kSaleCanceled)
        svc::conflict(fmt::format("销售单已{}，不能修改", state_word(st)), "STATE_CONFLICT");
    write_sale_fields(x.c, x.tx, x.tenant, x.a, *sale, x.c.body(), false);
}

// The listings withdrawn by this sale's automatic delist, and its delists still waiting.
void relist_after_cancel(Act& x, const Row& sale) {
    // Undoes the delists of do_sell. A listing that is already down is queued to go up again; one
    // whose delist is still waiting simply has that item cancelled. A delist that is running can't
    // be called back, and on_delist_result deals with it once it succeeds.
    std::vector<Relist> relists;
    for (const auto& l : listings_of_account(x.tx, x.tenant, x.w.id)) {
        if (l.str("kind") == "selection" || l.str("id") == sale.str("listing_id")) continue;
        // The time test keeps out withdrawals left by an earlier sale: with sold_at 10:00, one
        // from 09:00 is ignored and one from 10:05 is relisted. This is a string comparison, so it
        // depends on both timestamps having the same ISO format.
        const bool auto_withdrawn = !l.str("withdrawn_at").empty() && l.str("withdraw_reason") == "出售后自动下架" &&
                                    l.str("withdrawn_at") >= sale.str("sold_at");
        if (!l.str("withdrawn_at").empty()) {
            if (!auto_withdrawn) continue;
            // With an external id the old product is put back up; without one there is none, so a
            // new publication is queued.
            const bool original = !l.str("external_id").empty();
            relists.push_back({l.str("store_id"), original ? l.str("id") : std::string(), original});
        } else if (ta::has_open_item(x.tx, l.str("id"), "下架")) {
            ta::cancel_listing_items(x.tx, l.str("id"), "出售已取消");
        }
    }
    // One item per store: the newest withdrawn listing of a store stands for it.
    std::map<std::string, Relist> per_store;
    // Rows arrive oldest first, so overwriting leaves the newest. Entries without a store are
    // dropped, as there is nowhere to publish them.
    for (auto& r : relists)
        if (!r.store_id.empty()) per_store[r.store_id] = r;
    std::vector<Relist> out;
    for (auto& [_, r] : per_store) out.push_back(r);
    queue_relists(x.tx, x.tenant, x.w.id, out, "取消出售后重新上架", x.c.identity());
}

// Used for both cancelling and revoking. The version test makes it fail if the sale row was
// changed since it was read, for example by a settlement.
void close_sale(Act& x, const Row& sale, const std::string& reason) {
    const std::string now = svc::now_iso();
    if (x.tx.exec("UPDATE account_sales SET status = '已取消', canceled_at = ?, cancel_reason = ?, updated_at = ?, "
                  "version = version + 1 WHERE id = ? AND version = ?",
                  {now, reason, now, sale.str("id"), sale.i64("version")}) == 0)
        version_conflict();
}

void do_sale_cancel(Act& x) {
    auto sale = current_of(x);
    if (!sale || x.status() != "出售中" || sale->str("status") != kSaleOpen)
        svc::conflict("账号不在出售中，不能取消出售", "STATE_CONFLICT");
    const std::string reason_id = x.b.text("reasonId", "取消原因");
    const std::string notes = x.b.text("notes", "备注", 500);
    if (reason_id.empty()) svc::bad_request("请选择取消原因");
    const std::string label = dictionary_label(x.tx, x.tenant, "sale_cancel_reason", reason_id);
    if (label.empty()) svc::bad_request("取消原因不存在或已停用");
    // The entry labelled 其他 says nothing by itself, so it requires notes. The test is on the label
    // text, so renaming that dictionary entry turns the rule off.
    if (label == "其他" && notes.empty()) svc::bad_request("原因选「其他」时请填写备注");
    const std::string reason = notes.empty() ? label : label + "：" + notes;
    close_sale(x, *sale, reason);
    // Only a selection holder is closed. A store listing was never taken down by the sale and
    // simply goes on.
    if (auto l = x.tx.query_one("SELECT * FROM account_listings WHERE id = ?", {sale->str("listing_id")});
        l && l->str("kind") == "selection")
        withdraw_locally(x.tx, l->str("id"), "出售已取消");
    x.w.put("sale_listing_id", "");
    // Set directly instead of through settle_listed_status, which would give 待上架 if the remaining
    // listings are down and their relists are only queued.
    set_status(x, "已上架");
    relist_after_cancel(x, *sale);
    x.reason = reason;
}

// A store checked for relisting. listing_id is filled only when the original product is to be
// reused.
struct Target {
    std::string store_id, name;
    bool original = false;
    std::string listing_id;
};

// Takes back a completed sale. The request is checked in full first; writing starts at close_sale.
// Money that has moved, whether paid, settled or refunded, rules a revocation out. The target then
// decides where the account goes: back to selling, relisted, off the shelves, or into recovery.
void do_sale_revoke(Act& x) {
    auto sale = current_of(x);
    if (x.status() != "已售出" || !sale || sale->str("completed_at").empty() || sale->str("status") == kSaleCanceled)
        svc::conflict("只有已售出的账号可以撤销成交", "STATE_CONFLICT");
    if (sale->i64("paid_cents") != 0 ||
        x.tx.query_one("SELECT 1 FROM settlements WHERE tenant_id = ? AND kind = 'sales' AND order_id = ?",
                       {x.tenant, sale->str("id")}))
        svc::conflict("销售单已有结算记录，不能撤销成交", "STATE_CONFLICT");
    if (sale->i64("refunded_cents") > 0 || sale->str("status") == kSaleRefunded)
        svc::conflict("销售单已退款，不能撤销成交", "STATE_CONFLICT");
    const std::string target = x.b.text("target", "撤销后去向");
    if (target != "selling" && target != "relist" && target != "delist" && target != "recovery")
        svc::bad_request("请选择撤销后去向");
    const std::string reason = x.b.text("reason", "撤销原因", 500);
    if (reason.empty()) svc::bad_request("请填写撤销原因");
    std::vector<Target> targets;
    if (target == "relist") {
        std::vector<std::string> ids;
        if (const auto* v = x.b.raw("storeIds")) {
            if (!v->is_array()) svc::bad_request("重新上架的店铺格式无效");
            for (const auto& s : v->get_array()) {
                if (!s.is_string()) svc::bad_request("重新上架的店铺格式无效");
                std::string id(s.get_string());
                // Duplicates are dropped because a store may have only one relist item.
                if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
            }
        }
        if (ids.empty()) svc::bad_request("请选择重新上架的店铺");
        // Maps store id to mode. Only the string "original" has an effect; a missing entry or any
        // other value means a new publication.
        json::object modes;
        if (const auto* v = x.b.raw("relistModes")) {
            if (!v->is_object()) svc::bad_request("上架方式格式无效");
            modes = v->get_object();
        }
        auto listings = listings_of_account(x.tx, x.tenant, x.w.id);
        for (const auto& id : ids) {
            auto st = stores::find_store(x.tx, x.tenant, id);
            std::string name = st ? st->title() : id;
            if (!st || !st->usable()) svc::conflict(fmt::format("店铺「{}」已停用，不能上架", name), "STATE_CONFLICT");
            Target t{id, name, false, {}};
            // Ends up as the last withdrawn listing of this store that has an external id, which
            // is the newest given the query order. It points into "listings", so that vector must
            // not change while it is used.
            const Row* newest = nullptr;
            for (const auto& l : listings) {
                if (l.str("store_id") != id || l.str("kind") == "selection") continue;
                // The sold listing itself doesn't block its store; any other live one does, since
                // the account would be up there twice.
                if (is_live_listing(l) && l.str("id") != sale->str("listing_id"))
                    svc::conflict(fmt::format("账号已在店铺「{}」在售", name), "STATE_CONFLICT");
                if (!l.str("withdrawn_at").empty() && !l.str("external_id").empty()) newest = &l;
            }
            std::string mode;
            if (auto m = modes.find(id); m != modes.end() && m->value().is_string()) mode = m->value().get_string();
            if (mode == "original") {
                // This default stands when no earlier product was found, and the check below then
                // refuses. That is why newest can't be null once t.original is set.
                std::string why = "平台无原商品";
                if (newest) {
                    auto s = x.tx.query_one(
                        "SELECT status FROM account_sales WHERE tenant_id = ? AND listing_id = ? "
                        "ORDER BY sold_at DESC, id DESC LIMIT 1",
                        {x.tenant, newest->str("id")});
                    why = original_unusable_reason(*newest, s ? s->str(0) : std::string());
                }
                if (!why.empty())
                    svc::conflict(fmt::format("店铺「{}」的原商品不能直接上架：{}", name, why), "STATE_CONFLICT");
                t.original = true;
                t.listing_id = newest->str("id");
            }
            targets.push_back(std::move(t));
        }
    }
    // Revoking brings a sold account back into stock. A void or returned account doesn't count as
    // stock, so it needs no check.
    if (x.account_status() != "作废号" && x.recovery() != "已退还") refuse_duplicate(x, "不能撤销成交");
    close_sale(x, *sale, "撤销成交：" + reason);
    x.reason = reason;
    const auto& who = x.c.identity();
    if (target == "selling") {
        const std::string lid = sale->str("listing_id");
        // Reopens the listing that do_sale_complete closed. Its state is reset only if it is 已出售;
        // any other state is kept.
        x.tx.exec(
            "UPDATE account_listings SET withdrawn_at = NULL, withdraw_reason = '', reason = '', state = CASE WHEN "
            "state = '已出售' THEN '' ELSE state END, updated_at = ?, version = version + 1 WHERE id = ?",
            {svc::now_iso(), lid});
        auto l = x.tx.query_one("SELECT * FROM account_listings WHERE id = ?", {lid});
        // The old sale remains as cancelled and a new one is opened on the same listing, with the
        // buyer details carried over.
        insert_sale(x, l ? &*l : nullptr, "", &*sale);
        set_status(x, "出售中");
        x.w.put("sale_listing_id", lid);
        x.w.put("sold_at", nullptr);
        // Returns before the lines below, which would clear the sale_listing_id just set.
        return;
    }
    x.w.put("sale_listing_id", "");
    x.w.put("sold_at", nullptr);
    if (target == "relist") {
        std::vector<Relist> relists;
        for (const auto& t : targets) relists.push_back({t.store_id, t.listing_id, t.original});
        queue_relists(x.tx, x.tenant, x.w.id, relists, "撤销成交后重新上架", who);
        set_status(x, "已上架");
    } else if (target == "delist") {
        // Must come first: settle_listed_status ignores 已售出, so without this step it would leave
        // the account sold. It then falls to 待上架 if no live listing is left.
        set_status(x, "已上架");
        queue_delists(x.tx, x.tenant, x.w.id, listings_of_account(x.tx, x.tenant, x.w.id), "撤销成交下架", who);
        settle_listed_status(x);
    } else {
        // Starts a new recovery round, which ends through do_recovery_complete or
        // do_recovery_return.
        set_status(x, "待上架");
        set_recovery(x, "回收中");
    }
}

void do_recovery_complete(Act& x) {
    if (x.recovery() != "回收中") svc::conflict("回收单不在回收中，不能完成回收", "STATE_CONFLICT");
    set_recovery(x, "已完成");
    // The first stocking date stays. An account that comes back to recovery after a revoked sale
    // completes again without a new date or a second stock activity.
    if (x.a.str("stocked_at").empty()) {
        x.w.put("stocked_at", svc::now_iso());
        workbench::record_activity(x.tx, {.tenant_id = x.tenant,
                                          .kind = workbench::kActivityStock,
                                          .actor_id = x.c.identity().actor_id,
                                          .account_id = x.w.id});
    }
}

// Void effects shared by recovery-return, void and the voiding after-sale plans.
void void_account(Act& x, const std::string& reason, const std::string& source, const std::string& delist_reason) {
    set_account_status(x, "作废号");
    x.w.state("void_reason", "voidReason", "作废理由", reason);
    // Empty marks a manual void, the only kind do_void_restore accepts. Any other source blocks
    // the restore.
    x.w.put("void_source", source);
    cancel_open_sale(x.tx, x.tenant, x.w.id, "账号作废");
    // The status is still the old one here; settle_listed_status changes it last. Unlike
    // do_mark_problem, voiding gives up the sale, so the delists below include the sold listing
    // too.
    if (x.status() == "出售中") x.w.put("sale_listing_id", "");
    cancel_scheduled(x.tx, x.w);
    queue_delists(x.tx, x.tenant, x.w.id, listings_of_account(x.tx, x.tenant, x.w.id), delist_reason, x.c.identity());
    settle_listed_status(x);
}

void do_recovery_return(Act& x) {
    if (x.recovery() != "回收中") svc::conflict("回收单不在回收中，不能退还号主", "STATE_CONFLICT");
    if (has_open_after_sale(x.tx, x.tenant, x.w.id))
        svc::conflict("账号有未处理的售后单，请先处理或取消", "STATE_CONFLICT");
    // Optional and only for the history. The stored void reason is always 还号.
    x.reason = x.b.text("reason", "说明", 500);
    set_recovery(x, "已退还");
    void_account(x, "还号", "recovery-return", "退还号主下架");
}

void do_after_sale_open(Act& x) {
    if (has_open_after_sale(x.tx, x.tenant, x.w.id)) svc::conflict("账号已有未处理的售后单", "STATE_CONFLICT");
    if (x.account_status() == "作废号") svc::conflict("作废号不能转售后", "STATE_CONFLICT");
    const std::string st = x.status();
    if (st != "待上架" && st != "已上架" && st != "出售中" && st != "已售出")
        svc::conflict(fmt::format("账号当前为「{}」，不能转售后", st), "STATE_CONFLICT");
    // Looked up only for a sold account. For an account in 出售中 the order is filed as 回收售后 with an
    // empty sale id, and the open sale isn't touched.
    std::optional<Row> sale;
    if (st == "已售出") {
        sale = current_of(x);
        if (sale && (sale->i64("refunded_cents") > 0 || sale->str("status") == kSaleRefunded))
            svc::conflict("销售单已退款，不能再转售后", "STATE_CONFLICT");
    }
    const std::string reason_id = x.b.text("reasonId", "售后原因");
    const std::string notes = x.b.text("notes", "售后说明", 1000);
    const bool delist = x.b.flag("delist", "同时下架").value_or(false);
    if (reason_id.empty()) svc::bad_request("请选择售后原因");
    const std::string label = dictionary_label(x.tx, x.tenant, "after_sale_reason", reason_id);
    if (label.empty()) svc::bad_request("售后原因不存在或已停用");
    const auto& who = x.c.identity();
    svc::insert_row(x.tx, "after_sale_orders",
                    {{"tenant_id", x.tenant},
                     {"account_id", x.w.id},
                     {"type", st == "已售出" ? "销售售后" : "回收售后"},
                     {"status", "未处理"},
                     {"pre_status", st},
                     {"reason_id", reason_id},
                     {"reason_label", label},
                     {"sale_id", sale ? sale->str("id") : std::string()},
                     {"notes", notes},
                     {"created_by", who.actor_id},
                     {"created_by_name", creator_name(who)}});
    set_status(x, "售后中");
    // The flag has an effect only if the account was 已上架; in other states it is accepted and
    // ignored.
    if (delist && st == "已上架")
        queue_delists(x.tx, x.tenant, x.w.id, listings_of_account(x.tx, x.tenant, x.w.id), "售后下架", who);
    x.reason = notes.empty() ? label : label + "：" + notes;
    workbench::record_activity(x.tx, {.tenant_id = x.tenant,
                                      .kind = workbench::kActivityAfterSale,
                                      .actor_id = who.actor_id,
                                      .account_id = x.w.id,
                                      .detail = label});
}

void do_void(Act& x) {
    if (x.account_status() == "作废号") svc::conflict("账号已是作废号", "STATE_CONFLICT");
    if (has_open_after_sale(x.tx, x.tenant, x.w.id))
        svc::conflict("账号有未处理的售后单，请先处理或取消", "STATE_CONFLICT");
    const std::string reason = x.b.text("reason", "作废理由", 500);
    if (reason.empty()) svc::bad_request("请填写作废理由");
    x.reason = reason;
    // The empty source keeps this void open to do_void_restore.
    void_account(x, reason, "", "作废下架");
}

void do_void_restore(Act& x) {
    if (x.account_status() != "作废号") svc::conflict("账号不是作废号", "STATE_CONFLICT");
    if (!x.a.str("merged_into").empty()) svc::conflict("已合并到其他账号的号不能恢复", "STATE_CONFLICT");
    if (!x.a.str("void_source").empty())
        svc::conflict("只能恢复手动作废的号，售后联动、退还号主的作废不能恢复", "STATE_CONFLICT");
    if (x.status() == "已售出") svc::conflict("已售出的账号不能作废恢复", "STATE_CONFLICT");
    const std::string reason = x.b.text("reason", "恢复原因", 500);
    if (reason.empty()) svc::bad_request("请填写恢复原因");
    // Another account with the same login may have been stocked while this one was void. A
    // returned account still doesn't count as stock, so it skips the check.
    if (x.recovery() != "已退还") refuse_duplicate(x, "不能恢复");
    set_account_status(x, "正常");
    // The listings were taken down by the void and aren't put back, so the account starts again
    // from 待上架.
    set_status(x, "待上架");
    x.w.state("void_reason", "voidReason", "作废理由", "");
    x.reason = reason;
}

void do_mark_problem(Act& x) {
    if (x.account_status() == "问题号") svc::conflict("账号已是问题号", "STATE_CONFLICT");
    if (x.account_status() == "作废号") svc::conflict("作废号不能标记问题号", "STATE_CONFLICT");
    const std::string reason = x.b.text("reason", "问题号理由", 500);
    if (reason.empty()) svc::bad_request("请填写问题号理由");
    set_account_status(x, "问题号");
    x.w.state("problem_reason", "problemReason", "问题号理由", reason);
    cancel_scheduled(x.tx, x.w);
    // An open sale continues while the account has a problem, so its listing is spared. With an
    // empty sale_listing_id no listing is left out.
    std::vector<Row> others;
    for (auto& l : listings_of_account(x.tx, x.tenant, x.w.id))
        if (l.str("id") != x.a.str("sale_listing_id")) others.push_back(std::move(l));
    queue_delists(x.tx, x.tenant, x.w.id, others, "问题号下架", x.c.identity());
    // The test is needed because settle_listed_status would also move 出售中, and a running sale must
    // keep its status here.
    if (x.status() == "已上架") settle_listed_status(x);
    x.reason = reason;
}

// Resets only the problem mark and its reason. The flow status is untouched, and listings taken
// down by do_mark_problem are not relisted.
void do_restore(Act& x) {
    if (x.account_status() != "问题号") svc::conflict("账号不是问题号", "STATE_CONFLICT");
    const std::string reason = x.b.text("reason", "操作原因", 500);
    if (reason.empty()) svc::bad_request("请填写操作原因");
    set_account_status(x, "正常");
    x.w.state("problem_reason", "problemReason", "问题号理由", "");
    x.reason = reason;
}

// Built once, on first use. Editing an order accepts the same fields as completing it, except
// "installment", which can only be sent on completion.
const std::vector<ActionDef>& action_defs() {
    static const std::vector<ActionDef> defs = [] {
        std::vector<std::string> complete = sale_field_keys();
        std::vector<std::string> update;
        for (const auto& k : complete)
            if (k != "installment") update.push_back(k);
        return std::vector<ActionDef>{
            {"sell", "account.sell", "转为售中", {"listingId", "selectionCode", "via"}},
            {"sale-complete", "account.sell", "确认已售出", complete},
            {"sale-update", "account.sales-update", "修改订单", update},
            {"sale-cancel", "account.sell", "取消出售", {"reasonId", "notes"}},
            {"sale-revoke", "account.sales-revoke", "撤销成交", {"target", "reason", "storeIds", "relistModes"}},
            {"recovery-complete", "account.recovery-complete", "完成回收", {}},
            {"recovery-return", "account.recovery-return", "退还号主", {"reason"}},
            {"after-sale-open", "account.after-sale-create", "转售后", {"reasonId", "notes", "delist"}},
            {"void", "account.void", "作废", {"reason"}},
            {"void-restore", "account.void-restore", "作废恢复", {"reason"}},
            {"mark-problem", "account.mark-problem", "标记问题号", {"reason"}},
            {"restore", "account.restore", "恢复正常", {"reason"}},
        };
    }();
    return defs;
}

// The keys must match action_defs() one for one: run_action looks the handler up with at(), which
// throws for an action that is defined there but absent here.
const std::map<std::string, std::function<void(Act&)>>& handlers() {
    static const std::map<std::string, std::function<void(Act&)>> h{
        {"sell", do_sell},
        {"sale-complete", do_sale_complete},
        {"sale-update", do_sale_update},
        {"sale-cancel", do_sale_cancel},
        {"sale-revoke", do_sale_revoke},
        {"recovery-complete", do_recovery_complete},
        {"recovery-return", do_recovery_return},
        {"after-sale-open", do_after_sale_open},
        {"void", do_void},
        {"void-restore", do_void_restore},
        {"mark-problem", do_mark_problem},
        {"restore", do_restore},
    };
    return h;
}

Reply run_action(Ctx& c) {
    const std::string key = c.param("action");
    const auto& defs = action_defs();
    auto def = std::find_if(defs.begin(), defs.end(), [&](const ActionDef& d) { return key == d.key; });
    if (def == defs.end()) svc::not_found("不支持的账号操作", "UNKNOWN_ACTION");
    // The route admits anyone holding at least one of the action permissions, so the permission
    // for this particular action has to be checked here.
    c.require(def->perm);
    Tx& tx = c.tx();
    const std::string tenant = c.tenant();
    const std::string id = c.param("id");
    auto row = tx.query_one("SELECT * FROM game_accounts WHERE id = ? AND tenant_id = ?", {id, tenant});
    if (!row) svc::not_found("账号不存在或已被删除");
    const json::object& body = c.body();
    // Building this also rejects unknown body fields, before the row is claimed.
    Act x(c, tx, tenant, *row, body, *def);
    // The client's version is optional. When sent, it must equal the loaded one, so someone acting
    // on an outdated page gets a conflict even if nobody else is writing at that moment.
    if (auto v = x.b.integer("version", "版本"); v && *v != row->i64("version")) version_conflict();
    // The row is claimed first: a concurrent action on the account waits here, then finds the version moved on.
    if (tx.exec("UPDATE game_accounts SET version = version + 1 WHERE id = ? AND version = ?",
                {id, row->i64("version")}) == 0)
        version_conflict();
    handlers().at(key)(x);
    // Handlers only collect account changes; this is where they reach the database. A handler that
    // throws never gets here. The history line reads "label：reason", or just the label if the
    // handler set no reason.
    x.w.save("账号操作", x.reason.empty() ? def->label : fmt::format("{}：{}", def->label, x.reason), c.identity());
    c.oplog(x.note.empty() ? fmt::format("{} {}", def->label, row->str("number"))
                           : fmt::format("{} {}（{}）", def->label, row->str("number"), x.note));
    return accounts::detail_account(c, id);
}

// Results of delist items that concern trading.
void on_delist_result(Tx& tx, const ta::ItemResult& r) {
    // Failed items change nothing here, and neither do items without a listing.
    if (r.status != "成功" || r.item.listing_id.empty()) return;
    tx.exec(
        "UPDATE account_listings SET withdraw_reason = CASE WHEN withdraw_reason = '' THEN reason ELSE "
        "withdraw_reason END, updated_at = ?, version = version + 1 WHERE id = ?",
        {svc::now_iso(), r.item.listing_id});
    // Runs before the account is read below, so that read sees whatever status this leaves behind.
    after_listing_withdrawn(tx, r.item.tenant_id, r.item.account_id);
    if (r.item.reason != "出售后自动下架") return;
    // The sale that caused it was cancelled meanwhile: the product goes back up.
    auto sale = tx.query_one(
        "SELECT status FROM account_sales WHERE tenant_id = ? AND account_id = ? ORDER BY sold_at "
        "DESC, id DESC LIMIT 1",
        {r.item.tenant_id, r.item.account_id});
    // The relist needs the newest sale to be cancelled, the account to be 正常, and its status to be
    // 已上架 or 待上架. If it was sold again in the meantime, the newest sale is no longer the cancelled
    // one and the product stays down.
    auto acc = tx.query_one("SELECT status, account_status FROM game_accounts WHERE id = ?", {r.item.account_id});
    if (!sale || sale->str(0) != kSaleCanceled || !acc || acc->str(1) != "正常" ||
        (acc->str(0) != "已上架" && acc->str(0) != "待上架"))
        return;
    // A publication already waiting for this listing makes a second one unnecessary.
    if (ta::has_open_item(tx, r.item.listing_id, "上架")) return;
    queue_relists(tx, r.item.tenant_id, r.item.account_id, {{r.item.store_id, r.item.listing_id, true}},
                  "取消出售后重新上架", system_identity());
}

}  // namespace

void register_lifecycle(svc::Area& a) {
    // Several actions share a permission, so each goes into the list once.
    std::vector<std::string> perms;
    for (const auto& d : action_defs())
        if (std::find(perms.begin(), perms.end(), d.perm) == perms.end()) perms.push_back(d.perm);
    a.post("/game-accounts/{id}/actions/{action}", run_action).any(perms).tenant().idempotent();
    // The listener is registered for 下架 only; results of other task types don't reach
    // on_delist_result through it.
    ta::on_item_result("下架", on_delist_result);
}

}  // namespace orv::trading
