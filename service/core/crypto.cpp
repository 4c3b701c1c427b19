#include "core/crypto.hpp"

#include <orv/base64.hpp>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>

namespace orv::svc {

void crypto_init() {
    if (sodium_init() < 0) throw std::runtime_error("libsodium init failed");
}

std::string random_bytes(std::size_t n) {
    std::string s(n, '\0');
    randombytes_buf(s.data(), n);
    return s;
}

std::string to_hex(std::string_view raw) {
    static const char* d = "0123456789abcdef";
    std::string out;
    out.reserve(raw.size() * 2);
    for (unsigned char c : raw) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

std::string random_hex(std::size_t bytes) { return to_hex(random_bytes(bytes)); }

std::string sha256_raw(std::string_view data) {
    unsigned char md[32];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
    return std::string(reinterpret_cast<char*>(md), 32);
}

std::string sha256_hex(std::string_view data) { return to_hex(sha256_raw(data)); }

std::string random_password(std::size_t length) {
    static const std::string_view alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnpqrstuvwxyz23456789";
    std::string out;
    for (std::size_t i = 0; i < length; ++i)
        out += alphabet[randombytes_uniform(static_cast<uint32_t>(alphabet.size()))];
    return out;
}

// ------------------------------------------------------------------ passwords

namespace {
constexpr unsigned long long kOps = 2;
constexpr std::size_t kMem = 32u * 1024u * 1024u;
}  // namespace

std::string password_hash(std::string_view password) {
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str_alg(out, password.data(), password.size(), kOps, kMem, crypto_pwhash_ALG_ARGON2ID13) != 0)
        throw std::runtime_error("password hashing failed");
    return out;
}

bool password_verify(const std::string& hash, std::string_view password) {
    if (hash.empty()) return false;
    return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

void password_dummy_verify(std::string_view password) {
    static const std::string dummy = password_hash(random_hex(16));
    (void)password_verify(dummy, password);
}

// ------------------------------------------------------------------ AES-GCM

std::optional<std::string> aes256gcm_decrypt(std::string_view key, std::string_view iv, std::string_view ct,
                                             std::string_view tag, std::string_view aad) {
    if (key.size() != 32 || iv.size() != 12 || tag.size() != 16) return std::nullopt;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx) return std::nullopt;
    std::string out(ct.size() + 16, '\0');
    int len = 0, total = 0;
    bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
              EVP_DecryptInit_ex(ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                 reinterpret_cast<const unsigned char*>(iv.data())) == 1 &&
              EVP_DecryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                                static_cast<int>(aad.size())) == 1 &&
              EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                                reinterpret_cast<const unsigned char*>(ct.data()), static_cast<int>(ct.size())) == 1;
    total = len;
    if (ok) {
        std::string t(tag);
        ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, t.data()) == 1 &&
             EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + total, &len) == 1;
        total += len;
    }
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return std::nullopt;
    out.resize(static_cast<std::size_t>(total));
    return out;
}

std::pair<std::string, std::string> aes256gcm_encrypt(std::string_view key, std::string_view iv, std::string_view pt,
                                                      std::string_view aad) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx) throw std::runtime_error("cipher");
    std::string out(pt.size() + 16, '\0');
    std::string tag(16, '\0');
    int len = 0, total = 0;
    bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) == 1 &&
              EVP_EncryptInit_ex(ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                 reinterpret_cast<const unsigned char*>(iv.data())) == 1 &&
              EVP_EncryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                                static_cast<int>(aad.size())) == 1 &&
              EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                                reinterpret_cast<const unsigned char*>(pt.data()), static_cast<int>(pt.size())) == 1;
    total = len;
    ok = ok && EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + total, &len) == 1;
    total += len;
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag.data()) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) throw std::runtime_error("encryption failed");
    out.resize(static_cast<std::size_t>(total));
    return {out, tag};
}

// ------------------------------------------------------------------ data key

namespace {
std::mutex g_key_mu;
std::unique_ptr<DataKey> g_key;
}  // namespace

