/*
 * Checks minisign verification in two ways: against signatures built in memory by the test
 * helpers, and against files written by the real command-line tool. Successful calls must return
 * the trusted comment, and bad input must raise SignatureError with the message for that kind of
 * fault. Broken signatures are made by decoding a good one, changing one line and encoding it
 * again. The last test covers the step that compares a version inside the trusted comment with the
 * announced one.
 */
#include <gtest/gtest.h>

#include "orv/base64.hpp"
#include "test_support.hpp"
#include "updater/minisign.hpp"

using namespace orv::updater;
using namespace orv::updater::test;

namespace {

// Returns the SignatureError text, or an empty string when verification succeeds, so a wrongly
// accepted signature fails the comparison with an expected message.
std::string failure(std::string_view data, const std::string& pub, const std::string& sig) {
    try {
        verify_minisign(data, pub, sig);
    } catch (const SignatureError& e) {
        return e.what();
    }
    return "";
}

// Rewrites one line of a Base64 signature file.
std::string with_line(const std::string& sig_b64, std::size_t index, const std::string& line) {
    // The input must be valid Base64, because the decoded optional is dereferenced unchecked. Text
    // after the last newline is dropped, and index must be below the number of complete lines. For
    // output of sign these are 0 untrusted comment, 1 signature, 2 trusted comment, 3 global
    // signature.
    std::string text = *orv::base64_decode(sig_b64);
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    lines[index] = line;
    std::string out;
    for (auto& l : lines) out += l + "\n";
    return orv::base64_encode(out);
}

// Returns the second line, still in Base64. Decoded, it holds 2 algorithm bytes, 8 key id bytes
// and 64 signature bytes, 74 in all.
std::string sig_line(const std::string& sig_b64) {
    std::string text = *orv::base64_decode(sig_b64);
    auto a = text.find('\n') + 1;
    return text.substr(a, text.find('\n', a) - a);
}

}  // namespace

TEST(Minisign, AcceptsPlainAndPrehashedSignatures) {
    auto key = make_signing_key();
    std::string data = "package bytes\x00\x01\xff";
    // Both forms must verify through the same call with the same key setting; the algorithm
    // letters in the signature tell them apart.
    for (bool prehashed : {true, false}) {
        auto sig = sign(key, data, "timestamp:1\tfile:pkg", prehashed);
        EXPECT_EQ(verify_minisign(data, pubkey_setting(key), sig), "timestamp:1\tfile:pkg");
    }
}

TEST(Minisign, RefusesEveryKindOfBadSignature) {
    auto key = make_signing_key();
    auto other = make_signing_key();
    auto pub = pubkey_setting(key);
    std::string data = "the real package";
    auto sig = sign(key, data, "timestamp:1\tversion:0.0.2");

    // The other key also has its own random key id, so this must be reported as a different key,
    // unlike altered data under the right key.
    EXPECT_EQ(failure(data, pub, sign(other, data, "c")), kDifferentKey);
    EXPECT_EQ(failure("another package", pub, sig), kVerificationFailed);
    // A plain signature relabelled as pre-hashed does not verify.
    auto plain = sign(key, data, "c", false);
    auto raw = *orv::base64_decode(sig_line(plain));
    // Turns the label from Ed into ED. The verifier then checks the signature against a digest,
    // but it was made over the data itself.
    raw[1] = 'D';
    EXPECT_EQ(failure(data, pub, with_line(plain, 1, orv::base64_encode(raw))), kVerificationFailed);
    // The trusted comment is covered by the global signature.
    EXPECT_EQ(failure(data, pub, with_line(sig, 2, "trusted comment: timestamp:1\tversion:9.9.9")),
              kVerificationFailed);
    // Unknown algorithms.
    raw = *orv::base64_decode(sig_line(sig));
    raw[0] = 'X';
    EXPECT_EQ(failure(data, pub, with_line(sig, 1, orv::base64_encode(raw))), kUnsupportedAlgorithm);
    std::string pub_text = *orv::base64_decode(pub);
    auto pub_line_start = pub_text.find('\n') + 1;
    auto pub_raw =
        *orv::base64_decode(pub_text.substr(pub_line_start, pub_text.find('\n', pub_line_start) - pub_line_start));
    // ED is a valid label on a signature but not on a public key, so the same letters that pass
    // above are refused here.
    pub_raw[1] = 'D';
    EXPECT_EQ(failure(data, orv::base64_encode("untrusted comment: k\n" + orv::base64_encode(pub_raw) + "\n"), sig),
              kUnexpectedAlgorithm);
    // Encoding faults.
    for (const std::string& bad_sig :
         {std::string("%%%"), orv::base64_encode("just one line"), with_line(sig, 0, "no comment prefix"),
          with_line(sig, 2, "comment without prefix"), with_line(sig, 1, "AAAA"), with_line(sig, 3, "AAAA"),
          with_line(sig, 1, "not*base64")})
        EXPECT_EQ(failure(data, pub, bad_sig), kInvalidEncoding) << bad_sig;
    // AAAA is valid Base64 but decodes to three bytes, while a key line needs 2 + 8 + 32 = 42.
    // Such length faults count as encoding errors, just like characters outside the alphabet.
    for (const std::string& bad_pub :
         {std::string("!!"), orv::base64_encode("untrusted comment: k\nAAAA\n"), orv::base64_encode("")})
        EXPECT_EQ(failure(data, bad_pub, sig), kInvalidEncoding) << bad_pub;
}

