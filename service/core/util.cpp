/*
 * Converts between plain values and their text: instants, Shanghai business days, money, search
 * patterns, UTF-8 and JSON. Instants travel as UTC milliseconds between parse_iso and iso_utc, and
 * the business-day functions build on both by way of a day number. Search text passes filter_text
 * before like_escape, while trimming, counting and the identifier check step through text with
 * next_code_point. Malformed times, days and amounts give an empty optional; search text that is
 * too long is answered through bad_request instead. The functions keep no state of their own
 * between calls.
 */
#include "core/util.hpp"

#include "core/contract.gen.hpp"
#include "core/errors.hpp"

#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <ctime>

#include <fmt/format.h>

#include <cmath>

namespace orv::svc {

// ------------------------------------------------------------------ time

std::string iso_utc(Clock::time_point t) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    // Rounds down, not towards zero, so the milliseconds stay within 0 to 999 before 1970 too: -1
    // ms becomes second -1 and 999 ms, printed as 23:59:59.999.
    std::time_t secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
    int milli = static_cast<int>(ms - static_cast<long long>(secs) * 1000);
    std::tm tm{};
    // Fills the caller's struct, where gmtime would share a static one between threads.
    gmtime_r(&secs, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, milli);
}

std::string now_iso() { return iso_utc(Clock::now()); }

long long unix_seconds(Clock::time_point t) {
    // Rounds towards zero, so half a second before 1970 gives 0; business_day therefore does its
    // own rounding down.
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

namespace {
// Reads exactly n digits. The length is checked first, so callers may ask past the end, and `out`
// is left alone on failure.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
        v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
}
// Gives the days since 1970-01-01 in the Gregorian calendar, negative before it. The year is taken
// to start in March, which puts the leap day at its end.
long long days_from_civil(int y, unsigned m, unsigned d) {
    y -= m <= 2;
    // An era is 400 years, or 146097 days; the adjustment rounds down for negative years.
    const int era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Days before the month, counted from March: April is month 1, and (153 + 2) / 5 = 31. Adding
    // -3 to an unsigned value wraps round to the right result.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 is the number of days from 0000-03-01 to 1970-01-01.
    return static_cast<long long>(era) * 146097 + static_cast<long long>(doe) - 719468;
}
}  // namespace

std::optional<Clock::time_point> parse_iso(std::string_view s) {
    int y, mo, d, h = 0, mi = 0, se = 0;
    // The length test stands before the single characters are read, so short input never indexes
    // past the end.
    if (!digits(s, 0, 4, y) || s.size() < 10 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
        !digits(s, 8, 2, d))
        return std::nullopt;
    if (mo < 1 || mo > 12 || d < 1 || d > 31) return std::nullopt;
    std::size_t p = 10;
    long long ms = 0;
    int offset_min = 0;
    if (p < s.size()) {
        if (s[p] != 'T' && s[p] != ' ') return std::nullopt;
        ++p;
        // `p` stands on the hour; the bound is checked before the colon is read. Seconds and a
        // fraction may follow but are not required.
        if (!digits(s, p, 2, h) || p + 2 >= s.size() || s[p + 2] != ':' || !digits(s, p + 3, 2, mi))
            return std::nullopt;
        p += 5;
        if (p < s.size() && s[p] == ':') {
            if (!digits(s, p + 1, 2, se)) return std::nullopt;
            p += 3;
        }
        if (p < s.size() && s[p] == '.') {
            ++p;
            int n = 0;
            long long frac = 0;
            while (p < s.size() && std::isdigit(static_cast<unsigned char>(s[p]))) {
                // Digits after the third are read but dropped, so .1239 counts as 123 ms.
                if (n < 3) frac = frac * 10 + (s[p] - '0');
                ++n;
                ++p;
            }
            if (n == 0) return std::nullopt;
            // Fills up to milliseconds: .5 becomes 500.
            for (int k = n; k < 3; ++k) frac *= 10;
            ms = frac;
        }
        if (p >= s.size()) return std::nullopt;  // an instant needs a zone
        if (s[p] == 'Z' || s[p] == 'z') {
            ++p;
        } else if (s[p] == '+' || s[p] == '-') {
            int oh, om;
            int sign = s[p] == '-' ? -1 : 1;
            if (!digits(s, p + 1, 2, oh)) return std::nullopt;
            std::size_t q = p + 3;
            // The colon is optional, so +08:00 and +0800 mean the same.
            if (q < s.size() && s[q] == ':') ++q;
            if (!digits(s, q, 2, om)) return std::nullopt;
            offset_min = sign * (oh * 60 + om);
            p = q + 2;
        } else {
            return std::nullopt;
        }
        if (p != s.size()) return std::nullopt;
    } else {
        return std::nullopt;
    }
    // Second 60 is let through for leap seconds and comes out as the first second of the next
    // minute.
    if (h > 23 || mi > 59 || se > 60) return std::nullopt;
    long long days = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
    // The offset is subtracted because a local clock at +08:00 is ahead: 18:00 is 1080 minutes,
    // less 480 gives 600, or 10:00 UTC.
    long long total_ms = ((days * 24 + h) * 60 + mi - offset_min) * 60'000LL + se * 1000LL + ms;
    return Clock::time_point(std::chrono::milliseconds(total_ms));
}

