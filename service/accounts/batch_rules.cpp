/*
 * Computes the new price or tag list of an account from plain values, using integers throughout so
 * that no binary fraction enters a price. A change is first parsed from text into hundredths, then
 * applied to each account in turn. Parsing refuses what is wrong for the whole request, while
 * applying refuses what only the account's current price can show. Refusals come back as the
 * string alternative of the variant, so callers must test for it before taking the value.
 */
#include "accounts/batch_rules.hpp"

#include <algorithm>

namespace orv::accounts {

namespace {

// "-12.5" -> -1250; at most ten integer digits and two decimals.
std::optional<std::int64_t> parse_signed_cents(const std::string& text) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    std::int64_t whole = 0;
    std::size_t digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        whole = whole * 10 + (text[i++] - '0');
        if (++digits > 10) return std::nullopt;
    }
    // At least one digit must precede the point, so ".5" is refused.
    if (digits == 0) return std::nullopt;
    std::int64_t fraction = 0;
    if (i < text.size() && text[i] == '.') {
        ++i;
        std::size_t decimals = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            fraction = fraction * 10 + (text[i++] - '0');
            ++decimals;
        }
        if (decimals == 0 || decimals > 2) return std::nullopt;
        // In "12.5" the fraction is read as 5 and must count as 50 hundredths, giving 1250.
        if (decimals == 1) fraction *= 10;
    }
    // Anything left over, such as a space or a unit, refuses the whole text.
    if (i != text.size()) return std::nullopt;
    const std::int64_t cents = whole * 100 + fraction;
    return negative ? -cents : cents;
}

}  // namespace

std::variant<PriceChange, std::string> parse_price_change(const std::string& mode,
                                                          const std::optional<std::string>& value) {
    if (mode != "set" && mode != "add" && mode != "percent") return std::string("改价方式无效");
    if (!value || value->empty()) return std::string("请填写数值");
    auto cents = parse_signed_cents(*value);
    if (!cents) return std::string("数值格式不正确，最多两位小数");
    if (mode == "set" && *cents < 0) return std::string("统一设为的报价不能小于 0");
    // The bounds are in hundredths of a percent: -100 brings the price to 0, 1000 multiplies it by
    // 11.
    if (mode == "percent" && (*cents < -10000 || *cents > 100000)) return std::string("百分比需在 -100 到 1000 之间");
    return PriceChange{mode, *cents};
}

std::variant<std::int64_t, std::string> apply_price_change(const PriceChange& c, std::optional<std::int64_t> price) {
    std::int64_t next = 0;
    if (c.mode == "set") {
        next = c.cents;
    } else {
        if (!price) return std::string("该账号还没有报价，不能加减或按百分比改价");
        if (c.mode == "add") {
            next = *price + c.cents;
        } else {
            // price × (100 + p) ÷ 100 with p in hundredths: price × (10000 + cents) ÷ 10000.
            const std::int64_t scaled = *price * (10000 + c.cents);
            // Adding half the divisor rounds: 50 cents plus 1% is 505000, then 510000 / 10000 =
            // 51. A price within kMaxPriceCents times at most 110000 fits in 64 bits.
            next = scaled >= 0 ? (scaled + 5000) / 10000 : -((-scaled + 5000) / 10000);
        }
    }
    if (next < 0) return std::string("调整后的报价不能小于 0");
    if (next > kMaxPriceCents) return std::string("调整后的报价超出上限");
    return next;
}

std::vector<std::string> apply_tag_change(const std::string& mode, const std::vector<std::string>& current,
                                          const std::vector<std::string>& ids) {
    if (mode == "set") return ids;
    std::vector<std::string> out;
    if (mode == "remove") {
        for (const auto& t : current)
            if (std::find(ids.begin(), ids.end(), t) == ids.end()) out.push_back(t);
        return out;
    }
    out = current;
    // Searching the growing list also drops repeats within ids: a, b plus b, c, c gives a, b, c.
    for (const auto& t : ids)
        if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
    return out;
}

}  // namespace orv::accounts
