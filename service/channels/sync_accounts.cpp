// The operator's sync accounts: one per trading platform.
#include "channels/channels.hpp"

namespace orv::channels {

std::string sync_account_id(svc::Tx& tx, const std::string& channel_code) {
    auto r = tx.query_one("SELECT id FROM sync_accounts WHERE channel_code = ?", {channel_code});
    return r ? r->str(0) : std::string();
}

void register_sync_accounts(svc::Area&) {}

}  // namespace orv::channels
