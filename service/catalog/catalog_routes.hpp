#pragma once

#include "core/context.hpp"

namespace orv::catalog {

// Attribute groups, definitions and options of a game, and the form answer.
void register_attribute_routes(svc::Area& a);
// The catalogue's migrations (schema.cpp).
void register_catalog_schema(svc::Area& a);

}  // namespace orv::catalog
