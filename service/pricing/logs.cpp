// GET /auto-pricing/logs: every automatic price change, newest first, with its
// store lines; and the hook that writes a failed platform push into its line.
#include "pricing/pricing.hpp"
#include "tasks/engine.hpp"

#include <fmt/format.h>

#include <map>

namespace orv::pricing {

using svc::Ctx;
using svc::Reply;

namespace {

// Builds one WHERE text and its parameters side by side, then uses them for both the total and the
// page. Each condition must add its placeholders and its parameters in the same order, or the
// values land in the wrong places.
Reply list_logs(Ctx& c) {
    auto& tx = c.tx();
    auto paging = c.paging(100);
    std::string where = "p.tenant_id = ?";
    std::vector<svc::Param> params{c.tenant()};
    auto keyword = svc::trim(c.query("keyword").value_or(""));
    if (!keyword.empty()) {
        // An account number, whole ("A00012") or by its digits ("12"): the accounts first.
        std::vector<std::string> ids;
        // Only ASCII letters are raised, so "a00012" finds "A00012"; other characters are compared
        // as typed.
        std::string upper = keyword;
        for (auto& ch : upper)
            if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
        std::string digits = keyword.find_first_not_of("0123456789") == std::string::npos ? keyword : "";
        // A keyword of digits alone is also tried as the sequence number: "12" and "00012" both
        // search for 12. Beyond 15 digits only the full number is compared, which keeps stoll well
        // inside the range of long long.
        auto rows =
            digits.empty() || digits.size() > 15
                ? tx.query("SELECT id FROM game_accounts WHERE tenant_id = ? AND number = ?", {c.tenant(), upper})
                : tx.query("SELECT id FROM game_accounts WHERE tenant_id = ? AND (number = ? OR number_seq = ?)",
                           {c.tenant(), upper, std::stoll(digits)});
        for (const auto& r : rows) ids.push_back(r.str(0));
        // No account matches, so no change can. Leaving here also avoids an empty "IN ()" list in
        // the SQL.
        if (ids.empty()) return json::object{{"items", json::array()}, {"total", 0}};
        std::string in;
        for (const auto& id : ids) {
            in += in.empty() ? "?" : ", ?";
            params.emplace_back(id);
        }
        where += " AND p.account_id IN (" + in + ")";
    }
    // Turns a day into the moment it starts in business time; text that is no valid day ends the
    // request.
    auto day_start = [&](const std::string& day) {
        auto t = svc::business_day_start(day);
        if (!t) svc::bad_request("日期格式无效", "INVALID_QUERY");
        return *t;
    };
    if (auto from = c.query("from"); from && !from->empty()) {
        where += " AND p.created_at >= ?";
        params.emplace_back(svc::iso_utc(day_start(*from)));
    }
    if (auto to = c.query("to"); to && !to->empty()) {
        where += " AND p.created_at < ?";
        // The end day is included: its start plus 24 hours is an exclusive bound. The same day in
        // "from" and "to" therefore selects that whole day.
        params.emplace_back(svc::iso_utc(day_start(*to) + std::chrono::hours(24)));
    }
    // Counted with the filters alone. The page limits go into a copy of the parameters, since this
    // query has no placeholders for them.
    auto total = tx.query_one("SELECT COUNT(*) FROM price_changes p WHERE " + where, params)->i64(0);
    auto page_params = params;
    page_params.emplace_back(paging.limit());
    page_params.emplace_back(paging.offset());
    // The id breaks ties between changes of the same moment, so that rows do not switch places
    // between two pages.
    auto rows = tx.query(
        "SELECT p.id, p.number, p.game_name, p.old_cents, p.new_cents, p.source, p.operator_name, p.created_at, "
        "p.account_id FROM price_changes p WHERE " +
            where + " ORDER BY p.created_at DESC, p.id DESC LIMIT ? OFFSET ?",
        page_params);
    // Store lines grouped by change id, fetched with one query for the whole page instead of one
    // per change. An empty page skips the query, as its IN list would be empty.
    std::map<std::string, json::array> stores;
    if (!rows.empty()) {
        std::string in;
        std::vector<svc::Param> ids;
        for (const auto& r : rows) {
            in += in.empty() ? "?" : ", ?";
            ids.emplace_back(r.str(0));
        }
        for (const auto& s : tx.query("SELECT change_id, store_id, store_name, old_quote_cents, new_quote_cents, error "
                                      "FROM price_change_stores WHERE change_id IN (" +
                                          in + ") ORDER BY change_id, store_name, store_id",
                                      ids))
            stores[s.str(0)].push_back(json::object{{"storeId", s.str(1)},
                                                    {"storeName", s.str(2)},
                                                    {"oldQuote", s.null(3) ? "" : money_text(s.i64(3))},
                                                    {"newQuote", s.null(4) ? "" : money_text(s.i64(4))},
                                                    {"error", s.str(5)}});
    }
    json::array items;
    // Keeps the order of the page query; the map only supplies the store lines. A change without
    // any gets an empty array.
    for (const auto& r : rows)
        items.push_back(json::object{{"id", r.str(0)},
                                     {"accountId", r.str(8)},
                                     {"number", r.str(1)},
                                     {"gameName", r.str(2)},
                                     {"oldPrice", money_text(r.i64(3))},
                                     {"newPrice", money_text(r.i64(4))},
                                     {"stores", stores.count(r.str(0)) ? stores[r.str(0)] : json::array()},
                                     {"source", r.str(5)},
                                     {"operator", r.str(6)},
                                     {"createdAt", r.str(7)}});
    return json::object{{"items", std::move(items)}, {"total", total}};
}

}  // namespace

void register_logs(svc::Area& a) {
    a.get("/auto-pricing/logs", list_logs).perm("auto-pricing.view").tenant();
    // A store's price push is known to fail only after the run: its log line then shows why.
    tasks_area::on_item_result("更新商品", [](svc::Tx& tx, const tasks_area::ItemResult& r) {
        // Other results leave the line as it is.
        if (r.status != "失败") return;
        // The task item id links the result to its store line; an item without a line updates
        // nothing. An empty message is replaced by a general text, because an empty error in the
        // log would not show that the push failed.
        tx.exec("UPDATE price_change_stores SET error = ? WHERE task_item_id = ? AND tenant_id = ?",
                {r.message.empty() ? std::string("店铺报价更新失败") : r.message, r.item.id, r.item.tenant_id});
    });
}

}  // namespace orv::pricing