// Needs the minisign program on the PATH. It guards against the helpers and the verifier agreeing
// on a format that the real tool does not use.
TEST(Minisign, VerifiesSignaturesOfTheMinisignTool) {
    TempDir dir;
    auto d = dir.path.string();
    write_file(dir.path / "pkg.bin", std::string(100000, 'x') + "end");
    // -W creates a key without a password, so the signing commands below run unattended.
    run("cd '" + d + "' && minisign -G -W -p k.pub -s k.sec >/dev/null");
    run("cd '" + d + "' && minisign -S -s k.sec -m pkg.bin -x pre.minisig -t 'timestamp:5\tversion:0.0.2' >/dev/null");
    // -l asks for the legacy form, which signs the file itself instead of its hash.
    run("cd '" + d + "' && minisign -S -l -s k.sec -m pkg.bin -x legacy.minisig -t 'file:pkg.bin' >/dev/null");
    // The tool writes plain text files, while verify_minisign expects the whole file wrapped once
    // more in Base64.
    auto pub = orv::base64_encode(read_file(dir.path / "k.pub"));
    auto data = read_file(dir.path / "pkg.bin");
    EXPECT_EQ(verify_minisign(data, pub, orv::base64_encode(read_file(dir.path / "pre.minisig"))),
              "timestamp:5\tversion:0.0.2");
    EXPECT_EQ(verify_minisign(data, pub, orv::base64_encode(read_file(dir.path / "legacy.minisig"))), "file:pkg.bin");
    EXPECT_EQ(failure(data + "!", pub, orv::base64_encode(read_file(dir.path / "pre.minisig"))), kVerificationFailed);
}

TEST(Minisign, SignedVersionMustMatchTheAnnouncedOne) {
    // A trusted comment without a version field passes by default; with true as the third argument
    // the field becomes mandatory. Fields are separated by tabs and may stand in any position.
    EXPECT_NO_THROW(check_signed_version("timestamp:1\tfile:a", "0.0.3"));
    EXPECT_NO_THROW(check_signed_version("timestamp:1\tversion:0.0.3", "0.0.3"));
    EXPECT_NO_THROW(check_signed_version("", "0.0.3"));
    EXPECT_THROW(check_signed_version("timestamp:1", "0.0.3", true), SignatureError);
    EXPECT_NO_THROW(check_signed_version("version:0.0.3", "0.0.3", true));
    try {
        check_signed_version("timestamp:1\tversion:0.0.2\tfile:x", "0.0.3");
        FAIL();
    } catch (const SignatureError& e) {
        EXPECT_STREQ(e.what(),
                     "The update was signed for version 0.0.2 but the update endpoint announced version "
                     "0.0.3. The endpoint response may have been tampered with to force installing a "
                     "different release.");
    }
}
