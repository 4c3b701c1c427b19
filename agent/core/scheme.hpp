#pragma once
// Registration of the "orvagent" address scheme: the desktop entry and the
// default handler in mimeapps.list (written here, no external tool), and the
// Windows registry keys as plain data.
#include <filesystem>
#include <string>
#include <vector>

#include "core/options.hpp"

namespace orv::agent {

inline constexpr const char* kDesktopId = "orv-agent.desktop";
inline constexpr const char* kSchemeMime = "x-scheme-handler/orvagent";

// The .desktop entry that starts `exe` (an absolute path) with the address.
std::string desktop_entry(const std::string& exe);

// mimeapps.list text with `mime` → `desktop_id` as the default (added to or
// replaced in [Default Applications]; other lines and groups kept).
std::string mimeapps_set_default(const std::string& text, const std::string& mime, const std::string& desktop_id);
// mimeapps.list text without the default `mime` → `desktop_id` (also removed
// from [Added Associations]).
std::string mimeapps_remove(const std::string& text, const std::string& mime, const std::string& desktop_id);

struct SchemeFiles {
    std::filesystem::path desktop_file;  // $XDG_DATA_HOME/applications/orv-agent.desktop
    std::filesystem::path mimeapps;      // $XDG_CONFIG_HOME/mimeapps.list
};
SchemeFiles scheme_files(const EnvLookup& env);

// Both return an empty string on success, else the reason.
std::string register_scheme(const SchemeFiles& files, const std::string& exe);
std::string unregister_scheme(const SchemeFiles& files);

// ---- Windows ------------------------------------------------------------------
struct RegistryValue {
    std::string key;   // below HKEY_CURRENT_USER
    std::string name;  // empty: the key's default value
    std::string value;
};
// The keys that make `exe` the handler of orvagent:// for the current user.
std::vector<RegistryValue> windows_scheme_keys(const std::string& exe);

}  // namespace orv::agent
