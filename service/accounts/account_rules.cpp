/*
 * Checks and converts account data without touching the database: money, status words, screenshot
 * purposes, login names, dates and attribute values. Bad input is reported through the return
 * value, as nullopt, false or a message for the user, and the caller decides how to answer.
 * Calendar dates travel as a signed count of days since 1970-01-01, which parse_day produces and
 * format_day turns back; instants and the re-binding cool-down build on that count. Attribute
 * checks are driven by each definition's value type and reuse the instant parser for date-times.
 */
#include "account_rules.hpp"

#include <fmt/format.h>

#include "core/pictures.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_set>

namespace orv::accounts {

namespace {

// Compares directly because std::isdigit is undefined for negative char values, which UTF-8 bytes
// can be.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The member pointer chooses which flag of the table entry to read, so the four public tests share
// one lookup. An unknown purpose has no flag set and gives false.
bool purpose_has(std::string_view p, bool contract::ScreenshotPurpose::*flag) {
    for (const auto& e : contract::kScreenshotPurposes)
        if (e.purpose == p) return e.*flag;
    return false;
}

// Howard Hinnant's civil-date algorithms.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // January and February are counted with the previous year, so a year starts in March and the
    // leap day falls at its very end.
    y -= m <= 2;
    // Integer division rounds towards zero; subtracting 399 first makes negative years round down,
    // which keeps yoe within 0 to 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Months run from March as 0 to February as 11. For 1 March this gives 2 / 5 + 1 - 1 = 0; for
    // 1 January it gives 1532 / 5 = 306.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era of 400 years has 146097 days, and 719468 shifts day 0 to 1970-01-01. For that date
    // era is 4 and doe 135080: 584388 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
    std::int64_t y;
    unsigned m, d;
};
// Exact inverse of days_from_civil. Day 0 gives era 4, doe 135080, yoe 369 and doy 306, which
// leads back to 1 January 1970.
Civil civil_from_days(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    // mp still counts from March: 0 to 9 become March to December, 10 and 11 become January and
    // February.
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    // January and February were counted with the year before, so their year is raised by one
    // again.
    return {y + (m <= 2), m, d};
}

// Expects a month from 1 to 12, as the table is indexed without a check; parse_day tests the range
// first. Century years are leap years only when divisible by 400, so 2000 has a 29 February and
// 1900 does not.
unsigned days_in_month(std::int64_t y, unsigned m) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
    return kDays[m - 1];
}

// Requires exactly len digits, with no sign or spaces, and gives nullopt instead of reading past
// the end. Callers ask for 2 or 4 digits, so the value cannot overflow.
std::optional<unsigned> read_uint(std::string_view s, std::size_t pos, std::size_t len) {
    if (pos + len > s.size()) return std::nullopt;
    unsigned v = 0;
    for (std::size_t i = pos; i < pos + len; ++i) {
        if (!is_digit(s[i])) return std::nullopt;
        v = v * 10 + static_cast<unsigned>(s[i] - '0');
    }
    return v;
}

std::string number_text(double v) {
    // Whole limits are shown without a fraction, so 5.0 appears as 5 in a message. The bound of
    // 1e15 keeps the cast well inside the range of long long.
    if (std::floor(v) == v && std::fabs(v) < 1e15) return fmt::format("{}", static_cast<long long>(v));
    return fmt::format("{}", v);
}

}  // namespace

// ---- money ----

std::optional<std::int64_t> parse_money(std::string_view t) {
    // The core's decimal money, unsigned and with at most ten whole digits.
    if (t.empty() || !is_digit(t.front()) || t.substr(0, t.find('.')).size() > 10) return std::nullopt;
    // Ten whole digits at most means that the result stays below 10^12 cents, far from any
    // overflow. The limit counts characters, so leading zeros use it up too.
    auto m = svc::Money::parse(t);
    if (!m) return std::nullopt;
    return m->cents();
}

std::string format_money(std::int64_t cents) { return svc::Money::from_cents(cents).str(); }

// ---- words ----

