// The platform seam's decisions and texts, and the injected page scripts.
#include <gtest/gtest.h>

#include <set>

#include "lib/platform.hpp"
#include "lib/scripts.hpp"

using namespace orv::host;
using platform::System;

// Pins the exact values that the host's platform and script helpers return. The target system is
// an argument, so one run checks the Windows and the Linux answers side by side. The cases share
// no state, and the download case brings its own lookup of taken names.
TEST(Platform, SchemeOriginsPerSystem) {
    EXPECT_EQ(platform::scheme_origin(System::Windows, "ui"), "http://ui.localhost");
    EXPECT_EQ(platform::scheme_origin(System::Linux, "ui"), "ui://localhost");
    EXPECT_EQ(platform::scheme_origin(System::Windows, "ipc"), "http://ipc.localhost");
    EXPECT_EQ(platform::scheme_url(System::Windows, "asset", "C%3A%5Cx.png"), "http://asset.localhost/C%3A%5Cx.png");
    EXPECT_EQ(platform::scheme_url(System::Linux, "asset", "%2Ftmp%2Fx"), "asset://localhost/%2Ftmp%2Fx");
}

TEST(Platform, OsValues) {
    auto win = platform::os_info(System::Windows);
    EXPECT_EQ(win.eol, "\r\n");
    EXPECT_EQ(win.platform, "windows");
    EXPECT_EQ(win.os_type, "windows");
    EXPECT_EQ(win.family, "windows");
    EXPECT_EQ(win.exe_extension, "exe");
    auto lin = platform::os_info(System::Linux);
    EXPECT_EQ(lin.eol, "\n");
    EXPECT_EQ(lin.platform, "linux");
    EXPECT_EQ(lin.family, "unix");
    EXPECT_EQ(lin.exe_extension, "");
    EXPECT_EQ(lin.arch, "x86_64");
    EXPECT_FALSE(lin.version.empty());
    EXPECT_EQ(platform::path_separators(System::Windows).sep, "\\");
    EXPECT_EQ(platform::path_separators(System::Windows).delimiter, ";");
    EXPECT_EQ(platform::path_separators(System::Linux).sep, "/");
}

TEST(Platform, LocaleAndVersionTexts) {
    // The encoding after the dot is dropped and the underscore becomes a hyphen; a modifier after
    // @ goes the same way.
    EXPECT_EQ(platform::locale_tag("zh_CN.UTF-8"), std::optional<std::string>("zh-CN"));
    EXPECT_EQ(platform::locale_tag("en_US@euro"), std::optional<std::string>("en-US"));
    EXPECT_EQ(platform::locale_tag("C"), std::nullopt);
    EXPECT_EQ(platform::locale_tag("POSIX"), std::nullopt);
    EXPECT_EQ(platform::locale_tag(""), std::nullopt);
    EXPECT_EQ(platform::dotted_version("6.1.0-18-amd64"), "6.1.0");
    EXPECT_EQ(platform::dotted_version("12"), "12");
    // Numeric major and minor win over the text: 10, 0 and build 22631 ignore "6.3". Without them
    // the text is joined to the build.
    EXPECT_EQ(platform::windows::version_from_registry(10u, 0u, "6.3", "22631"), "10.0.22631");
    EXPECT_EQ(platform::windows::version_from_registry(std::nullopt, std::nullopt, "6.1", "7601"), "6.1.7601");
}

TEST(Platform, WindowsRuntimeFolderAndMissingRuntimeDialog) {
    // Unset and empty both give no value; a relative folder is joined to the first argument.
    EXPECT_EQ(platform::windows::runtime_folder_variable("C:\\Program Files\\Orvane", std::nullopt), std::nullopt);
    EXPECT_EQ(platform::windows::runtime_folder_variable("C:\\Program Files\\Orvane", std::string("")), std::nullopt);
    EXPECT_EQ(platform::windows::runtime_folder_variable("C:\\App", std::string("runtime")),
              std::optional<std::string>("C:\\App\\runtime"));
    auto d = platform::windows::missing_runtime_dialog();
    EXPECT_EQ(d.title, "Error");
    EXPECT_EQ(d.text_before, "Could not find the WebView2 Runtime.\n\nMake sure it is installed or download it from ");
    EXPECT_EQ(d.text_after,
              "\n\nYou may have it installed on another user account, but it is not available for this one.");
    // rfind with start 0 can match only at index 0, so this checks the prefix and nothing after
    // it.
    EXPECT_EQ(d.link.rfind("https://", 0), 0u);
}

TEST(Platform, WindowsArgumentQuoting) {
    // Backslashes are special only in front of a quote. The last input has no space but holds a
    // quote, so it is still wrapped: its backslash is doubled and the quote gets one more, making
    // three.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"plain", "plain"},
        {"", "\"\""},
        {"two words", "\"two words\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"C:\\dir\\", "C:\\dir\\"},              // no quoting needed: backslashes stay
        {"C:\\my dir\\", "\"C:\\my dir\\\\\""},  // a final backslash is doubled before the quote
        {"a\\\"b", "\"a\\\\\\\"b\""},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::windows::quote_argument(c.in), c.out) << c.in;
}

TEST(PageScripts, BridgeCarriesTheKeyOnceAndDefinesTheGlobals) {
    BridgeSettings s{"ABCDEfghij0123456789", "ipc://localhost", "main", System::Linux};
    std::string script = bridge_script(s);
    auto first = script.find("\"ABCDEfghij0123456789\"");
    // Has to stop the test: npos + 2 would wrap round to 1 and make the next search meaningless.
    ASSERT_NE(first, std::string::npos);
    // first is at the opening quote, so first + 2 is the key's second character and only another
    // copy can match.
    EXPECT_EQ(script.find("ABCDEfghij0123456789", first + 2), std::string::npos);
    for (const char* name :
         {"'__HOST_INTERNALS__'", "'isDesktopHost'", "'__HOST_EVENT_INTERNALS__'", "\"ipc://localhost\""})
        EXPECT_NE(script.find(name), std::string::npos) << name;
    // A key with quotes cannot break out of its string.
    s.invoke_key = "a\"b";
    EXPECT_NE(bridge_script(s).find("\"a\\\"b\""), std::string::npos);
    EXPECT_NE(service_origin_script("http://127.0.0.1:8080").find("'__ORV_SERVICE_ORIGIN__'"), std::string::npos);
}

TEST(Platform, DownloadPathsNeverOverwrite) {
    std::set<std::string> files{"/d/账号库存-20261217-0930.xlsx", "/d/账号库存-20261217-0930 (1).xlsx", "/d/README"};
    auto taken = [&](const std::string& p) { return files.count(p) > 0; };
    // The plain name and (1) are both taken, so the counter reaches 2; it goes in front of the
    // extension.
    EXPECT_EQ(platform::download_path("/d", "账号库存-20261217-0930.xlsx", taken),
              "/d/账号库存-20261217-0930 (2).xlsx");
    EXPECT_EQ(platform::download_path("/d/", "new.xlsx", taken), "/d/new.xlsx");
    EXPECT_EQ(platform::download_path("/d", "README", taken), "/d/README (1)");
    // Only the last part of the path is kept, so the steps upwards are dropped; ".." leaves no
    // name and becomes "download".
    EXPECT_EQ(platform::download_path("/d", "../../etc/passwd", taken), "/d/passwd");
    EXPECT_EQ(platform::download_path("/d", "..", taken), "/d/download");
}
