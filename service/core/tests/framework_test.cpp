// The framework's declarations: typed bodies, row helpers, declared unique
// indexes, and the shared text helpers.
#include "core/body.hpp"
#include "core/internal.hpp"
#include "core/rows.hpp"

#include <boost/describe.hpp>
#include <gtest/gtest.h>

#include "test_database.hpp"

#include <filesystem>

using namespace orv::svc;

namespace {

// Exercises the framework's shared pieces through small declarations made here. The structs
// describe JSON bodies that read_body fills and checks, with refusals compared by their exact
// message. The text tests run tables of edge cases through trimming, identifier and UTF-8 checks.
// The back-end test creates its own table, then takes one row through insert, lookup, versioned
// update and unique violations, each step relying on the state the last one left. The final tests
// cover JSON number output and the ordering of areas by their dependencies.
struct Item {
    std::string code;
    std::optional<std::string> name;
    // The label is what a refusal names: a bad code inside a Note's items reads "编码取值无效". `name`
    // has no rule, so its message falls back to the field name.
    static Rules body_rules() { return {{"code", {.label = "编码", .max_chars = 4, .one_of = {"A", "B"}}}}; }
};
// Boost.Describe makes just the listed members visible to generic code, so a new field must be
// added here as well as to the struct.
BOOST_DESCRIBE_STRUCT(Item, (), (code, name))

struct Note {
    // The one field that is not optional, which makes it required: an absent or null title is
    // refused, while the others may be left out.
    std::string title;
    std::optional<std::string> raw;
    std::optional<long long> sortOrder;
    std::optional<double> weight;
    std::optional<bool> enabled;
    std::optional<Money> price;
    std::optional<std::vector<std::string>> tags;
    std::optional<std::vector<Item>> items;
    std::optional<json::object> attrs;
    std::optional<json::array> rows;
    // Keys must match the member names. enabled, attrs and rows have no entry and are still
    // checked for type, under their own names.
    static Rules body_rules() {
        return {{"title", {.label = "标题", .max_chars = 5, .not_blank = true}},
                {"raw", {.label = "原文", .keep_spaces = true}},
                {"sortOrder", {.label = "排序", .min = 0, .max = 10}},
                {"weight", {.label = "重量", .min = 0.5}},
                {"price", {.label = "价格"}},
                {"tags", {.label = "标签", .max_chars = 2}},
                {"items", {.label = "明细"}}};
    }
};
BOOST_DESCRIBE_STRUCT(Note, (), (title, raw, sortOrder, weight, enabled, price, tags, items, attrs, rows))

struct Loose {
    std::optional<std::string> a;
    // Switches off the refusal of undeclared keys, which is the default that Note and Item keep.
    static constexpr bool allow_unknown = true;
};
BOOST_DESCRIBE_STRUCT(Loose, (), (a))

// The message of the 400 the body gets, or "" when it is accepted.
template <class T>
std::string refusal(std::string_view text) {
    // Only ApiError is turned into a message. Malformed JSON or a body that is not an object
    // throws something else and fails the test.
    try {
        read_body<T>(json::parse(text).as_object());
        return "";
    } catch (const ApiError& e) {
        EXPECT_EQ(e.status, 400);
        return e.message;
    }
}

}  // namespace

