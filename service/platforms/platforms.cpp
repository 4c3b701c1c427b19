// The platforms area: registration, platform configuration and owners.
#include "platforms/platforms.hpp"

#include "agents/channel.hpp"
#include "core/internal.hpp"
#include "platforms/work.hpp"

#include <orv/platforms/adapter.hpp>

namespace orv::platforms_area {

std::string platform_name(std::string_view code) { return orv::platforms::platform_name(code); }

std::string platform_base_url(std::string_view code) {
    // Compares codes one by one and returns the first match, so an unconfigured code falls through
    // to the empty string.
    for (auto& [c, url] : svc::app().cfg.platform_urls)
        if (c == code) return url;
    return {};
}

json::array welcome_platforms() {
    json::array out;
    for (const char* code : kPlatformCodes) {
        std::string base = platform_base_url(code);
        std::string login_url;
        // Without a base URL no adapter is built and loginUrl stays empty, but the entry is still
        // added, so the array has one object per known code.
        if (!base.empty())
            if (auto adapter = orv::platforms::make_adapter(code, base)) login_url = adapter->info().login_url;
        out.push_back(
            json::object{{"code", code}, {"name", platform_name(code)}, {"baseUrl", base}, {"loginUrl", login_url}});
    }
    return out;
}

// Anything other than "direct" counts as agent mode.
bool agent_mode() { return svc::app().cfg.platform_requests != "direct"; }

std::string tenant_owner(std::string_view tenant_id) { return "tenant:" + std::string(tenant_id); }

std::string owner_tenant(std::string_view owner) {
    // The prefix "tenant:" is 7 characters long, so "tenant:T1" gives "T1" and "platform" gives
    // "".
    return owner.starts_with("tenant:") ? std::string(owner.substr(7)) : std::string();
}

namespace {

void register_platforms(svc::Area& a) {
    a.after("agents");
    register_schema(a);
    register_work(a);
    register_jobs(a);
    register_blobs(a);
    // The functions themselves are handed over, not their results, so configuration is read at
    // each call.
    agents::set_platform_directory(welcome_platforms);
    agents::set_agent_required(agent_mode);
    // Each call opens its own read transaction.
    agents::set_queued_directory_sync(
        [] { return svc::app().db->read([](svc::Tx& tx) { return queued_directory_sync(tx); }); });
}

}  // namespace
}  // namespace orv::platforms_area

ORV_REGISTER_AREA(platforms, orv::platforms_area::register_platforms);
