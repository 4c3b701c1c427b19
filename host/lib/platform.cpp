/*
 * Gathers facts about the running system and starts programs, using the Windows API on one side of
 * a preprocessor switch and POSIX with GLib on the other. Functions that take a `System` choose by
 * that value rather than by the build, so one build can produce another system's strings, though
 * versions are still read from the machine it runs on. The process and shell functions exist twice
 * under the same names, and exactly one set is compiled. No state is kept between calls. Functions
 * that start or open something report failure as a non-empty reason, while lookups return nullopt
 * or an empty string.
 */
#include "lib/platform.hpp"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#if defined(_WIN32)
#include <windows.h>
#include <commctrl.h>
#include <shellapi.h>
#else
#include <gio/gio.h>
#include <glib.h>
#include <sys/utsname.h>
#include <unistd.h>
#endif

namespace orv::host::platform {

std::string scheme_origin(System system, std::string_view scheme) {
    if (system == System::Windows) return "http://" + std::string(scheme) + ".localhost";
    return std::string(scheme) + "://localhost";
}

std::string scheme_url(System system, std::string_view scheme, std::string_view encoded_path) {
    return scheme_origin(system, scheme) + "/" + std::string(encoded_path);
}

// Takes the leading run of digits and dots, then drops trailing dots, so "6.1.-rc" gives "6.1".
// Text that starts with anything else gives an empty string, which callers use as "no version".
std::string dotted_version(std::string_view text) {
    std::size_t end = 0;
    while (end < text.size() && (std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == '.')) ++end;
    std::string out(text.substr(0, end));
    while (!out.empty() && out.back() == '.') out.pop_back();
    return out;
}

namespace {

// Fixed when the program is built, so a 32-bit x86 build on a 64-bit machine still reports "x86".
std::string compiled_arch() {
#if defined(__x86_64__) || defined(_M_X64)
    return "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
    return "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
    return "x86";
#elif defined(__arm__)
    return "arm";
#else
    return "unknown";
#endif
}

// VERSION_ID of /etc/os-release, else the kernel release.
std::string linux_version() {
    std::ifstream in("/etc/os-release");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VERSION_ID=", 0) == 0) {
            std::string v = line.substr(11);
            // Strips the surrounding quotes: "22.04" in quotes has 7 characters, so 5 are kept
            // from position 1. A lone quote becomes empty instead of underflowing the length.
            if (!v.empty() && v.front() == '"') v = v.substr(1, v.size() >= 2 ? v.size() - 2 : 0);
            std::string dotted = dotted_version(v);
            // A value with no leading number does not end the search; the loop reads on and may
            // fall through to the kernel release.
            if (!dotted.empty()) return dotted;
        }
    }
#if !defined(_WIN32)
    struct utsname u {};
    if (uname(&u) == 0) return dotted_version(u.release);
#endif
    return "0";
}

}  // namespace

#if defined(_WIN32)
// Declared ahead because `os_info` calls it, while its definition stands with the other Windows
// API code further down.
std::string windows_registry_version();
#endif

OsInfo os_info(System system) {
    OsInfo info;
    // Set before the switch because each case replaces the whole struct. The braced value is built
    // from the old `info.arch` first and assigned afterwards, so the architecture survives.
    info.arch = compiled_arch();
    switch (system) {
        case System::Windows: info = {"\r\n", "windows", "windows", "windows", "", info.arch, "exe"};
#if defined(_WIN32)
            // Only a Windows build can read the registry; elsewhere the Windows answer keeps an
            // empty version.
            info.version = windows_registry_version();
#endif
            break;
        case System::MacOS: info = {"\n", "macos", "macos", "unix", "", info.arch, ""}; break;
        case System::Linux: info = {"\n", "linux", "linux", "unix", linux_version(), info.arch, ""}; break;
    }
    return info;
}

