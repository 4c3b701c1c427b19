// The dashboard's periods on chosen days, and the refusals of bad ranges.
#include "core/errors.hpp"
#include "core/util.hpp"
#include "workbench/period.hpp"

#include <gtest/gtest.h>

using namespace orv::workbench;

namespace {

// from_in and to_in are what the request brings; the last four fields are the expected days.
struct Case {
    const char* range;
    const char* today;
    const char* from_in;
    const char* to_in;
    const char* from;
    const char* to;
    const char* compare_from;
    const char* compare_to;
};

// Returns the refusal's message, or an empty string when the range is accepted. Other exceptions
// pass through and fail the test.
std::string refusal(const char* range, const char* from, const char* to) {
    try {
        make_period(range, from, to, *parse_day("2026-12-18"));
    } catch (const orv::svc::ApiError& e) {
        return e.message;
    }
    return "";
}

}  // namespace

TEST(WorkbenchPeriod, RangesAndTheirComparison) {
    // The rows sit on edges: a year's first day, months of unequal length, a leap February and the
    // longest custom range. 10 to 25 December is 16 days, so its comparison runs from 24 November
    // to 9 December; 366 days before 2026-01-01 is 2024-12-31.
    const Case cases[] = {
        {"today", "2026-12-18", "", "", "2026-12-18", "2026-12-18", "2026-12-17", "2026-12-17"},
        {"today", "2026-01-01", "", "", "2026-01-01", "2026-01-01", "2025-12-31", "2025-12-31"},
        {"last7", "2026-12-18", "", "", "2026-12-12", "2026-12-18", "2026-12-05", "2026-12-11"},
        {"last30", "2026-12-18", "", "", "2026-11-19", "2026-12-18", "2026-10-20", "2026-11-18"},
        // The elapsed days of the month against the same days of the previous one.
        {"month", "2026-12-18", "", "", "2026-12-01", "2026-12-31", "2026-11-01", "2026-11-18"},
        {"month", "2027-03-31", "", "", "2027-03-01", "2027-03-31", "2027-02-01", "2027-02-28"},
        {"month", "2028-03-30", "", "", "2028-03-01", "2028-03-31", "2028-02-01", "2028-02-29"},
        {"month", "2026-01-01", "", "", "2026-01-01", "2026-01-31", "2025-12-01", "2025-12-01"},
        {"custom", "2026-12-18", "2026-12-10", "2026-12-25", "2026-12-10", "2026-12-25", "2026-11-24", "2026-12-09"},
        {"custom", "2026-12-18", "2026-01-01", "2027-01-01", "2026-01-01", "2027-01-01", "2024-12-31", "2025-12-31"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.range) + " on " + c.today);
        Period p = make_period(c.range, c.from_in, c.to_in, *parse_day(c.today));
        EXPECT_EQ(day_text(p.from), c.from);
        EXPECT_EQ(day_text(p.to), c.to);
        EXPECT_EQ(day_text(p.compare_from), c.compare_from);
        EXPECT_EQ(day_text(p.compare_to), c.compare_to);
    }
}

// make_period refuses missing dates first, then bad form, then wrong order, then too long a range.
// 2026-02-30 has the right shape but is no real date. The last two lines stand on either side of
// the limit, at 367 and 366 days.
TEST(WorkbenchPeriod, Refusals) {
    EXPECT_EQ(refusal("year", "", ""), "统计周期无效");
    EXPECT_EQ(refusal("custom", "2026-12-01", ""), "请选择日期范围");
    EXPECT_EQ(refusal("custom", "2026-02-30", "2026-03-01"), "日期格式不正确");
    EXPECT_EQ(refusal("custom", "2026-2-3", "2026-03-01"), "日期格式不正确");
    EXPECT_EQ(refusal("custom", "2026-12-02", "2026-12-01"), "开始日期不能晚于结束日期");
    EXPECT_EQ(refusal("custom", "2026-01-01", "2027-01-02"), "自定义日期最多 12 个月");
    EXPECT_EQ(refusal("custom", "2026-01-01", "2027-01-01"), "");
}

// Shanghai is eight hours ahead of UTC, so 16:00Z is its midnight and one millisecond earlier
// still belongs to the 17th.
TEST(WorkbenchPeriod, BusinessDayAroundShanghaiMidnight) {
    auto at = [](const char* iso) { return orv::svc::unix_seconds(*orv::svc::parse_iso(iso)); };
    EXPECT_EQ(day_text(orv::svc::business_day_number(at("2026-12-17T15:59:59.999Z"))), "2026-12-17");
    EXPECT_EQ(day_text(orv::svc::business_day_number(at("2026-12-17T16:00:00.000Z"))), "2026-12-18");
}
