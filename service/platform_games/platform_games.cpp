// The platform games area: schema first, then the directory and the snapshots.
#include "platform_games/platform_games.hpp"

namespace orv::platform_games {
namespace {

void register_platform_games(svc::Area& a) {
    a.after("catalog");
    a.after("channels");
    register_schema(a);
    register_directory(a);
    register_configs(a);
}

}  // namespace
}  // namespace orv::platform_games

ORV_REGISTER_AREA(platform_games, orv::platform_games::register_platform_games);
