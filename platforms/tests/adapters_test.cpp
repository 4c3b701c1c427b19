// The adapters against the real stand-in marketplace: every operation's success and
// failure kinds, rotation, recording and masking of what really went over the wire.
#include <thread>

#include "market_fixture.hpp"
#include "orv/platforms/adapter.hpp"

using namespace orv::platforms;
namespace json = boost::json;

namespace {

// Registered during static initialisation, before the tests run. googletest takes ownership of the
// environment, so nothing here may delete it.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new market::Environment);

// The tests count on these exact entries. Game 101 has one field, a server tree with s1-2 below
// s1, and two account types of which "bili" is listed as a failing combination; game 201 has the
// same shape, with "android" failing. Game 102 has nothing but a name, and it is what makes the 螃蟹
// list two games long. Adding a field, option or game changes the counts expected in the catalog
// test.
const char* kSeed = R"({
  "sellers": [
    {"platform": "pangxie", "account": "px_merchant", "password": "px-pass-1", "nickname": "螃蟹卖家一号", "identity": "merchant"},
    {"platform": "pangxie", "account": "px_personal", "password": "px-pass-2", "nickname": "螃蟹个人", "identity": "personal"},
    {"platform": "panzhi", "account": "pz_merchant", "password": "pz-pass-1", "nickname": "盼之卖家一号"}
  ],
  "games": {
    "pangxie": [{"id": "101", "name": "星海远征", "opened": true, "batchImport": true, "templateDate": "2026-12-01",
      "fields": [{"key": "rank", "label": "段位", "required": false, "control": "select",
                  "options": [{"value": "gold", "label": "黄金"}], "modes": ["single", "import"]}],
      "selectors": [{"key": "accountType", "label": "账号类型",
                     "options": [{"value": "official", "label": "官服"}, {"value": "bili", "label": "B服"}]}],
      "servers": [{"id": "s1", "name": "一区", "children": [{"id": "s1-2", "name": "二服"}]}],
      "failingCombos": ["accountType=bili"],
      "shots": [{"key": "auto", "label": "自动截图"}]},
      {"id": "102", "name": "远古传说"}],
    "panzhi": [{"id": "201", "name": "云上仙途",
      "fields": [{"key": "level", "label": "等级", "required": false, "control": "input", "modes": ["single"]}],
      "selectors": [{"key": "platformType", "label": "平台",
                     "options": [{"value": "ios", "label": "苹果"}, {"value": "android", "label": "安卓"}]}],
      "servers": [{"id": "z1", "name": "天元"}],
      "failingCombos": ["platformType=android"]}]
  }
})";

// Anything other than "pangxie" is taken as 盼之, here and in servers_of, so a third platform would
// need its own branch in both.
const char* account_of(std::string_view platform) { return platform == "pangxie" ? "px_merchant" : "pz_merchant"; }
// The 螃蟹 entry is a path through the seeded tree, the region s1 followed by its child s1-2. The 盼之
// tree has a single level, so one id is enough.
json::array servers_of(std::string_view platform) {
    return platform == "pangxie" ? json::array{"s1", "s1-2"} : json::array{"z1"};
}

// Fixture around one market instance that the tests share. Settings, faults, sessions and products
// live in that market and not in the fixture object, so a test starts from a known state only
// because SetUp rebuilds it. The helpers below create an adapter per call, so nothing is carried
// from one call to the next except what the market or the given session holds.
class Adapters : public ::testing::Test {
protected:
    market::Market& m = market::instance();

    // The order matters: the reset comes before the seed, which would otherwise be wiped, and the
    // request log is cleared last so that a test can count requests from zero.
    void SetUp() override {
        m.call("POST", "/reset");
        m.call("POST", "/seed", json::parse(kSeed));
        m.call("DELETE", "/requests");
    }

    // Runs an operation with a session of the platform's merchant (unless `session` is given).
    Result run(std::string_view platform, std::string_view op, json::object params = {},
               const Session* session = nullptr, MemoryRecorder* recorder = nullptr,
               std::chrono::milliseconds deadline = std::chrono::milliseconds(5000)) {
        auto adapter = make_adapter(platform, m.url(platform));
        Session own;
        // The session is declared outside the condition because the context keeps a pointer to it
        // until the operation returns.
        if (!session) own = m.session(std::string(platform), account_of(platform)), session = &own;
        MemoryRecorder local;
        CallContext ctx;
        ctx.session = session;
        ctx.recorder = recorder ? recorder : &local;
        // The context takes a point in time, not a duration. It is computed after the session was
        // opened, so that setup does not use up the time allowed for the operation.
        ctx.deadline = std::chrono::steady_clock::now() + deadline;
        return adapter->run(op, params, ctx);
    }

    // Puts a product straight into the market, without going through an adapter, and returns the
    // id the market gave it. A missing game or title is filled in; any other field, such as state
    // or views, is passed on as given.
    std::string seed_product(std::string_view platform, json::object product) {
        if (!product.contains("gameId")) product["gameId"] = platform == "pangxie" ? "101" : "201";
        if (!product.contains("title")) product["title"] = "种子商品";
        auto r =
            m.call("POST", "/products",
                   json::object{
                       {"platform", platform}, {"account", account_of(platform)}, {"products", json::array{product}}});
        return std::string(r.at("products").at(0).at("id").as_string());
    }
};

// The elements are plain char pointers. The tests wrap one side in std::string before comparing,
// because == on two pointers would compare addresses instead of text.
const char* kPlatforms[] = {"pangxie", "panzhi"};

}  // namespace

// Checks what an adapter says about itself and how it behaves without an address. The login URL is
// derived from the base URL, while the cookie host is expected without the port.
TEST_F(Adapters, InfoAndUnconfiguredAddress) {
    for (auto* p : kPlatforms) {
        auto a = make_adapter(p, m.url(p));
        auto info = a->info();
        EXPECT_EQ(info.name, p == std::string("pangxie") ? "螃蟹" : "盼之");
        EXPECT_EQ(info.login_url, m.url(p) + "/login");
        EXPECT_EQ(info.cookie_hosts, std::vector<std::string>{"127.0.0.1"});

        // An empty address still yields an adapter; only running an operation fails. The context
        // has no session either, so this also fixes the order of the checks: "unconfigured" is
        // reported before "session-expired".
        auto bare = make_adapter(p, "");
        CallContext ctx;
        auto r = bare->run("products.list", {}, ctx);
        ASSERT_TRUE(r.failure);
        EXPECT_EQ(r.failure->kind, "unconfigured");
        EXPECT_EQ(r.failure->message, "交易平台地址未配置");
    }
    EXPECT_EQ(make_adapter("elsewhere", "http://x"), nullptr);
}

