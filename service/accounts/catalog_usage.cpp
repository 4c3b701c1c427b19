// What the catalogue asks before it removes a game, an account type, a
// server, an attribute or an option: whether any account uses it.
#include "accounts/routes.hpp"

#include "catalog/catalog.hpp"

namespace orv::accounts {

using svc::Tx;

void install_usage_hooks() {
    catalog::UsageHooks h;
    h.game_used = [](Tx& tx, const std::string& game) {
        return tx.query_one("SELECT 1 FROM game_accounts WHERE game_id = ? LIMIT 1", {game}).has_value();
    };
    h.account_type_used = [](Tx& tx, const std::string& game, const std::string& code) {
        return tx.query_one("SELECT 1 FROM game_accounts WHERE game_id = ? AND account_type = ? LIMIT 1", {game, code})
            .has_value();
    };
    h.server_used = [](Tx& tx, const std::string& server) {
        return tx.query_one("SELECT 1 FROM game_accounts WHERE server_id = ? LIMIT 1", {server}).has_value();
    };
    h.attribute_used = [](Tx& tx, const std::string&, const std::string& def) {
        return tx.query_one("SELECT 1 FROM account_attribute_values WHERE attr_id = ? LIMIT 1", {def}).has_value();
    };
    h.option_used = [](Tx& tx, const std::string&, const std::string& def, const std::string& option) {
        return tx
            .query_one("SELECT 1 FROM account_attribute_values WHERE attr_id = ? AND text_value = ? LIMIT 1",
                       {def, option})
            .has_value();
    };
    catalog::set_usage_hooks(std::move(h));
}

}  // namespace orv::accounts
