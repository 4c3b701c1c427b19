/*
 * Pins down the account rules by calling them directly with literal inputs: money, dates, picture
 * types, field settings, text helpers and attribute values. Parsers are expected to return an
 * empty optional for input they refuse, while the attribute check works the other way round and
 * returns a message for a refusal and nothing for an accepted value. Larger sets of inputs sit in
 * tables that one loop walks, printing the input of a failing case.
 */
#include "../account_rules.hpp"
#include "../../core/tests/test_pictures.hpp"

#include <gtest/gtest.h>

using namespace orv::accounts;

// Amounts are whole cents, so "12.5" must read as 1250. Ten digits before the point pass and
// eleven are refused, as are signs, exponents, spaces, commas and a point with no digit on one
// side.
TEST(AccountMoney, ParsesAtMostTwoDecimals) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> cents;
    } cases[] = {
        {"0", 0},    {"12.5", 1250},      {"12.50", 1250}, {"100.00", 10000}, {"9999999999.99", 999999999999},
        {"", {}},    {"12.", {}},         {".5", {}},      {"1.234", {}},     {"-1", {}},
        {"1e3", {}}, {"12345678901", {}}, {" 1", {}},      {"1,00", {}},      {"0.0", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_money(c.text), c.cents) << c.text;
    EXPECT_EQ(format_money(0), "0.00");
    EXPECT_EQ(format_money(1250), "12.50");
    EXPECT_EQ(format_money(-10000), "-100.00");
    // The whole part is zero here, so the sign cannot come from it: -5 / 100 is plain 0 in integer
    // arithmetic.
    EXPECT_EQ(format_money(-5), "-0.05");
}

TEST(AccountPictures, WholePictureMustMatchDeclaredType) {
    const std::string png = test_pictures::png(3, 2);
    const std::string jpeg = test_pictures::jpeg(3, 2);
    const std::string webp = test_pictures::webp(3, 2);
    EXPECT_TRUE(image_signature_matches("image/png", png));
    EXPECT_TRUE(image_signature_matches("image/jpeg", jpeg));
    EXPECT_TRUE(image_signature_matches("image/webp", webp));
    EXPECT_FALSE(image_signature_matches("image/png", jpeg));
    EXPECT_FALSE(image_signature_matches("image/jpeg", png));
    // The data starts like a GIF, yet image/gif is expected to be refused all the same.
    EXPECT_FALSE(image_signature_matches("image/gif", "GIF89a....."));
    EXPECT_FALSE(image_signature_matches("image/webp", "RIFF\x10\0\0\0AVI "));
    EXPECT_FALSE(image_signature_matches("image/png", ""));
    // The leading bytes alone are not a picture.
    EXPECT_FALSE(image_signature_matches("image/png", png.substr(0, 10)));
    EXPECT_FALSE(image_signature_matches("image/jpeg", jpeg.substr(0, 8)));
    EXPECT_FALSE(image_signature_matches("image/webp", webp.substr(0, 16)));
}

TEST(AccountPictures, Purposes) {
    EXPECT_TRUE(is_single_purpose("cover"));
    EXPECT_FALSE(is_single_purpose("product_detail"));
    EXPECT_FALSE(is_single_purpose("game"));
    EXPECT_TRUE(is_uploadable_purpose("attribute"));
    EXPECT_FALSE(is_uploadable_purpose("platform_profile"));
    // "attribute" is uploadable but not a user slot, so neither answer can be derived from the
    // other.
    EXPECT_FALSE(is_user_slot_purpose("attribute"));
    EXPECT_TRUE(is_generated_purpose("sale_receipt"));
}

// Stored settings are not taken as they stand: uid is stored as required and hidden but resolves
// to visible, and negotiable is stored as required but resolves to not required. The two false
// values of password come through unchanged.
TEST(AccountFieldSettings, ResolutionRule) {
    auto settings = boost::json::parse(R"({
    "uid": {"required": true, "visible": false},
    "negotiable": {"required": true},
    "password": {"required": false, "visible": false}
  })")
                        .as_object();
    auto r = resolve_field_setting(&settings, "uid");
    EXPECT_TRUE(r.required);
    EXPECT_TRUE(r.visible);
    EXPECT_FALSE(resolve_field_setting(&settings, "negotiable").required);
    EXPECT_FALSE(resolve_field_setting(&settings, "password").required);
    EXPECT_FALSE(resolve_field_setting(&settings, "password").visible);
    // Defaults without settings.
    EXPECT_TRUE(resolve_field_setting(nullptr, "password").required);
    EXPECT_TRUE(resolve_field_setting(nullptr, "realNameStatus").required);
    EXPECT_FALSE(resolve_field_setting(nullptr, "rebindAt").visible);
    auto other = resolve_field_setting(nullptr, "somethingElse");
    EXPECT_FALSE(other.required);
    EXPECT_TRUE(other.visible);
}

TEST(AccountText, CodesLoginsAndLike) {
    // Half-width and full-width commas, a line break, the Chinese enumeration comma, a semicolon
    // and runs of spaces all separate codes. The second A1 is dropped and the first keeps its
    // place.
    EXPECT_EQ(split_codes("A1, A2，A3\nA4、A5;A1  A6"), (std::vector<std::string>{"A1", "A2", "A3", "A4", "A5", "A6"}));
    EXPECT_EQ(split_codes("a b c d", 2).size(), 2u);
    EXPECT_EQ(normalise_login("  QQ123Abc \t"), "qq123abc");
    EXPECT_EQ(like_escape("50%_a\\b"), "50\\%\\_a\\\\b");
    // Counts characters, not bytes: the two Chinese ones take three bytes each in UTF-8.
    EXPECT_EQ(utf8_length("游戏ab"), 4u);
}

