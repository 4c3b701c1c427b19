// GET /workbench: the dashboard's figures.
#include "workbench/workbench.hpp"

namespace orv::workbench {

void register_dashboard(svc::Area&) {}

}  // namespace orv::workbench
