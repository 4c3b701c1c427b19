// The work queue's leasing rules on a real database (SQLite, and PostgreSQL
// when ORV_TEST_DATABASE is set): capacity, one item per login, the login's
// gap, notBefore, waiting for a session, cancelling, outdated attempts.
#include "core/internal.hpp"
#include "platforms/direct.hpp"
#include "platforms/logins.hpp"
#include "platforms/work.hpp"

#include <gtest/gtest.h>

#include "../../core/tests/test_database.hpp"

#include <algorithm>
#include <cstdlib>
#include <set>

namespace orv::svc {
void register_core_migrations(Area& a);
void register_core_routes(Area& a);
}  // namespace orv::svc

using namespace orv::svc;
namespace pa = orv::platforms_area;

namespace {

class DatabaseWorkQueue : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        db_ = std::make_unique<test_support::TestDatabase>(GetParam());
        if (db_->url.empty()) GTEST_SKIP() << "ORV_TEST_DATABASE not set";
        auto& a = app();
        set_data_key(DataKey(random_bytes(32)));
        a.instance_id = random_hex(8);
        std::string url = db_->url;
        if (GetParam() == "postgresql") {
            // A database of its own in the test cluster, dropped afterwards.
            pg_name_ = "orv_work_" + random_hex(6);
            admin_url_ = db_->url;
            ASSERT_EQ(psql("CREATE DATABASE " + pg_name_), 0);
            url = db_->url.substr(0, db_->url.rfind('/') + 1) + pg_name_;
        }
        retire(std::move(a.db));
        a.db = std::make_unique<Database>(url, 4);
        if (a.areas.empty()) {
            auto core = std::make_unique<Area>("core");
            register_core_migrations(*core);
            register_core_routes(*core);
            std::vector<std::unique_ptr<Area>> areas;
            areas.push_back(std::move(core));
            for (auto& [name, fn] : registered_areas()) {
                auto area = std::make_unique<Area>(name);
                fn(*area);
                areas.push_back(std::move(area));
            }
            a.areas = order_areas(std::move(areas));
        }
        run_migrations(*a.db, a.areas);
        owner_ = "tenant:T" + random_hex(4);
    }

    void TearDown() override {
        pa::stop_direct_runners();  // they read the database this test is about to drop
        if (pg_name_.empty() || admin_url_.empty()) return;
        retire(std::move(app().db));
        psql("DROP DATABASE IF EXISTS " + pg_name_ + " WITH (FORCE)");
    }

    // The queue's runner thread may still hold on to a database of an earlier test: keep them alive.
    static void retire(std::unique_ptr<Database> db) {
        static std::vector<std::unique_ptr<Database>> retired;
        if (db) retired.push_back(std::move(db));
    }

    int psql(const std::string& statement) {
        return std::system(("psql '" + admin_url_ + "' -qc '" + statement + "' >/dev/null").c_str());
    }

    std::string login(bool with_session, long long gap = 0) {
        std::string id = "L" + random_hex(4);
        app().db->write([&](Tx& tx) {
            pa::create_login(tx, {.id = id,
                                  .owner = owner_,
                                  .kind = "store",
                                  .platform = "pangxie",
                                  .title = "店铺",
                                  .interval_seconds = gap});
            if (with_session)
                pa::store_session(tx, id, json::object{{"cookies", json::array{}}, {"userAgent", "t"}}, "PX1");
        });
        return id;
    }

    std::string work(const std::string& login_id, int priority = 0,
                     std::optional<Clock::time_point> not_before = std::nullopt) {
        return app().db->write([&](Tx& tx) {
            return pa::enqueue(tx, {.owner = owner_,
                                    .login_id = login_id,
                                    .op = "product.state",
                                    .platform = "pangxie",
                                    .priority = priority,
                                    .not_before = not_before});
        });
    }

    std::vector<pa::WorkItem> claim(int capacity, const std::string& holder = "dev-1") {
        return pa::claim_work({.owner = owner_, .holder = holder, .connection = "c1", .capacity = capacity});
    }

    std::string state(const std::string& id) {
        return app().db->read(
            [&](Tx& tx) { return tx.query_one("SELECT state FROM platform_work WHERE id = ?", {id})->str(0); });
    }

    std::unique_ptr<test_support::TestDatabase> db_;
    std::string owner_;
    std::string pg_name_, admin_url_;
};

std::set<std::string> ids(const std::vector<pa::WorkItem>& items) {
    std::set<std::string> out;
    for (auto& i : items) out.insert(i.id);
    return out;
}

}  // namespace

