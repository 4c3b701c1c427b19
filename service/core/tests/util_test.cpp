// Helpers shared by the areas: time, money, LIKE escaping, SQL templates,
// encryption at rest.
#include "core/context.hpp"
#include "core/crypto.hpp"
#include "core/db.hpp"
#include "core/util.hpp"

#include <gtest/gtest.h>

#include "test_database.hpp"

#include <fmt/format.h>

#include <filesystem>

using namespace orv::svc;

TEST(Time, IsoRoundTripAndOffsets) {
    auto t = parse_iso("2026-12-17T10:00:00.123Z");
    ASSERT_TRUE(t);
    EXPECT_EQ(iso_utc(*t), "2026-12-17T10:00:00.123Z");
    // 18:00 at +08:00 is 10:00 UTC, and a missing fraction is printed as .000. Seconds may be left
    // out, as the next check shows.
    EXPECT_EQ(iso_utc(*parse_iso("2026-12-17T18:00:00+08:00")), "2026-12-17T10:00:00.000Z");
    EXPECT_EQ(iso_utc(*parse_iso("2026-12-17T10:00Z")), "2026-12-17T10:00:00.000Z");
    // Refused are a date without a time, a time without a zone, month 13, hour 25, text after the
    // zone and another date order.
    for (const char* bad : {"", "2026-12-17", "2026-13-01T00:00:00Z", "2026-12-17T10:00:00", "2026-12-17T25:00:00Z",
                            "2026-12-17T10:00:00Zjunk", "17/12/2026"})
        EXPECT_FALSE(parse_iso(bad)) << bad;
}

TEST(Time, ShanghaiBusinessDay) {
    // Shanghai is eight hours ahead of UTC, so its midnight falls at 16:00 UTC and the last
    // millisecond before that still belongs to the 17th.
    EXPECT_EQ(business_day(*parse_iso("2026-12-17T15:59:59.999Z")), "2026-12-17");
    EXPECT_EQ(business_day(*parse_iso("2026-12-17T16:00:00.000Z")), "2026-12-18");
    EXPECT_EQ(iso_utc(*business_day_start("2026-12-18")), "2026-12-17T16:00:00.000Z");
    // The day has the right shape but does not exist in the calendar.
    EXPECT_FALSE(business_day_start("2026-02-30"));
}

// The text and day-number forms turn over together at 16:00 UTC, before 1970 as well.
TEST(Time, BusinessDayNumberMatchesText) {
    // `number` counts business days from 1970-01-01 as day 0, so 2026-12-17 is day 20804. The rows
    // come in pairs around a turnover to catch an error of one second.
    struct Case {
        const char* instant;
        const char* day;
        std::int64_t number;
    };
    // The instant one second before day 0 shifts to -1 second. It must give day -1; division that
    // rounds towards zero would give 0.
    for (const Case& c :
         {Case{"2026-12-17T15:59:59Z", "2026-12-17", 20804}, Case{"2026-12-17T16:00:00Z", "2026-12-18", 20805},
          Case{"1970-01-01T00:00:00Z", "1970-01-01", 0}, Case{"1969-12-31T16:00:00Z", "1970-01-01", 0},
          Case{"1969-12-31T15:59:59Z", "1969-12-31", -1}, Case{"1969-12-30T16:00:00Z", "1969-12-31", -1}}) {
        const auto t = *parse_iso(c.instant);
        EXPECT_EQ(business_day(t), c.day) << c.instant;
        EXPECT_EQ(business_day_number(unix_seconds(t)), c.number) << c.instant;
        // Closes the circle: the start reached through the text and the start reached through the
        // number must be the same second.
        EXPECT_EQ(unix_seconds(*business_day_start(c.day)), business_day_start_seconds(c.number)) << c.instant;
    }
}

TEST(Money, ParsesAtMostTwoDecimals) {
    EXPECT_EQ(Money::parse("12")->str(), "12.00");
    EXPECT_EQ(Money::parse("12.5")->cents(), 1250);
    EXPECT_EQ(Money::parse("-3.05")->str(), "-3.05");
    // Sums are made in whole cents, 10 + 20 = 30, where binary fractions would not give exactly
    // 0.3.
    EXPECT_EQ(Money::parse("0.1")->cents() + Money::parse("0.2")->cents(), 30);
    // A third decimal is refused, not rounded, and a dot needs a digit on both sides.
    for (const char* bad : {"", "1.234", "1.", ".5", "abc", "1e3", "--1", "1,5"})
        EXPECT_FALSE(Money::parse(bad)) << bad;
}

