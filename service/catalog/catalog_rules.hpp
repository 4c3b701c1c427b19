#pragma once
// Pure rules of the game catalogue and the attribute forms: code derivation,
// text checks, the control-type table, fixed-field settings and picture checks.
// Nothing here touches the database, so the routes and the tests share it.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "core/contract.gen.hpp"
#include "core/util.hpp"

namespace orv::catalog {

// ---- text helpers -----------------------------------------------------------

using svc::trim;
using svc::utf8_length;
bool has_chinese(std::string_view utf8);

// ---- codes ------------------------------------------------------------------

// Upper-case initials of a name: Chinese characters give the initial of their
// pinyin reading, Latin letters and digits are kept (upper-cased, full-width
// forms folded), everything else is dropped. "三角洲行动" -> "SJZXD".
std::string pinyin_initials(std::string_view utf8);
// Initial letter of one code point, or 0 when it has no pinyin reading.
char pinyin_initial(char32_t cp);

// ^[A-Z0-9]+$ (empty refused); with max_len 0 meaning no limit.
bool is_upper_code(std::string_view code, std::size_t max_len = 0);
// ^[A-Za-z0-9][A-Za-z0-9_-]{0,63}$
bool is_attribute_code(std::string_view code);
std::string ascii_lower(std::string_view text);

// Derives a code from a name and makes it unique with a numeric suffix
// (SJZXD, SJZXD2, SJZXD3 ...). `fallback` is used when the name yields nothing;
// the result never exceeds max_len characters.
std::string derive_unique_code(std::string_view name, std::string_view fallback, std::size_t max_len,
                               const std::function<bool(const std::string&)>& taken);

// ---- control types ----------------------------------------------------------

// The table itself is the shared vocabulary's (contract/control-types.json).
using ControlType = contract::ControlType;
using contract::kControlTypes;
const ControlType* find_control_type(std::string_view key);
bool is_choice_value_type(std::string_view value_type);

// ---- fixed account fields ----------------------------------------------------

// The fields a game's settings govern, from the shared vocabulary
// (contract/account-fields.json, the rows marked perGame).
using FixedField = contract::AccountField;
using contract::kGameFieldDefinitions;
const FixedField* find_fixed_field(std::string_view key);

struct FieldSetting {
    bool required = false;
    bool visible = true;
};
// Resolution of one key against a game's stored `fieldSettings` (may be null).
FieldSetting resolve_field_setting(const boost::json::object* stored, std::string_view key);
// Every key of the table, resolved, as a JSON object {key: {required, visible}}.
boost::json::object resolve_field_settings(const boost::json::object* stored);
// Keys among the table whose resolved setting is required (in table order).
std::vector<std::string> required_fixed_fields(const boost::json::object* stored);

// ---- validation messages -----------------------------------------------------

// Each check answers the user-facing message of the first fault, or nothing.
std::optional<std::string> check_sort_order(const boost::json::value& v, std::string_view message);
// Attribute definition rules object: numbers, integer true/absent, whole lengths, pairs ordered.
std::optional<std::string> check_rules(const boost::json::value& rules);

// ---- pictures -----------------------------------------------------------------

enum class ImageKind { png, jpeg, webp };
struct ImageInfo {
    ImageKind kind;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};
// The picture's type and size once it decoded whole (see core/pictures.hpp);
// nothing for anything else (SVG, HTML, truncated files ...).
std::optional<ImageInfo> inspect_image(std::string_view bytes);

struct PictureRule {
    bool allow_png = true;
    bool allow_jpeg = true;
    bool allow_webp = false;
    std::size_t max_bytes = 0;
    std::uint32_t max_side = 0;  // 0: no bound
    bool allow_address = false;  // http(s) addresses accepted
};
extern const PictureRule kIconRule;
extern const PictureRule kCoverRule;
// "" is always accepted. A data URL must declare an allowed type that matches
// its bytes and stay within the limits.
bool picture_acceptable(std::string_view url, const PictureRule& rule);

}  // namespace orv::catalog
