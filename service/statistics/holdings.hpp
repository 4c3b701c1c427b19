// When each account was in stock and when it was on sale: `stat_spans`, rebuilt per
// account from its stock start and its state history in the transaction of every change.
//
// In stock: from the stock start (`acquired_at`, else `stocked_at`, else `created_at`)
// while neither void ("作废号") nor sold ("已售出"). On sale: while the flow status is
// "出售中". A span is [started_at, ended_at), ended_at NULL while open.
#pragma once

#include "core/db.hpp"

#include <string>

namespace orv::statistics {

inline constexpr const char* kSpanStock = "stock";
inline constexpr const char* kSpanTransit = "transit";

// Rebuilds one account's spans (nothing for an account that does not exist).
void refresh_spans(svc::Tx& tx, const std::string& account_id);

// Rebuilds the spans of every account (the operator's `--rebuild-statistics`); answers the
// number of accounts.
long long rebuild_all_spans(svc::Database& db);

// One batch of the backfill: up to `limit` accounts that have no spans built yet; answers
// how many it built.
long long backfill_spans(svc::Database& db, long long limit = 5000);

}  // namespace orv::statistics
