// GET /selection/stats: visits, entries, the most viewed accounts, the buyers'
// search terms and the deals that carry a selection code. This instance's
// buffered visits are written first, so its own counts show at once.
#include "selection/selection.hpp"

#include <fmt/format.h>

#include <map>

namespace orv::selection {

using svc::Ctx;
using svc::Reply;

namespace {

// The sign is printed apart from the digits because -5 / 100 is 0 in integer division and would
// lose it: -5 cents gives "-0.05", and 123456 gives "1234.56".
std::string money_text(long long cents) {
    return fmt::format("{}{}.{:02}", cents < 0 ? "-" : "", std::llabs(cents) / 100, std::llabs(cents) % 100);
}

// Keeps a NULL column as JSON null, so the caller can tell it from an empty text.
json::value opt_text(const svc::Row& r, std::size_t i) {
    return r.null(i) ? json::value(nullptr) : json::value(r.str(i));
}

// The entry parameter narrows the four totals, the account ranking and the deals. The today,
// lastAt and visitors figures, the per-entry table and the search terms cover the whole tenant
// whatever it says. An id that matches nothing gives zeros and empty lists, not an error.
Reply get_stats(Ctx& c) {
    // The flush writes in a transaction of its own and catches a failed write, so the statistics
    // still answer then, without the counts that were held back.
    flush_visits();
    auto& tx = c.tx();
    const auto& tenant = c.tenant();
    auto entry = c.query("entry").value_or("");
    std::optional<std::string> only;  // the entry id as stored ("" for the default link)
    // No value means no filter, while an empty text means the default link. Later code must
    // therefore test the optional itself and not whether its text is empty.
    if (!entry.empty()) only = entry == kDefaultEntryId ? std::string() : entry;
    auto today = svc::business_day(svc::Clock::now());

    json::object o;
    {
        // SUM over no rows is NULL, hence the COALESCE. An aggregate without GROUP BY always
        // yields one row, so the result is read without a check.
        std::string sql =
            "SELECT COALESCE(SUM(visits), 0), COALESCE(SUM(list_views), 0), COALESCE(SUM(detail_views), 0), "
            "COALESCE(SUM(copies), 0) FROM selection_visit_days WHERE tenant_id = ?";
        std::vector<svc::Param> params{tenant};
        if (only) {
            // The placeholders are filled by position, so the condition and its parameter are
            // added together, after the tenant.
            sql += " AND entry_id = ?";
            params.emplace_back(*only);
        }
        auto r = tx.query_one(sql, params);
        o["total"] = r->i64(0);
        o["list"] = r->i64(1);
        o["detail"] = r->i64(2);
        o["copy"] = r->i64(3);
        auto t = tx.query_one(
            "SELECT COALESCE(SUM(visits), 0), MAX(last_at) FROM selection_visit_days "
            "WHERE tenant_id = ? AND day = ?",
            {tenant, today});
        o["today"] = t->i64(0);
        auto last = tx.query_one("SELECT MAX(last_at) FROM selection_visit_days WHERE tenant_id = ?", {tenant});
        o["lastAt"] = last->null(0) ? json::value(nullptr) : json::value(last->str(0));
        // Unlike the aggregates above, this plain select finds no row for a tenant without a page,
        // which counts as 0 visitors.
        auto v = tx.query_one("SELECT visitors FROM selection_pages WHERE tenant_id = ?", {tenant});
        o["visitors"] = v ? v->i64(0) : 0;
    }

    // Per entry: the default link, the live entries, then deleted ones that still have deals.
    std::map<std::string, std::tuple<long long, long long, long long>> visits;  // entry -> visits, details, copies
    // The key is the stored entry id, so the default link's figures sit under the empty text.
    for (const auto& r :
         tx.query("SELECT entry_id, SUM(visits), SUM(detail_views), SUM(copies) FROM selection_visit_days "
                  "WHERE tenant_id = ? GROUP BY entry_id",
                  {tenant}))
        visits[r.str(0)] = {r.i64(1), r.i64(2), r.i64(3)};
    std::map<std::string, std::pair<long long, long long>> deals;  // entry -> deals, amount (cents)
    // The count takes in each deal with a code and an entry that is not canceled, but the amount
    // adds only completed and refunded ones. A completed deal of 10000 cents and an open one of
    // 5000 give 2 deals and "100.00".
    for (const auto& r :
         tx.query("SELECT selection_entry_id, COUNT(*), COALESCE(SUM(CASE WHEN status IN ('已完成', '已退款') "
                  "THEN sale_cents ELSE 0 END), 0) FROM account_sales WHERE tenant_id = ? AND selection_code <> '' "
                  "AND selection_entry_id IS NOT NULL AND canceled_at IS NULL AND status <> '已取消' "
                  "GROUP BY selection_entry_id",
                  {tenant}))
        deals[r.str(0)] = {r.i64(1), r.i64(2)};
    json::array entries;
    // Takes the id to show and the stored key apart, because they differ for the default link. An
    // entry without visits or deals still gets its row, filled with zeros.
    auto entry_row = [&](const std::string& id, const std::string& stored, const std::string& name, long long rate) {
        auto [vi, de, co] = visits.count(stored) ? visits[stored] : std::tuple<long long, long long, long long>{};
        auto [n, amount] = deals.count(stored) ? deals[stored] : std::pair<long long, long long>{};
        entries.push_back(json::object{{"id", id},
                                       {"name", name},
                                       {"rate", rate},
                                       {"visits", vi},
                                       {"details", de},
                                       {"copies", co},
                                       {"deals", n},
                                       {"dealAmount", money_text(amount)}});
    };
    entry_row(std::string(kDefaultEntryId), "", std::string(kDefaultEntryName), 100);
    for (const auto& r :
         tx.query("SELECT id, name, rate FROM selection_entries WHERE tenant_id = ? AND deleted_at IS NULL "
                  "ORDER BY position, created_at, id",
                  {tenant}))
        entry_row(r.str(0), r.str(0), r.str(1), r.i64(2));
    // A deleted entry is listed only when it has a counted deal; visits alone do not bring it
    // back. Its own name is replaced by the common one for deleted entries.
    for (const auto& r :
         tx.query("SELECT id, rate FROM selection_entries WHERE tenant_id = ? AND deleted_at IS NOT NULL "
                  "ORDER BY deleted_at, id",
                  {tenant}))
        if (deals.count(r.str(0))) entry_row(r.str(0), r.str(0), std::string(kDeletedEntryName), r.i64(1));
    o["entries"] = std::move(entries);

    // The account ranking.
    json::array accounts;
    // Without a filter this reads the "*" rows, which write_events keeps beside the per-entry
    // rows, so nothing is summed here. The inner join drops statistics whose account no longer
    // exists, and the left join keeps accounts without a game.
    for (const auto& r :
         tx.query("SELECT s.account_id, a.number, COALESCE(g.name, ''), a.status, a.product_title, s.views, s.copies, "
                  "s.today_day, s.today_views, s.visitors, s.last_at FROM selection_account_stats s "
                  "JOIN game_accounts a ON a.id = s.account_id AND a.tenant_id = s.tenant_id "
                  "LEFT JOIN games g ON g.id = a.game_id WHERE s.tenant_id = ? AND s.entry_id = ? "
                  "ORDER BY s.views DESC, s.copies DESC, a.number LIMIT 200",
                  {tenant, only ? *only : std::string("*")})) {
        json::object a{{"id", r.str(0)},    {"number", r.str(1)}, {"gameName", r.str(2)}, {"status", r.str(3)},
                       {"title", r.str(4)}, {"views", r.i64(5)},  {"copies", r.i64(6)}};
        // Account visitors are counted only on the "*" row; write_events adds 0 to them on the
        // per-entry rows. These three fields are therefore left out when an entry is chosen.
        if (!only) {
            // The stored count belongs to the day beside it and is not reset at midnight. A row
            // last viewed yesterday still holds yesterday's number, so it must show 0 today.
            a["today"] = r.str(7) == today ? r.i64(8) : 0;
            a["visitors"] = r.i64(9);
            a["lastAt"] = r.str(10).empty() ? json::value(nullptr) : json::value(r.str(10));
        }
        accounts.push_back(std::move(a));
    }
    o["accounts"] = std::move(accounts);

    // Search terms with their last seven days.
    std::vector<std::string> days;
    // Runs from six days ago to today, oldest first. The first day is also the lower bound of the
    // next query, and the order becomes that of each trend.
    for (int i = 6; i >= 0; --i) days.push_back(svc::business_day(svc::Clock::now() - std::chrono::hours(24 * i)));
    std::map<std::tuple<std::string, std::string>, std::map<std::string, long long>> by_day;
    for (const auto& r : tx.query("SELECT game_id, term, day, count FROM selection_search_days WHERE tenant_id = ? AND "
                                  "day >= ?",
                                  {tenant, days.front()}))
        by_day[{r.str(0), r.str(1)}][r.str(2)] = r.i64(3);
    json::array searches;
    for (const auto& r : tx.query("SELECT t.game_id, COALESCE(g.name, ''), t.term, t.count, t.last_at "
                                  "FROM selection_search_terms t LEFT JOIN games g ON g.id = t.game_id "
                                  "WHERE t.tenant_id = ? ORDER BY t.count DESC, t.last_at DESC LIMIT 100",
                                  {tenant})) {
        json::array trend;
        // A term without recent searches gets an empty map here and so seven zeros. One searched
        // four times, all today, gives 0, 0, 0, 0, 0, 0, 4.
        auto& counts = by_day[{r.str(0), r.str(2)}];
        for (const auto& d : days) trend.emplace_back(counts.count(d) ? counts[d] : 0);
        searches.push_back(json::object{{"gameId", r.str(0)},
                                        {"gameName", r.str(1)},
                                        {"term", r.str(2)},
                                        {"count", r.i64(3)},
                                        {"trend", std::move(trend)},
                                        {"lastAt", r.str(4)}});
    }
    o["searches"] = std::move(searches);

    // Deals that carry a selection code.
    std::string sql =
        "SELECT s.account_id, COALESCE(a.number, ''), COALESCE(g.name, ''), s.selection_entry_name, s.selection_code, "
        "s.sale_cents, s.sold_at, s.completed_at FROM account_sales s "
        "LEFT JOIN game_accounts a ON a.id = s.account_id AND a.tenant_id = s.tenant_id "
        "LEFT JOIN games g ON g.id = a.game_id "
        "WHERE s.tenant_id = ? AND s.selection_code <> '' AND s.canceled_at IS NULL AND s.status <> '已取消'";
    std::vector<svc::Param> params{tenant};
    if (only) {
        sql += " AND s.selection_entry_id = ?";
        params.emplace_back(*only);
    }
    // The id settles equal sale times, so the order and the cut at 500 rows stay the same from
    // call to call.
    sql += " ORDER BY s.sold_at DESC, s.id DESC LIMIT 500";
    json::array sales;
    // A missing price stays null, so it is not mistaken for a sale at "0.00".
    for (const auto& r : tx.query(sql, params))
        sales.push_back(
            json::object{{"accountId", r.str(0)},
                         {"number", r.str(1)},
                         {"gameName", r.str(2)},
                         {"entryName", r.str(3)},
                         {"code", r.str(4)},
                         {"salePrice", r.null(5) ? json::value(nullptr) : json::value(money_text(r.i64(5)))},
                         {"soldAt", r.str(6)},
                         {"completedAt", opt_text(r, 7)}});
    o["sales"] = std::move(sales);
    return o;
}

}  // namespace

// The handler reads the tenant for its queries, so the route is declared with tenant() beside the
// permission.
void register_stats(svc::Area& a) { a.get("/selection/stats", get_stats).perm("selection.view").tenant(); }

}  // namespace orv::selection
