// Small helpers shared by all areas: time, ids, money, LIKE escaping, JSON
// body reading with unknown-field refusal, paging and sorting.
#pragma once

#include <boost/json.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace orv::svc {

namespace json = boost::json;

// ------------------------------------------------------------------ time
// Storage form: UTC, ISO-8601 with milliseconds, "2026-12-17T10:00:00.000Z".
// Such strings sort in time order, so they can be compared in SQL.
using Clock = std::chrono::system_clock;
std::string iso_utc(Clock::time_point t);
std::string now_iso();
// Parses ISO-8601 instants ("...Z" or with an offset, optional fraction);
// nullopt when malformed.
std::optional<Clock::time_point> parse_iso(std::string_view s);
// Business day (Asia/Shanghai, UTC+8, no daylight saving). It comes in two
// forms on the one rule: text "YYYY-MM-DD" and a day number (days since
// 1970-01-01), for arithmetic over days and instants in Unix seconds.
std::string business_day(Clock::time_point t);
// Start of a Shanghai business day "YYYY-MM-DD" as an instant.
std::optional<Clock::time_point> business_day_start(std::string_view day);
// Day number of the business day of an instant given in Unix seconds.
std::int64_t business_day_number(std::int64_t unix_seconds);
// Unix seconds of 00:00 Asia/Shanghai on day number `day`.
std::int64_t business_day_start_seconds(std::int64_t day);
long long unix_seconds(Clock::time_point t);

// ------------------------------------------------------------------ ids
// Time-ordered unique id: 12 hex digits of milliseconds + 8 random hex digits.
std::string new_id();

// ------------------------------------------------------------------ money
// Decimal money with two decimals, held as integer cents. The wire form is a
// decimal string with at most two decimals ("12", "12.5", "-3.05").
class Money {
public:
    Money() = default;
    static Money from_cents(long long c) {
        Money m;
        m.cents_ = c;
        return m;
    }
    // nullopt when not a decimal with at most two decimals.
    static std::optional<Money> parse(std::string_view s);
    long long cents() const { return cents_; }
    std::string str() const;  // always two decimals: "12.50"
    Money operator+(Money o) const { return from_cents(cents_ + o.cents_); }
    Money operator-(Money o) const { return from_cents(cents_ - o.cents_); }
    auto operator<=>(const Money&) const = default;

private:
    long long cents_ = 0;
};

// ------------------------------------------------------------------ LIKE
// Pattern for `col LIKE ? ESCAPE '\'` matching `s` anywhere: "%" + escaped + "%".
// Every free-text filter of a list goes through it: text longer than the
// vocabulary's filterText limit (100 characters) is a 400 FILTER_TOO_LONG.
std::string like_contains(std::string_view s);
// `s` itself, after that length check (for patterns built otherwise).
std::string_view filter_text(std::string_view s);
// Escapes %, _ and \ only.
std::string like_escape(std::string_view s);

// ------------------------------------------------------------------ text
// Removes leading and trailing white space as the interface does (ASCII
// spaces and controls, U+00A0, U+3000 and the other Unicode spaces, U+FEFF).
std::string trim(std::string_view s);
bool is_white_space(char32_t c);
// Number of Unicode code points of UTF-8 text (an invalid byte counts as one).
std::size_t utf8_length(std::string_view s);
bool valid_utf8(std::string_view s);
// Decodes the code point at `i` and advances past it; invalid bytes come back as U+FFFD.
char32_t next_code_point(std::string_view s, std::size_t& i);
// A user-chosen identifier that records store and addresses carry (already
// trimmed): valid UTF-8 of visible characters and ordinary spaces only - no
// control or format characters, no other white space, no private-use or
// replacement characters -, none of / \ < >, and not dots alone ("." "..").
bool is_identifier(std::string_view s);
// At most max_bytes of s, never cutting a character in two.
std::string_view utf8_prefix(std::string_view s, std::size_t max_bytes);

// ------------------------------------------------------------------ JSON answers
// Serialises an answer. Numbers read as people expect: doubles in their
// shortest form without an exponent where one is not needed (0, 12.5, 1e+21),
// non-finite ones as null. Boost.JSON alone would write 0E0 and 1.25E1.
std::string serialize_json(const json::value& v);

// ------------------------------------------------------------------ paging
struct Paging {
    bool given = false;  // page or pageSize was in the query
    long long page = 1;
    long long page_size = 20;
    long long offset() const { return (page - 1) * page_size; }
    long long limit() const { return page_size; }
};

// {items, total}
json::object paged(json::array items, long long total);

}  // namespace orv::svc
