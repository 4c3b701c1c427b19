#pragma once
// Scripts the host injects into every page before the page's own scripts.
#include <string>
#include <string_view>

#include "lib/platform.hpp"

namespace orv::host {

struct BridgeSettings {
    std::string invoke_key;    // per-run key, kept in the script's closure
    std::string ipc_origin;    // "ipc://localhost" ("http://ipc.localhost" on Windows)
    std::string window_label;  // "main"
    platform::System system = platform::current_system();
};

// isDesktopHost, __HOST_INTERNALS__ (invoke, callbacks, transport) and
// __HOST_EVENT_INTERNALS__.
std::string bridge_script(const BridgeSettings& settings);
// The opener's interception of "_blank" and modified clicks on links.
std::string link_interception_script();
// The window service's drag regions (data-drag-region).
std::string drag_region_script(platform::System system = platform::current_system());
// The address of the business service for the interface (__ORV_SERVICE_ORIGIN__).
std::string service_origin_script(std::string_view origin);

}  // namespace orv::host
