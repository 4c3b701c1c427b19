/*
 * Checks how request parameters become a statistics query and how the shared figures are rounded
 * and stripped of cost. Parameters come from a map through the same lookup callback that
 * parse_query() takes, so no request or database is needed. The cases cover the periods of a
 * range, the order in which bad input is refused, the clean-up of price bands, and the removal of
 * cost fields from a nested answer.
 */
#include "statistics/cost.hpp"
#include "statistics/engine.hpp"
#include "statistics/query.hpp"

#include <gtest/gtest.h>

#include <map>

using namespace orv::statistics;

namespace {

// A name missing from the map gives nullopt, which differs from a parameter sent as an empty
// string.
StatisticsQuery parse(std::map<std::string, std::string> params, QueryNeeds needs = {}) {
    return parse_query(
        [&](std::string_view name) -> std::optional<std::string> {
            auto it = params.find(std::string(name));
            if (it == params.end()) return std::nullopt;
            return it->second;
        },
        needs);
}

// Returns the message of the refusal, or an empty string if the query was accepted, so accepted
// and refused cases fit in one table.
std::string refusal(std::map<std::string, std::string> params, QueryNeeds needs = {}) {
    try {
        parse(std::move(params), needs);
    } catch (const orv::svc::ApiError& e) {
        return e.message;
    }
    return "";
}

}  // namespace

TEST(StatisticsQuery, PeriodsWithKeysAndLabels) {
    struct Case {
        const char* from;
        const char* to;
        Granularity g;
        std::vector<std::pair<std::string, std::string>> periods;
    } cases[] = {
        {"2026-11-20",
         "2026-11-22",
         Granularity::day,
         {{"2026-11-20", "11-20"}, {"2026-11-21", "11-21"}, {"2026-11-22", "11-22"}}},
        // 2026-11-18 is a Wednesday: the first and last weeks are clipped to the range
        {"2026-11-18", "2026-11-24", Granularity::week, {{"2026-11-18", "11-18~11-22"}, {"2026-11-23", "11-23~11-24"}}},
        {"2025-12-30",
         "2026-01-05",
         Granularity::week,
         {{"2025-12-30", "2025-12-30~2026-01-04"}, {"2026-01-05", "2026-01-05~2026-01-05"}}},
        {"2025-12-31", "2026-01-01", Granularity::day, {{"2025-12-31", "2025-12-31"}, {"2026-01-01", "2026-01-01"}}},
        {"2026-01-15",
         "2026-03-01",
         Granularity::month,
         {{"2026-01", "2026年1月"}, {"2026-02", "2026年2月"}, {"2026-03", "2026年3月"}}},
    };
    // The key of a week is its first day inside the range, not its Monday. Labels carry the year
    // once the range spans two years; otherwise day and week labels leave it out.
    for (const auto& c : cases) {
        auto q = parse({{"from", c.from}, {"to", c.to}});
        std::vector<std::pair<std::string, std::string>> got;
        for (const auto& p : periods(q, c.g)) got.emplace_back(p.key, p.label);
        EXPECT_EQ(got, c.periods) << c.from << " " << c.to;
    }
    auto q = parse({{"from", "2026-03-01"}, {"to", "2026-03-10"}});
    // The previous period has the same number of days and ends the day before the range starts:
    // ten days from March 1 give February 19 to 28.
    auto prev = previous_period(q);
    EXPECT_EQ(day_text(prev.from_day), "2026-02-19");
    EXPECT_EQ(day_text(prev.to_day), "2026-02-28");
    // Business days start at midnight UTC+8, which is 16:00 UTC of the day before. The end is
    // exclusive, so it is the midnight after March 10.
    EXPECT_EQ(q.start, "2026-02-28T16:00:00.000Z");
    EXPECT_EQ(q.end, "2026-03-10T16:00:00.000Z");
}