// Every operation meets every kind of trouble on the wire the same way.
TEST_F(Adapters, FailureKindsOfEveryOperation) {
    // A status of 0 in this table means that the recorded status is not compared through it. The
    // risk rows need that, because the two platforms answer a risk refusal with different HTTP
    // statuses.
    struct Fault {
        const char* name;
        json::object rule;
        const char* kind;
        const char* message_part;
        bool risk;
        int status;
    };
    // "malformed" expects kind "http" together with status 200: an answer did arrive, but it could
    // not be understood. "reset" and "delay" never get that far, so they map to "network" and
    // "timeout".
    const Fault faults[] = {
        {"risk", {{"kind", "risk"}}, "risk", "风控", true, 0},
        {"risk-page", {{"kind", "risk-page"}}, "risk", "风控", true, 0},
        {"http 500", {{"kind", "status"}, {"status", 500}}, "http", "HTTP 500", false, 500},
        {"reset", {{"kind", "reset"}}, "network", "无法连接交易平台", false, 0},
        {"delay", {{"kind", "delay"}, {"ms", 1500}}, "timeout", "超时", false, 0},
        {"malformed", {{"kind", "malformed"}}, "http", "无法识别", false, 200},
    };
    struct Op {
        const char* platform;
        const char* op;
        json::object params;
    };
    // The product, batch and authorisation ids need not exist, since the injected fault answers in
    // place of the real operation. The two lists differ because the platforms do: the directory
    // and import operations appear only for 螃蟹.
    const Op ops[] = {
        {"pangxie", "products.list", {{"tab", "onSale"}}},
        {"pangxie", "product.state", {{"productId", "1000001"}}},
        {"pangxie", "product.find", {{"merchantCode", "M-1"}}},
        {"pangxie", "product.publish", {{"gameId", "101"}, {"title", "标题"}, {"price", "10"}}},
        {"pangxie", "product.delist", {{"productId", "1000001"}}},
        {"pangxie", "product.relist", {{"productId", "1000001"}}},
        {"pangxie", "product.update", {{"productId", "1000001"}, {"changes", {{"price", "12"}}}}},
        {"pangxie", "product.images", {{"productId", "1000001"}}},
        {"pangxie", "product.import-result", {{"batchId", "B1"}}},
        {"pangxie", "catalog.directory", {{"page", 1}}},
        {"pangxie", "catalog.publish-config", {{"gameId", "101"}}},
        {"pangxie", "auth.status", {{"authId", "A1"}}},
        {"pangxie", "session.password-login", {{"account", "px_merchant"}, {"password", "px-pass-1"}}},
        {"panzhi", "products.list", {{"tab", "sold"}}},
        {"panzhi", "product.state", {{"productId", "80000001"}}},
        {"panzhi", "product.find", {{"merchantCode", "M-1"}}},
        {"panzhi", "product.publish", {{"gameId", "201"}, {"title", "标题"}, {"price", "10"}}},
        {"panzhi", "product.delist", {{"productId", "80000001"}}},
        {"panzhi", "product.update", {{"productId", "80000001"}, {"changes", {{"price", "12"}}}}},
        {"panzhi", "catalog.games", {}},
        {"panzhi", "catalog.publish-config", {{"gameId", "201"}}},
        {"panzhi", "auth.status", {{"authId", "Z1"}}},
        {"panzhi", "session.password-login", {{"account", "pz_merchant"}, {"password", "pz-pass-1"}}},
    };
    for (auto& op : ops) {
        auto session = m.session(op.platform, account_of(op.platform));
        for (auto& f : faults) {
            if (std::string(f.name) == "risk-page" && std::string(op.platform) == "panzhi")
                continue;  // same as risk there
            // Removes a rule that an earlier round may have left behind, so that exactly one fault
            // is waiting when the operation starts.
            m.call("DELETE", "/faults");
            auto rule = f.rule;
            rule["platform"] = op.platform;
            // The rule hits a single request. Together with the check for exactly one recorded
            // exchange, this shows that the adapter neither retries after the failure nor carries
            // on with a further request.
            rule["count"] = 1;
            m.fault(rule);
            MemoryRecorder rec;
            // The delay fault holds the answer for 1500 ms, so a limit of 400 ms must run out
            // first. The other faults get 5000 ms, which keeps a slow machine from turning them
            // into timeouts.
            auto deadline =
                std::string(f.name) == "delay" ? std::chrono::milliseconds(400) : std::chrono::milliseconds(5000);
            auto r = run(op.platform, op.op, op.params, &session, &rec, deadline);
            SCOPED_TRACE(std::string(op.platform) + " " + op.op + " / " + f.name);
            ASSERT_TRUE(r.failure);
            EXPECT_EQ(r.failure->kind, f.kind);
            EXPECT_NE(r.failure->message.find(f.message_part), std::string::npos) << r.failure->message;
            EXPECT_EQ(r.failure->retryable, true);
            // The failed exchange is recorded too, with its status (0 without an answer).
            ASSERT_EQ(rec.exchanges.size(), 1u);
            auto& e = rec.exchanges[0];
            EXPECT_FALSE(e.success);
            EXPECT_EQ(e.risk, f.risk);
            if (f.status) {
                EXPECT_EQ(e.status, f.status);
            }
            if (std::string(f.kind) == "network" || std::string(f.kind) == "timeout") {
                EXPECT_EQ(e.status, 0);
            }
            EXPECT_EQ(e.operation, op.op);
            EXPECT_EQ(e.category, category_of(op.op));
        }
    }
    m.call("DELETE", "/faults");
}

