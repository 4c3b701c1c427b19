// Check, download and install against real HTTPS servers on loopback.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "test_support.hpp"
#include "updater/minisign.hpp"
#include "updater/updater.hpp"

using namespace orv::updater;
using namespace orv::updater::test;
namespace json = boost::json;

namespace {

std::string manifest(const std::string& version, const std::string& url, const std::string& sig) {
    json::object o{{"version", version},
                   {"notes", "说明"},
                   {"pub_date", "2026-12-01T08:00:00Z"},
                   {"platforms", json::object{{"linux-x86_64", json::object{{"url", url}, {"signature", sig}}}}}};
    return json::serialize(o);
}

Reply json_reply(std::string body) { return Reply{200, std::move(body), {{"Content-Type", "application/json"}}}; }

// Gives each test a fresh signing key, a client that trusts the test authority, and settings for
// version 0.0.1-alpha.1. Endpoints are left for the test to fill in, because a server's address is
// known only once it runs.
class UpdaterHttps : public ::testing::Test {
protected:
    UpdaterHttps() : key(make_signing_key()), http(make_curl_client({test_pki().ca_pem.string()})) {
        settings.pubkey = pubkey_setting(key);
        settings.current_version = "0.0.1-alpha.1";
        settings.platform = Platform::linux_binary();
    }
    std::optional<Update> check(CheckOptions o = {}) { return check_for_update(settings, *http, o); }
    // Returns the exception text, or an empty string when the check ends normally, whether or not
    // it found an update.
    std::string check_error() {
        try {
            check();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }

    SigningKey key;
    std::unique_ptr<HttpClient> http;
    Settings settings;
};

}  // namespace

TEST_F(UpdaterHttps, EndpointWalk) {
    HttpsServer valid([](const std::string&) { return json_reply(manifest("v0.0.2", "https://h/p", "s")); });
    HttpsServer no_content([](const std::string&) { return Reply{204}; });
    HttpsServer missing([](const std::string&) { return Reply{404, "nope"}; });
    HttpsServer broken([](const std::string&) { return json_reply(R"({"version":"0.0.2"})"); });
    const auto dead = "https://127.0.0.1:" + std::to_string(dead_port()) + "/latest.json";

    // 204 answers "no update" at once.
    settings.endpoints = {no_content.url("/a"), valid.url("/b")};
    EXPECT_FALSE(check());
    EXPECT_TRUE(valid.requests().empty());

    // Unreachable, non-success and unreadable endpoints are passed over.
    settings.endpoints = {dead, missing.url("/m"), broken.url("/x"), valid.url("/latest.json")};
    auto update = check();
    ASSERT_TRUE(update);
    // The leading v is dropped from the version here, while rawJson below keeps the manifest's own
    // v0.0.2.
    EXPECT_EQ(update->version, "0.0.2");
    EXPECT_EQ(update->current_version, "0.0.1-alpha.1");
    EXPECT_EQ(update->date, "2026-12-01T08:00:00Z");
    EXPECT_EQ(update->body, "说明");
    EXPECT_EQ(update->package.url, "https://h/p");
    auto record = update->to_json(7);
    EXPECT_EQ(record.at("rid"), 7);
    EXPECT_EQ(record.at("rawJson").at("version"), "v0.0.2");

    // Failures: the last remembered error, else the generic text.
    settings.endpoints = {broken.url("/x"), missing.url("/m")};
    // The 404 comes later but does not replace the manifest error remembered from the first
    // endpoint. On its own, as in the next case, a 404 leaves only the generic text.
    EXPECT_EQ(check_error(), "missing or invalid field `url`");
    settings.endpoints = {missing.url("/m")};
    EXPECT_EQ(check_error(), kNoValidRelease);
    settings.endpoints = {dead};
    EXPECT_TRUE(check_error().starts_with("error sending request for url")) << check_error();
    settings.endpoints = {};
    EXPECT_EQ(check_error(), kNoEndpoints);
}

TEST_F(UpdaterHttps, OffersOnlyGreaterVersions) {
    std::string offered;
    // The handler reads offered by reference at request time, so one server can announce a
    // different version in each round of the loop.
    HttpsServer server([&](const std::string&) { return json_reply(manifest(offered, "https://h/p", "s")); });
    settings.endpoints = {server.url("/latest.json")};
    struct Case {
        const char* manifest_version;
        const char* offered;  // nullptr: no update
    } cases[] = {{"v0.0.2", "0.0.2"},        {"0.0.1", "0.0.1"}, {"0.0.1-alpha.1", nullptr},
                 {"0.0.1-alpha.0", nullptr}, {"0.0.0", nullptr}, {"0.0.1-beta", "0.0.1-beta"}};
    // Against 0.0.1-alpha.1, the release 0.0.1 is greater because it has no pre-release part, and
    // 0.0.1-beta because beta sorts after alpha. An equal version must not be offered, or a build
    // would be told to update to itself.
    for (const auto& c : cases) {
        offered = c.manifest_version;
        auto u = check();
        if (c.offered) {
            ASSERT_TRUE(u) << c.manifest_version;
            EXPECT_EQ(u->version, c.offered);
        } else {
            EXPECT_FALSE(u) << c.manifest_version;
        }
    }
}

TEST_F(UpdaterHttps, SendsHeadersAndEndpointVariables) {
    HttpsServer server([](const std::string&) { return Reply{204}; });
    // The third variable is written with percent-encoded braces and must be filled in just like
    // the plain form.
    settings.endpoints = {server.url("/{{target}}/{{arch}}/%7B%7Bcurrent_version%7D%7D.json")};
    CheckOptions o;
    o.headers = {{"X-Channel", "beta"}};
    check(o);
    // A caller's header replaces the default of the same name even in another letter case, so the
    // second request must not carry application/json any more.
    o.headers = {{"accept", "text/plain"}};
    check(o);
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].path, "/linux/x86_64/0.0.1-alpha.1.json");
    EXPECT_NE(seen[0].head.find("Accept: application/json"), std::string::npos);
    EXPECT_NE(seen[0].head.find("User-Agent: orv-updater/"), std::string::npos);
    EXPECT_NE(seen[0].head.find("X-Channel: beta"), std::string::npos);
    EXPECT_EQ(seen[1].head.find("application/json"), std::string::npos);
    EXPECT_NE(seen[1].head.find("accept: text/plain"), std::string::npos);
}

