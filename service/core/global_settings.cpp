// Readers of the settings rows that apply to every tenant.
#include "core/global_settings.hpp"

#include "core/contract.gen.hpp"
#include "core/crypto.hpp"
#include "core/errors.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace orv::svc {

namespace json = boost::json;

namespace {

// An integer member within [min, max], else the default.
long long int_in(const json::object& o, std::string_view key, long long min, long long max, long long fallback) {
    // Takes the member only if it holds a whole number, in any of the three number kinds the
    // parser can produce. A missing key, a string or a fraction such as 2.5 gives the fallback, so
    // reading a damaged row doesn't fail.
    auto v = o.if_contains(key);
    if (!v) return fallback;
    long long n = 0;
    if (v->is_int64()) {
        n = v->as_int64();
    } else if (v->is_uint64()) {
        // Capped before the cast, because a value above LLONG_MAX would turn negative and hide how
        // large it was.
        n = static_cast<long long>(std::min<std::uint64_t>(v->as_uint64(), LLONG_MAX));
    } else if (v->is_double() && std::floor(v->as_double()) == v->as_double() && std::fabs(v->as_double()) < 1e15) {
        n = static_cast<long long>(v->as_double());
    } else {
        return fallback;
    }
    // Out of range means the default, not the nearest bound: with 0 to 300 and default 15, a
    // stored 301 reads as 15.
    return n < min || n > max ? fallback : n;
}

}  // namespace

// An absent row, broken JSON and JSON that is not an object all end as an empty object, so int_in
// then finds no key and answers its fallback. A failing query still throws.
json::object setting_object(Tx& tx, std::string_view key) {
    auto r = tx.query_one("SELECT value FROM settings WHERE key = ?", {key});
    if (!r) return {};
    boost::system::error_code ec;
    auto v = json::parse(r->str(0), ec);
    if (ec || !v.is_object()) return {};
    return v.as_object();
}

void store_setting(Tx& tx, std::string_view key, const std::string& value) {
    // The update's affected-row count tells whether the row exists; only a count of 0 leads to the
    // insert. The value is stored without checking, so the caller must pass text that the matching
    // reader can parse.
    if (tx.exec("UPDATE settings SET value = ? WHERE key = ?", {value, key}) == 0)
        tx.exec("INSERT INTO settings (key, value) VALUES (?, ?)", {key, value});
}

int recent_navigation_limit(Tx& tx) {
    auto r = tx.query_one("SELECT value FROM settings WHERE key = 'recent_navigation_limit'");
    if (!r) return 8;
    // std::stoll throws on text without a leading number and on overflow; both end at the default
    // below. The query stands outside the try, so a database error still reaches the caller.
    try {
        long long n = std::stoll(r->str(0));
        if (n >= static_cast<long long>(contract::kRecentNavigationLimitMin) &&
            n <= static_cast<long long>(contract::kRecentNavigationLimitMax))
            return static_cast<int>(n);
    } catch (const std::exception&) {
    }
    return 8;
}

RenovateConfig renovate_settings(Tx& tx) {
    auto o = setting_object(tx, "renovate_settings");
    RenovateConfig c;
    // Each field falls back on its own to the initial value in RenovateConfig, so one bad member
    // does not reset the other two.
    c.delay_seconds = int_in(o, "delaySeconds", contract::kRenovateDelaySecondsMin, contract::kRenovateDelaySecondsMax,
                             c.delay_seconds);
    c.batch_gap_minutes = int_in(o, "batchGapMinutes", contract::kRenovateBatchGapMinutesMin,
                                 contract::kRenovateBatchGapMinutesMax, c.batch_gap_minutes);
    c.account_gap_seconds = int_in(o, "accountGapSeconds", contract::kRenovateAccountGapSecondsMin,
                                   contract::kRenovateAccountGapSecondsMax, c.account_gap_seconds);
    return c;
}

int session_check_minutes(Tx& tx) {
    auto o = setting_object(tx, "session_check_settings");
    return static_cast<int>(
        int_in(o, "intervalMinutes", contract::kSessionCheckMinutesMin, contract::kSessionCheckMinutesMax, 3));
}

int sync_interval_minutes(Tx& tx) {
    auto o = setting_object(tx, "sync_settings");
    return static_cast<int>(
        int_in(o, "intervalMinutes", contract::kSyncIntervalMinutesMin, contract::kSyncIntervalMinutesMax, 20));
}

CsCallbackConfig cs_callback_settings(Tx& tx) {
    auto o = setting_object(tx, "cs_callback");
    CsCallbackConfig c;
    if (auto v = o.if_contains("url"); v && v->is_string()) c.url = std::string(v->as_string());
    if (auto v = o.if_contains("secret"); v && v->is_string() && !v->as_string().empty()) {
        // If open_secret yields nothing, the secret stays "", which callers can't tell from one
        // that was never made.
        if (auto s = open_secret(std::string(v->as_string()))) c.secret = *s;
    }
    if (auto v = o.if_contains("secretCreatedAt"); v && v->is_string())
        c.secret_created_at = std::string(v->as_string());
    return c;
}

// The strict counterpart of int_in for request input: it throws a 400 through bad_request where
// int_in would fall back.
long long settings_integer(const json::object& body, std::string_view key, std::string_view label, long long min,
                           long long max, std::string_view unit) {
    auto v = body.if_contains(key);
    if (!v || v->is_null()) bad_request(fmt::format("请输入{}", label));
    long long n = 0;
    if (v->is_int64()) {
        n = v->as_int64();
    } else if (v->is_uint64()) {
        // max + 1 stands for "too large" and lets the range check below choose the message; this
        // needs max to be non-negative and below LLONG_MAX.
        n = v->as_uint64() > static_cast<std::uint64_t>(max) ? max + 1 : static_cast<long long>(v->as_uint64());
    } else if (v->is_double() && std::isfinite(v->as_double()) && std::floor(v->as_double()) == v->as_double()) {
        double d = v->as_double();
        // Compared as doubles before the cast, since converting a huge double to long long is
        // undefined. With 1 to 60, 1e300 becomes 61 and is answered with the maximum message, and
        // -1e300 becomes 0 and gets the minimum message.
        n = d > static_cast<double>(max) ? max + 1 : d < static_cast<double>(min) ? min - 1 : static_cast<long long>(d);
    } else {
        bad_request("请输入整数");
    }
    if (n < min) bad_request(fmt::format("最少 {} {}", min, unit));
    if (n > max) bad_request(fmt::format("最多 {} {}", max, unit));
    return n;
}

}  // namespace orv::svc