DataKey DataKey::load_or_create(const std::string& dir) {
    namespace fs = std::filesystem;
    fs::path p = fs::path(dir) / "data.key";
    if (fs::exists(p)) {
        std::ifstream in(p, std::ios::binary);
        std::string hex((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r' || hex.back() == ' ')) hex.pop_back();
        if (hex.size() != 64) throw std::runtime_error("data key file is damaged: " + p.string());
        std::string raw(32, '\0');
        for (int i = 0; i < 32; ++i) raw[i] = static_cast<char>(std::stoi(hex.substr(i * 2, 2), nullptr, 16));
        return DataKey(raw);
    }
    std::string raw = random_bytes(32);
    fs::path tmp = p;
    tmp += ".tmp";
    {
        std::FILE* f = std::fopen(tmp.c_str(), "wb");
        if (!f) throw std::runtime_error("cannot write " + tmp.string());
        ::chmod(tmp.c_str(), 0600);
        std::string hex = to_hex(raw) + "\n";
        bool ok = std::fwrite(hex.data(), 1, hex.size(), f) == hex.size();
        ok = std::fflush(f) == 0 && ok;
        std::fclose(f);
        if (!ok) throw std::runtime_error("cannot write " + tmp.string());
    }
    fs::rename(tmp, p);
    return DataKey(raw);
}

std::string DataKey::seal(std::string_view plaintext) const {
    std::string iv = random_bytes(12);
    auto [ct, tag] = aes256gcm_encrypt(key_, iv, plaintext, "orv-data-v1");
    return "v1:" + orv::base64_encode(iv + ct + tag);
}

std::optional<std::string> DataKey::open(std::string_view sealed) const {
    if (sealed.substr(0, 3) != "v1:") return std::nullopt;
    auto raw = orv::base64_decode(sealed.substr(3));
    if (!raw || raw->size() < 28) return std::nullopt;
    std::string_view r(reinterpret_cast<const char*>(raw->data()), raw->size());
    return aes256gcm_decrypt(key_, r.substr(0, 12), r.substr(12, r.size() - 28), r.substr(r.size() - 16),
                             "orv-data-v1");
}

std::string DataKey::mac(std::string_view purpose, std::string_view data) const {
    unsigned char sub[crypto_auth_hmacsha256_BYTES];
    crypto_auth_hmacsha256(sub, reinterpret_cast<const unsigned char*>(purpose.data()), purpose.size(),
                           reinterpret_cast<const unsigned char*>(key_.data()));
    unsigned char out[crypto_auth_hmacsha256_BYTES];
    crypto_auth_hmacsha256_state st;
    crypto_auth_hmacsha256_init(&st, sub, sizeof sub);
    crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    crypto_auth_hmacsha256_final(&st, out);
    return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

const DataKey& data_key() {
    std::lock_guard lk(g_key_mu);
    if (!g_key) throw std::runtime_error("data key not loaded");
    return *g_key;
}

void set_data_key(DataKey k) {
    std::lock_guard lk(g_key_mu);
    g_key = std::make_unique<DataKey>(std::move(k));
}

// ------------------------------------------------------------------ RSA

struct RsaKey::Impl {
    EVP_PKEY* pkey = nullptr;
    ~Impl() {
        if (pkey) EVP_PKEY_free(pkey);
    }
};

RsaKey::RsaKey(RsaKey&&) noexcept = default;
RsaKey& RsaKey::operator=(RsaKey&&) noexcept = default;
RsaKey::~RsaKey() = default;

RsaKey RsaKey::generate(int bits) {
    RsaKey k;
    k.impl_ = std::make_unique<Impl>();
    k.impl_->pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits));
    if (!k.impl_->pkey) throw std::runtime_error("RSA key generation failed");
    return k;
}

RsaKey RsaKey::from_pem(const std::string& pem) {
    RsaKey k;
    k.impl_ = std::make_unique<Impl>();
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    k.impl_->pkey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!k.impl_->pkey) throw std::runtime_error("RSA key could not be read");
    return k;
}

std::string RsaKey::private_pem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, impl_->pkey, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

namespace {
std::string bn_param_b64u(EVP_PKEY* pkey, const char* name) {
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(pkey, name, &bn) != 1) throw std::runtime_error("RSA parameter missing");
    std::string raw(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
    BN_bn2bin(bn, reinterpret_cast<unsigned char*>(raw.data()));
    BN_free(bn);
    return orv::base64url_encode(raw);
}
}  // namespace

std::string RsaKey::n_b64u() const { return bn_param_b64u(impl_->pkey, OSSL_PKEY_PARAM_RSA_N); }
std::string RsaKey::e_b64u() const { return bn_param_b64u(impl_->pkey, OSSL_PKEY_PARAM_RSA_E); }

std::optional<std::string> RsaKey::oaep_decrypt(std::string_view ct) const {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(impl_->pkey, nullptr);
    if (!ctx) return std::nullopt;
    std::optional<std::string> result;
    size_t outlen = 0;
    if (EVP_PKEY_decrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1 &&
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()) == 1 && EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) == 1 &&
        EVP_PKEY_decrypt(ctx, nullptr, &outlen, reinterpret_cast<const unsigned char*>(ct.data()), ct.size()) == 1) {
        std::string out(outlen, '\0');
        if (EVP_PKEY_decrypt(ctx, reinterpret_cast<unsigned char*>(out.data()), &outlen,
                             reinterpret_cast<const unsigned char*>(ct.data()), ct.size()) == 1) {
            out.resize(outlen);
            result = std::move(out);
        }
    }
    EVP_PKEY_CTX_free(ctx);
    return result;
}

}  // namespace orv::svc
