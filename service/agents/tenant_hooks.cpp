// A deleted tenant's login machines lose their pairing at once: every device of
// the tenant is revoked in the transaction of the deletion, so its open channel
// hears `revoked` and closes. A switched-off tenant's devices stay paired; their
// channels refuse work while the tenant is unusable.
#include "agents/agents.hpp"
#include "agents/devices.hpp"

#include <string>

namespace orv::agents {
namespace {

void register_tenant_hooks(svc::Area& a) {
    a.on_tenant_change([](svc::Tx& tx, const std::string& tenant_id, svc::Area::TenantEvent ev) {
        if (ev != svc::Area::TenantEvent::deleted) return;
        for (auto& r : tx.query(std::string("SELECT ") + kDeviceColumns +
                                    " FROM agent_devices WHERE tenant_id = ? AND revoked_at = ''",
                                {tenant_id}))
            revoke_device(tx, device_from_row(r), "tenant-deleted");
    });
}

}  // namespace

ORV_AGENTS_PART(tenant_hooks, register_tenant_hooks);

}  // namespace orv::agents
