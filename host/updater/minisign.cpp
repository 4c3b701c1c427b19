/*
 * Checks a package against a minisign public key and signature, and compares the version named in
 * the signed comment with the announced one. verify_minisign decodes both Base64 texts, matches
 * their key ids, verifies the data and then verifies the trusted comment. It returns that comment
 * only after both checks pass, and check_signed_version is meant to be given this returned text,
 * since it does no cryptographic check itself. Failures are reported by throwing SignatureError.
 */
#include "updater/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <optional>
#include <vector>

#include "orv/base64.hpp"

namespace orv::updater {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

void ensure_sodium() {
    // The static runs sodium_init once, even with several threads, and keeps its result. The value
    // 1 means already initialised, so only a negative one is a failure.
    static const int rc = sodium_init();
    if (rc < 0) throw SignatureError(kVerificationFailed);
}

// The lines are views into text, which has to outlive them. A final newline adds no empty line,
// and a CR before the newline is dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto nl = text.find('\n');
        auto line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

std::string decode_b64(std::string_view text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    auto out = orv::base64_decode(text);
    if (!out) throw SignatureError(kInvalidEncoding);
    return std::move(*out);
}

struct PublicKey {
    unsigned char key_id[8];
    unsigned char key[crypto_sign_PUBLICKEYBYTES];
};

// Two layers of Base64 are undone: the outer one gives the key file's text, the inner one its key
// line. That line holds 2 algorithm bytes, 8 key id bytes and 32 key bytes, 42 in all.
PublicKey decode_public_key(std::string_view pubkey_b64) {
    auto text = decode_b64(pubkey_b64);
    auto lines = split_lines(text);
    std::size_t i = 0;
    // The comment line is optional. Cutting the prefix to 18 characters leaves off its final
    // space, so a comment line with no text after the colon is recognised too.
    if (i < lines.size() && lines[i].starts_with(kUntrustedPrefix.substr(0, 18))) ++i;
    if (i >= lines.size()) throw SignatureError(kInvalidEncoding);
    auto raw = decode_b64(lines[i]);
    if (raw.size() != 2 + 8 + crypto_sign_PUBLICKEYBYTES) throw SignatureError(kInvalidEncoding);
    if (raw.compare(0, 2, "Ed") != 0) throw SignatureError(kUnexpectedAlgorithm);
    PublicKey pk;
    std::memcpy(pk.key_id, raw.data() + 2, 8);
    std::memcpy(pk.key, raw.data() + 10, sizeof pk.key);
    return pk;
}

struct Signature {
    bool prehashed = false;
    unsigned char key_id[8];
    std::string sig;  // 64 bytes
    std::string trusted_comment;
    std::string global_sig;  // 64 bytes
};

Signature decode_signature(std::string_view signature_b64) {
    auto text = decode_b64(signature_b64);
    auto lines = split_lines(text);
    // The four lines are the untrusted comment, the signature, the trusted comment and the global
    // signature. Only empty lines may follow.
    if (lines.size() < 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix))
        throw SignatureError(kInvalidEncoding);
    for (std::size_t i = 4; i < lines.size(); ++i)
        if (!lines[i].empty()) throw SignatureError(kInvalidEncoding);
    Signature s;
    auto raw = decode_b64(lines[1]);
    if (raw.size() != 2 + 8 + crypto_sign_BYTES) throw SignatureError(kInvalidEncoding);
    // The case of the second letter decides what was signed: "Ed" the data itself, "ED" its hash.
    if (raw.compare(0, 2, "Ed") == 0)
        s.prehashed = false;
    else if (raw.compare(0, 2, "ED") == 0)
        s.prehashed = true;
    else
        throw SignatureError(kUnsupportedAlgorithm);
    std::memcpy(s.key_id, raw.data() + 2, 8);
    // The signature is kept without its 10 leading bytes, because the global signature covers just
    // these 64 bytes and the comment.
    s.sig = raw.substr(10);
    s.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
    s.global_sig = decode_b64(lines[3]);
    if (s.global_sig.size() != crypto_sign_BYTES) throw SignatureError(kInvalidEncoding);
    return s;
}

bool ed25519_ok(std::string_view sig, std::string_view msg, const unsigned char* key) {
    return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig.data()),
                                       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), key) == 0;
}

}  // namespace

std::string verify_minisign(std::string_view data, std::string_view pubkey_b64, std::string_view signature_b64) {
    ensure_sodium();
    const PublicKey pk = decode_public_key(pubkey_b64);
    const Signature sig = decode_signature(signature_b64);
    if (std::memcmp(pk.key_id, sig.key_id, 8) != 0) throw SignatureError(kDifferentKey);

    bool ok;
    if (sig.prehashed) {
        // The buffer's 64 bytes select the 512-bit BLAKE2b digest, and no hash key is used.
        // Another size would give a different digest and fail valid signatures.
        unsigned char digest[crypto_generichash_BYTES_MAX];
        crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                           nullptr, 0);
        ok = ed25519_ok(sig.sig, std::string_view(reinterpret_cast<char*>(digest), sizeof digest), pk.key);
    } else {
        ok = ed25519_ok(sig.sig, data, pk.key);
    }
    if (!ok) throw SignatureError(kVerificationFailed);

    // This binds the comment to this very signature, so a comment from another signature fails.
    // The comment goes in without its "trusted comment: " prefix.
    std::string global_msg = sig.sig + sig.trusted_comment;
    if (!ed25519_ok(sig.global_sig, global_msg, pk.key)) throw SignatureError(kVerificationFailed);
    return sig.trusted_comment;
}

void check_signed_version(std::string_view trusted_comment, std::string_view announced_version, bool required) {
    constexpr std::string_view kField = "version:";
    bool found = false;
    while (true) {
        auto tab = trusted_comment.find('\t');
        auto field = trusted_comment.substr(0, tab);
        // Each version field has to match, not just the first. The comparison is on text after
        // trimming spaces: "version: 1.2.0" matches "1.2.0", but "v1.2.0" does not.
        if (field.starts_with(kField)) {
            found = true;
            auto value = field.substr(kField.size());
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
            if (value != announced_version)
                throw SignatureError("The update was signed for version " + std::string(value) +
                                     " but the update endpoint announced version " + std::string(announced_version) +
                                     ". The endpoint response may have been tampered with to force "
                                     "installing a different release.");
        }
        if (tab == std::string_view::npos) break;
        trusted_comment.remove_prefix(tab + 1);
    }
    if (required && !found) throw SignatureError("The update signature carries no signed version, but one is required");
}

}  // namespace orv::updater
