// The trading area's inner parts (see trading.cpp); other areas use listing_store.hpp.
#pragma once

#include "core/context.hpp"
#include "trading/listing_store.hpp"

#include <optional>
#include <string>
#include <vector>

namespace orv::trading {

using svc::Ctx;
using svc::Reply;
using svc::Row;
using svc::Tx;

void register_schema(svc::Area& a);
void register_listing_routes(svc::Area& a);
void register_lifecycle(svc::Area& a);
void register_sales(svc::Area& a);
void register_settlement(svc::Area& a);
void register_after_sale(svc::Area& a);

// ---- reading rows
std::optional<long long> opt_cents(const Row& r, const char* col);
std::string money_text(std::optional<long long> cents);  // "" when absent

// ---- figures of a sales order
struct SaleFigures {
    std::optional<long long> payable;  // what the tenant receives; absent while the price is unknown
    std::optional<long long> profit;   // absent while price or cost is unknown
    long long unsettled = 0;
    std::string settle_status;
};
SaleFigures sale_figures(const Row& sale, std::optional<long long> cost_cents);
// "待结算", "部分结算", "已结算", "超额结算" from what was paid against the payable.
std::string settle_status_of(long long paid, std::optional<long long> payable);

// The AccountSale answer of an `account_sales` row (selected with *).
json::object sale_json(const Row& sale, std::optional<long long> cost_cents, bool has_cost);
// The settlements of an order, oldest first: [{id, amount, by, byName, at, notes}].
json::array settlements_json(Tx& tx, const std::string& tenant_id, const std::string& kind,
                             const std::string& order_id, bool with_amounts);

// ---- sale states
inline constexpr const char* kSaleOpen = "处理中";
inline constexpr const char* kSaleDone = "已完成";
inline constexpr const char* kSaleRefunded = "已退款";
inline constexpr const char* kSaleCanceled = "已取消";

// The account's current sale row: the sale of its sale listing, else the newest uncancelled one.
std::optional<Row> current_sale(Tx& tx, const std::string& tenant_id, const std::string& account_id,
                                const std::string& sale_listing_id);

// The after-sale order answer of a row (selected with *), with the account's number and names.
json::object after_sale_json(Tx& tx, const Row& o);

}  // namespace orv::trading