TEST(Body, ChecksEachFieldByItsRule) {
    // Lengths are counted in characters after trimming: " 一二三四五 " has seven characters, five once
    // trimmed, and passes the limit of 5. Types are not converted, so "3" is no integer and 1 is
    // no boolean. For a list of structs, a broken rule is reported under the inner label, but a
    // wrong type is prefixed with the outer one, as in "明细的name格式无效".
    struct Case {
        const char* body;
        const char* message;
    } cases[] = {
        {R"({"title":" 一二三四五 "})", ""},
        {R"({})", "请填写标题"},
        {R"({"title":null})", "请填写标题"},
        {R"({"title":"\u3000 "})", "请填写标题"},
        {R"({"title":"一二三四五六"})", "标题最多 5 个字"},
        {R"({"title":5})", "标题格式无效"},
        {R"({"title":"x","other":1})", "请求包含未知字段：other"},
        {R"({"title":"x","sortOrder":11})", "排序须为 0–10 的整数"},
        {R"({"title":"x","sortOrder":1.5})", "排序须为 0–10 的整数"},
        {R"({"title":"x","sortOrder":"3"})", "排序须为 0–10 的整数"},
        {R"({"title":"x","weight":0.25})", "重量须为不小于 0.5 的数字"},
        {R"({"title":"x","weight":"1"})", "重量格式无效"},
        {R"({"title":"x","enabled":1})", "enabled格式无效"},
        {R"({"title":"x","price":"1.234"})", "价格需为最多两位小数的金额"},
        {R"({"title":"x","price":"12.5"})", ""},
        {R"({"title":"x","tags":["ab","abc"]})", "标签最多 2 个字"},
        {R"({"title":"x","tags":["a",null]})", "标签格式无效"},
        {R"({"title":"x","items":[{"code":"A"},{"code":"C"}]})", "编码取值无效"},
        {R"({"title":"x","items":[{"code":"A","extra":true}]})", "请求包含未知字段：extra"},
        {R"({"title":"x","items":[{}]})", "请填写编码"},
        {R"({"title":"x","items":[{"code":"A","name":1}]})", "明细的name格式无效"},
        {R"({"title":"x","attrs":{"a":1},"rows":[1,{}]})", ""},
        {R"({"title":"x","attrs":[]})", "attrs格式无效"},
        {R"({"title":"x","rows":{}})", "rows格式无效"},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal<Note>(c.body), c.message) << c.body;
    // The same kind of extra key that Note refuses is accepted here.
    EXPECT_EQ(refusal<Loose>(R"({"a":"x","b":1})"), "");
}

TEST(Body, TrimsUnlessTold) {
    // Trimming covers the no-break and ideographic spaces and reaches into list elements;
    // keep_spaces exempts `raw` alone.
    auto n = read_body<Note>(json::parse(R"({"title":"\u00a0标题\u3000","raw":"  x  ","tags":[" a "]})").as_object());
    EXPECT_EQ(n.title, "标题");
    EXPECT_EQ(n.raw, "  x  ");
    EXPECT_EQ(n.tags->front(), "a");
    // An absent optional field stays empty rather than becoming 0.
    EXPECT_FALSE(n.sortOrder.has_value());
}

TEST(Text, TrimsTheInterfacesWhiteSpaceAndCountsCharacters) {
    struct Case {
        const char* in;
        const char* trimmed;
        std::size_t length;
    } cases[] = {
        {" \t\r\n a b \v\f", "a b", 3},
        {"\u3000 安卓QQ \t", "安卓QQ", 4},
        {"\u00a0\u2003\u200a\u202f\u205f\ufeffx\u2028\u2029\u1680", "x", 1},
        {"   ", "", 0},
        {"\u200bx", "\u200bx", 2},  // zero width space is not white space
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trim(c.in), c.trimmed) << c.in;
        // Counts code points, not bytes: "安卓QQ" is 4, though it takes 8 bytes.
        EXPECT_EQ(utf8_length(trim(c.in)), c.length) << c.in;
    }
}