std::optional<std::string> locale_tag(std::string_view posix) {
    // Cuts the encoding or modifier, whichever comes first: "de_DE@euro" becomes "de_DE" and ends
    // as "de-DE". Cutting before the comparison below also lets "C.UTF-8" count as "C".
    auto cut = posix.find_first_of(".@");
    std::string_view base = posix.substr(0, cut);
    if (base.empty() || base == "C" || base == "POSIX") return std::nullopt;
    std::string tag(base);
    for (auto& c : tag)
        if (c == '_') c = '-';
    return tag;
}

std::optional<std::string> current_locale() {
    for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* v = std::getenv(var);
        // The first variable that is set and not empty decides, even when it names no language:
        // LC_ALL=C gives nullopt although LANG may hold "de_DE.UTF-8".
        if (v && *v) return locale_tag(v);
    }
    return std::nullopt;
}

std::string hostname() {
#if !defined(_WIN32)
    // The buffer is zeroed and one byte is held back from the call, so the text is terminated even
    // if the name was cut short.
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) == 0) return buf;
#endif
    return "";
}

PathSeparators path_separators(System system) {
    if (system == System::Windows) return {"\\", ";"};
    return {"/", ":"};
}

namespace windows {

std::optional<std::string> runtime_folder_variable(std::string_view exe_dir,
                                                   const std::optional<std::string>& fixed_runtime) {
    if (!fixed_runtime || fixed_runtime->empty()) return std::nullopt;
    std::string dir(exe_dir);
    // Adds a separator only where one is missing; an empty `exe_dir` adds none, which leaves the
    // configured folder as it was.
    if (!dir.empty() && dir.back() != '\\' && dir.back() != '/') dir += '\\';
    return dir + *fixed_runtime;
}

std::string quote_argument(const std::string& arg) {
    // An empty argument must be quoted, or it would vanish from the command line. Backslashes
    // alone need no quoting, since they are special only in front of a double quote.
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
    std::string out = "\"";
    // Each round counts a run of backslashes and then writes it with the character that follows.
    // The loop has no condition of its own; it ends at the break once the text is used up.
    for (auto it = arg.begin();; ++it) {
        std::size_t backslashes = 0;
        while (it != arg.end() && *it == '\\') {
            ++it;
            ++backslashes;
        }
        if (it == arg.end()) {
            // These backslashes will stand before the closing quote, so they are doubled to keep
            // it from being read as escaped: `a b\` becomes `"a b\\"`.
            out.append(backslashes * 2, '\\');
            break;
        }
        // Before a quote, n backslashes become 2n+1: the pairs read back as n, and the odd one
        // escapes the quote. Before other characters they stay as they are.
        if (*it == '"')
            out.append(backslashes * 2 + 1, '\\');
        else
            out.append(backslashes, '\\');
        out.push_back(*it);
    }
    out.push_back('"');
    return out;
}

MissingRuntimeDialog missing_runtime_dialog() {
    MissingRuntimeDialog d;
    d.title = "Error";
    d.link = "https://developer.microsoft.com/en-us/microsoft-edge/webview2/";
    d.text_before = "Could not find the WebView2 Runtime.\n\nMake sure it is installed or download it from ";
    d.text_after = "\n\nYou may have it installed on another user account, but it is not available for this one.";
    return d;
}

// Numeric parts win over the text form: 10, 0 and "19045" give "10.0.19045", and a missing minor
// counts as 0. Without a major, "6.1" and "7601" give "6.1.7601". If one half is missing the other
// stands alone, and with nothing at all the result is empty.
std::string version_from_registry(std::optional<unsigned> major, std::optional<unsigned> minor,
                                  std::optional<std::string> current_version, std::optional<std::string> build) {
    std::string b = build ? dotted_version(*build) : std::string();
    if (major) {
        std::string v = std::to_string(*major) + "." + std::to_string(minor.value_or(0));
        return b.empty() ? v : v + "." + b;
    }
    std::string v = current_version ? dotted_version(*current_version) : std::string();
    if (v.empty()) return b;
    return b.empty() ? v : v + "." + b;
}

}  // namespace windows

#if !defined(_WIN32)

