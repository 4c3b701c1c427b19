// The account-issue resolutions that change more than the issue: a manual
// correction of a conflicting value, undoing a wrong link to a platform product,
// merging suspected duplicates, linking an unmatched product or import row to an
// account, and creating an account from an import row. Also the detection of
// suspected duplicates ("疑似重复").
#include "accounts/account_rules.hpp"
#include "accounts/account_store.hpp"
#include "core/rows.hpp"
#include "stores/quote.hpp"
#include "stores/stores.hpp"
#include "trading/distrib.hpp"
#include "trading/issues_internal.hpp"
#include "trading/listing_store.hpp"
#include "trading/trading.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>

namespace orv::trading::issue_work {

namespace {

using svc::Ctx;
using svc::Row;
using svc::Tx;

// Applies the resolutions that write to accounts, listings or sales as well as to the issue, and
// detects accounts sharing a login. Each resolution follows the same path: check the issue, the
// request and the account, write the data, record the change history, close the issue, then derive
// again. That last step matters because resolve alone does not update the account's organize
// types. Nothing here opens a transaction; the work runs in the one of the context passed in. The
// group key written by derive_duplicates is what merge later splits to find its members.
constexpr const char* kDuplicateBasis = "同游戏、同游戏账号";

std::string text_member(const json::object& o, const char* key) {
    auto* v = o.if_contains(key);
    if (!v) return {};
    if (v->is_string()) return std::string(v->as_string());
    if (v->is_int64()) return std::to_string(v->as_int64());
    if (v->is_uint64()) return std::to_string(v->as_uint64());
    if (v->is_double()) return fmt::format("{}", v->as_double());
    return {};
}

// Either mark is enough, since an issue may carry the import origin in its source kind or only in
// its channel.
bool is_excel(const Row& issue) { return issue.str("source_kind") == "excel" || issue.str("channel") == "excel"; }

// "12.50" (up to 10 integer digits and 2 decimals) as cents.
std::optional<long long> money_cents(const std::string& text) {
    // The pattern is checked before parsing, so signs, separators and a third decimal are refused:
    // "12.5" passes, while "1,200" and "12.345" do not.
    static const std::regex re(R"(^\d{1,10}(\.\d{1,2})?$)");
    if (!std::regex_match(text, re)) return std::nullopt;
    auto m = svc::Money::parse(text);
    if (!m) return std::nullopt;
    return m->cents();
}

// Reads the account within the tenant. The updates that follow in the callers filter by id alone,
// so they depend on this check.
Row account_of(Tx& tx, const std::string& tenant, const std::string& id) {
    auto a = tx.query_one("SELECT * FROM game_accounts WHERE id = ? AND tenant_id = ?", {id, tenant});
    if (!a) svc::not_found("账号不存在或已被删除");
    return *a;
}

void refuse_duplicate_login(Tx& tx, const std::string& tenant, const std::string& game_id, const std::string& login,
                            const std::string& self_id) {
    // Void, sold and refunded accounts do not block a login from being entered again. COALESCE
    // keeps accounts without a recovery status in the check, because comparing NULL would drop
    // them. With an empty self_id, as in create, no account is excluded.
    auto r = tx.query_one(
        "SELECT number, status FROM game_accounts WHERE tenant_id = ? AND game_id = ? AND login_norm = ? AND id <> ? "
        "AND account_status <> '作废号' AND status <> '已售出' AND COALESCE(recovery_status, '') <> '已退还' LIMIT 1",
        {tenant, game_id, accounts::normalise_login(login), self_id});
    if (r)
        svc::conflict(fmt::format("该游戏账号已在库，编码 {}（{}），不能重复录入", r->str(0), r->str(1)),
                      "ACCOUNT_DUPLICATE");
}

// The field updates in correct, adopt_typed and link leave the version alone, so one call here
// counts the whole resolution as a single new version.
void touch(Tx& tx, const std::string& account_id) {
    tx.exec("UPDATE game_accounts SET version = version + 1, updated_at = ? WHERE id = ?",
            {svc::now_iso(), account_id});
}

// A plain history row of the account (no field source).
void note_change(Tx& tx, const std::string& tenant, const std::string& account_id, const std::string& field,
                 const std::string& label, const std::string& before, const std::string& after,
                 const std::string& source, const std::string& reason, const svc::Identity& who) {
    tx.exec(
        "INSERT INTO account_changes (id, tenant_id, account_id, field, label, before_value, after_value, source, "
        "reason, operator_id, operator_name, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {svc::new_id(), tenant, account_id, field, label, before, after, source, reason, who.actor_id,
         display_name(who), svc::now_iso()});
}

}  // namespace

// ---- 疑似重复

