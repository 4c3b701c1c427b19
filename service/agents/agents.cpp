// The agents area: schema first, then pairing, the channel and presence, then
// the parts other files of the area add.
#include "agents/agents.hpp"

#include <algorithm>
#include <map>

namespace orv::agents {
namespace {

std::map<std::string, PartFn>& parts() {
    static std::map<std::string, PartFn> p;
    return p;
}

void register_agents(svc::Area& a) {
    register_schema(a);
    register_pairing(a);
    register_channel(a);
    register_presence(a);
    for (auto& [name, fn] : parts()) fn(a);
}

}  // namespace

AreaPart::AreaPart(const char* name, PartFn fn) { parts()[name] = fn; }

}  // namespace orv::agents

ORV_REGISTER_AREA(agents, orv::agents::register_agents);