TEST(AccountDates, DaysInstantsAndCooldown) {
    EXPECT_EQ(parse_day("1970-01-02"), 1);
    EXPECT_FALSE(parse_day("2026-02-29"));
    EXPECT_TRUE(parse_day("2024-02-29"));
    EXPECT_FALSE(parse_day("2026-13-01"));
    EXPECT_EQ(format_day(*parse_day("2026-05-03")), "2026-05-03");
    // 2026-04-02T16:30Z is already 2026-04-03 in Shanghai.
    auto ms = parse_instant_millis("2026-04-02T16:30:00Z");
    // Stops the test here on failure, because the next line dereferences ms.
    ASSERT_TRUE(ms);
    EXPECT_EQ(orv::svc::business_day_number(*ms / 1000), *parse_day("2026-04-03"));
    EXPECT_EQ(parse_instant_millis("2026-04-03T00:30:00+08:00"), ms);
    // A bare date means midnight in Shanghai, eight hours ahead of UTC, hence 16:00Z on the day
    // before.
    EXPECT_EQ(parse_instant_millis("2026-04-03"), parse_instant_millis("2026-04-02T16:00:00.000Z"));
    EXPECT_EQ(iso_utc_millis(*parse_instant_millis("2026-04-02T16:30:00.25Z")), "2026-04-02T16:30:00.250Z");
    EXPECT_FALSE(parse_instant_millis("2026-04-02T25:00"));
    EXPECT_FALSE(parse_instant_millis("yesterday"));

    const auto today = *parse_day("2026-04-20");
    auto cd = rebind_cooldown("2026-04-02", today);
    ASSERT_TRUE(cd);
    // April 2 to May 3 is 31 days. Seen from April 20 there are 13 left: ten to the end of April
    // and three in May.
    EXPECT_EQ(cd->until, "2026-05-03");
    EXPECT_EQ(cd->days, 13);
    // A cooldown that has run out counts 0 days rather than a negative number, whereas an empty
    // rebind date gives no result at all.
    EXPECT_EQ(rebind_cooldown("2026-01-01", today)->days, 0);
    EXPECT_FALSE(rebind_cooldown("", today));
}

namespace {
AttributeDef def(const char* id, const char* label, const char* type) {
    AttributeDef d;
    d.id = id;
    d.label = label;
    d.value_type = type;
    return d;
}
}  // namespace

TEST(AccountAttributes, ValuesByKind) {
    AttributeDef num = def("n", "等级", "number");
    num.min = 1;
    num.max = 20;
    num.integer = true;
    AttributeDef text = def("t", "备注", "string");
    text.max_length = 3;
    AttributeDef opt = def("o", "段位", "option");
    // The flag tells whether an option is enabled, so o2 is known but refused as a new choice.
    opt.options = {{"o1", true}, {"o2", false}};
    AttributeDef list = def("l", "皮肤", "option_list");
    list.options = {{"s1", true}, {"s2", true}};
    AttributeDef flag = def("b", "开关", "boolean");
    AttributeDef when = def("d", "时间", "datetime");
    AttributeDef img = def("i", "图", "image");

    namespace js = boost::json;
    struct Case {
        const AttributeDef* def;
        // In the last row the first nullptr becomes JSON null: a missing value passes even for a
        // number with a minimum.
        js::value value;
        const char* message;  // nullptr = accepted
    } cases[] = {
        {&num, 5, nullptr},
        {&num, 5.5, "等级必须是整数"},
        {&num, 0, "等级不能小于1"},
        {&num, 21, "等级不能大于20"},
        {&num, "5", "等级格式不正确"},
        {&text, "abc", nullptr},
        {&text, "游戏资料", "备注最多3个字符"},
        {&text, 3, "备注格式不正确"},
        {&opt, "o1", nullptr},
        {&opt, "o2", "段位的选项无效"},
        {&opt, "zz", "段位的选项无效"},
        {&list, js::array{"s1", "s2"}, nullptr},
        {&list, js::array{"s1", "x"}, "皮肤的选项无效"},
        {&list, "s1", "皮肤格式不正确"},
        {&flag, true, nullptr},
        {&flag, "true", "开关格式不正确"},
        {&when, "2026-11-25T14:30:00+08:00", nullptr},
        {&when, "2026-11-25", "时间格式不正确"},
        {&img, js::array{"sc1"}, nullptr},
        {&img, js::array{1}, "图格式不正确"},
        {&num, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        auto r = check_attribute_value(*c.def, c.value, nullptr);
        if (c.message)
            EXPECT_EQ(r.value_or("<accepted>"), c.message) << js::serialize(c.value);
        else
            EXPECT_FALSE(r) << js::serialize(c.value) << " " << *r;
    }
    // A disabled option remains valid where the account already holds it.
    js::value stored = "o2";
    // The table refuses this same value; only the stored value passed along changes the outcome.
    EXPECT_FALSE(check_attribute_value(opt, "o2", &stored));
    EXPECT_TRUE(attribute_value_empty(js::array{}));
    EXPECT_TRUE(attribute_value_empty(" "));
    // A boolean false is a real answer and must not count as empty, unlike an empty list or blank
    // text.
    EXPECT_FALSE(attribute_value_empty(false));
}
