// The trading area's inner parts (see trading.cpp); other areas use listing_store.hpp.
#pragma once

#include "accounts/account_store.hpp"
#include "core/context.hpp"
#include "core/rows.hpp"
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

// The AccountSale answer of an `account_sales` row (selected with *). `order_figures` adds the
// sales order's payable, paid and settle status (left out of the account row's mirror, which a
// settlement then does not touch).
json::object sale_json(const Row& sale, std::optional<long long> cost_cents, bool has_cost, bool order_figures = true);
// The settlements of an order, oldest first: [{id, amount, by, byName, at, notes}].
json::array settlements_json(Tx& tx, const std::string& tenant_id, const std::string& kind, const std::string& order_id,
                             bool with_amounts);

// ---- sale states
inline constexpr const char* kSaleOpen = "处理中";
inline constexpr const char* kSaleDone = "已完成";
inline constexpr const char* kSaleRefunded = "已退款";
inline constexpr const char* kSaleCanceled = "已取消";

// A state word after "已" in a message: "已退款" reads "退款" ("销售单已退款").
inline std::string state_word(const std::string& s) { return s.rfind("已", 0) == 0 ? s.substr(3) : s; }

// The account's current sale row: the sale of its sale listing, else the newest uncancelled one.
std::optional<Row> current_sale(Tx& tx, const std::string& tenant_id, const std::string& account_id,
                                const std::string& sale_listing_id);

// ---- request bodies read field by field (unknown fields refused)
class Body {
public:
    Body(const json::object& o, std::vector<std::string> known);
    bool has(const char* key) const;
    // Trimmed text ("" when absent); 400 "{label}格式无效" when not text; 400 "{label}最多 {n} 个字" (or
    // `unit` instead of 个字) above `max`.
    std::string text(const char* key, const std::string& label, std::size_t max = 0, const char* unit = "个字") const;
    std::optional<bool> flag(const char* key, const std::string& label) const;
    std::optional<long long> integer(const char* key, const std::string& label) const;
    const json::value* raw(const char* key) const;

private:
    const json::object& o_;
};

// An amount typed as text: nothing for ""; 400 "{label}须为金额，最多两位小数" unless at least 0 with at most
// 10 integer digits and 2 decimals.
std::optional<long long> parse_amount(const std::string& text, const std::string& label);

// ---- writes to an account row
// One action on an account: the columns to write, the history rows, the row's version.
struct AccountWrite {
    Tx& tx;
    std::string tenant, id;
    long long version = 0;
    svc::Cells set;
    std::vector<accounts::FieldChange> changes;
    const Row& row;
    AccountWrite(Tx& t, std::string tn, const Row& r);
    // Sets a column; a state field also gets a history row.
    void put(const char* column, svc::Param value);
    void state(const char* column, const char* field, const char* label, const std::string& after);
    std::string current(const char* column) const;
    // UPDATE … version = version + 1 WHERE id = ? AND version = ?; 409 VERSION_CONFLICT when it moved on.
    // Then the history rows (account_state_changed) and the trading mirror.
    void save(const std::string& source, const std::string& reason, const svc::Identity& who);
};
[[noreturn]] void version_conflict();

// ---- listings and tasks
// The account's listings (selected with *).
std::vector<Row> listings_of_account(Tx& tx, const std::string& tenant, const std::string& account_id);
// Withdraws a listing here, without the platform.
void withdraw_locally(Tx& tx, const std::string& listing_id, const std::string& reason, const std::string& state = "");
// Delists: a "下架" item per listing with a platform product, a local withdrawal for the others; open publication
// items of each listing cancelled. One task per call. Returns the number of items queued.
long long queue_delists(Tx& tx, const std::string& tenant, const std::string& account_id,
                        const std::vector<Row>& listings, const std::string& reason, const svc::Identity& who);
struct Relist {
    std::string store_id, listing_id;  // listing_id: the original product's listing, "" for a new publication
    bool original = false;
};
// One "上架" task with an item per store.
long long queue_relists(Tx& tx, const std::string& tenant, const std::string& account_id,
                        const std::vector<Relist>& relists, const std::string& reason, const svc::Identity& who);
// Cancels an open sale of the account (the account row is left to the caller).
void cancel_open_sale(Tx& tx, const std::string& tenant, const std::string& account_id, const std::string& reason);
// Cancels scheduled publications of the account.
void cancel_scheduled(Tx& tx, AccountWrite& w);

// ---- sale fields (sales.cpp)
// sale-complete and sale-update: validates the body and writes the sale row; `complete` marks the completion.
void write_sale_fields(Ctx& c, Tx& tx, const std::string& tenant, const Row& account, const Row& sale,
                       const json::object& body, bool complete);
std::vector<std::string> sale_field_keys();

// The sale columns of a buyer's selection-page code (code, access entry and its name) for the
// account, so that the deal counts for the entry the buyer came through; an empty code clears
// them. 400 when the tenant has no such code or it belongs to another account.
void selection_code_cells(Tx& tx, const std::string& tenant, const std::string& account_id, const std::string& typed,
                          svc::Cells& cells);

// The after-sale order answer of a row (selected with *), with the account's number and names.
json::object after_sale_json(Tx& tx, const Row& o);

}  // namespace orv::trading
