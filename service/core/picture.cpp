/*
 * Turns an uploaded picture into raw pixels, reshapes it and writes it out again. decode_data_url
 * unwraps the Base64 text and hands the bytes to decode, which enforces the byte limit and picks
 * the PNG or JPEG decoder. Every step works on an Image whose pixels are packed without row
 * padding, width * height * channels bytes, and returns a new Image, so nothing is shared between
 * calls. Bad input ends in refuse, which does not return; the JPEG code first leaves libjpeg by
 * longjmp, destroys its object and only then refuses.
 */
#include "core/picture.hpp"

#include "core/errors.hpp"

#include <orv/base64.hpp>

#include <jpeglib.h>
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace orv::svc::picture {

namespace {

// The one exit for unusable pictures. Being noreturn, it lets decode_data_url leave `format` unset
// on the branch that ends here.
[[noreturn]] void refuse(std::string_view message) { bad_request(std::string(message), "INVALID_PICTURE"); }

// Both limits matter: 8192 x 8192 passes the side limit but has 67,108,864 pixels, over the
// 40,000,000 allowed, while 8000 x 5000 is exactly at the limit and passes.
void check_size(unsigned w, unsigned h) {
    if (w == 0 || h == 0) refuse(kBroken);
    if (w > kMaxSide || h > kMaxSide || std::uint64_t(w) * h > kMaxPixels) refuse(kTooLarge);
}

// ---- PNG through libpng's simplified interface: palette, grey, 16-bit and
// alpha all come out as 8-bit RGBA (or RGB without an alpha channel).
Image decode_png(std::string_view bytes) {
    // The length test comes first because png_sig_cmp reads eight bytes.
    if (bytes.size() < 8 || png_sig_cmp(reinterpret_cast<png_const_bytep>(bytes.data()), 0, 8) != 0) refuse(kBroken);
    png_image img;
    // The simplified interface expects a zeroed struct with only the version filled in before the
    // first call.
    std::memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&img, bytes.data(), bytes.size())) refuse(kBroken);
    unsigned w = img.width, h = img.height;
    // The size comes from the header, before any pixel memory is reserved. The condition mirrors
    // check_size so that libpng's state can be released first; check_size then picks the message
    // and does not return here.
    if (w == 0 || h == 0 || w > kMaxSide || h > kMaxSide || std::uint64_t(w) * h > kMaxPixels) {
        png_image_free(&img);
        check_size(w, h);
    }
    // A palette picture is always read as RGBA, even if none of its colours is transparent.
    bool alpha = (img.format & PNG_FORMAT_FLAG_ALPHA) != 0 || (img.format & PNG_FORMAT_FLAG_COLORMAP) != 0;
    img.format = alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
    Image out{w, h, alpha ? 4u : 3u, {}};
    // PNG_IMAGE_SIZE depends on the format, so the format has to be chosen first. A 100 x 50 RGBA
    // picture needs 20,000 bytes.
    out.pixels.resize(PNG_IMAGE_SIZE(img));
    if (!png_image_finish_read(&img, nullptr, out.pixels.data(), 0, nullptr)) {
        png_image_free(&img);
        refuse(kBroken);
    }
    png_image_free(&img);
    return out;
}

// ---- JPEG: warnings (a corrupt or truncated stream the decoder would paper
// over) count as failures; CMYK pictures are refused.
struct JpegError {
    // Must stay the first member: libjpeg only keeps a pointer to `mgr`, and jpeg_fail casts that
    // pointer back to the whole struct.
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
};
// libjpeg requires that error_exit never returns, so this jumps back to the setjmp of the decoder
// or encoder in progress.
[[noreturn]] void jpeg_fail(j_common_ptr c) { std::longjmp(reinterpret_cast<JpegError*>(c->err)->jump, 1); }
void jpeg_warn(j_common_ptr c, int level) {
    // libjpeg reports warnings with level -1 and trace messages with 0 or more; only the warnings
    // stop the decoding.
    if (level < 0) jpeg_fail(c);
}
// Replaces the default handler, which prints to stderr.
void jpeg_silent(j_common_ptr) {}

enum class JpegOutcome { ok, broken, too_large };