namespace {
constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int64_t kBusinessDayOffset = 8 * 3600;  // Asia/Shanghai, no daylight saving
}  // namespace

std::int64_t business_day_number(std::int64_t unix_seconds) {
    const std::int64_t t = unix_seconds + kBusinessDayOffset;
    // Rounds down for negative values: -1 gives (-1 - 86399) / 86400 = -1, where plain division
    // would give day 0.
    return t >= 0 ? t / kSecondsPerDay : (t - (kSecondsPerDay - 1)) / kSecondsPerDay;
}

// The inverse of business_day_number for a day's first second: day 0 starts at -28800, which is
// 16:00 UTC the evening before.
std::int64_t business_day_start_seconds(std::int64_t day) { return day * kSecondsPerDay - kBusinessDayOffset; }

std::string business_day(Clock::time_point t) {
    const auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
    // The day number is treated as a UTC midnight, so the first ten characters of iso_utc are the
    // Shanghai date.
    const auto midnight_utc = std::chrono::seconds(business_day_number(secs) * kSecondsPerDay);
    return iso_utc(Clock::time_point(midnight_utc)).substr(0, 10);
}

std::optional<Clock::time_point> business_day_start(std::string_view day) {
    // Holds the input to a bare date, since a time is appended before parsing.
    if (day.size() != 10) return std::nullopt;
    auto midnight_utc = parse_iso(std::string(day) + "T00:00:00Z");
    if (!midnight_utc) return std::nullopt;
    // The parsed midnight is a whole number of days, so this division is exact before 1970 as
    // well.
    const Clock::time_point start(
        std::chrono::seconds(business_day_start_seconds(unix_seconds(*midnight_utc) / kSecondsPerDay)));
    // parse_iso lets day 31 through in every month; the round trip refuses "2026-02-30".
    if (business_day(start) != day) return std::nullopt;
    return start;
}

// ------------------------------------------------------------------ ids

std::string new_id() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
    unsigned char r[4];
    randombytes_buf(r, sizeof r);
    // Twelve hex digits of milliseconds come first, so ids sort as text by creation time; within
    // one millisecond the eight random digits decide. The result has 20 characters.
    return fmt::format("{:012x}{:02x}{:02x}{:02x}{:02x}", static_cast<unsigned long long>(ms), r[0], r[1], r[2], r[3]);
}

// ------------------------------------------------------------------ money

std::optional<Money> Money::parse(std::string_view s) {
    if (s.empty() || s.size() > 20) return std::nullopt;
    bool neg = false;
    std::size_t i = 0;
    if (s[0] == '-') {
        neg = true;
        i = 1;
    }
    long long whole = 0;
    std::size_t start = i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
        whole = whole * 10 + (s[i] - '0');
        ++i;
    }
    // At least one digit must stand before the dot, which refuses ".5" and a lone "-".
    if (i == start) return std::nullopt;
    long long frac = 0;
    int fd = 0;
    if (i < s.size()) {
        if (s[i] != '.') return std::nullopt;
        ++i;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
            // Refuses a third decimal, so no amount is silently rounded.
            if (fd >= 2) return std::nullopt;
            frac = frac * 10 + (s[i] - '0');
            ++fd;
            ++i;
        }
        if (fd == 0 || i != s.size()) return std::nullopt;
    }
    // One decimal means tens of cents: 12.5 reads 5, which becomes 50, for 1250 cents in all.
    if (fd == 1) frac *= 10;
    long long c = whole * 100 + frac;
    // The sign is applied to the finished sum, so -3.05 gives -(300 + 5) and not -300 + 5.
    return from_cents(neg ? -c : c);
}

