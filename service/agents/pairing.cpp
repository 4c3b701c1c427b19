// Pairing a login machine with a user's own sign-in, device tokens, the
// device lists and revocation (by the machine, by an administrator, and
// automatically when the user may no longer use it).
//
// A token is 256 random bits in Base64url; only its SHA-256 is stored. The
// machine keeps the token; every channel and every device route checks it
// and the user's standing again.
#include "agents/agents.hpp"
#include "agents/channel.hpp"
#include "agents/devices.hpp"
#include "agents/presence.hpp"
#include "core/attempts.hpp"
#include "core/internal.hpp"
#include "core/rows.hpp"

#include <fmt/format.h>

#include <climits>
#include <iostream>

namespace orv::agents {

using svc::Ctx;
using svc::Reply;

namespace {

// The sign-in's counters and limits: a failed pairing counts as a failed
// sign-in of the name and of the address.
constexpr long long kNameLimit = 10;
// Both counters, the one per name and the one per address, run over this 15 minute window.
constexpr std::chrono::seconds kSignInWindow{15 * 60};
constexpr long long kAddressFreeFailures = 20;
// Each failure past the free ones adds one step: the 21st failure waits 250 ms, the 24th 1000 ms,
// and from the 32nd on the cap of 3000 ms holds.
constexpr std::chrono::milliseconds kAddressStep{250};
constexpr std::chrono::milliseconds kAddressMaxDelay{3000};
constexpr std::size_t kDeviceNameMax = 40;

// Writes no "=" padding, so the length follows from the input alone: the 32 bytes of a token give
// ten full groups (40 characters) and a rest of two bytes (3 characters), 43 in all.
std::string base64url(std::string_view raw) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::size_t i = 0;
    // The step through unsigned char matters where char is signed: a byte of 0x80 or above would
    // otherwise be sign-extended and spill ones into the bits of its neighbours.
    auto byte = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(raw[k])); };
    // Comparing i + 2 with the size, rather than i with size - 2, keeps inputs shorter than two
    // bytes from wrapping the unsigned arithmetic. After the loop, i stands at the first byte not
    // yet encoded.
    for (; i + 2 < raw.size(); i += 3) {
        unsigned v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
        for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
    }
    // One byte left: its 8 bits fill two characters, the second one padded with four zero bits.
    if (i + 1 == raw.size()) {
        unsigned v = byte(i) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
    } else if (i + 2 == raw.size()) {
        // Two bytes left: 16 bits fill three characters, so the shifts are 18, 12 and 6 and the
        // empty last sextet is not written.
        unsigned v = byte(i) << 16 | byte(i + 1) << 8;
        for (int s = 18; s >= 6; s -= 6) out += kAlphabet[(v >> s) & 63];
    }
    return out;
}

// The workspace the user picked. tenantId is optional because the platform has none; pair() reads
// it only when the kind is not "platform".
struct PairWorkspace {
    std::string kind;
    std::optional<std::string> tenantId;
    static svc::Rules body_rules() {
        return {{"kind", {.label = "工作台类型", .one_of = {"tenant", "platform"}}},
                {"tenantId", {.label = "租户", .max_chars = 64}}};
    }
};
// Boost.Describe makes only the listed members visible to code that reflects over the struct, so a
// new field has to be added here as well as above.
BOOST_DESCRIBE_STRUCT(PairWorkspace, (), (kind, tenantId))

struct PairBody {
    // Everything is optional at this level so that pair() can answer a missing name, password or
    // device name with its own message and code.
    std::optional<std::string> username, password, deviceName, os, version;
    std::optional<PairWorkspace> workspace;
    static svc::Rules body_rules() {
        return {{"username", {.label = "账号"}},
                {"password", {.label = "密码", .keep_spaces = true}},
                {"deviceName", {.label = "设备名称"}},
                {"os", {.label = "操作系统", .max_chars = 100}},
                {"version", {.label = "版本", .max_chars = 40}},
                {"workspace", {.label = "工作台"}}};
    }
};
BOOST_DESCRIBE_STRUCT(PairBody, (), (username, password, deviceName, os, version, workspace))

struct Eligible {
    // One workspace the user may pair for. actor_id is never left blank by a missing option value:
    // eligible_workspaces() falls back to the user's own id.
    Owner owner;
    std::string tenant_name, actor_id;
};

