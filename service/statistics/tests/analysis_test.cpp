/*
 * Pins down the rules by which the analysis tables group, round and order their figures. The cases
 * call the helpers directly with literal values, so no database is involved. Amounts go in as
 * integer cents and come out as text, while an absent figure is a JSON null.
 */
#include "statistics/analysis.hpp"

#include <gtest/gtest.h>

using namespace orv::statistics::analysis;

namespace {

TEST(AnalysisBands, LabelsAndTheBandOfAnAmount) {
    const std::vector<long long> bands{30000, 80000, 99950};
    EXPECT_EQ(band_labels(bands),
              (std::vector<std::string>{"300 以下", "300–800", "800–999.5", "999.5 及以上", "未填"}));
    // A bound belongs to the band above it: 29999 is in band 0 and 30000 in band 1. Three bounds
    // give four bands, and index 4 is kept for a missing amount.
    const std::vector<std::pair<std::optional<long long>, std::size_t>> cases{
        {0, 0}, {29999, 0}, {30000, 1}, {79999, 1}, {80000, 2}, {99950, 3}, {10'000'000, 3}, {std::nullopt, 4}};
    for (const auto& [cents, band] : cases) EXPECT_EQ(band_of(bands, cents), band) << cents.value_or(-1);
}

TEST(AnalysisFigures, AveragesRoundHalfAwayFromZeroAndZeroDenominatorsAreAbsent) {
    const std::vector<std::tuple<long long, long long, std::string>> cases{
        {1000, 3, "3.33"}, {2000, 3, "6.67"}, {5, 2, "0.03"}, {-5, 2, "-0.03"}, {260000, 3, "866.67"}};
    // 5 cents over 2 is 2.5 cents, which becomes 0.03; the negative case mirrors it.
    for (const auto& [sum, n, text] : cases) EXPECT_EQ(money_avg(sum, n).v.as_string(), text) << sum << "/" << n;
    EXPECT_TRUE(money_avg(100, 0).v.is_null());
    EXPECT_TRUE(rate(1, 0).v.is_null());
    EXPECT_DOUBLE_EQ(rate(2, 3).v.as_double(), 0.666667);
    EXPECT_DOUBLE_EQ(days_avg(5, 3).v.as_double(), 1.7);
}

TEST(AnalysisTables, RankedTablesSortDescendingWithAbsentLastAndTiesById) {
    Table t{"byGame", "按游戏", "", "", "游戏", {{"salesAmount", "销售额", "money", ""}}};
    t.default_sort = "salesAmount";
    t.rows = {row("b", "乙", {{"salesAmount", money(500)}}), row("x", "无", {}),
              row("a", "甲", {{"salesAmount", money(500)}}), row("c", "丙", {{"salesAmount", money(120000)}}),
              row("d", "丁", {{"salesAmount", money(-100)}})};
    auto ids = [](const json::object& o) {
        std::vector<std::string> out;
        for (const auto& r : o.at("rows").as_array()) out.emplace_back(r.at("id").as_string());
        return out;
    };
    // The equal amounts of a and b fall back to id order, and x, which has no amount, comes after
    // even the negative d.
    EXPECT_EQ(ids(table_json(t)), (std::vector<std::string>{"c", "a", "b", "d", "x"}));
    // As a list, the table keeps the order in which the rows were added, despite default_sort.
    t.list = true;
    EXPECT_EQ(ids(table_json(t)), (std::vector<std::string>{"b", "x", "a", "c", "d"}));
}

}  // namespace
