// What of an item may be written to the journal: secret values (passwords, tokens,
// cookies, sessions) are hidden before anything reaches the disk.
#pragma once

#include <boost/json.hpp>

#include <string_view>

namespace orv::agent {

inline constexpr std::string_view kHidden = "[已隐藏]";

// Keys like password, passwd, pwd, secret, token, cookie(s), authorization, session, curl.
bool is_secret_key(std::string_view key);

// Replaces the values of secret keys (at any depth) by "[已隐藏]"; true when any was found.
bool hide_secrets(boost::json::value& v);

// The copy of an item.result message that may be journaled: the exchanges without their
// secrets map, no sessionUpdate, secret values in `data` hidden. `lossy` tells whether
// the data itself lost something (such a result cannot be replayed after a restart).
boost::json::object journal_copy(const boost::json::object& result_msg, bool& lossy);

}  // namespace orv::agent
