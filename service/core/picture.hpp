// Pictures people upload for themselves (avatars) and their company (logos):
// a PNG or JPEG data URL is decoded with the declared decoder (the signature
// must match the declared type), turned upright by the JPEG orientation tag,
// converted to 8-bit RGB or RGBA, cropped or scaled down by area averaging and
// written anew without any metadata (PNG stays PNG with its transparency, JPEG
// becomes JPEG at quality 85). What fails is refused with a Chinese message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orv::svc::picture {

enum class Format { png, jpeg };

struct Image {
    unsigned width = 0;
    unsigned height = 0;
    unsigned channels = 3;  // 3 (RGB) or 4 (RGBA)
    std::vector<std::uint8_t> pixels;
};

struct Decoded {
    Format format;
    Image image;
};

inline constexpr std::size_t kMaxBytes = 2'097'152;  // of the file, after Base64
inline constexpr unsigned kMaxSide = 8192;           // read from the header
inline constexpr std::uint64_t kMaxPixels = 40'000'000;
inline constexpr std::string_view kWrongFile = "请选择2MiB以内的PNG或JPEG图片";
inline constexpr std::string_view kTooLarge = "图片尺寸过大";
inline constexpr std::string_view kBroken = "图片已损坏，无法读取";

// Decodes a "data:image/png;base64," or "data:image/jpeg;base64," URL. Throws
// ApiError 400 with one of the messages above.
Decoded decode_data_url(std::string_view url);
// Decodes file bytes of the declared format (same refusals).
Image decode(std::string_view bytes, Format declared);

// Scales down so that the longer side is at most `max_side` (never enlarges).
Image fit_within(const Image& in, unsigned max_side);
// The centred square, scaled to side x side.
Image square(const Image& in, unsigned side);

std::string encode(const Image& img, Format format);
std::string data_url(const Image& img, Format format);

// The 8 EXIF orientations applied to pixels (1 = as stored).
Image oriented(const Image& in, int orientation);
// The orientation tag of a JPEG's EXIF segment (1 when absent or unreadable).
int jpeg_orientation(std::string_view bytes);

}  // namespace orv::svc::picture