Image decode_jpeg(std::string_view bytes) {
    if (bytes.size() < 3 || static_cast<unsigned char>(bytes[0]) != 0xFF ||
        static_cast<unsigned char>(bytes[1]) != 0xD8)
        refuse(kBroken);
    // Zeroed so that jpeg_destroy_decompress is valid even when creation itself fails. The error
    // handlers are installed before creation for the same reason: it can already report an error.
    jpeg_decompress_struct cinfo{};
    JpegError err{};
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = &jpeg_fail;
    err.mgr.emit_message = &jpeg_warn;
    err.mgr.output_message = &jpeg_silent;
    Image out;
    JpegOutcome outcome = JpegOutcome::broken;
    if (setjmp(err.jump) == 0) {
        jpeg_create_decompress(&cinfo);
        jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()),
                     static_cast<unsigned long>(bytes.size()));
        jpeg_read_header(&cinfo, TRUE);
        unsigned w = cinfo.image_width, h = cinfo.image_height;
        if (w == 0 || h == 0) {
            // Refusals inside this block are only recorded. Throwing here would skip
            // jpeg_destroy_decompress and leak the decoder's memory.
            outcome = JpegOutcome::broken;
        } else if (w > kMaxSide || h > kMaxSide || std::uint64_t(w) * h > kMaxPixels) {
            outcome = JpegOutcome::too_large;
        } else if (cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK) {
            outcome = JpegOutcome::broken;
        } else {
            // The buffer below is sized for three bytes a pixel, so greyscale input must be
            // expanded to RGB as well.
            cinfo.out_color_space = JCS_RGB;
            // Has to be set after creation, which makes the memory manager, and before
            // jpeg_start_decompress, which reserves the large working buffers of progressive
            // files.
            cinfo.mem->max_memory_to_use = 256L << 20;
            jpeg_start_decompress(&cinfo);
            out = Image{cinfo.output_width, cinfo.output_height, 3, {}};
            out.pixels.resize(std::size_t(out.width) * out.height * 3);
            while (cinfo.output_scanline < cinfo.output_height) {
                // Each scanline is decoded straight into its place in the result, without a row
                // buffer in between.
                JSAMPROW row = out.pixels.data() + std::size_t(cinfo.output_scanline) * out.width * 3;
                if (jpeg_read_scanlines(&cinfo, &row, 1) != 1) jpeg_fail(reinterpret_cast<j_common_ptr>(&cinfo));
            }
            jpeg_finish_decompress(&cinfo);
            outcome = JpegOutcome::ok;
        }
    } else {
        outcome = JpegOutcome::broken;
    }
    jpeg_destroy_decompress(&cinfo);
    if (outcome == JpegOutcome::too_large) refuse(kTooLarge);
    if (outcome != JpegOutcome::ok) refuse(kBroken);
    // libjpeg does not apply the EXIF orientation, so it is read from the original bytes and
    // applied to the pixels. The tag itself is lost on re-encoding, which makes this the only
    // chance to use it.
    return oriented(out, jpeg_orientation(bytes));
}

// The bytes 01 12 give 0x0112 in big-endian order and 0x1201 in little-endian order.
std::uint16_t read16(const unsigned char* p, bool le) { return le ? p[0] | (p[1] << 8) : (p[0] << 8) | p[1]; }
std::uint32_t read32(const unsigned char* p, bool le) {
    return le ? p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t(p[3]) << 24)
              : (std::uint32_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}

// One dimension of area averaging: each output cell covers [i*n/m, (i+1)*n/m)
// of the input, weighted by how much of each input cell it covers.
struct Span {
    // weights[k] belongs to input cell first + k.
    std::size_t first;
    std::vector<float> weights;
};
// Shrinking 5 cells to 2 gives a scale of 2.5: output 0 takes cells 0, 1, 2 with weights 0.4, 0.4,
// 0.2 and output 1 takes cells 2, 3, 4 with 0.2, 0.4, 0.4. The weights of a cell add up to 1 apart
// from rounding, so a flat colour keeps its value. Enlarging works too: from 2 to 3, the middle
// output takes half of each input. `to` must not be 0.
std::vector<Span> spans(unsigned from, unsigned to) {
    std::vector<Span> out(to);
    double scale = double(from) / to;
    for (unsigned i = 0; i < to; ++i) {
        double a = i * scale, b = (i + 1) * scale;
        auto first = static_cast<std::size_t>(a);
        // Capped at `from` because rounding can push b slightly past the end of the input.
        auto last = std::min<std::size_t>(from, static_cast<std::size_t>(std::ceil(b)));
        out[i].first = first;
        for (std::size_t k = first; k < last; ++k) {
            double cover = std::min<double>(b, k + 1) - std::max<double>(a, k);
            out[i].weights.push_back(static_cast<float>(cover / scale));
        }
    }
    return out;
}