// The same refusal looks different on each platform, and the adapter has to bring it down to the
// one kind "risk". 螃蟹 sends it as status 200 with a code in the body, or as a page with status 403
// and no code; 盼之 uses status 429 with a textual code. The original status and code must survive
// in the failure.
TEST_F(Adapters, RiskRefusalsInEachPlatformsOwnFormat) {
    struct Case {
        const char* platform;
        const char* kind;
        int status;
        const char* biz_code;
    };
    const Case cases[] = {{"pangxie", "risk", 200, "4290"},
                          {"pangxie", "risk-page", 403, ""},
                          {"panzhi", "risk", 429, "TOO_MANY_REQUESTS"}};
    for (auto& c : cases) {
        m.call("DELETE", "/faults");
        m.fault({{"platform", c.platform}, {"kind", c.kind}, {"count", 1}});
        auto r = run(c.platform, "product.state", {{"productId", "1"}});
        ASSERT_TRUE(r.failure) << c.platform << c.kind;
        EXPECT_EQ(r.failure->kind, "risk");
        EXPECT_EQ(r.failure->http_status, c.status);
        EXPECT_EQ(r.failure->biz_code, c.biz_code);
    }
    // The per-session rate limit is recognised the same way.
    m.call("PUT", "/settings", json::object{{"platform", "panzhi"}, {"ratePerMinute", 1}});
    auto s = m.session("panzhi", "pz_merchant");
    // The first call uses up the one request allowed per minute and the second is refused. Both
    // have to use the same session: left to itself, run would open a new one for each call, and
    // the limit is counted per session.
    EXPECT_FALSE(run("panzhi", "catalog.games", {}, &s).failure);
    auto r = run("panzhi", "catalog.games", {}, &s);
    ASSERT_TRUE(r.failure);
    EXPECT_EQ(r.failure->kind, "risk");
}

// Follows a session through its life on each platform: valid, rotated, expired and unclear. The
// three ways of asking must differ: recognise and check answer with data even for a dead session,
// while an ordinary operation fails.
TEST_F(Adapters, SessionRecogniseAndCheck) {
    for (auto* p : kPlatforms) {
        SCOPED_TRACE(p);
        auto s = m.session(p, account_of(p));
        auto who = run(p, "session.recognise", {}, &s);
        ASSERT_FALSE(who.failure) << who.failure->message;
        EXPECT_EQ(who.data.at("signedIn"), true);
        EXPECT_EQ(who.data.at("externalUserId"), p == std::string("pangxie") ? "PX10001" : "20001");
        EXPECT_EQ(who.data.at("identity"), "merchant");
        EXPECT_EQ(run(p, "session.check", {}, &s).data.at("state"), "valid");

        // The platform rotates the session cookie: the new session comes back, marked changed.
        m.call("PUT", "/settings", json::object{{"platform", p}, {"rotateEvery", 1}, {"rotateGraceSeconds", 0}});
        // With rotation after every request and no grace period, this one check both replaces the
        // cookie and makes the old one useless. The check still has to report "valid", and the
        // caller learns of the new cookie through "changed" and the rotated session.
        auto checked = run(p, "session.check", {}, &s);
        EXPECT_EQ(checked.data.at("state"), "valid");
        EXPECT_EQ(checked.data.at("changed"), true);
        ASSERT_TRUE(checked.rotated);
        std::string name = p == std::string("pangxie") ? "px_sid" : "pz_session";
        // The values are looked up by cookie name, since the order of the cookies in the two
        // sessions is not part of the expectation.
        std::string before, after;
        for (auto& c : s.cookies)
            if (c.name == name) before = c.value;
        for (auto& c : checked.rotated->cookies)
            if (c.name == name) after = c.value;
        EXPECT_FALSE(after.empty());
        EXPECT_NE(after, before);
        // The rotated session is a complete replacement, not just the changed cookie, so a caller
        // can store it in place of the old one.
        EXPECT_EQ(checked.rotated->cookies.size(), s.cookies.size());
        // Rotation is switched off before the next checks. Otherwise the first of them would
        // replace the cookie again.
        m.call("PUT", "/settings", json::object{{"platform", p}, {"rotateEvery", 0}});
        // The rotated session works; the old one is past its grace.
        EXPECT_EQ(run(p, "session.check", {}, &*checked.rotated).data.at("state"), "valid");
        EXPECT_EQ(run(p, "session.check", {}, &s).data.at("state"), "invalid");

        // Expired: recognise says "not signed in", check says invalid, an operation fails.
        auto e = m.session(p, account_of(p));
        // This names only the platform and no session, which is why the session under test is
        // opened just before and the next part opens a fresh one.
        m.call("POST", "/sessions/expire", json::object{{"platform", p}});
        EXPECT_EQ(run(p, "session.recognise", {}, &e).data.at("signedIn"), false);
        EXPECT_EQ(run(p, "session.check", {}, &e).data.at("state"), "invalid");
        auto op = run(p, "products.list", {{"tab", "onSale"}}, &e);
        ASSERT_TRUE(op.failure);
        EXPECT_EQ(op.failure->kind, "session-expired");
        EXPECT_EQ(op.failure->message, "平台登录已失效，请重新登录");

        // No usable answer: unknown, not invalid.
        auto fresh = m.session(p, account_of(p));
        m.fault({{"platform", p}, {"kind", "status"}, {"status", 500}, {"count", 1}});
        auto unknown = run(p, "session.check", {}, &fresh);
        // The request failed but the operation did not: the uncertainty is reported as a state. A
        // caller that looked only at the failure would miss it, and one that read it as "invalid"
        // would throw away a working session.
        ASSERT_FALSE(unknown.failure);
        EXPECT_EQ(unknown.data.at("state"), "unknown");
    }
    // The seed has a personal seller on 螃蟹 only, so this check stands outside the loop.
    auto personal = m.session("pangxie", "px_personal");
    EXPECT_EQ(run("pangxie", "session.recognise", {}, &personal).data.at("identity"), "personal");
}

