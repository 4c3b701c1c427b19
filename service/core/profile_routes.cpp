// Platform profile (public and operator views) and public registration.
#include "core/attempts.hpp"
#include "core/internal.hpp"
#include "core/permissions.hpp"
#include "core/tenants.hpp"

#include <iostream>
#include <regex>

#include <sodium.h>

#include <fmt/format.h>

namespace orv::svc {

namespace {

// Used when no profile is stored and again when the stored name is empty, so callers of
// load_profile always get a non-empty name.
const char* kDefaultName = "Orvane号商工作台";

// Builds a full set of defaults first and lays the stored JSON over it, so the result has the same
// seven fields whatever the settings row holds. A missing row, text that does not parse and a
// value that is no object all leave the defaults as they are.
json::object load_profile(Tx& tx) {
    json::object p;
    p["name"] = kDefaultName;
    for (const char* k : {"phone", "wechat", "email", "hours", "icp"}) p[k] = "";
    p["registrationOpen"] = false;
    auto r = tx.query_one("SELECT value FROM settings WHERE key = 'platform_profile'");
    if (r) {
        boost::system::error_code ec;
        auto v = json::parse(r->str(0), ec);
        if (!ec && v.is_object()) {
            // A stored value counts only when the defaults have that key and the JSON kind is the
            // same: "registrationOpen": "yes" is skipped and stays false. register_tenant relies
            // on this when it calls as_bool.
            for (auto& kv : v.as_object())
                if (p.contains(kv.key()) && kv.value().kind() == p[kv.key()].kind()) p[kv.key()] = kv.value();
        }
    }
    if (p["name"].as_string().empty()) p["name"] = kDefaultName;
    return p;
}

// Every field load_profile returns goes to callers who have not signed in, so a setting meant for
// operators only must not be added to its defaults.
Reply public_profile(Ctx& c) {
    return c.db().read([&](Tx& tx) { return load_profile(tx); });
}

Reply get_profile(Ctx& c) { return load_profile(c.tx()); }

// Empty, or something, "@", something, with no blank anywhere.
const std::regex kEmailRe(R"(^\S[^\s@]*@\S+$)");

struct ProfileBody {
    std::optional<std::string> name, phone, wechat, email, hours, icp;
    std::optional<bool> registrationOpen;
    static Rules body_rules() {
        return {{"name", {.label = "平台名称"}},
                {"phone", {.label = "联系电话"}},
                {"wechat", {.label = "客服微信"}},
                {"email", {.label = "联系邮箱"}},
                {"hours", {.label = "服务时间"}},
                {"icp", {.label = "备案号"}},
                {"registrationOpen", {.label = "开放注册"}}};
    }
};
// Boost.Describe shows reflecting code only the members listed here; a field added to the struct
// has to be added to this list too.
BOOST_DESCRIBE_STRUCT(ProfileBody, (), (name, phone, wechat, email, hours, icp, registrationOpen))

std::string limited(const std::optional<std::string>& v, std::string_view label, std::size_t max) {
    // An absent value becomes empty text and passes. The limit is on utf8_length, not on size():
    // 30 common Chinese characters take 90 bytes in UTF-8 and still fit a limit of 30.
    std::string s = v.value_or("");
    if (utf8_length(s) > max) bad_request(fmt::format("{}最多{}字", label, max));
    return s;
}

// Replaces the whole profile instead of patching it: a field left out of the body is stored as
// empty text, and a missing registrationOpen closes registration. Only the name is required.
Reply put_profile(Ctx& c) {
    auto in = c.read<ProfileBody>();
    json::object p;
    std::string name = limited(in.name, "平台名称", 30);
    if (name.empty()) bad_request("请输入平台名称");
    p["name"] = name;
    p["phone"] = limited(in.phone, "联系电话", 30);
    p["wechat"] = limited(in.wechat, "客服微信", 50);
    std::string email = limited(in.email, "联系邮箱", 100);
    // An empty address is let through before the pattern is tried, because kEmailRe needs at least
    // one character on each side of the "@" and would refuse it.
    if (!email.empty() && !std::regex_match(email, kEmailRe)) bad_request("邮箱格式无效");
    p["email"] = email;
    p["hours"] = limited(in.hours, "服务时间", 50);
    p["icp"] = limited(in.icp, "备案号", 50);
    p["registrationOpen"] = in.registrationOpen.value_or(false);
    auto& tx = c.tx();
    std::string value = json::serialize(p);
    // The row may not exist until the first save, so an update that touched nothing is followed by
    // an insert. Both run in the request's transaction, which the pipeline commits after the
    // handler returns.
    if (tx.exec("UPDATE settings SET value = ? WHERE key = 'platform_profile'", {value}) == 0)
        tx.exec("INSERT INTO settings (key, value) VALUES ('platform_profile', ?)", {value});
    // In strict mode check_oplog answers 500 to a successful write that left no operation-log row,
    // and the change is rolled back.
    c.oplog("修改平台资料");
    return load_profile(tx);
}

// Eleven digits without separators or country code: a 1, then 3 to 9, then nine more. A number
// starting with 12 is refused.
const std::regex kPhoneRe("^1[3-9][0-9]{9}$");
// One letter and 3 to 31 further characters give the 4 to 32 stated in register_tenant's message;
// change the two together.
const std::regex kUsernameRe("^[A-Za-z][A-Za-z0-9_.-]{3,31}$");

// The registration form's own messages are kept, so the fields are checked here.
struct RegisterBody {
    std::optional<std::string> companyName, contactName, phone, username, password;
    static Rules body_rules() {
        return {{"companyName", {.label = "公司名称"}},
                {"contactName", {.label = "联系人"}},
                {"phone", {.label = "手机号"}},
                {"username", {.label = "账号"}},
                {"password", {.label = "密码", .keep_spaces = true}}};
    }
};
BOOST_DESCRIBE_STRUCT(RegisterBody, (), (companyName, contactName, phone, username, password))

Reply register_tenant(Ctx& c) {
    // The switch is read before the form, so a closed platform answers REGISTRATION_CLOSED
    // whatever the fields contain.
    bool open = c.db().read([&](Tx& tx) { return load_profile(tx)["registrationOpen"].as_bool(); });
    if (!open) forbidden("平台暂未开放注册", "REGISTRATION_CLOSED");
    auto in = c.read<RegisterBody>();
    std::string company = in.companyName.value_or("");
    if (company.empty()) bad_request("请输入公司名称");
    if (utf8_length(company) > 50) bad_request("公司名称最多 50 字");
    std::string contact = in.contactName.value_or("");
    if (contact.empty()) bad_request("请输入联系人");
    if (utf8_length(contact) > 20) bad_request("联系人最多 20 字");
    std::string phone = in.phone.value_or("");
    if (!std::regex_match(phone, kPhoneRe)) bad_request("请输入 11 位手机号");
    std::string username = in.username.value_or("");
    if (!std::regex_match(username, kUsernameRe))
        bad_request("4–32 位，字母开头，可含字母、数字和 . _ -", "INVALID_USERNAME");
    std::string password = in.password.value_or("");
    // The form checks end here, before a slot is reserved, so a mistyped form does not use up the
    // address's limit.
    check_new_password(password);
    // The address's slot is taken before the work and given back when the work
    // fails, so the limit counts registrations that happened and concurrent
    // requests can never pass more than the limit.
    std::chrono::seconds retry{};
    auto slot = c.db().write([&](Tx& tx) {
        return reserve_attempt(tx, "register-address:" + c.ip(), app().cfg.registration_limit, std::chrono::hours(1),
                               &retry);
    });
    if (!slot) {
        // Set before too_many throws, since failure() copies the extra headers onto the error
        // answer.
        c.set_header("Retry-After", std::to_string(retry.count()));
        too_many("注册过于频繁，请稍后再试");
    }
    try {
        NewTenant t;
        t.name = company;
        t.company_name = company;
        t.contact = contact;
        t.phone = phone;
        t.admin_username = username;
        // Hashed before the write transaction opens, so the hashing does not lengthen it, yet
        // inside the try, so a failure here also returns the slot.
        t.admin_password_hash = password_hash(password);
        t.admin_display_name = contact;
        t.admin_must_change_credentials = false;
        // Its own transaction (not the request's), so that a failed commit is
        // seen here and gives the slot back as well.
        c.db().write([&](Tx& tx) {
            // The tenant and its log row share one transaction, so neither is stored without the
            // other. A public route resolves no session, so the new administrator is passed
            // explicitly as the actor.
            auto created = create_tenant(tx, t);
            write_oplog(tx, "tenant", created.tenant_id, created.admin_user_id, username,
                        fmt::format("自助注册租户 {}（{}）", company, created.code), "success", c.ip());
        });
    } catch (...) {
        // A failed release is only logged; letting it escape would hide the error that made the
        // registration fail.
        try {
            c.db().write([&](Tx& tx) { release_attempt(tx, *slot); });
        } catch (const std::exception& e) {
            std::cerr << "registration slot release failed: " << e.what() << "\n";
        }
        // Rethrows the registration's own error, such as USERNAME_TAKEN, for failure() to turn
        // into the answer.
        throw;
    }
    return Reply::no_content();
}

// Lenient by design of its checks: broken JSON or a value that is no array gives an empty list,
// and other elements are dropped, so ["a", 1, "b"] yields a and b.
std::vector<std::string> json_string_array(const std::string& text) {
    std::vector<std::string> out;
    boost::system::error_code ec;
    auto v = json::parse(text, ec);
    if (ec || !v.is_array()) return out;
    for (auto& e : v.as_array())
        if (e.is_string()) out.emplace_back(e.as_string());
    return out;
}

}  // namespace

// A missing setting starts from all tenant keys, but a stored value that cannot be read starts
// from an empty list, so damage to the row does not widen the defaults.
std::vector<std::string> tenant_admin_defaults(Tx& tx) {
    auto r = tx.query_one("SELECT value FROM settings WHERE key = 'tenant_admin_defaults'");
    if (!r) return perm::normalise_tenant_set(perm::tenant_keys(), true);
    return perm::normalise_tenant_set(json_string_array(r->str(0)), true);
}

std::string new_binding_code() {
    // 0, 1, I, L and O are left out, which leaves 31 characters. If the set changes, the bound 248
    // below must become the largest multiple of the new length that is at most 256. Byte 40 gives
    // index 9, "B"; byte 250 is drawn again.
    static constexpr std::string_view kAlphabet = "23456789ABCDEFGHJKMNPQRSTUVWXYZ";
    std::string out;
    while (out.size() < 12) {
        unsigned char b = 0;
        randombytes_buf(&b, 1);
        // 31 letters: take bytes below 248 (8 × 31) so that every letter is equally likely.
        if (b < 248) out.push_back(kAlphabet[b % kAlphabet.size()]);
    }
    return out;
}

// Looks through the caller's transaction, so codes given out earlier in the same batch are seen as
// taken.
std::string unused_binding_code(Tx& tx) {
    for (;;) {
        auto code = new_binding_code();
        if (!tx.query_one("SELECT 1 FROM tenants WHERE binding_code = ?", {code})) return code;
    }
}

// Each batch commits by itself, and filled rows no longer match the query, so an interrupted run
// can simply be started again.
void fill_binding_codes(Database& db) {
    for (;;) {
        bool more = db.write([&](Tx& tx) {
            auto rows = tx.query("SELECT id FROM tenants WHERE binding_code IS NULL OR binding_code = '' LIMIT 200");
            for (auto& r : rows)
                tx.exec("UPDATE tenants SET binding_code = ? WHERE id = ?", {unused_binding_code(tx), r.str(0)});
            // A full batch means there may be more: 450 tenants take passes of 200, 200 and 50,
            // while exactly 400 take a third, empty pass.
            return rows.size() == 200;
        });
        if (!more) return;
    }
}

// Writes everything through the caller's transaction and leaves the commit to the caller. The
// password must already be hashed, and the text fields are stored without further checks.
CreatedTenant create_tenant(Tx& tx, const NewTenant& t) {
    if (tx.query_one("SELECT id FROM users WHERE username = ?", {t.admin_username}))
        conflict("登录账号已存在", "USERNAME_TAKEN");
    CreatedTenant out;
    std::string now = now_iso();
    out.tenant_id = new_id();
    // Six digits is a minimum width: 42 becomes T000042 and 1000000 becomes T1000000.
    out.code = fmt::format("T{:06}", next_sequence(tx, "tenant_code"));
    out.admin_user_id = new_id();
    auto T = tenant_admin_defaults(tx);
    tx.exec(
        "INSERT INTO tenants (id, code, name, enabled, mode, permissions_all, permissions, company_name, company_contact, "
        "company_phone, customer_service_open, binding_code, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, 'normal', 0, ?, ?, ?, ?, ?, ?, ?, ?)",
        {out.tenant_id, out.code, t.name, t.enabled, json::serialize(json::value_from(T)), t.company_name, t.contact,
         t.phone, t.customer_service, unused_binding_code(tx), now, now});
    tx.exec(
        "INSERT INTO users (id, username, password_hash, display_name, phone, enabled, must_change_credentials, "
        "is_super_admin, kind, created_at, updated_at) VALUES (?, ?, ?, ?, ?, 1, ?, 0, 'tenant_admin', ?, ?)",
        {out.admin_user_id, t.admin_username, t.admin_password_hash, t.admin_display_name, t.phone,
         t.admin_must_change_credentials, now, now});
    // The administrator is recorded as the actor of their own membership, whoever called
    // create_tenant.
    tx.exec("INSERT INTO memberships (user_id, tenant_id, is_admin, actor_id, created_at) VALUES (?, ?, 1, ?, ?)",
            {out.admin_user_id, out.tenant_id, out.admin_user_id, now});
    // One tenant role per enabled preset.
    if (auto r = tx.query_one("SELECT value FROM settings WHERE key = 'tenant_role_defaults'")) {
        // Presets that cannot be parsed do not stop the creation; the tenant then starts without
        // preset roles.
        boost::system::error_code ec;
        auto v = json::parse(r->str(0), ec);
        if (!ec && v.is_array()) {
            long long order = 0;
            for (auto& e : v.as_array()) {
                if (!e.is_object()) continue;
                auto& o = e.as_object();
                auto enabled = o.if_contains("enabled");
                // Only an explicit false disables a preset; a missing or non-boolean "enabled"
                // counts as enabled.
                if (enabled && enabled->is_bool() && !enabled->as_bool()) continue;
                auto id = o.if_contains("id");
                auto name = o.if_contains("name");
                if (!id || !id->is_string() || !name || !name->is_string()) continue;
                std::vector<std::string> keys;
                // A preset without a permission list still becomes a role, starting from an empty
                // list.
                if (auto p = o.if_contains("permissions"); p && p->is_array())
                    for (auto& k : p->as_array())
                        if (k.is_string()) keys.emplace_back(k.as_string());
                keys = perm::normalise_tenant_set(keys, false);
                std::string description;
                if (auto d = o.if_contains("description"); d && d->is_string()) description = d->as_string();
                // Counted after the skips, so the order has no gaps: with the second of three
                // presets disabled, the others get 1 and 2.
                ++order;
                tx.exec(
                    "INSERT INTO tenant_roles (id, tenant_id, role_key, name, description, sort_order, enabled, "
                    "permissions, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, 1, ?, ?, ?)",
                    {new_id(), out.tenant_id, std::string(id->as_string()), std::string(name->as_string()), description,
                     order, json::serialize(json::value_from(keys)), now, now});
            }
        }
    }
    // Called with the same transaction as the inserts, after the last of them, because
    // resolve_session may otherwise reuse identities cached under the current epoch.
    invalidate_identities(tx);
    return out;
}

void register_profile_routes(Area& a) {
    a.get("/public/platform-profile", public_profile).public_();
    a.get("/saas/platform-profile", get_profile).perm("platform.settings.view").platform();
    a.put("/saas/platform-profile", put_profile).perm("platform.settings.manage").platform();
    // The form carries a password, so take_body accepts it only as application/jose and decrypts
    // it before the handler runs.
    a.post("/public/register", register_tenant).public_().encrypted();
}

}  // namespace orv::svc
