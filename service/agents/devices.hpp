// Paired devices: look-up by token, whether their user may still use them,
// revocation. Shared by pairing, the channel and the device routes.
#pragma once

#include "agents/channel.hpp"
#include "core/db.hpp"

#include <optional>
#include <string>

namespace orv::agents {

struct Device {
    std::string id, owner_key, tenant_id, user_id, actor_id, user_name, device_name, os, version;
    std::string created_at, last_seen_at, revoked_at;
    Owner owner() const { return Owner::from_key(owner_key); }
};

// "id, owner, ..." in the order Device is read.
extern const char* const kDeviceColumns;
Device device_from_row(const svc::Row& r);

// A paired device that is not revoked.
std::optional<Device> device_by_token(svc::Tx& tx, std::string_view token);
std::optional<Device> device_by_id(svc::Tx& tx, const std::string& id);
// The token of `Authorization: Bearer <token>`; empty when absent or malformed.
std::string bearer_token(std::string_view authorization);

// Empty when the device's user may still use a login machine of its owner
// (user enabled, still a member of the tenant, tenant usable, holding the
// key); otherwise why not, for the record.
std::string ineligible_reason(svc::Tx& tx, const Device& d);

// True while the device belongs to a switched-off tenant: its pairing stays, but no channel of
// it may run.
bool tenant_paused(svc::Tx& tx, const Device& d);

// Revokes the device inside tx (no-op when already revoked). After the commit
// its open channel receives `revoked` and closes (4401), on whichever
// instance holds it.
void revoke_device(svc::Tx& tx, const Device& d, std::string_view reason);

// The owner's display name for answers: the tenant's name, or "平台".
std::string owner_name(svc::Tx& tx, const Owner& o);

// Token refusal of the device routes and the channel.
[[noreturn]] void token_invalid();

}  // namespace orv::agents
