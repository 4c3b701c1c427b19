// The login machine: pairs this computer with a workbench, stays connected to
// the service and runs platform work and store sign-ins for it.
#include "gui/app.hpp"

int main(int argc, char** argv) { return orv::agent::gui::run(argc, argv); }
