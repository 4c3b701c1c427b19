// The trading area: listing records, the account lifecycle, sales, settlement
// and after-sale orders. Schema first, then the routes of each part.
#include "trading/trading.hpp"

#include <mutex>

namespace orv::trading {

namespace {

// Fans changes of an account's state out to listeners that other code registers, and hooks the
// parts of the area into the service. A change is first written to the history and then passed to
// the listeners in the same transaction. The mutex guards the shared listener list.
std::mutex listeners_mutex;
// The function-local static is built on first use, so listeners can register from static
// initializers of other source files whatever order those run in.
std::vector<StateListener>& listeners() {
    static std::vector<StateListener> v;
    return v;
}

void register_trading(svc::Area& a) {
    register_schema(a);
    register_listing_routes(a);
    register_lifecycle(a);
    register_sales(a);
    register_settlement(a);
    register_after_sale(a);
}

}  // namespace

const svc::Identity& system_identity() {
    static const svc::Identity who = [] {
        svc::Identity i;
        i.actor_id = "system";
        i.display_name = "system";
        i.username = "system";
        return i;
    }();
    return who;
}

void on_account_state_changed(StateListener fn) {
    std::lock_guard lock(listeners_mutex);
    listeners().push_back(std::move(fn));
}

void account_state_changed(Tx& tx, const std::string& tenant, const std::string& account_id,
                           const std::vector<accounts::FieldChange>& changes, const std::string& source,
                           const std::string& reason, const svc::Identity& who) {
    std::vector<accounts::FieldChange> real;
    // Entries whose value did not move are dropped; if none remain, neither history nor listeners
    // see the call.
    for (const auto& ch : changes)
        if (ch.before != ch.after) real.push_back(ch);
    if (real.empty()) return;
    accounts::write_changes(tx, tenant, account_id, real, source, reason, who);
    std::vector<StateListener> copy;
    {
        std::lock_guard lock(listeners_mutex);
        // Listeners run on a copy, outside the lock, so one that registers another or triggers a
        // further state change does not deadlock.
        copy = listeners();
    }
    for (const auto& fn : copy) fn(tx, tenant, account_id, real);
}

}  // namespace orv::trading

ORV_REGISTER_AREA(trading, orv::trading::register_trading);
