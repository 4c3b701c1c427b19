// The organisation area: a tenant's departments, employees and business
// dictionary. Each file registers its part of the area (see organisation.cpp).
#pragma once

#include "core/context.hpp"

namespace orv::organisation {

namespace json = boost::json;

void register_schema(svc::Area& a);
void register_departments(svc::Area& a);
void register_employees(svc::Area& a);
void register_dictionary(svc::Area& a);

}  // namespace orv::organisation
