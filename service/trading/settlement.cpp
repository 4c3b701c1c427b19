// Settlement of recovery orders (what the tenant owes the former owner, the
// account's cost price) and of sales orders (what the platform owes the
// tenant): POST /recovery-orders/settle and POST /sales-orders/settle.
#include "accounts/account_rules.hpp"
#include "trading/trading.hpp"

#include <fmt/format.h>

#include <set>

namespace orv::trading {

namespace {

constexpr std::size_t kMaxIds = 500;
constexpr int kAttempts = 3;

struct Request {
    std::vector<std::string> ids;
    std::optional<long long> amount;
    std::string notes;
};

Request read_request(Ctx& c) {
    Body b(c.body(), {"ids", "amount", "notes"});
    Request r;
    if (const auto* v = b.raw("ids")) {
        if (!v->is_array()) svc::bad_request("单据格式无效");
        for (const auto& x : v->get_array()) {
            if (!x.is_string()) svc::bad_request("单据格式无效");
            std::string id(x.get_string());
            if (!id.empty() && std::find(r.ids.begin(), r.ids.end(), id) == r.ids.end()) r.ids.push_back(id);
        }
    }
    if (r.ids.empty()) svc::bad_request("请选择要结算的单据");
    if (r.ids.size() > kMaxIds) svc::bad_request("一次最多结算 500 张");
    const std::string amount = b.text("amount", "结算金额");
    if (!amount.empty()) {
        if (r.ids.size() > 1) svc::bad_request("多张单据不能指定结算金额");
        auto cents = accounts::parse_money(amount);
        if (!cents || *cents <= 0) svc::bad_request("结算金额须为大于 0 的金额，最多两位小数");
        r.amount = cents;
    }
    r.notes = b.text("notes", "结算备注", 500);
    return r;
}

struct Outcome {
    long long settled = 0;
    long long sum = 0;
    json::array failures;
    void fail(const std::string& id, const std::string& number, const std::string& reason) {
        failures.push_back(json::object{{"id", id}, {"number", number}, {"reason", reason}});
    }
};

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

bool settled_in_full(const std::string& status) { return status == "已结算" || status == "超额结算"; }

Reply settle_recovery(Ctx& c) {
    auto req = read_request(c);
    Tx& tx = c.tx();
    Outcome out;
    for (const auto& id : req.ids) {
        bool done = false;
        std::string number;
        for (int attempt = 0; attempt < kAttempts && !done; ++attempt) {
            auto a = tx.query_one(
                "SELECT number, cost_cents, recovery_paid_cents, version FROM game_accounts WHERE "
                "id = ? AND tenant_id = ?",
                {id, c.tenant()});
            if (!a) {
                out.fail(id, "", "单据不存在");
                done = true;
                break;
            }
            number = a->str("number");
            auto cost = opt_cents(*a, "cost_cents");
            const long long paid = a->i64("recovery_paid_cents");
            if (!cost) {
                out.fail(id, number, "缺回收价");
                done = true;
                break;
            }
            if (settled_in_full(settle_status_of(paid, cost))) {
                out.fail(id, number, "已结清");
                done = true;
                break;
            }
            const long long cents = req.amount.value_or(std::max(0LL, *cost - paid));
            const std::string status = settle_status_of(paid + cents, cost);
            if (tx.exec("UPDATE game_accounts SET recovery_paid_cents = recovery_paid_cents + ?, "
                        "recovery_settle_status = ?, recovery_paid_at = ?, version = version + 1, updated_at = ? "
                        "WHERE id = ? AND version = ?",
                        {cents, status, svc::now_iso(), svc::now_iso(), id, a->i64("version")}) == 0)
                continue;
            insert_settlement(c, tx, "recovery", id, cents, req.notes);
            refresh_trading_summary(tx, id);
            out.settled += 1;
            out.sum += cents;
            done = true;
        }
        if (!done) out.fail(id, number, "单据正在结算，请稍后重试");
    }
    c.oplog(fmt::format("回收结算 {} 张，合计 ¥{}", out.settled, accounts::format_money(out.sum)));
    return json::object{{"settled", out.settled}, {"failures", std::move(out.failures)}};
}

Reply settle_sales(Ctx& c) {
    auto req = read_request(c);
    Tx& tx = c.tx();
    Outcome out;
    for (const auto& id : req.ids) {
        bool done = false;
        std::string number;
        for (int attempt = 0; attempt < kAttempts && !done; ++attempt) {
            auto s = tx.query_one(
                "SELECT s.*, a.number AS a_number FROM account_sales s JOIN game_accounts a ON a.id = "
                "s.account_id WHERE s.id = ? AND s.tenant_id = ?",
                {id, c.tenant()});
            if (!s) {
                out.fail(id, "", "单据不存在");
                done = true;
                break;
            }
            number = s->str("a_number");
            const std::string st = s->str("status");
            auto f = sale_figures(*s, std::nullopt);
            std::string refusal;
            if (st == kSaleOpen)
                refusal = "销售单未成交";
            else if (st == kSaleCanceled)
                refusal = "销售单已取消";
            else if (!f.payable)
                refusal = "出售价待确认";
            else if (settled_in_full(f.settle_status))
                refusal = "已结清";
            if (!refusal.empty()) {
                out.fail(id, number, refusal);
                done = true;
                break;
            }
            const long long cents = req.amount.value_or(f.unsettled);
            const long long paid = s->i64("paid_cents") + cents;
            if (tx.exec("UPDATE account_sales SET paid_cents = ?, settle_status = ?, version = version + 1, "
                        "updated_at = ? WHERE id = ? AND version = ?",
                        {paid, settle_status_of(paid, f.payable), svc::now_iso(), id, s->i64("version")}) == 0)
                continue;
            insert_settlement(c, tx, "sales", id, cents, req.notes);
            refresh_trading_summary(tx, s->str("account_id"));
            out.settled += 1;
            out.sum += cents;
            done = true;
        }
        if (!done) out.fail(id, number, "单据正在结算，请稍后重试");
    }
    c.oplog(fmt::format("销售结算 {} 张，合计 ¥{}", out.settled, accounts::format_money(out.sum)));
    return json::object{{"settled", out.settled}, {"failures", std::move(out.failures)}};
}

}  // namespace

void register_settlement(svc::Area& a) {
    a.post("/recovery-orders/settle", settle_recovery).perm("account.recovery-settle").tenant().idempotent();
    a.post("/sales-orders/settle", settle_sales).perm("account.sales-settle").tenant().idempotent();
}

}  // namespace orv::trading
