// The operator area: schema first, then the routes of each collection.
#include "operator/operator.hpp"

namespace orv::operator_area {
namespace {

void register_operator(svc::Area& a) {
    register_schema(a);
    register_tenants(a);
    register_purge(a);
    register_platform_roles(a);
    register_tenant_defaults(a);
    register_settings(a);
    register_cs_callback(a);
}

}  // namespace
}  // namespace orv::operator_area

ORV_REGISTER_AREA(operator, orv::operator_area::register_operator);
