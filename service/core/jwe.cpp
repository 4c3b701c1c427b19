// JWE: the service's RSA key (private key sealed with the data key) and
// decryption of request bodies (RSA-OAEP-256 + A256GCM, jti replay store,
// iat window).
#include "core/internal.hpp"

#include <orv/base64.hpp>

#include <iostream>

namespace orv::svc {

namespace {
// Applied on both sides of the server clock, so a client clock may be off by up to 900 seconds
// either way.
constexpr auto kIatWindow = std::chrono::minutes(15);

[[noreturn]] void jwe_fail() { throw ApiError(400, "JWE_INVALID", "登录信息解密失败，请刷新后重试"); }

// The caller holds k.mu and k.keys has at least one entry, since front() needs one. Only the
// newest key is published, because the loaders sort by created_at descending.
void rebuild_jwks(JweKeys& k) {
    json::object jwk;
    jwk["alg"] = "RSA-OAEP-256";
    jwk["kty"] = "RSA";
    jwk["use"] = "enc";
    jwk["kid"] = k.keys.front().kid;
    jwk["n"] = k.keys.front().n;
    jwk["e"] = k.keys.front().e;
    json::array keys;
    keys.push_back(std::move(jwk));
    json::object body;
    body["keys"] = std::move(keys);
    k.jwks_body = json::serialize(body);
}

bool is_hex32(std::string_view s) {
    if (s.size() != 32) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}
}  // namespace

namespace {
constexpr auto kKeyLifetime = std::chrono::hours(24 * 30);
constexpr auto kGrace = std::chrono::minutes(30);

// Touches the database only: the running key set learns of the row at the next load or reload.
std::string new_key_row(Database& db) {
    auto key = RsaKey::generate(3072);
    std::string kid = random_hex(8);
    db.write([&](Tx& tx) {
        tx.exec("INSERT INTO jwe_keys (kid, private_key, n, e, created_at) VALUES (?, ?, ?, ?, ?)",
                {kid, data_key().seal(key.private_pem()), key.n_b64u(), key.e_b64u(), now_iso()});
    });
    return kid;
}
}  // namespace

// Publishes the newest key; older keys stay accepted until retired. Reloads
// only when the set of keys changed.
void reload_jwe_keys(Database& db) {
    auto rows = db.read([&](Tx& tx) {
        return tx.query(
            "SELECT kid, private_key, n, e FROM jwe_keys WHERE retired_at = '' ORDER BY created_at DESC, kid");
    });
    if (rows.empty()) return;
    auto& k = app().jwe;
    {
        std::lock_guard lk(k.mu);
        // Compares kids position by position, which works because k.keys keeps the order of the
        // query. Testing `same` first in the loop stops the indexing when the sizes differ.
        bool same = rows.size() == k.keys.size();
        for (std::size_t i = 0; same && i < rows.size(); ++i) same = rows[i].str(0) == k.keys[i].kid;
        if (same) return;
    }
    // Opening and parsing the keys happens outside the lock, so decryption is not held up. A row
    // that does not open is skipped here, while load_or_create_jwe_key throws for it.
    std::vector<JweKeys::Key> keys;
    for (auto& r : rows) {
        auto pem = data_key().open(r.str(1));
        if (!pem) continue;
        keys.push_back({r.str(0), std::make_shared<RsaKey>(RsaKey::from_pem(*pem)), r.str(2), r.str(3)});
    }
    if (keys.empty()) return;
    std::lock_guard lk(k.mu);
    k.keys = std::move(keys);
    rebuild_jwks(k);
}

// Rotation job: a new key after kKeyLifetime; older keys are retired once the
// newest has been published for kGrace.
void rotate_jwe_keys(Database& db) {
    auto rows = db.read([&](Tx& tx) {
        return tx.query("SELECT kid, created_at FROM jwe_keys WHERE retired_at = '' ORDER BY created_at DESC, kid");
    });
    auto now = Clock::now();
    if (rows.empty()) return;
    auto newest = parse_iso(rows.front().str(1));
    // A newest key that is 31 days old gets a successor, and the return leaves the old keys active
    // so that tokens made with them still decrypt. A creation time that does not parse stops both
    // steps.
    if (newest && now - *newest > kKeyLifetime) {
        new_key_row(db);
        return;
    }
    if (rows.size() > 1 && newest && now - *newest > kGrace) {
        db.write([&](Tx& tx) {
            // Row 0 is the newest and stays. With three keys and the newest 31 minutes old, rows 1
            // and 2 are retired; reload_jwe_keys drops them from memory when it next runs.
            for (std::size_t i = 1; i < rows.size(); ++i)
                tx.exec("UPDATE jwe_keys SET retired_at = ? WHERE kid = ?", {now_iso(), rows[i].str(0)});
        });
    }
}

void load_or_create_jwe_key(Database& db) {
    auto load = [&] {
        return db.read([&](Tx& tx) {
            return tx.query(
                "SELECT kid, private_key, n, e FROM jwe_keys WHERE retired_at = '' ORDER BY created_at DESC, kid");
        });
    };
    auto rows = load();
    if (rows.empty()) {
        new_key_row(db);
        rows = load();
    }
    auto& k = app().jwe;
    std::lock_guard lk(k.mu);
    k.keys.clear();
    for (auto& r : rows) {
        auto pem = data_key().open(r.str(1));
        if (!pem)
            throw std::runtime_error(
                "the JWE key cannot be opened with this data key (instances sharing a database "
                "must share data.key)");
        k.keys.push_back({r.str(0), std::make_shared<RsaKey>(RsaKey::from_pem(*pem)), r.str(2), r.str(3)});
    }
    rebuild_jwks(k);
}

std::string jwe_decrypt_request(const std::string& token) {
    std::vector<std::string_view> parts;
    std::string_view t(token);
    std::size_t pos = 0;
    while (true) {
        auto dot = t.find('.', pos);
        parts.push_back(t.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos));
        if (dot == std::string_view::npos) break;
        pos = dot + 1;
    }
    if (parts.size() != 5 || token.size() > 24u * 1024u * 1024u) jwe_fail();
    auto header_raw = orv::base64url_decode(parts[0]);
    auto ek = orv::base64url_decode(parts[1]);
    auto iv = orv::base64url_decode(parts[2]);
    auto ct = orv::base64url_decode(parts[3]);
    auto tag = orv::base64url_decode(parts[4]);
    if (!header_raw || !ek || !iv || !ct || !tag) jwe_fail();
    boost::system::error_code ec;
    auto hv = json::parse(*header_raw, ec);
    if (ec || !hv.is_object()) jwe_fail();
    const auto& h = hv.as_object();
    auto s = [&](const char* k) -> std::string {
        auto it = h.find(k);
        if (it == h.end() || !it->value().is_string()) jwe_fail();
        return std::string(it->value().as_string());
    };
    if (s("alg") != "RSA-OAEP-256" || s("enc") != "A256GCM") jwe_fail();
    // Nothing here decompresses or handles critical extensions, so a header that asks for either
    // is refused.
    if (h.contains("zip") || h.contains("crit")) jwe_fail();
    std::string kid = s("kid");
    std::string jti = s("jti");
    if (!is_hex32(jti)) jwe_fail();
    auto iat_it = h.find("iat");
    if (iat_it == h.end() || !(iat_it->value().is_int64() || iat_it->value().is_uint64())) jwe_fail();
    // Boost.JSON gives uint64 only above the int64 maximum; the cast makes such a value negative,
    // and the window check refuses it.
    long long iat =
        iat_it->value().is_int64() ? iat_it->value().as_int64() : static_cast<long long>(iat_it->value().as_uint64());
    long long now = unix_seconds(Clock::now());
    long long window = std::chrono::duration_cast<std::chrono::seconds>(kIatWindow).count();
    if (iat < now - window || iat > now + window) jwe_fail();

