/*
 * Turns names into codes, fills in fixed-field settings from a table of defaults, and judges rule
 * objects and pictures, keeping no changing state between calls. Code derivation reduces a name to
 * initials, uses the fallback if none remain, and then tries candidates until the caller's
 * callback reports a free one. One resolver settles a single field's flags, and the functions that
 * build the full object and the required list call it for each table row. Picture checks test the
 * declared type and a rough size before they decode, then compare the decoded picture with what
 * was declared.
 */
#include "catalog_rules.hpp"

#include <orv/base64.hpp>

#include "core/pictures.hpp"

#include <cmath>
#include <string>

namespace orv::catalog {

namespace {

#include "pinyin_initials.inc"

using svc::next_code_point;

bool is_upper_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

// The loop has no increment of its own: next_code_point moves i past the character it read. The
// ranges leave out U+3007, the ideographic zero, although pinyin_initial gives that one a letter.
bool has_chinese(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp = next_code_point(s, i);
        if ((cp >= 0x3400 && cp <= 0x9FFF) || (cp >= 0x20000 && cp <= 0x2FFFF)) return true;
    }
    return false;
}

char pinyin_initial(char32_t cp) {
    // Handled apart because this character is looked up by its own constant and not through the
    // table.
    if (cp == 0x3007) return kPinyinLingInitial;
    if (cp < kPinyinFirst || cp > kPinyinLast) return 0;
    std::size_t index = cp - kPinyinFirst;
    // The table is split into chunks of equal length, so the quotient picks the chunk and the
    // remainder the place in it. A '.' there marks a character without a reading, which becomes 0.
    char c = kPinyinInitials[index / kPinyinChunk][index % kPinyinChunk];
    return c == '.' ? 0 : c;
}

std::string pinyin_initials(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp = next_code_point(s, i);
        // The two blocks have the same order, so one subtraction maps them: U+FF21 becomes 0x41,
        // "A". Full-width punctuation in the range is folded as well and then dropped by the
        // is_upper_alnum test.
        if (cp >= 0xFF10 && cp <= 0xFF5A) cp -= 0xFEE0;  // full-width digits and letters
        if (cp < 0x80) {
            char c = static_cast<char>(cp);
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
            if (is_upper_alnum(c)) out.push_back(c);
            continue;
        }
        if (char c = pinyin_initial(cp)) out.push_back(c);
    }
    return out;
}

bool is_upper_code(std::string_view code, std::size_t max_len) {
    if (code.empty() || (max_len && code.size() > max_len)) return false;
    for (char c : code)
        if (!is_upper_alnum(c)) return false;
    return true;
}

