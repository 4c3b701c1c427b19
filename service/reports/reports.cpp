// The reports area: schema first, then templates, subscriptions and the scheduler.
#include "reports/reports.hpp"

namespace orv::reports {
namespace {

void register_reports(svc::Area& a) {
    a.after("notifications");
    a.after("accounts");
    a.after("stores");
    a.after("trading");
    register_schema(a);
    register_templates(a);
    register_subscriptions(a);
    register_scheduler(a);
}

}  // namespace

Scope scope_of(svc::Ctx& c) {
    const auto& who = c.identity();
    if (who.platform()) return {"platform", ""};
    return {"tenant", who.tenant_id};
}

}  // namespace orv::reports

ORV_REGISTER_AREA(reports, orv::reports::register_reports);