TEST_P(DatabaseWorkQueue, CapacityLanesAndPriority) {
    auto a = login(true), b = login(true), none = login(false);
    auto a1 = work(a, 5), a2 = work(a, 9), b1 = work(b), waiting = work(none);
    auto later = work(b, 100, Clock::now() + std::chrono::hours(1));

    auto first = claim(3);
    // one per login, the higher priority first; nothing without a session; nothing before notBefore
    EXPECT_EQ(ids(first), (std::set<std::string>{a2, b1}));
    for (auto& i : first) {
        EXPECT_EQ(i.attempt, 1);
        ASSERT_TRUE(i.session);
        EXPECT_EQ(i.session_version, 1);
    }
    EXPECT_TRUE(claim(3).empty());  // a's lane is busy, b's next item is not due
    EXPECT_EQ(state(waiting), "queued");
    EXPECT_EQ(state(later), "queued");

    // a result frees the lane; an outdated attempt or another holder changes nothing
    pa::Outcome ok{.outcome = "ok", .data = json::object{{"state", "在售"}}};
    EXPECT_FALSE(pa::store_result(a2, 2, "dev-1", ok));
    EXPECT_FALSE(pa::store_result(a2, 1, "dev-2", ok));
    EXPECT_TRUE(pa::store_result(a2, 1, "dev-1", ok));
    EXPECT_FALSE(pa::store_result(a2, 1, "dev-1", ok));
    EXPECT_EQ(state(a2), "done");
    EXPECT_EQ(ids(claim(3)), (std::set<std::string>{a1}));

    // capacity counts what the holder already has in flight (b1 and a1)
    auto c = login(true);
    work(c);
    EXPECT_TRUE(claim(2).empty());
    EXPECT_EQ(claim(3).size(), 1u);
}

TEST_P(DatabaseWorkQueue, LaneGapAndCancel) {
    auto a = login(true, 3600);
    auto a1 = work(a), a2 = work(a), a3 = work(a);
    EXPECT_TRUE(app().db->write([&](Tx& tx) { return pa::cancel(tx, a2); }));
    ASSERT_EQ(ids(claim(4)), (std::set<std::string>{a1}));
    EXPECT_TRUE(
        pa::store_result(a1, 1, "dev-1", {.outcome = "failed", .failure = {{"kind", "http"}, {"message", "x"}}}));
    EXPECT_EQ(state(a1), "failed");
    EXPECT_TRUE(claim(4).empty());  // the login's gap of an hour
    EXPECT_EQ(state(a2), "cancelled");
    EXPECT_EQ(state(a3), "queued");
    EXPECT_FALSE(app().db->write([&](Tx& tx) { return pa::cancel(tx, a1); }));  // finished already

    // an interactive call waits neither for the gap nor for a running operation of the login
    auto call = app().db->write([&](Tx& tx) {
        return pa::enqueue(tx, {.owner = owner_, .login_id = a, .op = "auth.status", .kind = "interactive"});
    });
    auto b = login(true);
    auto running = work(b);
    ASSERT_EQ(ids(claim(4)), (std::set<std::string>{call, running}));
    auto call_b = app().db->write([&](Tx& tx) {
        return pa::enqueue(tx, {.owner = owner_, .login_id = b, .op = "auth.status", .kind = "interactive"});
    });
    EXPECT_EQ(ids(claim(4)), (std::set<std::string>{call_b}));
}

TEST_P(DatabaseWorkQueue, ExpiredLeasesComeBackForARecheck) {
    auto a = login(true);
    auto id = work(a);
    ASSERT_EQ(claim(1).size(), 1u);
    app().db->write([&](Tx& tx) {
        tx.exec("UPDATE platform_work SET lease_until = ? WHERE id = ?",
                {iso_utc(Clock::now() - std::chrono::seconds(1)), id});
    });
    EXPECT_GE(pa::expire_leases(), 1);
    auto again = claim(1, "dev-2");
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].attempt, 2);
    EXPECT_TRUE(again[0].recheck);
    EXPECT_FALSE(pa::store_result(id, 1, "dev-1", {.outcome = "ok"}));  // the old attempt's late result
    EXPECT_EQ(state(id), "leased");
}

TEST_P(DatabaseWorkQueue, ABusyLaneNeverHoldsUpTheOthers) {
    auto a = login(true), b = login(true);
    app().db->write([&](Tx& tx) {
        for (int i = 0; i < 250; ++i)
            pa::enqueue(tx,
                        {.owner = owner_, .login_id = a, .op = "product.state", .platform = "pangxie", .priority = 10});
    });
    auto b1 = work(b);
    auto first = claim(4);
    std::set<std::string> lanes;
    for (auto& i : first) lanes.insert(i.login_id);
    EXPECT_EQ(first.size(), 2u);
    EXPECT_EQ(lanes, (std::set<std::string>{a, b}));
    EXPECT_TRUE(ids(first).count(b1));
}

