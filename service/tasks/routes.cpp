// The task center's routes.
#include "tasks/tasks.hpp"

namespace orv::tasks_area {

void register_routes(svc::Area&) {}
void register_operator_routes(svc::Area&) {}
void register_issue_routes(svc::Area&) {}

}  // namespace orv::tasks_area
