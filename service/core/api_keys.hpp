// API keys: tokens outside programs call the open part of the service with.
//
// A token is "orv_" followed by 43 base64url characters (32 random bytes);
// only its SHA-256 is stored. A key grants the platform permission keys of
// its scopes (contract/api-key-scopes.json); a route accepts key calls only
// when declared `.api_key()`.
#pragma once

#include "core/contract.gen.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace orv::svc {

inline constexpr std::size_t kApiKeyPrefixLength = 12;

// A new token (never stored; the caller keeps only its hash).
std::string new_api_key_token();
// "orv_" + 43 base64url characters.
bool well_formed_api_key_token(std::string_view token);
const contract::ApiKeyScope* find_api_key_scope(std::string_view id);
// The platform keys of the scopes, sorted, each once (unknown scopes grant nothing).
std::vector<std::string> api_key_scope_permissions(const std::vector<std::string>& scopes);

}  // namespace orv::svc
