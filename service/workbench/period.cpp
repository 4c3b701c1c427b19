/*
 * Converts business days between number and text and works out which days the dashboard shows and
 * compares. Days are integers, so make_period builds its ranges by adding and subtracting, and
 * needs the calendar just for the month range. The caller passes in the current day, so the result
 * does not depend on the clock. A refused request leaves make_period through svc::bad_request, so
 * no half-filled Period is returned.
 */
#include "workbench/period.hpp"

#include "core/errors.hpp"
#include "core/util.hpp"

#include <algorithm>

namespace orv::workbench {

std::string day_text(Day d) {
    return svc::business_day(svc::Clock::time_point(std::chrono::seconds(svc::business_day_start_seconds(d))));
}

std::optional<Day> parse_day(const std::string& text) {
    // The fixed shape is checked first, so 2026-2-3 is refused by its length before
    // business_day_start sees it.
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (i != 4 && i != 7 && (text[i] < '0' || text[i] > '9')) return std::nullopt;
    auto start = svc::business_day_start(text);
    if (!start) return std::nullopt;
    const Day d = svc::business_day_number(svc::unix_seconds(*start));
    // 2026-02-30 is no date, whatever a lenient reading makes of it.
    if (day_text(d) != text) return std::nullopt;
    return d;
}

Day today() { return svc::business_day_number(svc::unix_seconds(svc::Clock::now())); }

namespace {

struct Ymd {
    int y, m, d;
};
Ymd ymd_of(Day day) {
    const std::string t = day_text(day);
    return {std::stoi(t.substr(0, 4)), std::stoi(t.substr(5, 2)), std::stoi(t.substr(8, 2))};
}
// m must be 1 to 12. Century years are leap just when 400 divides them: 2000 gives 29, 1900 gives
// 28.
int month_length(int y, int m) {
    static const int len[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
    return len[m - 1];
}

}  // namespace

Period make_period(const std::string& range, const std::string& from, const std::string& to, Day t) {
    Period p;
    p.range = range;
    if (range == "today") {
        p.from = p.to = t;
        p.compare_from = p.compare_to = t - 1;
    } else if (range == "last7" || range == "last30") {
        const int n = range == "last7" ? 7 : 30;
        p.to = t;
        // Both ends count: last7 on 18 December runs from 12 to 18, compared with 5 to 11.
        p.from = t - (n - 1);
        p.compare_to = p.from - 1;
        p.compare_from = p.from - n;
    } else if (range == "month") {
        const Ymd now = ymd_of(t);
        p.from = t - (now.d - 1);
        p.to = p.from + month_length(now.y, now.m) - 1;
        // The days elapsed, against the same days of the previous month (clamped to its length).
        p.compare_to = p.from - 1;
        const Ymd prev = ymd_of(p.compare_to);
        p.compare_from = p.compare_to - (prev.d - 1);
        // On 31 March 2027 min(31, 28) gives 28, so the comparison is February 1 to 28.
        p.compare_to = p.compare_from + std::min(now.d, prev.d) - 1;
    } else if (range == "custom") {
        if (from.empty() || to.empty()) svc::bad_request("请选择日期范围");
        auto f = parse_day(from), e = parse_day(to);
        if (!f || !e) svc::bad_request("日期格式不正确");
        if (*f > *e) svc::bad_request("开始日期不能晚于结束日期");
        // Both ends count, so 2026-01-01 to 2027-01-01 is 366 days and passes; one more day is
        // refused.
        if (*e - *f + 1 > kCustomMaxDays) svc::bad_request("自定义日期最多 12 个月");
        p.from = *f;
        p.to = *e;
        const Day n = *e - *f + 1;
        p.compare_to = p.from - 1;
        p.compare_from = p.from - n;
    } else {
        svc::bad_request("统计周期无效");
    }
    return p;
}

}  // namespace orv::workbench
