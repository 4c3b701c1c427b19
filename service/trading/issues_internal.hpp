// Shared pieces of the account-issue resolutions (issues.cpp, issues_resolve.cpp).
#pragma once

#include "core/context.hpp"
#include "core/db.hpp"

#include <boost/json.hpp>

#include <string>

namespace orv::trading::issue_work {

namespace json = boost::json;

json::array parse_array(const std::string& text);
json::object parse_object(const std::string& text);
std::string display_name(const svc::Identity& id);

// Rewrites the account's organize types from its open issues (its own and those of the
// duplicate group it belongs to).
void refresh_organize_types(svc::Tx& tx, const std::string& tenant, const std::string& account_id);

// Closes an open issue with its resolution and a history entry.
void resolve(svc::Tx& tx, const svc::Row& issue, const std::string& resolution, const std::string& action,
             const std::string& who, const std::string& who_id, const std::string& note);

// "疑似重复" of one game login: one open issue while two or more non-void accounts share the
// game and the normalised login; closed by itself when fewer remain. A group confirmed as
// distinct stays quiet until its member set changes.
void derive_duplicates(svc::Tx& tx, const std::string& tenant, const std::string& game_id,
                       const std::string& login_norm);
// The same for the group of one account.
void derive_duplicates_of(svc::Tx& tx, const std::string& tenant, const std::string& account_id);

// The resolutions that take more than a click; each answers after writing, in the caller's
// transaction, and leaves the operation-log row to the caller.
void correct(svc::Ctx& c, const svc::Row& issue);
// Adopts a source value of the money, time, account-type or server fields (false for other fields).
bool adopt_typed(svc::Ctx& c, const svc::Row& issue);
void unlink(svc::Ctx& c, const svc::Row& issue);
void merge(svc::Ctx& c, const svc::Row& issue);
void link(svc::Ctx& c, const svc::Row& issue);
void create(svc::Ctx& c, const svc::Row& issue);

}  // namespace orv::trading::issue_work
