// Store quotes: exact integer cents, half-up rounding.
#include "stores/quote.hpp"

#include <fmt/format.h>

namespace orv::stores {

namespace {

// Gives the fallback for a missing key and for a value that is not a JSON integer: 90.0 or "90" is
// not converted.
long long int_of(const json::object& o, std::string_view key, long long fallback) {
    auto it = o.find(key);
    if (it == o.end()) return fallback;
    if (it->value().is_int64()) return it->value().get_int64();
    if (it->value().is_uint64()) return static_cast<long long>(it->value().get_uint64());
    return fallback;
}

// A value that is not a string reads as empty. Amounts therefore have to be stored as text: a
// markup written as the number 5 is not picked up.
std::string text_of(const json::object& o, std::string_view key) {
    auto it = o.find(key);
    if (it == o.end() || !it->value().is_string()) return {};
    return std::string(it->value().get_string());
}

bool bool_of(const json::object& o, std::string_view key, bool fallback) {
    auto it = o.find(key);
    if (it == o.end() || !it->value().is_bool()) return fallback;
    return it->value().get_bool();
}

// q × ratio / 100, half up (q and ratio are never negative here).
long long scaled(long long q, long long ratio) {
    // Adding 50 before the integer division does the rounding: 12345 cents at 90 percent give
    // 1111050, then 1111100 / 100 = 11111, where the exact value is 11110.5.
    long long p = q * ratio;
    if (p >= 0) return (p + 50) / 100;
    return -((-p + 50) / 100);
}

}  // namespace

// Takes one to eight digits, optionally followed by a point and one or two decimals, and returns
// cents. ".5", "5.", "+5" and text with spaces give nullopt. A minus sign is accepted only if the
// caller allows it, as for markups. The digit limit keeps the result far inside the range of long
// long.
std::optional<long long> parse_amount(std::string_view s, bool allow_negative) {
    bool negative = false;
    if (!s.empty() && s.front() == '-') {
        if (!allow_negative) return std::nullopt;
        negative = true;
        s.remove_prefix(1);
    }
    auto dot = s.find('.');
    std::string_view whole = s.substr(0, dot);
    std::string_view frac = dot == std::string_view::npos ? std::string_view{} : s.substr(dot + 1);
    if (whole.empty() || whole.size() > 8) return std::nullopt;
    if (dot != std::string_view::npos && (frac.empty() || frac.size() > 2)) return std::nullopt;
    long long cents = 0;
    for (char c : whole) {
        if (c < '0' || c > '9') return std::nullopt;
        cents = cents * 10 + (c - '0');
    }
    long long f = 0;
    // Always runs twice so that a single decimal is padded: in "12.5" the 5 becomes 50, which
    // gives 1250 cents and not 1205.
    for (std::size_t i = 0; i < 2; ++i) {
        f *= 10;
        if (i < frac.size()) {
            if (frac[i] < '0' || frac[i] > '9') return std::nullopt;
            f += frac[i] - '0';
        }
    }
    cents = cents * 100 + f;
    return negative ? -cents : cents;
}

std::string amount_text(long long cents) {
    bool negative = cents < 0;
    // The sign is split off first, since -5 / 100 is 0 in integer arithmetic and the minus would
    // be lost; -5 prints as "-0.05".
    unsigned long long a = negative ? static_cast<unsigned long long>(-cents) : static_cast<unsigned long long>(cents);
    return fmt::format("{}{}.{:02}", negative ? "-" : "", a / 100, a % 100);
}

// Writes the keys that distribution_from_json() reads, so a key renamed in one has to be renamed
// in the other. Amounts are written as text because the reader accepts no numbers for them.
json::object Distribution::to_json() const {
    json::object o;
    o["ratio"] = ratio;
    o["markup"] = amount_text(markup_cents);
    json::array ranges;
    for (const auto& r : price_ranges) {
        json::object x;
        x["min"] = amount_text(r.min_cents);
        // An empty text stands for a range without an upper limit, and the reader takes it back
        // that way.
        x["max"] = r.max_cents ? amount_text(*r.max_cents) : std::string();
        x["ratio"] = r.ratio;
        x["markup"] = amount_text(r.markup_cents);
        ranges.push_back(std::move(x));
    }
    o["priceRanges"] = std::move(ranges);
    o["listDelayMinutes"] = list_delay_minutes;
    o["intervalSeconds"] = interval_seconds;
    o["pushEnabled"] = push_enabled;
    o["renovateEnabled"] = renovate_enabled;
    o["renovateAfterDays"] = renovate_after_days;
    o["renovateDailyLimit"] = renovate_daily_limit;
    json::array games;
    for (const auto& g : renovate_game_ids) games.emplace_back(g);
    o["renovateGameIds"] = std::move(games);
    json::array windows;
    for (const auto& w : renovate_windows) windows.push_back(json::object{{"start", w.start}, {"end", w.end}});
    o["renovateWindows"] = std::move(windows);
    return o;
}

// Starts from the defaults of Distribution and overwrites only what can be read, so missing keys
// and values of the wrong type leave a default in place and never raise an error.
Distribution distribution_from_json(const json::value& v) {
    Distribution d;
    if (!v.is_object()) return d;
    const auto& o = v.get_object();
    d.ratio = int_of(o, "ratio", d.ratio);
    if (auto m = parse_amount(text_of(o, "markup"), true)) d.markup_cents = *m;
    if (auto it = o.find("priceRanges"); it != o.end() && it->value().is_array()) {
        for (const auto& x : it->value().get_array()) {
            if (!x.is_object()) continue;
            const auto& r = x.get_object();
            PriceRange p;
            auto min = parse_amount(text_of(r, "min"), false);
            // A range without a readable lower limit is skipped; the other ranges keep their
            // order, which matters to raw_store_quote().
            if (!min) continue;
            p.min_cents = *min;
            auto max_text = text_of(r, "max");
            if (!max_text.empty()) p.max_cents = parse_amount(max_text, false);
            // A range without a ratio falls back to 100, leaving the price unscaled, and not to
            // the distribution's general ratio.
            p.ratio = int_of(r, "ratio", 100);
            if (auto m = parse_amount(text_of(r, "markup"), true)) p.markup_cents = *m;
            d.price_ranges.push_back(p);
        }
    }
    d.list_delay_minutes = int_of(o, "listDelayMinutes", d.list_delay_minutes);
    d.interval_seconds = int_of(o, "intervalSeconds", d.interval_seconds);
    d.push_enabled = bool_of(o, "pushEnabled", d.push_enabled);
    d.renovate_enabled = bool_of(o, "renovateEnabled", d.renovate_enabled);
    d.renovate_after_days = int_of(o, "renovateAfterDays", d.renovate_after_days);
    d.renovate_daily_limit = int_of(o, "renovateDailyLimit", d.renovate_daily_limit);
    if (auto it = o.find("renovateGameIds"); it != o.end() && it->value().is_array()) {
        for (const auto& g : it->value().get_array())
            if (g.is_string()) d.renovate_game_ids.emplace_back(g.get_string());
    }
    if (auto it = o.find("renovateWindows"); it != o.end() && it->value().is_array()) {
        std::vector<Window> ws;
        for (const auto& x : it->value().get_array()) {
            if (!x.is_object()) continue;
            ws.push_back({text_of(x.get_object(), "start"), text_of(x.get_object(), "end")});
        }
        // The default windows are replaced only if at least one window object was found, so an
        // empty array keeps them.
        if (!ws.empty()) d.renovate_windows = std::move(ws);
    }
    return d;
}

// The first matching range wins and both limits are inclusive, so a price on a shared limit
// belongs to the earlier range. With 0 to 500.00 at 90 percent plus 10.00, a price of 50000 cents
// gives 45000 + 1000 = 46000. The general ratio and markup apply only if no range matches; they
// are not added on top.
long long raw_store_quote(const Distribution& d, long long q) {
    for (const auto& r : d.price_ranges) {
        if (r.min_cents <= q && (!r.max_cents || q <= *r.max_cents)) return scaled(q, r.ratio) + r.markup_cents;
    }
    return scaled(q, d.ratio) + d.markup_cents;
}

// No price gives no quote. A negative markup can push the result to zero or below, which also
// counts as no quote: 10.00 at 100 percent with a markup of -10.00 returns nullopt, not 0.
std::optional<long long> store_quote(const Distribution& d, std::optional<long long> q) {
    if (!q) return std::nullopt;
    long long v = raw_store_quote(d, *q);
    if (v <= 0) return std::nullopt;
    return v;
}

}  // namespace orv::stores