void derive_duplicates(Tx& tx, const std::string& tenant, const std::string& game_id, const std::string& login_norm) {
    // Without this, accounts with no game or no login would form one large group and be reported
    // as duplicates of each other.
    if (game_id.empty() || login_norm.empty()) return;
    // merge splits this key at the first bar, so the game id must not contain one; the login may.
    const std::string group = game_id + "|" + login_norm;
    std::vector<std::string> members;
    for (auto& r : tx.query("SELECT id FROM game_accounts WHERE tenant_id = ? AND game_id = ? AND login_norm = ? AND "
                            "account_status <> '作废号' ORDER BY created_at, id",
                            {tenant, game_id, login_norm}))
        members.push_back(r.str(0));
    auto open = tx.query_one(
        "SELECT * FROM account_issues WHERE tenant_id = ? AND group_key = ? AND type = '疑似重复' AND status = 'open'",
        {tenant, group});
    // Collects the accounts whose types need a refresh. The account named on the open issue is
    // added because it may have left the group, for example after its login was corrected, and
    // would otherwise keep the type.
    std::set<std::string> touched(members.begin(), members.end());
    if (open) touched.insert(open->str("account_id"));
    // One remaining account is no duplicate, so an open issue closes by itself with "auto". That
    // resolution does not silence the group, and a new match raises it again.
    if (members.size() < 2) {
        if (open) resolve(tx, *open, "auto", "自动处理", "system", "system", "");
    } else {
        // Members come in order of creation, but the key needs an order that depends only on the
        // set. With a2 created before a1, the key ends in "a1,a2," while the issue points to a2,
        // the oldest.
        std::vector<std::string> sorted = members;
        std::sort(sorted.begin(), sorted.end());
        std::string key = "疑似重复|" + group + "|";
        for (auto& id : sorted) key += id + ",";
        if (open) {
            // When the member set changes, the open issue is moved to the new key and the oldest
            // member. It keeps its id and history, and no second issue appears for the group.
            if (open->str("dedup_key") != key)
                tx.exec("UPDATE account_issues SET dedup_key = ?, account_id = ?, updated_at = ? WHERE id = ?",
                        {key, members.front(), svc::now_iso(), open->str("id")});
        } else if (!tx.query_one("SELECT 1 FROM account_issues WHERE tenant_id = ? AND dedup_key = ? AND resolution = "
                                 "'distinct'",
                                 {tenant, key})) {
            // Reached only if this exact set was not confirmed as distinct. After a1 and a2 were
            // confirmed, the key "…a1,a2," stays quiet, but a third account a3 gives "…a1,a2,a3,"
            // and a new issue.
            auto game = tx.query_one("SELECT name FROM games WHERE id = ?", {game_id});
            svc::insert_row(
                tx, "account_issues",
                {{"tenant_id", tenant},
                 {"type", "疑似重复"},
                 {"status", "open"},
                 {"account_id", members.front()},
                 {"group_key", group},
                 {"game_id", game_id},
                 {"game_name", game ? game->str(0) : std::string()},
                 {"basis", kDuplicateBasis},
                 {"origin", "local"},
                 {"dedup_key", key},
                 {"history", json::serialize(json::array{json::object{
                                 {"action", "发现"}, {"operator", "system"}, {"at", svc::now_iso()}, {"note", ""}}})}});
        }
    }
    // Void accounts of the group lose the type too.
    for (auto& r : tx.query("SELECT id FROM game_accounts WHERE tenant_id = ? AND game_id = ? AND login_norm = ?",
                            {tenant, game_id, login_norm}))
        touched.insert(r.str(0));
    // Runs after the issue was written, since the types are derived from the open issues.
    for (auto& id : touched) refresh_organize_types(tx, tenant, id);
}

// Looks up the current group of the account. An account that does not exist in the tenant is
// skipped without an error.
void derive_duplicates_of(Tx& tx, const std::string& tenant, const std::string& account_id) {
    auto a = tx.query_one("SELECT game_id, login_norm FROM game_accounts WHERE id = ? AND tenant_id = ?",
                          {account_id, tenant});
    if (a) derive_duplicates(tx, tenant, a->str(0), a->str(1));
}

// ---- correct

namespace {

struct Correctable {
    const char* field;
    const char* column;
};
// Fields that need no check beyond being non-empty. The column names go into SQL text, so this
// table must hold literals only; a field not listed here and without its own branch is refused.
constexpr Correctable kTextFields[] = {
    {"uid", "uid"}, {"boundPhone", "bound_phone"}, {"sellerPhone", "seller_phone"}, {"productTitle", "product_title"}};

}  // namespace

