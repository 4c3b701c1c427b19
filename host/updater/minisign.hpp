#pragma once
#include <stdexcept>
#include <string>
#include <string_view>

namespace orv::updater {

// Failure of a signature check; what() is the text handed to the page.
struct SignatureError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

inline constexpr const char* kInvalidEncoding = "Invalid encoding in minisign data";
inline constexpr const char* kDifferentKey = "The signature was created with a different key than the one provided";
inline constexpr const char* kVerificationFailed = "The signature verification failed";
inline constexpr const char* kUnsupportedAlgorithm = "This signature algorithm is not supported by this implementation";
inline constexpr const char* kUnexpectedAlgorithm = "Unexpected signature algorithm";

// Verifies `data` against a minisign signature. Both `pubkey_b64` and
// `signature_b64` are Base64 of the text files (public-key file, signature
// file). Accepts the plain (Ed) and the pre-hashed (ED, BLAKE2b-512) forms,
// requires matching key ids and checks the global signature over the
// trusted comment. Returns the trusted comment. Throws SignatureError.
std::string verify_minisign(std::string_view data, std::string_view pubkey_b64, std::string_view signature_b64);

// Checks a version announced by the endpoint against the "version:" field
// of the trusted comment's tab-separated fields. An absent field is accepted
// unless `required`. Throws SignatureError with the tampering text on mismatch.
void check_signed_version(std::string_view trusted_comment, std::string_view announced_version, bool required = false);

}  // namespace orv::updater
