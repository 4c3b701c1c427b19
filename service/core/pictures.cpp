/*
 * Checks that a picture really decodes and reports its type and size; the pixels themselves are
 * thrown away. decode_picture picks the decoder by the leading bytes, decode_picture_data_url also
 * demands that the declared type matches, and avatar_refusal builds on both to judge an avatar
 * value. The decoders return nullopt for bad input, and their libpng and libjpeg errors travel by
 * longjmp to a setjmp in the same decoder, after which the library objects are destroyed.
 */
#include "core/pictures.hpp"

#include <orv/base64.hpp>

#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstring>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>
#include <vector>

namespace orv::svc {

namespace {

bool side_ok(unsigned long long v) { return v >= 1 && v <= kPictureMaxSide; }

// ---- PNG: libpng reads every row (one row buffer), then the end chunks, so a
// truncated or corrupt stream fails its checksum or inflate step.
struct PngSource {
    // Only a view: the caller's bytes must outlive the decoding.
    std::string_view bytes;
    // Never exceeds bytes.size(), so the subtraction in png_read cannot wrap.
    std::size_t at = 0;
    std::vector<png_byte> row;  // here, not on the stack: a longjmp keeps it intact
};

void png_read(png_structp png, png_bytep out, png_size_t n) {
    auto* src = static_cast<PngSource*>(png_get_io_ptr(png));
    // png_error does not return; it reaches png_fail and so ends the decoding. With 100 bytes, 90
    // of them read, a request for 20 fails because only 10 are left.
    if (src->bytes.size() - src->at < n) png_error(png, "truncated");
    std::memcpy(out, src->bytes.data() + src->at, n);
    src->at += n;
}
// libpng warnings are ignored, unlike those of the JPEG decoder below, which count as failures.
void png_quiet(png_structp, png_const_charp) {}
// libpng's error handler must not return, so it jumps to the setjmp in decode_png.
[[noreturn]] void png_fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }

std::optional<PictureInfo> decode_png(std::string_view bytes) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, &png_fail, &png_quiet);
    if (!png) return std::nullopt;
    png_infop info = png_create_info_struct(png);
    png_infop end = png_create_info_struct(png);
    PngSource src{bytes, 0, {}};
    std::optional<PictureInfo> out;
    // If either info struct could not be created, the block is skipped and the cleanup below still
    // runs.
    if (info && end && setjmp(png_jmpbuf(png)) == 0) {
        png_set_read_fn(png, &src, &png_read);
        // Larger dimensions already fail inside png_read_info. The limit on the next line keeps a
        // single chunk from claiming more than 16 MiB.
        png_set_user_limits(png, kPictureMaxSide, kPictureMaxSide);
        png_set_chunk_malloc_max(png, 16u << 20);
        png_read_info(png, info);
        png_uint_32 w = 0, h = 0;
        int depth = 0, color = 0, interlace = 0;
        png_get_IHDR(png, info, &w, &h, &depth, &color, &interlace, nullptr, nullptr);
        if (side_ok(w) && side_ok(h)) {
            // Seven passes for an interlaced picture, otherwise one; each pass reads all h rows.
            // This must precede png_read_update_info, and the row size is valid only after that
            // call.
            int passes = png_set_interlace_handling(png);
            png_read_update_info(png, info);
            src.row.resize(png_get_rowbytes(png, info));
            for (int p = 0; p < passes; ++p)
                for (png_uint_32 y = 0; y < h; ++y) png_read_row(png, src.row.data(), nullptr);
            png_read_end(png, end);
            // Set only after the end chunks were read, so any earlier error leaves the result
            // empty.
            out = PictureInfo{PictureType::png, w, h};
        }
    }
    png_destroy_read_struct(&png, info ? &info : nullptr, end ? &end : nullptr);
    return out;
}

// ---- JPEG: libjpeg-turbo decodes every scanline; warnings (a corrupt segment
// the decoder would paper over) count as failures.
struct JpegError {
    // First member, because jpeg_fail casts libjpeg's pointer to `mgr` back to this struct.
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
};
[[noreturn]] void jpeg_fail(j_common_ptr c) { std::longjmp(reinterpret_cast<JpegError*>(c->err)->jump, 1); }
void jpeg_warn(j_common_ptr c, int level) {
    // Negative levels are warnings; trace messages have 0 or more and are let through.
    if (level < 0) jpeg_fail(c);
}
void jpeg_silent(j_common_ptr) {}

std::optional<PictureInfo> decode_jpeg(std::string_view bytes) {
    jpeg_decompress_struct cinfo{};
    JpegError err{};
    // Installed before the decoder is created, since creation can already call error_exit.
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = &jpeg_fail;
    err.mgr.emit_message = &jpeg_warn;
    err.mgr.output_message = &jpeg_silent;
    std::optional<PictureInfo> out;
    if (setjmp(err.jump) == 0) {
        jpeg_create_decompress(&cinfo);
        jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()),
                     static_cast<unsigned long>(bytes.size()));
        if (jpeg_read_header(&cinfo, TRUE) == JPEG_HEADER_OK && side_ok(cinfo.image_width) &&
            side_ok(cinfo.image_height)) {
            // Progressive pictures keep all coefficients while decoding: bound that.
            cinfo.mem->max_memory_to_use = 256L << 20;
            jpeg_start_decompress(&cinfo);
            // The row lives in the decoder's own pool, freed with it.
            JSAMPARRAY rows = (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE,
                                                         cinfo.output_width * cinfo.output_components, 1);
            // The same row is overwritten each time. It is sized by output_components, so
            // greyscale and four-component pictures fit as well.
            while (cinfo.output_scanline < cinfo.output_height)
                if (jpeg_read_scanlines(&cinfo, rows, 1) != 1) jpeg_fail(reinterpret_cast<j_common_ptr>(&cinfo));
            jpeg_finish_decompress(&cinfo);
            out = PictureInfo{PictureType::jpeg, cinfo.image_width, cinfo.image_height};
        }
    } else {
        out.reset();
    }
    jpeg_destroy_decompress(&cinfo);
    return out;
}