TEST(Like, EscapesWildcards) {
    // In the C++ literals each doubled backslash is one character, so the wildcards and the
    // backslash itself each gain one backslash in front.
    EXPECT_EQ(like_escape("50%_a\\b"), "50\\%\\_a\\\\b");
    EXPECT_EQ(like_contains("x%"), "%x\\%%");
    // Search text is capped in characters, not bytes.
    std::string hundred;
    // This character takes three bytes in UTF-8, so the text is 300 bytes long and a cap in bytes
    // would refuse it. One more character makes 101 and must throw.
    for (int i = 0; i < 100; ++i) hundred += "字";
    EXPECT_NO_THROW(like_contains(hundred));
    EXPECT_THROW(like_contains(hundred + "x"), ApiError);
}

TEST(Sql, PlaceholdersAndTemplates) {
    std::size_t n = 0;
    // A question mark inside a quoted literal is text, so only two placeholders are numbered and
    // counted.
    EXPECT_EQ(Database::convert_placeholders("SELECT a FROM t WHERE b = ? AND c = '?' AND d = ?", &n),
              "SELECT a FROM t WHERE b = :p1 AND c = '?' AND d = :p2");
    EXPECT_EQ(n, 2u);
    // Literals and numbers become ?, so statements that differ only in values read the same. The
    // doubled quote stays inside its literal, the 2 in c2 belongs to a name, and runs of white
    // space shrink to one space.
    EXPECT_EQ(Database::normalise_sql("SELECT *  FROM t\n WHERE a = 'x''y' AND b = 42 AND c2 = ?"),
              "SELECT * FROM t WHERE a = ? AND b = ? AND c2 = ?");
}

TEST(DataKey, SealsAndDetectsTampering) {
    crypto_init();
    auto dir = std::filesystem::temp_directory_path() / ("orv-key-" + random_hex(4));
    std::filesystem::create_directories(dir);
    auto k = DataKey::load_or_create(dir.string());
    // The second load must find the key the first one stored; `again` proves it below by opening
    // what `k` sealed.
    auto again = DataKey::load_or_create(dir.string());
    auto sealed = k.seal("cookie=secret");
    EXPECT_NE(sealed.find("v1:"), std::string::npos);
    EXPECT_EQ(again.open(sealed).value_or(""), "cookie=secret");
    auto tampered = sealed;
    // The exchange picks a character sure to differ from the one there.
    tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(k.open(tampered));
    // A well-formed text under another key gives an empty result, not wrong plaintext.
    EXPECT_FALSE(DataKey(random_bytes(32)).open(sealed));
    // Masks out the one bit under test, so other permission bits do not affect the comparison.
    EXPECT_EQ(std::filesystem::status(dir / "data.key").permissions() & std::filesystem::perms::others_read,
              std::filesystem::perms::none);
    std::filesystem::remove_all(dir);
}

// The same statements on SQLite and, when ORV_TEST_DATABASE is set, on PostgreSQL.
class DatabaseBackends : public ::testing::TestWithParam<std::string> {};

