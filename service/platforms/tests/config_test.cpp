// The platform flags of the command line and the environment.
#include "core/config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

using namespace orv::svc;

namespace {

// Runs the real parser on an argument list. The pointers in argv point into args, which is taken
// by value and so stays alive and writable during the call.
Config parse(std::vector<std::string> args) {
    // The program name fills argv[0], so parse({}) passes a count of 1.
    std::vector<char*> argv{const_cast<char*>("orv-service")};
    for (auto& a : args) argv.push_back(a.data());
    Config cfg;
    parse_config(static_cast<int>(argv.size()), argv.data(), cfg);
    return cfg;
}

// Returns the parser's message, or "" when the arguments were accepted. Other exception types pass
// through and fail the test.
std::string refusal(std::vector<std::string> args) {
    try {
        parse(std::move(args));
    } catch (const ConfigError& e) {
        return e.message;
    }
    return {};
}

}  // namespace

TEST(PlatformFlags, DefaultsAndValues) {
    auto d = parse({});
    EXPECT_TRUE(d.platform_urls.empty());
    EXPECT_EQ(d.platform_requests, "agent");
    EXPECT_EQ(d.platform_workers, 8);
    EXPECT_EQ(d.session_check_interval, 0);
    EXPECT_EQ(d.config_capture_gap, 1);

    // Covers both spellings, "--flag value" and "--flag=value", and a code given twice.
    auto c = parse({"--platform-url", "pangxie=http://127.0.0.1:9001/", "--platform-url=panzhi=https://pz.example",
                    "--platform-url", "pangxie=http://127.0.0.1:9002", "--platform-requests", "direct",
                    "--platform-workers", "3", "--session-check-interval=30", "--config-capture-gap", "0"});
    using Urls = std::vector<std::pair<std::string, std::string>>;
    // The second pangxie address replaces the first and moves to the end, so panzhi now comes
    // first.
    EXPECT_EQ(c.platform_urls, (Urls{{"panzhi", "https://pz.example"}, {"pangxie", "http://127.0.0.1:9002"}}));
    EXPECT_EQ(c.platform_requests, "direct");
    EXPECT_EQ(c.platform_workers, 3);
    EXPECT_EQ(c.session_check_interval, 30);
    EXPECT_EQ(c.config_capture_gap, 0);
}

TEST(PlatformFlags, EnvironmentAndCommandLine) {
    ::setenv("ORV_PLATFORM_URLS", "pangxie=http://a:1,panzhi=http://b:2", 1);
    ::setenv("ORV_PLATFORM_REQUESTS", "direct", 1);
    // The variables are unset right after parsing, before the checks, because a failed ASSERT
    // returns early and would leave them set for later tests.
    auto env = parse({});
    ::unsetenv("ORV_PLATFORM_URLS");
    ::unsetenv("ORV_PLATFORM_REQUESTS");
    // An ASSERT, since the next line indexes element 1.
    ASSERT_EQ(env.platform_urls.size(), 2u);
    EXPECT_EQ(env.platform_urls[1].second, "http://b:2");
    EXPECT_EQ(env.platform_requests, "direct");

    ::setenv("ORV_PLATFORM_URLS", "pangxie=http://a:1,panzhi=http://b:2", 1);
    auto cli = parse({"--platform-url", "panzhi=http://c:3"});  // the command line replaces the environment
    ::unsetenv("ORV_PLATFORM_URLS");
    // One entry, not two: the flag replaces the whole list, so the pangxie address from the
    // environment is gone as well.
    ASSERT_EQ(cli.platform_urls.size(), 1u);
    EXPECT_EQ(cli.platform_urls[0].second, "http://c:3");
}

TEST(PlatformFlags, Refusals) {
    struct Case {
        std::vector<std::string> args;
        const char* names;
    };
    for (const Case& c : std::vector<Case>{
             {{"--platform-url", "http://127.0.0.1:1"}, "--platform-url"},
             {{"--platform-url", "other=http://127.0.0.1:1"}, "--platform-url"},
             {{"--platform-url", "pangxie=ftp://x"}, "--platform-url"},
             {{"--platform-requests", "relay"}, "--platform-requests"},
             {{"--platform-workers", "0"}, "--platform-workers"},
             {{"--session-check-interval", "soon"}, "--session-check-interval"},
             {{"--config-capture-gap", "-1"}, "--config-capture-gap"},
         }) {
        // An accepted case gives "", in which the flag's name cannot be found, so it fails here
        // too.
        auto message = refusal(c.args);
        EXPECT_NE(message.find(c.names), std::string::npos) << c.args.back() << ": " << message;
    }
}
