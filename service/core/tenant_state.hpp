// One answer to "may this tenant work?", the tenant lifecycle hooks, and the
// account-state hook list.
//
// Background jobs ask tenant_status per tenant on each run and keep nothing
// beyond the run. A tenant whose purge was ordered counts as deleted.
#pragma once

#include "core/context.hpp"

#include <optional>
#include <string>

namespace orv::svc {

enum class TenantStatus { active, disabled, deleted };

// Nothing when no such tenant exists (a purged tenant).
std::optional<TenantStatus> tenant_status(Tx& tx, const std::string& tenant_id);
// True for an existing tenant that is neither switched off nor deleted.
bool tenant_active(Tx& tx, const std::string& tenant_id);
// SQL condition of a usable tenant row (alias `t`): enabled and not deleted.
inline constexpr const char* kTenantLiveSql = "t.enabled = 1 AND t.deleted_at IS NULL AND t.purge_state = ''";
// Ids of the tenants whose background work waits (switched off, deleted or being purged), for
// `tenant_id NOT IN (...)`: evaluated once per statement and usually empty.
inline constexpr const char* kTenantsAtRestSql =
    "SELECT t.id FROM tenants t WHERE NOT (t.enabled = 1 AND t.deleted_at IS NULL AND t.purge_state = '')";

// Runs every area's on_tenant_change hook inside tx.
void run_tenant_change_hooks(Tx& tx, const std::string& tenant_id, Area::TenantEvent ev);

// One change of an account's `status` or `accountStatus`. The trading area's
// single state-change function calls notify_account_state inside the
// transaction of the change; subscribers (the customer-service push) write
// their own rows in that transaction, so a rolled-back change leaves nothing.
struct AccountStateChange {
    std::string tenant_id;
    std::string account_id;
    std::string number;  // the account's number ("A00012")
    std::string game_id;
    std::string game_name;
    std::string status, account_status;
    std::string previous_status, previous_account_status;
    std::string data_source;
    std::string occurred_at;  // ISO UTC; now when empty
};
void notify_account_state(Tx& tx, const AccountStateChange& change);

}  // namespace orv::svc
