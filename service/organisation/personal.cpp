// The personal centre of every signed-in user, in either workspace: profile,
// avatar and the list of their sign-in devices (read from their sessions).
// The own password change is POST /auth/password of the core.
#include "core/crypto.hpp"
#include "core/picture.hpp"
#include "core/rows.hpp"
#include "organisation/organisation.hpp"

#include <chrono>
#include <regex>

#include <fmt/format.h>

namespace orv::organisation {

using svc::bad_request;
using svc::Ctx;
using svc::Reply;

namespace {

// "Chrome/126.0.1" -> "126" (the digits after the token), "" when absent.
std::string major_after(std::string_view ua, std::string_view token) {
    // Uses the first occurrence of the token and stops at the first character that is not a digit.
    // A token with no digit right after it gives the same empty result as a missing one.
    auto at = ua.find(token);
    if (at == std::string_view::npos) return {};
    std::string out;
    for (auto i = at + token.size(); i < ua.size() && std::isdigit(static_cast<unsigned char>(ua[i])); ++i)
        out += ua[i];
    return out;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

}  // namespace

// Browser and system are worked out separately, so one can be known while the other stays empty.
UserAgent read_user_agent(std::string_view ua) {
    UserAgent out;
    auto named = [&](std::string_view name, std::string_view token) {
        auto v = major_after(ua, token);
        if (v.empty()) return false;
        out.browser = fmt::format("{} {}", name, v);
        return true;
    };
    // The order matters because browsers also carry the tokens of others: Edge on the desktop
    // sends Chrome/ as well as Edg/, and Chrome sends Safari/. The chain stops at the first match.
    // Safari comes last and takes its number from Version/, since the one after Safari/ is the
    // engine build.
    named("Edge", "Edg/") || named("Edge", "EdgiOS/") || named("Edge", "EdgA/") || named("Firefox", "Firefox/") ||
        named("Firefox", "FxiOS/") || named("Chrome", "CriOS/") || named("Chrome", "Chrome/") ||
        (contains(ua, "Safari/") && named("Safari", "Version/"));
    // Android agents usually contain Linux too, and iPhone agents contain "like Mac OS X", so the
    // narrower names have to be tested before the wider ones.
    if (contains(ua, "Windows"))
        out.os = "Windows";
    else if (contains(ua, "Android"))
        out.os = "Android";
    else if (contains(ua, "iPhone") || contains(ua, "iPad") || contains(ua, "iPod"))
        out.os = "iOS";
    else if (contains(ua, "Macintosh") || contains(ua, "Mac OS X"))
        out.os = "macOS";
    else if (contains(ua, "Linux") || contains(ua, "X11"))
        out.os = "Linux";
    return out;
}

namespace {

constexpr unsigned kAvatarSide = 128;
const std::regex kEmailRe(R"(^[^\s@]+@[^\s@]+\.[^\s@]+$)");

// Also the answer to a profile change, so it reads the stored row rather than echoing the body.
json::object profile_of(Ctx& c) {
    const auto& me = c.identity();
    auto& tx = c.tx();
    auto u = tx.query_one("SELECT username, display_name, email, phone, avatar FROM users WHERE id = ?", {me.user_id});
    if (!u) svc::not_found("用户不存在");
    json::object o;
    o["username"] = u->str(0);
    o["displayName"] = u->str(1);
    o["email"] = u->str(2);
    o["phone"] = u->str(3);
    o["avatar"] = u->str(4);
    // A user with several memberships is shown the tenant joined first; one with none gets an
    // empty name.
    auto t = tx.query_one(
        "SELECT t.name FROM memberships m JOIN tenants t ON t.id = m.tenant_id WHERE m.user_id = ? "
        "ORDER BY m.created_at LIMIT 1",
        {me.user_id});
    o["tenantName"] = t ? t->str(0) : std::string();
    return o;
}

// Plain strings rather than optionals, because the three fields are replaced together: an empty
// email or phone overwrites the stored one.
struct ProfileBody {
    std::string displayName, email, phone;
    static svc::Rules body_rules() {
        return {{"displayName", {.label = "显示名称"}}, {"email", {.label = "邮箱"}}, {"phone", {.label = "联系电话"}}};
    }
};
BOOST_DESCRIBE_STRUCT(ProfileBody, (), (displayName, email, phone))

struct AvatarBody {
    std::string data;
    static svc::Rules body_rules() {
        svc::Rule r;
        r.label = "头像";
        r.keep_spaces = true;
        return {{"data", r}};
    }
};
BOOST_DESCRIBE_STRUCT(AvatarBody, (), (data))

Reply get_profile(Ctx& c) { return profile_of(c); }

Reply put_profile(Ctx& c) {
    auto b = c.read<ProfileBody>();
    if (b.displayName.empty()) bad_request("请输入显示名称");
    if (svc::utf8_length(b.displayName) > 80) bad_request("显示名称最多80字");
    // Email is optional, so the pattern applies only to a non-empty value. Its limit counts bytes,
    // while the name and phone limits count characters.
    if (!b.email.empty() && (b.email.size() > 254 || !std::regex_match(b.email, kEmailRe)))
        bad_request("请输入有效的邮箱地址");
    if (svc::utf8_length(b.phone) > 32) bad_request("联系电话最多32字");
    const auto& me = c.identity();
    auto& tx = c.tx();
    svc::update_row(tx, "users", {{"id", me.user_id}},
                    {{"display_name", b.displayName}, {"email", b.email}, {"phone", b.phone}}, "用户不存在");
    // an employee's name is the person's display name
    tx.exec("UPDATE employees SET name = ?, updated_at = ? WHERE user_id = ? AND deleted = 0",
            {b.displayName, svc::now_iso(), me.user_id});
    c.invalidate_identities();
    c.oplog("修改个人资料");
    return profile_of(c);
}

// The range test compares text, which alone would let "0a" through because it sorts between "01"
// and "12"; the digit tests refuse it. "builtin:" has 8 characters, so the full length must be 10.
bool builtin_avatar(std::string_view v) {
    if (!v.starts_with("builtin:") || v.size() != 10) return false;
    auto n = v.substr(8);
    return n >= "01" && n <= "12" && std::isdigit(static_cast<unsigned char>(n[0])) &&
           std::isdigit(static_cast<unsigned char>(n[1]));
}

Reply put_avatar(Ctx& c) {
    auto b = c.read<AvatarBody>();
    std::string avatar;
    // A built-in avatar is stored by its name. An uploaded one is decoded, made square and encoded
    // again, so the stored text comes from the processed image and not from the request.
    if (builtin_avatar(b.data)) {
        avatar = b.data;
    } else if (b.data.starts_with("data:")) {
        auto d = svc::picture::decode_data_url(b.data);
        avatar = svc::picture::data_url(svc::picture::square(d.image, kAvatarSide), d.format);
    } else {
        bad_request(std::string(svc::picture::kWrongFile), "INVALID_AVATAR");
    }
    svc::update_row(c.tx(), "users", {{"id", c.identity().user_id}}, {{"avatar", avatar}}, "用户不存在");
    c.invalidate_identities();
    c.oplog("更换头像");
    json::object o;
    o["avatar"] = avatar;
    return o;
}

Reply delete_avatar(Ctx& c) {
    // An empty string stands for no avatar, the same value the answer carries.
    svc::update_row(c.tx(), "users", {{"id", c.identity().user_id}}, {{"avatar", std::string()}}, "用户不存在");
    c.invalidate_identities();
    c.oplog("移除头像");
    json::object o;
    o["avatar"] = "";
    return o;
}

Reply list_devices(Ctx& c) {
    const auto& me = c.identity();
    auto now = std::chrono::system_clock::now();
    // A device counts as online when it was last seen within five minutes. The times are compared
    // as text, which follows time order only while they share one ISO format in UTC.
    auto online_since = svc::iso_utc(now - std::chrono::minutes(5));
    json::array items;
    for (auto& r : c.tx().query("SELECT id, client, ip, user_agent, created_at, last_seen_at FROM sessions "
                                "WHERE user_id = ? AND expires_at > ? ORDER BY last_seen_at DESC, created_at DESC",
                                {me.user_id, svc::now_iso()})) {
        auto ua = read_user_agent(r.str(3));
        json::object o;
        // The answer carries a shortened hash in place of the session id, so the list does not
        // reveal the id itself. The same session gets the same value on each call.
        o["id"] = svc::sha256_hex("device:" + r.str(0)).substr(0, 16);
        // Any stored client other than desktop is reported as web.
        o["client"] = r.str(1) == "desktop" ? "desktop" : "web";
        o["browser"] = ua.browser;
        o["os"] = ua.os;
        o["ip"] = r.str(2);
        o["loginAt"] = r.str(4);
        o["lastActiveAt"] = r.str(5);
        o["online"] = r.str(5) >= online_since;
        o["current"] = r.str(0) == c.session_id();
        items.push_back(std::move(o));
    }
    json::object out;
    out["items"] = std::move(items);
    return out;
}

}  // namespace

// These routes name no permission and no workspace. Each handler takes the user id from the
// signed-in identity, not from the path or body, so a person reaches only their own data.
void register_personal(svc::Area& a) {
    a.get("/auth/profile", get_profile);
    a.put("/auth/profile", put_profile);
    a.put("/auth/avatar", put_avatar);
    a.del("/auth/avatar", delete_avatar);
    a.get("/auth/devices", list_devices);
}

}  // namespace orv::organisation
