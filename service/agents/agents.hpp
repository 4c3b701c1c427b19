// The agents area: pairing and device tokens, the login machines' channel,
// presence and the status answers, commands for the machines ("show"),
// revocation. Other files of the area (log upload, dispatch) add their part
// with ORV_AGENTS_PART; parts run after the area's own registration, in name
// order.
#pragma once

#include "core/context.hpp"

namespace orv::agents {

namespace json = boost::json;

void register_schema(svc::Area& a);
void register_pairing(svc::Area& a);
void register_channel(svc::Area& a);
void register_presence(svc::Area& a);

using PartFn = void (*)(svc::Area&);
struct AreaPart {
    AreaPart(const char* name, PartFn fn);
};
#define ORV_AGENTS_PART(name, fn) \
    static const ::orv::agents::AreaPart orv_agents_part_##name { #name, fn }

}  // namespace orv::agents
