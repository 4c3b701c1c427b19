// Schedules and periods. Beijing time has no daylight saving: local = UTC + 8 hours.
#include "reports/schedule.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace orv::reports {

namespace {

// Works out when a report is due and which period it covers, in Beijing days. A moment is shifted
// by the fixed offset and floored to a day number, the calendar arithmetic runs on day numbers and
// civil dates, and day_start turns the result back into Unix seconds. latest_occurrence finds the
// last due moment and asks previous_period for the period belonging to it. Nothing here reads a
// clock or keeps changing state, so equal arguments give equal results.
constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kOffset = 8 * 3600;

struct Civil {
    int y;
    unsigned m, d;
};

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
std::int64_t days_from_civil(int y, unsigned m, unsigned d) {
    // Years are counted from March, which puts the leap day at the very end and makes month
    // lengths follow one formula. January and February therefore belong to the year before:
    // 1970-01-01 becomes year 1969, day 306, and the function returns 0.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // For m > 2 the unsigned sum wraps around on purpose: March gives 3 - 3 = 0.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

Civil civil_from_days(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    // Undoes the March-based count: mp 0 is March and mp 10 is January, whose year is raised by
    // one on the next line.
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {static_cast<int>(y + (m <= 2)), m, d};
}

// Plain division truncates toward zero and would put moments before the epoch on the wrong day: -1
// / 86400 is 0, but the day is -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Beijing day number of a moment.
std::int64_t local_day(std::int64_t t) { return floor_div(t + kOffset, kDay); }
// The moment a Beijing day starts.
std::int64_t day_start(std::int64_t day) { return day * kDay - kOffset; }

std::string day_label(const Civil& c) { return fmt::format("{}年{}月{}日", c.y, c.m, c.d); }
std::string day_key(const Civil& c) { return fmt::format("{:04}-{:02}-{:02}", c.y, c.m, c.d); }

// to_day is the first day after the period, so neighbouring periods share a boundary without
// overlapping.
Period make(std::string key, std::string label, std::int64_t from_day, std::int64_t to_day) {
    return {std::move(key), std::move(label), day_start(from_day), day_start(to_day)};
}

// The latest schedule day of the type on or before `day`.
std::int64_t schedule_day_on_or_before(std::string_view type, std::int64_t day) {
    if (type == "daily") return day;
    // Day 0 was a Thursday, three days after a Monday, hence the + 3: day 4 is a Monday and maps
    // to itself.
    if (type == "weekly") return day - (day + 3) % 7;  // Mondays
    auto c = civil_from_days(day);
    // The remaining types all fall on the first of a month, so only the month is chosen. For a
    // quarter, August gives (8 - 1) / 3 * 3 + 1 = 7.
    unsigned month = c.m;
    if (type == "monthly")
        month = c.m;
    else if (type == "quarterly")
        month = (c.m - 1) / 3 * 3 + 1;
    else if (type == "half-yearly")
        month = c.m <= 6 ? 1 : 7;
    else if (type == "yearly")
        month = 1;
    else
        throw std::invalid_argument("unknown report type");
    return days_from_civil(c.y, month, 1);
}

}  // namespace

const std::vector<ReportTypeInfo>& report_types() {
    static const std::vector<ReportTypeInfo> list{
        {"daily", "日报", "每天", "前一天"},
        {"weekly", "周报", "每周一", "上周（周一至周日）"},
        {"monthly", "月报", "每月1日", "上个月"},
        {"quarterly", "季报", "每季度首月1日", "上一季度"},
        {"half-yearly", "半年报", "每年1月1日、7月1日", "上一个半年"},
        {"yearly", "年报", "每年1月1日", "上一年"},
    };
    return list;
}

// The pointer refers to the static list and stays valid; null means an unknown type.
const ReportTypeInfo* find_report_type(std::string_view type) {
    for (const auto& t : report_types())
        if (t.type == type) return &t;
    return nullptr;
}

// The current day, week or month is never included. On Tuesday 2026-11-24 the daily period is the
// 23rd and the weekly one runs from Monday the 16th up to, but not including, Monday the 23rd.
Period previous_period(std::string_view type, std::int64_t now) {
    const std::int64_t today = local_day(now);
    const Civil c = civil_from_days(today);
    if (type == "daily") {
        auto y = civil_from_days(today - 1);
        return make("daily:" + day_key(y), day_label(y), today - 1, today);
    }
    if (type == "weekly") {
        const std::int64_t monday = today - (today + 3) % 7;
        auto a = civil_from_days(monday - 7), b = civil_from_days(monday - 1);
        // The second year is written only when the week crosses a year end, as from 2025-12-29 to
        // 2026-01-04.
        std::string label = a.y == b.y ? fmt::format("{}年{}月{}日至{}月{}日", a.y, a.m, a.d, b.m, b.d)
                                       : day_label(a) + "至" + day_label(b);
        return make("weekly:" + day_key(a), std::move(label), monday - 7, monday);
    }
    if (type == "monthly") {
        int y = c.m == 1 ? c.y - 1 : c.y;
        unsigned m = c.m == 1 ? 12 : c.m - 1;
        return make(fmt::format("monthly:{:04}-{:02}", y, m), fmt::format("{}年{}月", y, m), days_from_civil(y, m, 1),
                    days_from_civil(c.y, c.m, 1));
    }
    if (type == "quarterly") {
        // In November q is 4 and the period is Q3, July 1 to October 1. In February q is 1, so it
        // is Q4 of the year before.
        unsigned q = (c.m - 1) / 3 + 1;  // current quarter
        int y = q == 1 ? c.y - 1 : c.y;
        unsigned pq = q == 1 ? 4 : q - 1;
        return make(fmt::format("quarterly:{:04}-Q{}", y, pq), fmt::format("{}年第{}季度", y, pq),
                    days_from_civil(y, (pq - 1) * 3 + 1, 1), days_from_civil(c.y, (q - 1) * 3 + 1, 1));
    }
    if (type == "half-yearly") {
        bool first = c.m <= 6;
        int y = first ? c.y - 1 : c.y;
        unsigned h = first ? 2 : 1;
        return make(fmt::format("half-yearly:{:04}-H{}", y, h), fmt::format("{}年{}半年", y, h == 1 ? "上" : "下"),
                    days_from_civil(y, h == 1 ? 1 : 7, 1), days_from_civil(c.y, first ? 1 : 7, 1));
    }
    if (type == "yearly")
        return make(fmt::format("yearly:{:04}", c.y - 1), fmt::format("{}年", c.y - 1), days_from_civil(c.y - 1, 1, 1),
                    days_from_civil(c.y, 1, 1));
    throw std::invalid_argument("unknown report type");
}

std::optional<int> parse_send_time(std::string_view s) {
    // The length test must come first, since the indexing below relies on it. "9:00" is refused;
    // "09:30" gives 570.
    if (s.size() != 5 || s[2] != ':') return std::nullopt;
    for (int i : {0, 1, 3, 4})
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
    int h = (s[0] - '0') * 10 + (s[1] - '0');
    int m = (s[3] - '0') * 10 + (s[4] - '0');
    if (h > 23 || m > 59) return std::nullopt;
    return h * 60 + m;
}

Occurrence latest_occurrence(std::string_view type, int send_minutes, std::int64_t now) {
    std::int64_t day = schedule_day_on_or_before(type, local_day(now));
    std::int64_t at = day_start(day) + send_minutes * 60LL;
    // Today is a schedule day but its send time is still ahead, so take the one before. One step
    // is enough as long as send_minutes stays below 1440.
    if (at > now) {
        day = schedule_day_on_or_before(type, day - 1);
        at = day_start(day) + send_minutes * 60LL;
    }
    // The period follows from the due moment, not from now. With monthly reports at 09:00, asking
    // on December 1 at 08:00 yields November 1 and thus October; using now would give November.
    return {at, previous_period(type, at)};
}

std::string beijing_minute(std::int64_t t) {
    std::int64_t local = t + kOffset;
    std::int64_t day = floor_div(local, kDay);
    std::int64_t sec = local - day * kDay;
    auto c = civil_from_days(day);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", c.y, c.m, c.d, sec / 3600, sec % 3600 / 60);
}

}  // namespace orv::reports
