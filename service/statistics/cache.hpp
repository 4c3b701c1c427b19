// The statistics answer cache.
//
// An entry is the serialised answer of one call, tenant and normalised parameters, kept
// once per visibility (with and without cost), and tied to the versions read before the
// data in the same read transaction: the tenant's account data version, its statistics
// version (raised by triggers on the sales, after-sale, settlement, span, holdings, store
// and change tables) and the catalogue version. A committed write that changes a figure
// moves one of them, on every instance sharing the database.
//
// Besides: at most 60 s for answers that depend on the clock, 10 minutes for any, none
// across a business-day change; one computation per key at a time; at most two cold
// computations per instance (a third waits up to 30 s, then 429); 64 MiB of answers per
// instance, least recently used out first; `--statistics-cache off` keeps nothing.
//
//   std::string body = cached_answer(c.tx(), {"report", tenant, q.key(), has_cost, true},
//                                    [&](svc::Tx& tx) { return compute_report(tx, q); });
#pragma once

#include "core/db.hpp"

#include <boost/json.hpp>

#include <functional>
#include <string>

namespace orv::statistics {

struct CacheCall {
    std::string call;    // the call's name ("report", "sales", "analysis", ...)
    std::string tenant;  // the caller's tenant
    std::string params;  // the normalised parameters (StatisticsQuery::key())
    bool has_cost = false;
    bool clock_dependent = true;  // the answer holds figures of the current moment
};

// Makes the transaction see one state for all its queries (PostgreSQL REPEATABLE READ).
// Call it before the transaction's first statement; a no-op on SQLite.
void snapshot_reads(svc::Tx& tx);

// The caller's answer, serialised: from the cache, or computed by `compute` (the full
// answer with every figure; the cache strips the cost for callers without it).
std::string cached_answer(svc::Tx& tx, const CacheCall& call,
                          const std::function<boost::json::value(svc::Tx&)>& compute);

// The same answer as a JSON value (exports).
boost::json::value cached_value(svc::Tx& tx, const CacheCall& call,
                                const std::function<boost::json::value(svc::Tx&)>& compute);

// Drops every entry (tests of the service use it through a restart; kept for tools).
void clear_cache();

}  // namespace orv::statistics
