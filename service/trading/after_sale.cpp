// After-sale orders: the list, handling with a plan, cancelling, notes.
#include "accounts/account_rules.hpp"
#include "accounts/account_store.hpp"
#include "trading/order_filters.hpp"
#include "trading/trading.hpp"
#include "workbench/activity.hpp"

#include <fmt/format.h>

namespace orv::trading {

namespace {

// Any type other than 销售售后 gets the recovery list. The lists are function statics, so the returned
// reference stays valid. handle_order checks a chosen plan against the same list that
// after_sale_json offers.
const std::vector<std::string>& plans_of(const std::string& type) {
    static const std::vector<std::string> recovery{"解除",   "解封",     "解冻", "解限",
                                                   "已解决", "暂时无解", "退赔", "还号"};
    static const std::vector<std::string> sales{"解除", "解封", "解冻", "解限", "已解决", "部分赔偿", "退款退号"};
    return type == "销售售后" ? sales : recovery;
}

}  // namespace

// Reads columns by name and expects a full after_sale_orders row, as "SELECT *" or "SELECT o.*"
// gives it. The account's number, game and server are looked up now, so they show the present
// account and not its state when the order was made.
json::object after_sale_json(Tx& tx, const Row& o) {
    json::object j;
    j["id"] = o.str("id");
    j["accountId"] = o.str("account_id");
    json::object account;
    // If the account row is gone, "number" is left out and "account" is an empty object.
    if (auto a =
            tx.query_one("SELECT number, game_id, server_id FROM game_accounts WHERE id = ?", {o.str("account_id")})) {
        j["number"] = a->str("number");
        accounts::CatalogCache cat(tx);
        if (const auto* g = cat.game(a->str("game_id"))) account["gameName"] = accounts::str_of(*g, "name");
        if (!a->str("server_id").empty()) account["serverName"] = cat.server_path(a->str("server_id"));
    }
    j["account"] = std::move(account);
    j["type"] = o.str("type");
    j["reasonLabel"] = o.str("reason_label");
    j["status"] = o.str("status");
    j["preStatus"] = o.str("pre_status");
    j["plan"] = o.str("plan");
    json::array plans;
    for (const auto& p : plans_of(o.str("type"))) plans.push_back(json::value(p));
    j["plans"] = std::move(plans);
    // The two amounts appear only once they are stored, so a missing key means "none" and differs
    // from an amount of zero.
    if (auto v = opt_cents(o, "refund_cents")) j["refundAmount"] = accounts::format_money(*v);
    if (auto v = opt_cents(o, "compensation_cents")) j["compensationAmount"] = accounts::format_money(*v);
    j["notes"] = o.str("notes");
    j["handleNotes"] = o.str("handle_notes");
    j["cancelReason"] = o.str("cancel_reason");
    j["createdByName"] = o.str("created_by_name");
    j["createdAt"] = o.str("created_at");
    j["handlerName"] = o.str("handler_name");
    if (!o.str("handled_at").empty()) j["handledAt"] = o.str("handled_at");
    j["saleId"] = o.str("sale_id");
    j["version"] = o.i64("version");
    return j;
}

namespace {

// The values offered to the list's status filter. Handling and cancelling accept the first two;
// the last two end an order.
const char* const kOrderStates[] = {"未处理", "处理中", "已处理", "已取消"};

// Another tenant's order gives the same 404 as an unknown id. The handlers also call this after
// writing, so that the reply carries the new values and version.
Row load_order(Tx& tx, const std::string& tenant, const std::string& id) {
    auto o = tx.query_one("SELECT * FROM after_sale_orders WHERE id = ? AND tenant_id = ?", {id, tenant});
    if (!o) svc::not_found("售后单不存在");
    return *o;
}

// Raises the account's version on condition that it is still the one just read; if another request
// got in between, no row matches and the call ends in a conflict. The returned row is the one read
// before, so its version is one below the stored one.
Row claim_account(Tx& tx, const std::string& tenant, const std::string& id) {
    auto a = tx.query_one("SELECT * FROM game_accounts WHERE id = ? AND tenant_id = ?", {id, tenant});
    if (!a) svc::not_found("账号不存在或已被删除");
    if (tx.exec("UPDATE game_accounts SET version = version + 1 WHERE id = ? AND version = ?",
                {id, a->i64("version")}) == 0)
        version_conflict();
    return *a;
}

// The keys of `set` become part of the SQL text and must be column names fixed in the code; the
// values are bound. A set with just notes gives "SET notes = ?, updated_at = ?, version = version
// + 1", so the comma after each column is always followed by another. The parameters must keep
// that order: set, time, id, version.
void update_order(Tx& tx, const Row& o, const svc::Cells& set) {
    std::string sql = "UPDATE after_sale_orders SET ";
    std::vector<svc::Param> params;
    for (const auto& [k, v] : set) {
        sql += k + " = ?, ";
        params.push_back(v);
    }
    sql += "updated_at = ?, version = version + 1 WHERE id = ? AND version = ?";
    params.emplace_back(svc::now_iso());
    params.emplace_back(o.str("id"));
    params.emplace_back(o.i64("version"));
    // No row matches when the order changed after `o` was read, so pass the row as loaded and do
    // not use it for a second update.
    if (tx.exec(sql, params) == 0) svc::conflict("售后单已被他人修改，请刷新后重试", "VERSION_CONFLICT");
}

// "Back to the previous status": an "已上架" account without a live listing left is "待上架".
std::string previous_status(Tx& tx, const std::string& tenant, const Row& o) {
    // An order without a remembered status falls back to 待上架.
    std::string st = o.str("pre_status");
    if (st.empty()) st = "待上架";
    // These two statuses depend on things that may have changed while the order was open. Without
    // a live listing both become 待上架, even if a sale is in progress. With one, 出售中 also needs a
    // sale in 处理中, or else it becomes 已上架. Other statuses are returned as they were.
    if (st == "已上架" || st == "出售中") {
        bool live = false;
        for (const auto& l : listings_of_account(tx, tenant, o.str("account_id")))
            if (is_live_listing(l)) live = true;
        if (!live) return "待上架";
        if (st == "出售中" && !tx.query_one("SELECT 1 FROM account_sales WHERE tenant_id = ? AND account_id = ? AND "
                                            "status = '处理中'",
                                            {tenant, o.str("account_id")}))
            return "已上架";
    }
    return st;
}

void back_to_previous(Tx& tx, AccountWrite& w, const Row& o) {
    w.state("status", "status", "流转状态", previous_status(tx, w.tenant, o));
}

// Carries out a finished order's plan on the account, its listings and the sale. `amount` must
// hold a value for 部分赔偿 and 退款退号, where it is dereferenced without a test; handle_order ensures
// that. Account changes are collected in `w`, so the caller has to save it afterwards.
void apply_plan(Ctx& c, Tx& tx, AccountWrite& w, const Row& o, const std::string& plan, std::optional<long long> amount,
                const std::string& notes) {
    const std::string type = o.str("type");
    const auto& who = c.identity();
    const std::string now = svc::now_iso();
    if (type == "回收售后") {
        // For the plans that solved the problem, such as 解封, this is the whole effect; the two
        // branches below add to it.
        back_to_previous(tx, w, o);
        if (plan == "暂时无解") {
            w.state("account_status", "accountStatus", "账号状态", "问题号");
            w.state("problem_reason", "problemReason", "问题号理由", notes.empty() ? plan : notes);
            cancel_scheduled(tx, w);
            // The listing the account was sold through is spared; the others are queued for
            // delisting.
            std::vector<Row> others;
            for (auto& l : listings_of_account(tx, w.tenant, w.id))
                if (l.str("id") != w.row.str("sale_listing_id")) others.push_back(std::move(l));
            queue_delists(tx, w.tenant, w.id, others, "问题号下架", who);
        } else if (plan == "退赔" || plan == "还号") {
            w.state("account_status", "accountStatus", "账号状态", "作废号");
            w.state("void_reason", "voidReason", "作废理由", plan == "还号" ? "还号" : "售后退赔");
            w.put("void_source", "after-sale");
            if (plan == "还号") w.state("recovery_status", "recoveryStatus", "回收状态", "已退还");
            // The order counts: the sale is cancelled and its listing link cleared, and then all
            // listings are queued, with no exception for the sold one as in the branch above.
            cancel_open_sale(tx, w.tenant, w.id, "账号作废");
            w.put("sale_listing_id", "");
            cancel_scheduled(tx, w);
            queue_delists(tx, w.tenant, w.id, listings_of_account(tx, w.tenant, w.id), "作废下架", who);
            // Whatever was live is on its way down or withdrawn already.
            const std::string st = w.current("status");
            // The status restored at the top was worked out before the sale was cancelled and the
            // delists were queued, so the listings are read again. 出售中 cannot stay without its
            // sale: it becomes 已上架 while a listing is live, otherwise 待上架.
            if (st == "出售中" || st == "已上架") {
                bool live = false;
                for (const auto& l : listings_of_account(tx, w.tenant, w.id))
                    if (is_live_listing(l)) live = true;
                w.state("status", "status", "流转状态", live ? "已上架" : "待上架");
            }
        }
        return;
    }
    // All plans of a sales order put the account at 已售出; just the two with money go on to change
    // the sale.
    w.state("status", "status", "流转状态", "已售出");
    if (plan != "部分赔偿" && plan != "退款退号") return;
    auto sale =
        tx.query_one("SELECT * FROM account_sales WHERE id = ? AND tenant_id = ?", {o.str("sale_id"), w.tenant});
    // With no sale to change, the amount stands on the after-sale order alone.
    if (!sale) return;
    svc::Cells set;
    if (plan == "部分赔偿") {
        // Adds to earlier compensation: 5000 cents stored and 2000 now give 7000.
        set.emplace_back("compensation_cents", sale->i64("compensation_cents") + *amount);
    } else {
        // The refunds are a JSON array kept as text. Empty, unreadable or non-array text starts a
        // new list; otherwise the new entry goes to the end.
        auto refunds = accounts::parse_json(sale->str("refunds"));
        json::array list = refunds && refunds->is_array() ? refunds->get_array() : json::array();
        list.push_back(json::object{
            {"amount", accounts::format_money(*amount)}, {"reason", notes}, {"returned", true}, {"refundedAt", now}});
        set.emplace_back("refunds", json::serialize(list));
        // The running total must grow with the list, because handle_order works out the remaining
        // refundable amount from it.
        set.emplace_back("refunded_cents", sale->i64("refunded_cents") + *amount);
        set.emplace_back("returned_at", now);
        set.emplace_back("status", kSaleRefunded);
    }
    std::string sql = "UPDATE account_sales SET ";
    std::vector<svc::Param> params;
    for (const auto& [k, v] : set) {
        sql += k + " = ?, ";
        params.push_back(v);
    }
    sql += "updated_at = ?, version = version + 1 WHERE id = ? AND version = ?";
    params.emplace_back(now);
    params.emplace_back(sale->str("id"));
    params.emplace_back(sale->i64("version"));
    // The sale has its own version check, apart from those of the order and the account.
    if (tx.exec(sql, params) == 0) version_conflict();
    // The settle status is derived from the amounts, so the row has to be read again after they
    // are written; the earlier `sale` still holds the old ones. This second update leaves the
    // version alone.
    auto fresh = tx.query_one("SELECT * FROM account_sales WHERE id = ?", {sale->str("id")});
    tx.exec("UPDATE account_sales SET settle_status = ? WHERE id = ?",
            {sale_figures(*fresh, std::nullopt).settle_status, sale->str("id")});
}

// Works in two modes. Without `finish` it records notes and handler and sets 处理中; a plan or amount
// sent along is not stored. With it, plan and amount are checked first, and then the account,
// order, plan effects and activity are written.
Reply handle_order(Ctx& c) {
    Tx& tx = c.tx();
    const std::string& tenant = c.tenant();
    Row o = load_order(tx, tenant, c.param("id"));
    Body b(c.body(), {"amount", "finish", "handleNotes", "plan"});
    const std::string st = o.str("status");
    // An order in 处理中 may be saved again any number of times, but a finished or cancelled one
    // cannot be reopened here.
    if (st != "未处理" && st != "处理中")
        svc::conflict(fmt::format("售后单已{}，不能再处理", state_word(st)), "STATE_CONFLICT");
    const bool finish = b.flag("finish", "完结").value_or(false);
    const std::string notes = b.text("handleNotes", "处理说明", 1000);
    const std::string plan = b.text("plan", "处理方案");
    const std::string type = o.str("type");
    std::optional<long long> amount;
    if (finish) {
        if (plan.empty()) svc::bad_request("请选择处理方案");
        const auto& plans = plans_of(type);
        if (std::find(plans.begin(), plans.end(), plan) == plans.end())
            svc::bad_request(fmt::format("处理方案不适用于{}", type));
        if (plan == "部分赔偿" || plan == "退款退号") {
            // The raw value is read because the amount has to be a JSON string: "12.50" is parsed,
            // the number 12.5 is refused. Missing or blank text gets its own message.
            const auto* v = b.raw("amount");
            std::string text = v && v->is_string() ? svc::trim(std::string(v->get_string())) : std::string();
            if (v && !v->is_string()) svc::bad_request("金额须为大于 0 的金额，最多两位小数");
            if (text.empty()) svc::bad_request("请填写金额");
            amount = accounts::parse_money(text);
            if (!amount || *amount <= 0) svc::bad_request("金额须为大于 0 的金额，最多两位小数");
            if (plan == "退款退号") {
                auto sale = tx.query_one("SELECT sale_cents, refunded_cents FROM account_sales WHERE id = ?",
                                         {o.str("sale_id")});
                // What is left to refund: a sale of 10000 cents with 3000 refunded allows 7000.
                // Without a sale or a sale price the cap is 0 or less, and every amount is
                // refused, since it must be above zero.
                long long cap = sale ? opt_cents(*sale, "sale_cents").value_or(0) - sale->i64("refunded_cents") : 0;
                if (*amount > cap) svc::bad_request("退款金额不能超过出售价");
            }
        }
    }
    const auto& who = c.identity();
    // Claimed after all checks on the input and before the first write to the order, so a
    // competing change to the account stops the request early.
    Row a = claim_account(tx, tenant, o.str("account_id"));
    AccountWrite w(tx, tenant, a);
    // Shared by both modes. The handler and notes are overwritten on each save, so the order shows
    // the last person and the last text, even an empty one.
    svc::Cells set{{"handle_notes", notes},
                   {"handler_id", who.actor_id},
                   {"handler_name", who.display_name.empty() ? who.username : who.display_name}};
    if (!finish) {
        set.emplace_back("status", "处理中");
        update_order(tx, o, set);
        w.save("售后处理", notes.empty() ? "售后处理中" : notes, who);
        c.oplog(fmt::format("处理售后 {}（处理中）", a.str("number")));
        return after_sale_json(tx, load_order(tx, tenant, o.str("id")));
    }
    set.emplace_back("status", "已处理");
    set.emplace_back("plan", plan);
    set.emplace_back("handled_at", svc::now_iso());
    // The amount goes to a different column per plan, so after_sale_json can tell compensation
    // from a refund.
    if (plan == "部分赔偿") set.emplace_back("compensation_cents", amount);
    if (plan == "退款退号") set.emplace_back("refund_cents", amount);
    // Comes before apply_plan so that an outdated order ends in a conflict before listings are
    // queued for delisting or the sale is changed.
    update_order(tx, o, set);
    apply_plan(c, tx, w, o, plan, amount, notes);
    w.save("售后处理", notes.empty() ? plan : fmt::format("{}：{}", plan, notes), who);
    // Recorded for finished orders alone; interim saves and cancellations return without it.
    workbench::record_activity(tx, {.tenant_id = tenant,
                                    .kind = workbench::kActivityAfterSaleDone,
                                    .actor_id = who.actor_id,
                                    .account_id = a.str("id"),
                                    .account_number = a.str("number"),
                                    .detail = plan});
    c.oplog(fmt::format("处理售后 {}（{}）", a.str("number"), plan));
    return after_sale_json(tx, load_order(tx, tenant, o.str("id")));
}

// Ends an open order without a plan: the account goes back to its earlier status by the rules of
// previous_status, and neither sale nor listings are changed here. A reason is required.
Reply cancel_order(Ctx& c) {
    Tx& tx = c.tx();
    const std::string& tenant = c.tenant();
    Row o = load_order(tx, tenant, c.param("id"));
    Body b(c.body(), {"reason"});
    const std::string st = o.str("status");
    if (st != "未处理" && st != "处理中")
        svc::conflict(fmt::format("售后单已{}，不能取消", state_word(st)), "STATE_CONFLICT");
    const std::string reason = b.text("reason", "取消原因", 500);
    if (reason.empty()) svc::bad_request("请填写取消原因");
    const auto& who = c.identity();
    Row a = claim_account(tx, tenant, o.str("account_id"));
    AccountWrite w(tx, tenant, a);
    update_order(tx, o, {{"status", "已取消"}, {"cancel_reason", reason}});
    back_to_previous(tx, w, o);
    w.save("售后取消", reason, who);
    c.oplog(fmt::format("取消售后 {}", a.str("number")));
    return after_sale_json(tx, load_order(tx, tenant, o.str("id")));
}

// Changes `notes`, which is separate from the `handle_notes` written by handle_order. The order's
// status is not checked, so the notes of a closed order can be edited too. The version still
// rises, so a handler that loaded the order earlier gets a conflict.
Reply save_notes(Ctx& c) {
    Tx& tx = c.tx();
    Row o = load_order(tx, c.tenant(), c.param("id"));
    Body b(c.body(), {"notes"});
    const std::string notes = b.text("notes", "售后说明", 1000);
    update_order(tx, o, {{"notes", notes}});
    // No AccountWrite is saved on this path, so the account's trading summary is refreshed
    // directly.
    refresh_trading_summary(tx, o.str("account_id"));
    c.oplog("修改售后说明");
    return Reply::no_content();
}

// The count and the page share the same FROM and WHERE, so the total matches the rows that paging
// can reach.
Reply list_orders(Ctx& c) {
    Tx& tx = c.tx();
    auto paging = c.paging(100);
    std::string where = " WHERE o.tenant_id = ?";
    std::vector<svc::Param> params{c.tenant()};
    keyword_filter(where, params, c.query("keyword"), "o.notes");
    if (auto t = c.query("type"); t && !t->empty()) {
        where += " AND o.type = ?";
        params.emplace_back(*t);
    }
    status_filter(where, params, c.query("statuses"), "o.status", kOrderStates);
    // The inner join leaves orders without an account row out of both the total and the page. The
    // filters refer to the alias `o`, so it must stay.
    const std::string from =
        " FROM after_sale_orders o JOIN game_accounts a ON a.id = o.account_id AND a.tenant_id = o.tenant_id";
    // Has to run before the page size and offset are appended, because the count has no
    // placeholders for them.
    auto total = tx.query_one("SELECT COUNT(*)" + from + where, params);
    params.emplace_back(paging.page_size);
    params.emplace_back(paging.offset());
    json::array items;
    // The id settles the order of rows created at the same time; without it a row could show up on
    // two pages or on none.
    for (const auto& r :
         tx.query("SELECT o.*" + from + where + " ORDER BY o.created_at DESC, o.id DESC LIMIT ? OFFSET ?", params))
        items.push_back(after_sale_json(tx, r));
    return json::object{{"items", std::move(items)}, {"total", total->i64(std::size_t{0})}};
}

}  // namespace

// The handlers all read c.tenant(), so each route is registered with tenant(). The two that move
// an order to another state are also marked idempotent.
void register_after_sale(svc::Area& a) {
    a.get("/after-sale-orders", list_orders).perm("account.after-sale-view").tenant();
    a.post("/after-sale-orders/{id}/handle", handle_order).perm("account.after-sale-handle").tenant().idempotent();
    a.post("/after-sale-orders/{id}/cancel", cancel_order).perm("account.after-sale-cancel").tenant().idempotent();
    // Either permission is enough, so people who may create orders but not handle them can still
    // edit the notes.
    a.post("/after-sale-orders/{id}/notes", save_notes)
        .any({"account.after-sale-handle", "account.after-sale-create"})
        .tenant();
}

}  // namespace orv::trading
