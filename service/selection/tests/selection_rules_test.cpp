/*
 * Exercises the selection rules as plain function calls: which notice documents and embedded
 * pictures are accepted, how buyer prices round, and how codes are drawn and normalised. Refusals
 * are thrown as API errors, so the tests run such calls through a helper that turns the outcome
 * into a status and compare it with 400. Picture cases build their data addresses from a declared
 * type and raw bytes. The tests share no state and can run in any order.
 */
#include "../selection.hpp"
#include "../../core/tests/test_pictures.hpp"

#include <orv/base64.hpp>

#include <gtest/gtest.h>

using namespace orv::selection;
namespace json = boost::json;

namespace {

// The declared type and the bytes are independent, which lets a test pair a type with the wrong
// content.
std::string url(const std::string& mime, const std::string& bytes) {
    return "data:" + mime + ";base64," + orv::base64_encode(bytes);
}

// Returns 200 when nothing is thrown. Only ApiError is caught, so another exception escapes and
// fails the test.
int status_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const orv::svc::ApiError& e) {
        return e.status;
    }
    return 200;
}

}  // namespace

TEST(SelectionNotice, WalksOnlyTheAllowedDocument) {
    // Characters are counted as code points: the emoji and the Chinese character make 2, though
    // they take 7 bytes in UTF-8. A hard break adds nothing. Attributes set to null pass, while
    // unknown attributes, keys, marks and node types are refused, as are a level 4 heading and a
    // negative width.
    struct Case {
        const char* doc;
        bool ok;
        std::size_t chars, pictures;
    } cases[] = {
        {R"j({"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":"😀好","marks":[{"type":"bold"}]}]}]})j",
         true, 2, 0},
        {R"j({"type":"doc","content":[{"type":"heading","attrs":{"level":3},"content":[{"type":"text","text":"ab"}]}]})j",
         true, 2, 0},
        {R"j({"type":"doc","content":[{"type":"bulletList","content":[{"type":"listItem","content":[{"type":"paragraph","content":[{"type":"text","text":"x"},{"type":"hardBreak"}]}]}]}]})j",
         true, 1, 0},
        {R"j({"type":"doc","content":[{"type":"orderedList","attrs":{"start":1,"type":null},"content":[]}]})j", true, 0,
         0},
        {R"j({"type":"doc","content":[{"type":"image","attrs":{"src":"data:image/png;base64,AA","alt":null,"title":null,"width":null,"height":null}}]})j",
         true, 0, 1},
        {R"j({"type":"doc","content":[{"type":"codeBlock","content":[]}]})j", false, 0, 0},
        {R"j({"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":"x","marks":[{"type":"link","attrs":{"href":"https://a"}}]}]}]})j",
         false, 0, 0},
        {R"j({"type":"doc","content":[{"type":"heading","attrs":{"level":4}}]})j", false, 0, 0},
        {R"j({"type":"doc","content":[{"type":"paragraph","attrs":{"style":"color:red"}}]})j", false, 0, 0},
        {R"j({"type":"doc","content":[{"type":"image","attrs":{"src":"x","onerror":"run"}}]})j", false, 0, 0},
        {R"j({"type":"doc","content":[{"type":"image","attrs":{"src":"x","width":-3}}]})j", false, 0, 0},
        {R"j({"type":"paragraph"})j", false, 0, 0},
        {R"j({"type":"doc","content":[{"type":"text","text":"x","html":"<b>"}]})j", false, 0, 0},
    };
    for (const auto& c : cases) {
        auto doc = json::parse(c.doc);
        if (!c.ok) {
            EXPECT_EQ(status_of([&] { check_notice(doc); }), 400) << c.doc;
            continue;
        }
        auto stats = check_notice(doc);
        EXPECT_EQ(stats.chars, c.chars) << c.doc;
        EXPECT_EQ(stats.pictures, c.pictures) << c.doc;
    }
}

