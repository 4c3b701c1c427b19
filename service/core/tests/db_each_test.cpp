// tx.each streams a result larger than one cursor fetch, in order, on both back-ends.
#include "core/crypto.hpp"
#include "core/db.hpp"
#include "core/tests/test_database.hpp"

#include <gtest/gtest.h>

namespace orv::svc {
namespace {

// Fills a table with 4500 rows and streams it back through tx.each, once per back-end, checking
// order, completeness and further streams in one transaction.
class DatabaseEach : public ::testing::TestWithParam<std::string> {};

TEST_P(DatabaseEach, StreamsEveryRowInOrderAcrossFetches) {
    const test_support::TestDatabase where(GetParam());
    if (where.url.empty()) GTEST_SKIP() << "ORV_TEST_DATABASE not set";
    Database db(where.url, 2);
    // The random suffix keeps runs that share a database from meeting on one table name.
    const std::string table = "each_" + random_hex(4);
    db.write([&](Tx& tx) {
        tx.exec("CREATE TABLE " + table + " (n BIGINT NOT NULL, label TEXT NOT NULL)");
        for (int i = 0; i < 4500; ++i)
            tx.exec("INSERT INTO " + table + " (n, label) VALUES (?, ?)", {i, "r" + std::to_string(i)});
    });
    db.read([&](Tx& tx) {
        // Starts at the bound parameter 10 and doubles as the row counter: 4490 rows take it to
        // 4500.
        long long expected = 10;
        tx.each("SELECT n, label FROM " + table + " WHERE n >= ? ORDER BY n", {10}, [&](const Row& r) {
            // A failed ASSERT leaves only this callback, so `expected` stops advancing and the
            // check after the stream fails too.
            ASSERT_EQ(r.i64("n"), expected);
            ASSERT_EQ(r.str("label"), "r" + std::to_string(expected));
            ++expected;
        });
        EXPECT_EQ(expected, 4500);
        // A second stream in the same transaction, and an empty one.
        int rows = 0;
        // Adds 3 (n = 0, 1, 2); the empty stream after it must add nothing.
        tx.each("SELECT n FROM " + table + " WHERE n < 3", {}, [&](const Row&) { ++rows; });
        tx.each("SELECT n FROM " + table + " WHERE n < 0", {}, [&](const Row&) { ++rows; });
        EXPECT_EQ(rows, 3);
        EXPECT_EQ(tx.query_one("SELECT COUNT(*) FROM " + table)->i64(0), 4500);
    });
    db.write([&](Tx& tx) { tx.exec("DROP TABLE " + table); });
}

INSTANTIATE_TEST_SUITE_P(Backends, DatabaseEach, ::testing::Values("sqlite", "postgresql"));

}  // namespace
}  // namespace orv::svc
