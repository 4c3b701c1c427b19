// The task status roll-up, task codes, delays and the change feed's `known` parameter.
#include "tasks/rules.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orv::tasks_area {
namespace {

Counts counts(long long queued, long long running, long long waiting, long long ok, long long failed, long long manual,
              long long cancelled) {
    Counts c;
    c.n = {queued, running, waiting, ok, failed, manual, cancelled};
    return c;
}

TEST(TaskRollUp, FollowsTheItemStates) {
    struct Case {
        Counts c;
        const char* want;
    } cases[] = {
        {counts(0, 0, 0, 0, 0, 0, 3), "已取消"},    // every item cancelled
        {counts(3, 0, 0, 0, 0, 0, 0), "排队"},      // nothing started
        {counts(2, 0, 0, 0, 0, 0, 1), "排队"},      // cancelled ones do not count as started
        {counts(2, 1, 0, 0, 0, 0, 0), "执行中"},    // one running
        {counts(0, 1, 2, 3, 0, 0, 0), "执行中"},    // running beats waiting
        {counts(2, 0, 0, 1, 0, 0, 0), "执行中"},    // queued beside a finished one
        {counts(1, 0, 1, 0, 0, 0, 0), "执行中"},    // queued beside a waiting one
        {counts(1, 0, 0, 0, 0, 1, 0), "执行中"},    // queued beside one for a person
        {counts(0, 0, 2, 1, 1, 0, 0), "等待平台"},  // only waiting ones left
        {counts(0, 0, 0, 3, 0, 0, 2), "成功"},      // all that were not cancelled succeeded
        {counts(0, 0, 0, 0, 2, 1, 1), "失败"},      // none succeeded (待人工 is not success)
        {counts(0, 0, 0, 2, 1, 0, 0), "部分失败"}, {counts(0, 0, 0, 2, 0, 1, 0), "部分失败"},  // one left for a person
    };
    for (auto& k : cases) EXPECT_EQ(roll_up(k.c), k.want) << k.c.to_json();
}

TEST(TaskRollUp, CountsSurviveTheirStoredForm) {
    auto c = counts(1, 2, 3, 4, 5, 6, 7);
    auto back = Counts::parse(boost::json::serialize(c.to_json()));
    EXPECT_EQ(back.n, c.n);
    EXPECT_EQ(back.total(), 28);
    EXPECT_EQ(Counts::parse("not json").total(), 0);
    // Zeros are written too, so that the interface's texts stay stable.
    EXPECT_EQ(Counts{}.to_json().size(), 7u);
}

TEST(TaskCode, DayAndFourDigits) {
    EXPECT_EQ(task_code("2026-12-17", 1), "T20261217-0001");
    EXPECT_EQ(task_code("2026-01-02", 12345), "T20260102-12345");
}

TEST(TaskDelays, RetriesAndRequeries) {
    EXPECT_EQ(retry_delay_seconds(1), 30);
    EXPECT_EQ(retry_delay_seconds(2), 120);
    EXPECT_FALSE(retry_delay_seconds(3));
    long long want[] = {30, 60, 120, 300, 600, 600};
    for (int n = 1; n <= 6; ++n) EXPECT_EQ(requery_delay_seconds(n), want[n - 1]) << n;
}

TEST(ChangeFeedKnown, ParsesPairs) {
    auto p = parse_known("abc:3,A_b-9:,x:0");
    ASSERT_TRUE(p);
    ASSERT_EQ(p->size(), 3u);
    EXPECT_EQ((*p)[0].id, "abc");
    EXPECT_EQ((*p)[0].version, 3);
    EXPECT_FALSE((*p)[1].version);  // an empty version always differs
    EXPECT_EQ((*p)[2].version, 0);
    EXPECT_TRUE(parse_known("")->empty());
}

TEST(ChangeFeedKnown, RefusesMalformedOrTooMany) {
    for (const char* bad :
         {"abc", "abc:x", ":1", "a b:1", "a:1,", ",a:1", "a:1,,b:2", "a:-1", "ä:1", "a:1:2", "a:1234567890123456789"})
        EXPECT_FALSE(parse_known(bad)) << bad;
    EXPECT_FALSE(parse_known(std::string(65, 'a') + ":1"));
    EXPECT_TRUE(parse_known(std::string(64, 'a') + ":1"));
    std::string many;
    for (int i = 0; i < 200; ++i) many += (i ? "," : "") + std::string("t") + std::to_string(i) + ":1";
    EXPECT_TRUE(parse_known(many));
    EXPECT_FALSE(parse_known(many + ",t200:1"));
}

}  // namespace
}  // namespace orv::tasks_area