TEST(SelectionNotice, RefusesDeepDocumentsAndKnowsEmptyOnes) {
    json::value deep = json::parse(R"j({"type":"paragraph"})j");
    // Each turn wraps the value so far in another list item, so the paragraph ends up 26 levels
    // below the document.
    for (int i = 0; i < 25; ++i) deep = json::object{{"type", "listItem"}, {"content", json::array{deep}}};
    json::value doc = json::object{{"type", "doc"}, {"content", json::array{deep}}};
    EXPECT_EQ(status_of([&] { check_notice(doc); }), 400);
    EXPECT_TRUE(notice_empty(json::parse(R"j({"type":"doc","content":[{"type":"paragraph"}]})j")));
    // A picture alone makes a notice count as filled, even though it holds no text.
    EXPECT_FALSE(notice_empty(json::parse(R"j({"type":"doc","content":[{"type":"image","attrs":{"src":"x"}}]})j")));
}

TEST(SelectionPictures, ChecksTypeBytesAndSize) {
    const auto png = test_pictures::png(3, 2);
    const auto jpeg = test_pictures::jpeg(3, 2);
    const auto webp = test_pictures::webp(3, 2);
    EXPECT_EQ(read_data_picture(url("image/png", png), PictureKind::banner).mime, "image/png");
    EXPECT_EQ(read_data_picture(url("image/webp", webp), PictureKind::notice).bytes, webp);
    // 64 characters is the length of a SHA-256 digest written in hex.
    EXPECT_EQ(read_data_picture(url("image/jpeg", jpeg), PictureKind::qr).sha.size(), 64u);
    // The accepted types depend on the kind: the same WebP bytes pass for a notice and are refused
    // for a QR picture.
    EXPECT_EQ(status_of([&] { read_data_picture(url("image/webp", webp), PictureKind::qr); }), 400);
    // The bytes must match the declared type, so a JPEG labelled as PNG is refused.
    EXPECT_EQ(status_of([&] { read_data_picture(url("image/png", jpeg), PictureKind::banner); }), 400);
    EXPECT_EQ(status_of([&] { read_data_picture(url("image/svg+xml", "<svg/>"), PictureKind::notice); }), 400);
    EXPECT_EQ(status_of([&] { read_data_picture(url("image/png", "<svg/>"), PictureKind::notice); }), 400);
    EXPECT_EQ(status_of([&] { read_data_picture("https://a.example/x.png", PictureKind::notice); }), 400);
    // The padding alone fills the limit, so the PNG in front takes the total over it by its own
    // length.
    EXPECT_EQ(status_of([&] {
                  read_data_picture(url("image/png", png + std::string(kNoticePictureMaxBytes, 'x')),
                                    PictureKind::notice);
              }),
              400);
}

TEST(SelectionPrices, RoundsBuyerPricesHalfUpToWholeYuan) {
    // The rate is a percentage and the result whole yuan: 1250 cents at 150 is 18.75 yuan, so 19.
    // 9950 at 100 is 99.50 and goes up to 100, while 4999 at 1 is about 0.50 but just below it, so
    // 0.
    struct Case {
        long long cents, rate, yuan;
    } cases[] = {{9950, 100, 100}, {10000, 90, 90}, {1250, 150, 19}, {10000, 1, 1},
                 {4999, 1, 0},     {5000, 100, 50}, {149, 100, 1}};
    for (const auto& c : cases) EXPECT_EQ(buyer_price_yuan(c.cents, c.rate), c.yuan) << c.cents << " " << c.rate;
}

TEST(SelectionCodes, AreDrawnFromTheAlphabet) {
    auto code = random_code(kPageCodeLength);
    EXPECT_EQ(code.size(), kPageCodeLength);
    for (char ch : code) EXPECT_NE(kCodeAlphabet.find(ch), std::string_view::npos);
    EXPECT_NE(random_code(kSelectionCodeLength), random_code(kSelectionCodeLength));
    // Outer spaces go, full-width letters become plain ones and lower case becomes upper case, so
    // a code typed with a Chinese input method still matches.
    EXPECT_EQ(normalise_selection_code(" ａｂc23 "), "ABC23");
}
