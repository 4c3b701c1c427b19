// The game-account inventory: schema, routes and jobs of the area.
#include "accounts/routes.hpp"

namespace orv::accounts {

namespace {

void register_accounts(svc::Area& a) {
    // A concurrent entry of the same login that won the race meets the duplicate refusal here.
    a.unique("game_accounts_in_stock_login", "该游戏账号已在库，不能重复录入", "ACCOUNT_DUPLICATE");
    register_schema(a);
    install_usage_hooks();
    register_list_routes(a);
    register_batch_routes(a);
    register_phone_uploads(a);
    register_search(a);
    register_export_routes(a);  // a literal path: before "/game-accounts/{id}"
    register_import_routes(a);
    register_account_routes(a);
    register_screenshot_routes(a);
    register_product_routes(a);
}

}  // namespace

ORV_REGISTER_AREA(accounts, register_accounts);

}  // namespace orv::accounts
