// Cost confidentiality: the one function that takes cost figures out of a statistics
// answer for a caller without `account.cost`. Every answer and every workbook passes it.
//
// The cost list is the contract's costFieldKeys plus the recovery-order amounts
// (recoveryUnsettled, recoveryPaid, recoveryPayable), which derive from the cost.
#pragma once

#include <boost/json.hpp>

#include <string_view>

namespace orv::statistics {

// A table member that marks a whole table as a cost dimension (removed without the cost).
inline constexpr std::string_view kCostDimension = "costDimension";

bool is_cost_key(std::string_view key);

// With `has_cost` false: removes every object member whose key is a cost key (report and
// total fields, sale fields, `stockCost` of snapshots), every array element that is an
// object whose `key` or `id` is a cost key (cards, table columns, the lines of list
// tables) and every object marked `costDimension` (whole tables). Either way the
// `costDimension` markers themselves are removed.
void strip_cost(boost::json::value& answer, bool has_cost);

}  // namespace orv::statistics
