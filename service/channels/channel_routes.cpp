// The channel rows: names, icons and sign-in addresses come from the platform
// layer; only the operator's switch is stored.
#include "channels/channels.hpp"
#include "core/rows.hpp"
#include "platforms/platforms.hpp"

#include <orv/base64.hpp>
#include <orv/platforms/adapter.hpp>

#include <fmt/format.h>

namespace orv::channels {

using svc::Ctx;
using svc::Reply;

namespace {

json::object channel_row(const std::string& code, bool on) {
    std::string icon, login_url;
    // The adapter's info does not depend on the address; an unconfigured
    // platform simply has no sign-in address.
    std::string base = platforms_area::platform_base_url(code);
    if (auto adapter = orv::platforms::make_adapter(code, base)) {
        auto info = adapter->info();
        if (!info.icon.empty()) icon = "data:image/svg+xml;base64," + orv::base64_encode(info.icon);
        if (!base.empty()) login_url = info.login_url;
    }
    return {{"id", code},      {"code", code},          {"name", platforms_area::platform_name(code)},
            {"iconUrl", icon}, {"loginUrl", login_url}, {"enabled", on}};
}

bool known(const std::string& code) {
    for (const char* c : platforms_area::kPlatformCodes)
        if (code == c) return true;
    return false;
}

struct ChannelChange {
    bool enabled = true;
    static svc::Rules body_rules() { return {{"enabled", {.label = "启用状态"}}}; }
};
BOOST_DESCRIBE_STRUCT(ChannelChange, (), (enabled))

Reply list_channels(Ctx& c) { return json::object{{"items", list(c.tx())}}; }

Reply update_channel(Ctx& c) {
    const auto& code = c.param("code");
    if (!known(code)) svc::not_found("交易平台不存在");
    auto b = c.read<ChannelChange>();
    auto& tx = c.tx();
    // The set is fixed; a row lost from the table is written back.
    if (tx.exec("UPDATE channels SET enabled = ?, updated_at = ? WHERE code = ?", {b.enabled, svc::now_iso(), code}) ==
        0)
        svc::insert_row(tx, "channels",
                        {{"code", code}, {"name", platforms_area::platform_name(code)}, {"enabled", b.enabled}});
    auto name = platforms_area::platform_name(code);
    c.oplog(fmt::format("{}交易平台 {}", b.enabled ? "启用" : "禁用", name));
    return channel_row(code, b.enabled);
}

}  // namespace

bool enabled(svc::Tx& tx, const std::string& code) {
    if (!known(code)) return false;
    auto r = tx.query_one("SELECT enabled FROM channels WHERE code = ?", {code});
    return !r || r->boolean(0);
}

json::array list(svc::Tx& tx) {
    json::array out;
    for (const char* code : platforms_area::kPlatformCodes) out.push_back(channel_row(code, enabled(tx, code)));
    return out;
}

void register_channel_routes(svc::Area& a) {
    a.get("/saas/channels", list_channels).perm("platform.channels.view").platform();
    a.patch("/saas/channels/{code}", update_channel).perm("platform.channels.manage").platform();
}

}  // namespace orv::channels
