// The whole update run with the real program under a virtual display: the
// program (built with the test page and this test's update endpoint) is
// offered a signed newer build, installs it over its own file with progress
// over the command bridge, and restarts into the new build.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>

#include <chrono>
#include <thread>

#include "../tests/test_support.hpp"
#include "orv/base64.hpp"

using namespace orv::updater::test;
namespace fs = std::filesystem;
namespace json = boost::json;

// Success is judged from outside the program: by the requests the server saw, the bytes now in the
// program file and the marker written by the new build.
TEST(UpdateRun, ProgramInstallsSignedBuildAndRestartsIntoIt) {
    TempDir dir;
    const fs::path program = dir.path / "orv-workbench";
    // The update overwrites the file it runs from, so a copy in the temporary directory is used
    // and the built program stays intact.
    fs::copy_file(ORV_E2E_PROGRAM, program);
    ::chmod(program.c_str(), 0755);
    const std::string standin = read_file(ORV_E2E_STANDIN);

    // The program trusts the test authority through its build setting.
    fs::create_directories(fs::path(ORV_E2E_CA_FILE).parent_path());
    // The path is fixed when the program is built, so the certificate of this run has to be put
    // there before the program starts.
    fs::copy_file(test_pki().ca_pem, ORV_E2E_CA_FILE, fs::copy_options::overwrite_existing);

    write_file(dir.path / "package", standin);
    run("minisign -S -s '" ORV_E2E_SECRET_KEY "' -m '" + (dir.path / "package").string() + "' -x '" +
        (dir.path / "package.minisig").string() + "' -t 'timestamp:1\tversion:0.0.2' >/dev/null");
    // The manifest carries the entire minisign signature file as base64, not just the signature
    // line.
    const std::string signature = orv::base64_encode(read_file(dir.path / "package.minisig"));

    // The port is a build constant because the program has its endpoint compiled in.
    const std::string base = "https://127.0.0.1:" + std::to_string(ORV_E2E_PORT);
    HttpsServer server(
        [&](const std::string& path) {
            if (path == "/latest.json")
                return Reply{
                    200,
                    json::serialize(json::object{
                        {"version", "v0.0.2"},
                        {"notes", "## 新功能\n- 自动更新"},
                        {"pub_date", "2026-12-17T10:00:00Z"},
                        {"platforms", json::object{{"linux-x86_64-bin", json::object{{"url", base + "/pkg"},
                                                                                     {"signature", signature}}}}}})};
            if (path == "/pkg") return Reply{200, standin, {}, true, 16384};
            return Reply{404};
        },
        false, ORV_E2E_PORT);

    // HOME points into the temporary directory to keep user files out of the run, and timeout ends
    // a hung program after 120 seconds.
    const std::string command = "cd '" + dir.path.string() + "' && HOME='" + dir.path.string() +
                                "' timeout 120 xvfb-run -a -s '-screen 0 1280x800x24' '" + program.string() + "' >'" +
                                (dir.path / "program.log").string() + "' 2>&1";
    int rc = std::system(command.c_str());
    const fs::path marker = dir.path / "standin-ran";
    // The restarted build may still be running when the shell command returns, so the marker is
    // awaited for up to 100 × 100 ms, about ten seconds.
    for (int i = 0; i < 100 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));

    std::string report, paths;
    for (const auto& r : server.requests()) {
        paths += r.path + " ";
        // The page's report arrives as a request header; 17 is the length of "X-Update-Report: ".
        auto pos = r.head.find("X-Update-Report: ");
        if (pos != std::string::npos) report += r.head.substr(pos + 17, r.head.find("\r\n", pos) - pos - 17) + "|";
    }
    SCOPED_TRACE("program exit " + std::to_string(rc) + ", requests: " + paths + ", log:\n" +
                 read_file(dir.path / "program.log"));
    // Each report ends in "|", so equality also proves that exactly one was sent. Both lengths
    // must equal the size of the served build.
    EXPECT_EQ(report, "version=0.0.2;events=Started,Progress,Finished;length=" + std::to_string(standin.size()) +
                          ";received=" + std::to_string(standin.size()) + "|");
    // Compared inside EXPECT_TRUE so that a failure does not print two binaries.
    EXPECT_TRUE(read_file(program) == standin) << "the program file was not replaced";
    EXPECT_TRUE(fs::exists(marker));
    EXPECT_EQ(read_file(marker), "new build 0.0.2\n");
}
