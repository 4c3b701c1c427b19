/*
 * Turns the text parameters of a statistics call into a checked range of business days and cuts
 * that range into periods. Dates become day numbers counted from 1970-01-01, so range lengths,
 * limits, weeks and previous periods are plain integer arithmetic, and they become text again only
 * for keys, labels and UTC bounds. parse_query does the checking through a lookup function, which
 * read_query binds to the request; a refusal leaves through svc::bad_request, so a query that is
 * returned has passed its checks. The other functions work on such a query and keep no state.
 */
#include "statistics/query.hpp"

#include "core/contract.gen.hpp"
#include "core/errors.hpp"
#include "core/util.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace orv::statistics {

namespace {

// Both filter limits count characters of the trimmed value, not bytes.
constexpr std::size_t kIdFilterMax = 64;
constexpr std::size_t kVendorFilterMax = 100;
constexpr std::size_t kMaxBands = 20;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's civil algorithm).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so January and February belong to the year before and a leap
    // day falls at the very end. 2024-02-29 becomes day 365 of year 2023 and ends up as day number
    // 19782.
    y -= m <= 2;
    // Rounds down for negative years too, where plain division would round towards zero. An era is
    // 400 years, or 146097 days.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 is the number of days from 0000-03-01 to 1970-01-01.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Ymd {
    std::int64_t y;
    unsigned m, d;
};

// The inverse of days_from_civil, by the same March-based years. 19782 gives era 5, year 23 of the
// era and day 365 of that year, which is 2024-02-29 again.
Ymd civil_from_days(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    // mp counts months from March = 0, so 10 and 11 are January and February, and the year is
    // raised by one for them below.
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {y + (m <= 2), m, d};
}

// m must be 1 to 12, since it indexes the table directly.
unsigned days_in_month(std::int64_t y, unsigned m) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : kDays[m - 1];
}

// Leaves the year out, so periods uses it only when the range stays within one year.
std::string mmdd(std::int64_t day) {
    auto c = civil_from_days(day);
    return fmt::format("{:02}-{:02}", c.m, c.d);
}

// Never returns, which is why parse_query can read its optionals right after a check without an
// else.
[[noreturn]] void refuse(const char* message) { svc::bad_request(message); }

// A missing and a blank filter both mean no filter. Only a value that is still too long after
// trimming is refused.
std::optional<std::string> filter_value(const std::optional<std::string>& raw, std::size_t max) {
    if (!raw) return std::nullopt;
    std::string v = svc::trim(*raw);
    if (v.empty()) return std::nullopt;
    if (svc::utf8_length(v) > max) refuse("筛选条件无效");
    return v;
}

}  // namespace

// The enum value is the index into the contract's table, so the order of Granularity must match
// the order there.
std::string_view granularity_key(Granularity g) {
    return contract::kStatisticsGranularities[static_cast<std::size_t>(g)].value;
}
std::string_view granularity_label(Granularity g) {
    return contract::kStatisticsGranularities[static_cast<std::size_t>(g)].label;
}

std::optional<std::int64_t> day_number(std::string_view s) {
    // The length is checked first, which makes the fixed positions below valid to read.
    if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
    auto digits = [&](std::size_t at, std::size_t n) -> std::optional<unsigned> {
        unsigned v = 0;
        for (std::size_t i = at; i < at + n; ++i) {
            if (s[i] < '0' || s[i] > '9') return std::nullopt;
            v = v * 10 + static_cast<unsigned>(s[i] - '0');
        }
        return v;
    };
    auto y = digits(0, 4), m = digits(5, 2), d = digits(8, 2);
    // The month is checked before days_in_month is called with it. 2023-02-29 fails here, and so
    // does any year before 1970.
    if (!y || !m || !d || *y < 1970 || *m < 1 || *m > 12 || *d < 1 || *d > days_in_month(*y, *m)) return std::nullopt;
    return days_from_civil(*y, *m, *d);
}

std::string day_text(std::int64_t day) {
    auto c = civil_from_days(day);
    return fmt::format("{:04}-{:02}-{:02}", c.y, c.m, c.d);
}