std::string Money::str() const {
    long long a = cents_ < 0 ? -cents_ : cents_;
    // The sign is written apart from the digits: -5 cents has 0 whole units, which could not carry
    // it, and prints as -0.05.
    return fmt::format("{}{}.{:02}", cents_ < 0 ? "-" : "", a / 100, a % 100);
}

// ------------------------------------------------------------------ LIKE

std::string like_escape(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 4);
    for (char c : s) {
        // The three characters are ASCII and so cannot turn up inside a longer UTF-8 sequence. The
        // statement must name the backslash in its ESCAPE clause.
        if (c == '%' || c == '_' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

std::string_view filter_text(std::string_view s) {
    // Longer search text finds nothing useful and makes the pattern costly (SQLite refuses long ones).
    if (utf8_length(s) > contract::kFilterTextMax)
        bad_request(fmt::format("搜索内容最多{}个字符", contract::kFilterTextMax), "FILTER_TOO_LONG");
    return s;
}

// The length is checked before escaping, so added backslashes do not count towards the limit.
std::string like_contains(std::string_view s) { return "%" + like_escape(filter_text(s)) + "%"; }

// ------------------------------------------------------------------ text

char32_t next_code_point(std::string_view s, std::size_t& i) {
    // Needs i < s.size(). Moves `i` past one character; on a malformed one it moves a single byte
    // and returns U+FFFD, so loops that call it always get ahead. Overlong forms pass here and are
    // left to valid_utf8.
    auto b = static_cast<unsigned char>(s[i]);
    int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) {
        ++i;
        return 0xFFFD;
    }
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k < len; ++k) {
        auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        // Each following byte adds six bits: E5 AD 97 builds 5, then 16D, then 5B57.
        cp = (cp << 6) | (c & 0x3F);
    }
    i += len;
    return cp;
}

bool is_white_space(char32_t c) {
    // The same characters that JavaScript's trim removes, so U+0085 is not among them.
    return c == 0x20 || (c >= 0x09 && c <= 0x0D) || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

std::string trim(std::string_view s) {
    std::size_t start = 0, end = 0, i = 0;
    bool seen = false;
    while (i < s.size()) {
        std::size_t at = i;
        char32_t cp = next_code_point(s, i);
        if (is_white_space(cp)) continue;
        if (!seen) start = at;
        seen = true;
        // Moves on only after a character that is not white space, so spaces between words stay
        // and trailing ones fall away.
        end = i;
    }
    return seen ? std::string(s.substr(start, end - start)) : std::string();
}

std::size_t utf8_length(std::string_view s) {
    std::size_t n = 0;
    // Each malformed byte that next_code_point steps over counts as one character.
    for (std::size_t i = 0; i < s.size(); ++n) next_code_point(s, i);
    return n;
}

// Well-formed UTF-8 as PostgreSQL accepts it: no overlong forms, no surrogates,
// nothing above U+10FFFF.
bool valid_utf8(std::string_view s) {
    auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char c = at(i);
        if (c < 0x80) {
            ++i;
            continue;
        }
        // The number of bytes after the first. The narrower ranges below shut out overlong forms
        // after E0 and F0, surrogates after ED and values above U+10FFFF after F4.
        std::size_t n;
        unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
        if (c >= 0xC2 && c <= 0xDF)
            n = 1;
        else if (c == 0xE0)
            n = 2, lo = 0xA0;
        else if (c == 0xED)
            n = 2, hi = 0x9F;
        else if (c >= 0xE1 && c <= 0xEF)
            n = 2;
        else if (c == 0xF0)
            n = 3, lo = 0x90;
        else if (c == 0xF4)
            n = 3, hi = 0x8F;
        else if (c >= 0xF1 && c <= 0xF3)
            n = 3;
        else
            return false;
        // i + n is the last byte of the sequence, so a text cut off in the middle is refused
        // before it is read.
        if (i + n >= s.size()) return false;
        if (at(i + 1) < lo || at(i + 1) > hi) return false;
        for (std::size_t k = 2; k <= n; ++k)
            if ((at(i + k) & 0xC0) != 0x80) return false;
        i += n + 1;
    }
    return true;
}

