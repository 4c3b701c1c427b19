// The one check every stored picture passes (screenshots, game covers and
// icons, attribute pictures, avatars sent as data URLs): the bytes are decoded
// whole by the PNG, JPEG or WebP decoder, and both sides lie between 1 and
// kPictureMaxSide pixels. A picture that fails is refused with
// kPictureRefused, whatever was wrong with it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orv::svc {

enum class PictureType { png, jpeg, webp };

struct PictureInfo {
    PictureType type;
    unsigned width = 0;
    unsigned height = 0;
};

inline constexpr unsigned kPictureMaxSide = 8192;
inline constexpr std::string_view kPictureRefused =
    "图片无法读取：请上传完整的 PNG、JPEG 或 WebP 图片，宽高各为 1～8192 像素";

// The type comes from the content, never from a declared name. nullopt when the
// bytes are no complete picture of the three types or a side is out of range.
std::optional<PictureInfo> decode_picture(std::string_view bytes);

// A `data:image/png|jpeg|webp;base64,` URL whose picture passes decode_picture
// and is of the declared type.
std::optional<PictureInfo> decode_picture_data_url(std::string_view url);

// "image/png", "image/jpeg" or "image/webp".
std::string_view picture_mime(PictureType type);

// Avatar values: "" (none), "builtin:01" ... "builtin:12", a PNG, JPEG or WebP
// data URL of at most kAvatarMaxBytes that passes decode_picture_data_url, or
// an https address of at most kAvatarAddressMax characters. Returns the
// Chinese refusal, or nullopt when the value is acceptable.
inline constexpr std::size_t kAvatarMaxBytes = 2 * 1024 * 1024;
inline constexpr std::size_t kAvatarAddressMax = 512;
std::optional<std::string> avatar_refusal(std::string_view value);

}  // namespace orv::svc