std::string day_start_iso(std::int64_t day) {
    return svc::iso_utc(svc::Clock::time_point(std::chrono::seconds(svc::business_day_start_seconds(day))));
}

// Day 0 gives 3, Thursday. Adding 7 keeps days before 1970 from giving a negative remainder: day
// -1 gives 2, Wednesday.
int weekday(std::int64_t day) {
    // 1970-01-01 was a Thursday (3 counting from Monday = 0).
    return static_cast<int>(((day % 7) + 7 + 3) % 7);
}

std::vector<long long> parse_bands(std::string_view text) {
    std::vector<long long> out;
    std::size_t at = 0;
    // Using <= lets an empty text or a trailing comma yield one last empty piece, which is
    // skipped.
    while (at <= text.size()) {
        std::size_t comma = text.find(',', at);
        if (comma == std::string_view::npos) comma = text.size();
        std::string piece = svc::trim(text.substr(at, comma - at));
        at = comma + 1;
        // Signed numbers are skipped before parsing, so "+300" is ignored just like "-300".
        if (piece.empty() || piece[0] == '-' || piece[0] == '+') continue;
        auto m = svc::Money::parse(piece);
        if (!m || m->cents() <= 0 || m->cents() > 1'000'000'000'000LL) continue;
        out.push_back(m->cents());
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    // Cut after sorting, so the lowest 20 limits stay, whatever order they were given in.
    if (out.size() > kMaxBands) out.resize(kMaxBands);
    if (out.empty()) out = {50000, 100000};
    return out;
}

StatisticsQuery parse_query(const std::function<std::optional<std::string>(std::string_view)>& get, QueryNeeds needs) {
    StatisticsQuery q;
    auto from = get("from"), to = get("to");
    if (from) *from = svc::trim(*from);
    if (to) *to = svc::trim(*to);
    if (!from || !to || from->empty() || to->empty()) refuse("请选择统计日期");
    auto f = day_number(*from), t = day_number(*to);
    if (!f || !t) refuse("日期格式不正确");
    if (*f > *t) refuse("开始日期不能晚于结束日期");
    {
        // The last allowed day: `from` + 24 months - 1 day (the 29th of February moves to the 28th).
        auto c = civil_from_days(*f);
        const std::int64_t y = c.y + 2;
        // A range from 2026-01-15 may run to 2028-01-14. From 2024-02-29 the day is first lowered
        // to 2026-02-28, so the last allowed day is 2026-02-27.
        const std::int64_t limit = days_from_civil(y, c.m, std::min(c.d, days_in_month(y, c.m))) - 1;
        if (*t > limit) refuse("统计日期最多 24 个月");
    }
    q.from = *from;
    q.to = *to;
    q.from_day = *f;
    q.to_day = *t;
    q.start = day_start_iso(*f);
    // The start of the day after the last one, so the whole last day lies within the half-open
    // range.
    q.end = day_start_iso(*t + 1);

    if (needs.granularity) {
        auto g = get("granularity");
        std::string v = g ? svc::trim(*g) : "";
        if (v.empty() || v == "day")
            q.granularity = Granularity::day;
        else if (v == "week")
            q.granularity = Granularity::week;
        else if (v == "month")
            q.granularity = Granularity::month;
        else
            refuse("统计粒度无效");
    }
    if (needs.tab) {
        auto tab = get("tab");
        // Unlike the granularity, a missing tab gets no default and is checked as an empty key.
        std::string v = tab ? svc::trim(*tab) : "";
        if (!contract::contains(contract::kStatisticsAnalysisTabs, v)) refuse("统计页签无效");
        q.tab = v;
    }
    if (needs.days) {
        auto d = get("days");
        std::string v = d ? svc::trim(*d) : "";
        if (v.empty()) {
            q.days = 7;
        } else {
            long long n = 0;
            auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
            // The number must use up the whole text, so "7d" is refused rather than read as 7.
            if (ec != std::errc() || p != v.data() + v.size() ||
                std::find(contract::kStatisticsObservationDays.begin(), contract::kStatisticsObservationDays.end(),
                          n) == contract::kStatisticsObservationDays.end())
                refuse("观察天数无效");
            q.days = n;
        }
    }
    if (needs.bands) q.bands = parse_bands(get("bands").value_or(""));
    if (auto t2 = get("table")) {
        std::string v = svc::trim(*t2);
        if (!v.empty()) q.table = v;
    }
    q.game_id = filter_value(get("gameId"), kIdFilterMax);
    q.employee_id = filter_value(get("employeeId"), kIdFilterMax);
    q.vendor = filter_value(get("vendor"), kVendorFilterMax);
    if (needs.page) {
        auto p = get("page");
        // The value is not trimmed, and from_chars skips no blanks, so " 2" is refused. An empty
        // value keeps page 1.
        if (p && !p->empty()) {
            long long n = 0;
            auto [end, ec] = std::from_chars(p->data(), p->data() + p->size(), n);
            if (ec != std::errc() || end != p->data() + p->size() || n < 1 || n > 1'000'000)
                svc::bad_request("参数 page 需为 1 到 1000000 之间的整数", "INVALID_QUERY");
            q.page = n;
        }
    }
    return q;
}

StatisticsQuery read_query(svc::Ctx& c, QueryNeeds needs) {
    return parse_query([&](std::string_view name) { return c.query(name); }, needs);
}

// Day numbers, date texts and UTC bounds describe the same range and must change together; filters
// and other parameters are copied. The checks of parse_query are not repeated for the new range.
StatisticsQuery StatisticsQuery::with_days(std::int64_t f, std::int64_t t) const {
    StatisticsQuery q = *this;
    q.from_day = f;
    q.to_day = t;
    q.from = day_text(f);
    q.to = day_text(t);
    q.start = day_start_iso(f);
    q.end = day_start_iso(t + 1);
    return q;
}

std::string StatisticsQuery::key() const {
    // "\x01" marks a filter that is not set. A new field that changes an answer has to be added
    // here, or two different queries would share one cache entry.
    std::string k = from + '|' + to + '|' + game_id.value_or("\x01") + '|' + vendor.value_or("\x01") + '|' +
                    employee_id.value_or("\x01") + '|' + std::string(granularity_key(granularity)) + '|' +
                    std::to_string(page) + '|' + std::to_string(days) + '|' + tab + '|';
    for (auto b : bands) k += std::to_string(b) + ',';
    return k;
}

std::vector<Period> periods(const StatisticsQuery& q, Granularity g) {
    std::vector<Period> out;
    const bool two_years = civil_from_days(q.from_day).y != civil_from_days(q.to_day).y;
    auto day_label = [&](std::int64_t d) { return two_years ? day_text(d) : mmdd(d); };
    std::int64_t d = q.from_day;
    while (d <= q.to_day) {
        Period p;
        p.first_day = d;
        if (g == Granularity::day) {
            p.last_day = d;
            p.key = day_text(d);
            p.label = day_label(d);
        } else if (g == Granularity::week) {
            // The week ends on its Sunday or at the end of the range. 2026-11-18, a Wednesday, to
            // 2026-11-25 gives 11-18~11-22 and 11-23~11-25.
            p.last_day = std::min(q.to_day, d + (6 - weekday(d)));
            p.key = day_text(d);
            p.label = day_label(d) + "~" + day_label(p.last_day);
        } else {
            // A clipped month keeps the plain month as key and label, even if only some of its
            // days are counted.
            auto c = civil_from_days(d);
            p.last_day = std::min(q.to_day, days_from_civil(c.y, c.m, days_in_month(c.y, c.m)));
            p.key = fmt::format("{:04}-{:02}", c.y, c.m);
            p.label = fmt::format("{}年{}月", c.y, c.m);
        }
        // Each period starts right after the one before, so every day of the range falls in
        // exactly one.
        d = p.last_day + 1;
        out.push_back(std::move(p));
    }
    return out;
}

DayRange previous_period(const StatisticsQuery& q) {
    // For the 8th to the 14th n is 7, which gives the 1st to the 7th.
    const std::int64_t n = q.day_count();
    return {q.from_day - n, q.from_day - 1};
}

}  // namespace orv::statistics
