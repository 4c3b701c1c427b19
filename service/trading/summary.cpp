// Figures of sales and recovery orders, the AccountSale answer, and the account
// row's mirror of its trading state.
#include "accounts/account_rules.hpp"
#include "trading/trading.hpp"

#include <fmt/format.h>

namespace orv::trading {

// Turns the cents columns of sale and account rows into payable, profit and settle figures, and
// renders them as JSON answers. A NULL amount stays absent all the way through instead of becoming
// zero, so an unknown price or cost never looks like a real 0. The figures are computed from a row
// on each call and are not kept in the sale row. The refresh at the end chains the other steps: it
// picks the account's current sale, serializes it with its figures, adds the recovery and open
// after-sale orders, and stores the result on the account row. It reads through the caller's
// transaction, so it has to run after the writes it should reflect.
std::optional<long long> opt_cents(const Row& r, const char* col) {
    auto i = r.index(col);
    if (r.null(i)) return std::nullopt;
    return r.i64(i);
}

std::string money_text(std::optional<long long> cents) { return cents ? accounts::format_money(*cents) : ""; }

// An unknown payable can never count as settled, whatever was paid, while a payable of 0 with
// nothing paid is equal and so already "已结算". With a payable of 10000 cents, 0 paid gives "待结算",
// 4000 "部分结算", 10000 "已结算" and 12000 "超额结算".
std::string settle_status_of(long long paid, std::optional<long long> payable) {
    if (!payable) return paid > 0 ? "部分结算" : "待结算";
    if (paid > *payable) return "超额结算";
    if (paid == *payable) return "已结算";
    return paid > 0 ? "部分结算" : "待结算";
}

// Example in cents: price 100000, fees 8000, refunded 10000, compensation 2000, cost 60000 and
// paid 50000 give a payable of 82000, a profit of 20000 and 32000 unsettled, "部分结算".
SaleFigures sale_figures(const Row& s, std::optional<long long> cost) {
    SaleFigures f;
    auto price = opt_cents(s, "sale_cents");
    // A price still marked "待确认" counts as unknown even when an amount is stored, so payable and
    // profit both stay absent.
    const bool priced = price && s.str("price_status") != "待确认";
    // Missing fees count as 0. The insurance fee is deducted only when the sale is insured and the
    // seller ("卖家") pays for it.
    const long long fees =
        opt_cents(s, "platform_fee_cents").value_or(0) + opt_cents(s, "consignment_fee_cents").value_or(0) +
        (s.boolean("insured") && s.str("insurance_payer") == "卖家" ? opt_cents(s, "insurance_fee_cents").value_or(0)
                                                                    : 0);
    const long long refunded = s.i64("refunded_cents");
    if (priced) {
        // Payable stops at 0 when fees and refunds exceed the price, but profit may go negative to
        // show a loss. Compensation lowers the profit only, not the payable.
        f.payable = std::max(0LL, *price - fees - refunded);
        if (cost) f.profit = *price - *cost - fees - refunded - s.i64("compensation_cents");
    }
    const long long paid = s.i64("paid_cents");
    // An overpayment leaves 0 unsettled, not a negative amount; the surplus shows only through the
    // settle status.
    f.unsettled = f.payable ? std::max(0LL, *f.payable - paid) : 0;
    f.settle_status = settle_status_of(paid, f.payable);
    return f;
}

namespace {

// Empty text leaves the key out, so a reader sees a missing field rather than "".
void put_text(json::object& o, const char* key, const std::string& v) {
    if (!v.empty()) o[key] = v;
}

}  // namespace

json::object sale_json(const Row& s, std::optional<long long> cost, bool has_cost) {
    json::object o;
    o["id"] = s.str("id");
    o["status"] = s.str("status");
    put_text(o, "listingId", s.str("listing_id"));
    put_text(o, "storeId", s.str("store_id"));
    put_text(o, "channelId", s.str("channel_id"));
    put_text(o, "channelName", s.str("channel_name"));
    put_text(o, "salePrice", money_text(opt_cents(s, "sale_cents")));
    put_text(o, "priceStatus", s.str("price_status"));
    put_text(o, "orderNo", s.str("order_no"));
    put_text(o, "orderNotes", s.str("order_notes"));
    put_text(o, "paymentMethod", s.str("payment_method"));
    put_text(o, "buyerContact", s.str("buyer_contact"));
    put_text(o, "selectionCode", s.str("selection_code"));
    put_text(o, "selectionEntryName", s.str("selection_entry_name"));
    o["installment"] = s.boolean("installment");
    put_text(o, "platformFee", money_text(opt_cents(s, "platform_fee_cents")));
    put_text(o, "consignmentFee", money_text(opt_cents(s, "consignment_fee_cents")));
    o["insured"] = s.boolean("insured");
    put_text(o, "insurancePayer", s.str("insurance_payer"));
    put_text(o, "insuranceFee", money_text(opt_cents(s, "insurance_fee_cents")));
    put_text(o, "receiptScreenshotId", s.str("receipt_screenshot_id"));
    put_text(o, "soldAt", s.str("sold_at"));
    put_text(o, "completedAt", s.str("completed_at"));
    put_text(o, "canceledAt", s.str("canceled_at"));
    put_text(o, "cancelReason", s.str("cancel_reason"));
    put_text(o, "returnedAt", s.str("returned_at"));
    o["refundedAmount"] = accounts::format_money(s.i64("refunded_cents"));
    auto refunds = accounts::parse_json(s.str("refunds"));
    // Text that does not parse, or parses to something other than an array, becomes an empty list,
    // so the key is present either way.
    o["refunds"] = refunds && refunds->is_array() ? refunds->get_array() : json::array();
    if (s.i64("compensation_cents")) o["compensationAmount"] = accounts::format_money(s.i64("compensation_cents"));
    auto f = sale_figures(s, cost);
    // Profit needs both a computable figure and has_cost, which lets a caller pass the cost and
    // still keep the profit out of the answer.
    if (f.profit && has_cost) o["profit"] = accounts::format_money(*f.profit);
    if (f.payable) o["payableAmount"] = accounts::format_money(*f.payable);
    o["paidAmount"] = accounts::format_money(s.i64("paid_cents"));
    o["settleStatus"] = f.settle_status;
    return o;
}

json::array settlements_json(Tx& tx, const std::string& tenant, const std::string& kind, const std::string& order_id,
                             bool with_amounts) {
    json::array out;
    // The id breaks ties between settlements with the same time, which keeps their order stable
    // between calls.
    for (const auto& r : tx.query("SELECT id, amount_cents, by_id, by_name, at, notes FROM settlements WHERE "
                                  "tenant_id = ? AND kind = ? AND order_id = ? ORDER BY at, id",
                                  {tenant, kind, order_id})) {
        json::object o{{"id", r.str("id")}, {"by", r.str("by_id")}, {"byName", r.str("by_name")}, {"at", r.str("at")}};
        // Without with_amounts the entries still appear with who, when and notes; only the sum is
        // left out.
        if (with_amounts) o["amount"] = accounts::format_money(r.i64("amount_cents"));
        if (!r.str("notes").empty()) o["notes"] = r.str("notes");
        out.push_back(std::move(o));
    }
    return out;
}

std::optional<Row> current_sale(Tx& tx, const std::string& tenant, const std::string& account_id,
                                const std::string& sale_listing_id) {
    // The lookup by listing does not filter on status, so it can return a canceled sale. The
    // fallback below skips canceled ones and also runs when the listing has no sale of this
    // account.
    if (!sale_listing_id.empty())
        if (auto r = tx.query_one("SELECT * FROM account_sales WHERE tenant_id = ? AND listing_id = ? AND account_id = "
                                  "? ORDER BY sold_at DESC, id DESC LIMIT 1",
                                  {tenant, sale_listing_id, account_id}))
            return r;
    return tx.query_one(
        "SELECT * FROM account_sales WHERE tenant_id = ? AND account_id = ? AND status <> '已取消' "
        "ORDER BY sold_at DESC, id DESC LIMIT 1",
        {tenant, account_id});
}

// Rebuilds the mirror from the source rows instead of adjusting it, so repeated calls are
// harmless. An unknown account id is ignored. The update leaves the row's version alone.
void refresh_trading_summary(Tx& tx, const std::string& account_id) {
    auto a = tx.query_one(
        "SELECT tenant_id, cost_cents, recovery_paid_cents, sale_listing_id, status, sold_at "
        "FROM game_accounts WHERE id = ?",
        {account_id});
    if (!a) return;
    const std::string tenant = a->str("tenant_id");
    auto cost = opt_cents(*a, "cost_cents");
    std::optional<std::string> sale_text;
    std::optional<long long> sale_price;
    std::optional<std::string> sold_at;
    if (auto s = current_sale(tx, tenant, account_id, a->str("sale_listing_id"))) {
        sale_text = json::serialize(sale_json(*s, cost, true));
        sale_price = opt_cents(*s, "sale_cents");
        if (!s->str("completed_at").empty()) sold_at = s->str("completed_at");
    }
    // Recovery order: payable is the cost price.
    const long long paid = a->i64("recovery_paid_cents");
    json::object ro;
    if (cost) ro["payableAmount"] = accounts::format_money(*cost);
    ro["paidAmount"] = accounts::format_money(paid);
    // With no cost price nothing can be called outstanding, so this reads 0 and the status depends
    // only on whether anything was paid. A cost of 30000 with 10000 paid gives 20000 unsettled.
    ro["unsettledAmount"] = accounts::format_money(cost ? std::max(0LL, *cost - paid) : 0);
    const std::string settle = settle_status_of(paid, cost);
    ro["settleStatus"] = settle;
    ro["settlements"] = settlements_json(tx, tenant, "recovery", account_id, true);
    std::optional<std::string> after_sale;
    // Only orders still in one of the two open states qualify; once the last one closes,
    // after_sale stays empty and the mirror is cleared by the update below.
    if (auto o = tx.query_one("SELECT * FROM after_sale_orders WHERE tenant_id = ? AND account_id = ? AND status IN "
                              "('未处理', '处理中') ORDER BY created_at DESC, id DESC LIMIT 1",
                              {tenant, account_id}))
        after_sale = json::serialize(after_sale_json(tx, *o));
    // A sold account keeps the time it was sold; other accounts follow the current sale.
    std::optional<std::string> keep_sold = sold_at ? sold_at : std::optional<std::string>{};
    tx.exec(
        "UPDATE game_accounts SET sale = ?, sale_price_cents = ?, sold_at = ?, recovery_order = ?, "
        "recovery_settle_status = ?, after_sale_order = ? WHERE id = ?",
        {svc::Param(sale_text), svc::Param(sale_price), svc::Param(keep_sold), json::serialize(ro), settle,
         svc::Param(after_sale), account_id});
}

}  // namespace orv::trading