// Runs the sign-in with a right password, a wrong one and a demanded challenge, on both platforms.
// Wrong passwords come back as kind "business" and challenges as kind "challenge", each with a
// message fit for the user.
TEST_F(Adapters, PasswordLogin) {
    struct Case {
        const char* platform;
        const char* password;
        const char* challenge;
        const char* kind;  // "" = signed in
        const char* message;
    };
    const Case cases[] = {
        {"pangxie", "px-pass-1", "", "", ""},
        {"panzhi", "pz-pass-1", "", "", ""},
        {"pangxie", "wrong", "", "business", "账号或密码错误"},
        {"panzhi", "wrong", "", "business", "账号或密码错误"},
        {"pangxie", "px-pass-1", "7788", "challenge", "平台要求人工验证，请在登录机重新登录"},
        {"panzhi", "pz-pass-1", "7788", "challenge", "平台要求人工验证，请在登录机重新登录"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.platform) + " " + c.password + " " + c.challenge);
        // Settings outlast a round of the loop, so each case writes its own challenge. The empty
        // text in the first rows means that none is demanded.
        m.call("PUT", "/settings", json::object{{"platform", c.platform}, {"challenge", c.challenge}});
        // An old session given along is not carried into the sign-in.
        Session stale{.cookies = {{.name = "stale", .value = "1", .domain = "127.0.0.1", .path = "/"}},
                      .user_agent = "UA-2"};
        MemoryRecorder rec;
        auto adapter = make_adapter(c.platform, m.url(c.platform));
        CallContext ctx;
        ctx.session = &stale;
        ctx.recorder = &rec;
        auto r = adapter->run("session.password-login", {{"account", account_of(c.platform)}, {"password", c.password}},
                              ctx);
        // Tests the first character: an empty kind marks the cases that are expected to sign in.
        if (*c.kind) {
            ASSERT_TRUE(r.failure);
            EXPECT_EQ(r.failure->kind, c.kind);
            EXPECT_EQ(r.failure->message, c.message);
        } else {
            ASSERT_FALSE(r.failure) << r.failure->message;
            ASSERT_TRUE(r.rotated);
            // Two cookies, not three: the stale one given with the call is gone. The user agent,
            // on the other hand, is taken over from the old session, so the new cookies stay tied
            // to the same browser identity.
            EXPECT_EQ(r.rotated->cookies.size(), 2u);
            EXPECT_EQ(r.rotated->user_agent, "UA-2");
            // The new session is usable.
            EXPECT_EQ(run(c.platform, "session.check", {}, &*r.rotated).data.at("state"), "valid");
            EXPECT_EQ(r.data.at("externalUserId"), c.platform == std::string("pangxie") ? "PX10001" : "20001");
        }
        // The password never appears in the record; the answer's cookies are sealed.
        ASSERT_FALSE(rec.exchanges.empty());
        auto& login = rec.exchanges[0];
        // Looking for the mask as well as for the missing password shows that the field was
        // recorded and replaced, not merely left out of the body.
        EXPECT_EQ(login.request_body.find(c.password), std::string::npos);
        EXPECT_NE(login.request_body.find("password=******"), std::string::npos);
        if (!*c.kind) {
            // The record shows the placeholder, while the secrets map holds the original under
            // "response." plus the header name. Finding "HttpOnly" there shows that the whole
            // header line was kept, with its attributes, and not just the cookie value.
            EXPECT_EQ(login.response_headers.at("Set-Cookie"), "[已加密]");
            EXPECT_NE(login.secrets.at("response.Set-Cookie").find("HttpOnly"), std::string::npos);
        }
    }
}

// Takes one product per platform from publishing through review, delisting, relisting and updating
// to its sale. Each step builds on the state left by the one before, so steps cannot be reordered
// or dropped without adjusting those that follow. The market is also asked directly in between,
// which shows that a change arrived there and was not just reported by the adapter.
TEST_F(Adapters, ProductLifecycle) {
    struct Case {
        const char* platform;
        const char* game;
        const char* published_state;
    };
    for (auto& c : {Case{"pangxie", "101", "待审核"}, Case{"panzhi", "201", "待发布"}}) {
        SCOPED_TRACE(c.platform);
        auto s = m.session(c.platform, account_of(c.platform));
        json::object publish{{"gameId", c.game},          {"title", "满级账号"}, {"description", "描述"},
                             {"price", "128.5"},          {"negotiable", true},  {"merchantCode", "M-0001"},
                             {"gameAccount", "player01"}, {"method", "single"},  {"serverIds", servers_of(c.platform)}};
        auto pub = run(c.platform, "product.publish", publish, &s);
        ASSERT_FALSE(pub.failure) << pub.failure->message;
        std::string id(pub.data.at("productId").as_string());
        EXPECT_EQ(pub.data.at("state"), c.published_state);
        // The product reached the platform.
        auto seen = m.call("GET", std::string("/products/") + c.platform + "/" + id);
        EXPECT_EQ(seen.at("title"), "满级账号");
        EXPECT_EQ(seen.at("merchantCode"), "M-0001");

        // Sends the very same product again. The refusal must come back as kind "business", as a
        // decision of the platform and not as a fault of the connection.
        auto dup = run(c.platform, "product.publish", publish, &s);
        ASSERT_TRUE(dup.failure);
        EXPECT_EQ(dup.failure->kind, "business");

        auto state = run(c.platform, "product.state", {{"productId", id}}, &s);
        ASSERT_FALSE(state.failure);
        // Prices come back with two decimals: the product was published with "128.5" and reads
        // "128.50".
        EXPECT_EQ(state.data.at("platformPrice"), "128.50");
        EXPECT_EQ(state.data.at("merchantCode"), "M-0001");
        EXPECT_EQ(state.data.at("gameAccount"), "player01");

        auto found = run(c.platform, "product.find", {{"merchantCode", "M-0001"}}, &s);
        EXPECT_EQ(found.data.at("found"), true);
        EXPECT_EQ(found.data.at("product").at("productId"), json::value(id));
        // A search without a match is a normal answer with found set to false. Asking for the
        // state of an unknown product, further down, is a failure instead.
        EXPECT_EQ(run(c.platform, "product.find", {{"merchantCode", "M-none"}}, &s).data.at("found"), false);

        // Approves the product on the market's side, standing in for the platform's reviewer. It
        // has to be on sale before the steps below, whose first entry expects relisting to have
        // nothing left to do.
        m.call("POST", std::string("/products/") + c.platform + "/" + id + "/review", json::object{{"approve", true}});
        EXPECT_EQ(run(c.platform, "product.state", {{"productId", id}}, &s).data.at("state"), "在售");

        struct Step {
            const char* op;
            json::object params;
            const char* result;
        };
        // The order is part of the test. The product starts on sale, so relist gives "already";
        // delist then gives "done" and, repeated, "already"; relist gives "done" once more. That
        // leaves it on sale for the update and the sale below. The unknown id gives "notFound" as
        // a result, not as a failure, so a delist can be repeated without special handling.
        const Step steps[] = {
            {"product.relist", {{"productId", id}}, "already"},
            {"product.delist", {{"productId", id}}, "done"},
            {"product.delist", {{"productId", id}}, "already"},
            {"product.relist", {{"productId", id}}, "done"},
            {"product.delist", {{"productId", "99999999"}}, "notFound"},
        };
        for (auto& st : steps) {
            auto r = run(c.platform, st.op, st.params, &s);
            ASSERT_FALSE(r.failure) << st.op << r.failure->message;
            EXPECT_EQ(r.data.at("result"), st.result) << st.op;
        }

        // Only the changed fields are sent. The new price is checked in the adapter's answer and
        // the new title on the market's side.
        auto upd = run(c.platform, "product.update",
                       {{"productId", id}, {"changes", {{"price", "99.5"}, {"title", "新标题"}}}}, &s);
        ASSERT_FALSE(upd.failure) << upd.failure->message;
        EXPECT_EQ(upd.data.at("platformPrice"), "99.50");
        EXPECT_EQ(m.call("GET", std::string("/products/") + c.platform + "/" + id).at("title"), "新标题");

        // Sold: the order comes back; delisting is a business refusal in Chinese.
        m.call("POST", std::string("/products/") + c.platform + "/" + id + "/sell", json::object{{"price", "90.00"}});
        auto sold = run(c.platform, "product.state", {{"productId", id}}, &s);
        EXPECT_EQ(sold.data.at("state"), "已售出");
        EXPECT_EQ(sold.data.at("sold").at("price"), "90.00");
        // Delisting a sold product is a failure, unlike delisting one that is already off the
        // shelf, which gives "already". The caller must not take the product for withdrawn when it
        // has in fact been sold.
        auto refused = run(c.platform, "product.delist", {{"productId", id}}, &s);
        ASSERT_TRUE(refused.failure);
        EXPECT_EQ(refused.failure->kind, "business");
        EXPECT_EQ(refused.failure->message, "商品已售出");

        auto missing = run(c.platform, "product.state", {{"productId", "99999999"}}, &s);
        ASSERT_TRUE(missing.failure);
        EXPECT_EQ(missing.failure->message, "商品不存在");
        // Two kinds of bad input are told apart. A price of "abc" comes back as "business" with
        // the platform's own complaint, while the missing title below gives "invalid-input".
        auto bad = run(c.platform, "product.publish", {{"gameId", c.game}, {"title", "x"}, {"price", "abc"}}, &s);
        ASSERT_TRUE(bad.failure);
        EXPECT_EQ(bad.failure->kind, "business");
        EXPECT_NE(bad.failure->message.find("参数错误"), std::string::npos);
        auto local = run(c.platform, "product.publish", {{"gameId", c.game}, {"price", "1"}}, &s);
        ASSERT_TRUE(local.failure);
        EXPECT_EQ(local.failure->kind, "invalid-input");
    }
}