// Workspaces whose login machine the user may run: tenants in normal mode
// where the user holds platforms.view, and the platform with platform.agent.
std::vector<Eligible> eligible_workspaces(svc::Tx& tx, const std::string& user_id) {
    std::vector<Eligible> out;
    for (auto& o : svc::workspace_options(tx, user_id)) {
        // Tenants under maintenance are dropped before any rights are worked out, so they cannot
        // be paired and do not show up among the choices.
        if (o.mode == "maintenance") continue;
        // There is no signed-in session while pairing, so one is put together by hand for each
        // workspace. The identity is then computed as if the user had signed in there, and the
        // rights tested below are those of that workspace, not of the user in general.
        svc::SessionData s;
        s.user_id = user_id;
        s.workspace = o.workspace;
        s.tenant_id = o.tenant_id;
        s.actor_id = o.actor_id;
        auto st = svc::compute_identity(tx, s);
        if (!st->user_enabled || !st->workspace_allowed) continue;
        bool platform = o.workspace == "platform";
        if (!st->identity.can(platform ? "platform.agent" : "platforms.view")) continue;
        out.push_back({platform ? Owner::platform_owner() : Owner::tenant(o.tenant_id), o.tenant_name,
                       o.actor_id.empty() ? user_id : o.actor_id});
    }
    return out;
}

// tenantId is left out for the platform; pair() adds an explicit null where it lists choices.
json::object owner_json(const Eligible& e) {
    json::object o{{"kind", e.owner.kind}};
    if (!e.owner.platform()) o["tenantId"] = e.owner.tenant_id;
    o["tenantName"] = e.owner.platform() ? std::string("平台") : e.tenant_name;
    return o;
}

