// The logs area: schema first, then the lists, the actions and the jobs.
#include "logs/logs.hpp"

namespace orv::logs {
namespace {

void register_logs(svc::Area& a) {
    register_schema(a);
    register_operations(a);
    register_slow_logs(a);
    register_request_stats(a);
    register_platform_logs(a);
    register_trails(a);
    register_rollup(a);
    register_retention(a);
    register_instances(a);
}

}  // namespace
}  // namespace orv::logs

ORV_REGISTER_AREA(logs, orv::logs::register_logs);
