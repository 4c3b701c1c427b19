#include "gui/app.hpp"
namespace orv::agent::gui { int run(int, char**) { return 0; } }