// Averages rows first, then columns, which gives the same result as weighting whole rectangles but
// needs far fewer multiplications.
Image resample(const Image& in, unsigned w, unsigned h) {
    if (w == in.width && h == in.height) return in;
    const unsigned c = in.channels;
    // horizontal pass
    auto hs = spans(in.width, w);
    // Has the new width but still the old height. Kept as float so that values are rounded only
    // once, in the vertical pass.
    std::vector<float> mid(std::size_t(w) * in.height * c);
    for (unsigned y = 0; y < in.height; ++y) {
        const auto* row = in.pixels.data() + std::size_t(y) * in.width * c;
        for (unsigned x = 0; x < w; ++x) {
            // Room for four channels, the most an Image holds.
            float acc[4] = {0, 0, 0, 0};
            const auto& s = hs[x];
            for (std::size_t k = 0; k < s.weights.size(); ++k)
                for (unsigned ch = 0; ch < c; ++ch) acc[ch] += s.weights[k] * row[(s.first + k) * c + ch];
            for (unsigned ch = 0; ch < c; ++ch) mid[(std::size_t(y) * w + x) * c + ch] = acc[ch];
        }
    }
    // vertical pass
    auto vs = spans(in.height, h);
    Image out{w, h, c, std::vector<std::uint8_t>(std::size_t(w) * h * c)};
    for (unsigned y = 0; y < h; ++y) {
        const auto& s = vs[y];
        for (unsigned x = 0; x < w; ++x)
            for (unsigned ch = 0; ch < c; ++ch) {
                float acc = 0;
                for (std::size_t k = 0; k < s.weights.size(); ++k)
                    acc += s.weights[k] * mid[((s.first + k) * w + x) * c + ch];
                // Adding 0.5 before the cast rounds to nearest, and the clamp keeps float error
                // from wrapping around: 254.7 becomes 255, not 0.
                out.pixels[(std::size_t(y) * w + x) * c + ch] =
                    static_cast<std::uint8_t>(std::clamp(acc + 0.5f, 0.0f, 255.0f));
            }
    }
    return out;
}

// The rectangle must lie inside the input, since nothing is checked here; square derives its
// rectangle from the picture's own sides.
Image crop(const Image& in, unsigned x0, unsigned y0, unsigned w, unsigned h) {
    Image out{w, h, in.channels, std::vector<std::uint8_t>(std::size_t(w) * h * in.channels)};
    for (unsigned y = 0; y < h; ++y)
        std::memcpy(out.pixels.data() + std::size_t(y) * w * in.channels,
                    in.pixels.data() + ((std::size_t(y0) + y) * in.width + x0) * in.channels,
                    std::size_t(w) * in.channels);
    return out;
}

std::string encode_png(const Image& img) {
    png_image p;
    std::memset(&p, 0, sizeof p);
    p.version = PNG_IMAGE_VERSION;
    p.width = img.width;
    p.height = img.height;
    p.format = img.channels == 4 ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
    png_alloc_size_t size = 0;
    // Called with a null buffer, libpng only reports the size needed; the second call writes into
    // a string of that size.
    if (!png_image_write_to_memory(&p, nullptr, &size, 0, img.pixels.data(), 0, nullptr)) refuse(kBroken);
    std::string out(size, '\0');
    if (!png_image_write_to_memory(&p, out.data(), &size, 0, img.pixels.data(), 0, nullptr)) refuse(kBroken);
    // The second call sets `size` to the bytes actually written.
    out.resize(size);
    return out;
}

