// The login machines' status as the interface reads it, and "show".
//
// The status describes the owner's active machine (the newest channel of the
// owner, kept in `agents.device_id`). It is online while a channel of that
// device is open on some instance and was heard from within 30 s; a clean
// close removes the channel row at once.
#include "agents/agents.hpp"
#include "agents/channel.hpp"
#include "agents/presence.hpp"

namespace orv::agents {

using svc::Ctx;
using svc::Reply;

std::string online_cutoff() { return svc::iso_utc(svc::Clock::now() - kOnlineWindow); }

std::optional<json::object> agent_status(svc::Tx& tx, const Owner& owner) {
    auto r = tx.query_one(
        "SELECT device_id, device_name, user_name, version, checked_in_at, last_seen_at FROM agents WHERE owner = ?",
        {owner.key()});
    if (!r || r->str(4).empty()) return std::nullopt;  // no machine ever came online
    auto live = tx.query_one(
        "SELECT MAX(last_seen_at) FROM agent_connections WHERE device_id = ? AND owner = ? AND last_seen_at >= ?",
        {r->str(0), owner.key(), online_cutoff()});
    bool online = live && !live->str(0).empty();
    json::object o;
    o["online"] = online;
    o["deviceName"] = r->str(1);
    o["userName"] = r->str(2);
    o["version"] = r->str(3);
    o["checkedInAt"] = r->str(4);
    std::string last = r->str(5);
    if (online && live->str(0) > last) last = live->str(0);
    o["lastSeenAt"] = last;
    return o;
}

namespace {

Reply current_agent(Ctx& c) {
    auto a = agent_status(c.tx(), Owner::tenant(c.tenant()));
    json::object o;
    if (a)
        o["agent"] = std::move(*a);
    else
        o["agent"] = nullptr;
    o["required"] = agent_required();
    return o;
}

// 204 only when the command was handed to a live channel (in this process,
// or to the outbox of the instance holding it).
Reply show_agent(Ctx& c) {
    if (!send_to_owner(Owner::tenant(c.tenant()), json::object{{"t", "show"}}))
        svc::conflict("登录机未在线，请先启动登录机", "AGENT_OFFLINE");
    return Reply::no_content();
}

Reply platform_agent(Ctx& c) {
    auto a = agent_status(c.tx(), Owner::platform_owner());
    json::object o;
    if (a)
        o["agent"] = std::move(*a);
    else
        o["agent"] = nullptr;
    o["queued"] = queued_directory_sync();
    return o;
}

}  // namespace

void register_presence(svc::Area& a) {
    a.get("/agents/current", current_agent).perm("platforms.view").tenant();
    a.post("/agents/current/show", show_agent)
        .perm("platforms.view")
        .tenant()
        .no_oplog("brings the login machine's window forward");
    a.get("/saas/platform-agent", platform_agent)
        .any({"platform.agent", "platform.catalog.view", "platform.channels.view"})
        .platform();
}

}  // namespace orv::agents
