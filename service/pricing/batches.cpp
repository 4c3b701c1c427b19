// One-off pricing batches: run at once, at most a few per tenant and business
// day (counted and refused atomically), with a dry run for the expected count.
#include "core/rows.hpp"
#include "pricing/pricing.hpp"
#include "pricing/validation.hpp"

#include <fmt/format.h>

namespace orv::pricing {

using svc::bad_request;
using svc::Ctx;
using svc::Reply;

namespace {

// The setting is text and is read again on each call, so a changed value applies to the next
// batch. A missing row, text that is no number and a negative value all fall back to the default
// of 3. Zero is kept as a real limit, under which run_batch refuses every positive sequence
// number.
long long daily_limit(svc::Tx& tx) {
    auto r = tx.query_one("SELECT value FROM settings WHERE key = 'auto_pricing_batch_daily_limit'");
    if (!r) return kDefaultBatchDailyLimit;
    try {
        auto v = std::stoll(r->str(0));
        return v >= 0 ? v : kDefaultBatchDailyLimit;
    } catch (const std::exception&) {
        // stoll throws for text that does not start with a number and for a number too large for
        // long long; both exceptions derive from std::exception.
        return kDefaultBatchDailyLimit;
    }
}

// run_batch stores this day text in the row and list_batches counts rows by it, so both must take
// it from here.
std::string today() { return svc::business_day(svc::Clock::now()); }

Reply list_batches(Ctx& c) {
    auto& tx = c.tx();
    // The columns are read by position below: one added in the middle shifts every index after it.
    std::string sql =
        "SELECT id, game_ids, owner_ids, distribution_tag_ids, min_cents, max_cents, wait_days, amount_cents, "
        "min_profit_bp, basis, batch_type, game_names, owner_names, distribution_tag_names, count, operator_name, "
        "created_at FROM pricing_batches WHERE tenant_id = ?";
    std::vector<svc::Param> p{c.tenant()};
    auto game = c.query("gameId").value_or("");
    auto owner = c.query("ownerId").value_or("");
    json::array items;
    long long total = 0;
    // The id filters run in code because each id list is stored as JSON text in a single column.
    // The id in the ORDER BY fixes the order of batches created at the same moment.
    for (const auto& r : tx.query(sql + " ORDER BY created_at DESC, id DESC", p)) {
        auto games = json_strings(r.str(1));
        auto owners = json_strings(r.str(2));
        if (!game.empty() && std::find(games.begin(), games.end(), game) == games.end()) continue;
        if (!owner.empty() && std::find(owners.begin(), owners.end(), owner) == owners.end()) continue;
        ++total;
        // Skips rather than stops, so the total keeps counting: 250 matching batches give 200
        // items and a total of 250.
        if (items.size() >= 200) continue;
        json::object o;
        o["id"] = r.str(0);
        o["gameIds"] = json::parse(r.str(1));
        o["ownerIds"] = json::parse(r.str(2));
        o["distributionTagIds"] = json::parse(r.str(3));
        // A null bound means the batch had no such limit, and it goes out as empty text rather
        // than as a price of 0.
        o["minPrice"] = r.null(4) ? "" : money_text(r.i64(4));
        o["maxPrice"] = r.null(5) ? "" : money_text(r.i64(5));
        o["waitDays"] = r.i64(6);
        o["amount"] = money_text(r.i64(7));
        o["minProfitRate"] = percent_text(r.i64(8));
        o["basis"] = r.str(9);
        o["batchType"] = r.str(10);
        o["gameNames"] = json::parse(r.str(11));
        o["ownerNames"] = json::parse(r.str(12));
        o["distributionTagNames"] = json::parse(r.str(13));
        o["count"] = r.i64(14);
        o["operator"] = r.str(15);
        o["createdAt"] = r.str(16);
        items.push_back(std::move(o));
    }
    // Counts the tenant's stored batches of today, whatever the filters above. Dry runs leave no
    // row and so are not counted.
    auto runs =
        tx.query_one("SELECT COUNT(*) FROM pricing_batches WHERE tenant_id = ? AND day = ?", {c.tenant(), today()});
    return json::object{
        {"items", std::move(items)}, {"total", total}, {"todayRuns", runs->i64(0)}, {"dailyLimit", daily_limit(tx)}};
}

Reply run_batch(Ctx& c) {
    auto& tx = c.tx();
    Fields f(c.body(), {"gameIds", "ownerIds", "distributionTagIds", "minPrice", "maxPrice", "waitDays", "amount",
                        "minProfitRate", "basis", "batchType", "dryRun"});
    RunSpec s;
    s.tenant = c.tenant();
    s.kind = "batch";
    s.scope = f.scope(tx, c.tenant(), false, true);
    s.wait_days = f.whole("waitDays", "滞销时长", 7, 3, "滞销时长不得低于 3 天", 365, "滞销时长最大 365");
    // A missing amount is read as empty text, which is no money text and is refused like any
    // other. "12.50" becomes 1250 cents; zero is refused on its own because such a batch would
    // reduce nothing.
    auto amount = parse_money(f.text("amount", ""));
    if (!amount) bad_request("固定金额减价须为金额，最多两位小数");
    if (*amount <= 0) bad_request("固定金额减价须大于 0");
    s.amount_cents = *amount;
    s.min_profit_bp = f.percent("minProfitRate", "0");
    s.basis = f.choice("basis", "stocked", {"stocked", "renovated"}, "降价依据无效");
    s.batch_type = f.choice("batchType", "oldest", {"oldest", "rolling"}, "批次类型无效");
    s.actor_id = c.identity().actor_id;
    // The name is copied into the batch row, with the username standing in for an empty display
    // name.
    s.operator_name = c.identity().display_name.empty() ? c.identity().username : c.identity().display_name;
    // Returns after the full validation but before the counter, so a dry run checks the same input
    // as a real one yet uses up none of the day's runs.
    if (f.boolean("dryRun", false)) {
        c.unchanged();
        return json::object{{"count", count_candidates(tx, s)}};
    }
    // The day's counter first: above the limit the whole transaction, counter included, is rolled back.
    auto day = today();
    auto limit = daily_limit(tx);
    // The key holds tenant and day, so each new day starts a counter of its own and nothing has to
    // be reset. With a limit of 3, number 3 still runs and number 4 is refused.
    auto seq = svc::next_sequence(tx, fmt::format("pricing-batch:{}:{}", c.tenant(), day));
    if (seq > limit)
        svc::conflict(fmt::format("为维持第三方平台稳定，每天最多执行 {} 次，今天已用完，请明天再试", limit));
    s.batch_id = svc::new_id();
    // Names are stored beside the ids, so the list shows them as they were at the time of the run.
    // The games query has no tenant condition, hence the empty tenant.
    auto game_names = names_of(tx, "SELECT name FROM games WHERE id = ?", s.scope.game_ids, "");
    auto owner_names =
        names_of(tx, "SELECT name FROM employees WHERE id = ? AND tenant_id = ?", s.scope.owner_ids, c.tenant());
    auto tag_names =
        names_of(tx, "SELECT label FROM dictionary_items WHERE id = ? AND tenant_id = ? AND type = 'distribution_tag'",
                 s.scope.tag_ids, c.tenant());
    // The row is written before the run, under the batch id that the run also receives in its
    // spec. The count is not known yet and is filled in by the update below.
    svc::insert_row(tx, "pricing_batches",
                    {{"id", s.batch_id},
                     {"tenant_id", c.tenant()},
                     {"day", day},
                     {"seq", seq},
                     {"game_ids", json_text(s.scope.game_ids)},
                     {"owner_ids", json_text(s.scope.owner_ids)},
                     {"distribution_tag_ids", json_text(s.scope.tag_ids)},
                     {"min_cents", s.scope.min_cents},
                     {"max_cents", s.scope.max_cents},
                     {"wait_days", s.wait_days},
                     {"amount_cents", s.amount_cents},
                     {"min_profit_bp", s.min_profit_bp},
                     {"basis", s.basis},
                     {"batch_type", s.batch_type},
                     {"game_names", json::serialize(game_names)},
                     {"owner_names", json::serialize(owner_names)},
                     {"distribution_tag_names", json::serialize(tag_names)},
                     {"operator_id", s.actor_id},
                     {"operator_name", s.operator_name}});
    auto count = run_pricing(tx, s);
    tx.exec("UPDATE pricing_batches SET count = ? WHERE id = ?", {count, s.batch_id});
    c.oplog(fmt::format("执行单次降价：降价 {} 个账号", count));
    return json::object{{"count", count}};
}

}  // namespace

void register_batches(svc::Area& a) {
    a.get("/auto-pricing/batches", list_batches).perm("auto-pricing.view").tenant();
    // A repeated run would take another of the day's numbers and could lower the prices again, so
    // this call is registered as idempotent.
    a.post("/auto-pricing/batches", run_batch).perm("auto-pricing.manage").tenant().idempotent();
}

}  // namespace orv::pricing
