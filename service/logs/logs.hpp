// The logs area: what the service records about itself (operation log, slow
// statements and requests, request statistics) and about its work on the
// trading platforms (communication, risk-control and trail records), read by
// the operator under "运维日志"; day counts, retention and the figures that
// several instances sharing one database add up.
#pragma once

#include "core/context.hpp"

namespace orv::logs {

void register_schema(svc::Area& a);
void register_operations(svc::Area& a);
void register_slow_logs(svc::Area& a);
void register_request_stats(svc::Area& a);
void register_platform_logs(svc::Area& a);
void register_trails(svc::Area& a);
void register_rollup(svc::Area& a);
void register_retention(svc::Area& a);
void register_instances(svc::Area& a);

}  // namespace orv::logs

namespace orv::logs {

// The operation log's day counts (rollup.cpp): the last business day counted ("" when none).
std::string rolled_up_day(svc::Tx& tx);
// The business day after / before `day` ("YYYY-MM-DD").
std::string next_day(const std::string& day);
std::string previous_day(const std::string& day);
// The instant that starts a business day, in the stored form.
std::string day_start(const std::string& day);

}  // namespace orv::logs

namespace orv::logs {

// Records of a kind the background queue lost: this instance's count since its start plus the
// counts the other live instances published (instances.cpp).
long long dropped_of(svc::Tx& tx, const std::string& kind);

}  // namespace orv::logs

namespace orv::logs {

// Request statistics of the live instances added up: {since, items} (instances.cpp).
boost::json::object request_stats_answer(svc::Tx& tx);

}  // namespace orv::logs
