#pragma once
// The login machine's command line and the folders it works in.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orv::agent {

inline constexpr const char* kVersion = "0.1.0";
inline constexpr const char* kDefaultService = "http://127.0.0.1:8080";
inline constexpr const char* kScheme = "orvagent";

struct Options {
    std::string service;  // prefills the sign-in form
    std::filesystem::path data_dir;
    int capacity = 8;  // items in flight, 1..32
    bool hidden = false;
    bool do_register = false;
    bool do_unregister = false;
    bool automation = false;
    bool version = false;
    std::string address;  // an "orvagent://…" address given on the command line
    std::string error;    // non-empty: the command line was refused
};

// Reads the environment through `env` so that tests pass their own.
using EnvLookup = std::function<std::optional<std::string>(const char*)>;
EnvLookup process_env();

// Arguments without the program name. Unknown options and bad values set `error`.
Options parse_options(const std::vector<std::string>& args, const EnvLookup& env);

// $XDG_DATA_HOME/com.orv.agent (else ~/.local/share/com.orv.agent).
std::filesystem::path default_data_dir(const EnvLookup& env);
// $XDG_RUNTIME_DIR when set, else the data folder.
std::filesystem::path runtime_dir(const EnvLookup& env, const std::filesystem::path& data_dir);

}  // namespace orv::agent
