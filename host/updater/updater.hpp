#pragma once
#include <boost/json/value.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "updater/http.hpp"
#include "updater/install.hpp"
#include "updater/manifest.hpp"

namespace orv::updater {

struct UpdaterError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

inline constexpr const char* kNoEndpoints = "Updater does not have any endpoints set.";
inline constexpr const char* kNoValidRelease = "Could not fetch a valid release JSON from the remote";
inline constexpr const char* kInsecureEndpoint =
    "The configured updater endpoint must use a secure protocol like `https`.";

// Largest package accepted; it is held in memory while it is checked.
inline constexpr std::size_t kMaxPackageBytes = std::size_t(512) << 20;

struct Settings {
    std::vector<std::string> endpoints;
    std::string pubkey;           // Base64 of a minisign public-key file
    std::string current_version;  // the running program's version
    InstallMode install_mode = InstallMode::Passive;
    std::vector<std::string> installer_args;
    bool allow_downgrades = false;        // offer any version other than the running one
    bool require_signed_version = false;  // the trusted comment must carry "version:"
    std::size_t max_package_bytes = kMaxPackageBytes;
    Platform platform = Platform::current();
};

// Refuses endpoints that are not https (kInsecureEndpoint) and a running
// version that is not a semantic version.
void validate_settings(const Settings& settings);

struct RequestOptions {
    Headers headers;
    std::optional<std::chrono::milliseconds> timeout;
    std::optional<std::string> proxy;
};

struct CheckOptions : RequestOptions {
    std::optional<std::string> target;
};

struct Update {
    std::string current_version;
    std::string version;
    std::optional<std::string> date;
    std::optional<std::string> body;
    boost::json::value raw_json;
    PackageRef package;  // kept by the host only

    // {rid, currentVersion, version, date, body, rawJson}
    boost::json::object to_json(std::uint64_t rid) const;
};

std::string user_agent();

// Walks the endpoints; nullopt when there is no newer release.
std::optional<Update> check_for_update(const Settings& settings, HttpClient& http, const CheckOptions& options);

// Progress messages for the caller's channel.
using EventSink = std::function<void(const boost::json::value&)>;

// Downloads the package with progress (Started, Progress..., Finished), then
// verifies its signature and signed version. Returns the verified bytes.
std::string download_update(const Settings& settings, HttpClient& http, const Update& update,
                            const RequestOptions& options, const EventSink& events);

// Signature and signed-version check of a package.
void verify_package(const Settings& settings, const Update& update, std::string_view bytes);

struct InstallContext {
    std::filesystem::path executable;       // the running program's file
    std::vector<std::string> program_args;  // its command-line arguments
    bool restart_after_install = true;
    // Ends the program once the installer has been started (Windows).
    std::function<void()> exit_for_installer;
};

enum class InstallOutcome {
    Installed,      // the program's file was replaced; the caller is answered
    ProgramEnding,  // an installer was started and the program is ending: no answer
};

// Installs verified bytes. On Linux replaces the executable; on Windows starts
// the installer and has the program end (exit_for_installer, else at once).
InstallOutcome install_update(const Settings& settings, std::string_view bytes, const InstallContext& context);

}  // namespace orv::updater
