// Filters the order lists share: the keyword over the account and one order column, and a
// comma-separated status choice checked against the list's states.
#pragma once

#include "core/context.hpp"

#include <span>
#include <string>
#include <vector>

namespace orv::trading {

// Adds "the keyword (case-insensitive) is in the account's number, title or UID, or in
// `order_column`" when `keyword` is not blank.
void keyword_filter(std::string& where, std::vector<svc::Param>& params, const std::optional<std::string>& keyword,
                    const std::string& order_column);

// Adds "`column` is one of the picked states" for the known states named in `value` (unknown
// names are ignored; nothing known picked adds nothing).
void status_filter(std::string& where, std::vector<svc::Param>& params, const std::optional<std::string>& value,
                   const std::string& column, std::span<const char* const> states);

}  // namespace orv::trading
