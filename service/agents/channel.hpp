// The login machines' channel as the rest of the service sees it: who is
// connected, sending to a device or to an owner's active machine, and the
// messages the machines send.
//
// A login machine belongs to an owner: a tenant, or the platform (the
// operator's own machine). Several devices of one owner may be paired; the
// newest channel of an owner is its active machine. Channels live on one
// service instance each; commands for a device held by another instance go
// through the database (`agent_outbox`) and are delivered by the holder.
//
// Messages are JSON objects with `t` (kind), an `id` when they expect an
// answer, and `re` on answers. Handlers registered with on_message run on the
// channel's worker pool (never on the channel's I/O thread), one message of a
// connection at a time and in the order they arrived; they may open
// transactions.
#pragma once

#include "core/context.hpp"

#include <boost/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orv::agents {

namespace json = boost::json;

struct Owner {
    std::string kind;       // "tenant" | "platform"
    std::string tenant_id;  // empty for the platform
    // "tenant:<id>" or "platform" (the `owner` column of the agent tables).
    std::string key() const;
    bool platform() const { return kind == "platform"; }
    static Owner tenant(std::string id) { return Owner{"tenant", std::move(id)}; }
    static Owner platform_owner() { return Owner{"platform", {}}; }
    // Inverse of key(); an unknown text gives a tenant owner with that id.
    static Owner from_key(std::string_view key);
    bool operator==(const Owner&) const = default;
};

// One connected device, as handlers see it.
struct Peer {
    std::string device_id, device_name, user_name;
    Owner owner;
    int capacity = 8;
    std::string connection_id;
    std::string user_id;
    std::string version;
    bool draining = false;  // the machine said `drain` or `bye`: no new items
};

using Handler = std::function<void(const Peer&, const json::object& msg)>;

// Registers the handler of one message kind ("login.captured", "item.result",
// "item.progress", ...). Register at start-up (from an area's registration
// function); a later registration of the same kind replaces the earlier one.
// Messages of a kind without a handler are answered with `error`.
void on_message(std::string kind, Handler);
// After `welcome` was sent on a new channel; `resume` is the hello's list.
void on_connected(std::function<void(const Peer&, const json::array& resume)>);
// After a channel of this instance closed (for whatever reason).
void on_closed(std::function<void(const Peer&)>);

// To a device's channel: in this process directly, else through the outbox of
// the instance holding it. False when the device has no live channel.
bool send_to_device(const std::string& device_id, json::object msg);
// To the owner's active machine (see send_to_device).
bool send_to_owner(const Owner&, json::object msg);
// The same inside the caller's write transaction: the outbox row is part of
// it, and a channel of this process gets the message after the commit. Use
// these while a write transaction is open (SQLite has one writer).
bool send_to_device(svc::Tx& tx, const std::string& device_id, json::object msg);
bool send_to_owner(svc::Tx& tx, const Owner&, json::object msg);
// The owner's active machine when it is online (its channel open on any
// instance and heard from within 30 s).
std::optional<Peer> active_peer(const Owner&);

// The device of a "device" route (POST /agent/logs, /agent/blobs, ...):
// `Authorization: Bearer <token>` of a paired, not revoked device whose user
// may still use it. Throws 401 AGENT_TOKEN_INVALID "登录机配对已失效，请重新登录".
struct DeviceAuth {
    std::string device_id;
    Owner owner;
    std::string user_id;
    std::string device_name, user_name;
};
DeviceAuth authenticate_device(svc::Ctx& c);

// ---- values other areas provide (defaults until they register theirs)

// `welcome.platforms`: [{code, name, baseUrl, loginUrl}]. Default: empty.
void set_platform_directory(std::function<json::array()>);
json::array platform_directory();
// Whether tenants' platform work goes through their login machine (the
// status answers' `required`). Default: true.
void set_agent_required(std::function<bool()>);
bool agent_required();
// Whether a directory sync of the platform owner is queued
// (`PlatformAgentStatus.queued`). Default: false.
void set_queued_directory_sync(std::function<bool()>);
bool queued_directory_sync();

}  // namespace orv::agents
