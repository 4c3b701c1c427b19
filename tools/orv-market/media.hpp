// Pictures and files the stand-in hands out: QR codes, game icons, listing pictures and the
// import template.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orv::market {

// A PNG of the QR code whose content is `text`.
std::string qr_png(std::string_view text);
// A 64×64 PNG: a coloured disc whose colour follows `seed`.
std::string icon_png(std::string_view seed);
// The content type of a PNG, JPEG or WebP picture, or "" for anything else.
std::string picture_type(std::string_view bytes);
// An .xlsx workbook with one sheet "商品" holding the header row.
std::string template_xlsx(const std::vector<std::string>& header);

}  // namespace orv::market
