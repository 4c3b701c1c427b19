// Store body rules.
#include "stores/store_rules.hpp"

#include "core/errors.hpp"
#include "core/util.hpp"

#include <fmt/format.h>

namespace orv::stores {

namespace {

// Marked noreturn because callers go on to use the value as valid right after the check.
[[noreturn]] void refuse(std::string_view label, std::string_view message) {
    svc::bad_request(fmt::format("{}：{}", label, message));
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// ASCII only. Bytes of a multi-byte character match none of the ranges, so in a text that passes,
// the byte count is also the character count.
bool is_word(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-'; }

// Trimming is on unless the caller turns it off, as the password does.
std::string text(const json::value& v, std::string_view label, bool trim_it = true) {
    if (!v.is_string()) refuse(label, "格式无效");
    std::string s(v.get_string());
    return trim_it ? svc::trim(s) : s;
}

// Both bounds are inclusive. The JSON value may hold its number as signed, unsigned or floating,
// so each form is brought to one type before the range check.
long long integer(const json::value& v, std::string_view label, long long min, long long max) {
    long long n = 0;
    if (v.is_int64())
        n = v.get_int64();
    else if (v.is_uint64()) {
        // Checked before the cast, because a large unsigned value could turn negative and be
        // reported as too small. The maxima passed in this file go up to 1440, well below this
        // cut-off.
        if (v.get_uint64() > 1'000'000'000ULL) refuse(label, fmt::format("最大 {}", max));
        n = static_cast<long long>(v.get_uint64());
    } else if (v.is_double()) {
        double d = v.get_double();
        if (d != static_cast<double>(static_cast<long long>(d))) refuse(label, "须为整数");
        n = static_cast<long long>(d);
    } else
        refuse(label, "须为整数");
    if (n < min) refuse(label, fmt::format("最小 {}", min));
    if (n > max) refuse(label, fmt::format("最大 {}", max));
    return n;
}

bool boolean(const json::value& v, std::string_view label) {
    if (!v.is_bool()) refuse(label, "格式无效");
    return v.get_bool();
}

// "HH:MM" with hour 00-23 and minute 00-59.
bool is_time(std::string_view s) {
    // The length test comes first so the indexes are valid. "23:59" passes, "24:00" fails on the
    // hour, "9:30" on its length. The fixed width also lets times be compared as plain text.
    return s.size() == 5 && is_digit(s[0]) && is_digit(s[1]) && s[2] == ':' && is_digit(s[3]) && is_digit(s[4]) &&
           (s[0] - '0') * 10 + (s[1] - '0') <= 23 && s[3] <= '5';
}

// The reference points into `v` and is valid only as long as `v` is.
const json::object& object_of(const json::value& v, std::string_view label) {
    if (!v.is_object()) refuse(label, "格式无效");
    return v.get_object();
}

void refuse_unknown(const json::object& o, std::initializer_list<std::string_view> known,
                    const std::set<std::string, std::less<>>& extra = {}) {
    // Stops at the first unknown member. This refusal carries its own code, UNKNOWN_FIELD, and no
    // field label, unlike the others here.
    for (const auto& kv : o) {
        bool ok = extra.count(kv.key()) > 0;
        for (auto k : known) ok = ok || kv.key() == k;
        if (!ok) svc::bad_request(fmt::format("请求包含未知字段：{}", std::string_view(kv.key())), "UNKNOWN_FIELD");
    }
}

// An amount must be sent as a string: "5" is parsed, the JSON number 5 is refused. The result is
// in cents and may be negative, which the `true` allows.
long long markup(const json::value& v, std::string_view label) {
    std::string s = v.is_string() ? svc::trim(v.get_string()) : std::string();
    auto m = v.is_string() ? parse_amount(s, true) : std::nullopt;
    if (!m) refuse(label, "须为金额，最多两位小数，可为负数");
    return *m;
}

}  // namespace

// The one place that decides this; the body rules here and the create and update routes ask it.
bool offers_personal(std::string_view code) { return code == "pangxie"; }

std::string mask_login(std::string_view account) {
    std::vector<std::string> chars;
    // Splits by code point, so the mask never cuts a multi-byte character in half.
    for (std::size_t i = 0; i < account.size();) {
        std::size_t start = i;
        svc::next_code_point(account, i);
        chars.emplace_back(account.substr(start, i - start));
    }
    if (chars.empty()) return {};
    // "abcde" becomes "a****" and "abcdef" becomes "abc****ef". Showing five characters of a
    // shorter account would hide nothing.
    if (chars.size() < 6) return chars[0] + "****";
    return chars[0] + chars[1] + chars[2] + "****" + chars[chars.size() - 2] + chars.back();
}

Distribution read_distribution(const json::value& v, const Distribution& base) {
    const auto& o = object_of(v, "分发设置");
    refuse_unknown(
        o, {"ratio", "markup", "priceRanges", "listDelayMinutes", "intervalSeconds", "pushEnabled", "renovateEnabled",
            "renovateAfterDays", "renovateDailyLimit", "renovateGameIds", "renovateWindows"});
    // Works on a copy, so `base` is untouched when a later field is refused.
    Distribution d = base;
    // A null counts as absent and keeps the value from `base`; it cannot be used to reset a
    // setting.
    auto get = [&](std::string_view k) -> const json::value* {
        auto it = o.find(k);
        return it == o.end() || it->value().is_null() ? nullptr : &it->value();
    };
    if (auto x = get("ratio")) d.ratio = integer(*x, "默认比例", 1, 1000);
    if (auto x = get("markup")) d.markup_cents = markup(*x, "默认固定加价");
    if (auto x = get("priceRanges")) {
        if (!x->is_array()) refuse("区间价格", "格式无效");
        const auto& a = x->get_array();
        if (a.size() > 10) refuse("区间价格", "最多 10 条区间价格");
        // A list that is sent replaces the old one entirely. An empty array removes all ranges,
        // while leaving the member out keeps them.
        d.price_ranges.clear();
        for (std::size_t i = 0; i < a.size(); ++i) {
            // Counted from 1 for the person reading the message, so a fault in a[0] is reported as
            // range 1.
            std::string label = fmt::format("区间价格第 {} 条", i + 1);
            const auto& r = object_of(a[i], label);
            refuse_unknown(r, {"min", "max", "ratio", "markup"});
            PriceRange p;
            auto field = [&](std::string_view k) -> const json::value* {
                auto it = r.find(k);
                return it == r.end() || it->value().is_null() ? nullptr : &it->value();
            };
            {
                // Unlike `max`, the minimum has no way to be skipped: a missing or non-text value
                // is parsed as an empty string.
                auto* m = field("min");
                std::string s = m && m->is_string() ? svc::trim(m->get_string()) : std::string();
                auto c = parse_amount(s, false);
                if (!c) refuse(label + "最小价格", "须为金额，最多两位小数");
                p.min_cents = *c;
            }
            // An absent, null or blank maximum leaves max_cents at its default. When given, it
            // must be strictly above the minimum, so "10" to "10" is refused.
            if (auto* m = field("max")) {
                if (!m->is_string()) refuse(label + "最大价格", "须为金额，最多两位小数");
                std::string s = svc::trim(m->get_string());
                if (!s.empty()) {
                    auto c = parse_amount(s, false);
                    if (!c) refuse(label + "最大价格", "须为金额，最多两位小数");
                    if (*c <= p.min_cents) refuse(label + "最大价格", "须大于最小价格");
                    p.max_cents = *c;
                }
            }
            // A range that omits its ratio or markup keeps the PriceRange defaults; the store-wide
            // values read above are not copied into it.
            if (auto* m = field("ratio")) p.ratio = integer(*m, label + "比例", 1, 1000);
            if (auto* m = field("markup")) p.markup_cents = markup(*m, label + "固定加价");
            d.price_ranges.push_back(p);
        }
    }
    // 1440 minutes, so at most one day.
    if (auto x = get("listDelayMinutes")) d.list_delay_minutes = integer(*x, "上架延迟", 0, 1440);
    // The create and update routes also pass this value on to the store's platform login.
    if (auto x = get("intervalSeconds")) d.interval_seconds = integer(*x, "操作间隔", 0, 600);
    if (auto x = get("pushEnabled")) d.push_enabled = boolean(*x, "改价与资料同步到平台");
    if (auto x = get("renovateEnabled")) d.renovate_enabled = boolean(*x, "自动翻新");
    if (auto x = get("renovateAfterDays")) d.renovate_after_days = integer(*x, "翻新周期", 1, 90);
    if (auto x = get("renovateDailyLimit")) d.renovate_daily_limit = integer(*x, "每天翻新上限", 0, 1000);
    if (auto x = get("renovateGameIds")) {
        if (!x->is_array()) refuse("指定翻新游戏", "格式无效");
        // Replaced as a whole, like the price ranges. Duplicates are dropped and the first
        // position is kept: a, b, a becomes a, b. Whether the games exist is checked later by
        // check_games.
        d.renovate_game_ids.clear();
        for (const auto& g : x->get_array()) {
            if (!g.is_string() || g.get_string().empty()) refuse("指定翻新游戏", "翻新游戏不存在");
            std::string id(g.get_string());
            if (std::find(d.renovate_game_ids.begin(), d.renovate_game_ids.end(), id) == d.renovate_game_ids.end())
                d.renovate_game_ids.push_back(id);
        }
    }
    if (auto x = get("renovateWindows")) {
        if (!x->is_array()) refuse("翻新时段", "格式无效");
        const auto& a = x->get_array();
        // An empty list is refused here, whereas for price ranges it clears them. Omitting the
        // member keeps the current windows.
        if (a.empty()) refuse("翻新时段", "至少一段");
        if (a.size() > 5) refuse("翻新时段", "最多 5 段");
        d.renovate_windows.clear();
        for (std::size_t i = 0; i < a.size(); ++i) {
            std::string label = fmt::format("翻新时段第 {} 段", i + 1);
            const auto& w = object_of(a[i], label);
            refuse_unknown(w, {"start", "end"});
            // A missing or non-text value becomes an empty string, which fails is_time and gives
            // the ordinary format message.
            auto part = [&](std::string_view k, std::string_view name) {
                auto it = w.find(k);
                std::string s =
                    it != w.end() && it->value().is_string() ? svc::trim(it->value().get_string()) : std::string();
                if (!is_time(s)) refuse(label + std::string(name), "格式为 HH:MM");
                return s;
            };
            // Braces evaluate left to right, so when both times are bad the start is reported.
            Window win{part("start", "开始"), part("end", "结束")};
            // Text comparison is enough for two "HH:MM" values. A window cannot cross midnight:
            // 22:00 to 02:00 is refused and has to be sent as two windows.
            if (win.end <= win.start) refuse(label + "结束", "须晚于开始时间");
            d.renovate_windows.push_back(win);
        }
    }
    return d;
}

StoreFields read_store_fields(const json::object& body, const Distribution& base,
                              const std::set<std::string, std::less<>>& extra) {
    // Names in `extra` are only let through; the caller reads them itself.
    refuse_unknown(body,
                   {"channelCode", "accountType", "storeName", "notes", "sellerPhone", "contactQq", "contactWechat",
                    "subAccountId", "loginAccount", "password", "enabled", "distribution"},
                   extra);
    StoreFields f;
    // A null reads as absent, so an update that wants to clear a text such as the notes must send
    // an empty string.
    auto get = [&](std::string_view k) -> const json::value* {
        auto it = body.find(k);
        return it == body.end() || it->value().is_null() ? nullptr : &it->value();
    };
    // An empty platform is refused rather than treated as absent.
    if (auto x = get("channelCode")) {
        auto s = text(*x, "平台");
        if (s.empty()) refuse("平台", "请选择平台");
        f.channel_code = s;
    }
    if (auto x = get("accountType")) {
        auto s = text(*x, "账号身份");
        if (s != "merchant" && s != "personal") refuse("账号身份", "取值无效");
        f.account_type = s;
    }
    if (auto x = get("storeName")) {
        auto s = text(*x, "店铺名称");
        // Counts characters, not bytes, so 50 Chinese characters fit.
        if (svc::utf8_length(s) > 50) refuse("店铺名称", "最多 50 个字");
        f.store_name = s;
    }
    // An empty account is accepted here; save_credentials then keeps the saved one.
    if (auto x = get("loginAccount")) {
        auto s = text(*x, "登录账号");
        if (svc::utf8_length(s) > 100) refuse("登录账号", "最多 100 个字符");
        f.login_account = s;
    }
    if (auto x = get("password")) {
        // Not trimmed, as spaces at either end may belong to the password.
        auto s = text(*x, "登录密码", false);
        if (svc::utf8_length(s) > 64) refuse("登录密码", "最多 64 个字符");
        f.password = s;
    }
    if (auto x = get("sellerPhone")) {
        auto s = text(*x, "联系手机号");
        // Empty is allowed and clears the number. The length is tested before the characters.
        bool ok = s.empty() || (s.size() >= 5 && s.size() <= 20 && std::all_of(s.begin(), s.end(), [](char c) {
                                    return is_digit(c) || c == '+' || c == '-';
                                }));
        if (!ok) refuse("联系手机号", "只能包含数字、加号或短横线，5 到 20 位");
        f.seller_phone = s;
    }
    if (auto x = get("contactQq")) {
        auto s = text(*x, "联系 QQ");
        // The size test guards s[0], and the first digit may not be 0: "10000" passes, "01234"
        // does not.
        bool ok = s.empty() || (s.size() >= 5 && s.size() <= 12 && s[0] >= '1' && s[0] <= '9' &&
                                std::all_of(s.begin(), s.end(), is_digit));
        if (!ok) refuse("联系 QQ", "须为 5 到 12 位数字");
        f.contact_qq = s;
    }
    if (auto x = get("contactWechat")) {
        auto s = text(*x, "联系微信");
        if (s.size() > 30 || !std::all_of(s.begin(), s.end(), is_word))
            refuse("联系微信", "只能包含字母、数字、下划线或短横线");
        // Empty clears the field, so only 1 to 4 characters are refused at this step.
        if (!s.empty() && s.size() < 5) refuse("联系微信", "5 到 30 位");
        f.contact_wechat = s;
    }
    // Checks the form of the id only, not whether such a sub-account exists.
    if (auto x = get("subAccountId")) {
        auto s = text(*x, "默认子账号");
        if (s.size() > 64 || !std::all_of(s.begin(), s.end(), is_word))
            refuse("默认子账号", "只能包含字母、数字、下划线或短横线");
        f.sub_account_id = s;
    }
    if (auto x = get("notes")) {
        auto s = text(*x, "备注");
        if (svc::utf8_length(s) > 1000) refuse("备注", "最多 1000 个字");
        f.notes = s;
    }
    if (auto x = get("enabled")) f.enabled = boolean(*x, "启用店铺");
    if (auto x = get("distribution")) f.distribution = read_distribution(*x, base);
    // Works only when the body names both platform and identity. For an update that sends the
    // identity alone, update_store repeats the check against the stored platform.
    if (f.channel_code && f.account_type && *f.account_type == "personal" && !offers_personal(*f.channel_code))
        refuse("账号身份", "该平台不支持个人身份");
    return f;
}

}  // namespace orv::stores