bool is_identifier(std::string_view s) {
    // Checked first, so that a U+FFFD met further down is really in the text and not a sign of
    // broken bytes.
    if (s.empty() || !valid_utf8(s)) return false;
    bool dots_only = true;
    for (std::size_t i = 0; i < s.size();) {
        char32_t c = next_code_point(s, i);
        if (c != '.') dots_only = false;
        if (c == '/' || c == '\\' || c == '<' || c == '>') return false;
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;  // controls
        if (c != 0x20 && is_white_space(c)) return false;        // tabs, line breaks, wide spaces
        if (c == 0xAD || c == 0x61C || c == 0x180E || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
            (c >= 0x2060 && c <= 0x206F) || (c >= 0xFFF9 && c <= 0xFFFB) || (c >= 0xE0000 && c <= 0xE007F))
            return false;  // invisible format characters
        if ((c >= 0xD800 && c <= 0xF8FF) || c >= 0xF0000 || c == 0xFFFD || c == 0xFFFE || c == 0xFFFF)
            return false;  // surrogates, private use, replacement, non-characters
    }
    // Names made of dots alone, such as "." and "..", are refused because they mean folders in a
    // path.
    return !dots_only;
}

std::string_view utf8_prefix(std::string_view s, std::size_t max_bytes) {
    if (s.size() <= max_bytes) return s;
    // s[end] is the first byte to be cut. While it continues a character the cut moves back to
    // that character's first byte, so a three-byte character with a limit of 2 gives an empty
    // result.
    std::size_t end = max_bytes;
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    return s.substr(0, end);
}

namespace {
bool has_double(const json::value& v) {
    switch (v.kind()) {
        case json::kind::double_: return true;
        case json::kind::array:
            for (const auto& e : v.get_array())
                if (has_double(e)) return true;
            return false;
        case json::kind::object:
            for (const auto& e : v.get_object())
                if (has_double(e.value())) return true;
            return false;
        default: return false;
    }
}

// Writes doubles itself, in fmt's shortest form that reads back the same, and walks arrays and
// objects to reach them. Other values go to the library.
void write_json(const json::value& v, std::string& out) {
    switch (v.kind()) {
        case json::kind::double_: {
            double d = v.get_double();
            // JSON has no way to write infinity or NaN.
            if (!std::isfinite(d))
                out += "null";
            else if (d == 0)
                out += '0';  // also -0
            else
                out += fmt::format("{}", d);
            break;
        }
        case json::kind::array: {
            out += '[';
            bool first = true;
            for (const auto& e : v.get_array()) {
                if (!first) out += ',';
                first = false;
                write_json(e, out);
            }
            out += ']';
            break;
        }
        case json::kind::object: {
            out += '{';
            bool first = true;
            for (const auto& e : v.get_object()) {
                if (!first) out += ',';
                first = false;
                // Keys go through the library to be quoted and escaped.
                out += json::serialize(json::string_view(e.key()));
                out += ':';
                write_json(e.value(), out);
            }
            out += '}';
            break;
        }
        default: out += json::serialize(v);
    }
}
}  // namespace

std::string serialize_json(const json::value& v) {
    // A value without doubles needs no special form and goes straight to the library.
    if (!has_double(v)) return json::serialize(v);
    std::string out;
    write_json(v, out);
    return out;
}

json::object paged(json::array items, long long total) {
    json::object o;
    o["items"] = std::move(items);
    // Given by the caller, not counted from `items`, so a page may hold fewer entries than the
    // total.
    o["total"] = total;
    return o;
}

}  // namespace orv::svc