void correct(Ctx& c, const Row& issue) {
    auto& tx = c.tx();
    const std::string tenant = c.tenant(), field = issue.str("field");
    // rfind with position 0 tests for a prefix, so every field below "gameAttributes." is refused,
    // along with the status fields.
    if (field.empty() || field == "status" || field == "realNameStatus" || field.rfind("gameAttributes.", 0) == 0)
        svc::conflict("该字段不能手动修正");
    const auto& body = c.body();
    std::string value;
    // A missing value or one that is not a string leaves the text empty. Each branch below refuses
    // an empty value, so a correction cannot clear a field.
    if (auto* v = body.if_contains("value"); v && v->is_string()) value = svc::trim(std::string(v->as_string()));
    auto a = account_of(tx, tenant, issue.str("account_id"));
    const std::string id = a.str("id"), label = issue.str("field_label").empty() ? field : issue.str("field_label");
    std::string before, after;
    if (field == "costPrice") {
        if (value.empty()) svc::bad_request("请填写回收价");
        auto cents = money_cents(value);
        if (!cents) svc::bad_request("金额最多两位小数");
        // A NULL cost is shown as an empty string in the history and not as zero, since 0.00 is a
        // valid cost.
        before = a.null(a.index("cost_cents")) ? std::string() : svc::Money::from_cents(a.i64("cost_cents")).str();
        // Formats the parsed cents again, so the history shows one notation whether "12.5" or
        // "12.50" was typed.
        after = svc::Money::from_cents(*cents).str();
        tx.exec("UPDATE game_accounts SET cost_cents = ? WHERE id = ?", {*cents, id});
    } else if (field == "acquiredAt") {
        auto at = value.empty() ? std::nullopt : svc::parse_iso(value);
        if (!at) svc::bad_request("入库时间格式不正确");
        before = a.str("acquired_at");
        after = svc::iso_utc(*at);
        tx.exec("UPDATE game_accounts SET acquired_at = ? WHERE id = ?", {after, id});
    } else if (field == "serverId") {
        // The server must belong to the account's own game and be enabled and selectable. The
        // history keeps the ids, not the name that the query returns.
        auto s = value.empty() ? std::nullopt
                               : tx.query_one(
                                     "SELECT name FROM game_servers WHERE id = ? AND game_id = ? AND enabled "
                                     "= 1 AND selectable = 1",
                                     {value, a.str("game_id")});
        if (!s) svc::bad_request("区服不存在或不可选");
        before = a.str("server_id");
        after = value;
        tx.exec("UPDATE game_accounts SET server_id = ? WHERE id = ?", {value, id});
    } else if (field == "accountType") {
        // The type code is looked up together with the account's game, and a disabled type is
        // refused like an unknown one.
        auto t = value.empty() ? std::nullopt
                               : tx.query_one(
                                     "SELECT name FROM game_account_types WHERE game_id = ? AND code = ? AND "
                                     "enabled = 1",
                                     {a.str("game_id"), value});
        if (!t) svc::bad_request("账号类型不存在或已停用");
        before = a.str("account_type");
        after = value;
        tx.exec("UPDATE game_accounts SET account_type = ? WHERE id = ?", {value, id});
    } else if (field == "loginAccount") {
        if (value.empty()) svc::bad_request("请填写修正后的值");
        // Checked before the write, with the account itself left out, so a change that normalises
        // to the same login is not refused because of its own row.
        refuse_duplicate_login(tx, tenant, a.str("game_id"), value, id);
        before = a.str("login_account");
        after = value;
        // Both columns are set in one statement, since duplicate detection compares login_norm and
        // would miss the account if it lagged behind.
        tx.exec("UPDATE game_accounts SET login_account = ?, login_norm = ? WHERE id = ?",
                {value, accounts::normalise_login(value), id});
    } else {
        const Correctable* col = nullptr;
        for (auto& f : kTextFields)
            if (field == f.field) col = &f;
        if (!col) svc::conflict("该字段不能手动修正");
        if (value.empty()) svc::bad_request("请填写修正后的值");
        before = a.str(col->column);
        after = value;
        tx.exec(fmt::format("UPDATE game_accounts SET {} = ? WHERE id = ?", col->column), {value, id});
    }
    touch(tx, id);
    // The before value was taken from the row read at the start, which the updates do not change,
    // so the history shows the true old value.
    accounts::write_changes(tx, tenant, id, {{field, label, before, after}}, "manual", "账号整理：手动修正",
                            c.identity());
    if (field == "costPrice") refresh_trading_summary(tx, id);
    resolve(tx, issue, "correct", "手动修正", display_name(c.identity()), c.identity().actor_id, after);
    // The row in a still holds the old login, so the first call settles the group the account left
    // and the second the group it joined. Going from "abc" to "xyz" can close an issue for "abc"
    // and open one for "xyz".
    if (field == "loginAccount") {
        derive_duplicates(tx, tenant, a.str("game_id"), a.str("login_norm"));
        derive_duplicates_of(tx, tenant, id);
    }
    // Comes after resolve so that the refreshed types no longer count this issue. A corrected cost
    // or stock time may also close the "待补录" issue here.
    derive_account_issues(tx, tenant, id);
}

bool adopt_typed(Ctx& c, const Row& issue) {
    auto& tx = c.tx();
    const std::string tenant = c.tenant(), field = issue.str("field"), value = svc::trim(issue.str("source_value"));
    // Other fields return false before anything is written, so the caller can handle them in
    // another way. True means the issue is already resolved.
    if (field != "costPrice" && field != "acquiredAt" && field != "accountType" && field != "serverId") return false;
    auto a = account_of(tx, tenant, issue.str("account_id"));
    const std::string id = a.str("id");
    std::string before, after;
    if (field == "costPrice") {
        // An unusable value here came from the source and not from the request, so it is answered
        // with a conflict that points to the manual correction.
        auto cents = money_cents(value);
        if (!cents) svc::conflict("来源值不是有效的金额，请手动修正");
        before = a.null(a.index("cost_cents")) ? std::string() : svc::Money::from_cents(a.i64("cost_cents")).str();
        after = svc::Money::from_cents(*cents).str();
        tx.exec("UPDATE game_accounts SET cost_cents = ? WHERE id = ?", {*cents, id});
    } else if (field == "acquiredAt") {
        auto at = svc::parse_iso(value);
        // A stock time in the future is refused in the same way as one that cannot be parsed.
        if (!at || *at > svc::Clock::now()) svc::conflict("来源值不是有效的入库时间，请手动修正");
        before = a.str("acquired_at");
        after = svc::iso_utc(*at);
        tx.exec("UPDATE game_accounts SET acquired_at = ? WHERE id = ?", {after, id});
    } else if (field == "accountType") {
        // A source may send either the code or the display name, and the account stores the code.
        // If several enabled types match, the lowest sort_order wins.
        auto t = tx.query_one(
            "SELECT code FROM game_account_types WHERE game_id = ? AND enabled = 1 AND (code = ? OR "
            "name = ?) ORDER BY sort_order LIMIT 1",
            {a.str("game_id"), value, value});
        if (!t) svc::conflict("本系统没有这个账号类型，请手动修正");
        before = a.str("account_type");
        after = t->str(0);
        tx.exec("UPDATE game_accounts SET account_type = ? WHERE id = ?", {after, id});
    } else {
        // Matches the source value against id, code or name within the account's game and stores
        // the id. Servers that are disabled or not selectable are not adopted even if the name
        // fits.
        auto s = tx.query_one(
            "SELECT id FROM game_servers WHERE game_id = ? AND enabled = 1 AND selectable = 1 AND (id = "
            "? OR code = ? OR name = ?) ORDER BY sort_order LIMIT 1",
            {a.str("game_id"), value, value, value});
        if (!s) svc::conflict("本系统没有这个区服，请手动修正");
        before = a.str("server_id");
        after = s->str(0);
        tx.exec("UPDATE game_accounts SET server_id = ? WHERE id = ?", {after, id});
    }
    touch(tx, id);
    const std::string channel = issue.str("channel").empty() ? "excel" : issue.str("channel");
    accounts::write_changes(
        tx, tenant, id, {{field, issue.str("field_label").empty() ? field : issue.str("field_label"), before, after}},
        channel, "账号整理：采纳来源值", c.identity());
    if (field == "costPrice") refresh_trading_summary(tx, id);
    // The note keeps the source value as received, while the account may hold its translation,
    // such as the id for a server name.
    resolve(tx, issue, "adopt", "采用平台数据", display_name(c.identity()), c.identity().actor_id, value);
    derive_account_issues(tx, tenant, id);
    return true;
}

