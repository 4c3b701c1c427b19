// Tenant reference-data collections: departments, employees and the business
// dictionary. (Games and game servers belong to the catalogue area.)
#include "core/attempts.hpp"
#include "core/contract.gen.hpp"
#include "core/internal.hpp"
#include "core/permissions.hpp"
#include "core/pictures.hpp"

#include <regex>

#include <fmt/format.h>

namespace orv::svc {

namespace {

// Each table is keyed by (tenant_id, id), so the same id may exist under two tenants and every
// lookup has to name both. There are no foreign keys: parent_id, department_id and user_id are
// kept valid by the handlers below. An empty parent_id means a top-level department. Employees and
// dictionary items carry a deleted flag and keep their rows, while departments have none and are
// really removed.
const char* kSchema = R"SQL(
CREATE TABLE departments (
  tenant_id TEXT NOT NULL,
  id TEXT NOT NULL,
  name TEXT NOT NULL,
  parent_id TEXT NOT NULL DEFAULT '',
  sort_order BIGINT NOT NULL DEFAULT 0,
  enabled INTEGER NOT NULL DEFAULT 1,
  created_by TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (tenant_id, id)
);
CREATE TABLE employees (
  tenant_id TEXT NOT NULL,
  id TEXT NOT NULL,
  user_id TEXT NOT NULL,
  name TEXT NOT NULL,
  department_id TEXT NOT NULL DEFAULT '',
  can_recover INTEGER NOT NULL DEFAULT 0,
  deleted INTEGER NOT NULL DEFAULT 0,
  created_by TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (tenant_id, id)
);
CREATE TABLE dictionary_items (
  tenant_id TEXT NOT NULL,
  id TEXT NOT NULL,
  type TEXT NOT NULL,
  label TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1,
  deleted INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (tenant_id, id)
);
CREATE INDEX dictionary_items_type ON dictionary_items (tenant_id, type)
)SQL";

// Used by the list filter, create and update alike, so all three accept the same set of types.
bool is_dictionary_type(std::string_view type) { return contract::contains(contract::kDictionaryTypes, type); }
// One leading letter plus 3 to 31 more characters gives the 4 to 32 quoted in the error text:
// "ab_1" passes, "a.b" is too short and "1abc" starts wrongly.
const std::regex kUsernameRe("^[A-Za-z][A-Za-z0-9_.-]{3,31}$");

// Trims before testing, so a value of blanks counts as missing, and returns the trimmed text. The
// limit is inclusive and measured by utf8_length rather than by the byte size of the string.
// Callers use the result without another check, which relies on bad_request not returning.
std::string required_text(const JsonIn& in, const char* field, const char* label, std::size_t max) {
    std::string v = trim(in.opt_str(field).value_or(""));
    if (v.empty()) bad_request(fmt::format("请输入{}", label));
    if (utf8_length(v) > max) bad_request(fmt::format("{}最多 {} 字", label, max));
    return v;
}

// ------------------------------------------------------------------ departments

json::object department_json(const Row& r) {
    // Reads by position, so this order must match kDeptCols. A column added to one has to be added
    // at the same place in the other.
    json::object o;
    o["id"] = r.str(0);
    o["name"] = r.str(1);
    o["parentId"] = r.str(2);
    o["sortOrder"] = r.i64(3);
    o["enabled"] = r.boolean(4);
    return o;
}

const char* kDeptCols = "id, name, parent_id, sort_order, enabled";

// Doubles as the existence check for update and delete: an id belonging to another tenant gives
// the same not-found answer as an unknown one.
json::object load_department(Tx& tx, const std::string& tenant, const std::string& id) {
    auto r = tx.query_one(fmt::format("SELECT {} FROM departments WHERE tenant_id = ? AND id = ?", kDeptCols), {tenant, id});
    if (!r) not_found("部门不存在");
    return department_json(*r);
}

// True when `candidate` is `id` or lies below it.
bool is_descendant(Tx& tx, const std::string& tenant, const std::string& id, std::string candidate) {
    // Climbs from candidate towards the root, one query per level. With A above B above C, asking
    // whether C is below A visits C, then B, then A, and returns true. An empty parent ends the
    // climb at a top-level department; the depth cap ends it even if the stored parents form a
    // loop.
    for (int depth = 0; depth < 1000 && !candidate.empty(); ++depth) {
        // Tested before the first step up, so a department counts as its own descendant and cannot
        // be made its own parent.
        if (candidate == id) return true;
        auto r = tx.query_one("SELECT parent_id FROM departments WHERE tenant_id = ? AND id = ?", {tenant, candidate});
        // A parent id without a row ends the chain, and id was not met on the way.
        if (!r) return false;
        candidate = r->str(0);
    }
    return false;
}

// Returns a flat list, with the hierarchy present only through parentId. The id breaks ties
// between equal sort_order values, so the order stays the same from call to call.
Reply list_departments(Ctx& c) {
    const auto& tenant = c.tenant();
    json::array items;
    for (auto& r : c.tx().query(fmt::format("SELECT {} FROM departments WHERE tenant_id = ? ORDER BY sort_order, id", kDeptCols),
                                {tenant}))
        items.push_back(department_json(r));
    // Counted before the move, because the size of a moved-from array can no longer be relied on.
    auto n = static_cast<long long>(items.size());
    return paged(std::move(items), n);
}

// Works purely through UPDATEs, so the row must already exist; create_department inserts it first.
// With create set, name and parent are processed even if absent from the body; otherwise only the
// fields sent are touched. Checks and writes alternate, so a rejection can come after some UPDATEs
// have already run in c.tx().
void save_department(Ctx& c, const std::string& tenant, const std::string& id, const JsonIn& in, bool create) {
    auto& tx = c.tx();
    std::string name;
    // A name that is sent but blank is refused here, so an empty name further down can only mean
    // that none was sent.
    if (create || in.has("name")) name = required_text(in, "name", "部门名称", contract::kDepartmentNameMax);
    if (create || in.has("parentId")) {
        // An empty parentId skips both checks and is stored as it is, which turns the department
        // into a top-level one.
        std::string parent = trim(in.opt_str("parentId").value_or(""));
        if (!parent.empty()) {
            if (!tx.query_one("SELECT id FROM departments WHERE tenant_id = ? AND id = ?", {tenant, parent}))
                bad_request("上级部门不存在");
            // Keeps the hierarchy free of loops: with A above B, moving A under B is refused
            // because B's chain leads back to A. A new department has nothing below it yet, so
            // creation skips the walk.
            if (!create && is_descendant(tx, tenant, id, parent)) bad_request("上级部门不能是本部门或其下级部门");
        }
        tx.exec("UPDATE departments SET parent_id = ? WHERE tenant_id = ? AND id = ?", {parent, tenant, id});
    }
    if (!name.empty()) tx.exec("UPDATE departments SET name = ? WHERE tenant_id = ? AND id = ?", {name, tenant, id});
    if (auto e = in.opt_bool("enabled"))
        tx.exec("UPDATE departments SET enabled = ? WHERE tenant_id = ? AND id = ?", {*e, tenant, id});
    if (auto s = in.opt_int("sortOrder")) {
        // Both ends are allowed, so 0 and 1000000000 are valid.
        if (*s < 0 || *s > 1'000'000'000) bad_request("排序值需在 0 到 1000000000 之间");
        tx.exec("UPDATE departments SET sort_order = ? WHERE tenant_id = ? AND id = ?", {*s, tenant, id});
    }
    // Runs for every save, even if the body held no field to change.
    tx.exec("UPDATE departments SET updated_at = ? WHERE tenant_id = ? AND id = ?", {now_iso(), tenant, id});
}

// A body may repeat the id: update_department compares it with the path, and create_department
// generates its own and does not read it.
const std::initializer_list<std::string_view> kDeptFields = {"id", "name", "parentId", "sortOrder", "enabled"};

Reply create_department(Ctx& c) {
    const auto& tenant = c.tenant();
    JsonIn in(c.body(), kDeptFields);
    std::string id = new_id();
    std::string now = now_iso();
    // The row goes in first with an empty name because save_department only updates. The name is
    // mandatory on creation, so the empty one is replaced or the request is rejected.
    c.tx().exec("INSERT INTO departments (tenant_id, id, name, created_by, created_at, updated_at) VALUES (?, ?, '', ?, ?, ?)",
                {tenant, id, c.identity().actor_id, now, now});
    save_department(c, tenant, id, in, true);
    // Read back so that the reply carries stored values, including column defaults such as
    // sort_order 0 for fields the body left out.
    auto out = load_department(c.tx(), tenant, id);
    c.oplog(fmt::format("新增部门 {}", std::string(out["name"].as_string())));
    return out;
}

Reply update_department(Ctx& c) {
    const auto& tenant = c.tenant();
    const auto& id = c.param("id");
    // Called only for its not-found error. Without it, the UPDATEs in save_department would simply
    // match no row for an unknown id.
    load_department(c.tx(), tenant, id);
    JsonIn in(c.body(), kDeptFields);
    if (auto bid = in.opt_str("id"); bid && *bid != id) bad_request("部门标识不可修改");
    save_department(c, tenant, id, in, false);
    auto out = load_department(c.tx(), tenant, id);
    c.oplog(fmt::format("修改部门 {}", std::string(out["name"].as_string())));
    return out;
}

Reply delete_department(Ctx& c) {
    const auto& tenant = c.tenant();
    const auto& id = c.param("id");
    // Loaded before the DELETE because the log entry below still needs the name.
    auto d = load_department(c.tx(), tenant, id);
    auto& tx = c.tx();
    // Direct children are enough to test, since anything deeper hangs on one of them. Employees
    // already marked deleted do not block the removal, so their kept rows may go on holding this
    // department's id.
    if (tx.query_one("SELECT id FROM departments WHERE tenant_id = ? AND parent_id = ?", {tenant, id}) ||
        tx.query_one("SELECT id FROM employees WHERE tenant_id = ? AND department_id = ? AND deleted = 0", {tenant, id}))
        conflict("该部门下仍有下级部门或员工，请先调整或停用", "IN_USE");
    tx.exec("DELETE FROM departments WHERE tenant_id = ? AND id = ?", {tenant, id});
    c.oplog(fmt::format("删除部门 {}", std::string(d["name"].as_string())));
    return Reply::no_content();
}

// ------------------------------------------------------------------ employees

const char* kEmpSelect =
    "SELECT e.id, e.name, e.department_id, e.can_recover, u.username, u.avatar, u.enabled, e.user_id "
    "FROM employees e JOIN users u ON u.id = e.user_id WHERE e.tenant_id = ? AND e.deleted = 0";

// Expects the column order of kEmpSelect. The enabled flag, login name and avatar come from the
// users row, not from employees. Column 7, the user id, serves to look up the roles and is not
// returned. This costs one extra query per employee, also when listing.
json::object employee_json(Tx& tx, const std::string& tenant, const Row& r) {
    json::object o;
    o["id"] = r.str(0);
    o["name"] = r.str(1);
    o["displayName"] = r.str(1);
    o["departmentId"] = r.str(2);
    o["canRecover"] = r.boolean(3);
    o["username"] = r.str(4);
    o["avatar"] = r.str(5);
    o["enabled"] = r.boolean(6);
    json::array roles;
    for (auto& rr : tx.query("SELECT role_id FROM member_roles WHERE tenant_id = ? AND user_id = ? ORDER BY role_id",
                             {tenant, r.str(7)}))
        roles.emplace_back(rr.str(0));
    o["roles"] = std::move(roles);
    return o;
}

json::object load_employee(Tx& tx, const std::string& tenant, const std::string& id) {
    // Appending works because kEmpSelect ends inside its WHERE clause; the tenant fills its
    // placeholder first, then the id.
    auto r = tx.query_one(std::string(kEmpSelect) + " AND e.id = ?", {tenant, id});
    if (!r) not_found("员工不存在");
    return employee_json(tx, tenant, *r);
}

// Deleted employees are already filtered out by kEmpSelect. The rest come oldest first, with the
// id deciding between equal creation times.
Reply list_employees(Ctx& c) {
    const auto& tenant = c.tenant();
    auto& tx = c.tx();
    json::array items;
    for (auto& r : tx.query(std::string(kEmpSelect) + " ORDER BY e.created_at, e.id", {tenant}))
        items.push_back(employee_json(tx, tenant, r));
    auto n = static_cast<long long>(items.size());
    return paged(std::move(items), n);
}

void require_member_admin(Ctx& c) {
    // Stricter than the route's own permission: holding users.manage through a role is not enough,
    // the caller must also be an admin.
    if (!c.identity().is_admin || !c.can("users.manage")) forbidden();
}

// Covers every key that employee_json returns, so a client can send back an object it received.
// The password is accepted but never returned.
const std::initializer_list<std::string_view> kEmpFields = {"id",    "name",  "displayName", "enabled", "departmentId",
                                                            "username", "password", "roles", "avatar", "canRecover"};

// Writes one person across two tables: employees, scoped by tenant, and users, addressed by
// user_id alone. The caller must therefore have tied user_id to this tenant beforehand. The rows
// must exist already. On creation the name, department, login name and password are all mandatory;
// on update an absent field keeps its value.
void save_employee(Ctx& c, const std::string& tenant, const std::string& id, const std::string& user_id, const JsonIn& in,
                   bool create) {
    auto& tx = c.tx();
    std::string now = now_iso();
    if (create || in.has("name")) {
        std::string name = required_text(in, "name", "员工姓名", contract::kEmployeeNameMax);
        tx.exec("UPDATE employees SET name = ? WHERE tenant_id = ? AND id = ?", {name, tenant, id});
        // The name is stored twice, so both copies are written together to stay equal.
        tx.exec("UPDATE users SET display_name = ? WHERE id = ?", {name, user_id});
    }
    if (create || in.has("departmentId")) {
        std::string dep = trim(in.opt_str("departmentId").value_or(""));
        if (dep.empty()) bad_request("请选择所属部门");
        if (!tx.query_one("SELECT id FROM departments WHERE tenant_id = ? AND id = ?", {tenant, dep})) bad_request("所属部门不存在");
        tx.exec("UPDATE employees SET department_id = ? WHERE tenant_id = ? AND id = ?", {dep, tenant, id});
    }
    if (create || in.has("username")) {
        std::string username = trim(in.opt_str("username").value_or(""));
        if (username.empty()) bad_request("请输入登录账号");
        if (!std::regex_match(username, kUsernameRe)) bad_request("4–32 位，字母开头，可含字母、数字和 . _ -", "INVALID_USERNAME");
        // The search spans all tenants because users has no tenant column here. Leaving out the
        // user's own row lets an update resend an unchanged login name without a conflict.
        if (tx.query_one("SELECT id FROM users WHERE username = ? AND id <> ?", {username, user_id}))
            conflict("登录账号已存在", "USERNAME_TAKEN");
        tx.exec("UPDATE users SET username = ? WHERE id = ?", {username, user_id});
    }
    // Not trimmed, unlike the other text fields, so surrounding blanks stay part of the password.
    // On update an empty one means to keep the current password.
    std::string password = in.opt_str("password").value_or("");
    if (create && password.empty()) bad_request("请输入登录密码");
    if (!password.empty()) {
        check_new_password(password);
        tx.exec("UPDATE users SET password_hash = ? WHERE id = ?", {password_hash(password), user_id});
        // A changed password ends the user's existing sessions. A user being created has none yet.
        if (!create) tx.exec("DELETE FROM sessions WHERE user_id = ?", {user_id});
    }
    if (auto e = in.opt_bool("enabled")) {
        tx.exec("UPDATE users SET enabled = ? WHERE id = ?", {*e, user_id});
        // Sessions are removed as well, so disabling also ends sign-ins that are already open.
        if (!*e) tx.exec("DELETE FROM sessions WHERE user_id = ?", {user_id});
    }
    if (auto a = in.opt_str("avatar")) {
        if (a->size() > 512) bad_request("头像地址过长");
        if (a->starts_with("data:") && !decode_picture_data_url(*a)) bad_request(std::string(kPictureRefused));
        tx.exec("UPDATE users SET avatar = ? WHERE id = ?", {*a, user_id});
    }
    if (auto r = in.opt_bool("canRecover"))
        tx.exec("UPDATE employees SET can_recover = ? WHERE tenant_id = ? AND id = ?", {*r, tenant, id});
    // The list replaces the whole set of roles: leaving it out changes nothing, and an empty list
    // removes every role in this tenant. A role sent twice is stored once thanks to ON CONFLICT DO
    // NOTHING. Each id must exist in this tenant, so another tenant's role is refused.
    if (auto roles = in.opt_str_array("roles")) {
        tx.exec("DELETE FROM member_roles WHERE tenant_id = ? AND user_id = ?", {tenant, user_id});
        for (const auto& rid : *roles) {
            if (!tx.query_one("SELECT id FROM tenant_roles WHERE tenant_id = ? AND id = ?", {tenant, rid}))
                bad_request("所选角色不存在");
            tx.exec("INSERT INTO member_roles (tenant_id, user_id, role_id) VALUES (?, ?, ?) ON CONFLICT DO NOTHING",
                    {tenant, user_id, rid});
        }
    }
    tx.exec("UPDATE employees SET updated_at = ? WHERE tenant_id = ? AND id = ?", {now, tenant, id});
    tx.exec("UPDATE users SET updated_at = ? WHERE id = ?", {now, user_id});
    // Done on every save, after the last write, since the roles, login name and enabled flag may
    // all have changed above.
    c.invalidate_identities();
}

// Builds a user, a membership and an employee row, then lets save_employee fill in the real
// values. One generated id serves as user id, actor id and employee id.
Reply create_employee(Ctx& c) {
    const auto& tenant = c.tenant();
    require_member_admin(c);
    JsonIn in(c.body(), kEmpFields);
    auto& tx = c.tx();
    std::string id = new_id();
    std::string now = now_iso();
    // The users row needs some name until save_employee sets the real one. Building it from the
    // new id keeps it distinct from the placeholder of another creation running at the same time.
    std::string placeholder = "pending-" + id;
    tx.exec("INSERT INTO users (id, username, password_hash, enabled, created_at, updated_at) VALUES (?, ?, '', 1, ?, ?)",
            {id, placeholder, now, now});
    // The member starts without admin rights; roles from the body are added separately in
    // save_employee.
    tx.exec("INSERT INTO memberships (user_id, tenant_id, is_admin, actor_id, created_at) VALUES (?, ?, 0, ?, ?)",
            {id, tenant, id, now});
    tx.exec("INSERT INTO employees (tenant_id, id, user_id, name, created_by, created_at, updated_at) VALUES (?, ?, ?, '', ?, ?, ?)",
            {tenant, id, id, c.identity().actor_id, now, now});
    save_employee(c, tenant, id, id, in, true);
    auto out = load_employee(tx, tenant, id);
    c.oplog(fmt::format("新增员工 {}（{}）", std::string(out["name"].as_string()), std::string(out["username"].as_string())));
    return out;
}

Reply update_employee(Ctx& c) {
    const auto& tenant = c.tenant();
    require_member_admin(c);
    const auto& id = c.param("id");
    auto& tx = c.tx();
    // This tenant-bound lookup is what ties the user to the tenant, as save_employee then updates
    // users by id alone. The user id is read from the row instead of being assumed equal to the
    // employee id.
    auto row = tx.query_one("SELECT user_id FROM employees WHERE tenant_id = ? AND id = ? AND deleted = 0", {tenant, id});
    if (!row) not_found("员工不存在");
    JsonIn in(c.body(), kEmpFields);
    if (auto bid = in.opt_str("id"); bid && *bid != id) bad_request("员工标识不可修改");
    save_employee(c, tenant, id, row->str(0), in, false);
    auto out = load_employee(tx, tenant, id);
    c.oplog(fmt::format("修改员工 {}（{}）", std::string(out["name"].as_string()), std::string(out["username"].as_string())));
    return out;
}

// Employees that may own records are kept (disabled and hidden), never erased.
Reply delete_employee(Ctx& c) {
    const auto& tenant = c.tenant();
    require_member_admin(c);
    const auto& id = c.param("id");
    auto& tx = c.tx();
    // Must come before the row is marked deleted, because load_employee no longer finds it
    // afterwards. The result supplies the names for the log entry.
    auto out = load_employee(tx, tenant, id);
    auto row = tx.query_one("SELECT user_id FROM employees WHERE tenant_id = ? AND id = ?", {tenant, id});
    // Needs no null check: load_employee has just found this same row, or the request would have
    // ended there.
    std::string user_id = row->str(0);
    tx.exec("UPDATE employees SET deleted = 1, updated_at = ? WHERE tenant_id = ? AND id = ?", {now_iso(), tenant, id});
    // The users row stays, and with it the login name: creating another employee with that name
    // still ends in USERNAME_TAKEN.
    tx.exec("UPDATE users SET enabled = 0 WHERE id = ?", {user_id});
    // Membership and roles are removed for this tenant only, whereas disabling the user and ending
    // the sessions apply to the account as a whole.
    tx.exec("DELETE FROM memberships WHERE user_id = ? AND tenant_id = ?", {user_id, tenant});
    tx.exec("DELETE FROM member_roles WHERE user_id = ? AND tenant_id = ?", {user_id, tenant});
    tx.exec("DELETE FROM sessions WHERE user_id = ?", {user_id});
    c.invalidate_identities();
    c.oplog(fmt::format("删除员工 {}（{}）", std::string(out["name"].as_string()), std::string(out["username"].as_string())));
    return Reply::no_content();
}

// ------------------------------------------------------------------ dictionary

json::object dict_json(const Row& r) {
    // Both SELECTs that feed this, in list_dictionary and load_dict, must keep the same five
    // columns in the same order.
    json::object o;
    o["id"] = r.str(0);
    o["type"] = r.str(1);
    o["label"] = r.str(2);
    o["enabled"] = r.boolean(3);
    o["deleted"] = r.boolean(4);
    return o;
}

Reply list_dictionary(Ctx& c) {
    const auto& tenant = c.tenant();
    auto p = c.paging(500);
    bool include_deleted = c.query_bool("includeDeleted").value_or(false);
    // The condition text and params grow together: each added placeholder needs its value pushed
    // in the same order, starting with the tenant.
    std::string where = "tenant_id = ?";
    std::vector<Param> params{tenant};
    // An empty type counts as no filter, while an unknown one is an error rather than an empty
    // list.
    if (auto t = c.query("type"); t && !t->empty()) {
        if (!is_dictionary_type(*t)) bad_request("字典类型无效");
        where += " AND type = ?";
        params.push_back(*t);
    }
    if (!include_deleted) where += " AND deleted = 0";
    auto& tx = c.tx();
    // Runs before the limit and offset are pushed, since this statement has no placeholders for
    // them. The total thus covers all matching rows, not just the page returned.
    long long total = tx.query_one("SELECT COUNT(*) FROM dictionary_items WHERE " + where, params)->i64(0);
    // Live items first, so a capped read cuts retired entries first.
    std::string sql = "SELECT id, type, label, enabled, deleted FROM dictionary_items WHERE " + where +
                      " ORDER BY deleted, created_at, id";
    // Without paging in the request, every matching row is returned.
    if (p.given) {
        sql += " LIMIT ? OFFSET ?";
        params.push_back(p.limit());
        params.push_back(p.offset());
    }
    json::array items;
    for (auto& r : tx.query(sql, params)) items.push_back(dict_json(r));
    return paged(std::move(items), total);
}

// Deleted items are treated as absent, so updating one, or deleting it a second time, ends in not
// found.
json::object load_dict(Tx& tx, const std::string& tenant, const std::string& id) {
    auto r = tx.query_one("SELECT id, type, label, enabled, deleted FROM dictionary_items WHERE tenant_id = ? AND id = ? AND deleted = 0",
                          {tenant, id});
    if (!r) not_found("字典项不存在");
    return dict_json(*r);
}

Reply create_dictionary(Ctx& c) {
    const auto& tenant = c.tenant();
    JsonIn in(c.body(), {"id", "label", "type", "enabled"});
    // The caller chooses this id, unlike department and employee ids, which are generated; hence
    // the checks for emptiness, length and duplicates.
    std::string id = trim(in.opt_str("id").value_or(""));
    if (id.empty()) bad_request("请输入标识");
    if (utf8_length(id) > contract::kDictionaryIdMax) bad_request(fmt::format("标识最多 {} 字", contract::kDictionaryIdMax));
    std::string label = required_text(in, "label", "名称", contract::kDictionaryLabelMax);
    std::string type = in.opt_str("type").value_or("");
    if (!is_dictionary_type(type)) bad_request("字典类型无效");
    bool enabled = in.opt_bool("enabled").value_or(true);
    auto& tx = c.tx();
    // Deliberately has no filter on deleted: a removed item keeps its row and so still occupies
    // the primary key. Its id cannot be used again within the tenant.
    if (tx.query_one("SELECT id FROM dictionary_items WHERE tenant_id = ? AND id = ?", {tenant, id}))
        conflict("该标识已存在（含已删除的字典项），请换一个标识", "DUPLICATE_ID");
    std::string now = now_iso();
    tx.exec("INSERT INTO dictionary_items (tenant_id, id, type, label, enabled, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
            {tenant, id, type, label, enabled, now, now});
    c.oplog(fmt::format("新增字典项 {}（{}）", label, id));
    return load_dict(tx, tenant, id);
}

Reply update_dictionary(Ctx& c) {
    const auto& tenant = c.tenant();
    const auto& id = c.param("id");
    auto& tx = c.tx();
    // Stops here for unknown or deleted items, as the UPDATEs below do not look at the deleted
    // flag themselves.
    load_dict(tx, tenant, id);
    JsonIn in(c.body(), {"id", "label", "type", "enabled"});
    if (auto bid = in.opt_str("id"); bid && *bid != id) bad_request("标识创建后不可修改");
    if (auto t = in.opt_str("type")) {
        if (!is_dictionary_type(*t)) bad_request("字典类型无效");
        tx.exec("UPDATE dictionary_items SET type = ? WHERE tenant_id = ? AND id = ?", {*t, tenant, id});
    }
    // The label may be left out, but one that is sent must not be blank.
    if (in.has("label"))
        tx.exec("UPDATE dictionary_items SET label = ? WHERE tenant_id = ? AND id = ?",
                {required_text(in, "label", "名称", contract::kDictionaryLabelMax), tenant, id});
    if (auto e = in.opt_bool("enabled"))
        tx.exec("UPDATE dictionary_items SET enabled = ? WHERE tenant_id = ? AND id = ?", {*e, tenant, id});
    tx.exec("UPDATE dictionary_items SET updated_at = ? WHERE tenant_id = ? AND id = ?", {now_iso(), tenant, id});
    auto out = load_dict(tx, tenant, id);
    c.oplog(fmt::format("修改字典项 {}（{}）", std::string(out["label"].as_string()), id));
    return out;
}

// Records keep their links: a deleted item stays readable (includeDeleted).
Reply delete_dictionary(Ctx& c) {
    const auto& tenant = c.tenant();
    const auto& id = c.param("id");
    auto& tx = c.tx();
    auto d = load_dict(tx, tenant, id);
    // Clears enabled too, so a reader that looks only at that flag also sees the item as retired.
    // The list then sorts it behind the live ones.
    tx.exec("UPDATE dictionary_items SET deleted = 1, enabled = 0, updated_at = ? WHERE tenant_id = ? AND id = ?",
            {now_iso(), tenant, id});
    c.oplog(fmt::format("删除字典项 {}（{}）", std::string(d["label"].as_string()), id));
    return Reply::no_content();
}

}  // namespace

// The only function here visible to other files; the handlers stay private to this one. Reading
// accepts any one of a list of permissions, while each write needs a specific manage permission.
// All routes are marked tenant(), in keeping with the handlers, which all start from c.tenant().
void register_catalog_routes(Area& a) {
    a.migration("core-0002-org-catalog", kSchema);
    a.get("/departments", list_departments).any(contract::strings(contract::kReadDepartments)).tenant();
    a.post("/departments", create_department).perm("departments.manage").tenant();
    a.patch("/departments/{id}", update_department).perm("departments.manage").tenant();
    a.del("/departments/{id}", delete_department).perm("departments.manage").tenant();
    a.get("/employees", list_employees).any(contract::strings(contract::kReadEmployees)).tenant();
    a.post("/employees", create_employee).perm("users.manage").tenant();
    a.patch("/employees/{id}", update_employee).perm("users.manage").tenant();
    a.del("/employees/{id}", delete_employee).perm("users.manage").tenant();
    a.get("/dictionary-items", list_dictionary).any(contract::strings(contract::kReadDictionaryItems)).tenant();
    a.post("/dictionary-items", create_dictionary).perm("dictionary-items.manage").tenant();
    a.patch("/dictionary-items/{id}", update_dictionary).perm("dictionary-items.manage").tenant();
    a.del("/dictionary-items/{id}", delete_dictionary).perm("dictionary-items.manage").tenant();
}

}  // namespace orv::svc
