// The rules of a store body (create, update, import), with the dialog's exact
// messages prefixed by the field's label ("默认比例：最大 1000"). Pure: the
// checks that need the database (platform switched on, games known) are the
// routes'.
#pragma once

#include "stores/quote.hpp"

#include <boost/json.hpp>

#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace orv::stores {

// The fields of a store body; absent ones are nullopt.
struct StoreFields {
    std::optional<std::string> channel_code, account_type, store_name, notes, seller_phone, contact_qq, contact_wechat,
        sub_account_id, login_account, password;
    std::optional<bool> enabled;
    std::optional<Distribution> distribution;
};

// Reads and checks the store fields of `body`; `base` is the distribution a
// partial `distribution` object is laid over (the defaults for a new store).
// Members outside the store fields and `extra` are refused. Throws ApiError 400.
StoreFields read_store_fields(const json::object& body, const Distribution& base,
                              const std::set<std::string, std::less<>>& extra = {});

// Reads a `distribution` object laid over `base` (throws 400 with the label).
Distribution read_distribution(const json::value& v, const Distribution& base);

// "abc****yz" (first 3 and last 2 characters); shorter than 6 characters: the first and "****".
std::string mask_login(std::string_view account);

// The identities a platform offers.
bool offers_personal(std::string_view channel_code);

}  // namespace orv::stores
