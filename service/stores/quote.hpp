// A store's distribution settings and the store quote derived from an
// account's quote. Pure functions: no database, no floating point.
#pragma once

#include <boost/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv::stores {

namespace json = boost::json;

struct PriceRange {
    long long min_cents = 0;
    std::optional<long long> max_cents;  // none: no upper bound
    long long ratio = 100;               // percent
    long long markup_cents = 0;
};

struct Window {
    std::string start = "09:00", end = "22:00";
};

struct Distribution {
    long long ratio = 100;
    long long markup_cents = 0;
    std::vector<PriceRange> price_ranges;
    long long list_delay_minutes = 0;
    long long interval_seconds = 3;
    bool push_enabled = true;
    bool renovate_enabled = false;
    long long renovate_after_days = 7;
    long long renovate_daily_limit = 100;
    std::vector<std::string> renovate_game_ids;
    std::vector<Window> renovate_windows{Window{}};

    // The wire form ("12.50", "-5.00", "" for an open upper bound).
    json::object to_json() const;
};

// "12.5" -> 1250, "-5" -> -500; nullopt unless an optional minus (when
// `allow_negative`), 1 to 8 digits and up to 2 decimals.
std::optional<long long> parse_amount(std::string_view text, bool allow_negative);
// 1250 -> "12.50", -500 -> "-5.00".
std::string amount_text(long long cents);

// Reads a stored (already normalised) distribution; missing fields take the
// defaults. Never throws: a broken value gives the defaults.
Distribution distribution_from_json(const json::value& v);

// The store quote in cents for an account quote, or nullopt when there is
// none to list at: no account quote, or a result of 0.00 or less.
// The first range in list order holding the quote (both bounds inclusive)
// applies, else the default ratio and markup; q × ratio / 100 is rounded half up.
std::optional<long long> store_quote(const Distribution& d, std::optional<long long> account_quote_cents);
// The same before the "no quote at or below zero" rule (for messages).
long long raw_store_quote(const Distribution& d, long long account_quote_cents);

}  // namespace orv::stores
