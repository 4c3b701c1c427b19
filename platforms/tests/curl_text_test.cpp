/*
 * Feeds literal command lines to parse_curl and checks the request or the failure that comes back;
 * nothing here goes over the network. The first test holds one request in three shell notations
 * and expects identical fields from each, so a quoting change that helps one notation cannot
 * quietly break another. The second walks through refusals, matching the failure kind and a
 * fragment of its message, then follows an accepted request on into session_from_curl.
 */
#include <gtest/gtest.h>

#include "orv/platforms/curl_text.hpp"

using namespace orv::platforms;

namespace {
const char* kBase = "http://127.0.0.1:41231";

// Names are compared exactly, including case, and the first match wins. A missing header gives an
// empty string, so the expectation fails with a readable difference.
std::string header(const CurlRequest& r, std::string_view name) {
    for (auto& [k, v] : r.headers)
        if (k == name) return v;
    return {};
}
}  // namespace

TEST(CurlText, ReadsShellAndCmdForms) {
    // What browsers copy: bash with '…' and $'…', cmd with ^ escapes and ^" quotes.
    const char* bash =
        "curl 'http://127.0.0.1:41231/api/user/info?x=1' \\\n"
        "  -H 'Accept: application/json' \\\n"
        "  -H $'X-Note: it\\'s' \\\n"
        "  -b 'px_sid=abc; px_token=t1' \\\n"
        "  -H 'User-Agent: Mozilla/5.0 (X11)' \\\n"
        "  --data-raw '{\"a\":1}' \\\n"
        "  --compressed";
    // A caret makes cmd take the next character literally. Without the carets the body argument
    // reads "{\"a\":1}" and the backslash quotes then give {"a":1}. Lines end in caret plus CRLF
    // here, while the plain form below uses a bare LF.
    const char* cmd =
        "curl ^\"http://127.0.0.1:41231/api/user/info?x=1^\" ^\r\n"
        "  -H ^\"Accept: application/json^\" ^\r\n"
        "  -H ^\"X-Note: it's^\" ^\r\n"
        "  -H ^\"Cookie: px_sid=abc; px_token=t1^\" ^\r\n"
        "  -H ^\"User-Agent: Mozilla/5.0 (X11)^\" ^\r\n"
        "  --data-raw ^\"^{^\\^\"a^\\^\":1^}^\" ^\r\n"
        "  --compressed";
    // cmd form with plain quotes and doubled inner quotes.
    const char* cmd_plain =
        "curl \"http://127.0.0.1:41231/api/user/info?x=1\" ^\n"
        "  -H \"Accept: application/json\" ^\n"
        "  -H \"X-Note: it's\" ^\n"
        "  -b \"px_sid=abc; px_token=t1\" ^\n"
        "  -A \"Mozilla/5.0 (X11)\" ^\n"
        "  --data-raw \"{\"\"a\"\":1}\"";
    for (auto* text : {bash, cmd, cmd_plain}) {
        auto p = parse_curl(text, kBase);
        ASSERT_TRUE(p.request) << text << "\n" << (p.failure ? p.failure->message : "");
        auto& r = *p.request;
        // None of the three texts names a method, so POST has to follow from --data-raw.
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.url, "http://127.0.0.1:41231/api/user/info?x=1");
        EXPECT_EQ(header(r, "Accept"), "application/json");
        EXPECT_EQ(header(r, "X-Note"), "it's");
        // The agent arrives as a -H header in two texts and as -A in the third; all must land in
        // user_agent.
        EXPECT_EQ(r.user_agent, "Mozilla/5.0 (X11)");
        EXPECT_EQ(r.body, "{\"a\":1}");
        // Stops the test before the indexing below could run past a short list. The cookies come
        // from -b in two texts and from a Cookie header in the other.
        ASSERT_EQ(r.cookies.size(), 2u);
        EXPECT_EQ(r.cookies[0].name, "px_sid");
        EXPECT_EQ(r.cookies[0].value, "abc");
        EXPECT_EQ(r.cookies[1].value, "t1");
        EXPECT_EQ(r.cookies[0].domain, "127.0.0.1");
    }
}

TEST(CurlText, RefusesBeforeAnyRequest) {
    struct Case {
        std::string text;
        const char* message_part;
    };
    // Each text breaks one rule, and the fragment shows that the intended rule refused it. The
    // last one carries a 70000-character cookie to go over the 65536 limit named in the message.
    const Case cases[] = {
        {"curl 'http://127.0.0.1:41999/api' -H 'Cookie: a=1'", "不属于该平台"},  // other port
        {"curl 'http://evil.example/api' -H 'Cookie: a=1'", "不属于该平台"},     // other host
        {"curl 'https://127.0.0.1:41231/api' -H 'Cookie: a=1'", "协议"},         // other scheme
        {"curl 'http://127.0.0.1:41231/api' -H 'Accept: */*'", "没有 Cookie"},   // no credentials
        {"curl 'http://127.0.0.1:41231/api' -H 'Cookie: '", "没有 Cookie"},
        {"wget 'http://127.0.0.1:41231/api'", "curl 开头"},
        {"curl 'http://127.0.0.1:41231/api", "curl 开头"},  // unbalanced quote
        {"curl -H 'Cookie: a=1'", "没有请求地址"},
        {"curl 'http://127.0.0.1:41231/' -H 'Cookie: a=" + std::string(70000, 'x') + "'", "65536"},
    };
    for (auto& c : cases) {
        auto p = parse_curl(c.text, kBase);
        // Cut to 80 characters so that the oversized case does not flood the test output.
        ASSERT_TRUE(p.failure) << c.text.substr(0, 80);
        EXPECT_EQ(p.failure->kind, "invalid-input");
        EXPECT_NE(p.failure->message.find(c.message_part), std::string::npos) << p.failure->message;
    }
    // An authorisation header alone is enough; the session carries it.
    auto p = parse_curl("curl http://127.0.0.1:41231/api -H 'Authorization: Bearer x'", kBase);
    ASSERT_TRUE(p.request);
    EXPECT_EQ(session_from_curl(*p.request).headers.at("Authorization"), "Bearer x");
    EXPECT_EQ(parse_curl("curl http://127.0.0.1:41231/ -b a=1", "").failure->kind, "unconfigured");
}
