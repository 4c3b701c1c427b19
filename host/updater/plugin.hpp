#pragma once
// Factory of the updater plugin ("updater"); the host registers it first in
// setup_app_plugins. It reads its settings from config.updater and the running
// version from config.version.
#include <memory>

#include "lib/config.hpp"
#include "lib/plugin.hpp"

namespace orv::host {

std::unique_ptr<Plugin> make_updater_plugin(const AppConfig& config);

}  // namespace orv::host
