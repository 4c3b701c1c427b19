// The operator's back office: tenants, platform roles, tenant defaults, the
// settings rows that apply to every tenant and the customer-service push.
// Each file registers its part of the area (see operator.cpp).
#pragma once

#include "core/context.hpp"

#include <string>

namespace orv::operator_area {

namespace json = boost::json;

void register_schema(svc::Area& a);
void register_tenants(svc::Area& a);
void register_purge(svc::Area& a);
void register_platform_roles(svc::Area& a);
void register_tenant_defaults(svc::Area& a);
void register_settings(svc::Area& a);
void register_cs_callback(svc::Area& a);

// The customer-service push (cs_callback.cpp).
// Marks the tenant's pending events "dropped" (system closed, tenant off or deleted).
void drop_pending_events(svc::Tx& tx, const std::string& tenant_id);
// Marks every pending event "dropped" (the address was emptied).
void drop_all_pending_events(svc::Tx& tx);
// Wakes the delivery worker after the current transaction commits.
void wake_delivery(svc::Tx& tx);

}  // namespace orv::operator_area
