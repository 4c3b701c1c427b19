// Helpers shared by the parts of the area: codes, pictures, prices, the page row.
#include "core/crypto.hpp"
#include "core/pictures.hpp"
#include "selection/selection.hpp"

#include <orv/base64.hpp>
#include <sodium.h>

namespace orv::selection {

// randombytes_uniform picks each index without the bias a plain modulo would bring when the
// alphabet size is not a power of two.
std::string random_code(std::size_t n) {
    std::string s;
    s.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        s += kCodeAlphabet[randombytes_uniform(static_cast<std::uint32_t>(kCodeAlphabet.size()))];
    return s;
}

namespace {

// max limits the decoded bytes, not the base64 text.
struct KindRule {
    std::size_t max;
    bool webp;
    std::string_view message;
};

// The sizes in the messages are plain text, so changing a limit constant means changing its
// message too. The notice case leaves the switch so that the final return covers every path.
KindRule rule_of(PictureKind k) {
    switch (k) {
        case PictureKind::banner: return {kBannerMaxBytes, true, "请选择3MiB以内的PNG、JPEG或WebP图片"};
        case PictureKind::qr: return {kQrMaxBytes, false, "请选择2MiB以内的PNG或JPEG图片"};
        case PictureKind::notice: break;
    }
    return {kNoticePictureMaxBytes, true, "请选择1MiB以内的PNG、JPEG或WebP图片"};
}

}  // namespace

// Checks run from cheap to costly: declared type, estimated size, base64, exact size, then picture
// decoding. Every failure gives the same message for the kind.
DataPicture read_data_picture(std::string_view url, PictureKind kind) {
    auto rule = rule_of(kind);
    auto refuse = [&]() -> DataPicture { svc::bad_request(std::string(rule.message), "INVALID_PICTURE"); };
    std::string mime;
    for (std::string_view m : {"image/png", "image/jpeg", "image/webp"}) {
        std::string prefix = "data:" + std::string(m) + ";base64,";
        if (url.starts_with(prefix)) mime = m;
    }
    if (mime.empty() || (mime == "image/webp" && !rule.webp)) return refuse();
    auto b64 = url.substr(("data:" + mime + ";base64,").size());
    // Estimates the size before decoding, so oversized input is not decoded first. Four characters
    // carry three bytes, and the slack of 3 allows for padding: 1048576 bytes take 1398104
    // characters, estimated at 1048578. The exact limit is enforced after decoding.
    if (b64.size() / 4 * 3 > rule.max + 3) return refuse();
    auto bytes = orv::base64_decode(b64);
    if (!bytes || bytes->size() > rule.max || bytes->empty()) return refuse();
    // The type found in the bytes must equal the declared one, so a JPEG labelled as PNG is
    // refused.
    auto picture = svc::decode_picture(*bytes);
    if (!picture || svc::picture_mime(picture->type) != mime) return refuse();
    // The hash has to be taken before the bytes are moved into the result.
    auto sha = svc::sha256_hex(*bytes);
    return {mime, std::move(*bytes), std::move(sha)};
}

std::string data_url(std::string_view mime, std::string_view bytes) {
    return "data:" + std::string(mime) + ";base64," + orv::base64_encode(bytes);
}

// rate is a percentage, so cents * rate / 10000 gives yuan; adding 5000 rounds non-negative
// amounts half up. 12345 cents at 110 give 1362950 / 10000, which is 136.
long long buyer_price_yuan(long long cents, long long rate) { return (cents * rate + 5000) / 10000; }

namespace {
// page_of reads these columns by position, so any insertion or reordering must be made in both
// places.
const char* const kPageCols =
    "tenant_id, code, enabled, shop_name, banner_title, banner_subtitle, banner_sha, COALESCE(notice, ''), contacts, "
    "game_ids, statuses, sold_mode, price_mode, card_attrs, version, entries_version, updated_at";

PageRow page_of(const svc::Row& r) {
    PageRow p;
    p.tenant = r.str(0);
    p.code = r.str(1);
    p.enabled = r.boolean(2);
    p.shop_name = r.str(3);
    p.banner_title = r.str(4);
    p.banner_subtitle = r.str(5);
    p.banner_sha = r.str(6);
    p.notice = r.str(7);
    p.contacts = r.str(8);
    p.game_ids = r.str(9);
    p.statuses = r.str(10);
    p.sold_mode = r.str(11);
    p.price_mode = r.str(12);
    p.card_attrs = r.str(13);
    p.version = r.i64(14);
    p.entries_version = r.i64(15);
    p.updated_at = r.str(16);
    return p;
}
}  // namespace

std::optional<PageRow> load_page(svc::Tx& tx, const std::string& tenant) {
    auto r = tx.query_one(std::string("SELECT ") + kPageCols + " FROM selection_pages WHERE tenant_id = ?", {tenant});
    if (!r) return std::nullopt;
    return page_of(*r);
}

// Searches across tenants, so the caller learns the owner from the row's tenant field.
std::optional<PageRow> load_page_by_code(svc::Tx& tx, const std::string& code) {
    auto r = tx.query_one(std::string("SELECT ") + kPageCols + " FROM selection_pages WHERE code = ?", {code});
    if (!r) return std::nullopt;
    return page_of(*r);
}

// Lenient on purpose of reading stored lists: empty, malformed or non-array text gives an empty
// list, and elements that are not strings are skipped, so ["a",1,"b"] yields a and b.
std::vector<std::string> json_strings(std::string_view text) {
    std::vector<std::string> out;
    if (text.empty()) return out;
    boost::system::error_code ec;
    auto v = json::parse(text, ec);
    if (ec || !v.is_array()) return out;
    for (const auto& e : v.as_array())
        if (e.is_string()) out.emplace_back(e.as_string());
    return out;
}

// The counterpart of json_strings; an empty list becomes "[]", not empty text.
std::string json_text(const std::vector<std::string>& v) {
    json::array a;
    for (const auto& s : v) a.emplace_back(s);
    return json::serialize(a);
}

}  // namespace orv::selection
