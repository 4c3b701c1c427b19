// The operator's view of every tenant's game accounts with their store
// records, and the reset of one account to its initial state (for testing).
#include "accounts/account_store.hpp"
#include "core/rows.hpp"
#include "stores/store_rules.hpp"
#include "stores/stores_area.hpp"

#include <fmt/format.h>

namespace orv::stores {

using svc::Ctx;
using svc::Reply;

namespace {

// The values the status filter accepts; another value is refused instead of giving an empty list.
const std::vector<std::string> kStatuses{"待上架", "已上架", "出售中", "已售出"};

// Lists accounts across tenants, since the tenant is just an optional filter here. The filters
// build one WHERE text and one parameter list, which the count and the page query share so that
// total and rows agree.
Reply list_platform_accounts(Ctx& c) {
    auto& tx = c.tx();
    auto paging = c.paging(100);
    // The condition that is true for every row lets each filter below append " AND ..." without
    // knowing whether it is the first.
    std::string where = " WHERE 1 = 1";
    std::vector<svc::Param> params;
    if (auto k = c.query("keyword"); k && !svc::trim(*k).empty()) {
        auto like = svc::like_contains(svc::trim(*k));
        where += " AND (LOWER(a.number) LIKE LOWER(?) ESCAPE '\\' OR LOWER(a.login_account) LIKE LOWER(?) ESCAPE '\\')";
        // The pattern goes in twice because the condition has two placeholders, one for the number
        // and one for the login. Parameters are bound by position, so each filter must add its
        // values together with its SQL.
        params.insert(params.end(), {like, like});
    }
    if (auto t = c.query("tenantId"); t && !t->empty()) {
        where += " AND a.tenant_id = ?";
        params.emplace_back(*t);
    }
    if (auto g = c.query("gameId"); g && !g->empty()) {
        where += " AND a.game_id = ?";
        params.emplace_back(*g);
    }
    if (auto s = c.query("status"); s && !s->empty()) {
        if (std::find(kStatuses.begin(), kStatuses.end(), *s) == kStatuses.end())
            svc::bad_request("状态取值无效", "INVALID_QUERY");
        where += " AND a.status = ?";
        params.emplace_back(*s);
    }
    // The filters name only columns of game_accounts, so the count can do without the joins. A
    // filter on a joined table would need that join here too.
    long long total = tx.query_one("SELECT COUNT(*) FROM game_accounts a" + where, params)->i64(0);
    auto page_params = params;
    page_params.emplace_back(paging.limit());
    page_params.emplace_back(paging.offset());
    // LEFT JOINs keep an account whose tenant, game or server record is gone, with an empty name;
    // an unknown account type shows its code instead. The columns are read by position below, so
    // their order matters. The id settles ties in updated_at and keeps the pages stable.
    auto rows = tx.query(
        "SELECT a.tenant_id, COALESCE(t.name, ''), a.id, a.number, COALESCE(g.name, ''), COALESCE(g.icon_url, ''), "
        "COALESCE(at.name, a.account_type), COALESCE(s.name, ''), a.login_account, a.status, a.account_status, "
        "a.updated_at FROM game_accounts a LEFT JOIN tenants t ON t.id = a.tenant_id LEFT JOIN games g ON g.id = "
        "a.game_id LEFT JOIN game_account_types at ON at.game_id = a.game_id AND at.code = a.account_type LEFT JOIN "
        "game_servers s ON s.id = a.server_id" +
            where + " ORDER BY a.updated_at DESC, a.id LIMIT ? OFFSET ?",
        page_params);
    json::array items;
    for (auto& r : rows) {
        const std::string id = r.str(2);
        // Runs one count for this account; the SQL must have exactly one placeholder. It is called
        // four times per row, so the page size bounds the number of extra queries.
        auto count = [&](const std::string& sql) { return tx.query_one(sql, {id})->i64(0); };
        json::object o;
        o["tenantId"] = r.str(0);
        o["tenantName"] = r.str(1);
        o["id"] = id;
        o["number"] = r.str(3);
        o["gameName"] = r.str(4);
        o["gameIconUrl"] = r.str(5);
        o["accountTypeName"] = r.str(6);
        o["serverName"] = r.str(7);
        // The login leaves this route masked only.
        o["loginAccount"] = mask_login(r.str(8));
        o["status"] = r.str(9);
        o["accountStatus"] = r.str(10);
        o["listingCount"] = count("SELECT COUNT(*) FROM account_listings WHERE account_id = ?");
        // A task can hold several items for the same account, so tasks are counted and not items.
        o["taskCount"] = count("SELECT COUNT(DISTINCT task_id) FROM platform_task_items WHERE account_id = ?");
        o["profileScreenshotCount"] =
            count("SELECT COUNT(*) FROM account_screenshots WHERE account_id = ? AND purpose = 'platform_profile'");
        // These three statuses are what counts as active. reset_account() uses the same set to
        // decide which tasks it must leave alone, so the two lists have to change together.
        o["activeTaskCount"] = count(
            "SELECT COUNT(DISTINCT i.task_id) FROM platform_task_items i JOIN platform_tasks t ON t.id = i.task_id "
            "WHERE i.account_id = ? AND t.status IN ('排队', '执行中', '等待平台')");
        o["updatedAt"] = r.str(11);
        items.push_back(std::move(o));
    }
    // The choices for the tenant and game filters. They are read without the current filters, so
    // picking one tenant does not empty the list of the others.
    json::array tenants, games;
    for (auto& r : tx.query("SELECT id, name FROM tenants ORDER BY name, id", {}))
        tenants.push_back(json::object{{"id", r.str(0)}, {"name", r.str(1)}});
    for (auto& r : tx.query("SELECT id, name FROM games ORDER BY name, id", {}))
        games.push_back(json::object{{"id", r.str(0)}, {"name", r.str(1)}});
    auto out = svc::paged(std::move(items), total);
    out["tenants"] = std::move(tenants);
    out["games"] = std::move(games);
    return out;
}

// Without clearTasks in the body the tasks of the account are kept.
struct ResetBody {
    bool clearTasks = false;
};
BOOST_DESCRIBE_STRUCT(ResetBody, (), (clearTasks))

Reply reset_account(Ctx& c) {
    auto b = c.read<ResetBody>();
    auto& tx = c.tx();
    const std::string tenant = c.param("tenantId"), id = c.param("id");
    // The account must match both the tenant and the id of the path, so an id paired with the
    // wrong tenant is reported as not found.
    auto a = tx.query_one(
        "SELECT a.number, a.account_status, a.game_id, a.login_norm, COALESCE(t.name, '') FROM game_accounts a "
        "LEFT JOIN tenants t ON t.id = a.tenant_id WHERE a.tenant_id = ? AND a.id = ?",
        {tenant, id});
    if (!a) svc::not_found("账号不存在");
    const std::string number = a->str(0), tenant_name = a->str(4);
    // Back in stock, the account must not collide with another in-stock account of the same login.
    auto other = tx.query_one(
        "SELECT number FROM game_accounts WHERE tenant_id = ? AND game_id = ? AND login_norm = ? AND id <> ? AND "
        "account_status <> '作废号' AND status <> '已售出' AND COALESCE(recovery_status, '') <> '已退还'",
        {tenant, a->str(2), a->str(3), id});
    // Checked before the first write. Void, sold and returned accounts do not block the reset, as
    // they are not in stock.
    if (other) svc::conflict(fmt::format("同一游戏账号已有在库账号 {}，不能复位", other->str(0)));

    // The number of deleted rows goes into the answer. Screenshots with another purpose than
    // platform_profile stay.
    long long listings = tx.exec("DELETE FROM account_listings WHERE tenant_id = ? AND account_id = ?", {tenant, id});
    long long screenshots = tx.exec(
        "DELETE FROM account_screenshots WHERE tenant_id = ? AND account_id = ? AND purpose = 'platform_profile'",
        {tenant, id});
    const std::string now = svc::now_iso();
    // Clears what listing, sale, after-sale, voiding and merging left on the account, so that no
    // old state outlives the new status. The version goes up, so a reader holding the earlier
    // version can tell that the record has changed.
    tx.exec(
        "UPDATE game_accounts SET status = '待上架', account_status = '正常', problem_reason = '', void_reason = '', "
        "void_source = '', merged_into = '', listed_at = NULL, sold_at = NULL, sale = NULL, sale_listing_id = '', "
        "sale_price_cents = NULL, pending_delist_channel_ids = '[]', scheduled_listing = NULL, after_sale_order = NULL, "
        "version = version + 1, updated_at = ? WHERE tenant_id = ? AND id = ?",
        {now, tenant, id});
    long long tasks = 0;
    if (b.clearTasks) {
        // Only tasks that are no longer active are taken; an active one keeps its items even when
        // clearTasks is set.
        auto finished = tx.query(
            "SELECT DISTINCT i.task_id FROM platform_task_items i JOIN platform_tasks t ON t.id = i.task_id WHERE "
            "i.tenant_id = ? AND i.account_id = ? AND t.status NOT IN ('排队', '执行中', '等待平台')",
            {tenant, id});
        for (auto& r : finished) {
            tx.exec("DELETE FROM platform_task_items WHERE task_id = ? AND account_id = ?", {r.str(0), id});
            // A task may cover other accounts too. If it held items for two accounts, it loses
            // this one's and stays; only a task left without items is deleted, together with its
            // subtasks. The tasks figure therefore counts tasks removed entirely, not tasks
            // touched.
            if (!tx.query_one("SELECT 1 FROM platform_task_items WHERE task_id = ? LIMIT 1", {r.str(0)})) {
                tx.exec("DELETE FROM platform_subtasks WHERE task_id = ?", {r.str(0)});
                tx.exec("DELETE FROM platform_tasks WHERE id = ?", {r.str(0)});
                ++tasks;
            }
        }
    }
    // The history entry uses the same timestamp as the account's updated_at. Its earlier value is
    // left empty, so the status before the reset cannot be read from it.
    tx.exec(
        "INSERT INTO account_changes (id, tenant_id, account_id, field, label, before_value, after_value, source, "
        "reason, operator_id, operator_name, created_at) VALUES (?, ?, ?, 'status', '状态', '', '待上架', '平台复位', "
        "'复位账号', ?, ?, ?)",
        {svc::new_id(), tenant, id, c.identity().actor_id, c.identity().display_name, now});
    accounts::stock_start_written(tx, {id});  // back in stock: the statistics spans follow
    // A platform entry that names the tenant it concerns.
    const auto& who = c.identity();
    // The entry falls back to the username when the operator has no display name.
    svc::write_oplog(tx, "platform", tenant, who.actor_id, who.display_name.empty() ? who.username : who.display_name,
                     fmt::format("复位账号 {}（{}）", number, tenant_name), "success", c.ip());
    return json::object{
        {"listings", listings}, {"screenshots", screenshots}, {"clearTasks", b.clearTasks}, {"tasks", tasks}};
}

}  // namespace

// Both routes are platform routes, with separate permissions for viewing and for resetting. The
// reset takes its tenant from the path, not from the caller.
void register_platform_accounts(svc::Area& a) {
    a.get("/saas/platform-accounts", list_platform_accounts).perm("platform.accounts.view").platform();
    a.post("/saas/platform-accounts/{tenantId}/{id}/actions/reset", reset_account)
        .perm("platform.accounts.manage")
        .platform();
}

}  // namespace orv::stores