// ---- unlink

void unlink(Ctx& c, const Row& issue) {
    auto& tx = c.tx();
    const std::string tenant = c.tenant();
    if (is_excel(issue)) svc::conflict("Excel 导入的记录不能解除关联");
    if (issue.str("external_id").empty()) svc::conflict("该事项没有关联的平台商品");
    // The store narrows the search only when the issue names one; that is why the store id is
    // bound twice, first for the test on empty. Among several listings of the product the newest
    // is taken.
    auto l = tx.query_one(
        "SELECT id FROM account_listings WHERE tenant_id = ? AND account_id = ? AND external_id = ? AND (? = '' OR "
        "store_id = ?) ORDER BY created_at DESC LIMIT 1",
        {tenant, issue.str("account_id"), issue.str("external_id"), issue.str("store_id"), issue.str("store_id")});
    if (!l) svc::not_found("店铺记录不存在");
    const std::string listing = l->str(0);
    // A sale ties the product to this account, so the link must stay. Cancelled sales do not
    // count.
    if (tx.query_one(
            "SELECT 1 FROM account_sales WHERE tenant_id = ? AND listing_id = ? AND status <> '已取消' LIMIT 1",
            {tenant, listing}))
        svc::conflict("有销售记录的不能解除");
    const std::string now = svc::now_iso();
    tx.exec("UPDATE account_listings SET unlinked_at = ? WHERE id = ?", {now, listing});
    // COALESCE keeps the time of an earlier withdrawal; only a listing that was still live gets
    // the present time.
    tx.exec(
        "UPDATE account_listings SET withdrawn_at = COALESCE(withdrawn_at, ?), withdraw_reason = ?, reason = ?, "
        "version = version + 1, updated_at = ? WHERE id = ?",
        {now, "账号整理：解除关联", "账号整理：解除关联", now, listing});
    const std::string account_id = issue.str("account_id");
    // Called after the listing row was marked as withdrawn, because the follow-up concerns the
    // account's state without this listing.
    after_listing_withdrawn(tx, tenant, account_id);
    touch(tx, account_id);
    // The before text describes the product and the after text is empty, which records a removal.
    // It is a plain history row because no single account column changed.
    note_change(
        tx, tenant, account_id, "listings", "店铺上架",
        fmt::format("{}·{} 商品 {}", issue.str("channel_name"), issue.str("store_name"), issue.str("external_code")),
        "", "账号整理", "账号整理：解除关联", c.identity());
    // The product waits to be linked again.
    svc::insert_row(
        tx, "account_issues",
        {{"tenant_id", tenant},
         {"type", "待关联"},
         {"status", "open"},
         {"channel", issue.str("channel")},
         {"channel_name", issue.str("channel_name")},
         {"store_id", issue.str("store_id")},
         {"store_name", issue.str("store_name")},
         {"external_id", issue.str("external_id")},
         {"external_code", issue.str("external_code")},
         {"source", issue.str("source")},
         {"platform_status", issue.str("platform_status")},
         {"platform_price", issue.str("platform_price")},
         {"game_id", issue.str("game_id")},
         {"game_name", issue.str("game_name")},
         {"reason", "解除错误关联"},
         {"candidates", "[]"},
         {"origin", issue.str("origin")},
         {"task_id", issue.str("task_id")},
         {"started_by", issue.str("started_by")},
         {"dedup_key",
          fmt::format("待关联|p:{}|{}|unlink|{}", issue.str("external_id"), issue.str("store_id"), issue.str("id"))},
         {"history",
          json::serialize(json::array{json::object{
              {"action", "发现"}, {"operator", display_name(c.identity())}, {"at", now}, {"note", "解除错误关联"}}})}});
    // Closed before the loop below, which selects open issues only. In the other order an issue of
    // one of the listed types would be closed as "auto" and lose the user's decision.
    resolve(tx, issue, "unlink", "解除错误关联", display_name(c.identity()), c.identity().actor_id,
            issue.str("external_code"));
    // Other open issues about the same product of this account end with it.
    for (auto& r : tx.query("SELECT * FROM account_issues WHERE tenant_id = ? AND account_id = ? AND external_id = ? "
                            "AND status = 'open' AND type IN ('信息冲突', '撤下后在售', '改价未同步')",
                            {tenant, account_id, issue.str("external_id")}))
        resolve(tx, r, "auto", "自动处理", "system", "system", "解除错误关联");
    // With one listing fewer, a "多店在售" issue may no longer hold. The new "待关联" issue has no
    // account, so it does not show up in this account's types.
    derive_account_issues(tx, tenant, account_id);
}

// ---- merge

