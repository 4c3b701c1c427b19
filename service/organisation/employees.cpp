// Employees: a tenant's staff. An employee is a user with a membership of the
// tenant; its id is the user id and its actorId. Managed by the tenant's
// administrator with users.manage.
//
// A user who also holds platform roles or belongs to other tenants is not the
// tenant's to take over: the tenant may change the employee record (name,
// department, recovery flag) but not the user's sign-in name, password,
// enabled flag, roles or avatar, and deleting only ends the membership.
#include "core/attempts.hpp"
#include "core/contract.gen.hpp"
#include "core/crypto.hpp"
#include "core/pictures.hpp"
#include "core/rows.hpp"
#include "organisation/organisation.hpp"

#include <algorithm>
#include <regex>

#include <fmt/format.h>

namespace orv::organisation {

using svc::bad_request;
using svc::Col;
using svc::Ctx;
using svc::Reply;
using svc::Tx;

namespace {

// One letter followed by 3 to 31 further characters gives the 4 to 32 of the error message: "ab-1"
// passes, while "a.b" is too short and "1abc" starts with a digit.
const std::regex kUsernameRe("^[A-Za-z][A-Za-z0-9_.-]{3,31}$");

// Lists the same columns in the same order as the first seven of kSelect; change the two together.
const svc::Columns kEmployee{{"id"},       {"name"},   {"department_id"},        {"can_recover", Col::boolean},
                             {"username"}, {"avatar"}, {"enabled", Col::boolean}};

// e.user_id is selected for the roles; it is not part of the answer.
const std::string kSelect =
    "SELECT e.id, e.name, e.department_id, e.can_recover, u.username, u.avatar, u.enabled, e.user_id "
    "FROM employees e JOIN users u ON u.id = e.user_id WHERE e.tenant_id = ? AND e.deleted = 0";

// Text taken as sent (passwords, picture data).
svc::Rule untrimmed(std::string label) {
    // Spaces at either end can be a real part of a password, so trimming would silently change
    // what the person typed.
    svc::Rule r;
    r.label = std::move(label);
    r.keep_spaces = true;
    return r;
}

// Used for both create and update, so required fields are checked in save_employee rather than by
// the rules. An absent field means no change. displayName is accepted but not used when saving,
// because the answer derives it from the name.
struct EmployeeBody {
    std::optional<std::string> id, name, displayName, departmentId, username, password, avatar;
    std::optional<bool> enabled, canRecover;
    std::optional<std::vector<std::string>> roles;
    static svc::Rules body_rules() {
        return {{"id", {.label = "员工标识"}},
                {"name", {.label = "员工姓名", .not_blank = true}},
                {"displayName", {.label = "显示名称"}},  // always the name
                {"departmentId", {.label = "所属部门"}},
                {"username", {.label = "登录账号"}},
                {"password", untrimmed("登录密码")},
                {"avatar", untrimmed("头像")},
                {"enabled", {.label = "启用状态"}},
                {"canRecover", {.label = "收号人员"}},
                {"roles", {.label = "角色"}}};
    }
};
// Boost.Describe sees only the members named here, so a new field must be added to this list as
// well as to the struct.
BOOST_DESCRIBE_STRUCT(EmployeeBody, (),
                      (id, name, displayName, departmentId, username, password, avatar, enabled, canRecover, roles))

std::vector<std::string> roles_of(Tx& tx, const std::string& tenant, const std::string& user_id) {
    std::vector<std::string> out;
    // The fixed order matters beyond display: save_employee compares this list element by element
    // with the sorted roles of the body.
    for (auto& r : tx.query("SELECT role_id FROM member_roles WHERE tenant_id = ? AND user_id = ? ORDER BY role_id",
                            {tenant, user_id}))
        out.push_back(r.str(0));
    return out;
}

// Needs a row of kSelect, because the roles are looked up through its user_id column. The result
// always has keys, which lets save_employee take an empty object to mean a new employee.
json::object employee_json(Tx& tx, const std::string& tenant, const svc::Row& r) {
    json::object o = kEmployee.to_json(r);
    o["displayName"] = o["name"];
    json::array roles;
    for (auto& role : roles_of(tx, tenant, r.str("user_id"))) roles.emplace_back(role);
    o["roles"] = std::move(roles);
    return o;
}

// Takes the filters of kSelect along, so an employee flagged as deleted, or one of another tenant,
// is answered as not found.
json::object find_employee(Ctx& c, const std::string& id) {
    auto r = c.tx().query_one(kSelect + " AND e.id = ?", {c.tenant(), id});
    if (!r) svc::not_found("员工不存在");
    return employee_json(c.tx(), c.tenant(), *r);
}

// Holds platform roles (or is the operator) or belongs to another tenant.
bool shared_user(Tx& tx, const std::string& tenant, const std::string& user_id) {
    return tx.query_one("SELECT 1 FROM users WHERE id = ? AND is_super_admin = 1", {user_id}) ||
           tx.query_one("SELECT 1 FROM user_platform_roles WHERE user_id = ?", {user_id}) ||
           tx.query_one("SELECT 1 FROM memberships WHERE user_id = ? AND tenant_id <> ?", {user_id, tenant});
}

// An additional condition on top of the users.manage permission of the routes: holding that
// permission without being an administrator is not enough.
void require_member_admin(Ctx& c) {
    if (!c.identity().is_admin) svc::forbidden();
}

// Checks the body and writes it; `before` is the employee's answer before the
// change (empty when creating).
void save_employee(Ctx& c, const std::string& id, const std::string& user_id, const EmployeeBody& b,
                   const json::object& before) {
    auto& tx = c.tx();
    const auto& tenant = c.tenant();
    bool create = before.empty();
    svc::Cells employee, user;

    // An empty password on update means keep the present one, so a form can send the field blank.
    // On create it is refused just like a missing one.
    if (b.password && !b.password->empty()) {
        svc::check_new_password(*b.password);
    } else if (create) {
        bad_request("请输入登录密码");
    }
    // Uploaded pictures come only through the person's own personal centre.
    if (b.avatar && !b.avatar->empty()) {
        // An empty avatar passes this check and later clears the stored picture.
        if (!b.avatar->starts_with("builtin:") || svc::avatar_refusal(*b.avatar))
            bad_request("员工头像只能选择内置头像 builtin:01 到 builtin:12", "INVALID_AVATAR");
    }
    if (b.name && svc::utf8_length(*b.name) > contract::kEmployeeNameMax)
        bad_request(fmt::format("员工姓名最多{}字", contract::kEmployeeNameMax));
    // Counts the entries as sent, before duplicates are dropped.
    if (b.roles && b.roles->size() > contract::kRolesPerMemberMax)
        bad_request(fmt::format("每位员工最多{}个角色", contract::kRolesPerMemberMax));
    if (create && !b.name) bad_request("请填写员工姓名");
    if (create && !b.username) bad_request("请输入登录账号");
    // On update the department may be left out but not emptied, so an employee cannot be left
    // without one.
    if ((create && !b.departmentId) || (b.departmentId && b.departmentId->empty())) bad_request("请选择所属部门");

    // What belongs to the user rather than to this tenant.
    bool shared = !create && shared_user(tx, tenant, user_id);
    // Compares values rather than the mere presence of fields, so a client may send the whole
    // record back with only the name or department edited. A non-empty password always counts as a
    // change, as there is no plain text to compare it with.
    if (shared) {
        auto roles = b.roles;
        if (roles) {
            // Puts the sent roles into the form roles_of returns: b, a, b becomes a, b, so neither
            // order nor repetition counts as a change. This works on a copy; b.roles keeps what
            // was sent.
            std::sort(roles->begin(), roles->end());
            roles->erase(std::unique(roles->begin(), roles->end()), roles->end());
        }
        bool changes_user = (b.password && !b.password->empty()) ||
                            (b.username && *b.username != before.at("username").as_string()) ||
                            (b.enabled && *b.enabled != before.at("enabled").as_bool()) ||
                            (b.avatar && *b.avatar != before.at("avatar").as_string()) ||
                            (roles && *roles != roles_of(tx, tenant, user_id));
        if (changes_user)
            svc::forbidden("该用户同时属于平台或其他租户，登录账号、密码、启用状态、角色和头像需在平台工作台维护",
                           "SHARED_USER");
    }

    // The name is held twice, on the employee and as the user's display name, and both are written
    // together.
    if (b.name) {
        employee.emplace_back("name", *b.name);
        user.emplace_back("display_name", *b.name);
    }
    if (b.departmentId) {
        // The tenant is part of the lookup, so a department id of another tenant is treated as not
        // existing.
        if (!tx.query_one("SELECT id FROM departments WHERE tenant_id = ? AND id = ?", {tenant, *b.departmentId}))
            bad_request("所属部门不存在");
        employee.emplace_back("department_id", *b.departmentId);
    }
    if (b.canRecover) employee.emplace_back("can_recover", *b.canRecover);
    if (b.username) {
        const auto& username = *b.username;
        if (username.empty()) bad_request("请输入登录账号");
        if (!std::regex_match(username, kUsernameRe))
            bad_request("4–32 位，字母开头，可含字母、数字和 . _ -", "INVALID_USERNAME");
        // Sign-in names are unique across all tenants, hence no tenant in the condition. Leaving
        // out the user's own row lets an unchanged name be sent again.
        if (tx.query_one("SELECT id FROM users WHERE username = ? AND id <> ?", {username, user_id}))
            svc::conflict("登录账号已存在", "USERNAME_TAKEN");
        user.emplace_back("username", username);
    }
    bool end_sessions = false;
    if (b.password && !b.password->empty()) {
        user.emplace_back("password_hash", svc::password_hash(*b.password));
        // A new password ends the sessions opened with the old one. A user just being created has
        // none to end.
        end_sessions = !create;
    }
    if (b.enabled) {
        user.emplace_back("enabled", *b.enabled);
        // Disabling also ends sessions, while sending enabled as true leaves the decision made for
        // the password untouched.
        end_sessions = end_sessions || !*b.enabled;
    }
    if (b.avatar) user.emplace_back("avatar", *b.avatar);
    if (b.roles) {
        // Must be read before the delete below, otherwise a disabled role the employee already
        // holds would look newly given and be refused.
        auto held = create ? std::vector<std::string>{} : roles_of(tx, tenant, user_id);
        // The sent list replaces the whole set: roles it does not name are removed, and an empty
        // list removes them all. Without a roles field nothing is touched.
        tx.exec("DELETE FROM member_roles WHERE tenant_id = ? AND user_id = ?", {tenant, user_id});
        for (const auto& rid : *b.roles) {
            auto role = tx.query_one("SELECT enabled FROM tenant_roles WHERE tenant_id = ? AND id = ?", {tenant, rid});
            if (!role) bad_request("所选角色不存在");
            // a disabled role stays with who holds it, but is never newly given
            if (!role->boolean(0) && std::find(held.begin(), held.end(), rid) == held.end())
                bad_request("所选角色已停用");
            // The conflict clause absorbs a role named twice in the body.
            tx.exec("INSERT INTO member_roles (tenant_id, user_id, role_id) VALUES (?, ?, ?) ON CONFLICT DO NOTHING",
                    {tenant, user_id, rid});
        }
    }
    // A shared user keeps its own record, the display name it has elsewhere included.
    if (shared) {
        // Real changes to the user were refused above, so what is dropped here is the display name
        // and values equal to the stored ones. The session flag is reset too, because repeating an
        // enabled value that is already false would have set it.
        user.clear();
        end_sessions = false;
    }
    svc::update_row(tx, "employees", {{"tenant_id", tenant}, {"id", id}}, std::move(employee), "员工不存在");
    svc::update_row(tx, "users", {{"id", user_id}}, std::move(user), "员工不存在");
    // Reaches the user's sessions in every workspace, as the condition names no tenant.
    if (end_sessions) tx.exec("DELETE FROM sessions WHERE user_id = ?", {user_id});
    c.invalidate_identities();
}

std::string who(const json::object& e) {
    return fmt::format("{}（{}）", std::string(e.at("name").as_string()), std::string(e.at("username").as_string()));
}

// Returns the complete list without paging, so the total is simply the number of items. Roles are
// fetched with a separate query for each employee.
Reply list_employees(Ctx& c) {
    auto& tx = c.tx();
    json::array items;
    for (auto& r : tx.query(kSelect + " ORDER BY e.created_at, e.id", {c.tenant()}))
        items.push_back(employee_json(tx, c.tenant(), r));
    auto n = static_cast<long long>(items.size());
    return svc::paged(std::move(items), n);
}

Reply create_employee(Ctx& c) {
    require_member_admin(c);
    auto b = c.read<EmployeeBody>();
    auto& tx = c.tx();
    const auto& tenant = c.tenant();
    // One id serves as user id, actor id and employee id.
    std::string id = svc::new_id();
    std::string now = svc::now_iso();
    // save_employee only updates the users and employees rows, so both must exist before it runs.
    // The placeholder name is distinct for each new user and is replaced there, since creating
    // requires a username; the empty hash is replaced likewise.
    svc::insert_row(tx, "users",
                    {{"id", id},
                     {"username", "pending-" + id},
                     {"password_hash", std::string()},
                     {"kind", std::string("employee")}});
    tx.exec("INSERT INTO memberships (user_id, tenant_id, is_admin, actor_id, created_at) VALUES (?, ?, 0, ?, ?)",
            {id, tenant, id, now});
    svc::insert_row(tx, "employees",
                    {{"tenant_id", tenant},
                     {"id", id},
                     {"user_id", id},
                     {"name", std::string()},
                     {"created_by", c.identity().actor_id}});
    // The empty object marks this as a create, which makes the password, name, username and
    // department mandatory.
    save_employee(c, id, id, b, {});
    auto out = find_employee(c, id);
    c.oplog("新增员工 " + who(out));
    return out;
}

Reply update_employee(Ctx& c) {
    require_member_admin(c);
    const auto& id = c.param("id");
    auto before = find_employee(c, id);
    auto b = c.read<EmployeeBody>();
    if (b.id && *b.id != id) bad_request("员工标识不可修改");
    // The user id is read from the row instead of being assumed equal to the employee id.
    // find_employee has already shown that the row exists, so the result is used without a check.
    auto row = c.tx().query_one("SELECT user_id FROM employees WHERE tenant_id = ? AND id = ?", {c.tenant(), id});
    save_employee(c, id, row->str(0), b, before);
    auto out = find_employee(c, id);
    c.oplog("修改员工 " + who(out));
    return out;
}

// Employees that may own records are kept (disabled and hidden), never erased.
// A shared user only loses this tenant: its membership, roles and the sessions
// in this tenant's workspace.
Reply delete_employee(Ctx& c) {
    require_member_admin(c);
    const auto& tenant = c.tenant();
    const auto& id = c.param("id");
    auto& tx = c.tx();
    // Must come before the row is flagged, because find_employee no longer sees deleted employees
    // and the log entry at the end needs the name and username.
    auto out = find_employee(c, id);
    std::string user_id =
        tx.query_one("SELECT user_id FROM employees WHERE tenant_id = ? AND id = ?", {tenant, id})->str(0);
    bool shared = shared_user(tx, tenant, user_id);
    // Only the flag is set; the row and its department stay, and the filter in kSelect hides it
    // from the list and from later changes.
    svc::update_row(tx, "employees", {{"tenant_id", tenant}, {"id", id}}, {{"deleted", true}}, "员工不存在");
    tx.exec("DELETE FROM memberships WHERE user_id = ? AND tenant_id = ?", {user_id, tenant});
    tx.exec("DELETE FROM member_roles WHERE user_id = ? AND tenant_id = ?", {user_id, tenant});
    if (shared) {
        // Sessions the user has in other workspaces go on.
        tx.exec("DELETE FROM sessions WHERE user_id = ? AND tenant_id = ?", {user_id, tenant});
    } else {
        // The users row remains, so its username still counts as taken when another employee is
        // created or renamed.
        tx.exec("UPDATE users SET enabled = 0 WHERE id = ?", {user_id});
        tx.exec("DELETE FROM sessions WHERE user_id = ?", {user_id});
    }
    c.invalidate_identities();
    c.oplog("删除员工 " + who(out));
    return Reply::no_content();
}

}  // namespace

// Reading is open to holders of any one of the listed permissions, while the three changing routes
// need users.manage and then pass through require_member_admin.
void register_employees(svc::Area& a) {
    a.get("/employees", list_employees).any(contract::strings(contract::kReadEmployees)).tenant();
    // bodies carry passwords: JWE only
    a.post("/employees", create_employee).perm("users.manage").tenant().encrypted();
    a.patch("/employees/{id}", update_employee).perm("users.manage").tenant().encrypted();
    a.del("/employees/{id}", delete_employee).perm("users.manage").tenant();
}

}  // namespace orv::organisation