bool is_flow_status(std::string_view s) { return contract::contains(contract::kFlowStatus, s); }
bool is_account_status(std::string_view s) { return contract::contains(contract::kAccountStatus, s); }
bool is_real_name_status(std::string_view s) { return contract::contains(contract::kRealNameStatus, s); }
bool is_recovery_status(std::string_view s) { return contract::contains(contract::kRecoveryStatus, s); }
bool is_settle_status(std::string_view s) { return contract::contains(contract::kRecoverySettleStatus, s); }

const std::vector<std::string>& list_categories() {
    // Built on first use and kept until the program ends, so the returned reference stays valid.
    static const std::vector<std::string> v = contract::strings(contract::kListCategory);
    return v;
}

// A void or problem account is listed under that word whatever its flow status; the flow status
// counts only for the rest.
std::string list_category(std::string_view status, std::string_view account_status) {
    if (account_status == kVoid || account_status == kProblem) return std::string(account_status);
    return std::string(status);
}

// ---- screenshots ----

bool is_user_slot_purpose(std::string_view p) { return purpose_has(p, &contract::ScreenshotPurpose::slot); }
bool is_uploadable_purpose(std::string_view p) { return purpose_has(p, &contract::ScreenshotPurpose::uploadable); }
bool is_single_purpose(std::string_view p) { return purpose_has(p, &contract::ScreenshotPurpose::single); }
bool is_generated_purpose(std::string_view p) { return purpose_has(p, &contract::ScreenshotPurpose::generated); }

const std::vector<std::string>& user_slot_purposes() {
    static const std::vector<std::string> v = contract::strings(contract::kUserSlotPurposes);
    return v;
}

// Goes by the decoded bytes, not by the claimed type, so a PNG announced as image/jpeg is refused.
// Data that cannot be decoded matches no type.
bool image_signature_matches(std::string_view mime, std::string_view b) {
    auto picture = svc::decode_picture(b);
    return picture && svc::picture_mime(picture->type) == mime;
}

// ---- text ----

std::string normalise_login(std::string_view s) {
    std::string r = trim(s);
    // Only ASCII letters are lowered. Bytes of other characters lie outside A to Z and pass
    // through, so UTF-8 text stays intact.
    for (char& c : r)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return r;
}

// Splits at blanks, tabs, line breaks and ASCII or full-width separators, keeping the first
// occurrence of each code in input order. "a,b，a" gives a and b. At most cap codes are returned,
// and further ones are dropped without a signal.
std::vector<std::string> split_codes(std::string_view text, std::size_t cap) {
    static constexpr std::array<std::string_view, 3> kWide{"，", "、", "；"};
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    std::string cur;
    auto flush = [&] {
        // Empty pieces come from neighbouring separators and are ignored. The cap is tested before
        // the insert, so a dropped code is not marked as seen.
        if (!cur.empty() && out.size() < cap && seen.insert(cur).second) out.push_back(cur);
        cur.clear();
    };
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == ';') {
            flush();
            ++i;
            continue;
        }
        bool wide = false;
        // Each of these separators takes several bytes and has to be matched whole. A UTF-8 lead
        // byte never occurs inside another character, so comparing at every byte position cannot
        // hit the middle of one.
        for (auto w : kWide)
            if (text.substr(i, w.size()) == w) {
                flush();
                i += w.size();
                wide = true;
                break;
            }
        if (wide) continue;
        cur.push_back(c);
        ++i;
    }
    // The last code has no separator after it and would be lost without this call.
    flush();
    return out;
}

// ---- dates ----

std::optional<std::int64_t> parse_day(std::string_view s) {
    if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
    auto y = read_uint(s, 0, 4), m = read_uint(s, 5, 2), d = read_uint(s, 8, 2);
    // The order matters: the month range is tested before days_in_month uses it as an index.
    // 2023-02-29 is refused, 2024-02-29 passes.
    if (!y || !m || !d || *m < 1 || *m > 12 || *d < 1 || *d > days_in_month(*y, *m)) return std::nullopt;
    return days_from_civil(*y, *m, *d);
}

