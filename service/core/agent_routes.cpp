// Login-machine presence as the interface reads it. The agent channel itself
// (pairing, heartbeat, commands) belongs to the login machine's own work.
#include "core/internal.hpp"

namespace orv::svc {

namespace {

// The limit is inclusive: a heartbeat exactly 30 seconds old still counts as online.
constexpr auto kHeartbeatWindow = std::chrono::seconds(30);

// Both flags are set before the early return, so they hold even when the result is nullopt. A row
// can be marked required or queued before its machine has checked in for the first time.
std::optional<json::object> agent_json(Tx& tx, const std::string& owner, bool& required, bool& queued) {
    auto r = tx.query_one(
        "SELECT device_name, user_name, version, checked_in_at, last_seen_at, required, queued "
        "FROM agents WHERE owner = ?",
        {owner});
    required = r && r->boolean(5);
    queued = r && r->boolean(6);
    if (!r || r->str(3).empty()) return std::nullopt;  // never checked in
    json::object o;
    auto last = parse_iso(r->str(4));
    // A last-seen time that cannot be parsed counts as offline.
    bool online = last && Clock::now() - *last <= kHeartbeatWindow;
    o["online"] = online;
    o["deviceName"] = r->str(0);
    o["userName"] = r->str(1);
    o["version"] = r->str(2);
    o["checkedInAt"] = r->str(3);
    o["lastSeenAt"] = r->str(4);
    return o;
}

Reply current_agent(Ctx& c) {
    const auto& tenant = c.tenant();
    bool required = false, queued = false;
    auto a = agent_json(c.tx(), tenant, required, queued);
    json::object o;
    if (a)
        o["agent"] = std::move(*a);
    else
        o["agent"] = nullptr;
    o["required"] = required;
    return o;
}

Reply show_agent(Ctx& c) {
    const auto& tenant = c.tenant();
    bool required = false, queued = false;
    auto a = agent_json(c.tx(), tenant, required, queued);
    // The first test also guards the dereference in the second: a machine that never checked in
    // gets the same answer as one that is offline.
    if (!a || !(*a)["online"].as_bool()) conflict("登录机未在线，请先启动登录机", "AGENT_OFFLINE");
    // The command is picked up by the agent on its next heartbeat.
    c.tx().exec(
        "INSERT INTO settings (key, value) VALUES (?, ?) ON CONFLICT (key) DO UPDATE SET value = excluded.value",
        {"agent_command:" + tenant, "show"});
    return Reply::no_content();
}

// Reads the fixed owner "platform" instead of a tenant, and reports the queued flag where the
// tenant route reports the required one.
Reply platform_agent(Ctx& c) {
    bool required = false, queued = false;
    auto a = agent_json(c.tx(), "platform", required, queued);
    json::object o;
    if (a)
        o["agent"] = std::move(*a);
    else
        o["agent"] = nullptr;
    o["queued"] = queued;
    return o;
}

}  // namespace

void register_agent_routes(Area& a) {
    a.get("/agents/current", current_agent).perm("platforms.view").tenant();
    a.post("/agents/current/show", show_agent)
        .perm("platforms.view")
        .tenant()
        .no_oplog("brings the login machine's window forward");
    // Holding one of these permissions is enough, so the catalog and channel pages can show the
    // machine's state too.
    a.get("/saas/platform-agent", platform_agent)
        .any({"platform.agent", "platform.catalog.view", "platform.channels.view"})
        .platform();
}

}  // namespace orv::svc