namespace {

struct MergeField {
    const char* key;
    const char* column;
    const char* label;
};
// The fields a user may choose a survivor for. Their order is also the order of the changes in the
// history, and the keys are what the request must use.
constexpr MergeField kMergeFields[] = {
    {"accountType", "account_type", "账号类型"},        {"serverId", "server_id", "区服"},
    {"realNameStatus", "real_name_status", "实名状态"}, {"costPrice", "cost_cents", "回收价"},
    {"acquiredAt", "acquired_at", "入库时间"},          {"sellingPrice", "selling_cents", "报价"}};

// The value as its column holds it ("" when empty); money columns as decimal text.
std::string merge_value(const Row& a, const MergeField& f) {
    // Money is turned into decimal text so that values can be compared and shown in the history.
    // The text must not be written back to these columns, which hold cents; merge copies them
    // inside SQL.
    std::string col = f.column;
    if (col == "cost_cents" || col == "selling_cents")
        return a.null(a.index(f.column)) ? std::string() : svc::Money::from_cents(a.i64(f.column)).str();
    return a.str(f.column);
}

// Copies a full account row into the snapshot, keeping integers as numbers and NULL as null; other
// values become text.
json::object row_json(const Row& r) {
    json::object o;
    for (std::size_t i = 0; i < r.size(); ++i) {
        const std::string& name = (*r.names)[i];
        // The sealed password itself stays out of the snapshot; only whether there was one is
        // recorded.
        if (name == "password_sealed") {
            o[name] = r.null(i) ? json::value(nullptr) : json::value("sealed");
            continue;
        }
        if (r.null(i))
            o[name] = nullptr;
        else if (std::holds_alternative<long long>(r.cols[i]))
            o[name] = r.i64(i);
        else
            o[name] = r.str(i);
    }
    return o;
}

json::array ids_of(Tx& tx, const std::string& sql, const std::string& account_id) {
    json::array out;
    for (auto& r : tx.query(sql, {account_id})) out.emplace_back(r.str(0));
    return out;
}

}  // namespace

