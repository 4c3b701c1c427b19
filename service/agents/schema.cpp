// Tables of the agents area: paired devices, open channels, commands for
// channels held by another instance, and the presence row per owner.
#include "agents/agents.hpp"

namespace orv::agents {

void register_schema(svc::Area& a) {
    // Owner keys are "tenant:<id>" or "platform"; the presence rows written
    // under the earlier keys (and the unread "show" commands) go.
    a.migration("agents-0001-devices", R"SQL(
CREATE TABLE agent_devices (
  id TEXT PRIMARY KEY,
  owner TEXT NOT NULL,
  tenant_id TEXT NOT NULL DEFAULT '',
  user_id TEXT NOT NULL,
  actor_id TEXT NOT NULL,
  user_name TEXT NOT NULL,
  device_name TEXT NOT NULL,
  os TEXT NOT NULL DEFAULT '',
  version TEXT NOT NULL DEFAULT '',
  token_hash TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  last_seen_at TEXT NOT NULL DEFAULT '',
  revoked_at TEXT NOT NULL DEFAULT '',
  revoke_reason TEXT NOT NULL DEFAULT ''
);
CREATE UNIQUE INDEX agent_devices_token ON agent_devices (token_hash);
CREATE INDEX agent_devices_owner ON agent_devices (owner, revoked_at);
CREATE INDEX agent_devices_user ON agent_devices (user_id, revoked_at);
CREATE TABLE agent_connections (
  id TEXT PRIMARY KEY,
  device_id TEXT NOT NULL,
  owner TEXT NOT NULL,
  instance_id TEXT NOT NULL,
  connected_at TEXT NOT NULL,
  last_seen_at TEXT NOT NULL,
  address TEXT NOT NULL DEFAULT '',
  version TEXT NOT NULL DEFAULT '',
  capacity INTEGER NOT NULL DEFAULT 8
);
CREATE INDEX agent_connections_device ON agent_connections (device_id);
CREATE INDEX agent_connections_owner ON agent_connections (owner);
CREATE TABLE agent_outbox (
  id TEXT PRIMARY KEY,
  device_id TEXT NOT NULL,
  connection_id TEXT NOT NULL DEFAULT '',
  instance_id TEXT NOT NULL,
  message TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE INDEX agent_outbox_instance ON agent_outbox (instance_id, created_at);
DELETE FROM agents;
DELETE FROM settings WHERE key LIKE 'agent_command:%';
ALTER TABLE agents ADD COLUMN device_id TEXT NOT NULL DEFAULT '';
ALTER TABLE agents ADD COLUMN log_until TEXT NOT NULL DEFAULT '';
ALTER TABLE agents ADD COLUMN log_enabled_by TEXT NOT NULL DEFAULT '';
)SQL");
}

}  // namespace orv::agents
