// Settings that apply to every tenant, stored as rows of `settings` (key -> JSON).
// Each reader answers the default when its row is absent or unreadable; readers
// take the stored value at each use, so a change applies from the next use on.
//
//   recent_navigation_limit  {limit} as a bare integer     1–50, default 8
//   renovate_settings        {delaySeconds, batchGapMinutes, accountGapSeconds}
//                            0–300 s, 0–1440 min, 0–600 s; default 15, 0, 0
//   session_check_settings   {intervalMinutes}               1–60, default 3
//   sync_settings            {intervalMinutes}               1–1440, default 20
//   cs_callback              {url, secret (sealed), secretCreatedAt}; url "" and no secret by default
#pragma once

#include "core/db.hpp"

#include <boost/json.hpp>

#include <string>
#include <string_view>

namespace orv::svc {

struct RenovateConfig {
    long long delay_seconds = 15;
    long long batch_gap_minutes = 0;
    long long account_gap_seconds = 0;
};

struct CsCallbackConfig {
    std::string url;                // "" stops every push
    std::string secret;             // opened; "" while none was made
    std::string secret_created_at;  // ISO UTC
};

int recent_navigation_limit(Tx& tx);
RenovateConfig renovate_settings(Tx& tx);
int session_check_minutes(Tx& tx);
int sync_interval_minutes(Tx& tx);
CsCallbackConfig cs_callback_settings(Tx& tx);

// The stored JSON object of a row (empty when absent or unreadable).
boost::json::object setting_object(Tx& tx, std::string_view key);
void store_setting(Tx& tx, std::string_view key, const std::string& value);

// One integer field of a settings body, checked with the rows' messages:
// missing or null -> "请输入{label}"; not an integer (1.5, "15", true) -> "请输入整数"
// (15.0 is 15); out of range -> "最少 {min} {unit}" / "最多 {max} {unit}".
long long settings_integer(const boost::json::object& body, std::string_view key, std::string_view label, long long min,
                           long long max, std::string_view unit);

}  // namespace orv::svc
