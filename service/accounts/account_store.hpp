// Storage of game accounts: schema (schema.cpp), the catalogue cache
// (catalog_cache.cpp), reading a record into its answer (account_json.cpp) and
// the change log (account_store.cpp). The fixed fields are in fields.hpp.
#pragma once

#include "accounts/account_rules.hpp"
#include "core/context.hpp"
#include "core/db.hpp"

#include <boost/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orv::accounts {

namespace json = boost::json;

void register_schema(svc::Area& area);

// Columns of `game_accounts a` read by every answer (plus the cover screenshot).
extern const char* const kAccountSelect;

// Catalogue records used to name games, types and servers and to validate
// attributes. Records are read once per catalogue version and shared by every
// request of the process; each cache holds on to the version it started with.
class CatalogCache {
public:
    explicit CatalogCache(svc::Tx& tx);
    const json::object* game(const std::string& id);
    const json::object* server(const std::string& id);
    std::string server_path(const std::string& id);
    std::string account_type_name(const std::string& game_id, const std::string& code);
    // The game's attribute form {groups, definitions, options}.
    const json::object& form(const std::string& game_id);
    // Definitions of the game's form as validation records, by id.
    const std::map<std::string, AttributeDef>& definitions(const std::string& game_id);

    struct Shared;

private:
    svc::Tx& tx_;
    std::shared_ptr<Shared> shared_;
};

struct ReadOptions {
    bool has_cost = false;
    std::int64_t today = 0;
};

// The GameAccount answer of one row of kAccountSelect. `listings` are the
// account's listing rows (for channelStates); may be null.
json::object account_json(const svc::Row& r, CatalogCache& cat, const ReadOptions& opt,
                          const std::vector<svc::Row>* listings);

// Loads an account of the tenant (404 when absent or another tenant's).
svc::Row load_account(svc::Tx& tx, const std::string& tenant_id, const std::string& id);

// Listing rows of several accounts, by account id.
std::map<std::string, std::vector<svc::Row>> listings_of(svc::Tx& tx, const std::vector<std::string>& ids);

// ---- writes ----

// One field change for the change log: before/after as display text.
struct FieldChange {
    std::string field;
    std::string label;
    std::string before;
    std::string after;
};

void write_changes(svc::Tx& tx, const std::string& tenant_id, const std::string& account_id,
                   const std::vector<FieldChange>& changes, const std::string& source, const std::string& reason,
                   const svc::Identity& who);

// The same for many accounts at once (account id -> its changes), in a few
// multi-row statements: batch changes write thousands of rows.
void write_changes_many(svc::Tx& tx, const std::string& tenant_id,
                        const std::vector<std::pair<std::string, std::vector<FieldChange>>>& changes,
                        const std::string& source, const std::string& reason, const svc::Identity& who);

// Rewrites the searchable attribute values of an account.
void index_attributes(svc::Tx& tx, const std::string& tenant_id, const std::string& account_id,
                      const json::object& attributes, const std::map<std::string, AttributeDef>& defs);

// Raises version and updatedAt.
void touch_account(svc::Tx& tx, const std::string& account_id);

// Accounts were created, their stock start (acquiredAt) was written, or their state was set
// outside the trading area's state-change function (a platform reset): the listeners (the
// statistics area's stock spans) run inside the transaction of the write.
using StockStartListener = std::function<void(svc::Tx&, const std::vector<std::string>& account_ids)>;
void on_stock_start_written(StockStartListener fn);
void stock_start_written(svc::Tx& tx, const std::vector<std::string>& account_ids);

}  // namespace orv::accounts
