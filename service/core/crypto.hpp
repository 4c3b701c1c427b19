// Cryptography: random tokens, hashes, password hashing (argon2id),
// encryption at rest with the service's data key, and JWE (RSA-OAEP-256 +
// A256GCM) decryption.
#pragma once

#include <boost/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv::svc {

void crypto_init();
std::string random_hex(std::size_t bytes);
std::string random_bytes(std::size_t bytes);
std::string sha256_raw(std::string_view data);
std::string sha256_hex(std::string_view data);
std::string to_hex(std::string_view raw);
// Strong random password (letters and digits, unambiguous).
std::string random_password(std::size_t length = 16);

// argon2id; the stored string carries its own parameters.
std::string password_hash(std::string_view password);
bool password_verify(const std::string& hash, std::string_view password);
// Equal-time verification against a dummy hash (unknown user names).
void password_dummy_verify(std::string_view password);

// Encryption at rest: AES-256-GCM under the data key. Output "v1:" + base64.
class DataKey {
public:
    // Loads <dir>/data.key or creates it (0600). Throws on failure.
    static DataKey load_or_create(const std::string& dir);
    explicit DataKey(std::string raw) : key_(std::move(raw)) {}
    std::string seal(std::string_view plaintext) const;
    // nullopt when the text was not sealed under this key or was changed.
    std::optional<std::string> open(std::string_view sealed) const;
    // HMAC-SHA-256 of `data` under a key derived from the data key for `purpose`
    // (raw 32 bytes): equal on every instance sharing data.key.
    std::string mac(std::string_view purpose, std::string_view data) const;

private:
    std::string key_;  // 32 bytes
};

// The process-wide data key (set at start).
const DataKey& data_key();
void set_data_key(DataKey k);

// Encrypt-at-rest helpers for credentials stored by business areas.
inline std::string seal_secret(std::string_view plaintext) { return data_key().seal(plaintext); }
inline std::optional<std::string> open_secret(std::string_view sealed) { return data_key().open(sealed); }

// RSA key pair for JWE.
class RsaKey {
public:
    static RsaKey generate(int bits = 3072);
    static RsaKey from_pem(const std::string& pem);
    RsaKey(RsaKey&&) noexcept;
    RsaKey& operator=(RsaKey&&) noexcept;
    ~RsaKey();
    std::string private_pem() const;
    std::string n_b64u() const;
    std::string e_b64u() const;
    // OAEP with SHA-256 and MGF1-SHA-256; nullopt on any failure.
    std::optional<std::string> oaep_decrypt(std::string_view ciphertext) const;

private:
    RsaKey() = default;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// AES-256-GCM decrypt; nullopt on any failure.
std::optional<std::string> aes256gcm_decrypt(std::string_view key, std::string_view iv, std::string_view ciphertext,
                                             std::string_view tag, std::string_view aad);
// AES-256-GCM encrypt (ciphertext, tag).
std::pair<std::string, std::string> aes256gcm_encrypt(std::string_view key, std::string_view iv,
                                                      std::string_view plaintext, std::string_view aad);

}  // namespace orv::svc
