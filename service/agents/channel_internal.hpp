// Inside the agents area: delivery to this process's channels.
#pragma once

#include "agents/channel.hpp"

namespace orv::agents {

// Hands `msg` to this process's channels of the device (only the given
// connection when `connection_id` is not empty). `revoked` closes the channel
// with 4401 after the message, `superseded` stops its work and closes it 4409
// after a grace period. True when a channel took it.
bool deliver_local(const std::string& device_id, const std::string& connection_id, json::object msg);

}  // namespace orv::agents
