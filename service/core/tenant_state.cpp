// Tenant state and the hook lists areas register on their Area.
#include "core/tenant_state.hpp"

#include "core/internal.hpp"

namespace orv::svc {

// Reduces a tenant's row to one status and runs the areas' tenant and account hooks in the order
// of app().areas, inside the caller's transaction.
std::optional<TenantStatus> tenant_status(Tx& tx, const std::string& tenant_id) {
    auto r = tx.query_one("SELECT enabled, deleted_at, purge_state FROM tenants WHERE id = ?", {tenant_id});
    if (!r) return std::nullopt;
    // Deletion outranks the enabled flag: enabled = 1 with a non-empty purge_state is still
    // deleted.
    if (!r->null(1) || !r->str(2).empty()) return TenantStatus::deleted;
    return r->boolean(0) ? TenantStatus::active : TenantStatus::disabled;
}

bool tenant_active(Tx& tx, const std::string& tenant_id) {
    auto s = tenant_status(tx, tenant_id);
    return s && *s == TenantStatus::active;
}

void run_tenant_change_hooks(Tx& tx, const std::string& tenant_id, Area::TenantEvent ev) {
    for (auto& a : app().areas)
        for (auto& fn : a->tenant_change_hooks()) fn(tx, tenant_id, ev);
}

void notify_account_state(Tx& tx, const AccountStateChange& change) {
    // Hooks run only if at least one of the two statuses differs from its previous value.
    if (change.status == change.previous_status && change.account_status == change.previous_account_status) return;
    for (auto& a : app().areas)
        for (auto& fn : a->account_state_hooks()) fn(tx, change);
}

}  // namespace orv::svc
