// The public selection page of a tenant: its settings, access entries,
// selection codes, the public API the buyers' site reads, visit counting and
// the statistics page.
#pragma once

#include "core/context.hpp"
#include "core/contract.gen.hpp"

#include <boost/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orv::selection {

namespace json = boost::json;

inline constexpr std::string_view kCodeAlphabet = "23456789ABCDEFGHJKLMNPQRSTUVWXYZ";
inline constexpr std::size_t kPageCodeLength = 12;
inline constexpr std::size_t kAccessCodeLength = 8;
inline constexpr std::size_t kSelectionCodeLength = 10;
inline constexpr std::string_view kDefaultEntryId = "__default__";
inline constexpr std::string_view kDefaultEntryName = "默认访问地址";
inline constexpr std::string_view kDeletedEntryName = "已删除的入口";

inline constexpr std::size_t kMaxEntries = contract::kSelectionEntriesMax;
inline constexpr std::size_t kMaxContacts = contract::kSelectionContactsMax;
inline constexpr std::size_t kMaxCardAttrs = contract::kSelectionCardAttrsMax;
inline constexpr std::size_t kNoticeMaxChars = contract::kSelectionNoticeCharsMax;
inline constexpr std::size_t kNoticeMaxPictures = contract::kSelectionNoticePicturesMax;
inline constexpr std::size_t kBannerMaxBytes = contract::kSelectionBannerBytesMax;
inline constexpr std::size_t kQrMaxBytes = contract::kSelectionQrBytesMax;
inline constexpr std::size_t kNoticePictureMaxBytes = contract::kSelectionNoticePictureBytesMax;

// Random code of `n` characters of kCodeAlphabet (CSPRNG).
std::string random_code(std::size_t n);

// ---- pictures carried as data URLs
enum class PictureKind { banner, qr, notice };
struct DataPicture {
    std::string mime;   // image/png | image/jpeg | image/webp
    std::string bytes;  // decoded
    std::string sha;    // hex SHA-256 of the bytes
};
// Decodes and checks a data URL for its kind (declared type, bytes, size);
// 400 with the kind's message otherwise.
DataPicture read_data_picture(std::string_view url, PictureKind kind);
std::string data_url(std::string_view mime, std::string_view bytes);

// ---- the notice document
struct NoticeStats {
    std::size_t chars = 0;     // code points of every text node
    std::size_t pictures = 0;  // image nodes
};
// Checks the node, mark and attribute whitelist, depth and node count (400
// "公告包含不支持的格式" otherwise) and counts text and pictures.
NoticeStats check_notice(const json::value& doc);
// True when the document holds no text and no picture.
bool notice_empty(const json::value& doc);
// Replaces every image node's `src` by fn(src), in place.
void rewrite_notice_images(json::value& doc, const std::function<std::string(const std::string&)>& fn);

// ---- buyer prices: cents x rate % rounded half up to whole yuan
long long buyer_price_yuan(long long cents, long long rate);

// ---- selection codes
struct ResolvedCode {
    std::string code;  // as stored
    std::string account_id;
    std::string entry_id;    // "" for the default link
    std::string entry_name;  // "默认访问地址", the entry's name, or "已删除的入口"
};
// Staff input trimmed, upper-cased, full-width folded.
std::string normalise_selection_code(std::string_view typed);
// nullopt when the tenant has no such code.
std::optional<ResolvedCode> find_selection_code(svc::Tx& tx, const std::string& tenant, std::string_view typed);
// As above; 400 "选号页编码不存在，请核对买家复制的编码" when unknown.
ResolvedCode resolve_selection_code(svc::Tx& tx, const std::string& tenant, std::string_view typed);

// ---- visits
enum class VisitKind { page, list, detail, copy };
struct VisitEvent {
    VisitKind kind;
    std::string tenant, entry_id, account_id, visitor, game_id, term;
    std::int64_t at_ms = 0;
};
void record_visit(VisitEvent e);
// Writes this instance's buffered events now.
void flush_visits();

// ---- registration
void register_schema(svc::Area& a);
void register_settings(svc::Area& a);
void register_entries(svc::Area& a);
void register_codes(svc::Area& a);
void register_public(svc::Area& a);
void register_visits(svc::Area& a);
void register_stats(svc::Area& a);

// Shared reads.
struct PageRow {
    std::string tenant, code;
    bool enabled = false;
    std::string shop_name, banner_title, banner_subtitle, banner_sha;
    std::string notice, contacts, game_ids, statuses, sold_mode, price_mode, card_attrs;
    long long version = 0, entries_version = 0;
    std::string updated_at;
};
std::optional<PageRow> load_page(svc::Tx& tx, const std::string& tenant);
std::optional<PageRow> load_page_by_code(svc::Tx& tx, const std::string& code);
std::vector<std::string> json_strings(std::string_view text);
std::string json_text(const std::vector<std::string>& v);

}  // namespace orv::selection
