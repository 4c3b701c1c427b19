// The shared JWE writer (used by the login machine) against the service's own
// reader: what one writes the other opens, and the reader's refusals still hold.
#include "core/internal.hpp"

#include <orv/jwe.hpp>

#include <gtest/gtest.h>

#include <filesystem>

using namespace orv::svc;

namespace {

// The reader takes its keys and its database from the process-wide app(), so the fixture installs
// both there and clears them after each test. `key` keeps the public half of the installed pair
// for the writer.
class JweWriter : public ::testing::Test {
protected:
    // The random suffix keeps runs at the same time out of each other's folder.
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("orv-jwe-" + random_hex(4));
    orv::jwe::PublicKey key;

    void SetUp() override {
        std::filesystem::create_directories(dir);
        auto& a = app();
        a.db = std::make_unique<Database>("sqlite:" + (dir / "t.db").string(), 2);
        a.db->write(
            [](Tx& tx) { tx.exec_script("CREATE TABLE jwe_replay (jti TEXT PRIMARY KEY, expires_at TEXT NOT NULL)"); });
        auto rsa = std::make_shared<RsaKey>(RsaKey::generate(2048));
        // Taken after the RSA key is made, so the slow generation does not hold the lock that
        // guards the key list.
        std::lock_guard lk(a.jwe.mu);
        a.jwe.keys = {{"k1", rsa, rsa->n_b64u(), rsa->e_b64u()}};
        key = {"k1", rsa->n_b64u(), rsa->e_b64u()};
    }
    void TearDown() override {
        {
            // The inner block releases the key lock before the database is closed.
            std::lock_guard lk(app().jwe.mu);
            app().jwe.keys.clear();
        }
        // Closed before the folder goes, so that its file is no longer open when it is deleted.
        app().db.reset();
        std::filesystem::remove_all(dir);
    }
};

long long now_s() { return unix_seconds(Clock::now()); }

}  // namespace

TEST_F(JweWriter, TheServiceOpensWhatTheWriterSealsOnce) {
    const std::string body = R"({"username":"张三","password":"p ass"})";
    auto token = orv::jwe::encrypt(key, body);
    EXPECT_EQ(jwe_decrypt_request(token), body);
    // the same token again is a replay
    EXPECT_THROW(jwe_decrypt_request(token), ApiError);
}

TEST_F(JweWriter, KeySetAnswerGivesTheKey) {
    json::object jwk{{"alg", "RSA-OAEP-256"}, {"kty", "RSA"}, {"use", "enc"},
                     {"kid", key.kid},        {"n", key.n},   {"e", key.e}};
    json::object set{{"keys", json::array{jwk}}};
    // The parsed key is put to use, not just compared: it must seal something the reader opens. An
    // empty or unreadable set has to give an empty result, since an exception would fail the test.
    auto parsed = orv::jwe::first_key(json::serialize(set));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(jwe_decrypt_request(orv::jwe::encrypt(*parsed, "{}")), "{}");
    EXPECT_FALSE(orv::jwe::first_key(R"({"keys":[]})"));
    EXPECT_FALSE(orv::jwe::first_key("not json"));
}

TEST_F(JweWriter, ReaderRefusesBadHeaders) {
    // Each row spoils one field and keeps the others good, so a refusal can be put down to that
    // field.
    struct Case {
        const char* what;
        orv::jwe::PublicKey key;
        long long iat;
        std::string jti;
    };
    const std::string good_jti = random_hex(16);
    std::vector<Case> cases = {
        {"unknown kid", {"other", key.n, key.e}, now_s(), random_hex(16)},
        {"iat an hour old", key, now_s() - 3600, random_hex(16)},
        {"iat an hour ahead", key, now_s() + 3600, random_hex(16)},
        {"jti not 32 hex digits", key, now_s(), "abc"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_THROW(jwe_decrypt_request(orv::jwe::encrypt(c.key, "{}", c.iat, c.jti)), ApiError);
    }
    // a tampered ciphertext fails authentication
    auto token = orv::jwe::encrypt(key, R"({"a":1})", now_s(), good_jti);
    // A compact JWE has five parts split by dots, the ciphertext fourth and the tag fifth, so the
    // last two dots enclose the ciphertext.
    auto last_dot = token.rfind('.');
    auto prev_dot = token.rfind('.', last_dot - 1);
    // The first character carries six full bits, so exchanging it surely changes the ciphertext; a
    // last character may hold unused bits.
    token[prev_dot + 1] = token[prev_dot + 1] == 'A' ? 'B' : 'A';
    EXPECT_THROW(jwe_decrypt_request(token), ApiError);
}
