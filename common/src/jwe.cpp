/*
 * Encrypts a text for the holder of an RSA private key and returns it as a compact JWE, five
 * base64url parts joined by dots. first_key picks a usable public key from a key set; encrypt
 * draws a fresh content key, wraps it with RSA-OAEP and encrypts the text under it with
 * AES-256-GCM. The encoded header goes into the cipher as authenticated data, so changing it
 * breaks the tag. A failing OpenSSL call throws, while a key set without a usable key gives
 * nullopt.
 */
#include <orv/base64.hpp>
#include <orv/jwe.hpp>

#include <boost/json.hpp>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <chrono>
#include <memory>
#include <stdexcept>

namespace orv::jwe {

namespace {
// Turns an OpenSSL free function into a stateless deleter, so the handles below are released on
// every path, including when fail throws.
template <class T, void (*F)(T*)>
struct Free {
    void operator()(T* p) const { F(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Free<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, Free<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using Bn = std::unique_ptr<BIGNUM, Free<BIGNUM, BN_free>>;
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, Free<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Free<OSSL_PARAM, OSSL_PARAM_free>>;

[[noreturn]] void fail(const char* what) { throw std::runtime_error(std::string("jwe: ") + what); }

std::string random_bytes(std::size_t n) {
    std::string out(n, '\0');
    // RAND_bytes reports success with exactly 1; after any other result the buffer must not serve
    // as a key or IV.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) fail("no randomness");
    return out;
}

// Builds the key from the base64url modulus and exponent. Both are big-endian byte strings: the
// exponent "AQAB" decodes to 01 00 01, which is 65537.
Pkey rsa_public(const PublicKey& key) {
    auto n = base64url_decode(key.n), e = base64url_decode(key.e);
    if (!n || !e || n->empty() || e->empty()) fail("bad key");
    Bn bn_n(BN_bin2bn(reinterpret_cast<const unsigned char*>(n->data()), static_cast<int>(n->size()), nullptr));
    Bn bn_e(BN_bin2bn(reinterpret_cast<const unsigned char*>(e->data()), static_cast<int>(e->size()), nullptr));
    // The builder keeps pointers to the two numbers until OSSL_PARAM_BLD_to_param runs, so they
    // have to outlive that call.
    ParamBld bld(OSSL_PARAM_BLD_new());
    if (!bn_n || !bn_e || !bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()))
        fail("bad key");
    Params params(OSSL_PARAM_BLD_to_param(bld.get()));
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* raw = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
        EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0)
        fail("bad key");
    return Pkey(raw);
}

std::string oaep_sha256(const Pkey& key, const std::string& cek) {
    PkeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    // RSA-OAEP-256 stands for SHA-256 in both the OAEP digest and the mask function; another
    // digest in either place would make the unwrap fail.
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) <= 0)
        fail("key wrap");
    std::size_t len = 0;
    auto in = reinterpret_cast<const unsigned char*>(cek.data());
    // This call has no output buffer and asks for the largest possible size; the second one
    // encrypts and sets len to the real size.
    if (EVP_PKEY_encrypt(ctx.get(), nullptr, &len, in, cek.size()) <= 0) fail("key wrap");
    std::string out(len, '\0');
    if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, in, cek.size()) <= 0)
        fail("key wrap");
    out.resize(len);
    return out;
}

// AES-256-GCM: ciphertext and the 16-byte tag.
std::pair<std::string, std::string> gcm(const std::string& cek, const std::string& iv, std::string_view plain,
                                        std::string_view aad) {
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    // The order matters: cipher first, then the IV length, then key and IV. The update with a null
    // output takes aad as authenticated data and must come before the plaintext.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(cek.data()),
                           reinterpret_cast<const unsigned char*>(iv.data())) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                          static_cast<int>(aad.size())) != 1)
        fail("content encryption");
    std::string ct(plain.size() + 16, '\0');
    int total = 0;
    if (EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(ct.data()), &len,
                          reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size())) != 1)
        fail("content encryption");
    total = len;
    // GCM writes no bytes here, but this call completes the tag, which can be read only
    // afterwards.
    if (EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(ct.data()) + total, &len) != 1)
        fail("content encryption");
    total += len;
    ct.resize(static_cast<std::size_t>(total));
    std::string tag(16, '\0');
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, tag.data()) != 1) fail("content encryption");
    return {ct, tag};
}

std::string to_hex(const std::string& bytes) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}
}  // namespace

std::optional<PublicKey> first_key(std::string_view jwks_json) {
    boost::system::error_code ec;
    auto v = boost::json::parse(jwks_json, ec);
    if (ec || !v.is_object()) return std::nullopt;
    auto* keys = v.as_object().if_contains("keys");
    if (!keys || !keys->is_array()) return std::nullopt;
    for (auto& k : keys->as_array()) {
        if (!k.is_object()) continue;
        auto& o = k.as_object();
        auto str = [&](const char* name) -> std::string {
            auto* f = o.if_contains(name);
            return f && f->is_string() ? std::string(f->as_string()) : std::string();
        };
        // A key without alg is accepted. A member that is not a string reads as empty, so it
        // counts as absent.
        if (str("kty") != "RSA" || (!str("alg").empty() && str("alg") != "RSA-OAEP-256")) continue;
        PublicKey key{str("kid"), str("n"), str("e")};
        if (!key.kid.empty() && !key.n.empty() && !key.e.empty()) return key;
    }
    return std::nullopt;
}

std::string encrypt(const PublicKey& key, std::string_view plaintext, long long iat, const std::string& jti) {
    boost::json::object header;
    header["alg"] = "RSA-OAEP-256";
    header["enc"] = "A256GCM";
    header["kid"] = key.kid;
    header["iat"] = iat;
    header["jti"] = jti;
    // The encoded text, not the JSON, is what gets authenticated, so this one string must serve
    // both as aad and as the first part of the result.
    const std::string protected_b64 = base64url_encode(boost::json::serialize(header));
    auto pkey = rsa_public(key);
    // A new key and IV for each message: GCM loses its protection when the same pair encrypts two
    // texts.
    const std::string cek = random_bytes(32), iv = random_bytes(12);
    auto wrapped = oaep_sha256(pkey, cek);
    auto [ct, tag] = gcm(cek, iv, plaintext, protected_b64);
    return protected_b64 + "." + base64url_encode(wrapped) + "." + base64url_encode(iv) + "." + base64url_encode(ct) +
           "." + base64url_encode(tag);
}

std::string encrypt(const PublicKey& key, std::string_view plaintext) {
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    // The iat is in whole seconds, and the jti is 32 hex digits made from 16 random bytes.
    return encrypt(key, plaintext, now.count(), to_hex(random_bytes(16)));
}

}  // namespace orv::jwe
