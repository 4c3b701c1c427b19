// Back-off, token and address rules, the device file, the local log's redaction and retention.
#include "core/backoff.hpp"
#include "core/channel.hpp"
#include "core/device.hpp"
#include "core/http.hpp"
#include "core/local_log.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>

using namespace orv::agent;
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {
struct TempDir {
    fs::path path = fs::temp_directory_path() /
                    ("orv-agent-c-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
    TempDir() { fs::create_directories(path); }
    ~TempDir() { fs::remove_all(path); }
};
}  // namespace

TEST(AgentBackoff, DoublesToSixteenThenThirtyWithJitterAndResetsAfterALongChannel) {
    Backoff b;
    std::vector<long long> low, high;
    for (int i = 0; i < 8; ++i) low.push_back(b.next(0.0).count());
    EXPECT_EQ(low, (std::vector<long long>{800, 1600, 3200, 6400, 12800, 24000, 24000, 24000}));
    b.reset();
    for (int i = 0; i < 7; ++i) high.push_back(b.next(1.0).count());
    EXPECT_EQ(high, (std::vector<long long>{1200, 2400, 4800, 9600, 19200, 36000, 36000}));
    b.channel_ended(std::chrono::seconds(59));  // short channel: keep climbing
    EXPECT_EQ(b.next(0.5).count(), 30000);
    b.channel_ended(std::chrono::seconds(60));
    EXPECT_EQ(b.next(0.5).count(), 1000);
}

TEST(AgentChannel, TokenOnlyOverTlsOrLoopbackAndTheChannelAddress) {
    struct Case {
        const char* url;
        bool allowed;
        const char* channel;
    };
    for (auto& c : std::vector<Case>{
             {"https://svc.example", true, "wss://svc.example/api/v1/agent/channel"},
             {"http://127.0.0.1:8080", true, "ws://127.0.0.1:8080/api/v1/agent/channel"},
             {"http://127.9.9.9", true, "ws://127.9.9.9/api/v1/agent/channel"},
             {"http://localhost:1/base/", true, "ws://localhost:1/base/api/v1/agent/channel"},
             {"http://[::1]:9", true, "ws://[::1]:9/api/v1/agent/channel"},
             {"http://192.168.1.5:8080", false, "ws://192.168.1.5:8080/api/v1/agent/channel"},
             {"http://localhost.evil.example", false, "ws://localhost.evil.example/api/v1/agent/channel"},
             {"ftp://127.0.0.1", false, ""},
         }) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(token_allowed(c.url), c.allowed);
        EXPECT_EQ(channel_url(c.url), c.channel);
    }
}

TEST(AgentDevice, SavedWithMode0600AndReadBack) {
    TempDir t;
    Device d{"http://127.0.0.1:1",
             "dev1",
             "tok",
             json::object{{"kind", "tenant"}, {"tenantId", "7"}, {"tenantName", "甲公司"}},
             "张三",
             "my-pc"};
    ASSERT_EQ(save_device(t.path, d), "");
    struct stat st {};
    ASSERT_EQ(::stat((t.path / "device.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto back = load_device(t.path);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->token, "tok");
    EXPECT_EQ(back->owner_title(), "甲公司");
    back->owner = json::object{{"kind", "platform"}};
    EXPECT_EQ(back->owner_title(), "平台登录机");
    remove_device(t.path);
    EXPECT_FALSE(load_device(t.path));
    std::ofstream(t.path / "device.json") << "{\"service\":\"x\"}";  // incomplete: not paired
    EXPECT_FALSE(load_device(t.path));
}

TEST(AgentLog, RedactsSecretsAndMasksNumbers) {
    struct Case {
        const char* in;
        const char* out;
    };
    for (auto& c : std::vector<Case>{
             {"手机 13812345678 已登录", "手机 138****5678 已登录"},
             {"id 11010519491231002X.", "id 110105********002X."},
             {"110105194912310021", "110105********0021"},
             {"12812345678", "12812345678"},    // not a mobile number
             {"138123456789", "138123456789"},  // 12 digits
             {"order A13812345678", "order A13812345678"},
         }) {
        EXPECT_EQ(mask_log_numbers(c.in), c.out) << c.in;
    }
    auto v = redact_log_value(json::parse(
        R"({"Cookie":"a=1","setCookie":"x","authorization":"Bearer t","accessToken":"t","password":"p","pwd":"p",)"
        R"("clientSecret":"s","sessionId":"s","curlText":"curl ...","phone":"13912345678","note":"ok","list":[{"passwd":"q"}]})"));
    auto& o = v.as_object();
    for (const char* k : {"Cookie", "setCookie", "authorization", "accessToken", "password", "pwd", "clientSecret",
                          "sessionId", "curlText"})
        EXPECT_EQ(o.at(k), kHidden) << k;
    EXPECT_EQ(o.at("phone"), "139****5678");
    EXPECT_EQ(o.at("note"), "ok");
    EXPECT_EQ(o.at("list").as_array()[0].as_object().at("passwd"), kHidden);
}

TEST(AgentLog, WritesRedactedLinesReadsThemBackAndPrunes) {
    TempDir t;
    LocalLog log(t.path);
    log.set_device_name("pc");
    auto e = log.write("debug", "channel", "连接 13812345678", "", "T-1", {{"token", "abc"}, {"store", "店"}});
    EXPECT_EQ(e.at("level"), "info");
    EXPECT_EQ(e.at("message"), "连接 138****5678");
    EXPECT_EQ(e.at("fields").as_object().at("token"), kHidden);
    EXPECT_EQ(e.at("deviceName"), "pc");
    log.write("error", "item", "失败");
    auto recent = log.recent(10);
    ASSERT_EQ(recent.size(), 2u);
    EXPECT_EQ(recent[1].at("message"), "失败");
    EXPECT_NE(recent[0].at("id"), recent[1].at("id"));

    std::int64_t last = 0;
    auto text = log.since(e.at("at").as_int64() - 1, 1, &last);
    EXPECT_EQ(text.find('\n'), std::string::npos);  // the newest one only, no final line feed
    EXPECT_NE(text.find("失败"), std::string::npos);
    EXPECT_GE(last, e.at("at").as_int64());
    EXPECT_EQ(log.since(last, 100, nullptr), "");
    // nothing on disk holds the secret
    for (auto& f : fs::directory_iterator(t.path)) {
        std::ifstream in(f.path());
        std::string all((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(all.find("abc"), std::string::npos);
        EXPECT_EQ(all.find("13812345678"), std::string::npos);
    }

    // retention: an old day goes by age; over the size limit the oldest go first
    std::ofstream(t.path / "agent-20000101.ndjson") << "{}\n";
    std::ofstream(t.path / "notes.txt") << "kept";
    log.prune(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count());
    EXPECT_FALSE(fs::exists(t.path / "agent-20000101.ndjson"));
    EXPECT_TRUE(fs::exists(t.path / "notes.txt"));
    EXPECT_EQ(log.recent(10).size(), 2u);
    LocalLog tiny(t.path, 10);
    tiny.prune(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    EXPECT_EQ(tiny.recent(10).size(), 0u);
}
