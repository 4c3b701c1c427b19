/*
 * Pins down what may remain readable in recorded traffic. mask_text blanks passwords and shortens
 * mobile and identity numbers inside free text, mask_headers moves credentials into a secrets map,
 * and record_body applies masking, the size cap and the choice between text and base64. The cases
 * compare exact output, so surrounding spacing and punctuation must survive masking too.
 */
#include <gtest/gtest.h>

#include "orv/base64.hpp"
#include "orv/platforms/masking.hpp"

using namespace orv::platforms;

TEST(Masking, PasswordsMobilesAndIdNumbersInJsonAndForms) {
    struct Case {
        std::string in, out;
    };
    // A mobile keeps 3 leading and 4 trailing digits, so 13812345678 becomes 138****5678; an
    // identity number keeps 6 and 4 of its 18 characters. Password keys match by part and in any
    // case, as loginPwd and PassWd show. The number 123456 turns into a quoted string so that the
    // JSON stays valid, and null is left alone because it holds nothing.
    const Case cases[] = {
        {R"({"account":"a1","password":"s3cret","mobile":"13812345678"})",
         R"({"account":"a1","password":"******","mobile":"138****5678"})"},
        {R"({"loginPwd" : 123456, "user":{"PassWd":"x\"y"}, "idCard":"11010519491231002X"})",
         R"({"loginPwd" : "******", "user":{"PassWd":"******"}, "idCard":"110105********002X"})"},
        {"account=a1&password=s3cret&captcha=1234&phone=15900001111",
         "account=a1&password=******&captcha=1234&phone=159****1111"},
        {"/login?pwd=abc&next=/seller", "/login?pwd=******&next=/seller"},
        // Not masked: 12 digits, 2 as second digit, embedded in a word, 17 digits.
        {"n 138123456789 12012345678 PX13812345678 12345678901234567",
         "n 138123456789 12012345678 PX13812345678 12345678901234567"},
        {"手机13812345678，证件440301199001011234。", "手机138****5678，证件440301********1234。"},
        {R"({"password":null})", R"({"password":null})"},
    };
    for (auto& c : cases) EXPECT_EQ(mask_text(c.in), c.out) << c.in;
}

TEST(Masking, TokenFieldsAndCredentialHeadersGoToTheSecretsMap) {
    std::map<std::string, std::string> secrets;
    // The map key is the given prefix, then "body." and the field name, here response.body.token.
    EXPECT_EQ(mask_text(R"({"token":"T1","x":1})", {"token"}, &secrets, "response."), R"({"token":"[已加密]","x":1})");
    EXPECT_EQ(secrets.at("response.body.token"), "T1");

    std::map<std::string, std::string> headers = {{"Cookie", "px_sid=abc; px_token=t"},
                                                  {"Set-Cookie", "px_sid=new; Path=/\npx_token=t2"},
                                                  {"Authorization", "Bearer z"},
                                                  {"X-Pz-Token", "k"},
                                                  {"Referer", "http://h/login?password=p1"},
                                                  {"Accept", "*/*"}};
    // The extra name is given in lower case and must still match X-Pz-Token, while the map key
    // keeps the header's own spelling.
    mask_headers(headers, secrets, "request.", {"x-pz-token"});
    for (auto* name : {"Cookie", "Set-Cookie", "Authorization", "X-Pz-Token"})
        EXPECT_EQ(headers[name], "[已加密]") << name;
    // Not a credential header, so it stays readable and only the password inside its address is
    // blanked.
    EXPECT_EQ(headers["Referer"], "http://h/login?password=******");
    EXPECT_EQ(headers["Accept"], "*/*");
    EXPECT_EQ(secrets.at("request.Cookie"), "px_sid=abc; px_token=t");
    EXPECT_EQ(secrets.at("request.Set-Cookie"), "px_sid=new; Path=/\npx_token=t2");
    EXPECT_EQ(secrets.at("request.X-Pz-Token"), "k");
}

TEST(Masking, BodiesAreCutToOneMegabyteOnlyAfterMasking) {
    // A 3 MB body whose password value straddles the 1 MB cut.
    std::string body = R"({"pad":")";
    const std::string secret = "hunter2hunter2hunter2";
    // Padding ends 20 bytes before the cap and the 14 bytes of ","password":" follow, so the
    // 21-byte secret starts 6 bytes before the cap and ends 15 bytes after it. Cutting first would
    // leave "hunter" in the record without the closing quote.
    body += std::string(kBodyCap - body.size() - 20, 'a');
    body += R"(","password":")" + secret + R"(","mobile":"13812345678","tail":")";
    body += std::string(3 * kBodyCap - body.size(), 'b');
    body += R"("})";
    // These two checks prove that the secret really straddles the cut; otherwise the test could
    // pass without testing anything.
    ASSERT_LT(body.find(secret), kBodyCap);
    ASSERT_GT(body.find(secret) + secret.size(), kBodyCap);

    auto r = record_body(body, "application/json; charset=utf-8");
    EXPECT_FALSE(r.base64);
    EXPECT_TRUE(r.truncated);
    // The recorded size is that of the original body, before masking and cutting.
    EXPECT_EQ(r.size, static_cast<std::int64_t>(body.size()));
    EXPECT_LE(r.text.size(), kBodyCap);
    EXPECT_EQ(r.text.find("hunter"), std::string::npos);
    // No closing quote is expected: the six stars fill exactly the 6 bytes left before the cap.
    EXPECT_NE(r.text.find(R"("password":"******)"), std::string::npos);

    // A cut never splits a UTF-8 character.
    std::string chinese;
    while (chinese.size() < kBodyCap + 10) chinese += "登录";
    auto c = record_body(chinese, "text/plain");
    EXPECT_TRUE(c.truncated);
    // Both characters take 3 bytes in UTF-8, so a remainder would mean that one had been split.
    EXPECT_EQ(c.text.size() % 3, 0u);
}

TEST(Masking, BinaryBodiesAreKeptAsBase64Unmasked) {
    // The explicit length takes the 8 signature bytes. The first of them, 0x89, cannot start a
    // UTF-8 character, so this body is not valid text.
    std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "password=abc 13812345678";
    for (auto* type : {"image/png", "application/octet-stream", ""}) {
        // The two named types get plain text, so only the declared type can make them binary; the
        // case without a type gets the PNG bytes instead.
        auto body = std::string(type).empty() ? png : "password=abc 13812345678";
        auto r = record_body(body, type);
        EXPECT_TRUE(r.base64) << type;
        // Decoding must return every byte, the password included, because masking inside binary
        // data would damage it.
        EXPECT_EQ(orv::base64_decode(r.text).value(), body) << type;
    }
    auto form = record_body("password=abc", "application/x-www-form-urlencoded");
    EXPECT_FALSE(form.base64);
    EXPECT_EQ(form.text, "password=******");
}