std::string encode_jpeg(const Image& img) {
    jpeg_compress_struct cinfo{};
    JpegError err{};
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = &jpeg_fail;
    err.mgr.output_message = &jpeg_silent;
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    std::string out;
    // an alpha channel is laid over white
    std::vector<std::uint8_t> rgb;
    if (img.channels == 4) {
        rgb.resize(std::size_t(img.width) * img.height * 3);
        // Blends each channel over white, with 127 added to round to nearest. Black at alpha 128
        // gives (0 + 255 * 127 + 127) / 255 = 127; alpha 0 gives 255 and alpha 255 keeps the
        // colour.
        for (std::size_t i = 0, n = std::size_t(img.width) * img.height; i < n; ++i) {
            unsigned a = img.pixels[i * 4 + 3];
            for (unsigned ch = 0; ch < 3; ++ch)
                rgb[i * 3 + ch] = static_cast<std::uint8_t>((img.pixels[i * 4 + ch] * a + 255 * (255 - a) + 127) / 255);
        }
    }
    const std::uint8_t* volatile pixels = img.channels == 4 ? rgb.data() : img.pixels.data();
    // Changed after setjmp and read after a possible longjmp, so it must be volatile to have a
    // defined value then.
    volatile bool ok = false;
    if (setjmp(err.jump) == 0) {
        jpeg_create_compress(&cinfo);
        // With a null buffer libjpeg allocates the output with malloc, hence the std::free below.
        jpeg_mem_dest(&cinfo, &buffer, &size);
        cinfo.image_width = img.width;
        cinfo.image_height = img.height;
        cinfo.input_components = 3;
        cinfo.in_color_space = JCS_RGB;
        // Relies on the input colour space set above and resets the other parameters, so the JFIF
        // and quality settings have to follow it.
        jpeg_set_defaults(&cinfo);
        cinfo.write_JFIF_header = FALSE;
        jpeg_set_quality(&cinfo, 85, TRUE);
        jpeg_start_compress(&cinfo, TRUE);
        while (cinfo.next_scanline < cinfo.image_height) {
            auto* row = const_cast<JSAMPROW>(pixels + std::size_t(cinfo.next_scanline) * img.width * 3);
            jpeg_write_scanlines(&cinfo, &row, 1);
        }
        jpeg_finish_compress(&cinfo);
        // `buffer` and `size` are final only once jpeg_finish_compress has flushed the output.
        out.assign(reinterpret_cast<const char*>(buffer), size);
        ok = true;
    }
    jpeg_destroy_compress(&cinfo);
    std::free(buffer);
    if (!ok) refuse(kBroken);
    return out;
}

}  // namespace

// Walks the segments that follow the two-byte start marker. Each one is FF, a marker byte and a
// big-endian length that counts its own two bytes but not the marker. The first EXIF segment
// decides: if it has no orientation entry the answer is 1, and later segments are not read.
int jpeg_orientation(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t n = bytes.size(), i = 2;
    while (i + 4 <= n && p[i] == 0xFF) {
        unsigned marker = p[i + 1];
        if (marker == 0xDA || marker == 0xD9) break;  // image data: no EXIF before it
        std::size_t len = (std::size_t(p[i + 2]) << 8) | p[i + 3];
        if (len < 2 || i + 2 + len > n) break;
        const unsigned char* seg = p + i + 4;
        std::size_t seg_len = len - 2;
        // More than 14 bytes: six for the "Exif" header and eight for the TIFF header whose fields
        // are read next.
        if (marker == 0xE1 && seg_len > 14 && std::memcmp(seg, "Exif\0\0", 6) == 0) {
            const unsigned char* tiff = seg + 6;
            std::size_t tn = seg_len - 6;
            bool le = tiff[0] == 'I' && tiff[1] == 'I';
            if (!le && !(tiff[0] == 'M' && tiff[1] == 'M')) return 1;
            // Offsets inside EXIF data count from the start of the TIFF header, not of the
            // segment.
            std::uint32_t ifd = read32(tiff + 4, le);
            if (ifd + 2 > tn) return 1;
            unsigned count = read16(tiff + ifd, le);
            for (unsigned e = 0; e < count; ++e) {
                // Entries follow the two-byte count and are 12 bytes long: tag, type, count, then
                // the value at offset 8.
                std::size_t at = ifd + 2 + std::size_t(e) * 12;
                if (at + 12 > tn) return 1;
                if (read16(tiff + at, le) == 0x0112) {
                    int v = read16(tiff + at + 8, le);
                    return v >= 1 && v <= 8 ? v : 1;
                }
            }
            return 1;
        }
        i += 2 + len;
    }
    return 1;
}

