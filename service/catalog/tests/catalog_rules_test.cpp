/*
 * Checks the catalog's helper functions against literal inputs: deriving codes from names,
 * trimming and counting text, resolving field settings, checking rule objects and judging
 * pictures. Each test calls the helpers directly and compares the results, so the expected values
 * here are the contract a change must keep. The picture tests build their bytes with the shared
 * test_pictures builders and wrap them with a small data URL helper. Tests share no mutable state
 * and can run in any order.
 */
#include "../catalog_rules.hpp"
#include "../../core/tests/test_pictures.hpp"

#include <gtest/gtest.h>
#include <orv/base64.hpp>

#include <set>

using namespace orv::catalog;

// Full-width letters fold to plain capitals, digits stay, and spaces and punctuation drop out. 行
// in 三角洲行动 must be read as X. Input with nothing usable gives an empty code rather than an error.
TEST(CatalogCodes, PinyinInitials) {
    struct Case {
        const char* name;
        const char* code;
    } cases[] = {
        {"三角洲行动", "SJZXD"},
        {"QQ登录", "QQDL"},
        {"王者荣耀", "WZRY"},
        {"原神 2", "YS2"},
        {"ｐｕｂｇ手游", "PUBGSY"},
        {"《和平精英》!", "HPJY"},
        {"", ""},
        {"!!", ""},
    };
    // The streamed name identifies the failing row, since EXPECT_EQ lets the loop go on.
    for (const auto& c : cases) EXPECT_EQ(pinyin_initials(c.name), c.code) << c.name;
}

TEST(CatalogCodes, UniqueWithSuffixAndLimit) {
    std::set<std::string> used{"SJZXD", "SJZXD2"};
    // Captures the set by reference, so replacing its contents further down changes what counts as
    // taken.
    auto taken = [&](const std::string& c) { return used.count(c) > 0; };
    // Numbering starts at 2 after the bare code: SJZXD and SJZXD2 are taken, so the next is
    // SJZXD3.
    EXPECT_EQ(derive_unique_code("三角洲行动", "GAME", 32, taken), "SJZXD3");
    EXPECT_EQ(derive_unique_code("???", "T", 16, taken), "T");
    used = {"ABCDEFGHIJKLMNOP"};
    // The suffix must fit inside the limit. Seventeen letters are cut to 16, that code is taken,
    // and the final P then gives way to 2, which keeps the length at 16.
    EXPECT_EQ(derive_unique_code("abcdefghijklmnopq", "T", 16, taken), "ABCDEFGHIJKLMNO2");
}

TEST(CatalogCodes, Patterns) {
    EXPECT_TRUE(is_upper_code("SJZXD1"));
    EXPECT_FALSE(is_upper_code("sjzxd"));
    EXPECT_FALSE(is_upper_code(""));
    EXPECT_FALSE(is_upper_code("ABCDEFGHIJKLMNOPQ", 16));
    EXPECT_TRUE(is_attribute_code("Rank_1-a"));
    EXPECT_TRUE(is_attribute_code(std::string(64, 'a')));
    EXPECT_FALSE(is_attribute_code(std::string(65, 'a')));
    // An underscore is fine inside an attribute code, as in Rank_1-a, but not at its start.
    EXPECT_FALSE(is_attribute_code("_rank"));
    EXPECT_FALSE(is_attribute_code("等级"));
}

TEST(CatalogText, TrimAndCount) {
    // U+3000 is the ideographic space, three bytes in UTF-8, so trimming by ASCII whitespace alone
    // would fail here.
    EXPECT_EQ(trim("\u3000 安卓QQ \t"), "安卓QQ");
    EXPECT_EQ(trim("   "), "");
    // Eight bytes but four characters: 3 + 3 + 1 + 1.
    EXPECT_EQ(utf8_length("安卓QQ"), 4u);
    EXPECT_TRUE(has_chinese("请填写名称"));
    EXPECT_FALSE(has_chinese("bad request"));
}

TEST(CatalogFieldSettings, Resolution) {
    auto stored = boost::json::parse(R"({"uid":{"required":true,"visible":false},"negotiable":{"required":true},
    "notes":{"required":false,"visible":false}})")
                      .as_object();
    auto r = [&](const char* key) { return resolve_field_setting(&stored, key); };
    // Stored as required yet hidden, the field must come out visible.
    EXPECT_TRUE(r("uid").required && r("uid").visible);
    // The stored "required" is not honoured for this key.
    EXPECT_FALSE(r("negotiable").required);
    EXPECT_FALSE(r("notes").visible);
    EXPECT_TRUE(r("password").required);  // default
    EXPECT_FALSE(resolve_field_setting(nullptr, "rebindAt").visible);
    auto unknown = resolve_field_setting(&stored, "nope");
    EXPECT_TRUE(!unknown.required && unknown.visible);
    // The vectors are compared in order, so the order of the names is part of the expectation.
    EXPECT_EQ(required_fixed_fields(nullptr), (std::vector<std::string>{"password", "realNameStatus"}));
    EXPECT_EQ(resolve_field_settings(nullptr).size(), 17u);
}

