// The workbench area: the dealer's landing page figures, the team's activity
// feed and the to-do counters of the header bell.
#pragma once

#include "core/context.hpp"

namespace orv::workbench {

void register_schema(svc::Area& a);
void register_activity(svc::Area& a);
void register_todos(svc::Area& a);
void register_dashboard(svc::Area& a);

}  // namespace orv::workbench
