// Settlement of recovery orders (what the tenant owes the former owner, the
// account's cost price) and of sales orders (what the platform owes the
// tenant): POST /recovery-orders/settle and POST /sales-orders/settle.
#include "accounts/account_rules.hpp"
#include "trading/trading.hpp"

#include <fmt/format.h>

#include <functional>
#include <string_view>

#include <set>

namespace orv::trading {

namespace {

// Counted after duplicates are dropped; the refusal text in read_request repeats the number.
constexpr std::size_t kMaxIds = 500;
// Tries per order when its version keeps moving.
constexpr int kAttempts = 3;

struct Request {
    std::vector<std::string> ids;
    // Empty means to settle whatever is still owed on each order.
    std::optional<long long> amount;
    std::string notes;
};

// Reads and checks the whole body before any order is touched, so a malformed request settles
// nothing.
Request read_request(Ctx& c) {
    Body b(c.body(), {"ids", "amount", "notes"});
    Request r;
    if (const auto* v = b.raw("ids")) {
        if (!v->is_array()) svc::bad_request("单据格式无效");
        for (const auto& x : v->get_array()) {
            if (!x.is_string()) svc::bad_request("单据格式无效");
            std::string id(x.get_string());
            // Empty and repeated ids are dropped, so a repeated order is not paid twice in one
            // request.
            if (!id.empty() && std::find(r.ids.begin(), r.ids.end(), id) == r.ids.end()) r.ids.push_back(id);
        }
    }
    if (r.ids.empty()) svc::bad_request("请选择要结算的单据");
    if (r.ids.size() > kMaxIds) svc::bad_request("一次最多结算 500 张");
    const std::string amount = b.text("amount", "结算金额");
    if (!amount.empty()) {
        // A stated amount belongs to one order; it cannot be split over several. The ids are
        // already unique here, so the same id sent twice still counts as one.
        if (r.ids.size() > 1) svc::bad_request("多张单据不能指定结算金额");
        auto cents = accounts::parse_money(amount);
        if (!cents || *cents <= 0) svc::bad_request("结算金额须为大于 0 的金额，最多两位小数");
        r.amount = cents;
    }
    r.notes = b.text("notes", "结算备注", 500);
    return r;
}

// Running result of a request: how many orders were settled, their sum in cents, and a line for
// each one that was not.
struct Outcome {
    long long settled = 0;
    long long sum = 0;
    json::array failures;
    void fail(const std::string& id, const std::string& number, const std::string& reason) {
        failures.push_back(json::object{{"id", id}, {"number", number}, {"reason", reason}});
    }
};

// Records one payment with who made it and the request's Idempotency-Key, or an empty text without
// that header. It does not touch the order's paid sum, which the attempt has already raised.
void insert_settlement(Ctx& c, Tx& tx, const std::string& kind, const std::string& order_id, long long cents,
                       const std::string& notes) {
    const auto& who = c.identity();
    tx.exec(
        "INSERT INTO settlements (id, tenant_id, kind, order_id, amount_cents, by_id, by_name, at, notes, "
        "idempotency_ref) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {svc::new_id(), c.tenant(), kind, order_id, cents, who.actor_id,
         who.display_name.empty() ? who.username : who.display_name, svc::now_iso(), notes,
         c.header("Idempotency-Key").value_or("")});
}

// An overpaid order counts as settled too, so it takes no further payment.
bool settled_in_full(const std::string& status) { return status == "已结算" || status == "超额结算"; }

// What one attempt at settling one order came to.
struct Attempt {
    // Starting as raced is what lets the retry loop in settle_each make its first try.
    enum Kind { settled, refused, raced } kind = raced;
    std::string number;   // the account's number, for a failure line
    std::string reason;   // refused: why
    long long cents = 0;  // settled: the amount
};

// Settles each order of the request: `attempt_one` checks it and updates it under its version
// (raced when the version moved, tried again up to kAttempts), then its settlement row is written
// and `after` runs. One operation-log line "{title} n 张，合计 ¥x".
Reply settle_each(Ctx& c, const Request& req, const std::string& kind, std::string_view title,
                  const std::function<Attempt(const std::string& id)>& attempt_one,
                  const std::function<void(const std::string& id)>& after = {}) {
    Outcome out;
    for (const auto& id : req.ids) {
        Attempt a;
        // Each try calls attempt_one afresh, so it reads the current version and amounts. The loop
        // ends on settled or refused.
        for (int i = 0; i < kAttempts && a.kind == Attempt::raced; ++i) a = attempt_one(id);
        if (a.kind == Attempt::refused) {
            out.fail(id, a.number, a.reason);
        } else if (a.kind == Attempt::raced) {
            out.fail(id, a.number, "单据正在结算，请稍后重试");
        } else {
            // Runs after the order's own update went through, so refused and raced orders leave no
            // settlement row. One failing order does not stop the ones after it.
            insert_settlement(c, c.tx(), kind, id, a.cents, req.notes);
            if (after) after(id);
            out.settled += 1;
            out.sum += a.cents;
        }
    }
    // Written once per request, even when no order was settled, in which case it shows 0 张.
    c.oplog(fmt::format("{} {} 张，合计 ¥{}", title, out.settled, accounts::format_money(out.sum)));
    return json::object{{"settled", out.settled}, {"failures", std::move(out.failures)}};
}

// A recovery order is the account itself, so the ids are those of game_accounts, and the cost
// price is the amount owed.
Reply settle_recovery(Ctx& c) {
    auto req = read_request(c);
    Tx& tx = c.tx();
    auto attempt = [&](const std::string& id) -> Attempt {
        auto a = tx.query_one(
            "SELECT number, cost_cents, recovery_paid_cents, version FROM game_accounts WHERE id = ? AND "
            "tenant_id = ?",
            {id, c.tenant()});
        if (!a) return {Attempt::refused, "", "单据不存在"};
        std::string number = a->str("number");
        auto cost = opt_cents(*a, "cost_cents");
        const long long paid = a->i64("recovery_paid_cents");
        if (!cost) return {Attempt::refused, number, "缺回收价"};
        if (settled_in_full(settle_status_of(paid, cost))) return {Attempt::refused, number, "已结清"};
        // Without a stated amount the rest is paid: a cost of 500.00 with 200.00 paid gives
        // 300.00. A stated amount is not capped at the rest.
        const long long cents = req.amount.value_or(std::max(0LL, *cost - paid));
        // The new status is worked out from the `paid` read above, while the sum is raised in SQL.
        // The version condition keeps the two in step: if another write came between, no row
        // matches and the try counts as raced.
        if (tx.exec("UPDATE game_accounts SET recovery_paid_cents = recovery_paid_cents + ?, "
                    "recovery_settle_status = ?, recovery_paid_at = ?, version = version + 1, updated_at = ? "
                    "WHERE id = ? AND version = ?",
                    {cents, settle_status_of(paid + cents, cost), svc::now_iso(), svc::now_iso(), id,
                     a->i64("version")}) == 0)
            return {Attempt::raced, number};
        return {Attempt::settled, number, "", cents};
    };
    // The account's trading summary is refreshed for settled orders, after their settlement row
    // exists.
    return settle_each(c, req, "recovery", "回收结算", attempt,
                       [&](const std::string& id) { refresh_trading_summary(tx, id); });
}

Reply settle_sales(Ctx& c) {
    auto req = read_request(c);
    Tx& tx = c.tx();
    auto attempt = [&](const std::string& id) -> Attempt {
        auto s = tx.query_one(
            "SELECT s.*, a.number AS a_number FROM account_sales s JOIN game_accounts a ON a.id = s.account_id "
            "WHERE s.id = ? AND s.tenant_id = ?",
            {id, c.tenant()});
        if (!s) return {Attempt::refused, "", "单据不存在"};
        std::string number = s->str("a_number");
        const std::string st = s->str("status");
        // The cost is left out because settling uses just the payable, the unsettled rest and the
        // settle status.
        auto f = sale_figures(*s, std::nullopt);
        // Open and canceled sales are turned away before the price is looked at, so the reason
        // given is the state of the sale.
        if (st == kSaleOpen) return {Attempt::refused, number, "销售单未成交"};
        if (st == kSaleCanceled) return {Attempt::refused, number, "销售单已取消"};
        if (!f.payable) return {Attempt::refused, number, "出售价待确认"};
        if (settled_in_full(f.settle_status)) return {Attempt::refused, number, "已结清"};
        const long long cents = req.amount.value_or(f.unsettled);
        // The new total is computed here and stored as a plain value, so the version condition is
        // what prevents a payment made in between from being overwritten.
        const long long paid = s->i64("paid_cents") + cents;
        if (tx.exec("UPDATE account_sales SET paid_cents = ?, settle_status = ?, version = version + 1, "
                    "updated_at = ? WHERE id = ? AND version = ?",
                    {paid, settle_status_of(paid, f.payable), svc::now_iso(), id, s->i64("version")}) == 0)
            return {Attempt::raced, number};
        // The account's mirror carries no order figures: its row stays untouched.
        return {Attempt::settled, number, "", cents};
    };
    return settle_each(c, req, "sales", "销售结算", attempt);
}

}  // namespace

// The two routes have separate permissions, so a role can settle one kind of order without the
// other. Both are marked idempotent because repeating a payment with a stated amount would add it
// again.
void register_settlement(svc::Area& a) {
    a.post("/recovery-orders/settle", settle_recovery).perm("account.recovery-settle").tenant().idempotent();
    a.post("/sales-orders/settle", settle_sales).perm("account.sales-settle").tenant().idempotent();
}

}  // namespace orv::trading
