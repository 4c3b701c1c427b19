// The pricing area: schema first, then rules, batches and the log.
#include "pricing/pricing.hpp"

namespace orv::pricing {
namespace {

void register_pricing(svc::Area& a) {
    a.after("accounts");
    a.after("stores");
    a.after("tasks");
    a.after("trading");
    register_schema(a);
    register_rules(a);
    register_batches(a);
    register_logs(a);
}

}  // namespace
}  // namespace orv::pricing

ORV_REGISTER_AREA(pricing, orv::pricing::register_pricing);