// Seeds five products on sale and one off the shelf on each platform, then reads the lists tab by
// tab. The seeded products carry no state except the last, so "on sale" is what the market gives
// them by default.
TEST_F(Adapters, ProductListsPerTabWithPaging) {
    for (auto* p : kPlatforms) {
        SCOPED_TRACE(p);
        for (int i = 0; i < 5; ++i)
            seed_product(
                p, {{"title", "在售" + std::to_string(i)}, {"merchantCode", "C" + std::to_string(i)}, {"views", 3}});
        seed_product(p, {{"title", "下架"}, {"state", "已下架"}});
        struct Case {
            json::object params;
            std::size_t items;
            std::int64_t total, pages;
        };
        // With five products and a page size of 2 there are three pages, holding 2, 2 and 1 items,
        // so page 3 gives one item. With allPages the five items come back together, while pages
        // still says 3. An empty list has 0 pages, not 1.
        const Case cases[] = {
            {{{"tab", "onSale"}, {"pageSize", 2}}, 2, 5, 3},
            {{{"tab", "onSale"}, {"pageSize", 2}, {"page", 3}}, 1, 5, 3},
            {{{"tab", "onSale"}, {"pageSize", 2}, {"allPages", true}}, 5, 5, 3},
            {{{"tab", "offShelf"}}, 1, 1, 1},
            {{{"tab", "sold"}}, 0, 0, 0},
            {{{"tab", "onSale"}, {"gameId", "999"}}, 0, 0, 0},
        };
        for (auto& c : cases) {
            std::vector<json::object> progress;
            auto adapter = make_adapter(p, m.url(p));
            auto s = m.session(p, account_of(p));
            CallContext ctx;
            ctx.session = &s;
            // The callback copies each report, since the object is passed by reference and only
            // the copy is sure to be there after the call. At least one report is expected in each
            // case, even when the list is empty.
            ctx.progress = [&](const json::object& o) { progress.push_back(o); };
            auto r = adapter->run("products.list", c.params, ctx);
            SCOPED_TRACE(json::serialize(c.params));
            // Only the case with an unknown game may fail here, and only on 盼之; 螃蟹 answers the
            // same question with an empty list. A failure in any other case still reaches the
            // assertion below.
            if (r.failure && std::string(p) == "panzhi" && c.params.contains("gameId"))
                continue;  // unknown game refused there
            ASSERT_FALSE(r.failure) << r.failure->message;
            EXPECT_EQ(r.data.at("items").as_array().size(), c.items);
            EXPECT_EQ(r.data.at("total").to_number<std::int64_t>(), c.total);
            EXPECT_EQ(r.data.at("pages").to_number<std::int64_t>(), c.pages);
            EXPECT_FALSE(progress.empty());
            if (c.items && c.params.at("tab") == "onSale") {
                auto& item = r.data.at("items").at(0);
                EXPECT_EQ(item.at("state"), "在售");
                EXPECT_EQ(item.at("views"), 3);
                EXPECT_FALSE(item.at("productId").as_string().empty());
            }
        }
        // An unknown tab is refused as "invalid-input" on both platforms instead of falling back
        // to some default list.
        auto wrong = run(p, "products.list", {{"tab", "nonsense"}});
        ASSERT_TRUE(wrong.failure);
        EXPECT_EQ(wrong.failure->kind, "invalid-input");
    }
}

