// The workbench area: schema first, then the feed, the to-dos and the dashboard.
#include "workbench/workbench.hpp"

namespace orv::workbench {
namespace {

void register_workbench(svc::Area& a) {
    for (const char* area : {"accounts", "catalog", "stores", "tasks", "trading", "agents", "statistics"})
        a.after(area);
    register_schema(a);
    register_activity(a);
    register_todos(a);
    register_dashboard(a);
}

}  // namespace
}  // namespace orv::workbench

ORV_REGISTER_AREA(workbench, orv::workbench::register_workbench);
