// GET "/statistics/report/sales": the sales counted in salesCount for the range, newest
// deal first, 50 per page, for administrators holding statistics.view.
#include "core/contract.gen.hpp"
#include "statistics/cache.hpp"
#include "statistics/engine.hpp"
#include "statistics/report.hpp"
#include "statistics/statistics.hpp"

namespace orv::statistics {

namespace {

constexpr long long kPageSize = 50;

// NULL comes back as nullopt and not as 0, so an amount that was not recorded stays apart from a
// real zero. sale_row() leaves the field out in that case.
std::optional<long long> cents_of(const svc::Row& r, const char* col) {
    const auto i = r.index(col);
    if (r.null(i)) return std::nullopt;
    return r.i64(i);
}

Reply get_sales(Ctx& c) {
    // Checked before the query is read, so a caller who is not an administrator is refused
    // whatever the parameters hold.
    require_sales_detail(c);
    auto q = read_query(c, {.granularity = true, .page = true});
    const std::string& tenant = c.tenant();
    const bool has_cost = c.can("account.cost");
    svc::Tx& tx = c.tx();
    snapshot_reads(tx);
    // The granularity changes nothing here.
    q.granularity = Granularity::day;
    return Reply::json_text(
        200,
        cached_answer(tx, {"sales", tenant, q.key(), has_cost, q.end > svc::now_iso()}, [&](svc::Tx& t) -> json::value {
            auto sel = sales_select(t, tenant, q);
            // Wraps the bare select, before ORDER BY and LIMIT are added, so total covers the
            // whole range and not just this page.
            auto count = t.query_one("SELECT COUNT(*) FROM (" + sel.sql + ") x", sel.params);
            auto names = store_names(t, tenant);
            // The two extra values belong to the LIMIT and OFFSET placeholders that only the page
            // query has, hence the copy. Pages start at 1: page 3 skips (3 - 1) * 50 = 100 sales.
            auto params = sel.params;
            params.emplace_back(kPageSize);
            params.emplace_back((q.page - 1) * kPageSize);
            json::array rows;
            // The id breaks ties between sales completed at the same moment. Without it their
            // order could differ between two requests, and a sale could show on two pages or on
            // none.
            for (const auto& r : t.query(sel.sql + " ORDER BY s.completed_at DESC, s.id DESC "
                                                   "LIMIT ? OFFSET ?",
                                         params))
                rows.push_back(sale_row(r, names));
            return json::object{{"rows", std::move(rows)},
                                {"total", count ? count->i64(0) : 0},
                                {"page", q.page},
                                {"pageSize", kPageSize}};
        }));
}

}  // namespace

// Tests the administrator half of the rule only; statistics.view is demanded by the route in
// register_sales_detail(). Another route that calls this has to ask for that permission itself.
void require_sales_detail(Ctx& c) {
    if (!c.identity().is_admin) svc::forbidden();
}

SalesSelect sales_select(svc::Tx& tx, const std::string& tenant_id, const StatisticsQuery& q) {
    const Filter f = make_filter(tx, tenant_id, q);
    SalesSelect s;
    // Parameters are bound by position. These three match the first placeholders of the WHERE
    // clause, and the filter calls below must run in the order in which their SQL is appended.
    s.params = {tenant_id, q.start, q.end};
    std::string cond = f.account_sql(s.params, false);
    cond += f.seller_sql(s.params);
    // The range is half open: a sale completed exactly at q.end belongs to the next range.
    // Refunded sales stay in the list. A sale whose game is gone is kept with an empty game name,
    // because games is a LEFT JOIN.
    s.sql =
        "SELECT s.id, a.number, COALESCE(g.name, '') AS game_name, s.store_id, s.order_no, a.acquired_at, "
        "a.stocked_at, a.created_at AS account_created_at, s.sold_at, s.completed_at, a.cost_cents, s.sale_cents, "
        "s.price_status, s.platform_fee_cents, s.consignment_fee_cents, s.insured, s.insurance_payer, "
        "s.insurance_fee_cents FROM account_sales s JOIN game_accounts a ON a.id = s.account_id LEFT JOIN games g ON "
        "g.id = a.game_id WHERE s.tenant_id = ? AND s.completed_at >= ? AND s.completed_at < ? AND s.status IN "
        "('已完成', '已退款') AND " +
        cond;
    return s;
}

json::object sale_row(const svc::Row& r, const std::map<std::string, std::string>& names) {
    json::object o;
    o["id"] = r.str("id");
    o["number"] = r.str("number");
    o["game"] = r.str("game_name");
    // A sale without a store is shown under the selection page's entry of the name map. An id that
    // the map lacks is labelled as a deleted store.
    const std::string store = r.str("store_id").empty() ? kSelectionStoreId : r.str("store_id");
    auto n = names.find(store);
    o["store"] = n == names.end() ? "已删除店铺" : n->second;
    o["orderNo"] = r.str("order_no");
    // The intake time is the first one filled in: acquired, then stocked, then the creation of the
    // account record.
    std::string intake = r.str("acquired_at");
    if (intake.empty()) intake = r.str("stocked_at");
    if (intake.empty()) intake = r.str("account_created_at");
    o["intakeAt"] = intake;
    o["soldAt"] = r.str("sold_at");
    o["completedAt"] = r.str("completed_at");
    const auto cost = cents_of(r, "cost_cents");
    auto price = cents_of(r, "sale_cents");
    // A pending price is dropped even if the column holds an amount, so neither price nor profit
    // is given for it.
    if (r.str("price_status") == kPricePending) price.reset();
    const auto platform = cents_of(r, "platform_fee_cents");
    const auto consignment = cents_of(r, "consignment_fee_cents");
    const auto insurance_fee = cents_of(r, "insurance_fee_cents");
    const bool insured = r.boolean("insured");
    const std::string payer = r.str("insurance_payer");
    if (cost) o["cost"] = money_text(*cost);
    if (price) o["price"] = money_text(*price);
    if (platform) o["platformFee"] = money_text(*platform);
    if (consignment) o["consignmentFee"] = money_text(*consignment);
    o["insurance"] = !insured ? "无" : payer == "买家" ? "买家承担" : payer == "卖家" ? "卖家承担" : "承担方待确认";
    if (insurance_fee) o["insuranceFee"] = money_text(*insurance_fee);
    // Fees that are not recorded count as zero here. The insurance fee counts only if the sale is
    // insured and the seller pays it; a fee borne by the buyer still shows as insuranceFee but
    // does not lower the profit.
    const long long seller_fees =
        platform.value_or(0) + consignment.value_or(0) + (insured && payer == "卖家" ? insurance_fee.value_or(0) : 0);
    o["sellerFees"] = money_text(seller_fees);
    const bool determined = !insured || payer == "买家" || payer == "卖家";
    // Profit needs a known price, a known cost and a settled insurance payer. With price 500.00,
    // cost 300.00, platform fee 25.00 and seller-paid insurance 10.00, it is 50000 - 30000 - 3500
    // = 16500 cents, "165.00".
    if (price && cost && determined) o["profit"] = money_text(*price - *cost - seller_fees);
    return o;
}

void register_sales_detail(svc::Area& a) {
    a.get("/statistics/report/sales", get_sales).perm("statistics.view").tenant();
}

}  // namespace orv::statistics