TEST_F(UpdaterHttps, CertificatesAndHostNamesAreVerified) {
    HttpsServer good([](const std::string&) { return Reply{204}; });
    HttpsServer wrong_name([](const std::string&) { return Reply{204}; }, true);
    settings.endpoints = {wrong_name.url("/latest.json")};
    EXPECT_NE(check_error(), "");
    // Without the test authority the certificate is not trusted.
    http = make_curl_client();
    settings.endpoints = {good.url("/latest.json")};
    EXPECT_NE(check_error(), "");
    // Plain http is refused by the settings and by the client.
    settings.endpoints = {"http://127.0.0.1:1/latest.json"};
    EXPECT_THROW(validate_settings(settings), UpdaterError);
    // EXPECT_THROW discards the exception, so a second call is needed to read its text. If nothing
    // were thrown, the check above would already have failed.
    try {
        validate_settings(settings);
    } catch (const UpdaterError& e) {
        EXPECT_STREQ(e.what(), kInsecureEndpoint);
    }
    EXPECT_NE(check_error(), "");
}

TEST_F(UpdaterHttps, OversizedManifestIsPassedOver) {
    // The body is only blanks and so is not valid JSON either; expecting the size text shows that
    // the limit is applied before parsing.
    HttpsServer huge([](const std::string&) { return json_reply(std::string(kMaxManifestBytes + 10, ' ')); });
    settings.endpoints = {huge.url("/latest.json")};
    EXPECT_TRUE(check_error().starts_with("the response is larger than")) << check_error();
}

