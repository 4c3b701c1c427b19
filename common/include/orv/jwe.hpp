#pragma once
// Compact JWE writer (RSA-OAEP-256 key wrap, A256GCM content), the same form
// the interface sends to the service's encrypted routes: the protected header
// carries `kid`, `iat` (seconds) and a 32-hex-digit `jti`.
#include <optional>
#include <string>
#include <string_view>

namespace orv::jwe {

struct PublicKey {
    std::string kid;
    std::string n;  // base64url modulus
    std::string e;  // base64url exponent
};

// The first RSA-OAEP-256 key of a key set answer ({"keys": [...]}).
std::optional<PublicKey> first_key(std::string_view jwks_json);

// Encrypts `plaintext`; throws std::runtime_error when the key is unusable.
std::string encrypt(const PublicKey& key, std::string_view plaintext, long long iat, const std::string& jti);
// The same with the current time and a random jti.
std::string encrypt(const PublicKey& key, std::string_view plaintext);

}  // namespace orv::jwe
