// GET /system-logs/request-stats: per route template, every request since the
// start of the live instances, added up over them.
#include "logs/logs.hpp"

namespace orv::logs {

void register_request_stats(svc::Area& a) {
    a.get("/system-logs/request-stats", [](svc::Ctx& c) -> svc::Reply { return request_stats_answer(c.tx()); })
        .perm("platform.slow-requests.view")
        .platform();
}

}  // namespace orv::logs
