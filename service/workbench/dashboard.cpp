// GET /workbench: the dealer's landing page figures. The period figures are the
// daily flows of sales, recoveries and refunds (figures.hpp), summed over the
// period, its comparison, the last 30 days and this month; the stock snapshot is
// live. Every figure is computed once per answer; users without account.cost
// get the same answer with the cost keys taken out. Answers are kept per
// tenant, filter and cost flag under the tenant's data versions (at most 60 s).
#include "catalog/catalog.hpp"
#include "core/rows.hpp"
#include "statistics/engine.hpp"
#include "stores/stores.hpp"
#include "workbench/figures.hpp"
#include "workbench/period.hpp"
#include "workbench/workbench.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>

namespace orv::workbench {

using svc::Ctx;
using svc::Reply;
using svc::Tx;
namespace json = boost::json;

namespace {

// Time passing within a day changes no part of the cache key, so this limit is what keeps
// clock-dependent figures such as the stock ages from lagging further behind.
constexpr std::chrono::seconds kAnswerCacheFor{60};
constexpr std::size_t kRankingSize = 10;

json::string money(long long cents) { return json::string(svc::Money::from_cents(cents).str()); }

// ---- period figures

json::object period_figures(const PeriodFigures& f) {
    // The counts and amounts are present even when they are zero, while the rate and the average
    // further down appear only when the engine returns a value, so readers of the answer must
    // accept their absence.
    json::object o{{"salesCount", f.d.sales_count},
                   {"salesAmount", money(f.d.sales_cents)},
                   {"grossLossCount", f.d.loss_count},
                   {"netPendingCount", f.net_pending()},
                   {"recoveryCost", money(f.d.recovery_cost_cents)},
                   {"recoveryStaff", static_cast<long long>(f.staff.size())},
                   {"refundCount", f.refund_count()}};
    // The base is the price of the sales that have a gross profit, not the whole sales amount.
    // With sales of 1000.00 of which 600.00 have a known gross profit, the rate is taken over
    // 600.00, so sales still lacking a cost do not pull it down.
    if (auto r = statistics::rate(f.d.gross_cents, f.gross_price)) o["grossProfitRate"] = *r;
    // Divides by the recoveries whose cost is known rather than by all recoveries.
    if (auto avg = statistics::average_cents(f.d.recovery_cost_cents, f.d.recovery_cost_known))
        o["avgRecoveryCost"] = money(*avg);
    return o;
}

// Fills one trend point with plain values under the same six keys that `compute` uses for its
// value/previous pairs. A cost figure added here must also be erased per point in `strip_cost`.
void put_metrics(json::object& o, const PeriodFigures& f) {
    o["salesAmount"] = money(f.d.sales_cents);
    o["grossProfit"] = money(f.d.gross_cents);
    o["netProfit"] = money(f.net_profit());
    o["recoveryCount"] = f.d.recovery_count;
    o["cashflow"] = money(f.cashflow());
    o["refundAmount"] = money(f.refund_cents());
}

json::object metric(json::value value, json::value previous) {
    return json::object{{"value", std::move(value)}, {"previous", std::move(previous)}};
}

// ---- names

struct Names {
    std::map<std::string, std::string> people;  // actor id -> display name (current members)
    std::string of(const std::string& id) const {
        // An empty id means nobody was recorded, while an id missing from the map belongs to
        // someone who is no longer a member. The two stay distinct in the rankings because the
        // flows keep the empty id as a key of its own.
        if (id.empty()) return "未指定";
        auto it = people.find(id);
        return it == people.end() ? "已离职员工" : it->second;
    }
};

// Loads all members of the tenant in one query, so naming the ranking rows later needs no further
// reads. The username stands in when the display name is empty.
Names member_names(Tx& tx, const std::string& tenant) {
    Names n;
    for (const auto& r : tx.query("SELECT m.actor_id, u.display_name, u.username FROM memberships m JOIN users u ON "
                                  "u.id = m.user_id WHERE m.tenant_id = ?",
                                  {tenant}))
        n.people[r.str(0)] = r.str(1).empty() ? r.str(2) : r.str(1);
    return n;
}

// ---- rankings

struct Ranked {
    // One candidate row. `value` decides the rank and is either a count or cents, as told by the
    // flag given to `ranking`; `amount` is in cents, breaks ties and is left out of the answer
    // when unset.
    std::string id, name;
    long long value = 0;
    std::optional<long long> amount;
};

// Takes the rows by value because it sorts them, then emits at most `kRankingSize` of them.
json::array ranking(std::vector<Ranked> rows, bool money_value) {
    // Higher value first, then higher amount, then name and id. Two sellers with 3 sales each,
    // worth 500.00 and 800.00, come out with the 800.00 one first. Ending on the id, which is
    // unique within a list, makes the order complete, so equal rows do not swap places between
    // answers.
    std::sort(rows.begin(), rows.end(), [](const Ranked& a, const Ranked& b) {
        if (a.value != b.value) return a.value > b.value;
        if (a.amount.value_or(0) != b.amount.value_or(0)) return a.amount.value_or(0) > b.amount.value_or(0);
        if (a.name != b.name) return a.name < b.name;
        return a.id < b.id;
    });
    json::array out;
    for (const auto& r : rows) {
        if (out.size() == kRankingSize) break;
        json::object o{{"id", r.id}, {"name", r.name}};
        if (r.amount) o["amount"] = money(*r.amount);
        if (money_value)
            o["value"] = money(r.value);
        else
            o["value"] = r.value;
        out.push_back(std::move(o));
    }
    return out;
}

// Splits one flow per person into four lists, so the same person can appear in several of them.
// Sales and recoveries rank by count with the money as `amount`; the two gross lists rank by the
// money itself.
json::object rankings_of(const std::map<std::string, StaffFlow>& staff, const Names& names) {
    std::vector<Ranked> sales, main_gross, assist_gross, recovery;
    for (const auto& [id, s] : staff) {
        const std::string name = names.of(id);
        if (s.sold_count) sales.push_back({id, name, s.sold_count, s.sold_cents});
        // The test is on the number of sales with a gross profit, not on the sum, so someone whose
        // profit adds up to zero or to a loss is still ranked.
        if (s.main_gross_n) main_gross.push_back({id, name, s.main_gross, std::nullopt});
        if (s.assist_gross_n) assist_gross.push_back({id, name, s.assist_gross, std::nullopt});
        if (s.recovery_count) recovery.push_back({id, name, s.recovery_count, s.recovery_cost});
    }
    return json::object{{"sales", ranking(std::move(sales), false)},
                        {"mainGross", ranking(std::move(main_gross), true)},
                        {"assistGross", ranking(std::move(assist_gross), true)},
                        {"recovery", ranking(std::move(recovery), false)}};
}

// ---- the answer

struct Query {
    // The inputs that select an answer. `today` is read once by the handler and carried along, so
    // every window and the cache key agree on the day even if midnight passes during the
    // computation.
    std::string tenant, game_id;
    Period period;
    Day today = 0;
};

// Builds the full answer including the cost keys, which `strip_cost` removes afterwards. The flows
// are read once and then summed per window in memory; the snapshot, names, games and stores need
// their own queries.
json::object compute(Tx& tx, const Query& q) {
    const Day t = q.today;
    const Period& p = q.period;
    const Day month_from = make_period("month", "", "", t).from;
    // One read of the daily flows covers every window the answer needs.
    const Day lo = std::min({p.compare_from, p.from, t - 29, month_from});
    // Today is included even when the chosen period ended earlier, because the today block, the
    // 30-day series and the month rankings all run up to it.
    const Day hi = std::max({p.to, t});
    Figures flows = read_figures(tx, q.tenant, q.game_id, lo, hi);
    // Totals stop at today while the trend still runs to the end of the period. For a period of
    // the 1st to the 31st viewed on the 10th, the totals cover 10 days and the trend has 31
    // points, the last 21 marked as future.
    const Day shown_to = std::min(p.to, t);

    const PeriodFigures cur = flows.total(p.from, shown_to);
    const PeriodFigures prev = flows.total(p.compare_from, p.compare_to);
    const PeriodFigures today_flow = flows.total(t, t);

    json::object out;
    out["from"] = day_text(p.from);
    out["to"] = day_text(p.to);
    out["compareFrom"] = day_text(p.compare_from);
    out["compareTo"] = day_text(p.compare_to);
    out["updatedAt"] = svc::now_iso();

    json::object metrics;
    metrics["salesAmount"] = metric(money(cur.d.sales_cents), money(prev.d.sales_cents));
    metrics["grossProfit"] = metric(money(cur.d.gross_cents), money(prev.d.gross_cents));
    metrics["netProfit"] = metric(money(cur.net_profit()), money(prev.net_profit()));
    metrics["recoveryCount"] = metric(cur.d.recovery_count, prev.d.recovery_count);
    metrics["cashflow"] = metric(money(cur.cashflow()), money(prev.cashflow()));
    metrics["refundAmount"] = metric(money(cur.refund_cents()), money(prev.refund_cents()));
    out["metrics"] = std::move(metrics);
    out["current"] = period_figures(cur);
    out["today"] = period_figures(today_flow);

    json::array trend;
    for (Day d = p.from; d <= p.to; ++d) {
        json::object pt{{"label", day_text(d).substr(5)}, {"future", d > t}};
        // Future points carry only their label and flag, so a day that has not come yet is not
        // mistaken for a day with zero sales.
        if (d <= t) put_metrics(pt, flows.total(d, d));
        trend.push_back(std::move(pt));
    }
    out["trend"] = json::object{{"points", std::move(trend)}};

    json::array recent;
    // Both ends are included, so t - 29 to t gives 30 points whatever period was chosen. The
    // engine's day sums suffice here, since no figure needs the extras that `total` adds.
    for (Day d = t - 29; d <= t; ++d) {
        const statistics::DayFlows f = flows.flows.sum(d, d);
        recent.push_back(json::object{{"label", day_text(d).substr(5)},
                                      {"future", false},
                                      {"recoveryCount", f.recovery_count},
                                      {"salesCount", f.sales_count},
                                      {"recoveryCost", money(f.recovery_cost_cents)},
                                      {"salesAmount", money(f.sales_cents)}});
    }
    out["recent"] = json::object{{"points", std::move(recent)}};

    // The snapshot describes the stock at this moment and does not follow the chosen period,
    // unlike the sales figures beside it.
    const Snapshot snap = read_snapshot(tx, q.tenant, q.game_id);
    out["stock"] = snapshot_json(snap);

    const Names names = member_names(tx, q.tenant);
    // The rankings are fixed to today and the month so far; the chosen period does not affect
    // them.
    out["rankings"] = json::object{{"today", rankings_of(flows.staff(t, t), names)},
                                   {"month", rankings_of(flows.staff(month_from, t), names)}};

    // Per game: every game with a figure in the period or in stock.
    json::array games;
    {
        const auto per_game = flows.games(p.from, shown_to);
        // The set merges both sources, so a game that was sold and is also in stock gets one row.
        std::set<std::string> ids;
        for (const auto& [id, _] : per_game) ids.insert(id);
        for (const auto& [id, _] : snap.games) ids.insert(id);
        std::map<std::string, std::string> game_names;
        // Without this check an empty set would produce `IN ()`, which PostgreSQL rejects as a
        // syntax error.
        if (!ids.empty()) {
            std::string marks;
            std::vector<svc::Param> params;
            // The comma operator keeps placeholder and parameter in step within one loop body:
            // three ids give "?, ?, ?" and three parameters in the same order.
            for (const auto& id : ids) marks += marks.empty() ? "?" : ", ?", params.emplace_back(id);
            for (const auto& r : tx.query("SELECT id, name FROM games WHERE id IN (" + marks + ")", params))
                game_names[r.str(0)] = r.str(1);
        }
        std::vector<std::string> ordered(ids.begin(), ids.end());
        std::sort(ordered.begin(), ordered.end(), [&](const std::string& a, const std::string& b) {
            return std::pair(game_names[a], a) < std::pair(game_names[b], b);
        });
        for (const auto& id : ordered) {
            // A game found on one side only keeps zeros for the other, for example a sold-out game
            // with sales but no stock.
            GroupFlow f;
            if (auto it = per_game.find(id); it != per_game.end()) f = it->second;
            GameStock s;
            if (auto it = snap.games.find(id); it != snap.games.end()) s = it->second;
            games.push_back(json::object{{"id", id},
                                         {"name", game_names.count(id) ? game_names[id] : id},
                                         {"salesCount", f.sales_count},
                                         {"salesAmount", money(f.sales_cents)},
                                         {"grossProfit", money(f.gross_cents)},
                                         {"recoveryCount", f.recovery_count},
                                         {"stockCount", s.count},
                                         {"stockCost", money(s.cost)}});
        }
    }
    out["games"] = std::move(games);

    // Per store: every enabled store, disabled ones with a figure, and the selection page when it sold.
    json::array stores_out;
    {
        // Sales follow the period, while `live` counts the listings as they stand now, so
        // `stockCount` and `salesCount` of a row cover different times. Sales whose store key is
        // neither in the store list nor the selection page get no row, so the rows need not add up
        // to the period's total.
        const auto per_store = flows.stores(p.from, shown_to);
        const auto live = live_listings(tx, q.tenant, q.game_id);
        for (const auto& s : stores::list_stores(tx, q.tenant)) {
            GroupFlow f;
            if (auto it = per_store.find(s.id); it != per_store.end()) f = it->second;
            long long on_sale = 0;
            if (auto it = live.find(s.id); it != live.end()) on_sale = it->second;
            if (!s.enabled && f.sales_count == 0 && on_sale == 0) continue;
            stores_out.push_back(json::object{{"id", s.id},
                                              {"name", s.title()},
                                              {"stockCount", on_sale},
                                              {"salesCount", f.sales_count},
                                              {"salesAmount", money(f.sales_cents)},
                                              {"grossProfit", money(f.gross_cents)}});
        }
        // The selection page is handled apart from the list because its key is a fixed constant.
        // Its `stockCount` is a constant 0, as `live_listings` counts store listings only.
        if (auto it = per_store.find(kSelectionStore); it != per_store.end() && it->second.sales_count > 0)
            stores_out.push_back(json::object{{"id", kSelectionStore},
                                              {"name", "选号页"},
                                              {"stockCount", 0},
                                              {"salesCount", it->second.sales_count},
                                              {"salesAmount", money(it->second.sales_cents)},
                                              {"grossProfit", money(it->second.gross_cents)}});
    }
    out["stores"] = std::move(stores_out);
    return out;
}

// ---- cost stripping: the keys a user without account.cost never receives

void erase_all(json::object& o, std::initializer_list<const char*> keys) {
    // Erasing an absent key does nothing, which matters for the rate and the average cost that
    // `period_figures` may have left out.
    for (const char* k : keys) o.erase(k);
}

// Edits the answer in place. It works from a list of keys to remove, so any new cost-related
// figure in `compute` reaches users without the permission until it is named here. The blocks are
// fetched with `at`, which throws if one was renamed or dropped, so a change of structure fails
// instead of passing costs through.
void strip_cost(json::object& a) {
    erase_all(a.at("metrics").as_object(), {"grossProfit", "netProfit", "cashflow"});
    for (auto& pt : a.at("trend").as_object().at("points").as_array())
        erase_all(pt.as_object(), {"grossProfit", "netProfit", "cashflow"});
    for (const char* k : {"current", "today"})
        erase_all(a.at(k).as_object(),
                  {"grossProfitRate", "grossLossCount", "netPendingCount", "recoveryCost", "avgRecoveryCost"});
    auto& stock = a.at("stock").as_object();
    erase_all(stock, {"stockCost", "stockCostKnown", "expectedProfit", "expectedCounted", "inTransitCost"});
    for (auto& s : stock.at("statuses").as_array()) s.as_object().erase("stockCost");
    for (auto& pt : a.at("recent").as_object().at("points").as_array()) pt.as_object().erase("recoveryCost");
    for (const char* period : {"today", "month"}) {
        auto& r = a.at("rankings").as_object().at(period).as_object();
        r.erase("mainGross");
        r.erase("assistGross");
        // In the recovery list `amount` is the recovery cost. In the sales list the same key holds
        // the sales amount, so it stays there.
        for (auto& row : r.at("recovery").as_array()) row.as_object().erase("amount");
    }
    for (auto& g : a.at("games").as_array()) erase_all(g.as_object(), {"grossProfit", "stockCost"});
    for (auto& s : a.at("stores").as_array()) s.as_object().erase("grossProfit");
}

// ---- the answer cache

struct Answer {
    // Both texts come from a single computation, so the cost permission need not be part of the
    // key and a request of either kind serves the other.
    std::string with_cost, without_cost;
    svc::Clock::time_point at;
};

// Guards `cache` and `pending` together. It is held only for lookups and updates, not while an
// answer is computed, so a slow tenant does not hold up the rest.
std::mutex cache_mu;
std::unordered_map<std::string, std::shared_ptr<const Answer>> cache;
// Answers being computed right now. Requests that find their key here wait for that result instead
// of running the same queries again.
std::unordered_map<std::string, std::shared_future<std::shared_ptr<const Answer>>> pending;
// Entries under outdated versions are no longer looked up but stay in the map, so the size needs a
// bound.
constexpr std::size_t kCacheEntries = 2048;

// Returns a fresh cached answer, joins a computation already under way, or computes and publishes
// the answer itself. A write that raises a version changes the key, so the next request misses the
// old entry without any explicit invalidation.
std::shared_ptr<const Answer> answer(Tx& tx, const Query& q) {
    // The versions are read before the data, in the same read transaction.
    const Versions v = read_versions(tx, q.tenant);
    // The separator keeps neighbouring fields apart; without it "ab" followed by "c" and "a"
    // followed by "bc" would make the same key.
    const std::string key =
        fmt::format("{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f{}", q.tenant, q.game_id, q.period.range,
                    q.period.from, q.period.to, q.today, v.facts, v.stock, catalog::catalog_version(tx));
    std::promise<std::shared_ptr<const Answer>> mine;
    std::shared_future<std::shared_ptr<const Answer>> wait_for;
    {
        // Lookup and registration happen under one lock, so two requests with the same key cannot
        // both decide to compute.
        std::lock_guard lock(cache_mu);
        if (auto it = cache.find(key); it != cache.end() && svc::Clock::now() - it->second->at < kAnswerCacheFor)
            return it->second;
        if (auto it = pending.find(key); it != pending.end())
            wait_for = it->second;
        else
            pending.emplace(key, mine.get_future().share());
    }
    // The wait must be outside the lock, because the computing thread needs `cache_mu` to publish
    // its result. If that computation failed, `get` rethrows its exception here.
    if (wait_for.valid()) return wait_for.get();
    std::shared_ptr<const Answer> result;
    try {
        json::object full = compute(tx, q);
        auto a = std::make_shared<Answer>();
        // The full text has to be taken before `strip_cost`, which changes the same object.
        a->with_cost = svc::serialize_json(full);
        strip_cost(full);
        a->without_cost = svc::serialize_json(full);
        a->at = svc::Clock::now();
        result = a;
    } catch (...) {
        // Waiting requests receive the same exception, and removing the key lets the next request
        // try again. Left in place, the failed future would be handed to every later request with
        // this key.
        std::lock_guard lock(cache_mu);
        mine.set_exception(std::current_exception());
        pending.erase(key);
        throw;
    }
    std::lock_guard lock(cache_mu);
    // The whole map is dropped at the limit instead of choosing entries to evict. Requests still
    // using an answer keep it alive through their shared pointer.
    if (cache.size() >= kCacheEntries) cache.clear();
    cache[key] = result;
    mine.set_value(result);
    // The cache entry is stored and the pending one removed under the same lock, so another
    // request finds one or the other and does not start a second computation in between.
    pending.erase(key);
    return result;
}

Reply get_workbench(Ctx& c) {
    Query q;
    q.tenant = c.tenant();
    q.today = today();
    const std::string range = c.query("range").value_or("today");
    // `value_or` covers only a missing parameter; the extra test makes an empty `range=` mean
    // today as well.
    q.period =
        make_period(range.empty() ? "today" : range, c.query("from").value_or(""), c.query("to").value_or(""), q.today);
    q.game_id = c.query("gameId").value_or("");
    Tx& tx = c.tx();
    // The length is tested first, so an overlong id is refused without a query. An empty id skips
    // both tests and means all games.
    if (!q.game_id.empty() && (q.game_id.size() > 64 || !tx.query_one("SELECT 1 FROM games WHERE id = ?", {q.game_id})))
        svc::bad_request("游戏不存在");
    auto a = answer(tx, q);
    // The permission only picks between the two prepared texts.
    return Reply::json_text(200, c.can("account.cost") ? a->with_cost : a->without_cost);
}

}  // namespace

// The route itself needs `dashboard.view`; `account.cost` is checked in the handler because it
// changes the content and not the access.
void register_dashboard(svc::Area& a) {
    register_figure_versions(a);
    a.get("/workbench", get_workbench).perm("dashboard.view").tenant();
}

}  // namespace orv::workbench