void merge(Ctx& c, const Row& issue) {
    auto& tx = c.tx();
    const std::string tenant = c.tenant();
    const auto& body = c.body();
    std::string primary_id;
    if (auto* p = body.if_contains("primaryId"); p && p->is_string()) primary_id = std::string(p->as_string());
    std::map<std::string, std::string> chosen;
    // Each entry maps a field key to the id of the account whose value should survive, not to the
    // value itself. Unknown keys are refused, and the ids are checked once the members are loaded.
    if (auto* v = body.if_contains("values"); v && !v->is_null()) {
        if (!v->is_object()) svc::bad_request("保留值格式不正确");
        for (auto& [k, val] : v->as_object()) {
            bool known = false;
            for (auto& f : kMergeFields) known = known || k == f.key;
            if (!known) svc::bad_request(fmt::format("不能选择保留「{}」的值", std::string(k)));
            if (!val.is_string()) svc::bad_request("保留值的账号须在组内");
            chosen[std::string(k)] = std::string(val.as_string());
        }
    }
    const std::string group = issue.str("group_key");
    // Without a bar the member list stays empty and the size check below stops the merge, so the
    // later uses of the position always have a real one.
    const auto bar = group.find('|');
    std::vector<Row> members;
    // The members are read afresh instead of from the issue, so an account that became void or
    // joined since detection is treated by its present state.
    if (bar != std::string::npos)
        members = tx.query(
            "SELECT * FROM game_accounts WHERE tenant_id = ? AND game_id = ? AND login_norm = ? AND account_status <> "
            "'作废号' ORDER BY created_at, id",
            {tenant, group.substr(0, bar), group.substr(bar + 1)});
    if (members.size() < 2) svc::conflict("至少需要两个账号才能合并");
    // Returns pointers into members, and so do primary and others. The vector must not be changed
    // or copied over for the rest of the merge.
    auto member = [&](const std::string& id) -> const Row* {
        for (auto& m : members)
            if (m.str("id") == id) return &m;
        return nullptr;
    };
    const Row* primary = member(primary_id);
    if (!primary) svc::bad_request("主账号须为组内未作废的账号");
    for (auto& [k, id] : chosen)
        if (!member(id)) svc::bad_request("保留值的账号须在组内");
    // One account in a sale or after-sale stops the whole merge, whether it is the primary or not.
    // Nothing has been written up to this point.
    for (auto& m : members)
        if (m.str("status") == "出售中" || m.str("status") == "售后中")
            svc::conflict(fmt::format("账号 {} 出售中或售后中，不能合并", m.str("number")));

    const svc::Identity& who = c.identity();
    const std::string now = svc::now_iso(), primary_number = primary->str("number");
    std::vector<const Row*> others;
    for (auto& m : members)
        if (m.str("id") != primary_id) others.push_back(&m);

    // The snapshot of every account as it was, with the records that move.
    json::array snapshot;
    json::array merged_ids;
    // Must finish before the moves below, since afterwards the listings, screenshots and sales all
    // carry the primary's id and their former owner could not be told. The primary is included
    // too.
    for (auto& m : members) {
        const std::string id = m.str("id");
        snapshot.push_back(json::object{
            {"account", row_json(m)},
            {"listingIds",
             ids_of(tx, "SELECT id FROM account_listings WHERE account_id = ? ORDER BY created_at, id", id)},
            {"screenshotIds",
             ids_of(tx, "SELECT id FROM account_screenshots WHERE account_id = ? ORDER BY sort_index, id", id)},
            {"saleIds", ids_of(tx, "SELECT id FROM account_sales WHERE account_id = ? ORDER BY created_at, id", id)}});
        if (id != primary_id) merged_ids.emplace_back(id);
    }
    svc::insert_row(tx, "account_merge_snapshots",
                    {{"tenant_id", tenant},
                     {"issue_id", issue.str("id")},
                     {"primary_id", primary_id},
                     {"merged_ids", json::serialize(merged_ids)},
                     {"snapshot", json::serialize(snapshot)},
                     {"operator_id", who.actor_id},
                     {"operator_name", display_name(who)},
                     {"created_at", now}});

    // Surviving values: the chosen account, else the primary, else the first with a value.
    std::vector<accounts::FieldChange> changes;
    for (auto& f : kMergeFields) {
        const Row* from = nullptr;
        if (auto it = chosen.find(f.key); it != chosen.end()) from = member(it->second);
        if (!from) from = primary;
        // An empty value does not survive if some member has one; the first in order of creation
        // is used. If the primary has no cost, the oldest member has none and the next has 12.50,
        // the result is 12.50.
        if (merge_value(*from, f).empty())
            for (auto& m : members)
                if (!merge_value(m, f).empty()) {
                    from = &m;
                    break;
                }
        std::string before = merge_value(*primary, f), after = merge_value(*from, f);
        // Skips fields where the primary already holds the surviving value, so neither a write nor
        // a history entry is made.
        if (before == after) continue;
        std::string col = f.column;
        // The amounts are copied column to column in cents, because after holds decimal text such
        // as "12.50" that does not belong in these columns.
        if (col == "cost_cents" || col == "selling_cents")
            tx.exec(
                fmt::format("UPDATE game_accounts SET {} = (SELECT {} FROM game_accounts WHERE id = ?) WHERE id = ?",
                            col, col),
                {from->str("id"), primary_id});
        else
            tx.exec(fmt::format("UPDATE game_accounts SET {} = ? WHERE id = ?", col), {after, primary_id});
        changes.push_back({f.key, f.label, before, after});
    }
    // The password stays, or comes from the first other account that has one.
    if (primary->null(primary->index("password_sealed")))
        for (auto* o : others)
            if (!o->null(o->index("password_sealed"))) {
                // Moves the sealed value as it is, without opening it. The history entry says only
                // which account it came from.
                tx.exec("UPDATE game_accounts SET password_sealed = ? WHERE id = ?",
                        {o->str("password_sealed"), primary_id});
                changes.push_back({"password", "游戏密码", "", "来自 " + o->str("number")});
                break;
            }
    if (!changes.empty()) accounts::write_changes(tx, tenant, primary_id, changes, "manual", "合并账号", who);

    // Listings, screenshots (after the primary's, in order) and sales with their orders move.
    auto next_sort =
        tx.query_one("SELECT COALESCE(MAX(sort_index), -1) FROM account_screenshots WHERE account_id = ?", {primary_id})
            ->i64(0) +
        1;
    // Holds the purposes the primary already uses. Only single-picture purposes are tested against
    // it, so other pictures keep their purpose.
    std::set<std::string> singles;
    for (auto& r : tx.query("SELECT DISTINCT purpose FROM account_screenshots WHERE account_id = ?", {primary_id}))
        singles.insert(r.str(0));
    std::vector<std::string> numbers;
    // The others are handled in order of creation, which sets the order in which their pictures
    // follow the primary's.
    for (auto* o : others) {
        const std::string id = o->str("id");
        numbers.push_back(o->str("number"));
        tx.exec(
            "UPDATE account_listings SET account_id = ?, version = version + 1, updated_at = ? WHERE account_id = ?",
            {primary_id, now, id});
        for (auto& s : tx.query("SELECT id, purpose FROM account_screenshots WHERE account_id = ? ORDER BY sort_index, "
                                "id",
                                {id})) {
            std::string purpose = s.str(1);
            // A single-picture slot the primary already fills continues as a detail picture.
            if (accounts::is_single_purpose(purpose) && singles.count(purpose)) purpose = "product_detail";
            // Remembers a slot that was just filled. If the primary lacks a cover and two others
            // have one, the first keeps its purpose and the second becomes a detail picture.
            if (accounts::is_single_purpose(purpose)) singles.insert(purpose);
            // Numbers run on from the primary's highest index: with a highest of 4 the first moved
            // picture gets 5, and with no pictures at all it gets 0.
            tx.exec("UPDATE account_screenshots SET account_id = ?, sort_index = ?, purpose = ? WHERE id = ?",
                    {primary_id, next_sort++, purpose, s.str(0)});
        }
        tx.exec("UPDATE account_sales SET account_id = ?, version = version + 1, updated_at = ? WHERE account_id = ?",
                {primary_id, now, id});
        // Only orders tied to a sale move, because their sale moved as well. Orders with an empty
        // sale_id stay with the account that is now void.
        tx.exec("UPDATE after_sale_orders SET account_id = ? WHERE account_id = ? AND sale_id <> ''", {primary_id, id});
        note_change(tx, tenant, primary_id, "merge", "合并账号", "", o->str("number"), "manual",
                    fmt::format("合并 {} 到 {}", o->str("number"), primary_number), who);
    }
    // The others become void, merged into the primary.
    for (auto* o : others) {
        // Runs after the records moved, so the accounts made void here no longer own listings or
        // sales. merged_into leads from each of them to the primary.
        const std::string id = o->str("id");
        tx.exec(
            "UPDATE game_accounts SET account_status = '作废号', void_source = 'merge', merged_into = ?, void_reason = "
            "?, scheduled_listing = NULL, version = version + 1, updated_at = ? WHERE id = ?",
            {primary_id, "合并到 " + primary_number, now, id});
        // The old status comes from the row read at the start, as the table already holds "作废号" by
        // now.
        account_state_changed(tx, tenant, id, {{"accountStatus", "账号状态", o->str("account_status"), "作废号"}},
                              "manual", "合并到 " + primary_number, who);
        refresh_trading_summary(tx, id);
    }
    touch(tx, primary_id);
    // The primary gained sales and perhaps another cost, so its summary is computed after the
    // moves and the field updates.
    refresh_trading_summary(tx, primary_id);
    // The primary may have received its only live store product from another account, so its
    // listed state is set here instead of being assumed from before.
    if (tx.query_one(std::string("SELECT 1 FROM account_listings l WHERE l.account_id = ? AND l.external_id <> '' AND "
                                 "l.kind = 'store' AND ") +
                         kLiveListing + " LIMIT 1",
                     {primary_id}))
        set_account_listed(tx, tenant, primary_id);

    // Joins the numbers for the note, for example "A00002、A00003 合并到 A00001".
    std::string joined;
    for (auto& n : numbers) joined += (joined.empty() ? "" : "、") + n;
    resolve(tx, issue, "merge", "合并账号", display_name(who), who.actor_id,
            fmt::format("{} 合并到 {}", joined, primary_number));
    // The issue is already resolved as "merge", so this call finds no open one to close as "auto".
    // It still refreshes the types of the whole group, including the accounts that just became
    // void.
    derive_duplicates(tx, tenant, group.substr(0, bar), group.substr(bar + 1));
    // Derives every former member, since the void ones no longer need data and the primary may
    // have gained listings on several stores.
    for (auto& m : members) derive_account_issues(tx, tenant, m.str("id"));
}