// Runs in a fixed order: check the input, count the attempt, verify the password, check the
// account, settle the workspace, then replace the old device and issue the token. The attempt
// counters use their own c.db() writes, while the device changes and the log entry share the
// request's c.tx().
Reply pair(Ctx& c) {
    auto in = c.read<PairBody>();
    // A missing field and an empty one become the same empty string, so one check below covers
    // both.
    std::string username = in.username.value_or("");
    std::string password = in.password.value_or("");
    std::string device_name = in.deviceName.value_or("");
    if (username.empty()) svc::bad_request("请输入账号", "USERNAME_REQUIRED");
    if (password.empty()) svc::bad_request("请输入密码", "PASSWORD_REQUIRED");
    if (device_name.empty()) svc::bad_request("请填写设备名称", "VALIDATION_FAILED");
    if (svc::utf8_length(device_name) > kDeviceNameMax)
        svc::bad_request(fmt::format("设备名称最多 {} 个字", kDeviceNameMax), "VALIDATION_FAILED");
    // Oversized input gets the same answer as a wrong password, before a counter is touched or a
    // hash computed. These limits are in bytes, unlike the device name's.
    if (username.size() > 64 || password.size() > 256)
        throw svc::ApiError(401, "INVALID_CREDENTIALS", "账号或密码错误");

    // The key is built from the name as sent, before the user is looked up, so names that do not
    // exist are counted like real ones.
    const std::string name_key = "sign-in-name:" + username;
    {
        std::chrono::seconds retry{};
        // The attempt is counted before the password is checked and taken back only on success, so
        // parallel guesses cannot all slip in ahead of the count. Once the limit is reached, even
        // the right password is refused until the window allows it.
        if (!c.db().write(
                [&](svc::Tx& tx) { return svc::reserve_attempt(tx, name_key, kNameLimit, kSignInWindow, &retry); })) {
            c.set_header("Retry-After", std::to_string(retry.count()));
            // Minutes are rounded up, so the text never tells the user to come back too early: 60
            // seconds give 1, 61 give 2. The header keeps the exact seconds.
            svc::too_many(fmt::format("登录失败次数过多，请 {} 分钟后再试", (retry.count() + 59) / 60));
        }
    }
    auto row = c.db().read([&](svc::Tx& tx) {
        return tx.query_one(
            "SELECT id, password_hash, enabled, must_change_credentials, display_name FROM users WHERE username = ?",
            {username});
    });
    bool ok = false;
    // An unknown name still goes through a password check, so that the response time does not tell
    // which names exist; ok stays false.
    if (!row)
        svc::password_dummy_verify(password);
    else
        ok = svc::password_verify(row->str(1), password);
    if (!ok) {
        // With LLONG_MAX as the limit the address is in practice never refused, only counted; the
        // count decides the delay below.
        auto failures = c.db().write([&](svc::Tx& tx) {
            auto s = svc::reserve_attempt(tx, "sign-in-address:" + c.ip(), LLONG_MAX, kSignInWindow);
            return s ? s->count : 0;
        });
        if (failures > kAddressFreeFailures)
            svc::delay_answer(std::min<std::chrono::milliseconds>(kAddressMaxDelay,
                                                                  kAddressStep * (failures - kAddressFreeFailures)));
        throw svc::ApiError(401, "INVALID_CREDENTIALS", "账号或密码错误");
    }
    // A correct password clears the name's counter even if the account checks below then refuse
    // the pairing.
    c.db().write([&](svc::Tx& tx) { svc::clear_attempts(tx, name_key); });
    // The state of the account is told only to someone who has just proved the password.
    if (!row->boolean(2)) svc::forbidden("账号已停用，请联系所属租户或超级管理员", "ACCOUNT_DISABLED");
    if (row->boolean(3)) svc::forbidden("请先在工作台修改初始账号和密码", "MUST_CHANGE_CREDENTIALS");
    const std::string user_id = row->str(0);
    const std::string user_name = row->str(4).empty() ? username : row->str(4);

    auto& tx = c.tx();
    auto eligible = eligible_workspaces(tx, user_id);
    if (eligible.empty()) svc::forbidden("该账号没有使用登录机的权限", "AGENT_NOT_ALLOWED");
    // Points into eligible, which must therefore not be changed or go away while chosen is in use.
    const Eligible* chosen = nullptr;
    if (in.workspace) {
        // The requested workspace only selects among the eligible ones; it never grants anything
        // by itself. No match ends in the same refusal as having no workspace at all.
        Owner want = in.workspace->kind == "platform" ? Owner::platform_owner()
                                                      : Owner::tenant(in.workspace->tenantId.value_or(""));
        for (auto& e : eligible)
            if (e.owner == want) chosen = &e;
        if (!chosen) svc::forbidden("该账号没有使用登录机的权限", "AGENT_NOT_ALLOWED");
    } else if (eligible.size() == 1) {
        chosen = &eligible.front();
    } else {
        // Several workspaces and no pick: the reply lists them instead of a token, and nothing
        // about this sign-in is kept. The client has to send the whole request again, password
        // included, with workspace filled in.
        json::array choices;
        for (auto& e : eligible) {
            json::object o = owner_json(e);
            if (e.owner.platform()) o["tenantId"] = nullptr;
            choices.push_back(std::move(o));
        }
        c.unchanged();
        return json::object{{"choices", std::move(choices)}};
    }

    // The same machine paired again replaces its earlier token.
    for (auto& r : tx.query(fmt::format("SELECT {} FROM agent_devices WHERE user_id = ? AND owner = ? AND "
                                        "device_name = ? AND revoked_at = ''",
                                        kDeviceColumns),
                            {user_id, chosen->owner.key(), device_name}))
        revoke_device(tx, device_from_row(r), "re-paired");

    // The plain token exists only in this call and its reply. A machine that loses it has to pair
    // again.
    std::string token = base64url(svc::random_bytes(32));
    // The hash is taken over the 43 character text, not the raw 32 bytes, so a check must hash the
    // token as the machine sends it.
    std::string device_id = svc::insert_row(tx, "agent_devices",
                                            {{"owner", chosen->owner.key()},
                                             {"tenant_id", chosen->owner.tenant_id},
                                             {"user_id", user_id},
                                             {"actor_id", chosen->actor_id},
                                             {"user_name", user_name},
                                             {"device_name", device_name},
                                             {"os", in.os.value_or("")},
                                             {"version", in.version.value_or("")},
                                             {"token_hash", svc::sha256_hex(token)}});
    svc::write_oplog(tx, chosen->owner.platform() ? "platform" : "tenant", chosen->owner.tenant_id, chosen->actor_id,
                     user_name, fmt::format("登录机配对 {}", device_name), "success", c.ip());
    return json::object{
        {"deviceId", device_id}, {"token", token}, {"owner", owner_json(*chosen)}, {"userName", user_name}};
}

// The machine's own "退出登录".
Reply unpair(Ctx& c) {
    // The route is public, so this token check is what guards it.
    auto d = authenticate_device(c);
    // The full row is loaded because revoke_device() and the log entry need more than the
    // authentication result is used for here, such as actor_id.
    auto dev = device_by_id(c.tx(), d.device_id);
    if (!dev) token_invalid();
    revoke_device(c.tx(), *dev, "unpaired");
    svc::write_oplog(c.tx(), d.owner.platform() ? "platform" : "tenant", d.owner.tenant_id, dev->actor_id, d.user_name,
                     fmt::format("登录机解除配对 {}", d.device_name), "success", c.ip());
    return Reply::no_content();
}

