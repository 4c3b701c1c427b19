#pragma once
// The updater plugin with its parts given explicitly (tests use it with their
// own HTTP client and settings).
#include <memory>

#include "lib/plugin.hpp"
#include "updater/updater.hpp"

namespace orv::updater {

std::unique_ptr<host::Plugin> make_plugin(Settings settings, std::shared_ptr<HttpClient> http);

// The build's settings merged over the configuration section.
Settings settings_from_config(const host::AppConfig& config);

}  // namespace orv::updater
