// Report types, their schedules and periods (Beijing time), as pure functions of a moment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv::reports {

struct ReportTypeInfo {
    std::string_view type;      // daily weekly monthly quarterly half-yearly yearly
    std::string_view name;      // 日报 ...
    std::string_view schedule;  // "每天" ...
    std::string_view period;    // "前一天" ...
};
const std::vector<ReportTypeInfo>& report_types();
const ReportTypeInfo* find_report_type(std::string_view type);

inline constexpr std::string_view kDefaultSendTime = "09:00";

// A reporting period: [from, to) in Unix seconds, its key and its label.
struct Period {
    std::string key;    // "daily:2026-11-23", "weekly:2026-11-16", "monthly:2026-10", "quarterly:2026-Q3", ...
    std::string label;  // "2026年11月23日", "2026年11月16日至11月22日", ...
    std::int64_t from = 0;
    std::int64_t to = 0;
};

// The period of this type that ended last at or before the moment.
Period previous_period(std::string_view type, std::int64_t now);

// "HH:MM" with hours 00–23 and minutes 00–59, as minutes of the day.
std::optional<int> parse_send_time(std::string_view s);

// The latest scheduled occurrence (schedule day + send time, Beijing) at or before the moment,
// with the period it reports on.
struct Occurrence {
    std::int64_t at = 0;
    Period period;
};
Occurrence latest_occurrence(std::string_view type, int send_minutes, std::int64_t now);

// "YYYY-MM-DD HH:mm" in Beijing time.
std::string beijing_minute(std::int64_t t);

}  // namespace orv::reports