TEST(Text, UserChosenIdentifiers) {
    using namespace std::string_literals;
    // `id` is a std::string so that a case can hold a NUL: "a\0b"s keeps three characters, where a
    // plain literal would end at the NUL and test "a".
    struct Case {
        std::string id;
        bool ok;
    } cases[] = {
        {"ch-1", true},
        {"渠道 A.1_b-2", true},
        {"id' OR '1'='1", true},  // quotes are text; SQL takes it as a value
        {"a.b", true},
        {"...x", true},
        {"", false},
        {"."s, false},
        {"..", false},
        {"a/b", false},
        {"a\\b", false},
        {"<b>", false},
        {"a\0b"s, false},
        {"a\x7f", false},
        {"a\u0085b", false},  // next line (C1 control)
        {"a\tb", false},
        {"a\u3000b", false},  // only the ordinary space inside
        {"a\u00a0b", false},
        {"a\u200bb", false},  // zero width
        {"a\u202eb", false},  // reverses the text that follows
        {"a\u2066b", false},
        {"\ue000", false},        // private use
        {"\xff\xfe", false},      // not UTF-8
        {"\xed\xa0\x80", false},  // an encoded surrogate
    };
    for (const auto& c : cases) EXPECT_EQ(is_identifier(c.id), c.ok) << c.id;
    Rule r;
    r.label = "标识";
    r.identifier = true;
    Rules rules{{"id", r}};
    // Trimming runs before the identifier check. The ideographic space would be refused inside the
    // text but is gone from its edge by then.
    EXPECT_EQ(body_detail::text(json::value(" \u3000ok "), &rules.at("id"), "标识"), "ok");
    try {
        body_detail::text(json::value("../x"), &rules.at("id"), "标识");
        ADD_FAILURE() << "accepted ../x";
    } catch (const ApiError& e) {
        EXPECT_EQ(e.status, 400);
        // Identifier refusals carry a code of their own, so callers can tell them from other 400
        // answers without reading the message.
        EXPECT_EQ(e.code, "INVALID_IDENTIFIER");
    }
}

TEST(Text, AcceptsOnlyWellFormedUtf8) {
    struct Case {
        std::string in;
        bool valid;
    } cases[] = {
        {"", true},
        {"abc", true},
        {"安卓\u00e9\U0001F600\U0010FFFF", true},
        {"\xff\xfe", false},              // never in UTF-8
        {"\xe5\xae", false},              // truncated
        {"a\x80", false},                 // stray continuation byte
        {"\xc0\x80", false},              // overlong NUL
        {"\xe0\x80\xaf", false},          // overlong slash
        {"\xf0\x80\x80\xaf", false},      // overlong slash, four bytes
        {"\xed\xa0\x80", false},          // surrogate
        {"\xf4\x90\x80\x80", false},      // above U+10FFFF
        {"\xf8\x88\x80\x80\x80", false},  // five-byte form
    };
    // The input may not be printable text, so the failure message shows it escaped.
    for (const auto& c : cases) EXPECT_EQ(valid_utf8(c.in), c.valid) << testing::PrintToString(c.in);
    // Cutting to a byte budget keeps whole characters.
    EXPECT_EQ(utf8_prefix("ab安卓", 4), "ab");
    // "ab" takes 2 bytes and each of the two Chinese characters 3: a budget of 5 fits "ab安"
    // exactly, while 4 would split the character and gives "ab".
    EXPECT_EQ(utf8_prefix("ab安卓", 5), "ab安");
    EXPECT_EQ(utf8_prefix("ab安卓", 99), "ab安卓");
}

TEST(Rows, ColumnKeysAreCamelCase) {
    EXPECT_EQ(camel_case("game_id"), "gameId");
    EXPECT_EQ(camel_case("required_on_intake"), "requiredOnIntake");
    EXPECT_EQ(camel_case("id"), "id");
}

// Row helpers and declared unique indexes on SQLite and, when
// ORV_TEST_DATABASE is set, on PostgreSQL.
class FrameworkBackends : public ::testing::TestWithParam<std::string> {};

