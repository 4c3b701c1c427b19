// Stand-in for the updater plugin while the update service is not built into
// the program: every updater command answers "Command <cmd> not found".
#include "updater/plugin.hpp"

namespace orv::host {
namespace {

class MissingUpdater final : public Plugin {
 public:
  std::string name() const override { return "updater"; }
  bool invoke(Invoke&) override { return false; }
};

}  // namespace

std::unique_ptr<Plugin> make_updater_plugin(const AppConfig&) { return std::make_unique<MissingUpdater>(); }

}  // namespace orv::host
