#pragma once
// The host's own plugins that need no window: os, process, opener, app, resources.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "lib/config.hpp"
#include "lib/platform.hpp"
#include "lib/plugin.hpp"

namespace orv::host {

std::unique_ptr<Plugin> make_os_plugin(platform::System system = platform::current_system());
std::unique_ptr<Plugin> make_process_plugin();

// Opens an address (with the default handler, or with `program` when given);
// returns an empty string on success, else the reason.
using UrlLauncher = std::function<std::string(const std::string& url, const std::optional<std::string>& program)>;
UrlLauncher system_url_launcher();
std::unique_ptr<Plugin> make_opener_plugin(UrlLauncher launcher = system_url_launcher());

// True when the opener's scope lets `url` be opened: it matches an allowed
// {"url": glob} and no denied one.
bool url_in_scope(const CommandScope& scope, std::string_view url);

std::unique_ptr<Plugin> make_app_plugin(std::string framework_version);
std::unique_ptr<Plugin> make_resources_plugin();

}  // namespace orv::host
