// The picture module over small pictures written here, and the user-agent reader.
#include "core/errors.hpp"
#include "core/picture.hpp"
#include "organisation/organisation.hpp"

#include <gtest/gtest.h>

#include <jpeglib.h>
#include <png.h>

#include <cstring>
#include <string>
#include <vector>

using namespace orv::svc;
namespace pic = orv::svc::picture;

namespace {

// ---- PNG writer (low-level libpng, so colour types and depths can be chosen)
struct PngSpec {
    unsigned w, h;
    int color_type;  // PNG_COLOR_TYPE_*
    // Bits per channel, or per palette index, not per pixel.
    int depth;
};
// Builds the file in memory. The order is fixed by libpng: header and palette are set first,
// png_write_info writes them, then come the rows and the end chunk.
std::string write_png(const PngSpec& s) {
    std::string out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // The lambda captures nothing, as libpng takes a plain function pointer; it reaches the output
    // string through the io pointer given here.
    png_set_write_fn(
        png, &out,
        [](png_structp p, png_bytep data, png_size_t n) {
            static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<char*>(data), n);
        },
        nullptr);
    png_set_IHDR(png, info, s.w, s.h, s.depth, s.color_type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    // A palette picture needs its colour table before png_write_info. The two entries are opaque
    // red and fully transparent blue, so a decoder has to keep the alpha to show the difference.
    if (s.color_type == PNG_COLOR_TYPE_PALETTE) {
        png_color palette[2] = {{255, 0, 0}, {0, 0, 255}};
        png_set_PLTE(png, info, palette, 2);
        png_byte alpha[2] = {255, 0};
        png_set_tRNS(png, info, alpha, 2, nullptr);
    }
    png_write_info(png, info);
    int channels = s.color_type == PNG_COLOR_TYPE_GRAY_ALPHA  ? 2
                   : s.color_type == PNG_COLOR_TYPE_RGB_ALPHA ? 4
                   : s.color_type == PNG_COLOR_TYPE_RGB       ? 3
                                                              : 1;
    // The row length comes from libpng because it depends on type and depth: 5 pixels of 16-bit
    // RGBA take 5 * 4 * 2 = 40 bytes.
    std::vector<png_byte> row(png_get_rowbytes(png, info), 0);
    for (unsigned y = 0; y < s.h; ++y) {
        // Alternates two values and shifts them by one on each row, so the picture is not flat.
        for (std::size_t i = 0; i < row.size(); ++i) row[i] = static_cast<png_byte>((i + y) % 2 ? 0xff : 0x10);
        // Palette rows hold indexes, which must stay below the two entries defined above; the rows
        // alternate between 0 and 1.
        if (s.color_type == PNG_COLOR_TYPE_PALETTE) std::fill(row.begin(), row.end(), y % 2);
        (void)channels;
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

// ---- JPEG writer: colour space, progressive, an EXIF orientation, a red top-left corner
struct JpegSpec {
    // The defaults give a 40x20 baseline RGB picture, so a test names only what it varies. The
    // unequal sides make a quarter turn visible in the size.
    unsigned w = 40, h = 20;
    J_COLOR_SPACE space = JCS_RGB;
    bool progressive = false;
    int orientation = 0;  // 0: no EXIF segment
};
std::string write_jpeg(const JpegSpec& s) {
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    // The error manager has to be in place before jpeg_create_compress, which may already report
    // through it.
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    // libjpeg allocates and grows this buffer itself. The pointer and size are final only after
    // jpeg_finish_compress, and the caller must free the buffer.
    jpeg_mem_dest(&c, &buf, &size);
    c.image_width = s.w;
    c.image_height = s.h;
    // The component count has to agree with the colour space, and both must be set before
    // jpeg_set_defaults, which derives its settings from them. Progressive mode comes after, or
    // the defaults would undo it.
    c.input_components = s.space == JCS_GRAYSCALE ? 1 : s.space == JCS_CMYK ? 4 : 3;
    c.in_color_space = s.space;
    jpeg_set_defaults(&c);
    if (s.progressive) jpeg_simple_progression(&c);
    jpeg_start_compress(&c, TRUE);
    if (s.orientation) {
        // "Exif\0\0" + little-endian TIFF header + one IFD entry 0x0112 (SHORT)
        unsigned char exif[] = {'E', 'x',  'i',  'f', 0,
                                0,   'I',  'I',  42,  0,
                                8,   0,    0,    0,   1,
                                0,   0x12, 0x01, 3,   0,
                                1,   0,    0,    0,   static_cast<unsigned char>(s.orientation),
                                0,   0,    0,    0,   0,
                                0,   0};
        // Extra markers may be written only between jpeg_start_compress and the first scanline.
        jpeg_write_marker(&c, JPEG_APP0 + 1, exif, sizeof exif);
    }
    std::vector<unsigned char> row(std::size_t(s.w) * c.input_components);
    while (c.next_scanline < c.image_height) {
        for (unsigned x = 0; x < s.w; ++x) {
            // The corner covers a quarter of each side: in a 40x20 picture, x below 10 and y below
            // 5. Only three-component pictures get the red; the others are evenly 128.
            bool corner = x < s.w / 4 && c.next_scanline < s.h / 4;
            for (int ch = 0; ch < c.input_components; ++ch)
                row[x * c.input_components + ch] = c.input_components == 3 ? (corner ? (ch == 0 ? 255 : 0) : 128) : 128;
        }
        JSAMPROW r = row.data();
        // This call advances c.next_scanline, which is what ends the loop.
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    std::string out(reinterpret_cast<char*>(buf), size);
    jpeg_destroy_compress(&c);
    std::free(buf);
    return out;
}

// Returns the message of the ApiError that f throws, or an empty string when f goes through, so an
// accepted picture fails a comparison with an expected message. Exceptions of other types pass on
// and fail the test.
std::string refusal(const std::function<void()>& f) {
    try {
        f();
    } catch (const ApiError& e) {
        return e.message;
    }
    return "";
}

// Red where the top-left corner of the stored picture ends up
bool red_at(const pic::Image& img, unsigned x, unsigned y) {
    // Pixels lie row by row without padding: in a 40-wide RGB picture, (1, 1) starts at (40 + 1) *
    // 3 = 123. The limits are loose because JPEG does not keep exact colours.
    const auto* p = &img.pixels[(std::size_t(y) * img.width + x) * img.channels];
    return p[0] > 200 && p[1] < 60 && p[2] < 60;
}

}  // namespace

TEST(Picture, PngKindsComeOutAs8BitRgbOrRgba) {
    struct Case {
        PngSpec spec;
        unsigned channels;
    } cases[] = {
        {{5, 3, PNG_COLOR_TYPE_PALETTE, 8}, 4},  // transparency kept
        {{5, 3, PNG_COLOR_TYPE_GRAY, 8}, 3},       {{5, 3, PNG_COLOR_TYPE_GRAY_ALPHA, 16}, 4},
        {{5, 3, PNG_COLOR_TYPE_RGB_ALPHA, 16}, 4}, {{5, 3, PNG_COLOR_TYPE_RGB, 8}, 3},
    };
    for (const auto& c : cases) {
        auto img = pic::decode(write_png(c.spec), pic::Format::png);
        EXPECT_EQ(img.width, 5u);
        EXPECT_EQ(img.height, 3u);
        EXPECT_EQ(img.channels, c.channels) << c.spec.color_type;
        // Fifteen pixels at one byte per channel: the 16-bit sources must come out as 15 * 4 = 60
        // bytes, not 120.
        EXPECT_EQ(img.pixels.size(), 15u * c.channels);
    }
}

TEST(Picture, JpegKindsDecodeAndCmykIsRefused) {
    for (auto spec : {JpegSpec{}, JpegSpec{.space = JCS_GRAYSCALE}, JpegSpec{.progressive = true}}) {
        auto img = pic::decode(write_jpeg(spec), pic::Format::jpeg);
        EXPECT_EQ(img.width, 40u);
        // Grey pictures are widened to three channels too.
        EXPECT_EQ(img.channels, 3u);
    }
    EXPECT_EQ(refusal([] { pic::decode(write_jpeg({.space = JCS_CMYK}), pic::Format::jpeg); }), pic::kBroken);
}

TEST(Picture, EveryOrientationIsTurnedUpright) {
    // stored 40x20 with a red top-left corner; where the corner ends up once upright
    struct Case {
        int o;
        // The size after turning: orientations 5 to 8 swap the sides, so 40x20 becomes 20x40.
        unsigned w, h;
        bool left, top;
    } cases[] = {{1, 40, 20, true, true},   {2, 40, 20, false, true}, {3, 40, 20, false, false},
                 {4, 40, 20, true, false},  {5, 20, 40, true, true},  {6, 20, 40, false, true},
                 {7, 20, 40, false, false}, {8, 20, 40, true, false}};
    for (const auto& c : cases) {
        auto bytes = write_jpeg({.orientation = c.o});
        EXPECT_EQ(pic::jpeg_orientation(bytes), c.o);
        auto img = pic::decode(bytes, pic::Format::jpeg);
        // The size is asserted before sampling, since red_at computes its offset from it and does
        // no range check.
        ASSERT_EQ(img.width, c.w) << c.o;
        ASSERT_EQ(img.height, c.h) << c.o;
        // Samples one pixel in from the expected corner. For orientation 6 the picture is 20x40
        // with the red at the top right, so x = 18 and y = 1.
        unsigned x = c.left ? 1 : img.width - 2, y = c.top ? 1 : img.height - 2;
        EXPECT_TRUE(red_at(img, x, y)) << "orientation " << c.o;
    }
}

TEST(Picture, BrokenAndOversizedFilesAreRefused) {
    auto png = write_png({6, 4, PNG_COLOR_TYPE_RGB, 8});
    auto jpeg = write_jpeg({});
    // Cutting the files in half leaves a valid start, so the decoder has to notice the missing
    // data and not just a bad signature.
    EXPECT_EQ(refusal([&] { pic::decode(png.substr(0, png.size() / 2), pic::Format::png); }), pic::kBroken);
    EXPECT_EQ(refusal([&] { pic::decode(jpeg.substr(0, jpeg.size() / 2), pic::Format::jpeg); }), pic::kBroken);
    EXPECT_EQ(refusal([&] { pic::decode(jpeg, pic::Format::png); }), pic::kBroken);  // declared type differs
    EXPECT_EQ(refusal([&] { pic::decode(png, pic::Format::jpeg); }), pic::kBroken);
    // a header claiming more rows than the data holds
    auto lying = png;
    // The height starts at byte 20: 8 bytes of signature, 8 of chunk length and type, then 4 of
    // width. It is big-endian, so 0x10 in the third byte means 16 * 256.
    lying[20] = 0, lying[21] = 0, lying[22] = 0x10, lying[23] = 0;  // height 4096 (the CRC no longer matches)
    EXPECT_EQ(refusal([&] { pic::decode(lying, pic::Format::png); }), pic::kBroken);
    // This file is well formed and merely too wide, so it must get its own message instead of
    // kBroken.
    EXPECT_EQ(refusal([] {
                  pic::decode(write_png({8193, 1, PNG_COLOR_TYPE_GRAY, 8}), pic::Format::png);
              }),
              pic::kTooLarge);
    // The declared type alone is enough for a refusal here: a GIF is not an accepted kind.
    EXPECT_EQ(refusal([] { pic::decode_data_url("data:image/gif;base64,R0lGOD=="); }), pic::kWrongFile);
}

TEST(Picture, ScalesByAreaAndCropsSquares) {
    auto img = pic::decode(write_png({300, 100, PNG_COLOR_TYPE_RGB, 8}), pic::Format::png);
    auto fit = pic::fit_within(img, 256);
    EXPECT_EQ(fit.width, 256u);
    // The longer side becomes 256 and the other follows: 100 * 256 / 300 = 85.3, which gives 85.
    EXPECT_EQ(fit.height, 85u);
    auto small = pic::fit_within(pic::decode(write_png({20, 10, PNG_COLOR_TYPE_RGB, 8}), pic::Format::png), 256);
    EXPECT_EQ(small.width, 20u);  // never enlarged
    // The shorter side is 100, so unlike fit_within this enlarges to reach the requested 128.
    auto sq = pic::square(img, 128);
    EXPECT_EQ(sq.width, 128u);
    EXPECT_EQ(sq.height, 128u);
    // re-encoded without metadata: a JPEG starts with its quantisation tables, no APP segment
    auto out = pic::encode(pic::decode(write_jpeg({.orientation = 6}), pic::Format::jpeg), pic::Format::jpeg);
    // Decoding has already turned the pixels upright, so a surviving orientation tag would make
    // viewers turn them again. Without one, jpeg_orientation reports 1.
    EXPECT_EQ(out.find("Exif"), std::string::npos);
    EXPECT_EQ(static_cast<unsigned char>(out[3]), 0xDB);
    EXPECT_EQ(pic::jpeg_orientation(out), 1);
}

TEST(UserAgent, ReadsBrowserAndSystem) {
    // The strings overlap on purpose. Edge also names Chrome and Safari, and Chrome names Safari,
    // so the more specific name must win. An iPhone mentions Mac OS X and Android mentions Linux.
    // Safari's version is taken from "Version/", not from the number after its own name.
    struct Case {
        const char* ua;
        const char* browser;
        const char* os;
    } cases[] = {
        {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0.0.0 "
         "Safari/537.36",
         "Chrome 126", "Windows"},
        {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/125.0.0.0 "
         "Safari/537.36 Edg/125.0.2535.67",
         "Edge 125", "Windows"},
        {"Mozilla/5.0 (X11; Linux x86_64; rv:127.0) Gecko/20100101 Firefox/127.0", "Firefox 127", "Linux"},
        {"Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.5 "
         "Safari/605.1.15",
         "Safari 17", "macOS"},
        {"Mozilla/5.0 (iPhone; CPU iPhone OS 17_5 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
         "Version/17.5 Mobile/15E148 Safari/604.1",
         "Safari 17", "iOS"},
        {"Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0.6478.71 "
         "Mobile Safari/537.36",
         "Chrome 126", "Android"},
        // the desktop host's web view
        {"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)", "", "Linux"},
        {"", "", ""},
        {"\x01garbage/ Chrome/ Firefox/x", "", ""},
    };
    // Empty strings are expected where nothing is recognised, and a browser name without a version
    // number, as in "Chrome/ Firefox/x", counts as not recognised.
    for (const auto& c : cases) {
        auto got = orv::organisation::read_user_agent(c.ua);
        EXPECT_EQ(got.browser, c.browser) << c.ua;
        EXPECT_EQ(got.os, c.os) << c.ua;
    }
}
