// The tasks area: the platform task engine (engine.hpp), its runners, the task
// center's routes and the operator's tenant tasks. Each file registers its part.
#pragma once

#include "core/context.hpp"

namespace orv::tasks_area {

void register_schema(svc::Area& a);
void register_engine(svc::Area& a);
void register_runners();
void register_store_hooks();
void register_routes(svc::Area& a);
void register_operator_routes(svc::Area& a);
void register_issue_routes(svc::Area& a);

}  // namespace orv::tasks_area
