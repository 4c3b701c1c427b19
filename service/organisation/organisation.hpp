// The organisation area: a tenant's departments, employees, roles and business
// dictionary, and the permission sets of tenants. Each file registers its part of the area (see organisation.cpp).
#pragma once

#include "core/context.hpp"

namespace orv::organisation {

namespace json = boost::json;

void register_schema(svc::Area& a);
void register_departments(svc::Area& a);
void register_employees(svc::Area& a);
void register_dictionary(svc::Area& a);
void register_permission_sets(svc::Area& a);
void register_roles(svc::Area& a);
void register_users(svc::Area& a);
void register_company(svc::Area& a);
void register_personal(svc::Area& a);
void register_api_keys(svc::Area& a);

// The users data version: raised by triggers on the users, memberships, roles,
// tenants and employees tables (whoever writes them); answers built from them
// are cached on it.
long long users_version(svc::Tx& tx);

// What the device list shows of a stored user agent ("Chrome 126", "Windows"; "" when unknown).
struct UserAgent {
    std::string browser, os;
};
UserAgent read_user_agent(std::string_view ua);

}  // namespace orv::organisation