TEST_P(DatabaseWorkQueue, ResultsStoredTogetherUnlessAHookRefusesOne) {
    pa::on_result("refusing", [](Tx&, const pa::WorkResult&) { throw std::runtime_error("refused"); });
    std::vector<std::string> ids_;
    for (int i = 0; i < 3; ++i) {
        auto l = login(true);
        ids_.push_back(app().db->write([&](Tx& tx) {
            return pa::enqueue(tx, {.owner = owner_,
                                    .login_id = l,
                                    .op = "product.state",
                                    .platform = "pangxie",
                                    .origin_kind = i == 1 ? "refusing" : "",
                                    .origin_id = "x"});
        }));
    }
    ASSERT_EQ(claim(3).size(), 3u);
    std::vector<pa::ResultIn> batch;
    for (auto& id : ids_) batch.push_back({id, 1, "dev-1", {.outcome = "ok"}});
    batch.push_back({ids_[0], 7, "dev-1", {.outcome = "ok"}});  // an outdated attempt
    auto out = pa::store_results(batch);
    using S = pa::StoreOutcome;
    EXPECT_EQ(out, (std::vector<S>{S::stored, S::failed, S::stored, S::outdated}));
    EXPECT_EQ(state(ids_[0]), "done");
    EXPECT_EQ(state(ids_[1]), "leased");  // not acknowledged: the machine sends it again
    EXPECT_EQ(state(ids_[2]), "done");
}

TEST_P(DatabaseWorkQueue, AStoredResultFreesItsSlotAndLaneForTheLeaseInTheSameCommit) {
    auto a = login(true), b = login(true), c = login(true);
    auto a1 = work(a), b1 = work(b), a2 = work(a), c1 = work(c);
    ASSERT_EQ(ids(claim(2)), (std::set<std::string>{a1, b1}));
    pa::ClaimSpec spec{.owner = owner_, .holder = "dev-1", .connection = "c1", .capacity = 2};
    // a1's result: its slot (room 1) and its lane go to a2, the first due; b stays busy.
    auto done = pa::store_and_claim({{a1, 1, "dev-1", {.outcome = "ok"}}}, {spec});
    EXPECT_EQ(done.outcomes, std::vector<pa::StoreOutcome>{pa::StoreOutcome::stored});
    ASSERT_EQ(done.claimed.size(), 1u);
    EXPECT_EQ(ids(done.claimed[0]), std::set<std::string>{a2});
    EXPECT_EQ(state(a1), "done");
    // The same result again changes nothing and leases nothing beyond the capacity.
    done = pa::store_and_claim({{a1, 1, "dev-1", {.outcome = "ok"}}}, {spec});
    EXPECT_EQ(done.outcomes, std::vector<pa::StoreOutcome>{pa::StoreOutcome::outdated});
    EXPECT_TRUE(done.claimed[0].empty());
    EXPECT_EQ(state(c1), "queued");
}

TEST_P(DatabaseWorkQueue, AnExpiredSessionReportExpiresOnlyTheSessionItRanWith) {
    auto a = login(true);
    auto first = work(a);
    ASSERT_EQ(claim(1).size(), 1u);
    // the store signs in again while the item runs with the earlier session
    app().db->write([&](Tx& tx) { pa::store_session(tx, a, json::object{{"cookies", json::array{}}}, "PX1"); });
    pa::Outcome expired{.outcome = "failed", .failure = {{"kind", "session-expired"}, {"message", "登录已失效"}}};
    EXPECT_TRUE(pa::store_result(first, 1, "dev-1", expired));
    auto state_of = [&] { return app().db->read([&](Tx& tx) { return pa::read_login(tx, a)->state; }); };
    EXPECT_EQ(state_of(), "verified");
    auto second = work(a);
    ASSERT_EQ(claim(1).size(), 1u);
    EXPECT_TRUE(pa::store_result(second, 1, "dev-1", expired));
    EXPECT_EQ(state_of(), "expired");
}

TEST_P(DatabaseWorkQueue, InteractiveCalls) {
    // through the login machine: none is online
    auto offline = pa::call(owner_, "", "auth.status", {{"platform", "pangxie"}});
    EXPECT_FALSE(offline.ok);
    EXPECT_EQ(offline.message, "登录机未在线，请先启动登录机");

    // the service's own runners: the platform's answer (here: no address configured), or the time-out
    app().cfg.platform_requests = "direct";
    auto answered = pa::call(owner_, "", "catalog.games", {{"platform", "pangxie"}}, std::chrono::seconds(5));
    EXPECT_FALSE(answered.ok);
    EXPECT_EQ(answered.message, "交易平台地址未配置");
    auto stuck = login(false);  // no session: its work waits
    auto timed_out = pa::call(owner_, stuck, "auth.status", {}, std::chrono::seconds(1));
    pa::stop_direct_runners();  // before the mode they read changes back
    app().cfg.platform_requests = "agent";
    EXPECT_EQ(timed_out.message, "登录机未在 1 秒内返回结果，请稍后重试");
    auto left = app().db->read(
        [&](Tx& tx) { return tx.query_one("SELECT state, kind FROM platform_work WHERE login_id = ?", {stuck}); });
    ASSERT_TRUE(left);
    EXPECT_EQ(left->str(0), "cancelled");
    EXPECT_EQ(left->str(1), "interactive");
}

INSTANTIATE_TEST_SUITE_P(Backends, DatabaseWorkQueue, ::testing::Values("sqlite", "postgresql"));
