// Automatic pricing: scheduled rules and one-off batches that lower the price
// of slow-moving listed accounts, never below cost plus a minimum profit rate;
// the store quotes follow, listed products are repriced on the platforms
// through "更新商品" tasks, and every change lands in the price change log.
#pragma once

#include "core/context.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv::pricing {

namespace json = boost::json;

inline constexpr long long kDefaultBatchDailyLimit = 3;
inline constexpr std::size_t kMaxRules = 100;

// ---- texts of the wire
// "5" -> 500, "12.5" -> 1250 (hundredths of a percent); 1-4 integer digits, up to two decimals.
std::optional<long long> parse_percent(std::string_view text);
// 500 -> "5", 1250 -> "12.5", 1205 -> "12.05".
std::string percent_text(long long bp);
// Money text of 1-10 integer digits and up to two decimals -> cents.
std::optional<long long> parse_money(std::string_view text);
std::string money_text(long long cents);

// ---- the arithmetic of one account, in integer cents
// ceil(cost x (10000 + rate) / 10000)
long long profit_floor(long long cost_cents, long long min_profit_bp);
// round half up of quote x (10000 - percent) / 10000
long long percent_target(long long quote_cents, long long percent_bp);

// ---- shared filters of rules and batches
struct Scope {
    std::vector<std::string> game_ids, tag_ids, owner_ids;
    std::optional<long long> min_cents, max_cents;
};

// What one run does.
struct RunSpec {
    std::string tenant;
    std::string kind;  // "rule" | "batch"
    std::string rule_id, batch_id;
    Scope scope;
    long long wait_days = 7;
    long long percent_bp = 0;    // rules
    long long amount_cents = 0;  // batches
    long long min_profit_bp = 0;
    std::string basis = "stocked";
    std::string batch_type = "oldest";
    std::optional<long long> limit;  // rules: the daily limit
    std::string actor_id, operator_name;
};
// Accounts in the scope (status, cost and quote known, games, tags, range), whatever their wait.
long long count_scope(svc::Tx& tx, const RunSpec& spec);
// Candidates for a run (nothing written).
long long count_candidates(svc::Tx& tx, const RunSpec& spec);
// One run in the caller's transaction; answers the number of accounts reduced.
long long run_pricing(svc::Tx& tx, const RunSpec& spec);

// The next run time of "HH:MM" (business time) after `after`, skipping the
// business day of `skip_day` (a day the rule already ran).
std::string next_run_at(const std::string& run_time, svc::Clock::time_point after, const std::string& skip_day = "");

void register_schema(svc::Area& a);
void register_rules(svc::Area& a);
void register_batches(svc::Area& a);
void register_logs(svc::Area& a);

// Helpers shared by the routes.
std::vector<std::string> json_strings(std::string_view text);
std::string json_text(const std::vector<std::string>& v);
// "name1、name2" lookups
json::array names_of(svc::Tx& tx, const std::string& sql, const std::vector<std::string>& ids,
                     const std::string& tenant);

}  // namespace orv::pricing