TEST_P(FrameworkBackends, RowHelpersAndDeclaredUniques) {
    const test_support::TestDatabase where(GetParam());
    if (where.url.empty()) GTEST_SKIP() << "ORV_TEST_DATABASE not set";
    // Refers into `where`, which therefore has to outlive it.
    const std::string& url = where.url;
    // A random name lets several runs share one database without colliding.
    const std::string table = "fw_" + random_hex(6);
    Database db(url, 2);
    db.write([&](Tx& tx) {
        tx.exec_script(
            "CREATE TABLE " + table +
            " (id TEXT PRIMARY KEY, tenant_id TEXT NOT NULL, code TEXT NOT NULL, enabled INTEGER NOT NULL, "
            "extra TEXT, version BIGINT NOT NULL DEFAULT 1, created_at TEXT NOT NULL, updated_at TEXT NOT NULL)");
        // The index covers tenant and code together, so a code is unique within a tenant only. Its
        // name is what the declaration below refers to.
        tx.exec_script("CREATE UNIQUE INDEX " + table + "_code ON " + table + " (tenant_id, code)");
    });
    std::vector<std::unique_ptr<Area>> areas;
    areas.push_back(std::make_unique<Area>("demo"));
    areas.back()->unique(table + "_code", "编码已被使用");
    // Has to run after the index exists, since an unknown name throws, and before declared_unique,
    // which is handed nothing but the exception.
    resolve_unique_indexes(db, areas);

    // A column without a kind is read as text. opt_text lets NULL through as JSON null, and
    // boolean turns the stored integer into true or false.
    const Columns cols{{"id"},
                       {"tenant_id"},
                       {"code"},
                       {"enabled", Col::boolean},
                       {"extra", Col::opt_text},
                       {"version", Col::integer},
                       {"created_at"}};
    std::string id = db.write([&](Tx& tx) {
        // No id, created_at or updated_at is given although the table requires them: insert_row
        // supplies them and returns the id. version comes from the column default, 1.
        return insert_row(tx, table, {{"tenant_id", "t1"}, {"code", "A"}, {"enabled", true}});
    });
    auto row = db.read([&](Tx& tx) {
        return find_or_404(tx, table, cols, {{"id", id}, {"tenant_id", "t1"}}, "不存在");
    });
    EXPECT_EQ(row.at("id").as_string(), id);
    EXPECT_EQ(row.at("tenantId"), "t1");
    EXPECT_EQ(row.at("enabled"), true);
    EXPECT_TRUE(row.at("extra").is_null());
    // created_at was filled in by insert_row, and its key arrives in camel case.
    EXPECT_EQ(row.at("createdAt").as_string().size(), 24u);

    // Runs fn in a write transaction and gives the status of the ApiError it throws, or 0 when it
    // completes. Other exceptions pass through and fail the test.
    auto status_of = [&](auto&& fn) {
        try {
            db.write(fn);
            return 0;
        } catch (const ApiError& e) {
            return e.status;
        }
    };
    // Another tenant's row is not found; a stale version is refused; the right one raises it.
    EXPECT_EQ(status_of([&](Tx& tx) {
                  find_or_404(tx, table, cols, {{"id", id}, {"tenant_id", "t2"}}, "不存在");
              }),
              404);
    EXPECT_EQ(status_of([&](Tx& tx) {
                  update_row(tx, table, {{"id", id}, {"tenant_id", "t2"}}, {{"code", "B"}}, "不存在");
              }),
              404);
    EXPECT_EQ(status_of([&](Tx& tx) {
                  // The row is at version 1, so expecting 7 is a conflict (409), distinct from the
                  // 404 for a row the key does not match.
                  update_row(tx, table, {{"id", id}}, {{"code", "B"}}, "不存在", Version{"version", 7});
              }),
              409);
    EXPECT_EQ(status_of([&](Tx& tx) {
                  // The expected version matches, so both columns change and the version goes from
                  // 1 to 2, as the checks below confirm.
                  update_row(tx, table, {{"id", id}}, {{"code", "B"}, {"extra", "x"}}, "不存在", Version{"version", 1});
              }),
              0);
    // Dereferenced without a check because the row is known to exist; find_or_404 is the variant
    // that throws.
    row = db.read([&](Tx& tx) { return *find_row(tx, table, cols, {{"id", id}}); });
    EXPECT_EQ(row.at("code"), "B");
    EXPECT_EQ(row.at("extra"), "x");
    EXPECT_EQ(row.at("version"), 2);

    // A violation of the declared index is recognised on either back-end; the
    // same code in another tenant is no violation.
    db.write([&](Tx& tx) { insert_row(tx, table, {{"tenant_id", "t2"}, {"code", "B"}, {"enabled", false}}); });
    try {
        // Collides with the first row, whose code the update above changed from "A" to "B".
        db.write([&](Tx& tx) { insert_row(tx, table, {{"tenant_id", "t1"}, {"code", "B"}, {"enabled", false}}); });
        FAIL() << "duplicate accepted";
    } catch (const std::exception& e) {
        const auto* u = declared_unique(e);
        // Stops here on null, because the next lines dereference the pointer.
        ASSERT_NE(u, nullptr) << e.what();
        EXPECT_EQ(u->message, "编码已被使用");
        // The declaration gave only an index and a message, so this is the code used when none is
        // named.
        EXPECT_EQ(u->code, "DUPLICATE");
    }
    try {  // the primary key is not the declared index
        db.write([&](Tx& tx) {
            // Tenant and code are both new, leaving the reused id as the only possible clash.
            insert_row(tx, table, {{"id", id}, {"tenant_id", "t3"}, {"code", "Z"}, {"enabled", true}});
        });
        FAIL() << "duplicate id accepted";
    } catch (const std::exception& e) {
        // The two checks differ on purpose: it is a unique violation, but no declared message
        // belongs to it.
        EXPECT_TRUE(is_unique_violation(e));
        EXPECT_EQ(declared_unique(e), nullptr) << e.what();
    }
    // A declaration whose index is not in the database is an error at resolution, so a misspelt
    // name shows up before any request depends on it.
    areas.back()->unique("no_such_index", "x");
    EXPECT_THROW(resolve_unique_indexes(db, areas), std::runtime_error);
    db.write([&](Tx& tx) { tx.exec_script("DROP TABLE " + table); });
}

