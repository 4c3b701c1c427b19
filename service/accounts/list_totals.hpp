// Totals and stats of the inventory list: figures over the whole filtered set,
// which do not depend on the page or the sort. They are kept per tenant and filter
// until the tenant's account data or the catalogue changes (see list_totals.cpp).
#pragma once

#include "accounts/list_query.hpp"
#include "core/context.hpp"
#include "core/db.hpp"

#include <boost/json.hpp>

namespace orv::accounts {

// The answer's `total`, `totalCost`, `totalSellingPrice` and `stats`.
boost::json::object list_totals(svc::Tx& tx, const ListContext& lc, const ListQuery& q,
                                const std::vector<svc::Param>& binds);

// Schema: the per-tenant data version and the triggers that raise it.
void register_data_version(svc::Area& area);

}  // namespace orv::accounts
