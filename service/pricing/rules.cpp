// Scheduled pricing rules: the five calls and the scheduler that runs each
// enabled rule once a business day at its run time, on one instance only.
#include "core/internal.hpp"
#include "core/rows.hpp"
#include "core/tenant_state.hpp"
#include "core/search.hpp"
#include "pricing/pricing.hpp"
#include "pricing/validation.hpp"

#include <fmt/format.h>

#include <iostream>
#include <map>
#include <regex>

namespace orv::pricing {

using svc::bad_request;
using svc::Ctx;
using svc::Reply;

namespace {

// A rule as the client sends it, already checked, without tenant, id or run state. Rates are in
// hundredths of a percent, so 500 is 5% and 1000 is 10%. The defaults repeat the fallbacks in
// read_rule, which sets every member; keep the two in step.
struct Rule {
    Scope scope;
    long long wait_days = 7, percent_bp = 500, min_profit_bp = 1000, daily_limit = 50;
    std::string basis = "stocked", batch_type = "oldest", run_time = "03:00";
    bool enabled = true;
};

// Shared by create_rule and update_rule, so an update replaces the whole rule: a field left out
// takes its default and does not keep the stored value. An update without minProfitRate, for
// example, sets it to 10%. Names such as productCount and lastRunAt are listed but not read,
// because rule_json derives them from the stored row and the accounts.
Rule read_rule(Ctx& c) {
    Fields f(c.body(), {"id", "gameIds", "distributionTagIds", "minPrice", "maxPrice", "waitDays", "percent",
                        "minProfitRate", "basis", "batchType", "runTime", "dailyLimit", "enabled", "gameNames",
                        "distributionTagNames", "productCount", "lastRunAt", "lastRunCount"});
    Rule r;
    r.scope = f.scope(c.tx(), c.tenant(), true, false);
    r.wait_days = f.whole("waitDays", "等待时间", 7, 3, "等待时间不得低于 3 天", 365, "等待时间最大 365");
    auto percent = f.text("percent", "5");
    auto p = parse_percent(percent);
    if (!p) bad_request("降价幅度须为百分比，最多两位小数");
    // In hundredths of a percent: "1" is 100 and passes, "0.99" is 99 and is refused. At 10000 the
    // target price would be zero.
    if (*p < 100 || *p >= 10000) bad_request("降价幅度须在 1% 到 99% 之间");
    r.percent_bp = *p;
    r.min_profit_bp = f.percent("minProfitRate", "10");
    r.basis = f.choice("basis", "stocked", {"stocked", "renovated"}, "降价依据无效");
    r.batch_type = f.choice("batchType", "oldest", {"oldest", "rolling"}, "批次类型无效");
    r.run_time = f.text("runTime", "03:00");
    // Both parts need two digits, so "03:00" passes while "3:00" and "24:00" are refused. The
    // pattern is static and compiled only once.
    static const std::regex kTime("^([01][0-9]|2[0-3]):[0-5][0-9]$");
    if (!std::regex_match(r.run_time, kTime)) bad_request("执行时刻格式为 HH:MM");
    r.daily_limit = f.whole("dailyLimit", "每天处理数量", 50, 1, "每天处理数量最小 1", 1000, "每天处理数量最大 1000");
    r.enabled = f.boolean("enabled", true);
    return r;
}

// Turns a stored rule into the input of run_pricing and count_scope. It reads columns by name, so
// the row must come from a query with kRuleCols. Owners, batch id, fixed amount and actor id keep
// their empty defaults: a rule lowers by percent and no person starts it.
RunSpec spec_of(const svc::Row& r) {
    RunSpec s;
    s.rule_id = r.str("id");
    s.tenant = r.str("tenant_id");
    s.kind = "rule";
    s.scope.game_ids = json_strings(r.str("game_ids"));
    s.scope.tag_ids = json_strings(r.str("distribution_tag_ids"));
    // A null bound leaves the optional empty, which means no limit; reading it as a number would
    // turn it into a price.
    if (!r.null(r.index("min_cents"))) s.scope.min_cents = r.i64("min_cents");
    if (!r.null(r.index("max_cents"))) s.scope.max_cents = r.i64("max_cents");
    s.wait_days = r.i64("wait_days");
    s.percent_bp = r.i64("percent_bp");
    s.min_profit_bp = r.i64("min_profit_bp");
    s.basis = r.str("basis");
    s.batch_type = r.str("batch_type");
    s.limit = r.i64("daily_limit");
    s.operator_name = "系统";
    return s;
}

// Shared by each query whose row goes to spec_of or rule_json. A column that either of them reads
// must be listed here.
const char* const kRuleCols =
    "id, tenant_id, game_ids, distribution_tag_ids, min_cents, max_cents, wait_days, percent_bp, min_profit_bp, basis, "
    "batch_type, run_time, daily_limit, enabled, next_run_at, last_run_at, last_run_count";

// Builds the reply for one rule. It runs further queries for the names and the product count, so
// its cost in list_rules grows with the number of rules, which create_rule caps at kMaxRules.
json::object rule_json(svc::Tx& tx, const svc::Row& r) {
    json::object o;
    o["id"] = r.str("id");
    auto games = json_strings(r.str("game_ids"));
    auto tags = json_strings(r.str("distribution_tag_ids"));
    json::array g, t;
    for (const auto& s : games) g.emplace_back(s);
    for (const auto& s : tags) t.emplace_back(s);
    o["gameIds"] = std::move(g);
    o["distributionTagIds"] = std::move(t);
    o["minPrice"] = r.null(r.index("min_cents")) ? "" : money_text(r.i64("min_cents"));
    o["maxPrice"] = r.null(r.index("max_cents")) ? "" : money_text(r.i64("max_cents"));
    o["waitDays"] = r.i64("wait_days");
    o["percent"] = percent_text(r.i64("percent_bp"));
    o["minProfitRate"] = percent_text(r.i64("min_profit_bp"));
    o["basis"] = r.str("basis");
    o["batchType"] = r.str("batch_type");
    o["runTime"] = r.str("run_time");
    o["dailyLimit"] = r.i64("daily_limit");
    o["enabled"] = r.boolean("enabled");
    o["gameNames"] = names_of(tx, "SELECT name FROM games WHERE id = ?", games, "");
    o["distributionTagNames"] =
        names_of(tx, "SELECT label FROM dictionary_items WHERE id = ? AND tenant_id = ? AND type = 'distribution_tag'",
                 tags, r.str("tenant_id"));
    auto spec = spec_of(r);
    spec.wait_days = 0;  // every account in scope, whatever its waiting days
    // The daily limit restricts a single run, while the product count is about the whole scope.
    spec.limit.reset();
    o["productCount"] = count_scope(tx, spec);
    // Null until the rule has run for the first time.
    o["lastRunAt"] = r.null(r.index("last_run_at")) ? json::value(nullptr) : json::value(r.str("last_run_at"));
    o["lastRunCount"] = r.i64("last_run_count");
    o["nextRunAt"] = r.str("next_run_at");
    return o;
}

// Creating, updating and patching all answer through this reload, so the client gets the stored
// state in the same form as in the list. The tenant condition makes another tenant's rule look
// like a missing one.
json::object find_rule(svc::Tx& tx, const std::string& tenant, const std::string& id) {
    auto r = tx.query_one(std::string("SELECT ") + kRuleCols + " FROM pricing_rules WHERE id = ? AND tenant_id = ?",
                          {id, tenant});
    if (!r) svc::not_found("定时降价规则不存在");
    return rule_json(tx, *r);
}

// Short text for the operation log; 500 is written as 5%.
std::string summary_of(const Rule& r) {
    return fmt::format("每天 {} 降 {}%，最多 {} 个", r.run_time, percent_text(r.percent_bp), r.daily_limit);
}

Reply list_rules(Ctx& c) {
    std::string sql = std::string("SELECT ") + kRuleCols + " FROM pricing_rules WHERE tenant_id = ?";
    std::vector<svc::Param> p{c.tenant()};
    if (auto e = c.query_bool("enabled")) {
        sql += " AND enabled = ?";
        p.emplace_back(*e);
    }
    auto game = c.query("gameId").value_or("");
    json::array items;
    for (const auto& r : c.tx().query(sql + " ORDER BY created_at DESC, id DESC", p)) {
        // The game ids are JSON text in one column, so the filter runs here, before rule_json
        // spends its queries on the row. A rule without game ids does not match a game filter.
        if (!game.empty()) {
            auto g = json_strings(r.str("game_ids"));
            if (std::find(g.begin(), g.end(), game) == g.end()) continue;
        }
        items.push_back(rule_json(c.tx(), r));
    }
    // Taken before the array is moved into the reply. There is no paging, so the total equals the
    // number of items sent.
    auto total = static_cast<long long>(items.size());
    return json::object{{"items", std::move(items)}, {"total", total}};
}

// Only the columns a client may set. Tenant, creator and next run time are added by the callers,
// and the last run stays untouched on an update.
svc::Cells rule_cells(const Rule& r) {
    return {{"game_ids", json_text(r.scope.game_ids)},
            {"distribution_tag_ids", json_text(r.scope.tag_ids)},
            {"min_cents", r.scope.min_cents},
            {"max_cents", r.scope.max_cents},
            {"wait_days", r.wait_days},
            {"percent_bp", r.percent_bp},
            {"min_profit_bp", r.min_profit_bp},
            {"basis", r.basis},
            {"batch_type", r.batch_type},
            {"run_time", r.run_time},
            {"daily_limit", r.daily_limit},
            {"enabled", r.enabled}};
}

Reply create_rule(Ctx& c) {
    auto r = read_rule(c);
    auto n = c.tx().query_one("SELECT COUNT(*) FROM pricing_rules WHERE tenant_id = ?", {c.tenant()})->i64(0);
    // With 99 rules one more is accepted; with 100 the next is refused.
    if (n >= static_cast<long long>(kMaxRules)) bad_request(fmt::format("最多 {} 条定时降价规则", kMaxRules));
    auto cells = rule_cells(r);
    cells.emplace_back("tenant_id", c.tenant());
    // No day is skipped, as a new rule has never run: created at 02:00 for 03:00, it first runs
    // the same day.
    cells.emplace_back("next_run_at", next_run_at(r.run_time, svc::Clock::now()));
    cells.emplace_back("created_by", c.identity().actor_id);
    auto id = svc::insert_row(c.tx(), "pricing_rules", cells);
    c.oplog("新增定时降价规则：" + summary_of(r));
    return Reply::created(find_rule(c.tx(), c.tenant(), id));
}

Reply update_rule(Ctx& c) {
    auto r = read_rule(c);
    auto before = c.tx().query_one("SELECT last_run_at FROM pricing_rules WHERE id = ? AND tenant_id = ?",
                                   {c.param("id"), c.tenant()});
    if (!before) svc::not_found("定时降价规则不存在");
    // A rule that already ran today waits for tomorrow.
    std::string ran_today = before->null(0) ? "" : svc::business_day(*svc::parse_iso(before->str(0)));
    auto cells = rule_cells(r);
    cells.emplace_back("next_run_at", next_run_at(r.run_time, svc::Clock::now(), ran_today));
    svc::update_row(c.tx(), "pricing_rules", {{"id", c.param("id")}, {"tenant_id", c.tenant()}}, cells,
                    "定时降价规则不存在");
    c.oplog("修改定时降价规则：" + summary_of(r));
    return find_rule(c.tx(), c.tenant(), c.param("id"));
}

Reply patch_rule(Ctx& c) {
    Fields f(c.body(), {"enabled"});
    // Checked on the body itself, since a missing switch must be refused here and not take a
    // default; as_bool below needs a real boolean.
    if (!c.body().contains("enabled") || !c.body().at("enabled").is_bool()) bad_request("请选择启用或停用");
    bool enabled = c.body().at("enabled").as_bool();
    // The next run time stays as it was. A rule switched on again may thus be due at once: if that
    // time lies earlier today and the rule has not run today, the scheduler runs it on its next
    // pass; if it lies on an earlier day, the scheduler only moves it on.
    svc::update_row(c.tx(), "pricing_rules", {{"id", c.param("id")}, {"tenant_id", c.tenant()}}, {{"enabled", enabled}},
                    "定时降价规则不存在");
    c.oplog(enabled ? "启用定时降价规则" : "停用定时降价规则");
    return find_rule(c.tx(), c.tenant(), c.param("id"));
}

Reply delete_rule(Ctx& c) {
    // Zero deleted rows means that the id is unknown or belongs to another tenant.
    if (c.tx().exec("DELETE FROM pricing_rules WHERE id = ? AND tenant_id = ?", {c.param("id"), c.tenant()}) == 0)
        svc::not_found("定时降价规则不存在");
    c.oplog("删除定时降价规则");
    return Reply::no_content();
}

// Every minute, on one instance: each due rule is claimed by moving its next
// run on in one conditional update; it runs when its time lies in the current
// business day and it has not run that day (no catch-up across days).
void run_due_rules(svc::Database& db) {
    // One moment serves the whole pass, so every rule is judged by the same day even if midnight
    // passes during the loop.
    auto now = svc::Clock::now();
    auto now_text = svc::iso_utc(now);
    auto today = svc::business_day(now);
    // Only collects candidates. Each rule is then handled in a write transaction of its own and
    // read again there.
    auto due = db.read([&](svc::Tx& tx) {
        return tx.query(
            "SELECT id, next_run_at FROM pricing_rules WHERE enabled = 1 AND next_run_at <= ? "
            "ORDER BY next_run_at, id",
            {now_text});
    });
    for (const auto& d : due) {
        // The try lies inside the loop, so a rule that fails is reported and the rules after it
        // still get their turn.
        try {
            db.write([&](svc::Tx& tx) {
                auto r =
                    tx.query_one(std::string("SELECT ") + kRuleCols + " FROM pricing_rules WHERE id = ?", {d.str(0)});
                // Since the first read the rule may have been deleted, rescheduled by an edit or
                // claimed by another instance. In each case the time found there no longer
                // applies.
                if (!r || r->str("next_run_at") != d.str(1)) return;
                bool ran_today = !r->null(r->index("last_run_at")) &&
                                 svc::business_day(*svc::parse_iso(r->str("last_run_at"))) == today;
                bool in_today = svc::business_day(*svc::parse_iso(d.str(1))) == today;
                // A rule about to run skips today, so its next time is tomorrow at the earliest. A
                // missed one may still get today: due yesterday at 03:00 and found today at 01:00,
                // it moves to 03:00 today without running now.
                auto next = next_run_at(r->str("run_time"), now, in_today && !ran_today ? today : "");
                // The old time in the condition makes this the claim: of two instances only one
                // can change the row, and the other sees no updated row and leaves.
                if (tx.exec("UPDATE pricing_rules SET next_run_at = ? WHERE id = ? AND next_run_at = ?",
                            {next, d.str(0), d.str(1)}) != 1)
                    return;
                // Must follow the claim. Leaving before it would keep an overdue rule due, and it
                // would come up again every minute.
                if (!in_today || ran_today) return;
                auto spec = spec_of(*r);
                // A switched-off or deleted tenant's rules skip their run (no catch-up later).
                if (!svc::tenant_active(tx, spec.tenant)) return;
                auto count = run_pricing(tx, spec);
                // Recorded even when no price was lowered: last_run_at is what ran_today and
                // update_rule go by to keep a rule to one run a day.
                tx.exec("UPDATE pricing_rules SET last_run_at = ?, last_run_count = ? WHERE id = ?",
                        {svc::now_iso(), count, d.str(0)});
                // The scheduler has no request context, so the log entry names the tenant and the
                // system as actor directly.
                svc::write_oplog(tx, "tenant", spec.tenant, "system", "系统",
                                 fmt::format("定时降价：降价 {} 个账号", count), "success", "");
            });
        } catch (const std::exception& e) {
            std::cerr << "pricing rule " << d.str(0) << " failed: " << e.what() << "\n";
        }
    }
}

// The choices of the page's filters and dialogs: enabled games, the tenant's
// enabled distribution tags and its employees.
Reply options(Ctx& c) {
    auto& tx = c.tx();
    json::array games, tags, owners;
    // Games have no tenant condition: every tenant is offered the same enabled ones.
    for (const auto& r : tx.query("SELECT id, name FROM games WHERE enabled = 1 ORDER BY name, id"))
        games.push_back(json::object{{"id", r.str(0)}, {"name", r.str(1)}});
    // The label goes out as "name", which gives all three lists the same shape.
    for (const auto& r :
         tx.query("SELECT id, label FROM dictionary_items WHERE tenant_id = ? AND type = 'distribution_tag' "
                  "AND enabled = 1 AND deleted = 0 ORDER BY id",
                  {c.tenant()}))
        tags.push_back(json::object{{"id", r.str(0)}, {"name", r.str(1)}});
    for (const auto& r :
         tx.query("SELECT id, name FROM employees WHERE tenant_id = ? AND deleted = 0 ORDER BY name, id", {c.tenant()}))
        owners.push_back(json::object{{"id", r.str(0)}, {"name", r.str(1)}});
    return json::object{{"games", std::move(games)}, {"tags", std::move(tags)}, {"owners", std::move(owners)}};
}

}  // namespace

void register_rules(svc::Area& a) {
    a.get("/auto-pricing/options", options).perm("auto-pricing.view").tenant();
    a.get("/auto-pricing/rules", list_rules).perm("auto-pricing.view").tenant();
    a.post("/auto-pricing/rules", create_rule).perm("auto-pricing.manage").tenant();
    a.put("/auto-pricing/rules/{id}", update_rule).perm("auto-pricing.manage").tenant();
    a.patch("/auto-pricing/rules/{id}", patch_rule).perm("auto-pricing.manage").tenant();
    a.del("/auto-pricing/rules/{id}", delete_rule).perm("auto-pricing.manage").tenant();
    // The interval is also the longest usual delay: a rule for 03:00 starts within about a minute
    // of it, once the rules due before it are done.
    a.job("pricing.rules", std::chrono::seconds(60), run_due_rules);
    // The global search finds rules by the names of their games.
    svc::register_search_group(
        {.id = "pricing",
         .label = "智能改价",
         .order = 80,
         .permission = "auto-pricing.view",
         .min_chars = 1,
         .run = [](svc::SearchQuery& q) {
             svc::SearchResult out;
             std::map<std::string, std::string> names;
             // Disabled games are included, unlike in options, so a rule that still refers to one
             // can be found by its name.
             for (const auto& g : q.tx.query("SELECT id, name FROM games")) names[g.str(0)] = g.str(1);
             for (const auto& r : q.tx.query("SELECT id, game_ids, run_time, percent_bp FROM pricing_rules WHERE "
                                             "tenant_id = ? ORDER BY created_at DESC, id DESC",
                                             {q.who.tenant_id})) {
                 // The label joins the names of all games of the rule, while match keeps only the
                 // first name that contains the search text.
                 std::string label, match;
                 for (const auto& id : json_strings(r.str(1))) {
                     // A game that no longer exists is shown, and searched, by its id.
                     auto name = names.count(id) ? names[id] : id;
                     label += (label.empty() ? "" : "、") + name;
                     if (match.empty() && svc::normalise_search_text(name).find(q.normalised) != std::string::npos)
                         match = name;
                 }
                 // No game name matched. A rule without games always ends here.
                 if (match.empty()) continue;
                 // Counted before the cap on items, so the total covers every matching rule even
                 // when only the first kSearchItems are returned.
                 ++out.total;
                 if (out.items.size() < svc::kSearchItems)
                     out.items.push_back({r.str(0), label,
                                          fmt::format("每天 {} 降 {}%", r.str(2), percent_text(r.i64(3))),
                                          "/auto-pricing?tab=rules", match, ""});
             }
             return out;
         }});
}

}  // namespace orv::pricing
