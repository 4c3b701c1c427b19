// Pure rules of the batch change: the price change (set, add, percent) and the
// tag change (add, remove, set). Nothing here touches the database.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace orv::accounts {

struct PriceChange {
    std::string mode;      // set | add | percent
    std::int64_t cents = 0;  // the value in hundredths (a percentage of "12.5" is 1250)
};

// Highest price an account may carry: 9,999,999,999.99.
inline constexpr std::int64_t kMaxPriceCents = 999'999'999'999;

// Reads the mode and the decimal value text (nothing when absent); the Chinese
// refusal otherwise.
std::variant<PriceChange, std::string> parse_price_change(const std::string& mode,
                                                          const std::optional<std::string>& value);

// The new price of an account with `price` (nothing = no price yet), or the
// refusal for this account. Percentages round half-up to cents, exactly.
std::variant<std::int64_t, std::string> apply_price_change(const PriceChange& c, std::optional<std::int64_t> price);

// The account's tags after the change: `add` appends the new ones after the
// existing ones, `remove` takes them out, `set` replaces.
std::vector<std::string> apply_tag_change(const std::string& mode, const std::vector<std::string>& current,
                                          const std::vector<std::string>& ids);

}  // namespace orv::accounts
