// The updater plugin as the command bridge drives it.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <condition_variable>
#include <future>

#include "lib/config.hpp"
#include "test_support.hpp"
#include "updater/plugin.hpp"
#include "updater/plugin_impl.hpp"

using namespace orv::updater;
using namespace orv::updater::test;
namespace json = boost::json;
namespace host = orv::host;

namespace {

// Stands in for the host application. Tests write its public fields directly, and app.exe decides
// which file an installation replaces.
class FakeApp : public host::AppHandle {
public:
    host::AppConfig cfg;
    host::ResourceTable table;
    std::vector<std::string> arguments{"--from-test"};
    std::string exe;
    const host::AppConfig& config() const override { return cfg; }
    host::ResourceTable& resources() override { return table; }
    const std::vector<std::string>& args() const override { return arguments; }
    std::string executable_path() const override { return exe; }
    // Runs the work at once on the calling thread, so no event loop is needed and fn has finished
    // when post returns.
    void post(std::function<void()> fn) override { fn(); }
    // The function may not return, so a plugin that asks the host to exit ends the whole test
    // process.
    [[noreturn]] void exit(int code) override { std::abort(); }
};

// Records what a command sends over its channel, in order of arrival. An entry without a value
// marks the end of the channel.
struct ChannelLog : host::Channel::Target {
    std::mutex mutex;
    std::vector<std::pair<std::uint32_t, std::optional<json::value>>> messages;
    void deliver(std::uint32_t, std::uint32_t index, std::optional<host::Body> message) override {
        // Appends are serialised, whichever thread delivers the message.
        std::lock_guard lock(mutex);
        messages.emplace_back(index, message ? std::optional<json::value>(message->json()) : std::nullopt);
    }
};

// When ok is false, value holds the error that the page would receive.
struct Answer {
    bool ok;
    json::value value;
};

class UpdaterPlugin : public ::testing::Test {
protected:
    // Sets up a Linux installation in a temporary directory, where the running program is an
    // ordinary file, so that replacing it can be checked by reading it back.
    UpdaterPlugin() : key(make_signing_key()) {
        exe_dir = std::make_unique<TempDir>();
        app.exe = (exe_dir->path / "orv-workbench").string();
        write_file(app.exe, "running build");
        settings.pubkey = pubkey_setting(key);
        // Lower than the 0.0.2 that serve announces, since a pre-release of 0.0.1 precedes 0.0.1
        // itself. Without that gap check would have no newer version to offer.
        settings.current_version = "0.0.1-alpha.1";
        settings.platform = Platform::linux_binary();
    }

    // Call this after serve when the endpoint is built from base, and before call, which uses
    // plugin. The client is given the test CA, because the local server's certificate is signed by
    // it.
    void start(std::vector<std::string> endpoints) {
        settings.endpoints = std::move(endpoints);
        plugin = make_plugin(settings, make_curl_client({test_pki().ca_pem.string()}));
        plugin->initialize(app);
    }

    // Calls a command and waits for its answer.
    Answer call(const std::string& command, json::object args, std::shared_ptr<ChannelLog> log = nullptr) {
        // A promise cannot be copied, so the responder's callback shares it through a pointer.
        // That share also keeps it alive if the answer comes late. One answer is allowed; a second
        // set_value would throw.
        auto promise = std::make_shared<std::promise<Answer>>();
        auto future = promise->get_future();
        host::Responder responder([promise](bool ok, host::Body body) { promise->set_value({ok, body.json()}); });
        // Turns an argument such as __CHANNEL__:42 into a channel that writes to log. The digits
        // are not parsed: the id is 42 in each case. Without a log no channel is made.
        auto factory = [log](const json::value& v) -> std::optional<host::Channel> {
            if (!log || !v.is_string() || !v.get_string().starts_with("__CHANNEL__:")) return std::nullopt;
            return host::Channel(log, 42);
        };
        host::Invoke invoke("plugin:updater|" + command, command, "main", host::Body(json::value(args)), {}, {},
                            responder, factory);
        // The plugin returns false for a command it does not know, and nothing would then fulfil
        // the promise. The text "not found" comes from here, not from the plugin.
        if (!plugin->invoke(invoke)) return {false, json::value("not found")};
        EXPECT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        return future.get();
    }