// Reads the directory, the game lists and the publish form of both platforms, including what
// depends on who is asking: a merchant, a personal seller or nobody at all.
TEST_F(Adapters, CatalogDirectoryGamesAndPublishConfig) {
    auto dir = run("pangxie", "catalog.directory", {{"page", 1}});
    ASSERT_FALSE(dir.failure) << dir.failure->message;
    auto& first = dir.data.at("items").at(0);
    EXPECT_EQ(first.at("gameId"), "101");
    EXPECT_EQ(first.at("batchImport"), true);
    EXPECT_FALSE(first.at("templateUrl").is_null());
    // A personal seller gets no merchant columns.
    auto personal = m.session("pangxie", "px_personal");
    auto pdir = run("pangxie", "catalog.directory", {{"page", 1}}, &personal);
    // The column is null, not false: for a personal seller the answer is "not known", while false
    // would claim that the game has no batch import.
    EXPECT_TRUE(pdir.data.at("items").at(0).at("batchImport").is_null());

    auto games = run("pangxie", "catalog.games");
    EXPECT_EQ(games.data.as_array().size(), 2u);
    auto pz = run("panzhi", "catalog.games");
    ASSERT_FALSE(pz.failure);
    EXPECT_EQ(pz.data.at(0).at("id"), "201");
    EXPECT_EQ(pz.data.at(0).at("name"), "云上仙途");
    // The 盼之 list is public; the 螃蟹 one is walked from the seller's directory.
    Session none;
    auto anon = run("panzhi", "catalog.games", {}, &none);
    ASSERT_FALSE(anon.failure) << anon.failure->message;
    EXPECT_EQ(anon.data, pz.data);
    // A call without a session must not hand one back, or a caller might store it as if somebody
    // had signed in.
    EXPECT_FALSE(anon.rotated);
    EXPECT_EQ(run("pangxie", "catalog.games", {}, &none).failure->kind, "session-expired");
    EXPECT_EQ(run("panzhi", "catalog.directory").failure->kind, "unsupported");

    // The cap limits how many selector combinations are asked for. "servers" counts the
    // combinations that gave a server tree and "errors" those that were refused.
    struct Case {
        const char* platform;
        const char* game;
        int cap;
        std::size_t servers, errors;
        bool truncated;
    };
    // Each game has one selector with two options, of which one fails. With a cap of 200 both are
    // tried, giving 1 tree and 1 error. With a cap of 1 only the working one is tried, so there is
    // no error, but "truncated" tells the caller that the result is not complete.
    for (auto& c : {Case{"pangxie", "101", 200, 1, 1, false}, Case{"panzhi", "201", 200, 1, 1, false},
                    Case{"pangxie", "101", 1, 1, 0, true}}) {
        SCOPED_TRACE(std::string(c.platform) + " cap " + std::to_string(c.cap));
        auto r = run(c.platform, "catalog.publish-config", {{"gameId", c.game}, {"comboCap", c.cap}});
        ASSERT_FALSE(r.failure) << r.failure->message;
        EXPECT_EQ(r.data.at("fields").as_array().size(), 1u);
        EXPECT_EQ(r.data.at("servers").as_array().size(), c.servers);
        EXPECT_EQ(r.data.at("errors").as_array().size(), c.errors);
        EXPECT_EQ(r.data.at("truncated"), c.truncated);
        // The outer list has one entry per combination, and each entry holds its own tree under
        // the same name, "servers".
        auto& tree = r.data.at("servers").at(0).at("servers");
        EXPECT_FALSE(tree.as_array().empty());
        // One failing combination does not fail the whole operation; its message is kept in the
        // list beside the good results.
        if (c.errors) {
            EXPECT_NE(std::string(r.data.at("errors").at(0).at("message").as_string()).find("该组合暂无区服"),
                      std::string::npos);
        }
    }
    auto tpl = run("pangxie", "catalog.template", {{"gameId", "101"}});
    ASSERT_FALSE(tpl.failure);
    EXPECT_NE(std::string(tpl.data.at("contentType").as_string()).find("spreadsheet"), std::string::npos);
}

// Covers the two ways products and pictures reach 螃蟹 other than a plain publish: rows submitted as
// a batch and worked off later, and pictures sent along with a single product.
TEST_F(Adapters, BatchImportAndListingImages) {
    // Without the artificial delay the batch can finish at once, so the polling below normally
    // ends early.
    m.call("PUT", "/settings", json::object{{"platform", "pangxie"}, {"importDelaySeconds", 0}});
    // Cells belong to columns by position, so both rows must follow this order. The account type
    // is given by its value "official" but the rank by its label 黄金, and a server below another is
    // written as a path, "s1/s1-2". The second row has no title on purpose, so that one batch
    // shows both a success and a failure.
    json::array columns{"商户编号", "游戏账号", "标题", "描述", "价格", "可议价", "账号类型", "区服", "段位"};
    json::array rows{json::array{"I-1", "acc1", "导入一", "", "50", "否", "official", "s1/s1-2", "黄金"},
                     json::array{"I-2", "acc2", "", "", "50", "否", "official", "s1", "黄金"}};
    auto sub = run("pangxie", "product.import-submit", {{"gameId", "101"}, {"columns", columns}, {"rows", rows}});
    ASSERT_FALSE(sub.failure) << sub.failure->message;
    auto batch = sub.data.at("batchId");
    json::value result;
    // Polls up to 50 times with 100 ms between, so it waits for about five seconds. If the batch
    // never finishes, result stays null and the assertion after the loop stops the test before the
    // rows are read.
    for (int i = 0; i < 50; ++i) {
        auto r = run("pangxie", "product.import-result", {{"batchId", batch}});
        ASSERT_FALSE(r.failure);
        if (r.data.at("finished") == true) {
            result = r.data;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_FALSE(result.is_null());
    auto& out = result.at("rows").as_array();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].at("state"), "导入成功");
    EXPECT_FALSE(out[0].at("productId").as_string().empty());
    // The failed row keeps its place in the result and carries its own message, so results can be
    // matched to the submitted rows by position.
    EXPECT_EQ(out[1].at("state"), "导入失败");
    EXPECT_EQ(out[1].at("message"), "标题不能为空");

    // Pictures go up Base64 with the publish and come back as the same bytes.
    const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    json::object publish{{"gameId", "101"},
                         {"title", "带图"},
                         {"price", "1"},
                         {"serverIds", servers_of("pangxie")},
                         {"pictures", json::array{json::object{{"blobId", "b1"}}}}};
    auto adapter = make_adapter("pangxie", m.url("pangxie"));
    auto s = m.session("pangxie", "px_merchant");
    MemoryRecorder rec;
    CallContext ctx;
    ctx.session = &s;
    ctx.recorder = &rec;
    // The product holds only a reference to the picture; the adapter gets the bytes and the
    // content type through this callback. An empty optional means that the reference cannot be
    // resolved.
    ctx.pictures = [&](const json::object& ref) -> std::optional<std::pair<std::string, std::string>> {
        if (ref.at("blobId") == "b1") return std::make_pair(png, std::string("image/png"));
        return std::nullopt;
    };
    auto pub = adapter->run("product.publish", publish, ctx);
    ASSERT_FALSE(pub.failure) << pub.failure->message;
    auto imgs = run("pangxie", "product.images", {{"productId", pub.data.at("productId")}});
    ASSERT_FALSE(imgs.failure) << imgs.failure->message;
    ASSERT_EQ(imgs.data.at("images").as_array().size(), 1u);
    EXPECT_EQ(imgs.data.at("images").at(0).at("contentType"), "image/png");
    // The same product now refers to a picture the callback does not know. The publish must fail
    // as a whole instead of going out without its picture.
    publish["pictures"] = json::array{json::object{{"blobId", "missing"}}};
    auto missing = adapter->run("product.publish", publish, ctx);
    ASSERT_TRUE(missing.failure);
    EXPECT_EQ(missing.failure->kind, "invalid-input");
}