bool is_attribute_code(std::string_view code) {
    if (code.empty() || code.size() > 64) return false;
    auto alnum = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (!alnum(code[0])) return false;
    for (char c : code.substr(1))
        if (!alnum(c) && c != '_' && c != '-') return false;
    return true;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The base is cut to max_len first, and each suffix then takes its room from the base's end. With
// a limit of 16 and a 16-letter base, the second try keeps 15 letters plus "2", and the tenth
// keeps 14 plus "10". max_len must be at least as long as the suffix, or the unsigned subtraction
// wraps. The loop ends only when taken answers false, so the callback must reflect real use.
std::string derive_unique_code(std::string_view name, std::string_view fallback, std::size_t max_len,
                               const std::function<bool(const std::string&)>& taken) {
    std::string base = pinyin_initials(name);
    if (base.empty()) base = std::string(fallback);
    if (base.size() > max_len) base.resize(max_len);
    if (!taken(base)) return base;
    for (unsigned n = 2;; ++n) {
        std::string suffix = std::to_string(n);
        std::string head = base.substr(0, std::min(base.size(), max_len - suffix.size()));
        std::string candidate = head + suffix;
        if (!taken(candidate)) return candidate;
    }
}

const ControlType* find_control_type(std::string_view key) {
    // Must iterate by reference, since the address of the matching row is returned; it points into
    // the shared table and is not the caller's to free.
    for (const auto& t : kControlTypes)
        if (t.key == key) return &t;
    return nullptr;
}

bool is_choice_value_type(std::string_view v) { return v == "option" || v == "option_list"; }

const FixedField* find_fixed_field(std::string_view key) {
    for (const auto& f : kGameFieldDefinitions)
        if (f.key == key) return &f;
    return nullptr;
}

// Works per flag: a stored boolean wins, and anything missing or of the wrong type falls back to
// the table. A key outside the table counts as optional and visible.
FieldSetting resolve_field_setting(const boost::json::object* stored, std::string_view key) {
    const FixedField* def = find_fixed_field(key);
    if (!def) return {false, true};
    const boost::json::object* entry = nullptr;
    if (stored) {
        if (auto it = stored->find(key); it != stored->end() && it->value().is_object())
            entry = &it->value().get_object();
    }
    auto flag = [&](std::string_view name) -> std::optional<bool> {
        if (!entry) return std::nullopt;
        auto it = entry->find(name);
        if (it == entry->end() || !it->value().is_bool()) return std::nullopt;
        return it->value().get_bool();
    };
    FieldSetting out;
    // A field marked no_required stays optional even if the stored settings say otherwise.
    out.required = def->no_required ? false : flag("required").value_or(def->default_required);
    // A required field is always shown, so that a user can fill it in. Stored {required: true,
    // visible: false} resolves to true for both.
    out.visible = out.required ? true : flag("visible").value_or(!def->default_hidden);
    return out;
}

boost::json::object resolve_field_settings(const boost::json::object* stored) {
    boost::json::object out;
    for (const auto& f : kGameFieldDefinitions) {
        FieldSetting s = resolve_field_setting(stored, f.key);
        out[f.key] = boost::json::object{{"required", s.required}, {"visible", s.visible}};
    }
    return out;
}

std::vector<std::string> required_fixed_fields(const boost::json::object* stored) {
    std::vector<std::string> keys;
    for (const auto& f : kGameFieldDefinitions)
        if (resolve_field_setting(stored, f.key).required) keys.emplace_back(f.key);
    return keys;
}

namespace {

// A JSON number as a double, when it is one.
std::optional<double> number_of(const boost::json::value& v) {
    if (v.is_int64()) return static_cast<double>(v.get_int64());
    if (v.is_uint64()) return static_cast<double>(v.get_uint64());
    if (v.is_double()) return v.get_double();
    return std::nullopt;
}

// The finite test is needed because floor leaves infinity unchanged and would let it pass as
// whole.
bool whole(double d) { return std::isfinite(d) && std::floor(d) == d; }

}  // namespace

// Judges by value and not by JSON type, so 3.0 passes like 3 while 2.5 fails. Both 0 and 1e9 are
// allowed.
std::optional<std::string> check_sort_order(const boost::json::value& v, std::string_view message) {
    auto n = number_of(v);
    if (!n || !whole(*n) || *n < 0 || *n > 1e9) return std::string(message);
    return std::nullopt;
}

std::optional<std::string> check_rules(const boost::json::value& value) {
    if (value.is_null()) return std::nullopt;
    if (!value.is_object()) return std::string("校验规则格式无效");
    const auto& rules = value.get_object();
    std::optional<double> min, max, min_len, max_len;
    for (const auto& [k, v] : rules) {
        // A null entry counts as not set and is skipped before its key is looked at.
        if (v.is_null()) continue;
        if (k == "min" || k == "max") {
            auto n = number_of(v);
            if (!n || !std::isfinite(*n)) return std::string("最小值和最大值须为数字");
            (k == "min" ? min : max) = n;
        } else if (k == "minLength" || k == "maxLength") {
            auto n = number_of(v);
            if (!n || !whole(*n) || *n < 0) return std::string("长度须为不小于 0 的整数");
            (k == "minLength" ? min_len : max_len) = n;
        } else if (k == "integer") {
            if (!v.is_bool() || !v.get_bool()) return std::string("整数规则只能为开启");
        } else {
            return std::string("校验规则含有未知项");
        }
    }
    // Compared after the loop because the keys can come in either order. A pair is checked when
    // both ends are present, and equal ends are allowed: min 5 with max 5 passes, min 6 with max 5
    // does not.
    if ((min && max && *min > *max) || (min_len && max_len && *min_len > *max_len))
        return std::string("最小值不能大于最大值");
    return std::nullopt;
}

std::optional<ImageInfo> inspect_image(std::string_view b) {
    auto picture = svc::decode_picture(b);
    if (!picture) return std::nullopt;
    // Whatever is neither PNG nor JPEG is answered as WebP, so a further type in the decoder would
    // need its own branch here.
    ImageKind kind = picture->type == svc::PictureType::png    ? ImageKind::png
                     : picture->type == svc::PictureType::jpeg ? ImageKind::jpeg
                                                               : ImageKind::webp;
    return ImageInfo{kind, picture->width, picture->height};
}

// The values are positional and follow PictureRule's member order: icons allow PNG and JPEG, 2
// MiB, sides up to 4096, and web addresses. Covers add WebP and 5 MiB, have no side limit and take
// no addresses.
const PictureRule kIconRule{true, true, false, 2'097'152, 4096, true};
const PictureRule kCoverRule{true, true, true, 5'242'880, 0, false};

bool picture_acceptable(std::string_view url, const PictureRule& rule) {
    if (url.empty()) return true;
    // An address is judged by its text alone; nothing is fetched, so the type, byte and side
    // limits do not apply to it.
    if (rule.allow_address && (url.starts_with("https://") || url.starts_with("http://"))) {
        for (char c : url)
            if (static_cast<unsigned char>(c) <= 0x20 || c == '"' || c == '<' || c == '>') return false;
        return url.size() <= 2048;
    }
    if (!url.starts_with("data:")) return false;
    auto comma = url.find(',');
    if (comma == std::string_view::npos) return false;
    // For "data:image/png;base64,..." this is "image/png;base64"; taking off the 7 characters of
    // ";base64" leaves "image/png". Extra parameters before ";base64" stay in the text and match
    // no type.
    std::string_view head = url.substr(5, comma - 5);
    if (!head.ends_with(";base64")) return false;
    std::string declared = ascii_lower(head.substr(0, head.size() - 7));
    std::optional<ImageKind> kind;
    if (declared == "image/png" && rule.allow_png)
        kind = ImageKind::png;
    else if ((declared == "image/jpeg" || declared == "image/jpg") && rule.allow_jpeg)
        kind = ImageKind::jpeg;
    else if (declared == "image/webp" && rule.allow_webp)
        kind = ImageKind::webp;
    if (!kind) return false;
    // The 3 bytes of slack below cover padding: 2,097,152 bytes encode to 2,796,204 characters,
    // which count back as 2,097,153 and would be refused without it. The exact limit is applied
    // after decoding.
    std::string_view payload = url.substr(comma + 1);
    // Cheap bound before decoding: base64 grows data by 4/3.
    if (payload.size() / 4 * 3 > rule.max_bytes + 3) return false;
    auto bytes = base64_decode(payload);
    if (!bytes || bytes->size() > rule.max_bytes) return false;
    auto info = inspect_image(*bytes);
    // The decoded type must equal the declared one, so a JPEG labelled image/png is refused even
    // where both are allowed.
    if (!info || info->kind != *kind) return false;
    if (rule.max_side && (info->width > rule.max_side || info->height > rule.max_side)) return false;
    return true;
}

}  // namespace orv::catalog