    // Answers /latest.json with a manifest for version 0.0.2 and other paths with the package. The
    // caller must keep the returned server alive while commands run, as its destructor stops the
    // serving thread.
    std::unique_ptr<HttpsServer> serve(const std::string& package, const std::string& signature) {
        // package and signature are copied because the handler runs later, on the server's thread.
        // base is read through this at request time, so it may still be unset when the lambda is
        // made.
        auto server = std::make_unique<HttpsServer>([this, package, signature](const std::string& path) {
            if (path == "/latest.json")
                return Reply{
                    200,
                    json::serialize(json::object{
                        {"version", "0.0.2"},
                        {"platforms", json::object{{"linux-x86_64-bin", json::object{{"url", base + "/pkg"},
                                                                                     {"signature", signature}}}}}})};
            return Reply{200, package, {}, true, 8192};
        });
        // The port is known once the server is constructed. No request can need base earlier,
        // because clients learn the address from it.
        base = server->url("");
        return server;
    }

    SigningKey key;
    Settings settings;
    FakeApp app;
    std::unique_ptr<TempDir> exe_dir;
    std::unique_ptr<host::Plugin> plugin;
    std::string base;
    // Starts with the four magic bytes of a Linux executable. The literal is split because E is a
    // hex digit and would otherwise be read as part of the \x escape. The total is 4 + 50000 =
    // 50004 bytes.
    const std::string package = std::string(
                                    "\x7f"
                                    "ELF",
                                    4) +
                                std::string(50000, 'n');
};

}  // namespace

TEST_F(UpdaterPlugin, ChecksDownloadsWithProgressAndInstalls) {
    auto server = serve(package, sign(key, package, "timestamp:1\tversion:0.0.2"));
    start({base + "/latest.json"});
    EXPECT_EQ(plugin->name(), "updater");

    auto checked = call("check", {});
    ASSERT_TRUE(checked.ok) << checked.value;
    auto rid = checked.value.at("rid").to_number<std::uint32_t>();
    EXPECT_EQ(checked.value.at("version"), "0.0.2");
    EXPECT_EQ(checked.value.at("currentVersion"), "0.0.1-alpha.1");
    // The served manifest has no pub_date or notes; the page must get null for them, not missing
    // members.
    EXPECT_TRUE(checked.value.at("date").is_null());
    EXPECT_TRUE(checked.value.at("body").is_null());
    EXPECT_TRUE(app.table.get<host::Resource>(rid));

    auto log = std::make_shared<ChannelLog>();
    auto installed = call("download_and_install", {{"rid", rid}, {"onEvent", "__CHANNEL__:42"}}, log);
    ASSERT_TRUE(installed.ok) << installed.value;
    EXPECT_TRUE(installed.value.is_null());
    EXPECT_EQ(read_file(app.exe), package);

    // The least possible is Started, one progress event, Finished and the end marker. The number
    // of progress events depends on how the data arrives, so it is not fixed.
    ASSERT_GE(log->messages.size(), 4u);
    // Indexes must run from 0 without gaps, which lets the receiver restore the order.
    for (std::size_t i = 0; i < log->messages.size(); ++i) EXPECT_EQ(log->messages[i].first, i);
    EXPECT_EQ(log->messages.front().second->at("event"), "Started");
    EXPECT_EQ(log->messages.front().second->at("data").at("contentLength"), package.size());
    EXPECT_EQ(log->messages[log->messages.size() - 2].second->at("event"), "Finished");
    EXPECT_FALSE(log->messages.back().second);  // end of the channel

    // The record stays until the page releases it.
    EXPECT_TRUE(app.table.close(rid));
    // Once the record is closed the number no longer names an update, so the command must fail.
    auto gone = call("download_and_install", {{"rid", rid}});
    EXPECT_FALSE(gone.ok);
}