// Walks through the code-scanning flows of both platforms. The scan itself is played by a direct
// call to the market, since no phone is involved.
TEST_F(Adapters, AuthorisationCodes) {
    // 螃蟹: scan verification of a product under review; 盼之: "授权上号" with restart.
    auto s = m.session("pangxie", "px_merchant");
    // A freshly published product is still waiting for review, which is the state the verification
    // request needs.
    auto pub = run("pangxie", "product.publish",
                   {{"gameId", "101"}, {"title", "待验证"}, {"price", "5"}, {"serverIds", servers_of("pangxie")}}, &s);
    auto verify = run("pangxie", "auth.request", {{"kind", "verify"}, {"productId", pub.data.at("productId")}}, &s);
    ASSERT_FALSE(verify.failure) << verify.failure->message;
    EXPECT_EQ(verify.data.at("status"), "待扫码");
    EXPECT_EQ(verify.data.at("app"), "螃蟹APP");
    EXPECT_FALSE(verify.data.at("qrCode").as_string().empty());
    auto id = std::string(verify.data.at("authId").as_string());
    // Stands in for the seller's phone. After it the status moves from 待扫码 to 授权中, and the adapter
    // sees the change by asking with the same authId.
    m.call("POST", "/auth/pangxie/" + id + "/scan");
    EXPECT_EQ(run("pangxie", "auth.status", {{"authId", id}}, &s).data.at("status"), "授权中");
    EXPECT_EQ(run("pangxie", "auth.restart", {{"authId", id}}, &s).failure->kind, "unsupported");
    // This kind carries the whole product instead of an id, because the product does not exist on
    // the platform yet.
    auto scan = run(
        "pangxie", "auth.request",
        {{"kind", "publish"},
         {"product", {{"gameId", "101"}, {"title", "扫码发布"}, {"price", "5"}, {"serverIds", servers_of("pangxie")}}}},
        &s);
    ASSERT_FALSE(scan.failure) << scan.failure->message;
    EXPECT_EQ(scan.data.at("kind"), "publish");

    auto z = m.session("panzhi", "pz_merchant");
    auto pid = seed_product("panzhi", {{"title", "授权商品"}});
    auto req = run("panzhi", "auth.request", {{"kind", "login"}, {"productId", pid}}, &z);
    ASSERT_FALSE(req.failure) << req.failure->message;
    EXPECT_EQ(req.data.at("app"), "盼之APP");
    // A restart does not revive the old code but issues a new one under a new id. The old id then
    // reads as failed, so a caller has to continue with the id from the restart.
    auto again = run("panzhi", "auth.restart", {{"authId", req.data.at("authId")}}, &z);
    ASSERT_FALSE(again.failure);
    EXPECT_NE(again.data.at("authId"), req.data.at("authId"));
    EXPECT_EQ(run("panzhi", "auth.status", {{"authId", req.data.at("authId")}}, &z).data.at("status"), "授权失败");
    auto unknown = run("panzhi", "auth.status", {{"authId", "Z999"}}, &z);
    ASSERT_TRUE(unknown.failure);
    EXPECT_EQ(unknown.failure->message, "授权记录不存在");
}

// Publishes a product stuffed with sensitive values and looks at what the recorder received. Each
// value must be missing from the recorded bodies, and what is needed later must sit in the secrets
// map instead.
TEST_F(Adapters, ExchangesAreRecordedMaskedWithSecretsApart) {
    for (auto* p : kPlatforms) {
        SCOPED_TRACE(p);
        auto s = m.session(p, account_of(p));
        MemoryRecorder rec;
        auto adapter = make_adapter(p, m.url(p));
        CallContext ctx;
        ctx.session = &s;
        ctx.recorder = &rec;
        // The category given here wins over the one that belongs to the operation. The failure
        // test above sets none and gets category_of(op) instead.
        ctx.business = {
            .tenant_id = "7", .login_id = "L1", .task_code = "T-1", .account_number = "A-9", .category = "renovate"};
        // Each rule of the masking is touched once: a phone number in the title, an identity
        // number ending in X in the description, and a password in a nested object whose key only
        // contains the word.
        json::object publish{{"gameId", p == std::string("pangxie") ? "101" : "201"},
                             {"title", "联系13812345678"},
                             {"description", "证件 11010519491231002X 密码在此"},
                             {"price", "10"},
                             {"serverIds", servers_of(p)},
                             {"attrs", {{"loginPassword", "game-secret-1"}}}};
        auto r = adapter->run("product.publish", publish, ctx);
        ASSERT_FALSE(r.failure) << r.failure->message;
        ASSERT_EQ(rec.exchanges.size(), 1u);
        auto& e = rec.exchanges[0];
        EXPECT_TRUE(e.success);
        EXPECT_EQ(e.method, "POST");
        EXPECT_EQ(e.status, 200);
        EXPECT_EQ(e.category, "renovate");
        EXPECT_EQ(e.business.task_code, "T-1");
        EXPECT_EQ(e.request_headers.at("Cookie"), "[已加密]");
        std::string cookie;
        // Rebuilds the Cookie header as it goes over the wire, pairs joined by "; " in the order
        // of the session. The secrets map must hold exactly this text.
        for (auto& c : s.cookies) cookie += (cookie.empty() ? "" : "; ") + c.name + "=" + c.value;
        EXPECT_EQ(e.secrets.at("request.Cookie"), cookie);
        // The answer is checked as well as the request, since a platform may repeat submitted
        // values in it.
        for (auto* body : {&e.request_body, &e.response_body}) {
            EXPECT_EQ(body->find("game-secret-1"), std::string::npos);
            EXPECT_EQ(body->find("13812345678"), std::string::npos);
            EXPECT_EQ(body->find("11010519491231002X"), std::string::npos);
        }
        // The partly starred forms must be present, so the numbers were masked in place and the
        // surrounding text was kept: three and four digits remain of the phone number, six and
        // four characters of the identity number.
        EXPECT_NE(e.request_body.find("138****5678"), std::string::npos);
        EXPECT_NE(e.request_body.find("110105********002X"), std::string::npos);
        // The JSON form keeps what the record needs for its detail view.
        auto back = exchange_from_json(to_json(e));
        EXPECT_EQ(back.secrets, e.secrets);
        EXPECT_EQ(back.request_body, e.request_body);
        EXPECT_EQ(back.business.account_number, "A-9");
    }
}

