#pragma once
namespace orv::agent::gui {
// The program: command line, single instance, windows and the channel.
int run(int argc, char** argv);
}  // namespace orv::agent::gui
