#pragma once
// The application context: everything the host is built from, assembled once
// at start from the compiled-in configuration.
#include <memory>

#include <boost/json.hpp>

#include "lib/acl.hpp"
#include "lib/assets.hpp"
#include "lib/config.hpp"

namespace orv::host {

struct PackageInfo {
    std::string name;
    std::string version;
};

enum class BridgePattern { Direct };

struct AppContext {
    AppConfig config;
    PackageInfo package;
    std::shared_ptr<const Acl> acl;
    const AssetTable* assets = nullptr;
    BridgePattern pattern = BridgePattern::Direct;
};

// Reads the application settings in their resolved JSON form.
AppConfig parse_app_config(const boost::json::value& value);

// Builds the context from the compiled-in configuration and `assets`; throws
// std::exception when the configuration cannot be used (for example when the
// asset table has no start page for a window).
AppContext build_app_context(const AssetTable& assets);

// The compiled-in application settings and resolved capability table alone.
AppConfig compiled_app_config();
Acl compiled_acl();

// Body of the configuration thread: build_app_context(embedded_assets()).
AppContext app_context_thread();

}  // namespace orv::host
