// Login-machine log upload: the operator's switch per tenant, the device's
// upload of its local log, the file list, search and reading, and the
// retention job. See logs.cpp.
#pragma once

#include "core/context.hpp"

namespace orv::agents {

// Tables of the uploaded logs and the window columns of `agents`.
void register_log_schema(svc::Area& a);
// Schema, routes and the retention job.
void register_logs(svc::Area& a);

}  // namespace orv::agents