namespace {

// Outcome of one download: the reported events in order, then either the returned bytes or the
// text of the exception. An empty error means the call returned.
struct Download {
    std::vector<json::value> events;
    std::string bytes;
    std::string error;
};

}  // namespace

class UpdaterDownload : public UpdaterHttps {
protected:
    // Serves `package` at /pkg with the given signature and announced version.
    Download run(const std::string& package, const std::string& signature, const std::string& version,
                 bool send_length = true, int status = 200) {
        // The handler reads server_url only when a request arrives, since the address exists only
        // after the server has started. It must be assigned before check() sends the first
        // request.
        HttpsServer server([&](const std::string& path) {
            if (path == "/latest.json") return json_reply(manifest(version, server_url + "/pkg", signature));
            Reply r{status, package, {{"Content-Type", "application/octet-stream"}}, send_length, 4096};
            return r;
        });
        server_url = server.url("");
        settings.endpoints = {server.url("/latest.json")};
        Download d;
        auto update = check();
        EXPECT_TRUE(update);
        if (!update) return d;
        try {
            // If the call throws, bytes stays empty but the events received so far are kept, which
            // lets tests see how far a failed download got.
            d.bytes =
                download_update(settings, *http, *update, {}, [&](const json::value& v) { d.events.push_back(v); });
        } catch (const std::exception& e) {
            d.error = e.what();
        }
        auto seen = server.requests();
        EXPECT_NE(seen.back().head.find("Accept: application/octet-stream"), std::string::npos);
        return d;
    }

    // Sums the chunk lengths between the first and last event, which should be Started and
    // Finished. Writing the bound as i + 1 < size() keeps an empty list from wrapping around, as
    // size() - 1 would.
    static std::uint64_t progress_total(const Download& d) {
        std::uint64_t total = 0;
        for (std::size_t i = 1; i + 1 < d.events.size(); ++i) {
            EXPECT_EQ(d.events[i].at("event"), "Progress");
            total += d.events[i].at("data").at("chunkLength").to_number<std::uint64_t>();
        }
        return total;
    }

    std::string server_url;
    // The literal is split after \x7f because E is a hex digit and would be read as part of the
    // escape. The four bytes plus the filler make 200004, enough to arrive in several chunks.
    const std::string package = std::string(
                                    "\x7f"
                                    "ELF",
                                    4) +
                                std::string(200000, 'p');
};

TEST_F(UpdaterDownload, ReportsProgressWithAndWithoutLength) {
    for (bool send_length : {true, false}) {
        auto d = run(package, sign(key, package, "timestamp:1\tversion:0.0.2"), "0.0.2", send_length);
        ASSERT_EQ(d.error, "");
        EXPECT_EQ(d.bytes, package);
        ASSERT_GE(d.events.size(), 4u);  // several chunks
        EXPECT_EQ(d.events.front().at("event"), "Started");
        if (send_length)
            EXPECT_EQ(d.events.front().at("data").at("contentLength"), package.size());
        else
            EXPECT_TRUE(d.events.front().at("data").at("contentLength").is_null());
        // The whole value is compared, so Finished must carry no data member.
        EXPECT_EQ(d.events.back(), (json::value(json::object{{"event", "Finished"}})));
        EXPECT_EQ(progress_total(d), package.size());
    }
}

// Signature checks run once the body is complete, so Finished is reported even for a package that
// is then refused. Only a normal return of download_update means success, not that event.
TEST_F(UpdaterDownload, RefusesWronglySignedPackagesAfterFinished) {
    auto other = make_signing_key();
    auto d = run(package, sign(other, package, "timestamp:1"), "0.0.2");
    EXPECT_EQ(d.error, kDifferentKey);
    ASSERT_FALSE(d.events.empty());
    EXPECT_EQ(d.events.back().at("event"), "Finished");

    // The signature matches the package here; the refusal comes from the signed comment, which
    // names 0.0.2 while the manifest announces 0.0.3.
    d = run(package, sign(key, package, "timestamp:1\tversion:0.0.2"), "0.0.3");
    EXPECT_EQ(d.error,
              "The update was signed for version 0.0.2 but the update endpoint announced version 0.0.3. "
              "The endpoint response may have been tampered with to force installing a different release.");

    d = run(package, sign(key, package + "x", "timestamp:1"), "0.0.2");
    EXPECT_EQ(d.error, kVerificationFailed);

    d = run(package, "bm90IGEgc2lnbmF0dXJl", "0.0.2");
    EXPECT_EQ(d.error, kInvalidEncoding);
}