TEST_P(DatabaseBackends, RoundTripRollbackAndUniqueViolation) {
    const test_support::TestDatabase where(GetParam());
    if (where.url.empty()) GTEST_SKIP() << "ORV_TEST_DATABASE not set";
    const std::string& url = where.url;
    // The PostgreSQL database is shared between tests and runs, so a random name keeps their
    // tables apart.
    const std::string table = "t_" + random_hex(6);
    {
        // The inner block closes the database before `where` removes its folder.
        Database db(url, 2);
        db.write([&](Tx& tx) {
            tx.exec_script("CREATE TABLE " + table + " (id TEXT PRIMARY KEY, n BIGINT, d DOUBLE PRECISION, s TEXT)");
        });
        db.write([&](Tx& tx) {
            // exec returns the number of rows written, and std::nullopt is stored as NULL, which
            // null(3) confirms further down.
            EXPECT_EQ(
                tx.exec("INSERT INTO " + table + " (id, n, d, s) VALUES (?, ?, ?, ?)", {"a", 5, 1.5, std::nullopt}), 1);
        });
        try {
            db.write([&](Tx& tx) {
                tx.exec("INSERT INTO " + table + " (id, n) VALUES (?, ?)", {"b", 1});
                tx.exec("INSERT INTO " + table + " (id, n) VALUES (?, ?)", {"a", 1});  // duplicate: rolls back both
            });
            FAIL() << "duplicate accepted";
        } catch (const std::exception& e) {
            EXPECT_TRUE(is_unique_violation(e)) << e.what();
        }
        auto rows = db.read([&](Tx& tx) {
            // The literal yields ESCAPE '\', the character like_escape puts before wildcards;
            // SQLite has no default one. COUNT(*) OVER () puts the number of matches on each row.
            return tx.query(
                "SELECT id, n, d, s, COUNT(*) OVER () AS total FROM " + table + " WHERE id LIKE ? ESCAPE '\\'",
                {like_contains("a")});
        });
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].str(0), "a");
        EXPECT_EQ(rows[0].i64(1), 5);
        EXPECT_DOUBLE_EQ(rows[0].num(2), 1.5);
        EXPECT_TRUE(rows[0].null(3));
        EXPECT_EQ(rows[0].i64("total"), 1);
        // An UPDATE with RETURNING goes through query because it gives rows back: 5 + 1 = 6.
        auto upd = db.write(
            [&](Tx& tx) { return tx.query("UPDATE " + table + " SET n = n + 1 WHERE id = ? RETURNING n", {"a"}); });
        ASSERT_EQ(upd.size(), 1u);
        EXPECT_EQ(upd[0].i64(0), 6);
        // A SQLite file goes with its folder, but a PostgreSQL table would stay behind.
        db.write([&](Tx& tx) { tx.exec_script("DROP TABLE " + table); });
    }
}

// A failed statement is reported with the statement and its parameter positions;
// the values bound to it (search words, logins, phone numbers) appear nowhere.
TEST_P(DatabaseBackends, FailedStatementsNameNoBoundValue) {
    const test_support::TestDatabase where(GetParam());
    if (where.url.empty()) GTEST_SKIP() << "ORV_TEST_DATABASE not set";
    const std::string& url = where.url;
    const std::string table = "t_" + random_hex(6);
    {
        Database db(url, 1);
        db.write([&](Tx& tx) { tx.exec_script("CREATE TABLE " + table + " (id TEXT PRIMARY KEY, n BIGINT)"); });
        // This value is searched for in the messages below; storing it first makes the first case
        // a duplicate.
        db.write([&](Tx& tx) { tx.exec("INSERT INTO " + table + " (id, n) VALUES (?, ?)", {"Kw13912345678", 1}); });
        struct Case {
            std::string sql;
            std::vector<Param> params;
            bool unique;
        };
        std::vector<Case> cases = {
            {"INSERT INTO " + table + " (id, n) VALUES (?, ?)", {"Kw13912345678", 2}, true},
            {"SELECT id FROM " + table + " WHERE id = ? AND no_such_column = ?", {"Kw13912345678", 3}, false},
        };
        // SQLite turns text that is no number into 0 in a CAST, so this case fails only on
        // PostgreSQL.
        if (GetParam() == "postgresql")  // data errors quote the value they could not read
            cases.push_back({"SELECT n FROM " + table + " WHERE n = CAST(? AS BIGINT)", {"Kw13912345678"}, false});
        for (const auto& c : cases) {
            try {
                db.write([&](Tx& tx) { tx.query(c.sql, c.params); });
                // Unlike FAIL, this lets the remaining cases run.
                ADD_FAILURE() << "no failure: " << c.sql;
            } catch (const DbError& e) {
                std::string m = e.what();
                EXPECT_EQ(m.find("Kw13912345678"), std::string::npos) << m;
                EXPECT_NE(m.find("statement: " + Database::normalise_sql(c.sql)), std::string::npos) << m;
                // Two parameters give ?1..?2, and a single one gives ?1..?1.
                EXPECT_NE(m.find(fmt::format("?1..?{}", c.params.size())), std::string::npos) << m;
                EXPECT_EQ(is_unique_violation(e), c.unique) << m;
                // A statement that is wrong in itself must not be reported as a database that is
                // down.
                EXPECT_FALSE(e.unavailable()) << m;
            }
        }
        // The connection stays usable after the failures.
        EXPECT_EQ(db.read([&](Tx& tx) { return tx.query("SELECT id FROM " + table).size(); }), 1u);
        db.write([&](Tx& tx) { tx.exec_script("DROP TABLE " + table); });
    }
}

// Both names are listed unconditionally; without its variable the PostgreSQL run shows up as
// skipped.
INSTANTIATE_TEST_SUITE_P(Backends, DatabaseBackends, ::testing::Values("sqlite", "postgresql"));