TEST_F(UpdaterPlugin, WronglySignedPackageLeavesProgramAndRecordForAnotherTry) {
    auto other = make_signing_key();
    auto server = serve(package, sign(other, package, "timestamp:1"));
    start({base + "/latest.json"});
    auto rid = call("check", {}).value.at("rid").to_number<std::uint32_t>();
    // The second round shows that a failed attempt neither uses up the update record nor touches
    // the program.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto log = std::make_shared<ChannelLog>();
        auto answer = call("download_and_install", {{"rid", rid}, {"onEvent", "__CHANNEL__:42"}}, log);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.value, "The signature was created with a different key than the one provided");
        ASSERT_GE(log->messages.size(), 2u);
        // Finished reports the end of the download, not of the installation, so it arrives even
        // though the signature is then refused.
        EXPECT_EQ(log->messages[log->messages.size() - 2].second->at("event"), "Finished");
        EXPECT_EQ(read_file(app.exe), "running build");
        EXPECT_TRUE(app.table.get<host::Resource>(rid));
    }
}

TEST_F(UpdaterPlugin, SeparateDownloadAndInstall) {
    auto server = serve(package, sign(key, package, "timestamp:1"));
    start({base + "/latest.json"});
    auto rid = call("check", {{"headers", json::array{json::array{"X-Test", "1"}}}, {"timeout", 10000}})
                   .value.at("rid")
                   .to_number<std::uint32_t>();
    // This answer is the number of a second resource holding the downloaded bytes; the installed
    // program must still be unchanged.
    auto downloaded = call("download", {{"rid", rid}});
    ASSERT_TRUE(downloaded.ok) << downloaded.value;
    EXPECT_EQ(read_file(app.exe), "running build");
    auto bytes_rid = downloaded.value.to_number<std::uint32_t>();
    // Wrong kinds of resource are refused.
    EXPECT_FALSE(call("install", {{"updateRid", bytes_rid}, {"bytesRid", rid}}).ok);
    // After an earlier replacement the running image's link names a deleted file.
    auto path = app.exe;
    // Linux adds this suffix to the link of a running image whose file was replaced. The installer
    // must write to the path without it and must not create a file with the suffix in its name.
    app.exe += " (deleted)";
    auto installed = call("install", {{"updateRid", rid}, {"bytesRid", bytes_rid}});
    ASSERT_TRUE(installed.ok) << installed.value;
    EXPECT_EQ(read_file(path), package);
    EXPECT_FALSE(std::filesystem::exists(app.exe));
}

TEST_F(UpdaterPlugin, SettingsAndArgumentFaults) {
    // A missing endpoint list does not stop initialisation; the fault shows when check is called.
    start({});
    EXPECT_EQ(call("check", {}).value, "Updater does not have any endpoints set.");
    EXPECT_EQ(call("nonexistent", {}).value, "not found");
    EXPECT_FALSE(call("check", {{"headers", "X: y"}}).ok);
    // A line break inside a header value would start a further header in the request, so the value
    // is refused.
    EXPECT_FALSE(call("check", {{"headers", json::array{json::array{"X", "a\r\nInjected: 1"}}}}).ok);
    EXPECT_FALSE(call("download_and_install", {{"rid", "one"}}).ok);
    EXPECT_FALSE(call("download_and_install", {{"rid", 999}}).ok);

    settings.endpoints = {"http://updates.example/latest.json"};
    // A second plugin is needed because the endpoint is judged in initialize, before any request
    // is made. Plain http is refused there.
    auto insecure = make_plugin(settings, make_curl_client());
    try {
        insecure->initialize(app);
        FAIL();
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "The configured updater endpoint must use a secure protocol like `https`.");
    }
}

TEST(UpdaterSettings, BuildSettingsOverConfiguration) {
    host::AppConfig cfg;
    cfg.version = "0.0.1-alpha.1";
    cfg.updater.endpoints = {"https://configured/latest.json"};
    cfg.updater.pubkey = "cHVi";
    cfg.updater.windows_install_mode = "quiet";
    // The text quiet must become the matching InstallMode, and downgrades stay off when the
    // configuration does not mention them.
    auto s = settings_from_config(cfg);
    EXPECT_EQ(s.current_version, "0.0.1-alpha.1");
    EXPECT_EQ(s.install_mode, InstallMode::Quiet);
    EXPECT_FALSE(s.allow_downgrades);
    EXPECT_FALSE(s.endpoints.empty());
}