// Devices of an owner, newest first; revoked ones are not listed.
json::array device_list(svc::Tx& tx, const Owner& o) {
    // The agents row names the one device marked active for this owner; without a row active_id
    // stays empty.
    auto active = tx.query_one("SELECT device_id FROM agents WHERE owner = ?", {o.key()});
    std::string active_id = active ? active->str(0) : std::string();
    auto cutoff = online_cutoff();
    json::array items;
    // Column 12 is the subquery, which follows the columns of kDeviceColumns; changing that list
    // shifts this index. MAX yields NULL when no connection was seen since the cutoff, which is
    // read below as an empty string, meaning offline.
    for (auto& r : tx.query(fmt::format("SELECT {}, (SELECT MAX(c.last_seen_at) FROM agent_connections c WHERE "
                                        "c.device_id = d.id AND c.last_seen_at >= ?) FROM agent_devices d WHERE "
                                        "d.owner = ? AND d.revoked_at = '' ORDER BY d.created_at DESC, d.id DESC",
                                        kDeviceColumns),
                            {cutoff, o.key()})) {
        auto d = device_from_row(r);
        bool online = !r.str(12).empty();
        // lastSeenAt is the later of the connection's time and the device's own. They are compared
        // as strings, which relies on a timestamp format that sorts in time order.
        items.push_back(json::object{{"id", d.id},
                                     {"deviceName", d.device_name},
                                     {"userName", d.user_name},
                                     {"os", d.os},
                                     {"version", d.version},
                                     {"pairedAt", d.created_at},
                                     {"lastSeenAt", online && r.str(12) > d.last_seen_at ? r.str(12) : d.last_seen_at},
                                     {"online", online},
                                     {"active", d.id == active_id}});
    }
    return items;
}

Reply tenant_devices(Ctx& c) { return json::object{{"items", device_list(c.tx(), Owner::tenant(c.tenant()))}}; }
Reply platform_devices(Ctx& c) { return json::object{{"items", device_list(c.tx(), Owner::platform_owner())}}; }

// Shared by both delete routes. own_allowed turns on the stricter rule for tenants: without
// platforms.manage a user may remove only devices they paired themselves.
void remove_device(Ctx& c, const Owner& o, bool own_allowed) {
    auto d = device_by_id(c.tx(), c.param("id"));
    // An unknown id, another owner's device and one already revoked get the same answer, so ids of
    // other tenants cannot be probed.
    if (!d || d->owner_key != o.key() || !d->revoked_at.empty()) svc::not_found("登录机不存在或已解除配对");
    if (own_allowed && !c.can("platforms.manage") && d->user_id != c.identity().user_id) svc::forbidden();
    revoke_device(c.tx(), *d, "removed");
    c.oplog(fmt::format("解除登录机配对 {}（{}）", d->device_name, d->user_name));
}

Reply delete_tenant_device(Ctx& c) {
    remove_device(c, Owner::tenant(c.tenant()), true);
    return Reply::no_content();
}
Reply delete_platform_device(Ctx& c) {
    remove_device(c, Owner::platform_owner(), false);
    return Reply::no_content();
}

// Devices whose user may no longer use them (disabled or deleted, left the
// tenant, lost the key, tenant gone) are revoked; open channels notice it
// themselves within a minute.
void revoke_ineligible(svc::Database& db) {
    // The candidates are read in one go, then each is judged and revoked in a write of its own,
    // which keeps every write short and ties a revocation to its log entry.
    auto rows = db.read([](svc::Tx& tx) {
        return tx.query(fmt::format("SELECT {} FROM agent_devices WHERE revoked_at = ''", kDeviceColumns));
    });
    for (auto& r : rows) {
        auto d = device_from_row(r);
        db.write([&](svc::Tx& tx) {
            auto why = ineligible_reason(tx, d);
            // An empty reason means the user may still use the device; otherwise the reason is
            // stored with the revocation.
            if (why.empty()) return;
            revoke_device(tx, d, why);
            Owner o = d.owner();
            svc::write_oplog(tx, o.platform() ? "platform" : "tenant", o.tenant_id, "", "系统",
                             fmt::format("登录机配对失效 {}", d.device_name), "success", "");
        });
    }
}

}  // namespace

void register_pairing(svc::Area& a) {
    // Both agent routes are open to callers without a session: pair() checks the password itself
    // and unpair() the device token. The tenant delete route asks only for platforms.view, since
    // remove_device() makes the finer check.
    a.post("/agent/pair", pair).public_().encrypted().gate_exempt();
    a.post("/agent/unpair", unpair).public_();
    a.get("/agents/devices", tenant_devices).perm("platforms.view").tenant();
    a.del("/agents/devices/{id}", delete_tenant_device).perm("platforms.view").tenant();
    a.get("/saas/agent-devices", platform_devices).perm("platform.agent").platform();
    a.del("/saas/agent-devices/{id}", delete_platform_device).perm("platform.agent").platform();
    a.job("agents.revoke-ineligible-devices", std::chrono::seconds(60), revoke_ineligible);
}

}  // namespace orv::agents
