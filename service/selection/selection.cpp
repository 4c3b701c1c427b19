// The selection area: schema first, then the routes of each part.
#include "selection/selection.hpp"

namespace orv::selection {
namespace {

void register_selection(svc::Area& a) {
    a.after("accounts");
    a.after("catalog");
    a.after("trading");
    register_schema(a);
    register_settings(a);
    register_entries(a);
    register_codes(a);
    register_public(a);
    register_visits(a);
    register_stats(a);
}

}  // namespace
}  // namespace orv::selection

ORV_REGISTER_AREA(selection, orv::selection::register_selection);
