// Hands every change of an account's `status` or `accountStatus` to the core's
// account-state hook list (svc::notify_account_state), inside the transaction of
// the change, so that areas subscribe without knowing this one.
#include "core/tenant_state.hpp"
#include "trading/listing_store.hpp"

namespace orv::trading {
namespace {

const bool registered = [] {
    on_account_state_changed([](svc::Tx& tx, const std::string& tenant_id, const std::string& account_id,
                                const std::vector<accounts::FieldChange>& changes) {
        const accounts::FieldChange* status = nullptr;
        const accounts::FieldChange* account_status = nullptr;
        for (const auto& ch : changes) {
            if (ch.field == "status") status = &ch;
            if (ch.field == "accountStatus") account_status = &ch;
        }
        if (!status && !account_status) return;
        auto r = tx.query_one(
            "SELECT a.number, a.game_id, COALESCE(g.name, ''), a.status, a.account_status, a.data_source "
            "FROM game_accounts a LEFT JOIN games g ON g.id = a.game_id WHERE a.id = ? AND a.tenant_id = ?",
            {account_id, tenant_id});
        if (!r) return;
        svc::AccountStateChange c;
        c.tenant_id = tenant_id;
        c.account_id = account_id;
        c.number = r->str(0);
        c.game_id = r->str(1);
        c.game_name = r->str(2);
        c.status = r->str(3);
        c.account_status = r->str(4);
        c.previous_status = status ? status->before : c.status;
        c.previous_account_status = account_status ? account_status->before : c.account_status;
        c.data_source = r->str(5);
        svc::notify_account_state(tx, c);
    });
    return true;
}();

}  // namespace
}  // namespace orv::trading
