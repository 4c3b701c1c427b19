/*
 * Checks which packed file a requested address leads to, which content type it is given and
 * whether the body unpacks to the original bytes. Fixture compresses small files with Brotli and
 * keeps each original beside its packed form, so that an answer can be compared with what went in.
 * interface_files fills a Fixture with names and contents chosen for their edge cases, and the
 * tests hand its table to serve_asset. The remaining tests cover the path steps alone, an empty
 * table and data that cannot be unpacked.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "lib/assets.hpp"
#include "lib/context.hpp"

using namespace orv::host;

namespace {

// A small asset table made the way the build makes the real one.
class Fixture {
public:
    // size goes in as the buffer's capacity and comes out as the packed length, so the buffer is
    // cut to it afterwards. bytes is moved away last, once the encoder has read it.
    void add(std::string path, std::string bytes) {
        std::size_t size = BrotliEncoderMaxCompressedSize(bytes.size()) + 64;
        std::string packed(size, '\0');
        BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                              reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                              reinterpret_cast<uint8_t*>(packed.data()));
        packed.resize(size);
        paths_.push_back(std::move(path));
        packed_.push_back(std::move(packed));
        originals_.push_back(std::move(bytes));
    }
    // The entries point into packed_, so the Fixture must outlive the table. They are rebuilt on
    // each call and sorted by path, whatever order the files were added in.
    AssetTable table() {
        entries_.clear();
        for (std::size_t i = 0; i < paths_.size(); ++i)
            entries_.push_back({paths_[i], reinterpret_cast<const unsigned char*>(packed_[i].data()), packed_[i].size(),
                                originals_[i].size()});
        std::sort(entries_.begin(), entries_.end(),
                  [](const AssetEntry& a, const AssetEntry& b) { return a.path < b.path; });
        return AssetTable(entries_);
    }
    std::string original(std::string_view path) const {
        for (std::size_t i = 0; i < paths_.size(); ++i)
            if (paths_[i] == path) return originals_[i];
        return {};
    }

private:
    // A deque keeps its elements in place as it grows. In a vector a short string's bytes would
    // move with it, and entries made earlier would point to freed memory.
    std::deque<std::string> paths_, packed_, originals_;
    std::vector<AssetEntry> entries_;
};

Fixture interface_files() {
    Fixture f;
    f.add("/index.html", "<!doctype html><html><body><div id=app></div></body></html>");
    f.add("/favicon.svg", "<svg xmlns='http://www.w3.org/2000/svg'></svg>");
    f.add("/assets/index-Co4LSfq5.js", "console.log('app')");
    f.add("/assets/index-Bx1.css", "body{margin:0}");
    // The explicit lengths here and below keep the zero bytes, at which a plain literal would end.
    f.add("/assets/noto-sans-sc-74-wght-normal-F7dH_rZJ.woff2", std::string("wOF2\x00\x01\x00\x00", 8) + "font bytes");
    f.add("/assets/brand.jpg", std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF", 10));
    f.add("/assets/logo.png", std::string("\x89PNG\r\n\x1A\n\x00\x00", 10));
    f.add("/about.html", "<p>about</p>");
    f.add("/docs/index.html", "<p>docs</p>");
    f.add("/data.json", "{\"a\":1}");
    f.add("/LICENSE", "plain words");
    f.add("/notes.unknownext", "plain words");
    // SVG content that begins like a PNG must still be answered as SVG.
    f.add("/assets/tricky.svg", std::string("\x89PNG\r\n\x1A\n", 8));
    return f;
}

}  // namespace

// Paths that name no file, such as /logs/operations, give the start page, while /about finds
// about.html and /docs its own index.html. Query and fragment are cut off, and %66 is read as f
// before the lookup. A file without an extension is answered as octet-stream, but one with an
// unknown extension as text/html.
TEST(AssetResolution, PathsResolveToTheRightFileAndType) {
    Fixture files = interface_files();
    AssetTable table = files.table();
    struct Case {
        const char* url;
        const char* path;
        const char* type;
    } cases[] = {
        {"ui://localhost", "/index.html", "text/html"},
        {"ui://localhost/", "/index.html", "text/html"},
        {"ui://localhost/index.html", "/index.html", "text/html"},
        {"ui://localhost/assets/index-Co4LSfq5.js?v=3#top", "/assets/index-Co4LSfq5.js", "text/javascript"},
        {"ui://localhost/assets/index-Co4LSfq5.js#only-fragment", "/assets/index-Co4LSfq5.js", "text/javascript"},
        {"ui://localhost/assets/index-Co4LS%66q5.js", "/assets/index-Co4LSfq5.js", "text/javascript"},
        {"ui://localhost/logs/operations", "/index.html", "text/html"},
        {"ui://localhost/logs/operations/", "/index.html", "text/html"},
        {"ui://localhost/api/v1/auth/me", "/index.html", "text/html"},
        {"ui://localhost/about", "/about.html", "text/html"},
        {"ui://localhost/docs", "/docs/index.html", "text/html"},
        {"ui://localhost/docs/", "/docs/index.html", "text/html"},
        {"ui://localhost/assets/index-Bx1.css", "/assets/index-Bx1.css", "text/css"},
        {"ui://localhost/assets/noto-sans-sc-74-wght-normal-F7dH_rZJ.woff2",
         "/assets/noto-sans-sc-74-wght-normal-F7dH_rZJ.woff2", "application/font-woff"},
        {"ui://localhost/favicon.svg", "/favicon.svg", "image/svg+xml"},
        {"ui://localhost/assets/tricky.svg", "/assets/tricky.svg", "image/svg+xml"},
        {"ui://localhost/assets/brand.jpg", "/assets/brand.jpg", "image/jpeg"},
        {"ui://localhost/assets/logo.png", "/assets/logo.png", "image/png"},
        {"ui://localhost/data.json", "/data.json", "application/json"},
        {"ui://localhost/LICENSE", "/LICENSE", "application/octet-stream"},
        {"ui://localhost/notes.unknownext", "/notes.unknownext", "text/html"},
        {"http://ui.localhost/assets/index-Co4LSfq5.js", "/assets/index-Co4LSfq5.js", "text/javascript"},
        {"ui://localhost/%FF%FE", "/index.html", "text/html"},
        {"ui://localhost/../../etc/passwd", "/index.html", "text/html"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto answer = serve_asset(table, c.url);
        // Stops the test when there is no answer, because the lines below read through it.
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->path, c.path);
        EXPECT_EQ(answer->content_type, c.type);
        EXPECT_EQ(answer->body, files.original(c.path));  // byte for byte
    }
}

// The result has no leading or trailing slash, and an empty path becomes index.html.
TEST(AssetResolution, RequestPathSteps) {
    EXPECT_EQ(asset_request_path("ui://localhost"), "index.html");
    EXPECT_EQ(asset_request_path("ui://localhost/?x=1"), "index.html");
    EXPECT_EQ(asset_request_path("ui://localhost/a/b/"), "a/b");
    EXPECT_EQ(asset_request_path("ui://localhost/%E4%B8%AD%20x"), "中 x");
    // The literal is split because the hex escape would otherwise take in the letter a as another
    // digit.
    EXPECT_EQ(asset_request_path("ui://localhost/%FFa"),
              "\xEF\xBF\xBD"
              "a");                                                // invalid UTF-8 replaced
    EXPECT_EQ(asset_request_path("ui://localhost/100%"), "100%");  // a stray % stays
}

TEST(AssetResolution, RootAndIndexGiveTheSamePage) {
    Fixture files = interface_files();
    AssetTable table = files.table();
    EXPECT_EQ(serve_asset(table, "ui://localhost/")->body, serve_asset(table, "ui://localhost/index.html")->body);
}

// With no start page there is nothing to fall back on, so serve_asset gives no answer and
// build_app_context throws an error that names the file it needs.
TEST(AssetResolution, TableWithoutStartPageAnswersNothingAndFailsTheContext) {
    AssetTable empty;
    EXPECT_FALSE(serve_asset(empty, "ui://localhost/"));
    try {
        build_app_context(empty);
        FAIL() << "expected a failure";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("/index.html"), std::string::npos);
    }
    Fixture files = interface_files();
    AssetTable table = files.table();
    AppContext ctx = build_app_context(table);
    EXPECT_EQ(ctx.config.product_name, "Orvane号商工作台");
    EXPECT_EQ(ctx.package.version, "0.0.1-alpha.1");
    // The context keeps the table's address, not a copy, so the table must outlive it.
    EXPECT_EQ(ctx.assets, &table);
}

// The entry promises 10 bytes, which these four do not unpack to. The failure must be an
// exception, not a short or empty body.
TEST(AssetResolution, DamagedDataIsRefused) {
    static const unsigned char junk[] = {1, 2, 3, 4};
    AssetEntry entry{"/x.js", junk, sizeof junk, 10};
    EXPECT_THROW(decompress_asset(entry), std::runtime_error);
}