std::vector<std::string> command_line_args() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string all = ss.str();
    std::vector<std::string> parts;
    std::size_t start = 0;
    // Each argument ends with a NUL, so "app", NUL, "-v", NUL gives two parts and no empty third.
    // An empty argument between two NULs is kept as an empty string.
    while (start < all.size()) {
        auto end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        parts.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    if (!parts.empty()) parts.erase(parts.begin());
    return parts;
}

std::string executable_path() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    // `readlink` writes no terminator, so the length it returned sets the end of the string.
    std::string path(buf, static_cast<std::size_t>(n));
    // After the updater replaced the program's file, the link names the old,
    // deleted image; the program's file is still at the same path.
    constexpr std::string_view kDeleted = " (deleted)";
    // The suffix is cut only when no file exists under the full name, so a program really named "x
    // (deleted)" keeps its name.
    if (path.size() > kDeleted.size() && path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0 &&
        access(path.c_str(), F_OK) != 0)
        path.resize(path.size() - kDeleted.size());
    return path;
}

std::string spawn_detached(const std::string& program, const std::vector<std::string>& args) {
    // The array only borrows the characters of `program` and `args`, which outlive the call. GLib
    // wants non-const pointers and a null entry at the end.
    std::vector<gchar*> argv;
    argv.push_back(const_cast<gchar*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<gchar*>(a.c_str()));
    argv.push_back(nullptr);
    GError* error = nullptr;
    // The child inherits the environment and the working folder; no fd but 0-2.
    if (!g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &error)) {
        std::string reason = error ? error->message : "cannot start process";
        if (error) g_error_free(error);
        return reason;
    }
    return {};
}

std::string open_with_default_handler(const std::string& url) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
        std::string reason = error ? error->message : "cannot open address";
        if (error) g_error_free(error);
        return reason;
    }
    return {};
}

std::optional<std::string> find_program(const std::string& name) {
    gchar* path = g_find_program_in_path(name.c_str());
    if (!path) return std::nullopt;
    std::string out = path;
    g_free(path);
    return out;
}

#else  // _WIN32: the same services through the Windows API.

namespace {

std::wstring widen(const std::string& s) {
    if (s.empty()) return {};
    // The first call only measures and the second fills the buffer. The explicit length keeps a
    // terminator out of the count; empty input returned earlier because the API treats length zero
    // as an error.
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

std::string narrow(const std::wstring& w) {
    if (w.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

std::optional<DWORD> registry_dword(const wchar_t* name) {
    DWORD value = 0, size = sizeof value;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", name, RRF_RT_REG_DWORD,
                     nullptr, &value, &size) != ERROR_SUCCESS)
        return std::nullopt;
    return value;
}

std::optional<std::string> registry_string(const wchar_t* name) {
    wchar_t buf[256];
    // The size is given in bytes, not characters. A value that does not fit, or is not a string,
    // makes the call fail and yields nullopt.
    DWORD size = sizeof buf;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", name, RRF_RT_REG_SZ,
                     nullptr, buf, &size) != ERROR_SUCCESS)
        return std::nullopt;
    return narrow(buf);
}

}  // namespace

std::string windows_registry_version() {
    auto major = registry_dword(L"CurrentMajorVersionNumber");
    auto minor = registry_dword(L"CurrentMinorVersionNumber");
    return windows::version_from_registry(major ? std::optional<unsigned>(*major) : std::nullopt,
                                          minor ? std::optional<unsigned>(*minor) : std::nullopt,
                                          registry_string(L"CurrentVersion"), registry_string(L"CurrentBuildNumber"));
}

std::vector<std::string> command_line_args() {
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::vector<std::string> out;
    // Starts at 1 to skip the program name. If parsing failed, `argv` is null and the list stays
    // empty.
    for (int i = 1; argv && i < argc; ++i) out.push_back(narrow(argv[i]));
    if (argv) LocalFree(argv);
    return out;
}

std::string executable_path() {
    std::wstring buf(32768, L'\0');
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    // The returned length excludes the terminator, so this trims the unused rest; a failed call
    // returns 0 and leads to an empty path.
    buf.resize(n);
    return narrow(buf);
}

