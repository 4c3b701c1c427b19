#pragma once
// The compiled-in configuration of the host (resolved at build time from config/).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orv::host {

struct WindowConfig {
    std::string label;  // "main"
    std::string url;    // "index.html"
    std::string title;
    double width = 800;  // logical pixels
    double height = 600;
    bool center = true;
    bool visible = false;
    bool resizable = false;
    bool maximizable = false;
    bool minimizable = true;
    bool closable = true;
    bool decorations = true;
    bool focus = true;
};

// Section `updater` of the plugin configuration.
struct UpdaterConfig {
    std::vector<std::string> endpoints;            // empty when the build sets none
    std::string pubkey;                            // Base64 of a minisign public-key file; empty when unset
    std::string windows_install_mode = "passive";  // "passive", "quiet" or "basicUi"
    std::vector<std::string> windows_installer_args;
    bool dangerous_insecure_transport = false;
    bool dangerous_accept_invalid_certs = false;
    bool dangerous_accept_invalid_hostnames = false;
    bool require_signed_version = false;
    bool allow_downgrades = false;
};

struct AppConfig {
    std::string product_name;  // "Orvane号商工作台"
    std::string version;       // "0.0.1-alpha.1"
    std::string identifier;    // "com.orv.merchant"
    std::vector<WindowConfig> windows;
    std::optional<std::string> csp;  // none in this build
    UpdaterConfig updater;
};

}  // namespace orv::host
