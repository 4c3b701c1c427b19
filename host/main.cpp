// orv-workbench: the desktop host of the workbench interface.
#include "lib/app.hpp"

int main() { orv::host::run_app(); }