    // The shared_ptr keeps the key alive after the lock is released, even if a reload replaces
    // k.keys during decryption.
    std::shared_ptr<RsaKey> key;
    {
        auto& k = app().jwe;
        std::lock_guard lk(k.mu);
        for (auto& e : k.keys)
            if (e.kid == kid) key = e.key;
    }
    if (!key) jwe_fail();
    auto cek = key->oaep_decrypt(*ek);
    if (!cek || cek->size() != 32 || iv->size() != 12 || tag->size() != 16) jwe_fail();
    // The encoded header exactly as sent is the authenticated data, so a change to kid, jti or iat
    // fails the tag.
    auto plain = aes256gcm_decrypt(*cek, *iv, *ct, *tag, parts[0]);
    if (!plain) jwe_fail();
    auto pv = json::parse(*plain, ec);
    if (ec || !pv.is_object()) jwe_fail();

    // Replay store: each jti once, kept until the iat window has passed.
    try {
        // Runs last, so only a token that decrypted to a JSON object uses up its jti. A second
        // insert of the same jti shows up as a unique violation and is refused.
        app().db->write([&](Tx& tx) {
            // An iat 600 s ahead stays acceptable until now + 1500 s; the row expires at now +
            // 1560 s, after the token has.
            auto until = Clock::time_point(std::chrono::seconds(std::max(iat, now) + window + 60));
            tx.exec("INSERT INTO jwe_replay (jti, expires_at) VALUES (?, ?)", {jti, iso_utc(until)});
        });
    } catch (const ApiError&) {
        throw;
    } catch (const std::exception& e) {
        if (is_unique_violation(e)) jwe_fail();
        // Other database errors go up to the caller, so a body is not returned unless its jti was
        // stored.
        throw;
    }
    return std::move(*plain);
}

}  // namespace orv::svc