std::string format_day(std::int64_t day) {
    const Civil c = civil_from_days(day);
    return fmt::format("{:04}-{:02}-{:02}", c.y, c.m, c.d);
}

std::string iso_utc_millis(std::int64_t ms) {
    // Both divisions round down for times before 1970. For -1 ms secs is -1 and msr 999, then day
    // is -1 and sod 86399, which prints 1969-12-31T23:59:59.999Z.
    const std::int64_t secs = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
    const std::int64_t msr = ms - secs * 1000;
    const std::int64_t day = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
    const std::int64_t sod = secs - day * 86400;
    return fmt::format("{}T{:02}:{:02}:{:02}.{:03}Z", format_day(day), sod / 3600, sod / 60 % 60, sod % 60, msr);
}

std::optional<std::int64_t> parse_instant_millis(std::string_view s) {
    auto day = parse_day(s.substr(0, std::min<std::size_t>(10, s.size())));
    if (!day) return std::nullopt;
    // A bare date means the start of the business day, whereas a date with a time but no zone is
    // read as UTC.
    if (s.size() == 10) return svc::business_day_start_seconds(*day) * 1000;
    // Position 10 exists here: parse_day accepted ten characters, and a length of exactly ten has
    // already returned.
    if (s[10] != 'T' && s[10] != ' ') return std::nullopt;
    auto hh = read_uint(s, 11, 2), mi = read_uint(s, 14, 2);
    // Both reads check their own bounds, and the minute needs 16 characters, so s[13] is reached
    // only when it exists.
    if (!hh || !mi || s.size() < 16 || s[13] != ':' || *hh > 23 || *mi > 59) return std::nullopt;
    std::size_t i = 16;
    unsigned sec = 0, milli = 0;
    if (i < s.size() && s[i] == ':') {
        // Seconds are optional, but a colon after the minute demands two digits. A leap second
        // written as 60 is refused.
        auto ss = read_uint(s, i + 1, 2);
        if (!ss || *ss > 59) return std::nullopt;
        sec = *ss;
        i += 3;
        if (i < s.size() && s[i] == '.') {
            ++i;
            unsigned digits = 0;
            while (i < s.size() && is_digit(s[i])) {
                // Digits after the third are consumed but ignored, so .123456 is cut to 123 ms and
                // not rounded.
                if (digits < 3) milli = milli * 10 + static_cast<unsigned>(s[i] - '0');
                ++digits;
                ++i;
            }
            if (digits == 0) return std::nullopt;
            // Pads short fractions to three places: .5 becomes 500 and .05 becomes 50.
            for (unsigned k = digits; k < 3; ++k) milli *= 10;
        }
    }
    std::int64_t offset = 0;
    if (i < s.size()) {
        // Z is accepted only as the final character, so text after it is refused.
        if (s[i] == 'Z' && i + 1 == s.size()) {
            // UTC
        } else if ((s[i] == '+' || s[i] == '-') && s.size() == i + 6 && s[i + 3] == ':') {
            auto oh = read_uint(s, i + 1, 2), om = read_uint(s, i + 4, 2);
            if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
            offset = (*oh * 3600 + *om * 60) * (s[i] == '+' ? 1 : -1);
        } else {
            return std::nullopt;
        }
    }
    const std::int64_t secs = *day * 86400 + *hh * 3600 + *mi * 60 + sec - offset;
    return secs * 1000 + milli;
}

std::optional<Cooldown> rebind_cooldown(std::string_view rebind_at, std::int64_t today) {
    auto d = parse_day(rebind_at);
    // An unreadable date gives no cool-down at all, which account_json shows by leaving both keys
    // out.
    if (!d) return std::nullopt;
    const std::int64_t until = *d + kRebindCooldownDays;
    // The days left never go below zero: three days before the end gives 3, while the end day and
    // every later day give 0.
    return Cooldown{format_day(until), std::max<std::int64_t>(0, until - today)};
}

// ---- attribute values ----

