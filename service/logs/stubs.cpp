/*
 * Gives the log registration functions empty bodies, so calling them adds nothing to the area.
 */
#include "logs/logs.hpp"
namespace orv::logs {
void register_slow_logs(svc::Area&) {}
void register_request_stats(svc::Area&) {}
void register_platform_logs(svc::Area&) {}
void register_trails(svc::Area&) {}
void register_retention(svc::Area&) {}
void register_instances(svc::Area&) {}
}  // namespace orv::logs
