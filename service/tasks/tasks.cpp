// The tasks area: schema first, then the engine, its runners and the routes.
#include "tasks/tasks.hpp"

namespace orv::tasks_area {
namespace {

void register_tasks(svc::Area& a) {
    a.after("platforms");
    a.after("accounts");
    a.after("stores");
    register_schema(a);
    register_engine(a);
    register_runners();
    register_store_hooks();
    register_routes(a);
    register_operator_routes(a);
    register_issue_routes(a);
}

}  // namespace
}  // namespace orv::tasks_area

ORV_REGISTER_AREA(tasks, orv::tasks_area::register_tasks);