bool attribute_value_empty(const boost::json::value& v) {
    // Blank text and an empty array count as empty, but 0 and false are real values and do not.
    if (v.is_null()) return true;
    if (v.is_string()) return trim(v.get_string()).empty();
    if (v.is_array()) return v.get_array().empty();
    return false;
}

// Gives nullopt when the value is acceptable and otherwise a message naming the attribute. A null
// passes for every type because it means that there is no value. stored is what the account held
// before and may be null; it matters only for disabled options.
std::optional<std::string> check_attribute_value(const AttributeDef& def, const boost::json::value& v,
                                                 const boost::json::value* stored) {
    if (v.is_null()) return std::nullopt;
    const std::string bad = fmt::format("{}格式不正确", def.label);
    const std::string& t = def.value_type;
    auto option_ok = [&](std::string_view id) {
        for (const auto& o : def.options) {
            if (o.id != id) continue;
            if (o.enabled) return true;
            // A disabled option stays valid only where the account already holds it.
            if (!stored) return false;
            // The stored value may be one id or a list of ids, so both shapes are searched.
            if (stored->is_string()) return stored->get_string() == id;
            if (stored->is_array())
                for (const auto& x : stored->get_array())
                    if (x.is_string() && x.get_string() == id) return true;
            return false;
        }
        return false;
    };
    if (t == "string") {
        if (!v.is_string()) return bad;
        // Limits count characters, not bytes, so a Chinese character counts once.
        const std::size_t n = utf8_length(v.get_string());
        // An empty text skips the minimum, which lets an optional field be cleared.
        if (def.min_length && n > 0 && static_cast<std::int64_t>(n) < *def.min_length)
            return fmt::format("{}至少{}个字符", def.label, *def.min_length);
        if (def.max_length && static_cast<std::int64_t>(n) > *def.max_length)
            return fmt::format("{}最多{}个字符", def.label, *def.max_length);
        return std::nullopt;
    }
    if (t == "number") {
        if (!v.is_number()) return bad;
        const double x = v.to_number<double>();
        // Must come before the comparisons below, since NaN would slip past both limits.
        if (!std::isfinite(x)) return bad;
        if (def.integer && std::floor(x) != x) return fmt::format("{}必须是整数", def.label);
        if (def.min && x < *def.min) return fmt::format("{}不能小于{}", def.label, number_text(*def.min));
        if (def.max && x > *def.max) return fmt::format("{}不能大于{}", def.label, number_text(*def.max));
        return std::nullopt;
    }
    if (t == "boolean") return v.is_bool() ? std::nullopt : std::optional<std::string>(bad);
    if (t == "option") {
        if (!v.is_string()) return bad;
        // An empty string means that no option was chosen, so it is not looked up.
        if (v.get_string().empty()) return std::nullopt;
        return option_ok(v.get_string()) ? std::nullopt
                                         : std::optional<std::string>(fmt::format("{}的选项无效", def.label));
    }
    if (t == "option_list") {
        if (!v.is_array()) return bad;
        // One bad entry refuses the whole list, while an empty list passes.
        for (const auto& x : v.get_array())
            if (!x.is_string() || !option_ok(x.get_string())) return fmt::format("{}的选项无效", def.label);
        return std::nullopt;
    }
    if (t == "datetime") {
        if (!v.is_string()) return bad;
        if (v.get_string().empty()) return std::nullopt;
        // The parser also accepts a bare date of ten characters; the length test refuses it
        // because this type needs a time of day.
        return parse_instant_millis(v.get_string()) && v.get_string().size() > 10 ? std::nullopt
                                                                                  : std::optional<std::string>(bad);
    }
    if (t == "image") {
        if (!v.is_array()) return bad;
        if (v.get_array().size() > 9) return fmt::format("{}最多9张图片", def.label);
        // Checks only the shape of the ids: each must be a non-empty string. Whether such a
        // picture exists is not tested here.
        for (const auto& x : v.get_array())
            if (!x.is_string() || x.get_string().empty()) return bad;
        return std::nullopt;
    }
    // A value type not handled above refuses every value except null, so a new type needs its own
    // branch first.
    return bad;
}

}  // namespace orv::accounts
