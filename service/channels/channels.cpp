// The channels area: schema first, then the channel rows and the sync accounts.
#include "channels/channels.hpp"

namespace orv::channels {
namespace {

void register_channels(svc::Area& a) {
    a.after("platforms");
    register_schema(a);
    register_channel_routes(a);
    register_sync_accounts(a);
}

}  // namespace
}  // namespace orv::channels

ORV_REGISTER_AREA(channels, orv::channels::register_channels);