// ---- WebP: the whole picture is decoded; a truncated stream does not decode.
std::optional<PictureInfo> decode_webp(std::string_view bytes) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    WebPBitstreamFeatures f;
    // Reads only the header, so the side limits apply before any pixel memory is reserved.
    if (WebPGetFeatures(data, bytes.size(), &f) != VP8_STATUS_OK) return std::nullopt;
    if (!side_ok(static_cast<unsigned>(f.width)) || !side_ok(static_cast<unsigned>(f.height)) || f.width <= 0 ||
        f.height <= 0)
        return std::nullopt;
    // Planar YUV is the smallest output the decoder writes (1.5 bytes a pixel).
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) return std::nullopt;
    // With transparency the alpha plane is decoded too, so damage there is noticed as well.
    config.output.colorspace = f.has_alpha ? MODE_YUVA : MODE_YUV;
    VP8StatusCode status = WebPDecode(data, bytes.size(), &config);
    // Frees the buffer WebPDecode allocated; done before the status is tested so that both
    // outcomes release it.
    WebPFreeDecBuffer(&config.output);
    if (status != VP8_STATUS_OK) return std::nullopt;
    return PictureInfo{PictureType::webp, static_cast<unsigned>(f.width), static_cast<unsigned>(f.height)};
}

}  // namespace

// The type comes from the content alone. In WebP, bytes 4 to 7 hold the RIFF size and are skipped
// between the two marks. Anything unrecognised or too short gives nullopt.
std::optional<PictureInfo> decode_picture(std::string_view b) {
    // Plain char may be signed, in which case it would never equal 0xFF.
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(b[i]); };
    if (b.size() >= 8 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return decode_png(b);
    if (b.size() >= 3 && byte(0) == 0xFF && byte(1) == 0xD8 && byte(2) == 0xFF) return decode_jpeg(b);
    if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return decode_webp(b);
    return std::nullopt;
}

// The prefix must match exactly, without further parameters. There is no size limit here;
// avatar_refusal checks the length of the text before calling.
std::optional<PictureInfo> decode_picture_data_url(std::string_view url) {
    for (auto type : {PictureType::png, PictureType::jpeg, PictureType::webp}) {
        std::string prefix = "data:" + std::string(picture_mime(type)) + ";base64,";
        if (!url.starts_with(prefix)) continue;
        auto bytes = orv::base64_decode(url.substr(prefix.size()));
        if (!bytes) return std::nullopt;
        auto picture = decode_picture(*bytes);
        // PNG bytes declared as image/jpeg are refused even though they decode.
        if (!picture || picture->type != type) return std::nullopt;
        return picture;
    }
    return std::nullopt;
}

std::string_view picture_mime(PictureType type) {
    switch (type) {
        case PictureType::png: return "image/png";
        case PictureType::jpeg: return "image/jpeg";
        case PictureType::webp: return "image/webp";
    }
    return "";
}

// Returns nullopt when the value is acceptable, an empty one included, and otherwise the message
// to show. The prefix selects the rule, and a value with none of the known prefixes is refused.
std::optional<std::string> avatar_refusal(std::string_view v) {
    if (v.empty()) return std::nullopt;
    if (v.starts_with("builtin:")) {
        auto n = v.substr(8);
        // Both sides have two digits, so comparing text orders them like numbers: "07" and "12"
        // pass, "00", "13" and "7" do not.
        bool ok = n.size() == 2 && n[0] >= '0' && n[0] <= '1' && n[1] >= '0' && n[1] <= '9' && n != "00" && n <= "12";
        if (ok) return std::nullopt;
        return std::string("内置头像只有 builtin:01 到 builtin:12");
    }
    if (v.starts_with("data:")) {
        auto comma = v.find(',');
        // base64 of kAvatarMaxBytes, without decoding anything larger
        if (comma != std::string_view::npos && v.size() - comma - 1 > (kAvatarMaxBytes + 2) / 3 * 4)
            return std::string("头像图片不能超过 2MiB");
        if (!decode_picture_data_url(v)) return std::string(kPictureRefused);
        return std::nullopt;
    }
    if (v.starts_with("https://") && v.size() > 8) {
        if (v.size() > kAvatarAddressMax) return std::string("头像地址过长");
        // Refuses spaces, control characters, quotes, angle brackets and backslashes. The unsigned
        // cast keeps the bytes of non-ASCII characters from counting as negative and thus as
        // control characters.
        for (char ch : v)
            if (static_cast<unsigned char>(ch) <= 0x20 || ch == 0x7F || ch == '"' || ch == '<' || ch == '>' ||
                ch == '\\')
                return std::string("头像地址格式无效");
        return std::nullopt;
    }
    return std::string("头像须为内置头像、PNG/JPEG/WebP 图片或 https 地址");
}

}  // namespace orv::svc