// Several cases carry more than one bad parameter, and the expected message shows which check
// comes first: dates, then granularity, tab and observation days. The two ranges from 2024-02-29
// mark the limit of 24 months: ending on 2026-02-27 is accepted, one day later is refused.
TEST(StatisticsQuery, RefusesInTheirOrder) {
    struct Case {
        std::map<std::string, std::string> params;
        const char* message;
    } cases[] = {
        {{{"from", "2026-01-01"}}, "请选择统计日期"},
        {{{"from", "2026-02-29"}, {"to", "2026-03-01"}}, "日期格式不正确"},
        {{{"from", "2026-3-1"}, {"to", "2026-03-01"}}, "日期格式不正确"},
        {{{"from", "2026-03-02"}, {"to", "2026-03-01"}, {"granularity", "x"}}, "开始日期不能晚于结束日期"},
        {{{"from", "2024-02-29"}, {"to", "2026-02-28"}}, "统计日期最多 24 个月"},
        {{{"from", "2024-02-29"}, {"to", "2026-02-27"}, {"tab", "sales"}}, ""},
        {{{"from", "2026-01-01"}, {"to", "2026-01-02"}, {"granularity", "year"}, {"tab", "nope"}}, "统计粒度无效"},
        {{{"from", "2026-01-01"}, {"to", "2026-01-02"}, {"tab", "nope"}, {"days", "5"}}, "统计页签无效"},
        {{{"from", "2026-01-01"}, {"to", "2026-01-02"}, {"tab", "sales"}, {"days", "5"}}, "观察天数无效"},
        {{{"from", "2026-01-01"},
          {"to", "2026-01-02"},
          {"tab", "after-sale"},
          {"days", "30"},
          {"employeeId", std::string(65, 'e')}},
         "筛选条件无效"},
        {{{"from", "2026-01-01"}, {"to", "2026-01-02"}, {"tab", "stock"}, {"page", "0"}},
         "参数 page 需为 1 到 1000000 之间的整数"},
    };
    // With the needs switched on together, the parameters of the table are all read, so a case can
    // only fail on its values.
    const QueryNeeds all{.granularity = true, .page = true, .bands = true, .days = true, .tab = true};
    for (const auto& c : cases) EXPECT_EQ(refusal(c.params, all), c.message) << c.message;
}

TEST(StatisticsQuery, NormalisesPriceBands) {
    struct Case {
        const char* text;
        std::vector<long long> cents;
    } cases[] = {
        {"300,800", {30000, 80000}},
        {" 1000 , 500 ,500", {50000, 100000}},
        {"0,-5,abc,12.345,", {50000, 100000}},
        {"", {50000, 100000}},
        {"99.5,1e3", {9950}},
    };
    // Bounds are sorted and duplicates merged. Zero, negative amounts, exponents, text and amounts
    // with three decimals are dropped; if nothing is left, the bands fall back to 500 and 1000.
    for (const auto& c : cases) EXPECT_EQ(parse_bands(c.text), c.cents) << c.text;
    std::string many;
    for (int i = 1; i <= 25; ++i) many += std::to_string(i * 10) + ",";
    // The 25 bounds are distinct and valid, so only the cap on their number can bring them down to
    // 20.
    EXPECT_EQ(parse_bands(many).size(), 20u);
}

TEST(StatisticsFigures, AveragesRatesAndCostStripping) {
    // 35000 / 3 is 11666.67 and rounds to 11667. A half goes away from zero, so -2.5 becomes -3.
    EXPECT_EQ(average_cents(35000, 3), 11667);
    EXPECT_EQ(average_cents(-5, 2), -3);
    EXPECT_EQ(average_cents(5, 0), std::nullopt);
    EXPECT_EQ(rate(-50, 150), -0.333333);
    EXPECT_EQ(money_text(-1250), "-12.50");

    auto v =
        boost::json::parse(R"({"rows":[{"key":"d","salesAmount":"1.00","grossProfit":"2.00","storeSales":{"s":"1.00"}}],
        "cards":[{"key":"salesCount"},{"key":"grossProfit"}],
        "tables":[{"key":"pl","columns":[{"key":"current"},{"key":"stockCost"}],"rows":[{"id":"salesAmount","stockCost":"1"},{"id":"netProfit"}]},
                  {"key":"byBand","costDimension":true}],
        "snapshots":[{"date":"d","stockCount":1,"stockCost":"5.00"}]})");
    // The copy has to be taken before either call, since strip_cost() changes its argument in
    // place.
    auto full = v;
    strip_cost(full, true);
    // Without the cost right, cost goes at several levels: fields of rows and snapshots, whole
    // cards, table columns with their cells, rows named after a profit figure, and tables marked
    // costDimension.
    strip_cost(v, false);
    EXPECT_EQ(boost::json::serialize(v),
              R"({"rows":[{"key":"d","salesAmount":"1.00","storeSales":{"s":"1.00"}}],"cards":[{"key":"salesCount"}],)"
              R"("tables":[{"key":"pl","columns":[{"key":"current"}],"rows":[{"id":"salesAmount"}]}],)"
              R"("snapshots":[{"date":"d","stockCount":1}]})");
    EXPECT_EQ(full.at("tables").as_array().size(), 2u);
    // The costDimension mark is internal: it is removed even for callers who may see cost, while
    // the table itself stays.
    EXPECT_EQ(full.at("tables").as_array()[1].as_object().if_contains("costDimension"), nullptr);
}
