// Presence rules shared by the channel and the status answers.
#pragma once

#include "agents/channel.hpp"
#include "core/db.hpp"

#include <chrono>

namespace orv::agents {

// A channel not heard from for this long is not online (and is closed 4408).
inline constexpr std::chrono::seconds kOnlineWindow{30};
// Oldest last-seen time of a connection row that still counts as online.
std::string online_cutoff();
// The `agent` record of AgentStatus / PlatformAgentStatus; none while no
// machine of the owner ever came online.
std::optional<json::object> agent_status(svc::Tx& tx, const Owner& owner);

}  // namespace orv::agents