TEST_F(UpdaterHttps, FollowsRedirectsWithoutCountingTheirBodies) {
    const std::string package =
        "\x7f"
        "ELF package behind a redirect";
    auto sig = sign(key, package, "timestamp:1");
    std::string base;
    HttpsServer server([&](const std::string& path) {
        if (path == "/latest.json") return json_reply(manifest("0.0.2", base + "/moved", sig));
        // The 13 bytes of this body must not show up in the reported length or progress, or the
        // totals would not match the package.
        if (path == "/moved") return Reply{302, "see elsewhere", {{"Location", "/pkg"}}};
        return Reply{200, package};
    });
    base = server.url("");
    settings.endpoints = {server.url("/latest.json")};
    auto update = check();
    ASSERT_TRUE(update);
    std::vector<json::value> events;
    auto bytes = download_update(settings, *http, *update, {}, [&](const json::value& v) { events.push_back(v); });
    EXPECT_EQ(bytes, package);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].at("data").at("contentLength"), package.size());
    EXPECT_EQ(events[1].at("data").at("chunkLength"), package.size());
}

TEST_F(UpdaterDownload, OversizedPackageIsRefused) {
    // One byte under the package size, 200003 against 200004, so the limit is tested right at its
    // edge.
    settings.max_package_bytes = package.size() - 1;
    auto d = run(package, sign(key, package, "timestamp:1"), "0.0.2");
    EXPECT_TRUE(d.error.starts_with("the response is larger than")) << d.error;
    EXPECT_TRUE(d.bytes.empty());
}

// The status is judged before anything is reported, so an error page gives no Started event and
// its body is not taken for a package.
TEST_F(UpdaterDownload, FailedDownloadStatus) {
    auto d = run("gone", sign(key, package, "timestamp:1"), "0.0.2", true, 404);
    EXPECT_EQ(d.error, "Download request failed with status: 404 Not Found");
    EXPECT_TRUE(d.events.empty());
}

TEST_F(UpdaterDownload, InstallsTheVerifiedBuildOverTheProgram) {
    TempDir dir;
    auto exe = dir.path / "orv-workbench";
    write_file(exe, "running build");
    auto d = run(package, sign(key, package, "timestamp:1\tversion:0.0.2"), "0.0.2");
    ASSERT_EQ(d.error, "");
    // The server inside run() is gone by now; installing works from the verified bytes and the
    // path of the program to replace.
    install_update(settings, d.bytes, InstallContext{exe, {}, true});
    EXPECT_EQ(read_file(exe), package);
}

TEST_F(UpdaterHttps, ProxyFromEnvironmentOrArgument) {
    HttpsServer server([](const std::string&) { return Reply{204}; });
    settings.endpoints = {server.url("/latest.json")};
    const std::string dead_proxy = "http://127.0.0.1:" + std::to_string(dead_port());
    ::setenv("https_proxy", dead_proxy.c_str(), 1);
    // EXPECT lets the test go on after a failure, so the variable is still removed below. Left
    // set, it would send later checks in this process to the dead proxy.
    EXPECT_TRUE(check_error().starts_with("error sending request")) << check_error();
    ::unsetenv("https_proxy");
    EXPECT_EQ(check_error(), "");
    CheckOptions o;
    // The variable is unset again, so only this argument can cause the failure.
    o.proxy = dead_proxy;
    EXPECT_THROW(check(o), UpdaterError);
}