INSTANTIATE_TEST_SUITE_P(Backends, FrameworkBackends, ::testing::Values("sqlite", "postgresql"));

TEST(JsonAnswers, NumbersReadAsPeopleExpect) {
    // Whole doubles lose their fraction (3.0 gives "3"), negative zero loses its sign, and
    // infinity, which JSON cannot express, becomes null. The object case shows the same rules
    // applied to nested values.
    struct Case {
        json::value in;
        const char* out;
    } cases[] = {
        {json::value(0.0), "0"},
        {json::value(-0.0), "0"},
        {json::value(12.5), "12.5"},
        {json::value(3.0), "3"},
        {json::value(0.1), "0.1"},
        {json::value(1e21), "1e+21"},
        {json::value(std::numeric_limits<double>::infinity()), "null"},
        {json::value(7), "7"},
        {json::object{{"a", 1.5}, {"b", json::array{0.0, "x\"y"}}, {"c", nullptr}},
         R"({"a":1.5,"b":[0,"x\"y"],"c":null})"},
    };
    for (const auto& c : cases) EXPECT_EQ(serialize_json(c.in), c.out) << json::serialize(c.in);
}

TEST(Areas, OrderFollowsWhatEachBuildsOn) {
    // Builds areas in the order listed, each declaring its dependencies through after(), so the
    // input order can differ from the expected one.
    auto make = [](std::vector<std::pair<std::string, std::vector<std::string>>> spec) {
        std::vector<std::unique_ptr<Area>> v;
        for (auto& [name, deps] : spec) {
            v.push_back(std::make_unique<Area>(name));
            for (auto& d : deps) v.back()->after(d);
        }
        return v;
    };
    auto names = [](const std::vector<std::unique_ptr<Area>>& v) {
        std::string s;
        for (auto& a : v) s += (s.empty() ? "" : " ") + a->name();
        return s;
    };
    // core leads although it is listed third. billing and catalog depend on nothing and follow by
    // name; accounts has to wait for catalog despite sorting first.
    EXPECT_EQ(names(order_areas(make({{"accounts", {"catalog"}}, {"catalog", {}}, {"core", {}}, {"billing", {}}}))),
              "core billing catalog accounts");
    // m names core, which is not in this list, and that is accepted. m and z are free to go, in
    // name order, and a follows z.
    EXPECT_EQ(names(order_areas(make({{"z", {}}, {"a", {"z"}}, {"m", {"core"}}}))), "m z a");
    // A cycle has no valid order and throws instead of returning a partial list.
    EXPECT_THROW(order_areas(make({{"a", {"b"}}, {"b", {"a"}}})), std::runtime_error);
    // Unlike core, any other missing dependency is an error.
    EXPECT_THROW(order_areas(make({{"a", {"nope"}}})), std::runtime_error);
}
