// Import routes of the inventory. GET /account-sync/imports/template/games lists the games a
// template can be made for: enabled games with at least one enabled account type, in catalogue
// order, with the number of attributes the game requires at intake and the tenant's accounts.
#include "accounts/routes.hpp"

namespace orv::accounts {

namespace {

using svc::Ctx;
using svc::Reply;

Reply template_games(Ctx& ctx) {
    const std::string& tenant = ctx.tenant();
    svc::Tx& tx = ctx.tx();
    CatalogCache cat(tx);
    std::map<std::string, long long> accounts;
    for (const auto& r : tx.query("SELECT game_id, COUNT(*) FROM game_accounts WHERE tenant_id = ? GROUP BY game_id", {tenant}))
        accounts[r.str(0)] = r.i64(1);
    json::array items;
    for (const auto& g : tx.query(
             "SELECT g.id, g.code, g.name FROM games g WHERE g.enabled = 1 AND EXISTS (SELECT 1 FROM game_account_types t"
             " WHERE t.game_id = g.id AND t.enabled = 1) ORDER BY g.id")) {
        const std::string id = g.str(0);
        long long required = 0;
        for (const auto& [attr_id, def] : cat.definitions(id))
            if (def.required_on_intake && def.enabled && def.group_enabled && def.value_type != "image") ++required;
        items.push_back(json::object{{"code", g.str(1)},
                                     {"name", g.str(2)},
                                     {"attributes", required},
                                     {"accounts", accounts.count(id) ? accounts[id] : 0}});
    }
    return json::object{{"items", std::move(items)}};
}

}  // namespace

void register_import_routes(svc::Area& a) {
    a.get("/account-sync/imports/template/games", template_games).perm("account.import").tenant();
}

}  // namespace orv::accounts