// Collects the calls that must end before anything is sent: refused pasted requests, a call
// cancelled beforehand and a call without a session. The request count at the end is the real
// proof, as a failure alone could also come from an answer.
TEST_F(Adapters, NothingLeavesForRefusedOrCancelledCalls) {
    for (auto* p : kPlatforms) {
        SCOPED_TRACE(p);
        auto adapter = make_adapter(p, m.url(p));
        // The result includes the colon, for example ":8080", so it can be put right behind a host
        // name.
        auto port = m.url(p).substr(m.url(p).rfind(':'));
        CallContext ctx;
        // Each text differs in one point from what is accepted: the first has another host, the
        // second another scheme, and the third no cookie. The right port is used in all three, so
        // it cannot be the reason for the refusal.
        const std::string texts[] = {
            "curl 'http://127.0.0.2" + port + "/api' -H 'Cookie: a=1'",
            "curl 'https://127.0.0.1" + port + "/api' -H 'Cookie: a=1'",
            "curl 'http://127.0.0.1" + port + "/api' -H 'Accept: */*'",
        };
        for (auto& t : texts) {
            auto r = adapter->run("curl.parse", {{"text", t}}, ctx);
            ASSERT_TRUE(r.failure) << t;
            EXPECT_EQ(r.failure->kind, "invalid-input");
        }
        auto good = adapter->run("curl.parse", {{"text", "curl '" + m.url(p) + "/api/x' -b 'k=v'"}}, ctx);
        ASSERT_FALSE(good.failure);
        EXPECT_EQ(good.data.at("cookies").at(0).at("value"), "v");
        for (auto& t : texts)
            EXPECT_EQ(adapter->run("session.curl-check", {{"text", t}}, ctx).failure->kind, "invalid-input");

        // The flag is set before the call, so the operation must stop without a request and
        // without a record. The cancelling test further down covers the other case, where the
        // request had already left and therefore is recorded.
        std::atomic<bool> cancelled{true};
        auto s = m.session(p, account_of(p));
        MemoryRecorder rec;
        CallContext c2;
        c2.session = &s;
        c2.recorder = &rec;
        c2.cancelled = &cancelled;
        auto r = adapter->run("products.list", {{"tab", "onSale"}}, c2);
        ASSERT_TRUE(r.failure);
        EXPECT_EQ(r.failure->kind, "cancelled");
        EXPECT_TRUE(rec.exchanges.empty());

        CallContext none;
        auto no_session = adapter->run("products.list", {}, none);
        EXPECT_EQ(no_session.failure->kind, "session-expired");
    }
    // The sessions opened in the loop do not show up here, so any number above zero comes from an
    // adapter call.
    for (auto* p : kPlatforms) EXPECT_EQ(m.requests(p), 0u) << p;
}

// Pastes a browser request as curl text and lets the adapter check the session in it. The context
// is given no session, so the cookies and the user agent can only come from the text.
TEST_F(Adapters, PastedRequestIsCheckedWithOneRead) {
    for (auto* p : kPlatforms) {
        SCOPED_TRACE(p);
        auto s = m.session(p, account_of(p));
        std::string cookie;
        for (auto& c : s.cookies) cookie += (cookie.empty() ? "" : "; ") + c.name + "=" + c.value;
        auto adapter = make_adapter(p, m.url(p));
        MemoryRecorder rec;
        CallContext ctx;
        ctx.recorder = &rec;
        auto text = "curl '" + m.url(p) + "/seller' -H 'User-Agent: UA-1' -H 'Cookie: " + cookie + "' --compressed";
        auto r = adapter->run("session.curl-check", {{"text", text}}, ctx);
        ASSERT_FALSE(r.failure) << r.failure->message;
        EXPECT_EQ(r.data.at("signedIn"), true);
        EXPECT_EQ(r.data.at("externalUserId"), p == std::string("pangxie") ? "PX10001" : "20001");
        // The session comes back inside the data in its JSON form and has to be read with
        // session_from_json before use.
        auto session = session_from_json(r.data.at("session").as_object());
        EXPECT_EQ(session.user_agent, "UA-1");
        EXPECT_EQ(session.cookies.size(), 2u);
        // One exchange means one request: the identity is read and nothing else is touched.
        ASSERT_EQ(rec.exchanges.size(), 1u);
        EXPECT_EQ(rec.exchanges[0].category, "session");
        EXPECT_EQ(rec.exchanges[0].request_headers.at("User-Agent"), "UA-1");
        // The pasted session stays usable: the check logged nothing out.
        EXPECT_EQ(run(p, "session.check", {}, &s).data.at("state"), "valid");
        Session empty;
        EXPECT_EQ(run(p, "session.recognise", {}, &empty).data.at("signedIn"), false);
    }
}

// Cancels a request while it is waiting for its answer. The market holds the answer for 5 s, the
// flag is set after about 300 ms, and the call has to return within 3 s. So the cancel must have
// ended it, with some room left for an adapter that looks at the flag only now and then.
TEST_F(Adapters, CancellingStopsAWaitingRequest) {
    m.fault({{"platform", "panzhi"}, {"kind", "delay"}, {"ms", 5000}, {"count", 1}});
    auto adapter = make_adapter("panzhi", m.url("panzhi"));
    auto s = m.session("panzhi", "pz_merchant");
    // Shared by the two threads, hence atomic, and declared before the thread so that it is still
    // alive when the thread writes to it.
    std::atomic<bool> cancelled{false};
    MemoryRecorder rec;
    CallContext ctx;
    ctx.session = &s;
    ctx.recorder = &rec;
    ctx.cancelled = &cancelled;
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancelled = true;
    });
    auto started = std::chrono::steady_clock::now();
    auto r = adapter->run("catalog.games", {}, ctx);
    // The join comes before the first ASSERT. A failed one returns from the test at once, and
    // destroying a thread that is still joinable would end the whole program.
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    ASSERT_TRUE(r.failure);
    EXPECT_EQ(r.failure->kind, "cancelled");
    ASSERT_EQ(rec.exchanges.size(), 1u);  // it did leave: recorded without an answer
    EXPECT_EQ(rec.exchanges[0].status, 0);
    m.call("DELETE", "/faults");
}