// ---- link and create

void link(Ctx& c, const Row& issue) {
    auto& tx = c.tx();
    const std::string tenant = c.tenant();
    const auto& body = c.body();
    std::string account_id;
    if (auto* v = body.if_contains("accountId"); v && v->is_string()) account_id = std::string(v->as_string());
    if (account_id.empty()) svc::bad_request("请选择账号");
    auto a = account_of(tx, tenant, account_id);
    if (a.str("account_status") == "作废号") svc::conflict("作废号不能关联");
    // The game is compared only when the issue names one; an issue without a game can be linked to
    // an account of any game.
    if (!issue.str("game_id").empty() && issue.str("game_id") != a.str("game_id"))
        svc::conflict("所选账号不是该游戏的账号");
    const svc::Identity& who = c.identity();
    const std::string now = svc::now_iso(), number = a.str("number");
    auto source = parse_object(issue.str("source"));
    if (is_excel(issue)) {
        // An import row fills only what the account lacks; a differing value is a conflict.
        std::vector<accounts::FieldChange> changes;
        auto title = text_member(source, "title");
        if (!title.empty() && a.str("product_title").empty()) {
            tx.exec("UPDATE game_accounts SET product_title = ? WHERE id = ?", {title, account_id});
            changes.push_back({"productTitle", "商品标题", "", title});
        }
        auto price = text_member(source, "price");
        // Tests whether an amount was parsed, not whether it is above zero, so "0" still fills a
        // missing price. Text that is not an amount is left out without an error.
        if (auto cents = price.empty() ? std::nullopt : money_cents(price); cents && a.null(a.index("selling_cents"))) {
            tx.exec("UPDATE game_accounts SET selling_cents = ? WHERE id = ?", {*cents, account_id});
            changes.push_back({"sellingPrice", "报价", "", svc::Money::from_cents(*cents).str()});
        }
        if (!changes.empty())
            accounts::write_changes(tx, tenant, account_id, changes, "excel", "账号整理：关联导入记录", who);
        auto login = text_member(source, "gameAccount");
        // A different login does not overwrite the account's own; it becomes a "信息冲突" for someone
        // to decide. Differences that vanish when normalised are not reported.
        if (!login.empty() && accounts::normalise_login(login) != a.str("login_norm")) {
            std::string key = fmt::format("信息冲突|{}|excel|{}|loginAccount|{}", account_id,
                                          issue.str("external_code"), accounts::normalise_login(login));
            // Looks for the key in any status, so a conflict over the same row and login that was
            // settled before is not raised again by linking.
            if (!tx.query_one("SELECT 1 FROM account_issues WHERE tenant_id = ? AND dedup_key = ?", {tenant, key}))
                svc::insert_row(tx, "account_issues",
                                {{"tenant_id", tenant},
                                 {"type", "信息冲突"},
                                 {"status", "open"},
                                 {"account_id", account_id},
                                 {"field", "loginAccount"},
                                 {"field_label", "游戏账号"},
                                 {"local_value", a.str("login_account")},
                                 {"source_value", login},
                                 {"channel", "excel"},
                                 {"source_kind", "excel"},
                                 {"external_code", issue.str("external_code")},
                                 {"source", issue.str("source")},
                                 {"game_id", a.str("game_id")},
                                 {"origin", issue.str("origin").empty() ? std::string("import") : issue.str("origin")},
                                 {"dedup_key", key},
                                 {"history", json::serialize(json::array{json::object{{"action", "发现"},
                                                                                      {"operator", display_name(who)},
                                                                                      {"at", now},
                                                                                      {"note", "关联导入记录"}}})}});
        }
        touch(tx, account_id);
    } else {
        const std::string store_id = issue.str("store_id");
        auto store = stores::find_store(tx, tenant, store_id);
        if (!store) svc::not_found("店铺记录不存在");
        // An account may have one live product per store, so a second one is refused before the
        // listing is inserted. Withdrawn listings do not block.
        if (tx.query_one(std::string("SELECT 1 FROM account_listings l WHERE l.tenant_id = ? AND l.account_id = ? AND "
                                     "l.store_id = ? AND l.kind = 'store' AND ") +
                             kLiveListing + " LIMIT 1",
                         {tenant, account_id, store_id}))
            svc::conflict("该账号在这个店铺已有在售商品");
        std::string status = issue.str("platform_status");
        if (status.empty()) status = text_member(source, "status");
        // Translates the platform's status into the listing's own words: "在售" becomes "上架中" and
        // "发布失败" becomes "审核被拒". A status not named here is kept as it is.
        const std::string state = status == "在售"                                 ? "上架中"
                                  : status == "审核不通过" || status == "发布失败" ? "审核被拒"
                                  : status == "已下架"                             ? "已撤下"
                                                                                   : status;
        // A product on sale or sold must have passed the review, so both count as approved. For
        // "已下架" and other statuses the result stays empty because the outcome is not known.
        const std::string review = status == "在售" || status == "已售出"           ? "审核通过"
                                   : status == "审核不通过" || status == "发布失败" ? "审核被拒"
                                                                                    : "";
        std::string price = issue.str("platform_price");
        if (price.empty()) price = text_member(source, "price");
        // The quote is worked out from the account's selling price and the store's distribution
        // settings. If there is no quote, the listing price is stored as an empty string and not
        // as zero.
        auto quote = stores::store_quote(store->distribution, a.null(a.index("selling_cents"))
                                                                  ? std::optional<long long>()
                                                                  : std::optional<long long>(a.i64("selling_cents")));
        std::string code = issue.str("external_code");
        if (code.empty()) code = text_member(source, "code");
        svc::insert_row(tx, "account_listings",
                        {{"tenant_id", tenant},
                         {"account_id", account_id},
                         {"channel_id", store->channel_code},
                         {"channel_name", store->channel_name},
                         {"store_name", store->title()},
                         {"store_id", store_id},
                         {"external_id", issue.str("external_id")},
                         {"external_code", code},
                         {"state", state},
                         {"review_result", review},
                         {"platform_price", price},
                         {"listing_price", quote ? svc::Money::from_cents(*quote).str() : std::string()},
                         {"listed_at", now},
                         {"last_synced_at", now},
                         {"updated_at", now},
                         {"created_at", now}});
        note_change(tx, tenant, account_id, "listings", "店铺上架", "",
                    fmt::format("账号整理关联 {}·{} 商品 {}", store->channel_name, store->title(), code), "账号整理",
                    "关联已有账号", who);
        touch(tx, account_id);
        // Only a product that is live changes the account's state; a withdrawn or refused one is
        // linked for the record.
        if (state == "上架中") set_account_listed(tx, tenant, account_id);
    }
    resolve(tx, issue, "link", "关联已有账号", display_name(who), who.actor_id, number);
    // The new listing may put the account on a second store of the platform, and this call raises
    // "多店在售" for that at once. It also drops the closed issue from the types.
    derive_account_issues(tx, tenant, account_id);
}

