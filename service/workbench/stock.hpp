// What the workbench counts as stock (the snapshot and the to-dos read it alike).
#pragma once

#include "core/db.hpp"

#include <string>

namespace orv::workbench {

// An account in stock: stocked, not void, not returned to its owner, and
// waiting, listed or reserved; accounts in after-sale are left out. Alias `a`.
inline constexpr const char* kInStock =
    "a.stocked_at IS NOT NULL AND a.status IN ('待上架', '已上架', '出售中') AND a.account_status IN ('正常', "
    "'问题号') AND COALESCE(a.recovery_status, '') <> '已退还'";

// Stock days older than this many days before today are "aged".
inline constexpr int kAgedDays = 30;

struct StockAge {
    long long count = 0;
    long long cost_cents = 0;  // known costs
};
// Accounts in stock whose stock day is more than kAgedDays before today (all games).
StockAge aged_stock(svc::Tx& tx, const std::string& tenant, const std::string& game_id = "");
// The first instant (unix seconds) whose stock day is not aged.
long long aged_before_seconds();

}  // namespace orv::workbench
