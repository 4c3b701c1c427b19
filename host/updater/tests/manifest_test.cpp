/*
 * Feeds small JSON texts to parse_manifest and checks either the fields of the result or the
 * opening words of the ManifestError. Parsed manifests then go through choose_package with a
 * Platform, whose ordered keys decide which entry wins. Date checking and endpoint expansion are
 * tested directly, without a manifest. The tests share no state and need no network.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "updater/manifest.hpp"

using namespace orv::updater;

namespace {

// Returns the message of a ManifestError, or an empty string when the body is accepted. Other
// exception types pass through and fail the calling test.
std::string error_of(const std::string& body) {
    try {
        parse_manifest(body);
    } catch (const ManifestError& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(Manifest, ReadsVersionNotesDateAndKeepsRawJson) {
    // Both leading v characters are dropped from the version, while the date keeps its exact text,
    // fraction and offset included. The extra member must survive in raw.
    auto m = parse_manifest(R"({"version":"vv0.0.2","notes":"修复","pub_date":"2026-01-02T03:04:05.123+08:00",
    "platforms":{"linux-x86_64":{"url":"https://h/p","signature":"c2ln"}},"extra":[1,2]})");
    EXPECT_EQ(m.version, "0.0.2");
    EXPECT_EQ(m.notes, "修复");
    EXPECT_EQ(m.pub_date, "2026-01-02T03:04:05.123+08:00");
    ASSERT_TRUE(m.platforms);
    EXPECT_EQ(m.raw.as_object().at("extra").as_array().size(), 2u);

    // Here `name` stands in for a missing `version`, and a top-level url and signature form the
    // package. Absent date and notes stay empty instead of failing the parse.
    auto by_name = parse_manifest(R"({"name":"1.0.0","url":"https://h/a","signature":"s"})");
    EXPECT_EQ(by_name.version, "1.0.0");
    EXPECT_EQ(by_name.package->url, "https://h/a");
    EXPECT_FALSE(by_name.pub_date);
    EXPECT_FALSE(by_name.notes);
}

TEST(Manifest, RefusesMalformedDocuments) {
    // error_start is a prefix, so detail after it may vary. An accepted body yields an empty
    // string, which starts with none of these prefixes and so fails its case.
    struct Case {
        const char* body;
        const char* error_start;
    } cases[] = {
        {"not json", "the release JSON could not be parsed"},
        {"[1]", "the release JSON must be an object"},
        {R"({"url":"https://h/a","signature":"s"})", "missing field `version`"},
        {R"({"version":5,"url":"https://h/a","signature":"s"})", "invalid value for `version`"},
        {R"({"version":"1.0","url":"https://h/a","signature":"s"})", "invalid value for `version`"},
        {R"({"version":"1.0.0"})", "missing or invalid field `url`"},
        {R"({"version":"1.0.0","url":"https://h/a"})", "missing or invalid field `signature`"},
        {R"({"version":"1.0.0","url":"file:///etc/passwd","signature":"s"})", "invalid value for `url`"},
        {R"({"version":"1.0.0","platforms":{"x":{"url":"https://h"}}})", "invalid value for `platforms.x`"},
        {R"({"version":"1.0.0","platforms":[],"url":"https://h/a","signature":"s"})", "invalid value for `platforms`"},
        {R"({"version":"1.0.0","pub_date":"2026-01-02","url":"https://h/a","signature":"s"})",
         "invalid value for `pub_date`: "},
    };
    for (const auto& c : cases)
        EXPECT_TRUE(error_of(c.body).starts_with(c.error_start)) << c.body << " -> " << error_of(c.body);
    // Spaces alone are not JSON either, so getting this message shows that the size is tested
    // before parsing.
    EXPECT_EQ(error_of(std::string(kMaxManifestBytes + 1, ' ')), "the release JSON is too large");
}

TEST(Manifest, Rfc3339Dates) {
    for (const char* ok :
         {"2026-01-02T03:04:05Z", "2024-02-29t23:59:60z", "2026-12-31T00:00:00.5-05:30", "2026-06-01 12:00:00+00:00"})
        EXPECT_FALSE(rfc3339_problem(ok)) << ok;
    // A returned problem means refusal: 2025 has no 29 February, hours end at 23, the offset is
    // required with its colon, and a dot needs digits after it.
    for (const char* bad : {"", "2026-01-02", "2026-13-01T00:00:00Z", "2025-02-29T00:00:00Z", "2026-01-02T24:00:00Z",
                            "2026-01-02T03:04:05", "2026-01-02T03:04:05+0800", "2026-01-02T03:04:05.Z",
                            "2026-01-02T03:04:05Zx", "Mon, 02 Jan 2026 03:04:05 GMT"})
        EXPECT_TRUE(rfc3339_problem(bad)) << bad;
}

TEST(Manifest, ChoosesThePlatformPackage) {
    auto win = Platform::windows_nsis();
    auto both = parse_manifest(R"({"version":"1.0.0","platforms":{
      "windows-x86_64":{"url":"https://h/plain","signature":"a"},
      "windows-x86_64-nsis":{"url":"https://h/nsis","signature":"b"}}})");
    // Both keys are present, so the more specific one with the -nsis suffix must win; the plain
    // key is the fallback tried further down.
    EXPECT_EQ(choose_package(both, win, std::nullopt).url, "https://h/nsis");
    EXPECT_EQ(choose_package(both, win, std::string("windows-x86_64")).url, "https://h/plain");
    // An explicit target has no fallback: this one is absent, so the call throws although both
    // Windows entries exist.
    EXPECT_THROW(choose_package(both, win, std::string("darwin-aarch64")), ManifestError);

    auto plain = parse_manifest(
        R"({"version":"1.0.0","platforms":{"windows-x86_64":{"url":"https://h/plain","signature":"a"}}})");
    EXPECT_EQ(choose_package(plain, win, std::nullopt).url, "https://h/plain");

    auto mac =
        parse_manifest(R"({"version":"1.0.0","platforms":{"darwin-aarch64":{"url":"https://h/m","signature":"a"}}})");
    try {
        choose_package(mac, win, std::nullopt);
        FAIL();
    } catch (const ManifestError& e) {
        EXPECT_STREQ(e.what(),
                     "None of the fallback platforms `windows-x86_64-nsis` or `windows-x86_64` were "
                     "found in the response `platforms` object");
    }
    EXPECT_EQ(Platform::linux_binary().keys(), (std::vector<std::string>{"linux-x86_64-bin", "linux-x86_64"}));
}

TEST(Manifest, ExpandsEndpointVariables) {
    // Placeholders are replaced in literal braces and in percent-encoded ones, with upper-case or
    // lower-case hex digits.
    auto url = expand_endpoint(
        "https://h/{{target}}/{{arch}}/{{bundle_type}}/{{current_version}}?v=%7B%7Bcurrent_version%7D%7D&t=%7b%7btarget%7d%7d",
        Platform::windows_nsis(), "0.0.1-alpha.1");
    EXPECT_EQ(url, "https://h/windows/x86_64/nsis/0.0.1-alpha.1?v=0.0.1-alpha.1&t=windows");
}