void create(Ctx& c, const Row& issue) {
    auto& tx = c.tx();
    const std::string tenant = c.tenant();
    if (!is_excel(issue)) svc::conflict("只有导入记录可以新建账号");
    auto source = parse_object(issue.str("source"));
    const std::string game_id = issue.str("game_id"), login = svc::trim(text_member(source, "gameAccount"));
    // Collects the gaps first, so the user sees them together, as in "缺游戏、游戏账号", and does not meet
    // them one at a time.
    std::vector<std::string> missing;
    if (game_id.empty() || !tx.query_one("SELECT 1 FROM games WHERE id = ?", {game_id})) missing.push_back("游戏");
    if (login.empty()) missing.push_back("游戏账号");
    if (!missing.empty()) {
        std::string labels;
        for (auto& m : missing) labels += (labels.empty() ? "" : "、") + m;
        svc::bad_request("资料不全，新建失败：缺" + labels);
    }
    // Runs before the sequence is advanced, so a refused duplicate does not take an account
    // number.
    refuse_duplicate_login(tx, tenant, game_id, login, "");
    const svc::Identity& who = c.identity();
    const std::string now = svc::now_iso();
    // The sequence name contains the tenant, so each tenant counts its own accounts.
    const long long seq = svc::next_sequence(tx, "account-number:" + tenant);
    // Pads to at least five digits: 7 gives "A00007", while 123456 gives "A123456" and is not cut.
    const std::string number = fmt::format("A{:05}", seq);
    // The account counts as stocked from now on, but neither a cost nor acquired_at is set. Unless
    // the table supplies them, the derivation at the end opens a "待补录" issue.
    svc::Cells cells{
        {"tenant_id", tenant},        {"number", number},       {"number_seq", seq},
        {"created_by", who.actor_id}, {"created_at", now},      {"updated_at", now},
        {"game_id", game_id},         {"login_account", login}, {"login_norm", accounts::normalise_login(login)},
        {"data_source", "manual"},    {"stocked_at", now},      {"stock_since", svc::unix_seconds(svc::Clock::now())}};
    std::vector<accounts::FieldChange> changes{{"gameId", "游戏", "", game_id},
                                               {"loginAccount", "游戏账号", "", login}};
    if (auto title = text_member(source, "title"); !title.empty()) {
        cells.emplace_back("product_title", title);
        changes.push_back({"productTitle", "商品标题", "", title});
    }
    // A price that is not a valid amount does not stop the creation; the account simply starts
    // without a selling price.
    if (auto price = text_member(source, "price"); !price.empty())
        if (auto cents = money_cents(price)) {
            cells.emplace_back("selling_cents", *cents);
            changes.push_back({"sellingPrice", "报价", "", svc::Money::from_cents(*cents).str()});
        }
    const std::string id = svc::insert_row(tx, "game_accounts", std::move(cells));
    accounts::write_changes(tx, tenant, id, changes, "excel", "账号整理：按导入记录新建", who);
    // The import row had no account until now. Setting it before the issue is closed lets the
    // resolved issue be found through the new account.
    tx.exec("UPDATE account_issues SET account_id = ? WHERE id = ?", {id, issue.str("id")});
    resolve(tx, issue, "create", "确认为新账号", display_name(who), who.actor_id, number);
    derive_account_issues(tx, tenant, id);
}

}  // namespace orv::trading::issue_work