TEST(CatalogRules, RulesObject) {
    // The result is an optional error message, so EXPECT_FALSE means the rules were accepted.
    auto check = [](const char* json) { return check_rules(boost::json::parse(json)); };
    EXPECT_FALSE(check(R"({})"));
    EXPECT_FALSE(check(R"({"min":1,"max":1.5,"integer":true})"));
    EXPECT_EQ(check(R"({"min":3,"max":2})").value_or(""), "最小值不能大于最大值");
    EXPECT_EQ(check(R"({"minLength":3,"maxLength":2})").value_or(""), "最小值不能大于最大值");
    EXPECT_TRUE(check(R"({"integer":false})"));
    EXPECT_TRUE(check(R"({"minLength":1.5})"));
    EXPECT_TRUE(check(R"({"minLength":-1})"));
    EXPECT_TRUE(check(R"({"min":"1"})"));
    // The upper bound of one thousand million is itself allowed; one more, a fraction or a
    // negative number is refused.
    EXPECT_FALSE(check_sort_order(boost::json::value(1000000000), "x"));
    EXPECT_TRUE(check_sort_order(boost::json::value(1000000001), "x"));
    EXPECT_TRUE(check_sort_order(boost::json::value(1.5), "x"));
    EXPECT_TRUE(check_sort_order(boost::json::value(-1), "x"));
}

namespace {
using test_pictures::jpeg;
using test_pictures::png;
using test_pictures::webp;
// The declared type is not checked against the bytes, which lets a test pair a type with the wrong
// picture.
std::string data_url(const char* type, const std::string& bytes) {
    return std::string("data:") + type + ";base64," + orv::base64_encode(bytes);
}
}  // namespace

TEST(CatalogPictures, SignatureAndSize) {
    auto p = inspect_image(png(640, 480));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->width, 640u);
    EXPECT_EQ(p->height, 480u);
    auto j = inspect_image(jpeg(100, 50));
    ASSERT_TRUE(j);
    EXPECT_EQ(j->kind, ImageKind::jpeg);
    EXPECT_EQ(j->width, 100u);
    EXPECT_EQ(j->height, 50u);
    auto w = inspect_image(webp(1920, 1080));
    ASSERT_TRUE(w);
    EXPECT_EQ(w->width, 1920u);
    EXPECT_FALSE(inspect_image(png(8193, 1)));  // beyond the largest side
    EXPECT_FALSE(inspect_image("<svg xmlns='http://www.w3.org/2000/svg'/>"));
    // The eight-byte PNG signature alone is not enough, because no width or height follows it.
    EXPECT_FALSE(inspect_image(std::string("\x89PNG\r\n\x1a\n", 8)));
}

TEST(CatalogPictures, IconAndCoverRules) {
    // An empty value means no picture and is accepted.
    EXPECT_TRUE(picture_acceptable("", kIconRule));
    EXPECT_TRUE(picture_acceptable(data_url("image/png", png(4096, 100)), kIconRule));
    EXPECT_FALSE(picture_acceptable(data_url("image/png", png(4097, 100)), kIconRule));
    EXPECT_FALSE(picture_acceptable(data_url("image/jpeg", png(10, 10)), kIconRule));  // declared type lies
    EXPECT_FALSE(picture_acceptable(data_url("image/webp", webp(10, 10)), kIconRule));
    EXPECT_FALSE(picture_acceptable(data_url("image/svg+xml", "<svg/>"), kIconRule));
    EXPECT_TRUE(picture_acceptable("https://cdn.example.com/a.png", kIconRule));
    EXPECT_FALSE(picture_acceptable("javascript:alert(1)", kIconRule));
    EXPECT_FALSE(picture_acceptable("https://cdn.example.com/a.png", kCoverRule));
    // 2 MiB exactly passes, one byte more is refused.
    auto at_limit = png(10, 10);
    // The limit counts decoded bytes, not the longer base64 text. Zero padding after the picture
    // reaches the exact size without changing its dimensions.
    at_limit.append(2'097'152 - at_limit.size(), '\0');
    EXPECT_TRUE(picture_acceptable(data_url("image/png", at_limit), kIconRule));
    at_limit.push_back('\0');
    EXPECT_FALSE(picture_acceptable(data_url("image/png", at_limit), kIconRule));
    auto cover = webp(8000, 4500);
    // 5 MiB exactly is 5 × 1,048,576 = 5,242,880 bytes. The 8000-pixel width would fail the icon
    // rule.
    cover.append(5'242'880 - cover.size(), '\0');
    EXPECT_TRUE(picture_acceptable(data_url("image/webp", cover), kCoverRule));
}
