// The setup hook: the plugins registered once the window exists.
#include "lib/app.hpp"
#include "lib/builtin_plugins.hpp"
#include "updater/plugin.hpp"

namespace orv::host {

void setup_app_plugins(Application& app) {
    app.register_plugin(make_updater_plugin(app.config()));
    app.register_plugin(make_process_plugin());
    app.register_plugin(make_opener_plugin());
}

}  // namespace orv::host
