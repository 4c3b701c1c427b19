// The dashboard's periods: business days (Asia/Shanghai) as day numbers, the
// period asked for and the one it is compared with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace orv::workbench {

using Day = std::int64_t;  // days since 1970-01-01, business days

// "YYYY-MM-DD" of a day number, and back (nullopt unless a real date in that form).
std::string day_text(Day d);
std::optional<Day> parse_day(const std::string& text);
Day today();

struct Period {
    std::string range;
    Day from = 0, to = 0;                  // the period shown (to may lie after today)
    Day compare_from = 0, compare_to = 0;  // the previous period used for the changes
};

// The period of a range on the given day. Throws a 400 with the refusal's message for
// "统计周期无效", "请选择日期范围", "日期格式不正确", "开始日期不能晚于结束日期",
// "自定义日期最多 12 个月". `from`/`to` count only for "custom".
Period make_period(const std::string& range, const std::string& from, const std::string& to, Day today);

// Longest custom range, in days.
inline constexpr int kCustomMaxDays = 366;

}  // namespace orv::workbench
