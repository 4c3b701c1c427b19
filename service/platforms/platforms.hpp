// The platforms area: trading-platform configuration, platform logins (the
// signable identities of stores and sync accounts), the platform work queue
// with its runners, session checks and re-login, and the communication,
// risk-control and trail records. Each file registers its part (platforms.cpp).
#pragma once

#include "core/context.hpp"

#include <functional>
#include <string>
#include <string_view>

namespace orv::platforms_area {

namespace json = boost::json;

void register_schema(svc::Area& a);
void register_jobs(svc::Area& a);
void register_blobs(svc::Area& a);

// ---- configuration (--platform-url, --platform-requests)

// The known platform codes, in display order.
inline constexpr const char* kPlatformCodes[] = {"pangxie", "panzhi"};
// "螃蟹", "盼之"; "" for an unknown code.
std::string platform_name(std::string_view code);
// The configured base URL ("" when none: every operation fails "交易平台地址未配置").
std::string platform_base_url(std::string_view code);
// The platforms for the channel's `welcome`: [{code, name, baseUrl, loginUrl}].
json::array welcome_platforms();
// True when tenants' platform work goes through their login machine (--platform-requests agent).
bool agent_mode();
// The store check setting's interval in minutes (the area that keeps the setting registers
// its reader; default 3). --session-check-interval overrides it.
void set_session_check_minutes(std::function<int()> reader);

// ---- owners: "tenant:<id>" or "platform" (the channel's Owner::key())
inline constexpr const char* kPlatformOwner = "platform";
std::string tenant_owner(std::string_view tenant_id);
// The tenant id of an owner key ("" for the platform owner).
std::string owner_tenant(std::string_view owner);

}  // namespace orv::platforms_area
