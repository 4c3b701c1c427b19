// The stores area: schema first, then the routes of each part.
#include "stores/stores_area.hpp"

namespace orv::stores {
namespace {

void register_stores(svc::Area& a) {
    a.after("accounts");
    a.after("platforms");
    a.after("catalog");
    a.after("channels");
    a.after("platform_games");
    register_schema(a);
    register_store_routes(a);
    register_session_import(a);
    register_sync(a);
    register_platform_accounts(a);
}

}  // namespace
}  // namespace orv::stores

ORV_REGISTER_AREA(stores, orv::stores::register_stores);
