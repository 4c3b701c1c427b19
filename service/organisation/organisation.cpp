// The organisation area: schema first, then the routes of each collection.
#include "organisation/organisation.hpp"

namespace orv::organisation {
namespace {

void register_organisation(svc::Area& a) {
    register_schema(a);
    register_departments(a);
    register_employees(a);
    register_dictionary(a);
    register_permission_sets(a);
    register_roles(a);
    register_users(a);
    register_company(a);
    register_personal(a);
    register_api_keys(a);
}

}  // namespace
}  // namespace orv::organisation

ORV_REGISTER_AREA(organisation, orv::organisation::register_organisation);
