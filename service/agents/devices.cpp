// Paired devices: look-up, eligibility, revocation.
#include "agents/devices.hpp"

#include "agents/channel_internal.hpp"
#include "core/internal.hpp"
#include "core/tenant_state.hpp"

#include <fmt/format.h>

namespace orv::agents {

// Looks up paired devices by token or id, decides whether a device's user may still use it, and
// revokes pairings. Both look-ups select this one column list and turn the row into a Device by
// position, so the two must change together. The functions that touch the database run inside the
// caller's transaction, and a revocation reaches this process's channels only once that
// transaction commits.
const char* const kDeviceColumns =
    "id, owner, tenant_id, user_id, actor_id, user_name, device_name, os, version, created_at, last_seen_at, "
    "revoked_at";

// Index 0 is id and index 11 is revoked_at; a column inserted in the middle of the list shifts
// each later field.
Device device_from_row(const svc::Row& r) {
    return Device{r.str(0), r.str(1), r.str(2), r.str(3), r.str(4),  r.str(5),
                  r.str(6), r.str(7), r.str(8), r.str(9), r.str(10), r.str(11)};
}

std::optional<Device> device_by_token(svc::Tx& tx, std::string_view token) {
    if (token.empty() || token.size() > 200) return std::nullopt;
    // Only the token's hash is compared, and a revoked row never matches.
    auto r = tx.query_one(
        fmt::format("SELECT {} FROM agent_devices WHERE token_hash = ? AND revoked_at = ''", kDeviceColumns),
        {svc::sha256_hex(token)});
    if (!r) return std::nullopt;
    return device_from_row(*r);
}

// Unlike the token look-up, this also returns revoked devices, so callers must check revoked_at
// themselves.
std::optional<Device> device_by_id(svc::Tx& tx, const std::string& id) {
    auto r = tx.query_one(fmt::format("SELECT {} FROM agent_devices WHERE id = ?", kDeviceColumns), {id});
    if (!r) return std::nullopt;
    return device_from_row(*r);
}

std::string bearer_token(std::string_view h) {
    constexpr std::string_view kPrefix = "Bearer ";
    // The prefix is case-sensitive and a token must follow: "Bearer " alone gives an empty result,
    // as does "Bearer a.b" because of the dot. device_by_token then finds nothing for it.
    if (h.size() <= kPrefix.size() || h.substr(0, kPrefix.size()) != kPrefix) return {};
    h.remove_prefix(kPrefix.size());
    for (char ch : h)
        if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '_')) return {};
    return std::string(h);
}

std::string ineligible_reason(svc::Tx& tx, const Device& d) {
    Owner o = d.owner();
    // A switched-off tenant keeps its pairings; its channels are closed and refused until it is
    // switched on again (tenant_paused).
    if (tenant_paused(tx, d)) return {};
    // Permissions are computed afresh from a session built out of the device row; the first
    // failing check below gives the reason, and empty means eligible.
    svc::SessionData s;
    s.user_id = d.user_id;
    s.workspace = o.platform() ? "platform" : "tenant";
    s.tenant_id = o.tenant_id;
    s.actor_id = d.actor_id;
    auto st = svc::compute_identity(tx, s);
    if (!st->user_enabled) return "user-disabled";
    if (!st->workspace_allowed) return o.platform() ? "no-platform-access" : "tenant-unavailable";
    if (!st->identity.can(o.platform() ? "platform.agent" : "platforms.view")) return "permission-removed";
    return {};
}

bool tenant_paused(svc::Tx& tx, const Device& d) {
    Owner o = d.owner();
    if (o.platform()) return false;
    auto st = svc::tenant_status(tx, o.tenant_id);
    // A tenant without a status is not paused, so ineligible_reason goes on to its other checks.
    return st && *st == svc::TenantStatus::disabled;
}

void revoke_device(svc::Tx& tx, const Device& d, std::string_view reason) {
    auto now = svc::now_iso();
    // Revoking twice changes no row the second time, so the first reason stays and no message is
    // sent again.
    if (tx.exec("UPDATE agent_devices SET revoked_at = ?, revoke_reason = ?, updated_at = ? WHERE id = ? AND "
                "revoked_at = ''",
                {now, reason, now, d.id}) == 0)
        return;
    // Remote channels of the device hear it through their instance's outbox.
    json::object msg{{"t", "revoked"}, {"message", "登录机配对已失效，请重新登录"}};
    std::string text = json::serialize(msg);
    std::string self = svc::app().instance_id;
    for (auto& r : tx.query("SELECT id, instance_id FROM agent_connections WHERE device_id = ?", {d.id})) {
        // This instance's channels are served by the commit hook below; an outbox row too would
        // duplicate the message.
        if (r.str(1) == self) continue;
        tx.exec(
            "INSERT INTO agent_outbox (id, device_id, connection_id, instance_id, message, created_at) VALUES "
            "(?, ?, ?, ?, ?, ?)",
            {svc::new_id(), d.id, r.str(0), r.str(1), text, now});
    }
    std::string id = d.id;
    // Captures copies, since `d` may be gone by then; the empty connection id addresses all local
    // channels of the device.
    tx.after_commit([id, msg] { deliver_local(id, "", msg); });
}

std::string owner_name(svc::Tx& tx, const Owner& o) {
    if (o.platform()) return "平台";
    auto r = tx.query_one("SELECT name FROM tenants WHERE id = ?", {o.tenant_id});
    return r ? r->str(0) : std::string();
}

void token_invalid() { throw svc::ApiError(401, "AGENT_TOKEN_INVALID", "登录机配对已失效，请重新登录"); }

}  // namespace orv::agents
