// Sales: the fields of a completed sale and their corrections, receipt
// pictures, and the sales-order list (GET /sales-orders).
#include "accounts/account_rules.hpp"
#include "accounts/account_store.hpp"
#include "core/crypto.hpp"
#include "selection/selection.hpp"
#include "trading/order_filters.hpp"
#include "trading/trading.hpp"

#include <orv/base64.hpp>

#include <fmt/format.h>

#include <set>

namespace orv::trading {

namespace {

// One message serves every refusal of a picture, whether its shape, encoding, type or size is at
// fault.
constexpr const char* kReceiptRefused = "请选择不超过 5 MiB 的 PNG、JPEG 或 WebP 图片";

// An absent key gives nullopt, while a key that is present must hold a JSON string: "12.50" goes
// on to parse_amount, the number 12.5 is refused.
std::optional<long long> amount_of(const Body& b, const char* key, const std::string& label) {
    const auto* v = b.raw(key);
    if (!v) return std::nullopt;
    if (!v->is_string()) svc::bad_request(label + "须为金额，最多两位小数");
    return parse_amount(svc::trim(std::string(v->get_string())), label);
}

// A receipt picture becomes a generated screenshot of the account; returns its id.
std::string store_receipt(Ctx& c, Tx& tx, const std::string& tenant, const std::string& account_id,
                          const json::value& v) {
    if (!v.is_object()) svc::bad_request(kReceiptRefused);
    const auto& o = v.get_object();
    auto d = o.find("data");
    if (d == o.end() || !d->value().is_string()) svc::bad_request(kReceiptRefused);
    std::string_view data = d->value().get_string();
    // A cheap bound on the text before decoding it. Base64 turns 3 bytes into 4 characters, and
    // the extra 2 groups leave room for rounding: a limit of 10 bytes would allow (3 + 2) * 4 = 20
    // characters, where 10 bytes need 16.
    if (data.size() > (accounts::kMaxImageBytes / 3 + 2) * 4)
        throw svc::ApiError(413, "IMAGE_TOO_LARGE", kReceiptRefused);
    auto bytes = orv::base64_decode(data);
    if (!bytes || bytes->empty()) svc::bad_request(kReceiptRefused);
    // The bound on the text is loose, so the exact limit is checked on the decoded bytes.
    if (bytes->size() > accounts::kMaxImageBytes) throw svc::ApiError(413, "IMAGE_TOO_LARGE", kReceiptRefused);
    // The type is the one the bytes show, whatever the browser said.
    std::string mime;
    for (const char* m : {"image/png", "image/jpeg", "image/webp"})
        if (accounts::image_signature_matches(m, *bytes)) {
            mime = m;
            break;
        }
    if (mime.empty()) svc::bad_request(kReceiptRefused);
    // MAX gives one row holding NULL when the account has no screenshots, so the first picture
    // gets index 0 and later ones go after the highest index in use.
    auto m = tx.query_one("SELECT MAX(sort_index) FROM account_screenshots WHERE account_id = ?", {account_id});
    long long sort_index = m && !m->null(std::size_t{0}) ? m->i64(std::size_t{0}) + 1 : 0;
    const std::string id = svc::new_id();
    // The data column keeps the base64 text as received, while byte_size and sha256 describe the
    // decoded bytes.
    tx.exec(
        "INSERT INTO account_screenshots (id, tenant_id, account_id, purpose, listing_id, sort_index, mime_type,"
        " byte_size, sha256, data, created_by, created_at) VALUES (?, ?, ?, 'sale_receipt', '', ?, ?, ?, ?, ?, ?, ?)",
        {id, tenant, account_id, sort_index, mime, static_cast<long long>(bytes->size()), svc::sha256_hex(*bytes),
         std::string(data), c.identity().actor_id, svc::now_iso()});
    return id;
}

}  // namespace

// Appends the three selection columns together, so that code, entry id and entry name change as
// one. An empty code clears all three, with the entry id set to NULL.
void selection_code_cells(Tx& tx, const std::string& tenant, const std::string& account_id, const std::string& typed,
                          svc::Cells& cells) {
    if (typed.empty()) {
        cells.emplace_back("selection_code", std::string());
        cells.emplace_back("selection_entry_id", nullptr);
        cells.emplace_back("selection_entry_name", std::string());
        return;
    }
    auto code = selection::resolve_selection_code(tx, tenant, typed);
    // A code that resolves to another account is refused, since it would tie this sale to the
    // wrong selection entry.
    if (code.account_id != account_id) svc::bad_request("该选号页编码不是这个账号的，请核对买家复制的编码");
    cells.emplace_back("selection_code", code.code);
    cells.emplace_back("selection_entry_id", code.entry_id);
    cells.emplace_back("selection_entry_name", code.entry_name);
}

// The keys write_sale_fields hands to Body; each one has its own read in that function, so the two
// must change together.
std::vector<std::string> sale_field_keys() {
    return {"salePrice",      "orderNo",      "paymentMethod", "buyerContact",   "selectionCode",
            "orderNotes",     "installment",  "platformFee",   "consignmentFee", "insured",
            "insurancePayer", "insuranceFee", "receipt"};
}

// Collects the changed columns in `set`, writes them in one UPDATE guarded by the version in
// `sale`, then works out the settle status from the stored row. With `complete` it also closes the
// sale; without it, keys missing from the body leave their columns as they are.
void write_sale_fields(Ctx& c, Tx& tx, const std::string& tenant, const Row& account, const Row& sale,
                       const json::object& body, bool complete) {
    Body b(body, sale_field_keys());
    const bool completed = !sale.str("completed_at").empty();
    svc::Cells set;
    // An open sale takes its price and order number in the completing call; a plain edit may
    // change them once completed_at is filled.
    if (!complete && !completed && (b.has("salePrice") || b.has("orderNo")))
        svc::bad_request("订单号和出售价在确认已售出时填写");
    // Completion requires both the price and the order number, even when the body lacks the keys.
    // A later correction checks whichever of them was sent, and neither can be blanked.
    if (complete || b.has("salePrice")) {
        const std::string text = b.text("salePrice", "出售价");
        if (text.empty()) svc::bad_request("请填写出售价");
        set.emplace_back("sale_cents", parse_amount(text, "出售价"));
        // Entering a price also clears a 待确认 mark, which would otherwise keep the sale out of the
        // payable total in the list.
        set.emplace_back("price_status", "");
    }
    if (complete || b.has("orderNo")) {
        const std::string no = b.text("orderNo", "订单号");
        if (no.empty()) svc::bad_request("请填写订单号");
        if (svc::utf8_length(no) > 100) svc::bad_request("订单号最多 100 个字符");
        set.emplace_back("order_no", no);
    }
    if (b.has("paymentMethod")) set.emplace_back("payment_method", b.text("paymentMethod", "支付方式", 50, "个字符"));
    if (b.has("buyerContact")) set.emplace_back("buyer_contact", b.text("buyerContact", "买家联系方式", 100, "个字符"));
    if (b.has("selectionCode")) {
        const std::string code = b.text("selectionCode", "选号页编码", 10, "个字符");
        // An unchanged code is not resolved again, so the stored entry id and name stay as they
        // were.
        if (code != sale.str("selection_code")) selection_code_cells(tx, tenant, sale.str("account_id"), code, set);
    }
    if (b.has("orderNotes")) set.emplace_back("order_notes", b.text("orderNotes", "订单备注", 1000));
    if (auto v = b.flag("installment", "分期")) set.emplace_back("installment", *v);
    if (b.has("platformFee")) set.emplace_back("platform_fee_cents", amount_of(b, "platformFee", "平台佣金"));
    if (b.has("consignmentFee")) set.emplace_back("consignment_fee_cents", amount_of(b, "consignmentFee", "代售费"));
    std::optional<long long> fee;
    if (b.has("insuranceFee")) fee = amount_of(b, "insuranceFee", "包赔费用");
    std::string payer;
    if (b.has("insurancePayer")) {
        payer = b.text("insurancePayer", "包赔承担方");
        // An empty payer is accepted and clears the column. The check runs even when the same body
        // turns insurance off.
        if (!payer.empty() && payer != "买家" && payer != "卖家") svc::bad_request("包赔承担方须为买家或卖家");
    }
    auto insured = b.flag("insured", "包赔");
    if (insured) set.emplace_back("insured", *insured);
    // Turning insurance off wipes payer and fee, whatever the body says about them. The branches
    // are exclusive so that neither column appears twice in the UPDATE.
    if (insured && !*insured) {
        set.emplace_back("insurance_payer", "");
        set.emplace_back("insurance_fee_cents", nullptr);
    } else {
        if (b.has("insurancePayer")) set.emplace_back("insurance_payer", payer);
        if (b.has("insuranceFee")) set.emplace_back("insurance_fee_cents", fee);
    }
    if (const auto* r = b.raw("receipt"))
        set.emplace_back("receipt_screenshot_id", store_receipt(c, tx, tenant, account.str("id"), *r));
    // One timestamp serves completed_at and updated_at, so the two agree on completion.
    const std::string now = svc::now_iso();
    if (complete) {
        set.emplace_back("completed_at", now);
        set.emplace_back("status", kSaleDone);
    }
    std::string sql = "UPDATE account_sales SET ";
    std::vector<svc::Param> params;
    // The names in `set` are literals from this code, so they can be joined into the SQL; the
    // values are bound in the same order.
    for (const auto& [k, v] : set) {
        sql += k + " = ?, ";
        params.push_back(v);
    }
    // The two columns added here follow the trailing comma, which keeps the statement valid even
    // when `set` is empty.
    sql += "updated_at = ?, version = version + 1 WHERE id = ? AND version = ?";
    params.emplace_back(now);
    params.emplace_back(sale.str("id"));
    params.emplace_back(sale.i64("version"));
    // No row updated means the version moved after the caller read `sale`.
    if (tx.exec(sql, params) == 0) version_conflict();
    // The settle status follows the new figures.
    auto fresh = tx.query_one("SELECT * FROM account_sales WHERE id = ?", {sale.str("id")});
    const std::string st = fresh->str("status");
    std::string settle;
    // A sale that is neither done nor refunded stores an empty settle status, which the list shows
    // as 待结算.
    if (st == kSaleDone || st == kSaleRefunded) settle = sale_figures(*fresh, std::nullopt).settle_status;
    tx.exec("UPDATE account_sales SET settle_status = ? WHERE id = ?", {settle, sale.str("id")});
}

// ---- the sales-order list

namespace {

// The status names the list's `statuses` filter accepts.
const char* const kStates[] = {"处理中", "已完成", "已退款", "已取消"};

// Gives the business day number of a stored time, or nullopt when the text is empty or does not
// parse, so callers leave out the day count.
std::optional<std::int64_t> day_of(const std::string& text) {
    if (text.empty()) return std::nullopt;
    auto ms = accounts::parse_instant_millis(text);
    if (!ms) return std::nullopt;
    return svc::business_day_number(*ms / 1000);
}

long long reminder_days(Tx& tx, const std::string& tenant) {
    auto r = tx.query_one("SELECT sale_wait_reminder_days FROM tenant_settings WHERE tenant_id = ?", {tenant});
    // A tenant without a settings row gets 7 days.
    return r ? r->i64(std::size_t{0}) : 7;
}

// Returns an empty string when the parameter is missing or empty. A valid time is rewritten
// through iso_utc because completed_at is a text column and the bounds are compared with it as
// text.
std::string instant_param(Ctx& c, const char* name) {
    auto v = c.query(name);
    if (!v || v->empty()) return {};
    auto t = svc::parse_iso(*v);
    if (!t) svc::bad_request("完成时间格式无效");
    return svc::iso_utc(*t);
}

// Payable in SQL, for the totals (same rule as sale_figures).
constexpr const char* kPayableSql =
    "(s.sale_cents - COALESCE(s.platform_fee_cents, 0) - COALESCE(s.consignment_fee_cents, 0) - CASE WHEN "
    "s.insured = 1 AND s.insurance_payer = '卖家' THEN COALESCE(s.insurance_fee_cents, 0) ELSE 0 END - "
    "s.refunded_cents)";

// Builds one WHERE text with its parameters, runs it once for the totals and once for the page,
// then turns each row into JSON with its figures, settlements, day counts and account.
Reply list_sales_orders(Ctx& c) {
    Tx& tx = c.tx();
    const std::string& tenant = c.tenant();
    const bool has_cost = c.can("account.cost");
    auto paging = c.paging(100);
    const long long days = reminder_days(tx, tenant);
    const std::int64_t today = svc::business_day_number(svc::unix_seconds(svc::Clock::now()));
    // The limit is the start of a business day, not a time of day. With 7 days and today as day
    // 100 it is the start of day 93: a sale from day 92 is overdue, one from day 93 has waited 7
    // days and is not.
    const std::string overdue_before =
        svc::iso_utc(svc::Clock::time_point(std::chrono::seconds(svc::business_day_start_seconds(today - days))));

    // From here each condition and its value must be added together, as the placeholders are
    // matched by position.
    std::string where = " WHERE s.tenant_id = ?";
    std::vector<svc::Param> params{tenant};
    keyword_filter(where, params, c.query("keyword"), "s.order_no");
    if (auto v = c.query("settleStatus"); v && !v->empty()) {
        // Sales that are not done or refunded store an empty settle status but are shown as 待结算,
        // so this choice has to match both. Either branch has one placeholder, filled below.
        if (*v == "待结算") {
            where += " AND (s.settle_status = ? OR s.settle_status = '')";
        } else {
            where += " AND s.settle_status = ?";
        }
        params.emplace_back(*v);
    }
    if (auto v = c.query("channelId"); v && !v->empty()) {
        where += " AND s.channel_id = ?";
        params.emplace_back(*v);
    }
    if (auto from = instant_param(c, "completedFrom"); !from.empty()) {
        where += " AND s.completed_at >= ?";
        params.emplace_back(from);
    }
    // The upper bound is exclusive and the lower one inclusive, so adjoining ranges do not count a
    // sale twice.
    if (auto to = instant_param(c, "completedTo"); !to.empty()) {
        where += " AND s.completed_at < ?";
        params.emplace_back(to);
    }
    // Values other than "1" and "true" leave the filter off. It uses the same status and limit as
    // the `overdue` flag on each row.
    if (auto v = c.query("overdue"); v && (*v == "1" || *v == "true")) {
        where += " AND s.status = '处理中' AND s.sold_at < ?";
        params.emplace_back(overdue_before);
    }
    status_filter(where, params, c.query("statuses"), "s.status", kStates);
    const std::string from =
        " FROM account_sales s JOIN game_accounts a ON a.id = s.account_id AND a.tenant_id = "
        "s.tenant_id";
    // The totals cover all rows the filters match, not just the page. The payable sum takes done
    // and refunded sales with a confirmed price, and a payable below zero adds 0: a price of
    // 100.00 with 120.00 refunded does not lower the sum. The paid sum has no such condition.
    auto totals = tx.query_one(
        std::string("SELECT COUNT(*), COALESCE(SUM(CASE WHEN s.status IN ('已完成', '已退款') AND s.sale_cents IS NOT "
                    "NULL AND s.price_status <> '待确认' AND ") +
            kPayableSql + " > 0 THEN " + kPayableSql + " ELSE 0 END), 0), COALESCE(SUM(s.paid_cents), 0)" + from +
            where,
        params);
    // The page query needs two more values than the totals query, so they go into a copy, in the
    // order LIMIT, OFFSET.
    auto page_params = params;
    page_params.emplace_back(static_cast<long long>(paging.page_size));
    page_params.emplace_back(static_cast<long long>(paging.offset()));
    accounts::CatalogCache cat(tx);
    json::array items;
    // The id breaks ties between equal sold_at values; without it a sale could show up on two
    // pages or on none.
    for (const auto& r :
         tx.query("SELECT s.*, a.number AS a_number, a.game_id AS a_game_id, a.server_id AS a_server_id, a.status AS "
                  "a_status, a.account_status AS a_account_status, a.rebind_at AS a_rebind_at, a.cost_cents AS "
                  "a_cost_cents, a.acquired_at AS a_acquired_at, a.stocked_at AS a_stocked_at, a.created_at AS "
                  "a_created_at" +
                      from + where + " ORDER BY s.sold_at DESC, s.id DESC LIMIT ? OFFSET ?",
                  page_params)) {
        auto cost = opt_cents(r, "a_cost_cents");
        json::object o = sale_json(r, cost, has_cost);
        auto f = sale_figures(r, cost);
        const std::string st = r.str("status");
        // Taken from the figures just computed, not from the stored column.
        o["settleStatus"] = st == kSaleDone || st == kSaleRefunded ? f.settle_status : "待结算";
        // Without a payable there is no amount to show, so the key is left out rather than sent as
        // zero.
        if (f.payable) o["unsettledAmount"] = accounts::format_money(f.unsettled);
        o["settlements"] = settlements_json(tx, tenant, "sales", r.str("id"), true);
        o["operatorName"] = r.str("operator_name");
        // Sales from the selection page get a fixed channel id and name, replacing what sale_json
        // may have set.
        if (r.str("channel_id") == "selection") {
            o["channelId"] = "selection";
            o["channelName"] = "选号页";
        }
        bool overdue = false;
        if (st == kSaleOpen) {
            if (auto d = day_of(r.str("sold_at"))) {
                o["waitingDays"] = today - *d;
                // Both sides are ISO text, so comparing the strings compares the times.
                overdue = r.str("sold_at") < overdue_before;
            }
        } else if (st == kSaleDone || st == kSaleRefunded) {
            // Turnover counts from the first date present: acquired, then stocked, then created.
            std::string stock = r.str("a_acquired_at");
            if (stock.empty()) stock = r.str("a_stocked_at");
            if (stock.empty()) stock = r.str("a_created_at");
            auto s = day_of(stock);
            auto e = day_of(r.str("completed_at"));
            // Stock on day 10 and completion on day 14 give 4. A completion dated before the stock
            // date gives 0, and a missing date leaves the key out.
            if (s && e) o["turnoverDays"] = std::max<std::int64_t>(0, *e - *s);
        }
        o["overdue"] = overdue;
        json::object account{{"id", r.str("account_id")},
                             {"number", r.str("a_number")},
                             {"status", r.str("a_status")},
                             {"accountStatus", r.str("a_account_status")}};
        if (const auto* g = cat.game(r.str("a_game_id"))) account["gameName"] = accounts::str_of(*g, "name");
        if (!r.str("a_server_id").empty()) account["serverName"] = cat.server_path(r.str("a_server_id"));
        const std::string rebind = r.str("a_rebind_at");
        // The day count is present for every account, 0 when no cooldown applies; the end date is
        // added just when there is one.
        account["rebindCooldownDays"] = 0;
        if (!rebind.empty())
            if (auto cd = accounts::rebind_cooldown(rebind, today)) {
                account["rebindCooldownDays"] = cd->days;
                account["rebindCooldownUntil"] = cd->until;
            }
        o["account"] = std::move(account);
        items.push_back(std::move(o));
    }
    return json::object{{"items", std::move(items)},
                        {"total", totals->i64(std::size_t{0})},
                        {"totalPayable", accounts::format_money(totals->i64(std::size_t{1}))},
                        {"totalPaid", accounts::format_money(totals->i64(std::size_t{2}))},
                        {"waitReminderDays", days}};
}

}  // namespace

void register_sales(svc::Area& a) { a.get("/sales-orders", list_sales_orders).perm("account.sales-view").tenant(); }

}  // namespace orv::trading
