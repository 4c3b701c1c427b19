// The notifications area: the notice store (schema first), then its routes and jobs.
#include "notifications/notifications.hpp"

namespace orv::notifications {
namespace {

void register_notifications(svc::Area& a) {
    register_schema(a);
    register_routes(a);
}

}  // namespace
}  // namespace orv::notifications

ORV_REGISTER_AREA(notifications, orv::notifications::register_notifications);
