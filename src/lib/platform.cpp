/*
 * Tells the program about the system it runs on and starts other programs for it. The scheme
 * addresses, path separators and Windows version text are computed from their arguments alone,
 * while the locale, host name and process details are asked of the running system. The last block
 * relies on GLib and /proc and is left out on Windows. Lookups report failure as nullopt or an
 * empty value, but the two launching functions do the opposite: an empty string means success and
 * text is the reason for the failure.
 */
#include "lib/platform.hpp"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#if !defined(_WIN32)
#include <gio/gio.h>
#include <glib.h>
#include <sys/utsname.h>
#include <unistd.h>
#endif

namespace orv::host::platform {

// For a scheme named ui, Windows gets plain http with the host ui.localhost; the other systems
// keep ui as the scheme with the host localhost.
std::string scheme_origin(System system, std::string_view scheme) {
  if (system == System::Windows) return "http://" + std::string(scheme) + ".localhost";
  return std::string(scheme) + "://localhost";
}

std::string scheme_url(System system, std::string_view scheme, std::string_view encoded_path) {
  return scheme_origin(system, scheme) + "/" + std::string(encoded_path);
}

// Keeps the leading digits and dots without a final dot: 6.8.0-45-generic gives 6.8.0, and text
// that begins with anything else but a dot or digit gives an empty string.
std::string dotted_version(std::string_view text) {
  std::size_t end = 0;
  while (end < text.size() && (std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == '.')) ++end;
  std::string out(text.substr(0, end));
  while (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

namespace {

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
      // Takes off the opening quote and the last character, taken to be the closing one; a lone
      // quote leaves an empty string.
      if (!v.empty() && v.front() == '"') v = v.substr(1, v.size() >= 2 ? v.size() - 2 : 0);
      std::string dotted = dotted_version(v);
      // A VERSION_ID with no leading number does not count, and the kernel release is used
      // instead.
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

OsInfo os_info(System system) {
  OsInfo info;
  // Set first, because the assignments below replace the whole struct and read info.arch back into
  // it.
  info.arch = compiled_arch();
  switch (system) {
    case System::Windows:
      info = {"\r\n", "windows", "windows", "windows", "", info.arch, "exe"};
      break;
    case System::MacOS:
      info = {"\n", "macos", "macos", "unix", "", info.arch, ""};
      break;
    case System::Linux:
      info = {"\n", "linux", "linux", "unix", linux_version(), info.arch, ""};
      break;
  }
  return info;
}

// de_DE.UTF-8 becomes de-DE. The cut comes before the comparison, so C.UTF-8 is reduced to C and
// also counts as no locale.
std::optional<std::string> locale_tag(std::string_view posix) {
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
    // The first variable with a value decides, even when it names no locale: LC_ALL=C gives
    // nullopt whatever LANG says. An empty variable is passed over.
    if (v && *v) return locale_tag(v);
  }
  return std::nullopt;
}

std::string hostname() {
#if !defined(_WIN32)
  // The buffer is zeroed and its last byte held back, so a name cut to fit is still terminated.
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
  // A separator is added just when the folder does not already end in one, in either slash style.
  if (!dir.empty() && dir.back() != '\\' && dir.back() != '/') dir += '\\';
  return dir + *fixed_runtime;
}

MissingRuntimeDialog missing_runtime_dialog() {
  MissingRuntimeDialog d;
  d.title = "Error";
  d.link = "https://developer.microsoft.com/en-us/microsoft-edge/webview2/";
  d.text_before = "Could not find the WebView2 Runtime.\n\nMake sure it is installed or download it from ";
  d.text_after = "\n\nYou may have it installed on another user account, but it is not available for this one.";
  return d;
}

// The numeric major wins: 10 without a minor and with build 19045 gives 10.0.19045. Without it the
// text version is used, so 6.3 and 9600 give 6.3.9600. With no version at all, the build stands
// alone.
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

// The arguments are separated by zero bytes, so spaces and empty arguments survive as they were
// given. The first entry is the program itself and is dropped.
std::vector<std::string> command_line_args() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string all = ss.str();
  std::vector<std::string> parts;
  std::size_t start = 0;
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
  // readlink adds no terminator, so the length has to come from n.
  std::string path(buf, static_cast<std::size_t>(n));
  // After the updater replaced the program's file, the link names the old,
  // deleted image; the program's file is still at the same path.
  constexpr std::string_view kDeleted = " (deleted)";
  // The access check spares a file whose real name ends in this suffix.
  if (path.size() > kDeleted.size() && path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0 &&
      access(path.c_str(), F_OK) != 0)
    path.resize(path.size() - kDeleted.size());
  return path;
}

// argv borrows the strings of program and args, and GLib needs the closing null pointer to find
// the end of the list. Without a search flag, program is not looked up in PATH.
std::string spawn_detached(const std::string& program, const std::vector<std::string>& args) {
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

#endif

}  // namespace orv::host::platform
