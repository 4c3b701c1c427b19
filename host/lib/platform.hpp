#pragma once
// The operating-system seam of the host. Everything that differs between
// Windows and this build's Linux/GTK target is here; the decisions and texts
// are plain functions so that they are tested on every system.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv::host::platform {

enum class System { Windows, Linux, MacOS };

// The system this program was built for.
constexpr System current_system() {
#if defined(_WIN32)
    return System::Windows;
#elif defined(__APPLE__)
    return System::MacOS;
#else
    return System::Linux;
#endif
}

// Address form of a custom scheme: "http://<scheme>.localhost" on Windows,
// "<scheme>://localhost" elsewhere.
std::string scheme_origin(System system, std::string_view scheme);
// Address of a path under a custom scheme (convertFileSrc).
std::string scheme_url(System system, std::string_view scheme, std::string_view encoded_path);

// Values of the operating-system plugin.
struct OsInfo {
    std::string eol;
    std::string os_type;
    std::string platform;
    std::string family;
    std::string version;
    std::string arch;
    std::string exe_extension;
};
OsInfo os_info(System system);
// "zh_CN.UTF-8" -> "zh-CN"; "C", "POSIX" and empty -> nullopt.
std::optional<std::string> locale_tag(std::string_view posix_locale);
std::optional<std::string> current_locale();
std::string hostname();
// Dotted version numbers at the start of a text ("6.1.0-18-amd64" -> "6.1.0").
std::string dotted_version(std::string_view text);

// Path separators for the page (plugins.path).
struct PathSeparators {
    std::string sep;
    std::string delimiter;
};
PathSeparators path_separators(System system);

// ---- Windows-only decisions ---------------------------------------------------
namespace windows {

// The value of WEBVIEW2_BROWSER_EXECUTABLE_FOLDER to set before the web view
// starts: only when the configuration names a fixed runtime folder.
std::optional<std::string> runtime_folder_variable(std::string_view exe_dir,
                                                   const std::optional<std::string>& fixed_runtime);

// One argument quoted so that the Windows command-line parser reads it back
// unchanged (the relaunch hands the captured arguments on this way).
std::string quote_argument(const std::string& arg);

// The dialog shown when the web engine is missing.
struct MissingRuntimeDialog {
    std::string title;        // "Error"
    std::string text_before;  // up to the link
    std::string link;         // text and target of the link
    std::string text_after;
};
MissingRuntimeDialog missing_runtime_dialog();
inline constexpr std::string_view kMissingRuntimeError =
    "Could not find the webview runtime, make sure it is installed";

// The version read from "SOFTWARE\Microsoft\Windows NT\CurrentVersion":
// major.minor.build from CurrentMajorVersionNumber, CurrentMinorVersionNumber
// and CurrentBuildNumber, else CurrentVersion and CurrentBuildNumber.
std::string version_from_registry(std::optional<unsigned> major, std::optional<unsigned> minor,
                                  std::optional<std::string> current_version, std::optional<std::string> build);

#if defined(_WIN32)
// Shows the missing-runtime dialog (modal; the link opens with the default handler).
void show_missing_runtime_dialog();
#endif

}  // namespace windows

// ---- process and shell ---------------------------------------------------------

// The program's arguments, without the program name, as given at start.
std::vector<std::string> command_line_args();
std::string executable_path();
// Starts `program` with `args` as a new independent process. Empty string on
// success, else the reason.
std::string spawn_detached(const std::string& program, const std::vector<std::string>& args);
// Opens an address with the system's default handler; empty string on success.
std::string open_with_default_handler(const std::string& url);
// Full path of a program found on PATH, or nullopt.
std::optional<std::string> find_program(const std::string& name);

// Where a download of `suggested` lands in `folder`: the name's last path part (never empty,
// never "." or ".."), numbered "name (1).ext", "name (2).ext"… while `taken` says the path exists.
std::string download_path(const std::string& folder, const std::string& suggested,
                          const std::function<bool(const std::string&)>& taken);

}  // namespace orv::host::platform
