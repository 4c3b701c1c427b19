// Pure rules of the game-account inventory: money, status words, screenshot
// purposes and picture signatures, fixed-field settings, attribute values,
// dates and the rebind cool-down. Nothing here touches the database.
#pragma once

#include <boost/json.hpp>

#include "catalog/catalog_rules.hpp"
#include "core/util.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv::accounts {

// ---- money: decimal strings with at most two decimals, kept as cents ----
// Accepts ^\d{1,10}(\.\d{1,2})?$ only.
std::optional<std::int64_t> parse_money(std::string_view text);
// "1234.50", "-100.00".
std::string format_money(std::int64_t cents);

// ---- status words (the Chinese words are the wire values) ----
bool is_flow_status(std::string_view s);       // 待上架 已上架 出售中 已售出 售后中
bool is_account_status(std::string_view s);    // 正常 问题号 作废号
bool is_real_name_status(std::string_view s);  // 可二次 不可二次 包人脸
bool is_recovery_status(std::string_view s);   // 回收中 已完成 已退还
bool is_settle_status(std::string_view s);     // 待结算 部分结算 已结算 超额结算
// The seven list categories: the five flow words, then 问题号 and 作废号.
const std::vector<std::string>& list_categories();
// An account's category: its account status when 问题号/作废号, else its flow status.
std::string list_category(std::string_view status, std::string_view account_status);

inline constexpr std::string_view kVoid = "作废号";
inline constexpr std::string_view kProblem = "问题号";
inline constexpr std::string_view kSold = "已售出";
inline constexpr std::string_view kReturned = "已退还";

// ---- screenshots ----
inline constexpr std::size_t kMaxImageBytes = 5242880;
// The eight user slots: cover product_detail wallet payment identity pay_real_name internal game.
bool is_user_slot_purpose(std::string_view purpose);
// What a client may upload: the user slots plus `attribute`.
bool is_uploadable_purpose(std::string_view purpose);
// Slots that hold one picture only.
bool is_single_purpose(std::string_view purpose);
// Pictures made by business flows, never deleted by hand.
bool is_generated_purpose(std::string_view purpose);
const std::vector<std::string>& user_slot_purposes();
// True when the bytes decode whole as a picture of the declared type
// (image/png, image/jpeg, image/webp) with sides in range; any other type is false.
bool image_signature_matches(std::string_view mime_type, std::string_view bytes);

// ---- per-game fixed-field settings ----
// One table and one resolution rule, the catalogue's (driven by the shared vocabulary).
using catalog::FieldSetting;
using catalog::find_fixed_field;
using catalog::FixedField;
using catalog::resolve_field_setting;
inline const auto& fixed_fields() { return contract::kGameFieldDefinitions; }

// ---- reading stored JSON (catalogue records, JSON columns) ----
namespace json = boost::json;
// The member as text; "" when absent or not a string.
inline std::string str_of(const json::object& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->value().is_string() ? std::string(it->value().get_string()) : std::string();
}
// The member as a flag; `fallback` when absent or not a boolean.
inline bool bool_of(const json::object& o, const char* key, bool fallback) {
    auto it = o.find(key);
    return it != o.end() && it->value().is_bool() ? it->value().get_bool() : fallback;
}
inline std::optional<double> num_of(const json::object& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || !it->value().is_number()) return std::nullopt;
    return it->value().to_number<double>();
}
// Parsed JSON text; nothing when empty or malformed.
inline std::optional<json::value> parse_json(const std::string& text) {
    if (text.empty()) return std::nullopt;
    boost::system::error_code ec;
    auto v = json::parse(text, ec);
    if (ec) return std::nullopt;
    return v;
}

// ---- text helpers ----
// Trimming (the interface's white space), character counts and LIKE escaping are the core's.
using svc::like_escape;
using svc::trim;
using svc::utf8_length;
// Trimmed, ASCII letters lower-cased: the key used to match logins.
std::string normalise_login(std::string_view s);
// Product-code list of the list query: split on whitespace, ",", "，", "、", ";",
// de-duplicated in order, at most `cap` codes.
std::vector<std::string> split_codes(std::string_view text, std::size_t cap = 500);

// ---- dates ----
// Day numbers are those of the core's business_day_number.
// Days since 1970-01-01 of a YYYY-MM-DD text; nothing when malformed or invalid.
std::optional<std::int64_t> parse_day(std::string_view ymd);
std::string format_day(std::int64_t day);
// ISO-8601 UTC text of Unix milliseconds: 2026-01-02T03:04:05.006Z.
std::string iso_utc_millis(std::int64_t unix_millis);
// Parses an ISO-8601 date-time (with Z or ±hh:mm, or none meaning UTC) or a
// plain date (00:00 UTC+8) into Unix milliseconds.
std::optional<std::int64_t> parse_instant_millis(std::string_view text);

struct Cooldown {
    std::string until;  // YYYY-MM-DD
    std::int64_t days = 0;
};
// Re-binding cool-down: ends 31 days after `rebind_at`; days left counted from `today`.
std::optional<Cooldown> rebind_cooldown(std::string_view rebind_at, std::int64_t today);
inline constexpr std::int64_t kRebindCooldownDays = 31;

// ---- attribute values ----
struct AttributeOptionRef {
    std::string id;
    bool enabled = true;
};
struct AttributeDef {
    std::string id;
    std::string label;
    std::string value_type;  // string number boolean option option_list datetime image
    bool enabled = true;
    bool group_enabled = true;
    bool required_on_intake = false;
    bool is_public = false;
    std::string unit;
    std::optional<double> min, max;
    bool integer = false;
    std::optional<std::int64_t> min_length, max_length;
    std::vector<AttributeOptionRef> options;
};
// Null, "", [] count as empty.
bool attribute_value_empty(const boost::json::value& v);
// Checks one value against its definition. `stored` is the account's current
// value (a disabled option is accepted only when it is already stored).
// Returns the Chinese message of the first fault, or nothing.
std::optional<std::string> check_attribute_value(const AttributeDef& def, const boost::json::value& v,
                                                 const boost::json::value* stored);

}  // namespace orv::accounts
