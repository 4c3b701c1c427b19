// Tenants administration: the list (built once per data version), creation with
// the first administrator, editing, and the first and second stage of deletion.
// The purge itself is a job (purge.cpp).
#include "core/attempts.hpp"
#include "core/contract.gen.hpp"
#include "core/crypto.hpp"
#include "core/internal.hpp"
#include "core/rows.hpp"
#include "core/tenant_state.hpp"
#include "core/tenants.hpp"
#include "operator/operator.hpp"

#include <mutex>
#include <regex>

#include <fmt/format.h>

namespace orv::operator_area {

using svc::bad_request;
using svc::Ctx;
using svc::Reply;
using svc::Tx;

namespace {

// Neither deleted nor in any stage of a purge. The text uses the alias t, so a query that appends
// it must name the tenants table t.
constexpr const char* kLiveTenant = "t.deleted_at IS NULL AND t.purge_state = ''";

// One letter plus 3 to 31 further characters gives the 4 to 32 that the error message in
// create_tenant_route states.
const std::regex kSignInNameRe("^[A-Za-z][A-Za-z0-9_.-]{3,31}$");

// Text that doesn't parse, or parses to something other than an array, is answered as an empty
// array, so one bad row can't fail a whole list.
json::value json_array_text(const std::string& text) {
    boost::system::error_code ec;
    auto v = json::parse(text, ec);
    if (ec || !v.is_array()) return json::array();
    return v;
}

// The columns of a tenant record, alias t; the first administrator's sign-in name last.
const std::string kRecordSelect =
    "SELECT t.id, t.name, t.code, t.enabled, t.customer_service_open, t.binding_code, t.permissions_all, "
    "t.permissions, (SELECT u.username FROM memberships m JOIN users u ON u.id = m.user_id "
    "WHERE m.tenant_id = t.id AND m.is_admin = 1 ORDER BY m.created_at, m.user_id LIMIT 1), "
    "t.deleted_at, t.deleted_by_name FROM tenants t ";

// Reads columns by position, in the order of kRecordSelect. A column added or moved there must be
// matched here.
json::object record_json(const svc::Row& r, bool deleted = false) {
    json::object o;
    o["id"] = r.str(0);
    o["name"] = r.str(1);
    o["code"] = r.str(2);
    o["enabled"] = r.boolean(3);
    o["customerService"] = r.boolean(4);
    o["bindingCode"] = r.str(5);
    // The field is left out when the tenant has all permissions. A reader must therefore tell a
    // missing list (everything) from an empty one (nothing listed).
    if (!r.boolean(6)) o["permissions"] = json_array_text(r.str(7));
    o["loginUsername"] = r.str(8);
    o["isSuperAdmin"] = false;
    if (deleted) {
        o["deletedAt"] = r.str(9);
        o["deletedBy"] = r.str(10);
    }
    return o;
}

// A missing row counts as version 0, which still differs from the -1 of an unfilled cache.
long long list_version(Tx& tx) {
    auto r = tx.query_one("SELECT version FROM operator_state WHERE name = 'tenants'");
    return r ? r->i64(0) : 0;
}

// The serialised answer of GET /saas/tenants and the data version it was built at.
struct ListCache {
    // Guards both fields below; they change together, so the text always belongs to the version
    // next to it.
    std::mutex mu;
    // No list has been built yet.
    long long version = -1;
    // The text is never altered once built, only replaced. A request that built one keeps its own
    // reference and can answer from it after the lock is released.
    std::shared_ptr<const std::string> text;
};
ListCache g_list;

Reply list_tenants(Ctx& c) {
    auto& tx = c.tx();
    // Read before the rows. If tenants change in between, newer rows are at worst filed under an
    // older number and rebuilt on the next request; the other order could file old rows under a
    // new number and keep serving them.
    long long v = list_version(tx);
    {
        // Held only to compare and answer, not while the query runs. Two requests may thus build
        // the same list at once, which the version check further down settles.
        std::lock_guard lk(g_list.mu);
        if (g_list.version == v && g_list.text) return Reply::json_text(200, *g_list.text);
    }
    json::array items;
    for (auto& r : tx.query(kRecordSelect + "WHERE " + kLiveTenant + " ORDER BY t.created_at DESC, t.id DESC"))
        items.push_back(record_json(r));
    json::object o;
    o["items"] = std::move(items);
    auto text = std::make_shared<const std::string>(json::serialize(o));
    {
        std::lock_guard lk(g_list.mu);
        // A slower builder of an older version never replaces a newer text.
        if (v >= g_list.version) {
            // With version 8 cached, a builder that started at 7 leaves the cache alone and still
            // answers its own caller with the text it built.
            g_list.version = v;
            g_list.text = text;
        }
    }
    return Reply::json_text(200, *text);
}

Reply list_deleted(Ctx& c) {
    json::array items;
    // Queried afresh each time, without the cache. Tenants whose purge has been requested are no
    // longer listed, since their purge_state is not empty.
    for (auto& r : c.tx().query(
             kRecordSelect + "WHERE t.deleted_at IS NOT NULL AND t.purge_state = '' ORDER BY t.deleted_at DESC, t.id"))
        items.push_back(record_json(r, true));
    json::object o;
    o["items"] = std::move(items);
    return o;
}

// Deleted tenants are answered with 404 as well. update_tenant calls this after writing, on the
// same transaction, so its answer shows the new values.
json::object find_record(Tx& tx, const std::string& id) {
    auto r = tx.query_one(kRecordSelect + "WHERE t.id = ? AND " + kLiveTenant, {id});
    if (!r) svc::not_found("租户不存在");
    return record_json(*r);
}

// A missing name and an empty one get the same message. Creation and editing both go through here,
// so the two can't drift apart in what they accept.
std::string tenant_name(const std::optional<std::string>& name) {
    std::string n = name.value_or("");
    if (n.empty()) bad_request("请输入租户名称");
    if (svc::utf8_length(n) > contract::kTenantNameMax)
        bad_request(fmt::format("租户名称最多{}字", contract::kTenantNameMax));
    return n;
}

// Every field is optional so that create_tenant_route can tell what was not sent, and answer with
// its own message or fill in a default.
struct NewTenantBody {
    std::optional<std::string> name;
    std::optional<bool> enabled, customerService;
    std::optional<std::string> loginUsername, loginPassword;
    // The password keeps its spaces because they are part of what the user chose, and its length
    // is checked as sent.
    static svc::Rules body_rules() {
        return {{"name", {.label = "租户名称"}},
                {"enabled", {.label = "启用"}},
                {"customerService", {.label = "客服系统"}},
                {"loginUsername", {.label = "登录账号"}},
                {"loginPassword", {.label = "登录密码", .keep_spaces = true}}};
    }
};
// Lists the members for reflection. A new field has to be named here as well as in the struct and
// in body_rules.
BOOST_DESCRIBE_STRUCT(NewTenantBody, (), (name, enabled, customerService, loginUsername, loginPassword))

Reply create_tenant_route(Ctx& c) {
    auto b = c.read<NewTenantBody>();
    svc::NewTenant t;
    t.name = tenant_name(b.name);
    std::string username = b.loginUsername.value_or("");
    if (username.empty()) bad_request("请输入登录账号");
    if (!std::regex_match(username, kSignInNameRe))
        bad_request("账号需为 4–32 位，字母开头，可含字母、数字和 . _ -", "INVALID_USERNAME");
    std::string password = b.loginPassword.value_or("");
    if (password.empty()) bad_request("请输入登录密码");
    // size() counts bytes, not characters: a Chinese character in UTF-8 usually takes three of
    // them.
    if (password.size() < contract::kPasswordBytesMin || password.size() > contract::kPasswordBytesMax)
        bad_request(fmt::format("密码需为 {}–{} 字节", contract::kPasswordBytesMin, contract::kPasswordBytesMax));
    // A new tenant starts enabled, with customer service closed, unless the body sets these.
    t.enabled = b.enabled.value_or(true);
    t.customer_service = b.customerService.value_or(false);
    // The company profile starts with the tenant's name, and below the administrator's display
    // name starts as the sign-in name.
    t.company_name = t.name;
    t.admin_username = username;
    t.admin_display_name = username;
    // Only the hash is passed on to create_tenant; the password itself goes no further than this
    // function.
    t.admin_password_hash = svc::password_hash(password);
    t.admin_must_change_credentials = false;
    auto& tx = c.tx();
    auto created = svc::create_tenant(tx, t);
    c.oplog(fmt::format("新增租户 {}（{}）", t.name, created.code));
    json::object o;
    o["id"] = created.tenant_id;
    o["code"] = created.code;
    return Reply::created(std::move(o));
}

struct TenantUpdateBody {
    std::optional<std::string> name;
    bool enabled = true;
    bool customerService = false;
    static svc::Rules body_rules() {
        return {{"name", {.label = "租户名称"}},
                {"enabled", {.label = "启用"}},
                {"customerService", {.label = "客服系统"}}};
    }
};
BOOST_DESCRIBE_STRUCT(TenantUpdateBody, (), (name, enabled, customerService))

Reply update_tenant(Ctx& c) {
    auto b = c.read<TenantUpdateBody>();
    std::string name = tenant_name(b.name);
    auto& tx = c.tx();
    const std::string& id = c.param("id");
    // The alias t looks needless here but is required by kLiveTenant.
    auto cur = tx.query_one(
        "SELECT name, code, enabled, customer_service_open FROM tenants t WHERE id = ? AND " + std::string(kLiveTenant),
        {id});
    if (!cur) svc::not_found("租户不存在");
    // Serves two ends: an empty list means there is nothing to save, and a filled one becomes the
    // text of the log entry.
    std::vector<std::string> changes;
    if (cur->str(0) != name) changes.push_back(fmt::format("名称 {} → {}", cur->str(0), name));
    bool was_enabled = cur->boolean(2), was_open = cur->boolean(3);
    if (was_enabled != b.enabled) changes.push_back(b.enabled ? "启用" : "停用");
    if (was_open != b.customerService) changes.push_back(b.customerService ? "开通客服系统" : "关闭客服系统");
    // Sending the current values back writes no row, runs no hooks and leaves no log entry; the
    // caller still gets the record.
    if (changes.empty()) {
        c.unchanged();
        return find_record(tx, id);
    }
    svc::update_row(tx, "tenants", {{"id", id}},
                    {{"name", name}, {"enabled", b.enabled}, {"customer_service_open", b.customerService}},
                    "租户不存在");
    c.invalidate_identities();
    // Hooks run only when the switch really flips, not on a rename, and on the same transaction as
    // the row update.
    if (was_enabled != b.enabled)
        svc::run_tenant_change_hooks(tx, id,
                                     b.enabled ? svc::Area::TenantEvent::enabled : svc::Area::TenantEvent::disabled);
    // Only the step from open to closed drops events. Disabling the tenant while customer service
    // stays open doesn't come through here.
    if (was_open && !b.customerService) drop_pending_events(tx, id);
    std::string joined;
    // The separator goes before every entry but the first, so a rename from A to B together with
    // disabling reads "名称 A → B，停用".
    for (auto& s : changes) joined += (joined.empty() ? "" : "，") + s;
    c.oplog(fmt::format("修改租户 {}（{}）：{}", name, cur->str(1), joined));
    return find_record(tx, id);
}

// Both fields are taken as typed. confirm trims the name itself before comparing; the password is
// verified with every space it has.
struct ConfirmBody {
    std::optional<std::string> confirmName, password;
    static svc::Rules body_rules() {
        return {{"confirmName", {.label = "租户名称", .keep_spaces = true}},
                {"password", {.label = "当前登录密码", .keep_spaces = true}}};
    }
};
BOOST_DESCRIBE_STRUCT(ConfirmBody, (), (confirmName, password))

constexpr long long kPasswordFailures = 5;
// Passed with kPasswordFailures to reserve_attempt: five attempts within 15 minutes.
constexpr std::chrono::minutes kPasswordWindow{15};

std::string trim(std::string_view s) {
    auto ws = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return std::string(s);
}

// The stored name and code as read by confirm, kept for the log entries.
struct Target {
    std::string name, code;
};

// The checks both stages share, in order: the tenant is in the wanted stage (else
// 404, or 409 for a purge of an active tenant), the typed name matches exactly,
// and the password is the acting user's own. A wrong password is recorded in a
// transaction of its own and limited per acting user; the answer is 400, never
// 401 (which would sign the operator out). Runs before the request's
// transaction is opened.
Target confirm(Ctx& c, bool purge) {
    auto b = c.read<ConfirmBody>();
    const std::string id = c.param("id");
    const auto& me = c.identity();
    auto t = c.db().read([&](Tx& tx) {
        return tx.query_one("SELECT name, code, deleted_at, purge_state FROM tenants WHERE id = ?", {id});
    });
    // A tenant with a purge already requested is treated as missing in both stages, so neither can
    // be started on it again.
    if (!t || !t->str(3).empty()) svc::not_found("租户不存在");
    // Column 2 is deleted_at. Purging needs it set, and the line below needs it unset for
    // deletion, so deleting a tenant twice is answered with 404.
    if (purge && t->null(2)) svc::conflict("请先删除租户", "NOT_DELETED");
    if (!purge && !t->null(2)) svc::not_found("租户不存在");
    Target out{t->str(0), t->str(1)};
    // Blanks around the typed name are forgiven, letter case is not: " Acme " matches a tenant
    // called Acme, "acme" doesn't.
    if (trim(b.confirmName.value_or("")) != out.name) bad_request("租户名称不一致", "NAME_MISMATCH");
    std::string password = b.password.value_or("");
    if (password.empty()) bad_request("请输入当前登录密码");
    // The key holds the user and not the tenant, so failures on different tenants, and in both
    // stages, add up to one count.
    const std::string key = "tenant-delete-password:" + me.user_id;
    std::chrono::seconds retry{};
    // The slot is taken before the password is looked at. Counting only after a failed check would
    // let parallel requests all get past the limit together. A wrong name or an empty password has
    // already been refused above and costs no slot.
    auto slot =
        c.db().write([&](Tx& tx) { return svc::reserve_attempt(tx, key, kPasswordFailures, kPasswordWindow, &retry); });
    if (!slot) {
        c.set_header("Retry-After", std::to_string(retry.count()));
        // Adding 59 before dividing rounds up to whole minutes: 60 seconds gives 1, 61 gives 2.
        // The header above carries the exact seconds.
        svc::too_many(fmt::format("密码错误次数过多，请 {} 分钟后再试", (retry.count() + 59) / 60));
    }
    // The hash is read now rather than taken from the identity. If the user's row is gone, the
    // case is handled like a wrong password.
    auto hash =
        c.db().read([&](Tx& tx) { return tx.query_one("SELECT password_hash FROM users WHERE id = ?", {me.user_id}); });
    if (!hash || !svc::password_verify(hash->str(0), password)) {
        // Written apart from the request, so the entry remains although the request itself ends in
        // an error. The slot is not given back on this path, and that is what makes the failure
        // count.
        c.db().write([&](Tx& tx) {
            svc::write_oplog(tx, "platform", "", me.actor_id, me.display_name.empty() ? me.username : me.display_name,
                             fmt::format("{}租户 {}（{}）：密码错误", purge ? "彻底删除" : "删除", out.name, out.code),
                             "failure", c.ip());
        });
        bad_request("当前登录密码不正确", "WRONG_PASSWORD");
    }
    // A correct password returns its slot, so successful confirmations don't eat into the
    // allowance.
    c.db().write([&](Tx& tx) { svc::release_attempt(tx, *slot); });
    return out;
}

std::string display_name(const svc::Identity& me) { return me.display_name.empty() ? me.username : me.display_name; }

Reply delete_tenant(Ctx& c) {
    // Has to come before c.tx(), because confirm does its own reads and writes through c.db().
    auto target = confirm(c, false);
    const std::string& id = c.param("id");
    const auto& me = c.identity();
    auto& tx = c.tx();
    std::string now = svc::now_iso();
    // The stage is tested again in the WHERE clause, since another request may have deleted the
    // tenant after confirm looked. In that case no row changes and the answer is 404.
    if (tx.exec("UPDATE tenants SET deleted_at = ?, deleted_by = ?, deleted_by_name = ?, updated_at = ? "
                "WHERE id = ? AND deleted_at IS NULL AND purge_state = ''",
                {now, me.actor_id, display_name(me), now, id}) == 0)
        svc::not_found("租户不存在");
    // Operators who entered the tenant without being members go back to the
    // platform workspace; every other session in it ends.
    tx.exec(
        "UPDATE sessions SET workspace = 'platform', tenant_id = '', actor_id = user_id WHERE tenant_id = ? AND "
        "actor_id LIKE 'op-%' AND user_id NOT IN (SELECT user_id FROM memberships WHERE tenant_id = ?)",
        {id, id});
    // Must follow the update above. The operators' sessions have lost this tenant_id by now and
    // survive; in the other order they would be deleted too.
    tx.exec("DELETE FROM sessions WHERE tenant_id = ?", {id});
    // Ends the members' sessions outside this tenant as well, when nothing is left for them to
    // sign in to: no other live tenant, no platform role, not a super administrator. Someone who
    // also belongs to a live tenant B keeps the session there; someone whose only other tenant is
    // deleted loses theirs.
    tx.exec(
        "DELETE FROM sessions WHERE user_id IN (SELECT m.user_id FROM memberships m WHERE m.tenant_id = ? AND "
        "NOT EXISTS (SELECT 1 FROM memberships o JOIN tenants t ON t.id = o.tenant_id WHERE o.user_id = m.user_id "
        "AND o.tenant_id <> ? AND t.deleted_at IS NULL AND t.purge_state = '') AND NOT EXISTS (SELECT 1 FROM "
        "user_platform_roles r WHERE r.user_id = m.user_id) AND NOT EXISTS (SELECT 1 FROM users u WHERE u.id = "
        "m.user_id AND u.is_super_admin = 1))",
        {id, id});
    c.invalidate_identities();
    // Runs on the request's transaction, after the tenant is marked deleted and its sessions are
    // gone, so hooks see that state.
    svc::run_tenant_change_hooks(tx, id, svc::Area::TenantEvent::deleted);
    drop_pending_events(tx, id);
    c.oplog(fmt::format("删除租户 {}（{}）", target.name, target.code));
    return Reply::no_content();
}

Reply purge_tenant(Ctx& c) {
    auto target = confirm(c, true);
    const std::string& id = c.param("id");
    const auto& me = c.identity();
    auto& tx = c.tx();
    std::string now = svc::now_iso();
    // Only marks the row as queued and removes no data. The conditions repeat those of confirm, so
    // of two simultaneous requests one changes the row and the other gets 404.
    if (tx.exec("UPDATE tenants SET purge_state = 'queued', purge_requested_at = ?, purge_requested_by = ?, "
                "updated_at = ? WHERE id = ? AND deleted_at IS NOT NULL AND purge_state = ''",
                {now, me.actor_id, now, id}) == 0)
        svc::not_found("租户不存在");
    c.invalidate_identities();
    c.oplog(fmt::format("彻底删除租户 {}（{}）", target.name, target.code));
    return Reply::no_content();
}

}  // namespace

// Both deletion stages ask for a permission of their own: being allowed to create and edit tenants
// is not enough to delete them. The four routes that take a body are also the ones marked
// encrypted.
void register_tenants(svc::Area& a) {
    a.get("/saas/tenants", list_tenants).perm("platform.tenants.view").platform();
    a.get("/saas/tenants/deleted", list_deleted).perm("platform.tenants.view").platform();
    a.post("/saas/tenants", create_tenant_route).perm("platform.tenants.manage").platform().encrypted();
    a.patch("/saas/tenants/{id}", update_tenant).perm("platform.tenants.manage").platform().encrypted();
    a.post("/saas/tenants/{id}/delete", delete_tenant).perm("platform.tenants.delete").platform().encrypted();
    a.post("/saas/tenants/{id}/purge", purge_tenant).perm("platform.tenants.delete").platform().encrypted();
    // Tenants made before binding codes existed get theirs at start.
    a.job("operator.binding-codes", std::chrono::hours(24), [](svc::Database& db) { svc::fill_binding_codes(db); });
}

}  // namespace orv::operator_area
