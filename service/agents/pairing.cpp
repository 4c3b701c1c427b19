// Pairing a login machine with a user's sign-in, device tokens, revocation.
#include "agents/agents.hpp"

namespace orv::agents {

void register_pairing(svc::Area&) {}

}  // namespace orv::agents
