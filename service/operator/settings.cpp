// The settings rows that apply to every tenant: relisting timing, the store
// sign-in check interval, the synchronisation interval and the customer-service
// push (address and signing secret). Readers live in core/global_settings.hpp.
#include "core/body.hpp"
#include "core/contract.gen.hpp"
#include "core/crypto.hpp"
#include "core/global_settings.hpp"
#include "operator/operator.hpp"

#include <boost/url/parse.hpp>

#include <fmt/format.h>

#include <sodium.h>

namespace orv::operator_area {

using svc::bad_request;
using svc::Ctx;
using svc::Reply;

namespace {

// Describes one whole-number setting: its key in the request body, the inclusive-looking bounds
// are handed to settings_integer, and the label and unit serve the messages.
struct Field {
    const char* key;
    const char* label;
    long long min, max;
    const char* unit;
};

const Field kDelay{"delaySeconds", "下架后等待", contract::kRenovateDelaySecondsMin, contract::kRenovateDelaySecondsMax,
                   "秒"};
const Field kBatchGap{"batchGapMinutes", "两批翻新间隔", contract::kRenovateBatchGapMinutesMin,
                      contract::kRenovateBatchGapMinutesMax, "分钟"};
const Field kAccountGap{"accountGapSeconds", "每个号间隔", contract::kRenovateAccountGapSecondsMin,
                        contract::kRenovateAccountGapSecondsMax, "秒"};
// Shares its body key with kSync. The two are told apart by their routes and by the settings row
// each handler names, so the bounds can differ.
const Field kCheck{"intervalMinutes", "巡检间隔", contract::kSessionCheckMinutesMin, contract::kSessionCheckMinutesMax,
                   "分钟"};
const Field kSync{"intervalMinutes", "同步间隔", contract::kSyncIntervalMinutesMin, contract::kSyncIntervalMinutesMax,
                  "分钟"};

// Refuses a body with a key outside the list. A missing key is not noticed here; that is left to
// whoever reads the value.
const json::object& body_with(Ctx& c, std::initializer_list<std::string_view> keys) {
    const auto& o = c.body();
    svc::body_detail::refuse_unknown(
        o, [&](std::string_view k) { return std::find(keys.begin(), keys.end(), k) != keys.end(); });
    return o;
}

long long field(const json::object& o, const Field& f) {
    return svc::settings_integer(o, f.key, f.label, f.min, f.max, f.unit);
}

// put_renovate stores this same object as the settings row, so renaming a key here changes the
// stored format as well as the answer.
json::object renovate_json(const svc::RenovateConfig& r) {
    json::object o;
    o["delaySeconds"] = r.delay_seconds;
    o["batchGapMinutes"] = r.batch_gap_minutes;
    o["accountGapSeconds"] = r.account_gap_seconds;
    return o;
}

Reply get_renovate(Ctx& c) { return renovate_json(svc::renovate_settings(c.tx())); }

Reply put_renovate(Ctx& c) {
    const auto& o = body_with(c, {kDelay.key, kBatchGap.key, kAccountGap.key});
    // Filled by position, so the order must match the members of RenovateConfig: delay, batch gap,
    // account gap.
    svc::RenovateConfig next{field(o, kDelay), field(o, kBatchGap), field(o, kAccountGap)};
    auto& tx = c.tx();
    // Has to be read before store_setting, or the comparison below would set the new values
    // against themselves.
    auto prev = svc::renovate_settings(tx);
    auto out = renovate_json(next);
    // The row is written even when nothing differs; the comparison only decides between
    // unchanged() and a log entry.
    svc::store_setting(tx, "renovate_settings", json::serialize(out));
    std::vector<std::string> parts;
    auto note = [&](const Field& f, long long a, long long b) {
        // A delay going from 30 to 45 is noted as "下架后等待 30 → 45 秒"; equal values add nothing.
        if (a != b) parts.push_back(fmt::format("{} {} → {} {}", f.label, a, b, f.unit));
    };
    note(kDelay, prev.delay_seconds, next.delay_seconds);
    note(kBatchGap, prev.batch_gap_minutes, next.batch_gap_minutes);
    note(kAccountGap, prev.account_gap_seconds, next.account_gap_seconds);
    if (parts.empty()) {
        c.unchanged();
        return out;
    }
    std::string joined;
    for (auto& p : parts) joined += (joined.empty() ? "" : "，") + p;
    c.oplog("修改翻新设置：" + joined);
    return out;
}

json::object minutes_json(long long n) {
    json::object o;
    o["intervalMinutes"] = n;
    return o;
}

Reply get_session_check(Ctx& c) { return minutes_json(svc::session_check_minutes(c.tx())); }
Reply get_sync(Ctx& c) { return minutes_json(svc::sync_interval_minutes(c.tx())); }

// f.key is the key in the request body, while key names the settings row. prev comes from the
// caller because it must be read before the row is overwritten here.
Reply put_minutes(Ctx& c, const Field& f, const char* key, int prev, const char* what) {
    long long n = field(body_with(c, {f.key}), f);
    auto out = minutes_json(n);
    svc::store_setting(c.tx(), key, json::serialize(out));
    if (n == prev)
        c.unchanged();
    else
        c.oplog(fmt::format("修改{} {} → {} 分钟", what, prev, n));
    return out;
}

Reply put_session_check(Ctx& c) {
    return put_minutes(c, kCheck, "session_check_settings", svc::session_check_minutes(c.tx()), "店铺登录巡检间隔");
}
Reply put_sync(Ctx& c) {
    return put_minutes(c, kSync, "sync_settings", svc::sync_interval_minutes(c.tx()), "同步间隔");
}

// ---- customer-service push

constexpr std::size_t kMaskedChars = 9;

// Without whole, just the first kMaskedChars characters of the secret are returned. The std::min
// handles a shorter secret, and an empty one stays empty.
json::object callback_json(const svc::CsCallbackConfig& cfg, bool whole) {
    json::object o;
    o["url"] = cfg.url;
    o["secret"] = whole ? cfg.secret : cfg.secret.substr(0, std::min(kMaskedChars, cfg.secret.size()));
    return o;
}

// Viewing the page needs a lesser permission than seeing the whole secret: a caller without the
// manage key gets the shortened form.
Reply get_callback(Ctx& c) {
    return callback_json(svc::cs_callback_settings(c.tx()), c.can("platform.settings.manage"));
}

// Empty, or "http://" / "https://" in lower case followed by at least one
// character, no blank anywhere, and a host by the URL grammar.
bool valid_callback_url(const std::string& url) {
    // Empty means that no address is set, which put_callback accepts as a way to clear it.
    if (url.empty()) return true;
    std::string_view rest;
    if (url.rfind("http://", 0) == 0)
        rest = std::string_view(url).substr(7);
    else if (url.rfind("https://", 0) == 0)
        rest = std::string_view(url).substr(8);
    else
        return false;
    if (rest.empty()) return false;
    // The bytes are taken as unsigned: with a signed char, a byte from 0x80 up would be negative
    // and pass for a blank.
    for (unsigned char ch : url)
        if (ch <= 0x20 || ch == 0x7f) return false;
    if (url.find("\xE3\x80\x80") != std::string::npos) return false;  // the ideographic space
    auto u = boost::urls::parse_absolute_uri(url);
    return u && u->has_authority() && !u->host().empty();
}

Reply put_callback(Ctx& c) {
    const auto& o = body_with(c, {"url", "regenerateSecret"});
    // Stays empty when url is absent or null, so a request that only regenerates the secret also
    // clears the address; a caller who wants to keep it must send it again.
    std::string url;
    if (auto v = o.if_contains("url"); v && !v->is_null()) {
        if (!v->is_string()) bad_request("须为 http 或 https 开头的完整网址");
        std::string_view s = v->as_string();
        // Trims blanks at both ends before the length and grammar checks; a blank inside the
        // address is left for valid_callback_url to refuse.
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
            s.remove_prefix(1);
        while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
            s.remove_suffix(1);
        url = std::string(s);
    }
    if (svc::utf8_length(url) > contract::kCallbackUrlMax)
        bad_request(fmt::format("最多{}字", contract::kCallbackUrlMax));
    if (!valid_callback_url(url)) bad_request("须为 http 或 https 开头的完整网址");
    bool regenerate = false;
    if (auto v = o.if_contains("regenerateSecret"); v && !v->is_null()) {
        if (!v->is_bool()) bad_request("regenerateSecret 需为布尔值");
        regenerate = v->as_bool();
    }
    auto& tx = c.tx();
    auto cfg = svc::cs_callback_settings(tx);
    bool url_changed = cfg.url != url;
    // The first save creates a secret even if none was asked for. Later saves keep it unless
    // regenerateSecret is true.
    bool new_secret = regenerate || cfg.secret.empty();
    if (new_secret) {
        // 32 random bytes become 64 hexadecimal characters. The creation time is set along with
        // them, so it dates the secret and not the last save.
        unsigned char raw[32];
        randombytes_buf(raw, sizeof raw);
        cfg.secret = svc::to_hex(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
        cfg.secret_created_at = svc::now_iso();
    }
    cfg.url = url;
    json::object stored;
    stored["url"] = cfg.url;
    // Just the stored copy is sealed; cfg.secret keeps the text that the answer returns.
    stored["secret"] = svc::seal_secret(cfg.secret);
    stored["secretCreatedAt"] = cfg.secret_created_at;
    svc::store_setting(tx, "cs_callback", json::serialize(stored));
    // Runs in the transaction that stores the empty address, so the events are dropped together
    // with that change.
    if (url.empty()) drop_all_pending_events(tx);
    std::vector<std::string> parts;
    if (url_changed) parts.emplace_back("地址已变更");
    if (new_secret) parts.emplace_back("签名密钥已重新生成");
    // Saving the same address without a new secret leaves parts empty and logs nothing. The log
    // entry says what changed but includes neither the address nor the secret.
    if (parts.empty())
        c.unchanged();
    else
        c.oplog("修改客服系统回调：" + (parts.size() == 2 ? parts[0] + "，" + parts[1] : parts[0]));
    // The whole secret may be returned because the route requires platform.settings.manage, the
    // same permission get_callback asks for.
    return callback_json(cfg, true);
}

}  // namespace

void register_settings(svc::Area& a) {
    a.get("/saas/renovate-settings", get_renovate).perm("platform.settings.view").platform();
    a.put("/saas/renovate-settings", put_renovate).perm("platform.settings.manage").platform();
    a.get("/saas/session-check-settings", get_session_check).perm("platform.settings.view").platform();
    a.put("/saas/session-check-settings", put_session_check).perm("platform.settings.manage").platform();
    a.get("/saas/sync-settings", get_sync).perm("platform.settings.view").platform();
    a.put("/saas/sync-settings", put_sync).perm("platform.settings.manage").platform();
    // Its answer holds the signing secret: a slow-request retest never calls it again.
    a.get("/saas/cs-callback", get_callback).perm("platform.settings.view").platform().no_replay();
    a.put("/saas/cs-callback", put_callback).perm("platform.settings.manage").platform();
}

}  // namespace orv::operator_area
