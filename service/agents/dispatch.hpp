// Dispatch: hands platform work to the login machines connected to this
// instance under the in-flight rules (at most the announced capacity per
// channel, one item per login at a time, each login's gap, notBefore), takes
// their results (stored once; an outdated attempt changes nothing, its
// exchanges are still recorded), progress, and the store sign-in messages.
//
// Messages handled: item.result, item.progress, login.started,
// login.cancelled, login.captured; `resume` of hello. Sent: item.run,
// item.ack, item.cancel (through the work queue), targets (after welcome and
// whenever the owner's logins change), login.saved / error.
#pragma once

#include "agents/channel.hpp"

namespace orv::agents {

// Leases due work to every active machine held by this process and sends it.
void pump_local();
// Leases due work to one connected machine and sends it; the number sent.
int dispatch_to(const Peer& peer);
// Sends the owner's platform logins (`targets`) to its active machine.
void send_targets(const Owner& owner);

}  // namespace orv::agents
