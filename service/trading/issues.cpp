// Account issues ("账号整理"): the derived types ("待补录", "多店在售") kept
// by a sweep, and the resolutions: per issue (keep, adopt, ignore, distinct,
// retry-price), "全部保持现状" in a scope, filling a missing cost or stock time,
// deleting an account that waits for its data, and the candidate search.
// Issues are raised by the inventory synchronisation (stores area) and read
// through the task area's summary and list.
#include "accounts/account_rules.hpp"
#include "accounts/account_store.hpp"
#include "core/rows.hpp"
#include "stores/stores.hpp"
#include "tasks/engine.hpp"
#include "trading/distrib.hpp"
#include "trading/trading.hpp"

#include <fmt/format.h>

#include <regex>
#include <set>

namespace orv::trading {

namespace {

namespace tasks = orv::tasks_area;

// Keeps derived account issues in step with the account and listing data, and carries out a user's
// decision on a single issue or a group. Closing goes through resolve, which adds to the history;
// derived types are opened by raise_derived under a dedup key that also remembers an earlier
// ignore. The organize_types column of an account is a copy of its open issue types, so
// refresh_organize_types has to run after issues were opened or closed. The sweep and
// derive_account_issues share derive_account, while fill calls derive_fill itself to learn whether
// data is still lacking.
std::string display_name(const svc::Identity& id) { return id.display_name.empty() ? id.username : id.display_name; }

// Broken text and JSON that is not an array both give an empty array instead of an error. For
// resolve this means that an unreadable history does not block closing the issue; it starts again
// with the new entry.
json::array parse_array(const std::string& text) {
    boost::system::error_code ec;
    auto v = json::parse(text, ec);
    return !ec && v.is_array() ? v.as_array() : json::array{};
}

// Rebuilds the column from the open issues instead of adding or removing one type, so it can be
// repeated without harm. DISTINCT matters because one account may have two open "多店在售" issues, one
// per platform, which must appear as one type.
void refresh_organize_types(Tx& tx, const std::string& tenant, const std::string& account_id) {
    // An issue need not belong to an account, and keep_all passes on whatever account_id its rows
    // carry, so an empty id ends here without a write.
    if (account_id.empty()) return;
    json::array types;
    for (auto& r : tx.query("SELECT DISTINCT type FROM account_issues WHERE tenant_id = ? AND account_id = ? AND "
                            "status = 'open' ORDER BY type",
                            {tenant, account_id}))
        types.emplace_back(r.str(0));
    tx.exec("UPDATE game_accounts SET organize_types = ? WHERE tenant_id = ? AND id = ?",
            {json::serialize(types), tenant, account_id});
}

// Closes an issue with its resolution and a history entry.
void resolve(Tx& tx, const Row& issue, const std::string& resolution, const std::string& action, const std::string& who,
             const std::string& who_id, const std::string& note) {
    // The history comes from the row the caller read earlier, so that row must contain the history
    // column and be current; entries added to the table after that read would be overwritten.
    auto history = parse_array(issue.str("history"));
    std::string now = svc::now_iso();
    history.push_back(json::object{{"action", action}, {"operator", who}, {"at", now}, {"note", note}});
    // The status condition makes a second close a no-op, so the first resolution and its time
    // stay. The history names the operator for display, while resolved_by holds the id.
    tx.exec(
        "UPDATE account_issues SET status = 'resolved', resolution = ?, resolved_at = ?, resolved_by = ?, history = ?, "
        "updated_at = ? WHERE id = ? AND status = 'open'",
        {resolution, now, who_id, json::serialize(history), now, issue.str("id")});
}

// ---- derived types

std::string dedup(const std::string& type, const std::string& account_id, const std::string& detail = {}) {
    // The detail separates issues of one type on one account. For "多店在售", account a1 and platform
    // p1 it gives "多店在售|a1|derived|p1"; "待补录" has no detail and ends in a bare bar,
    // "待补录|a1|derived|".
    return fmt::format("{}|{}|derived|{}", type, account_id, detail);
}

// Opens a derived issue unless the same key is already open or was once ignored. Issues closed
// with another resolution, such as "auto", do not block, so a condition that disappears and
// returns is raised again. The caller refreshes organize_types.
void raise_derived(Tx& tx, const std::string& tenant, const std::string& type, const std::string& account_id,
                   const std::string& key, svc::Cells extra) {
    if (tx.query_one("SELECT 1 FROM account_issues WHERE tenant_id = ? AND dedup_key = ? AND status = 'open'",
                     {tenant, key}))
        return;
    // Ignored for good.
    if (tx.query_one("SELECT 1 FROM account_issues WHERE tenant_id = ? AND dedup_key = ? AND resolution = 'ignore'",
                     {tenant, key}))
        return;
    // Holds the cells shared by the derived types; what belongs to one type, such as fields or
    // channel, comes in through extra and is appended before the insert.
    svc::Cells cells{
        {"tenant_id", tenant},
        {"type", type},
        {"status", "open"},
        {"account_id", account_id},
        {"origin", "local"},
        {"dedup_key", key},
        {"history", json::serialize(json::array{json::object{
                        {"action", "发现"}, {"operator", "system"}, {"at", svc::now_iso()}, {"note", ""}}})}};
    for (auto& c : extra) cells.push_back(std::move(c));
    svc::insert_row(tx, "account_issues", std::move(cells));
}

// Uses the resolution "auto", which raise_derived does not treat as a lasting decision and which
// fill looks for when it claims a closed issue for the user.
void close_auto(Tx& tx, const Row& issue) { resolve(tx, issue, "auto", "自动处理", "system", "system", ""); }

// "待补录" of one account: raised while it lacks its cost or stock time, closed when both are known.
void derive_fill(Tx& tx, const std::string& tenant, const std::string& account_id) {
    // The three conditions come back as flags in this order: 0 cost missing, 1 stock time missing,
    // 2 account stocked. An empty string counts as missing, just like NULL.
    auto a = tx.query_one(
        "SELECT cost_cents IS NULL, acquired_at IS NULL OR acquired_at = '', stocked_at IS NOT NULL AND stocked_at <> "
        "'', account_status FROM game_accounts WHERE id = ? AND tenant_id = ?",
        {account_id, tenant});
    // An account that was not found, was not stocked yet or is void needs no data, so an issue
    // left open on it is closed below. A stocked account with a cost but no acquired_at gives true
    // and true and (false or true), so it needs filling.
    bool needs = a && a->boolean(2) && a->str(3) != "作废号" && (a->boolean(0) || a->boolean(1));
    auto open = tx.query_one(
        "SELECT * FROM account_issues WHERE tenant_id = ? AND account_id = ? AND type = '待补录' "
        "AND status = 'open'",
        {tenant, account_id});
    if (!needs) {
        if (open) close_auto(tx, *open);
        return;
    }
    // Names the missing values by their request names. With both missing the list is
    // ["costPrice","acquiredAt"]; once the cost is known it shrinks to ["acquiredAt"].
    json::array fields;
    if (a->boolean(0)) fields.emplace_back("costPrice");
    if (a->boolean(1)) fields.emplace_back("acquiredAt");
    // MIN without GROUP BY returns one row even when no listing matches, with NULL in it. That is
    // why the value is tested for NULL below and not just the row for presence.
    auto first = tx.query_one(
        "SELECT MIN(listed_at) FROM account_listings WHERE account_id = ? AND listed_at IS NOT NULL AND external_id <> "
        "''",
        {account_id});
    json::value recommend =
        first && !first->null(0) ? json::value(json::object{{"acquiredAt", first->str(0)}}) : json::value(nullptr);
    // An issue that is already open is updated in place, so a partial fill shortens its field list
    // while its id and history stay the same.
    if (open) {
        tx.exec("UPDATE account_issues SET fields = ?, recommend = ? WHERE id = ?",
                {json::serialize(fields), json::serialize(recommend), open->str("id")});
        return;
    }
    raise_derived(tx, tenant, "待补录", account_id, dedup("待补录", account_id),
                  {{"fields", json::serialize(fields)}, {"recommend", json::serialize(recommend)}});
}

// "多店在售" of one account: two or more live products on different stores of one platform.
void derive_multi_store(Tx& tx, const std::string& tenant, const std::string& account_id) {
    // Maps each platform to its distinct stores with a live product. Two products in the same
    // store count once, so they do not make a "多店在售".
    std::map<std::string, std::set<std::string>> stores_by_platform;
    for (auto& r :
         tx.query(std::string("SELECT l.channel_id, l.store_id FROM account_listings l WHERE l.account_id = ? "
                              "AND l.tenant_id = ? AND l.external_id <> '' AND l.state = '上架中' AND ") +
                      kLiveListing,
                  {account_id, tenant}))
        stores_by_platform[r.str(0)].insert(r.str(1));
    // Closes before raising, so platforms that fell below two stores are settled first. The lookup
    // with [] may add an empty set for an unknown channel, which the loop below skips because its
    // size is 0.
    for (auto& r : tx.query("SELECT * FROM account_issues WHERE tenant_id = ? AND account_id = ? AND type = '多店在售' "
                            "AND status = 'open'",
                            {tenant, account_id}))
        if (stores_by_platform[r.str("channel")].size() < 2) close_auto(tx, r);
    // Each platform has its own issue and key: with stores s1 and s2 on p1 and s3 on p2, only p1
    // is raised. Ignoring it silences p1 for this account, not p2.
    for (auto& [platform, ids] : stores_by_platform)
        if (ids.size() >= 2)
            raise_derived(tx, tenant, "多店在售", account_id, dedup("多店在售", account_id, platform),
                          {{"channel", platform}});
}

// The refresh comes last because it reads the issues that the two steps before it may have opened
// or closed in the same transaction.
void derive_account(Tx& tx, const std::string& tenant, const std::string& account_id) {
    derive_fill(tx, tenant, account_id);
    derive_multi_store(tx, tenant, account_id);
    refresh_organize_types(tx, tenant, account_id);
}

// The sweep re-derives every account of the tenants whose data changed since the last round.
void sweep(svc::Database& db) {
    auto tenants = db.read([](Tx& tx) { return tx.query("SELECT id FROM tenants"); });
    for (auto& t : tenants) {
        std::string tenant = t.str(0);
        // Picks the accounts worth deriving: those with an open derived issue, which may have to
        // close, those lacking data, and those with two or more live listings. The listing count
        // ignores platform and store, so it selects more than needed and derive_multi_store makes
        // the exact decision.
        auto ids = db.read([&](Tx& tx) {
            return tx.query(
                "SELECT id FROM game_accounts a WHERE a.tenant_id = ? AND (EXISTS (SELECT 1 FROM account_issues x "
                "WHERE x.tenant_id = a.tenant_id AND x.account_id = a.id AND x.status = 'open' AND x.type IN ('待补录', "
                "'多店在售')) OR (a.account_status <> '作废号' AND a.stocked_at IS NOT NULL AND a.stocked_at <> '' AND "
                "(a.cost_cents IS NULL OR a.acquired_at IS NULL OR a.acquired_at = '')) OR (SELECT COUNT(*) FROM "
                "account_listings l WHERE l.account_id = a.id AND l.withdrawn_at IS NULL AND l.state = '上架中') >= 2)",
                {tenant});
        });
        // Writes in groups of 200 accounts, each in its own transaction, so one long sweep does
        // not hold a single write transaction: 450 ids become 200, 200 and 50. An account deleted
        // after the read does no harm, as derive_fill handles a missing row.
        for (std::size_t at = 0; at < ids.size(); at += 200)
            db.write([&](Tx& tx) {
                for (std::size_t i = at; i < std::min(ids.size(), at + 200); ++i)
                    derive_account(tx, tenant, ids[i].str(0));
            });
    }
}

// ---- resolutions

Row load_issue(Tx& tx, const std::string& tenant, const std::string& id) {
    // The tenant is part of the lookup, so an id of another tenant looks like a missing one. A
    // closed issue is refused too, which gives the second of two users a conflict instead of a
    // repeated action.
    auto r = tx.query_one("SELECT * FROM account_issues WHERE id = ? AND tenant_id = ?", {id, tenant});
    if (!r) svc::not_found("事项不存在");
    if (r->str("status") != "open") svc::conflict("事项已处理，请刷新后重试");
    return *r;
}

// Builds the answer from a row as it was read, so after a resolution the callers read the issue
// again before passing it in.
json::object issue_json(const Row& r) {
    boost::system::error_code ec;
    auto fields = json::parse(r.str("fields"), ec);
    json::object o{{"id", r.str("id")},
                   {"type", r.str("type")},
                   {"status", r.str("status") == "open" ? "待处理" : "已处理"},
                   {"accountId", r.str("account_id")},
                   {"field", r.str("field")},
                   {"fieldLabel", r.str("field_label")},
                   {"localValue", r.str("local_value")},
                   {"sourceValue", r.str("source_value")},
                   {"channel", r.str("channel")},
                   {"resolution", r.str("resolution")},
                   {"history", parse_array(r.str("history"))}};
    // The field list is added only when it parses as an array; otherwise the member is absent from
    // the answer, not null or empty.
    if (!ec && fields.is_array()) o["fields"] = fields;
    if (!r.str("resolved_at").empty()) o["resolvedAt"] = r.str("resolved_at");
    return o;
}

// The account column an adopted value is written to.
struct Adoptable {
    const char* field;
    const char* column;
};
// Also works as the allow-list for adopt: a field that is not in it is refused. The column names
// are put into the SQL text, so they have to be literals here and must not be taken from a
// request.
constexpr Adoptable kAdoptable[] = {{"loginAccount", "login_account"},
                                    {"uid", "uid"},
                                    {"realNameStatus", "real_name_status"},
                                    {"boundPhone", "bound_phone"}};

// Checks that the action fits the issue type, then applies it. Apart from "retry-price", each
// action ends in resolve, a refresh of the account's types and a log entry.
Reply issue_action(Ctx& c) {
    auto& tx = c.tx();
    const std::string tenant = c.tenant(), action = c.param("action");
    auto issue = load_issue(tx, tenant, c.param("id"));
    const std::string type = issue.str("type"), who = display_name(c.identity()), who_id = c.identity().actor_id;
    auto allowed = [&](std::initializer_list<const char*> actions) {
        for (auto* a : actions)
            if (action == a) return true;
        return false;
    };
    // Pairs each type with its actions. "待补录" is absent, so it cannot be ignored here; it ends
    // when the data is filled, the account is deleted or the need goes away.
    bool ok = (type == "信息冲突" && allowed({"keep", "adopt"})) ||
              (type == "改价未同步" && allowed({"ignore", "retry-price"})) ||
              ((type == "撤下后在售" || type == "多店在售") && allowed({"ignore"})) ||
              (type == "疑似重复" && allowed({"distinct"})) || (type == "待关联" && allowed({"ignore"}));
    if (!ok) svc::conflict("该事项不支持此处理方式");
    std::string account_id = issue.str("account_id");
    if (action == "keep") {
        resolve(tx, issue, "keep", "保持本地", who, who_id, "");
    } else if (action == "ignore") {
        resolve(tx, issue, "ignore", "忽略", who, who_id, type == "待关联" ? "下次同步也不会重新列出" : "");
    } else if (action == "distinct") {
        resolve(tx, issue, "distinct", "不是重复", who, who_id, "");
    } else if (action == "adopt") {
        std::string field = issue.str("field");
        if (field == "status") svc::conflict("销售状态冲突不能直接采纳，请用账号操作处理");
        const Adoptable* col = nullptr;
        for (auto& a : kAdoptable)
            if (field == a.field) col = &a;
        if (!col) svc::conflict("该字段不能直接采纳");
        // Reads the old value for the change history before it is overwritten. This read also
        // proves that the account belongs to the tenant, which the updates below rely on because
        // they filter by id alone.
        auto cur = tx.query_one(fmt::format("SELECT {} FROM game_accounts WHERE id = ? AND tenant_id = ?", col->column),
                                {account_id, tenant});
        if (!cur) svc::not_found("账号不存在或已被删除");
        std::string value = issue.str("source_value");
        tx.exec(fmt::format("UPDATE game_accounts SET {} = ?, version = version + 1, updated_at = ? WHERE id = ?",
                            col->column),
                {value, svc::now_iso(), account_id});
        // The login has a normalised twin that searches and duplicate checks compare, so both
        // columns must change together.
        if (field == "loginAccount")
            tx.exec("UPDATE game_accounts SET login_norm = ? WHERE id = ?",
                    {accounts::normalise_login(value), account_id});
        // An issue without a channel is treated as coming from an import, so the change is
        // recorded with the source "excel".
        std::string channel = issue.str("channel").empty() ? "excel" : issue.str("channel");
        accounts::write_changes(tx, tenant, account_id, {{field, issue.str("field_label"), cur->str(0), value}},
                                channel, "账号整理：采纳来源值", c.identity());
        resolve(tx, issue, "adopt", "采纳来源", who, who_id, value);
    } else if (action == "retry-price") {
        auto l = tx.query_one(
            "SELECT id, store_id, withdrawn_at FROM account_listings WHERE tenant_id = ? AND "
            "account_id = ? AND external_id = ? ORDER BY created_at DESC LIMIT 1",
            {tenant, account_id, issue.str("external_id")});
        // Only the newest listing for this product counts, and it must not be withdrawn. An older
        // live row does not help once a newer one was withdrawn.
        if (!l || !l->null(2)) svc::conflict("店铺商品已撤下，无需改价");
        tasks::NewTask t;
        t.tenant_id = tenant;
        t.type = "更新商品";
        t.created_by = who_id;
        t.created_by_name = who;
        // The task holds one store with one item, the listing found above, in update mode.
        t.stores.push_back({l->str(1), {{account_id, l->str(0), tasks::kModeUpdate, ""}}});
        tasks::create_task(tx, t);
        c.oplog(fmt::format("重新改价 {}", issue.str("external_code")));
        // Returns before the shared ending, because a retry only queues a task. The issue stays
        // open, so the answer shows "待处理" and organize_types needs no refresh.
        return issue_json(*tx.query_one("SELECT * FROM account_issues WHERE id = ?", {issue.str("id")}));
    }
    refresh_organize_types(tx, tenant, account_id);
    c.oplog(fmt::format("处理账号整理事项（{}）：{}", type, action));
    return issue_json(*tx.query_one("SELECT * FROM account_issues WHERE id = ?", {issue.str("id")}));
}

// The scope of a group action: exactly one of {accountId}, {scope: "sync"}, {scope: "own-sync"}.
std::string scope_where(Ctx& c, std::vector<svc::Param>& p) {
    // Adds its parameters to p in the order of the placeholders it returns. The caller must have
    // put the parameters for the earlier placeholders, here the tenant, into p already.
    const auto& b = c.body();
    for (auto& [k, v] : b)
        if (k != "accountId" && k != "scope") svc::bad_request("整理范围无效");
    if (b.empty()) svc::bad_request("请指定整理范围");
    if (b.size() != 1) svc::bad_request("整理范围无效");
    if (auto* a = b.if_contains("accountId")) {
        if (!a->is_string() || a->as_string().empty()) svc::bad_request("整理范围无效");
        p.emplace_back(std::string(a->as_string()));
        return "account_id = ?";
    }
    // The checks above leave exactly one key, and accountId was handled, so scope must be present
    // and the pointer can be used without a null test.
    auto* s = b.if_contains("scope");
    if (!s->is_string()) svc::bad_request("整理范围无效");
    if (s->as_string() == "sync") return "origin = 'sync'";
    if (s->as_string() == "own-sync") {
        p.emplace_back(c.identity().actor_id);
        return "origin = 'sync' AND started_by = ?";
    }
    svc::bad_request("整理范围无效");
}

Reply keep_all(Ctx& c) {
    auto& tx = c.tx();
    std::vector<svc::Param> p{c.tenant()};
    // "待补录" is left out because it asks for data, and keeping things as they are would not supply
    // it.
    std::string where = "tenant_id = ? AND status = 'open' AND type <> '待补录' AND " + scope_where(c, p);
    std::string who = display_name(c.identity());
    long long n = 0;
    std::set<std::string> accounts;
    // Takes at most 5000 issues, oldest first, so a larger backlog needs another call. The number
    // handled is returned to the caller.
    for (auto& r : tx.query("SELECT * FROM account_issues WHERE " + where + " ORDER BY created_at LIMIT 5000", p)) {
        std::string type = r.str("type");
        // Picks the resolution that preserves the present state for each type. For "多店在售" this is
        // "ignore", which keeps raise_derived from opening the same platform again.
        std::string resolution = type == "信息冲突" ? "keep" : type == "疑似重复" ? "distinct" : "ignore";
        resolve(tx, r, resolution,
                resolution == "keep"       ? "保持本地"
                : resolution == "distinct" ? "不是重复"
                                           : "忽略",
                who, c.identity().actor_id, "全部保持现状");
        accounts.insert(r.str("account_id"));
        n += 1;
    }
    // Accounts are collected in a set and refreshed once each after the loop, even if several of
    // their issues were closed.
    for (auto& a : accounts) refresh_organize_types(tx, c.tenant(), a);
    if (n == 0)
        c.unchanged();
    else
        c.oplog(fmt::format("全部保持现状：{} 个事项", n));
    return json::object{{"handled", n}};
}

// A blank cost or time counts as not given, and at least one usable value is needed per item. If
// useShelvedAt is true, it wins over a typed acquiredAt.
struct FillItem {
    std::string accountId;
    std::optional<std::string> costPrice, acquiredAt;
    std::optional<bool> useShelvedAt;
};
BOOST_DESCRIBE_STRUCT(FillItem, (), (accountId, costPrice, acquiredAt, useShelvedAt))
struct FillBody {
    std::vector<FillItem> items;
    std::optional<std::string> reason;
    static svc::Rules body_rules() { return {{"items", {.label = "补录明细"}}, {"reason", {.label = "原因"}}}; }
};
BOOST_DESCRIBE_STRUCT(FillBody, (), (items, reason))

// "12.50" with up to 10 integer digits and 2 decimals, as cents.
std::optional<long long> cost_cents(const std::string& text) {
    // Accepts "12", "12.5" and "12.50"; refuses "12.345", ".5", "-3" and "1,200". Ten integer
    // digits also keep the amount in cents far below the limit of long long.
    static const std::regex re(R"(^\d{1,10}(\.\d{1,2})?$)");
    if (!std::regex_match(text, re)) return std::nullopt;
    auto m = svc::Money::parse(text);
    if (!m) return std::nullopt;
    return m->cents();
}

Reply fill(Ctx& c) {
    auto b = c.read<FillBody>();
    auto& tx = c.tx();
    const std::string tenant = c.tenant();
    std::string reason = b.reason ? svc::trim(*b.reason) : std::string();
    if (svc::utf8_length(reason) > 200) svc::bad_request("最多 200 字");
    if (b.items.empty()) svc::bad_request("请选择账号");
    // Items are judged one by one: a bad one adds a failed result and the loop goes on, so the
    // rest of the request is still written.
    json::array results;
    long long filled = 0;
    for (auto& item : b.items) {
        auto a = tx.query_one(
            "SELECT number, cost_cents, COALESCE(acquired_at, '') FROM game_accounts WHERE id = ? AND tenant_id = ?",
            {item.accountId, tenant});
        // Each call must be followed by continue. Since the checks all come before the first
        // update of an item, a failed item leaves its account untouched.
        auto fail = [&](const std::string& error) {
            results.push_back(json::object{{"accountId", item.accountId},
                                           {"number", a ? a->str(0) : std::string()},
                                           {"success", false},
                                           {"error", error}});
        };
        if (!a) {
            fail("账号不存在");
            continue;
        }
        auto issue = tx.query_one(
            "SELECT * FROM account_issues WHERE tenant_id = ? AND account_id = ? AND type = "
            "'待补录' AND status = 'open'",
            {tenant, item.accountId});
        if (!issue) {
            fail("该账号没有待补录事项");
            continue;
        }
        std::vector<accounts::FieldChange> changes;
        std::optional<long long> cost;
        std::string acquired, source;
        std::string cost_text = item.costPrice ? svc::trim(*item.costPrice) : std::string();
        if (!cost_text.empty()) {
            // Only a missing cost can be filled; a known one is refused here. This also catches
            // the same account sent twice with a cost, because the second item reads what the
            // first one wrote.
            if (!a->null(1)) {
                fail("回收价已知，请在账号编辑中修改");
                continue;
            }
            cost = cost_cents(cost_text);
            if (!cost) {
                fail("金额最多两位小数");
                continue;
            }
        }
        if (item.useShelvedAt.value_or(false)) {
            boost::system::error_code ec;
            auto rec = json::parse(issue->str("recommend"), ec);
            // The recommendation was stored by derive_fill and is the JSON value null when no
            // listing time was known. That, broken JSON and a missing member all end as an empty
            // string and fail the item.
            std::string at = !ec && rec.is_object() && rec.as_object().contains("acquiredAt") &&
                                     rec.as_object().at("acquiredAt").is_string()
                                 ? std::string(rec.as_object().at("acquiredAt").as_string())
                                 : std::string();
            if (at.empty()) {
                fail("没有可用的平台上架时间");
                continue;
            }
            acquired = at;
            source = "platform-shelved";
        } else if (item.acquiredAt && !svc::trim(*item.acquiredAt).empty()) {
            auto at = svc::parse_iso(svc::trim(*item.acquiredAt));
            if (!at) {
                fail("入库时间格式不正确");
                continue;
            }
            if (*at > svc::Clock::now()) {
                fail("入库时间不能晚于现在");
                continue;
            }
            acquired = svc::iso_utc(*at);
            source = "manual";
        }
        if (!cost && acquired.empty()) {
            fail("请填写回收价或入库时间");
            continue;
        }
        // Taken before derive_fill runs, so that an issue closed by that call has a resolved_at no
        // earlier than this. The update further down uses this time to leave older automatic
        // closings alone.
        std::string now = svc::now_iso();
        if (cost) {
            tx.exec("UPDATE game_accounts SET cost_cents = ? WHERE id = ?", {*cost, item.accountId});
            accounts::write_changes(tx, tenant, item.accountId,
                                    {{"costPrice", "回收价", "", svc::Money::from_cents(*cost).str()}}, "manual",
                                    reason.empty() ? "账号整理：补录" : reason, c.identity());
        }
        if (!acquired.empty()) {
            tx.exec("UPDATE game_accounts SET acquired_at = ? WHERE id = ?", {acquired, item.accountId});
            accounts::write_changes(tx, tenant, item.accountId, {{"acquiredAt", "入库时间", a->str(2), acquired}},
                                    source, reason.empty() ? "账号整理：补录" : reason, c.identity());
            accounts::stock_start_written(tx, {item.accountId});
        }
        tx.exec("UPDATE game_accounts SET version = version + 1, updated_at = ? WHERE id = ?", {now, item.accountId});
        if (cost) refresh_trading_summary(tx, item.accountId);
        // Reads the account again after the updates. If both values are now known it closes the
        // issue as "auto", which the next statement turns into "fill"; if one is still missing,
        // the issue stays open with a shorter field list.
        derive_fill(tx, tenant, item.accountId);
        // Filled completely: the issue is resolved by this fill rather than by itself.
        tx.exec(
            "UPDATE account_issues SET resolution = 'fill', resolved_by = ? WHERE tenant_id = ? AND account_id = ? "
            "AND type = '待补录' AND resolution = 'auto' AND resolved_at >= ?",
            {c.identity().actor_id, tenant, item.accountId, now});
        // Needed here because derive_fill on its own does not rewrite organize_types; only
        // derive_account does both.
        refresh_organize_types(tx, tenant, item.accountId);
        results.push_back(
            json::object{{"accountId", item.accountId}, {"number", a->str(0)}, {"success", true}, {"error", ""}});
        filled += 1;
    }
    if (filled == 0)
        c.unchanged();
    else
        c.oplog(fmt::format("补录账号资料：{} 个账号", filled));
    return json::object{{"results", std::move(results)}};
}

// Removes an account for good, so the checks for sales or recovery settlements, unfinished
// platform tasks and live listings all come before the first delete. The issue itself goes with
// the account's other rows and is not resolved.
Reply delete_account(Ctx& c) {
    auto& tx = c.tx();
    const std::string tenant = c.tenant();
    auto issue = load_issue(tx, tenant, c.param("id"));
    if (issue.str("type") != "待补录") svc::conflict("只有待补录事项可以删除账号");
    std::string id = issue.str("account_id");
    auto a = tx.query_one("SELECT number FROM game_accounts WHERE id = ? AND tenant_id = ?", {id, tenant});
    if (!a) svc::not_found("账号不存在或已被删除");
    if (tx.query_one("SELECT 1 FROM account_sales WHERE tenant_id = ? AND account_id = ? LIMIT 1", {tenant, id}) ||
        tx.query_one("SELECT 1 FROM settlements s WHERE s.tenant_id = ? AND s.kind = 'recovery' AND s.order_id = ? "
                     "LIMIT 1",
                     {tenant, id}))
        svc::conflict("账号有销售或结算记录，不能删除");
    if (tx.query_one("SELECT 1 FROM platform_task_items WHERE account_id = ? AND status IN ('排队', '执行中', "
                     "'等待平台', '待人工') LIMIT 1",
                     {id}))
        svc::conflict("账号有进行中的平台任务，不能删除");
    if (tx.query_one(
            std::string("SELECT 1 FROM account_listings l WHERE l.account_id = ? AND ") + kLiveListing + " LIMIT 1",
            {id}))
        svc::conflict("账号仍在店铺在售，请先下架");
    // Dependent rows go first and the account row last. These deletes filter by account id alone,
    // which relies on the tenant check made when the number was read.
    for (const char* table : {"account_listings", "account_screenshots", "account_attribute_values",
                              "account_field_sources", "account_changes", "account_issues"})
        tx.exec(fmt::format("DELETE FROM {} WHERE account_id = ?", table), {id});
    tx.exec("DELETE FROM game_accounts WHERE id = ? AND tenant_id = ?", {id, tenant});
    c.oplog(fmt::format("删除待补录账号 {}", a->str(0)));
    return Reply::no_content();
}

Reply candidates(Ctx& c) {
    auto& tx = c.tx();
    std::string q = svc::trim(c.query("q").value_or(""));
    // The LEFT JOINs keep accounts whose type or server is unset or unknown; their names come back
    // as empty strings.
    std::string sql =
        "SELECT a.id, a.number, a.login_account, COALESCE(t.name, ''), COALESCE(s.name, ''), a.status FROM "
        "game_accounts a LEFT JOIN game_account_types t ON t.game_id = a.game_id AND t.code = a.account_type LEFT "
        "JOIN game_servers s ON s.id = a.server_id WHERE a.tenant_id = ? AND a.account_status <> '作废号'";
    std::vector<svc::Param> p{c.tenant()};
    if (auto g = c.query("gameId"); g && !g->empty()) {
        sql += " AND a.game_id = ?";
        p.emplace_back(*g);
    }
    if (!q.empty()) {
        // The search text is normalised like a login, so it can match login_norm. The same pattern
        // is bound twice, once for the number and once for the login.
        auto like = svc::like_contains(accounts::normalise_login(q));
        sql += " AND (LOWER(a.number) LIKE ? ESCAPE '\\' OR a.login_norm LIKE ? ESCAPE '\\')";
        p.insert(p.end(), {like, like});
    }
    json::array items;
    for (auto& r : tx.query(sql + " ORDER BY a.created_at DESC, a.id LIMIT 20", p))
        items.push_back(json::object{{"id", r.str(0)},
                                     {"number", r.str(1)},
                                     {"loginAccount", r.str(2)},
                                     {"accountTypeName", r.str(3)},
                                     {"serverName", r.str(4)},
                                     {"status", r.str(5)}});
    return json::object{{"items", std::move(items)}};
}

}  // namespace

void register_distrib_schema(svc::Area& a) {
    // The defaults let existing rows be read like new ones: '[]' parses as an empty field list and
    // 'null' as no recommendation. The index matches the lookups by tenant, account and status
    // used when deriving issues.
    a.migration("trading-distrib-0001-issue-resolutions", R"SQL(
ALTER TABLE account_issues ADD COLUMN resolved_by TEXT NOT NULL DEFAULT '';
ALTER TABLE account_issues ADD COLUMN fields TEXT NOT NULL DEFAULT '[]';
ALTER TABLE account_issues ADD COLUMN recommend TEXT NOT NULL DEFAULT 'null';
CREATE INDEX account_issues_account_status ON account_issues (tenant_id, account_id, status);
)SQL");
}

void register_issue_resolutions(svc::Area& a) {
    a.get("/account-issues/accounts", candidates).perm("account.organize").tenant();
    a.post("/account-issues/keep-all", keep_all).perm("account.organize").tenant();
    a.post("/account-issues/fill", fill).perm("account.organize").tenant();
    // This path also has the shape of {id}/{action} below. The word "delete" is not an action that
    // issue_action accepts, so it depends on this route.
    a.post("/account-issues/{id}/delete", delete_account).perm("account.organize").tenant();
    a.post("/account-issues/{id}/{action}", issue_action).perm("account.organize").tenant().idempotent();
    a.job("trading.issue-sweep", std::chrono::hours(1), sweep);
}

// Entry point for other code that changed an account or its listings. It works in the caller's
// transaction and should run after the change, as it reads the current rows; organize_types is
// refreshed as well.
void derive_account_issues(Tx& tx, const std::string& tenant, const std::string& account_id) {
    derive_account(tx, tenant, account_id);
}

}  // namespace orv::trading
