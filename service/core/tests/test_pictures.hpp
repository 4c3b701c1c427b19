// Small real pictures for tests, made with the encoders of the same libraries
// the service decodes with (uniform grey, so they stay tiny).
#pragma once
#include <cstddef>
#include <cstdio>
#include <cstdlib>
// jpeglib.h needs size_t and FILE first.
#include <jpeglib.h>
#include <png.h>
#include <webp/encode.h>

#include <cstdint>
#include <string>
#include <vector>

namespace test_pictures {

inline std::string png(std::uint32_t w, std::uint32_t h) {
    std::string out;
    png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(p);
    // libpng hands the io pointer back to the callback, which appends to `out`. The lambda
    // captures nothing because it must convert to a C function pointer, and `out` has to outlive
    // the writing.
    png_set_write_fn(
        p, &out,
        [](png_structp s, png_bytep d, png_size_t n) {
            static_cast<std::string*>(png_get_io_ptr(s))->append(reinterpret_cast<char*>(d), n);
        },
        nullptr);
    png_set_IHDR(p, info, w, h, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(p, info);
    // One 8-bit grey sample per pixel makes a row exactly w bytes, so a single buffer serves for
    // all lines.
    std::vector<png_byte> row(w, 0x80);
    for (std::uint32_t y = 0; y < h; ++y) png_write_row(p, row.data());
    png_write_end(p, nullptr);
    png_destroy_write_struct(&p, &info);
    return out;
}

inline std::string jpeg(std::uint32_t w, std::uint32_t h) {
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    // The error manager comes before jpeg_create_compress, which may already report through it.
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    // A null buffer of size 0 makes jpeg_mem_dest allocate its own, which the caller then owns.
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &buf, &size);
    c.image_width = w;
    c.image_height = h;
    c.input_components = 1;
    c.in_color_space = JCS_GRAYSCALE;
    // Picks its defaults from in_color_space, so that must be set first.
    jpeg_set_defaults(&c);
    jpeg_start_compress(&c, TRUE);
    std::vector<unsigned char> row(w, 0x80);
    JSAMPROW rows[1] = {row.data()};
    while (c.next_scanline < c.image_height) jpeg_write_scanlines(&c, rows, 1);
    jpeg_finish_compress(&c);
    // `buf` and `size` are final only after jpeg_finish_compress.
    std::string out(reinterpret_cast<char*>(buf), size);
    jpeg_destroy_compress(&c);
    // jpeg_destroy_compress leaves the output buffer alone, so it is freed here.
    free(buf);
    return out;
}

inline std::string webp(std::uint32_t w, std::uint32_t h) {
    // Widened before multiplying, so that w * h is not computed in 32 bits.
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w) * h * 3, 0x80);
    std::uint8_t* buf = nullptr;
    std::size_t n =
        WebPEncodeLosslessRGB(rgb.data(), static_cast<int>(w), static_cast<int>(h), static_cast<int>(w * 3), &buf);
    std::string out(reinterpret_cast<char*>(buf), n);
    // The encoder's buffer goes back through the library's own free function.
    WebPFree(buf);
    return out;
}

}  // namespace test_pictures
