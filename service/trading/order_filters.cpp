/*
 * Each filter appends an AND condition to the caller's WHERE text and pushes its values to the
 * parameter list in the same step, so placeholders and values stay in the same order. The text
 * must already hold a condition, and column names are pasted in as SQL while request values are
 * bound.
 */
#include "trading/order_filters.hpp"

#include "core/internal.hpp"

#include <algorithm>
#include <cctype>

namespace orv::trading {

void keyword_filter(std::string& where, std::vector<svc::Param>& params, const std::optional<std::string>& keyword,
                    const std::string& order_column) {
    if (!keyword) return;
    std::string kw = svc::trim(*keyword);
    if (kw.empty()) return;
    std::string lower;
    for (char ch : kw) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::string pat = svc::like_contains(lower);
    where += " AND (LOWER(a.number) LIKE ? ESCAPE '\\' OR LOWER(" + order_column +
             ") LIKE ? ESCAPE '\\' OR LOWER(a.product_title) LIKE ? ESCAPE '\\' OR LOWER(a.uid) LIKE ? ESCAPE '\\')";
    // One value for each of the four LIKE placeholders above.
    for (int i = 0; i < 4; ++i) params.emplace_back(pat);
}

void status_filter(std::string& where, std::vector<svc::Param>& params, const std::optional<std::string>& value,
                   const std::string& column, std::span<const char* const> states) {
    if (!value || value->empty()) return;
    std::vector<std::string> picked;
    std::size_t at = 0;
    for (;;) {
        auto comma = value->find(',', at);
        std::string w = svc::trim(value->substr(at, comma == std::string::npos ? std::string::npos : comma - at));
        // Keeping each known state once means "已完成, x,已完成" gives a single placeholder; the list's
        // order follows the request.
        for (const char* s : states)
            if (w == s && std::find(picked.begin(), picked.end(), w) == picked.end()) picked.push_back(w);
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    if (picked.empty()) return;
    where += " AND " + column + " IN (";
    for (std::size_t i = 0; i < picked.size(); ++i) {
        where += i ? ", ?" : "?";
        params.emplace_back(picked[i]);
    }
    where += ")";
}

}  // namespace orv::trading