// Maps each source pixel (x, y) to its target (dx, dy). For orientation 6 a 4 x 3 picture becomes
// 3 x 4: the top left pixel (0, 0) moves to (2, 0), the top right, and (3, 2) moves to (0, 3).
// Values outside 2 to 8 return an unchanged copy.
Image oriented(const Image& in, int o) {
    if (o <= 1 || o > 8) return in;
    bool swap = o >= 5;  // 5..8 exchange width and height
    unsigned W = in.width, H = in.height, c = in.channels;
    Image out{swap ? H : W, swap ? W : H, c, std::vector<std::uint8_t>(in.pixels.size())};
    for (unsigned y = 0; y < H; ++y)
        for (unsigned x = 0; x < W; ++x) {
            unsigned dx = 0, dy = 0;
            switch (o) {
                case 2: dx = W - 1 - x, dy = y; break;
                case 3: dx = W - 1 - x, dy = H - 1 - y; break;
                case 4: dx = x, dy = H - 1 - y; break;
                case 5: dx = y, dy = x; break;
                case 6: dx = H - 1 - y, dy = x; break;
                case 7: dx = H - 1 - y, dy = W - 1 - x; break;
                case 8: dx = y, dy = W - 1 - x; break;
            }
            std::memcpy(&out.pixels[(std::size_t(dy) * out.width + dx) * c], &in.pixels[(std::size_t(y) * W + x) * c],
                        c);
        }
    return out;
}

Image decode(std::string_view bytes, Format declared) {
    if (bytes.size() > kMaxBytes) refuse(kWrongFile);
    return declared == Format::png ? decode_png(bytes) : decode_jpeg(bytes);
}

Decoded decode_data_url(std::string_view url) {
    Format format;
    std::string_view rest;
    if (url.starts_with("data:image/png;base64,")) {
        format = Format::png;
        rest = url.substr(22);
    } else if (url.starts_with("data:image/jpeg;base64,")) {
        format = Format::jpeg;
        rest = url.substr(23);
    } else {
        refuse(kWrongFile);
    }
    // the size is known from the text: nothing larger is decoded
    if (rest.size() > (kMaxBytes + 2) / 3 * 4) refuse(kWrongFile);
    auto bytes = orv::base64_decode(rest);
    if (!bytes) refuse(kBroken);
    return {format, decode(*bytes, format)};
}

Image fit_within(const Image& in, unsigned max_side) {
    unsigned longer = std::max(in.width, in.height);
    if (longer <= max_side) return in;
    double f = double(max_side) / longer;
    // A very thin picture keeps at least one pixel: 8000 x 3 scaled to 256 would give a height of
    // 0 without the lower bound.
    unsigned w = std::max(1u, static_cast<unsigned>(in.width * f + 0.5));
    unsigned h = std::max(1u, static_cast<unsigned>(in.height * f + 0.5));
    return resample(in, std::min(w, max_side), std::min(h, max_side));
}

// With an odd difference the extra column or row is cut on the right or bottom: 101 x 50 drops 25
// columns on the left and 26 on the right. Unlike fit_within, this enlarges a picture smaller than
// `side`.
Image square(const Image& in, unsigned side) {
    unsigned s = std::min(in.width, in.height);
    auto centred = crop(in, (in.width - s) / 2, (in.height - s) / 2, s, s);
    return resample(centred, side, side);
}

std::string encode(const Image& img, Format format) {
    return format == Format::png ? encode_png(img) : encode_jpeg(img);
}

std::string data_url(const Image& img, Format format) {
    return std::string(format == Format::png ? "data:image/png;base64," : "data:image/jpeg;base64,") +
           orv::base64_encode(encode(img, format));
}

}  // namespace orv::svc::picture
