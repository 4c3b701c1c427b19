// Reading and checking the statistics calls' query parameters, the business-day
// bounds of a range, the periods of a granularity and the previous period.
//
// Every call reads the shared filter and only the parameters it takes:
//
//   auto q = read_query(c, {.granularity = true});
//   // q.start / q.end: [start of `from`, start of the day after `to`) as stored UTC texts
//   for (const auto& p : periods(q, q.granularity)) ...
#pragma once

#include "core/context.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orv::statistics {

enum class Granularity { day, week, month };

std::string_view granularity_key(Granularity g);    // "day" | "week" | "month"
std::string_view granularity_label(Granularity g);  // "按日" | "按周" | "按月"

// Which of the per-call parameters a call reads (the others are ignored).
struct QueryNeeds {
    bool granularity = false;
    bool page = false;
    bool bands = false;
    bool days = false;
    bool tab = false;
};

// The shared filter plus the per-call parameters, checked.
struct StatisticsQuery {
    std::string from, to;                   // "YYYY-MM-DD"
    std::int64_t from_day = 0, to_day = 0;  // business day numbers, both inclusive
    std::string start, end;                 // ISO UTC: [start of `from`, start of the day after `to`)
    std::optional<std::string> game_id;
    std::optional<std::string> vendor;  // trimmed
    std::optional<std::string> employee_id;

    Granularity granularity = Granularity::day;
    long long page = 1;
    std::vector<long long> bands;      // price-band limits in cents, ascending, distinct, at most 20
    long long days = 7;                // observation days (pricing)
    std::string tab;                   // analysis tab key ("" when the call takes none)
    std::optional<std::string> table;  // export table key (checked against the answer by the caller)

    // Number of business days in the range.
    std::int64_t day_count() const { return to_day - from_day + 1; }
    // The same filter over another range of business days (the previous period, a sparkline).
    StatisticsQuery with_days(std::int64_t from_day, std::int64_t to_day) const;
    // The normalised parameters, for cache keys: every field that changes an answer.
    std::string key() const;
};

// Reads and checks the query, each refusal a 400 VALIDATION_FAILED in this order:
// "请选择统计日期", "日期格式不正确", "开始日期不能晚于结束日期", "统计日期最多 24 个月",
// "统计粒度无效", "统计页签无效", "观察天数无效", "筛选条件无效", then the core's paging message.
// `table` is read as given; "未找到该统计表" is the exporter's, which knows the tables.
StatisticsQuery read_query(svc::Ctx& c, QueryNeeds needs);

// The same checks on plain values (the parameters by name; absent ones missing), for tests
// and tools.
StatisticsQuery parse_query(const std::function<std::optional<std::string>(std::string_view)>& get, QueryNeeds needs);

// "300,800"-style price-band limits: numbers above 0 with at most two decimals, sorted,
// distinct, at most 20; anything else ignored; nothing valid gives 500 and 1000.
std::vector<long long> parse_bands(std::string_view text);

// ---- days
// Day number of "YYYY-MM-DD" (nullopt when not a real date).
std::optional<std::int64_t> day_number(std::string_view ymd);
std::string day_text(std::int64_t day);  // "YYYY-MM-DD"
// ISO UTC text of the start of business day `day`.
std::string day_start_iso(std::int64_t day);
// Weekday of a day number: 0 = Monday .. 6 = Sunday.
int weekday(std::int64_t day);

// ---- periods
struct Period {
    std::string key;  // "2026-11-23", week: the date of its first day in the range, "2026-11"
    std::string
        label;  // "11-23" / "11-17~11-23" / "2026年11月" (days and weeks with the year when the range spans two years)
    std::int64_t first_day = 0, last_day = 0;  // inclusive, clipped to the range
};
// Every period of the range in order (weeks from Monday, months by calendar; both ends clipped).
std::vector<Period> periods(const StatisticsQuery& q, Granularity g);

// The previous period of equal length: {from - n days, from - 1 day}.
struct DayRange {
    std::int64_t from_day = 0, to_day = 0;
};
DayRange previous_period(const StatisticsQuery& q);

}  // namespace orv::statistics