std::string spawn_detached(const std::string& program, const std::vector<std::string>& args) {
    const std::wstring wprogram = widen(program);
    // The program name is also the first word of the line, because the child takes its arguments
    // from index 1. The string must stay writable: `CreateProcessW` may modify this buffer.
    std::wstring line = widen(windows::quote_argument(program));
    for (const auto& a : args) line += L" " + widen(windows::quote_argument(a));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(wprogram.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NEW_PROCESS_GROUP, nullptr,
                        nullptr, &si, &pi))
        return "cannot start process (error " + std::to_string(GetLastError()) + ")";
    // Closing the handles does not end the child; it only gives up this process's hold on it.
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return {};
}

std::string open_with_default_handler(const std::string& url) {
    auto code =
        reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    // `ShellExecuteW` reports success as a value above 32; smaller values are error codes.
    if (code > 32) return {};
    return "ShellExecuteW failed with code " + std::to_string(code);
}

std::optional<std::string> find_program(const std::string& name) {
    wchar_t buf[MAX_PATH];
    DWORD n = SearchPathW(nullptr, widen(name).c_str(), L".exe", MAX_PATH, buf, nullptr);
    // Zero means not found; a value of MAX_PATH or more is the size needed, with no usable path in
    // the buffer.
    if (n == 0 || n >= MAX_PATH) return std::nullopt;
    return narrow(std::wstring(buf, n));
}

namespace windows {

void show_missing_runtime_dialog() {
    const MissingRuntimeDialog d = missing_runtime_dialog();
    const std::wstring text =
        widen(d.text_before) + L"<a href=\"" + widen(d.link) + L"\">" + widen(d.link) + L"</a>" + widen(d.text_after);
    // `config` keeps bare pointers into `title` and `text`, so both must live until the dialog
    // returns.
    const std::wstring title = widen(d.title);
    TASKDIALOGCONFIG config{};
    config.cbSize = sizeof config;
    config.dwFlags = TDF_ENABLE_HYPERLINKS | TDF_ALLOW_DIALOG_CANCELLATION;
    config.dwCommonButtons = TDCBF_OK_BUTTON;
    config.pszWindowTitle = title.c_str();
    config.pszMainIcon = TD_ERROR_ICON;
    config.pszContent = text.c_str();
    // Captures nothing, as it must to convert to a plain callback pointer. On a click `lparam`
    // carries the href text, and returning S_OK leaves the dialog open.
    config.pfCallback = [](HWND, UINT message, WPARAM, LPARAM lparam, LONG_PTR) -> HRESULT {
        if (message == TDN_HYPERLINK_CLICKED)
            ShellExecuteW(nullptr, L"open", reinterpret_cast<LPCWSTR>(lparam), nullptr, nullptr, SW_SHOWNORMAL);
        return S_OK;
    };
    TaskDialogIndirect(&config, nullptr, nullptr, nullptr);
}

}  // namespace windows

#endif

std::string download_path(const std::string& folder, const std::string& suggested,
                          const std::function<bool(const std::string&)>& taken) {
    std::string name = suggested;
    // Both slash kinds are cut on every system, so "a/b\c.txt" becomes "c.txt". A name ending in a
    // slash becomes empty and gets the fallback below.
    if (auto slash = name.find_last_of("/\\"); slash != std::string::npos) name = name.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") name = "download";
    const auto dot = name.rfind('.');
    // Only the last dot splits the name: "b.tar.gz" is numbered "b.tar (1).gz". A leading dot does
    // not start an extension, so ".profile" becomes ".profile (1)".
    const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    const std::string ext = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
    const std::string base = folder.empty() || folder.back() == '/' ? folder : folder + "/";
    std::string path = base + name;
    // The plain name is tried first, and counting goes on until `taken` answers false; there is no
    // upper limit.
    for (int n = 1; taken(path); ++n) path = base + stem + " (" + std::to_string(n) + ")" + ext;
    return path;
}

}  // namespace orv::host::platform
