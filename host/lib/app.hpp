#pragma once
// Start-up routine and event loop of the desktop host.
#include <memory>
#include <string>

#include "lib/context.hpp"
#include "lib/plugin.hpp"

namespace orv::host {

class Application;

// The setup hook, run once on the event loop's first ready event, after the
// windows exist: registers the updater, process and opener plugins in that
// order. Throws std::exception to fail the start.
void setup_app_plugins(Application& app);

// The program: builds the application, runs the event loop and ends the
// process with its exit code (101 on a start-up failure).
[[noreturn]] void run_app();

// The running application, as the setup hook sees it.
class Application {
public:
    virtual ~Application() = default;
    // Registers and initialises a plugin (replacing one of the same name).
    virtual void register_plugin(std::unique_ptr<Plugin> plugin) = 0;
    virtual const AppConfig& config() const = 0;
};

// 16 random bytes from the system's source, as 20 characters of Z85.
std::string make_invoke_key();

}  // namespace orv::host
