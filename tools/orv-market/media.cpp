/*
 * Draws PNG pictures, recognises picture formats by their first bytes and writes a spreadsheet
 * that holds only a header row. Both drawing functions fill a flat pixel buffer from the top row
 * down and pass it to encode_png, which returns the finished file as a string. The spreadsheet
 * takes a detour through a temporary file, because the workbook library is given a path. No state
 * is kept between calls, and the failures checked for in encoding or writing are thrown as
 * std::runtime_error.
 */
#include "media.hpp"

#include <png.h>
#include <qrencode.h>
#include <xlsxwriter.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace orv::market {

namespace {

// Encodes rows of 8-bit RGB (channels 3) or grey (channels 1) pixels as a PNG.
std::string encode_png(int width, int height, int channels, const std::vector<unsigned char>& pixels) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) throw std::runtime_error("png_create_write_struct failed");
    png_infop info = png_create_info_struct(png);
    std::string out;
    // libpng reports an error by jumping back to this setjmp with a non-zero value, so a failure
    // in a later call also ends in this branch, which frees the structures and throws.
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, info ? &info : nullptr);
        throw std::runtime_error("PNG encoding failed");
    }
    png_set_write_fn(
        png, &out,
        [](png_structp p, png_bytep data, png_size_t len) {
            static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(data), len);
        },
        nullptr);
    png_set_IHDR(png, info, width, height, 8, channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // Rows are packed without padding: row y starts at y * width * channels, so the buffer must
    // hold height full rows.
    for (int y = 0; y < height; ++y)
        png_write_row(png, const_cast<png_bytep>(pixels.data() + static_cast<std::size_t>(y) * width * channels));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

}  // namespace

std::string qr_png(std::string_view text) {
    std::string s(text);
    std::unique_ptr<QRcode, void (*)(QRcode*)> qr(QRcode_encodeString8bit(s.c_str(), 0, QR_ECLEVEL_M), QRcode_free);
    if (!qr) throw std::runtime_error("QR encoding failed");
    // Each module becomes a 6×6 block inside a border four modules wide. A 21-module code gives
    // (21 + 8) * 6 = 174 pixels a side.
    const int scale = 6, margin = 4, n = qr->width, size = (n + 2 * margin) * scale;
    std::vector<unsigned char> px(static_cast<std::size_t>(size) * size, 255);
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            // The lowest bit of a module byte says whether it is dark; the other bits carry
            // encoder details.
            if (!(qr->data[y * n + x] & 1)) continue;
            for (int dy = 0; dy < scale; ++dy)
                for (int dx = 0; dx < scale; ++dx)
                    px[static_cast<std::size_t>((y + margin) * scale + dy) * size + (x + margin) * scale + dx] = 0;
        }
    return encode_png(size, size, 1, px);
}

std::string icon_png(std::string_view seed) {
    unsigned h = 2166136261u;
    for (unsigned char c : seed) h = (h ^ c) * 16777619u;
    // Each channel lands between 60 and 187, so the disc stands out from the white background.
    const unsigned char r = 60 + (h & 0x7f), g = 60 + ((h >> 8) & 0x7f), b = 60 + ((h >> 16) & 0x7f);
    const int size = 64;
    std::vector<unsigned char> px(static_cast<std::size_t>(size) * size * 3, 255);
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            int dx = x - 32, dy = y - 32;
            if (dx * dx + dy * dy > 28 * 28) continue;
            auto* p = &px[(static_cast<std::size_t>(y) * size + x) * 3];
            p[0] = r;
            p[1] = g;
            p[2] = b;
        }
    return encode_png(size, size, 3, px);
}

std::string picture_type(std::string_view b) {
    if (b.size() >= 8 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return "image/png";
    if (b.size() >= 3 && b.substr(0, 3) == std::string_view("\xff\xd8\xff", 3)) return "image/jpeg";
    // Bytes 4 to 7 of a RIFF file hold its size, so they are skipped.
    if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return "image/webp";
    return "";
}

std::string template_xlsx(const std::vector<std::string>& header) {
    char path[] = "/tmp/orv-market-template-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) throw std::runtime_error("cannot create a temporary file");
    // mkstemp is used for the unique name; workbook_new opens the path itself.
    close(fd);
    lxw_workbook* wb = workbook_new(path);
    lxw_worksheet* ws = workbook_add_worksheet(wb, "商品");
    lxw_format* bold = workbook_add_format(wb);
    format_set_bold(bold);
    for (std::size_t i = 0; i < header.size(); ++i) {
        worksheet_write_string(ws, 0, static_cast<lxw_col_t>(i), header[i].c_str(), bold);
        worksheet_set_column(ws, static_cast<lxw_col_t>(i), static_cast<lxw_col_t>(i), 16, nullptr);
    }
    auto err = workbook_close(wb);
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    // Removed before err is checked, so a failed write leaves no file behind.
    std::filesystem::remove(path);
    if (err != LXW_NO_ERROR) throw std::runtime_error("cannot write the template");
    return ss.str();
}

}  // namespace orv::market
