// Departments: a tenant's tree of departments (parentId, sortOrder among
// siblings). A department with sub-departments or employees is not deleted.
#include "core/contract.gen.hpp"
#include "core/rows.hpp"
#include "organisation/organisation.hpp"

#include <fmt/format.h>

namespace orv::organisation {

using svc::bad_request;
using svc::Col;
using svc::Ctx;
using svc::Reply;
using svc::Tx;

namespace {

// The list query and find_department both take their columns and JSON shape from this table, so a
// column added here reaches every department answer.
const svc::Columns kDepartment{
    {"id"}, {"name"}, {"parent_id"}, {"sort_order", Col::integer}, {"enabled", Col::boolean}};

// Create and update share this body. An absent field stays nullopt and is not written, which is
// what makes the update partial.
struct DepartmentBody {
    std::optional<std::string> id, name, parentId;
    std::optional<long long> sortOrder;
    std::optional<bool> enabled;
    static svc::Rules body_rules() {
        return {{"id", {.label = "部门标识"}},
                {"name", {.label = "部门名称", .max_chars = contract::kDepartmentNameMax, .not_blank = true}},
                {"parentId", {.label = "上级部门"}},
                {"sortOrder", {.label = "排序值", .min = 0, .max = 1'000'000'000}},
                {"enabled", {.label = "启用状态"}}};
    }
};
BOOST_DESCRIBE_STRUCT(DepartmentBody, (), (id, name, parentId, sortOrder, enabled))

svc::Cells key_of(Ctx& c, const std::string& id) { return {{"tenant_id", c.tenant()}, {"id", id}}; }

// Serves both as the existence check before a change and as the re-read that gives the answer
// after one.
json::object find_department(Ctx& c, const std::string& id) {
    return svc::find_or_404(c.tx(), "departments", kDepartment, key_of(c, id), "部门不存在");
}

// True when `candidate` is `id` or lies below it.
bool is_descendant(Tx& tx, const std::string& tenant, const std::string& id, std::string candidate) {
    // Walks upwards from the candidate, one query per level. With A above B above C, asking
    // whether C lies below A visits C, then B, then A and returns true. The depth limit ends the
    // walk even if the stored parents form a loop.
    for (int depth = 0; depth < 1000 && !candidate.empty(); ++depth) {
        if (candidate == id) return true;
        auto r = tx.query_one("SELECT parent_id FROM departments WHERE tenant_id = ? AND id = ?", {tenant, candidate});
        if (!r) return false;
        candidate = r->str(0);
    }
    return false;
}

// The columns a body sets; `self` is empty when creating.
svc::Cells values_of(Ctx& c, const DepartmentBody& b, const std::string& self) {
    svc::Cells v;
    if (b.name) v.emplace_back("name", *b.name);
    if (b.parentId) {
        const std::string& parent = *b.parentId;
        // An empty parentId is stored as it is and makes the department a top-level one, so there
        // is no parent row to look up.
        if (!parent.empty()) {
            if (!svc::find_row(c.tx(), "departments", kDepartment, key_of(c, parent))) bad_request("上级部门不存在");
            // Moving a department under itself or its own subtree would cut that branch off from
            // the root. A parent equal to self is caught in the first step of the walk.
            if (!self.empty() && is_descendant(c.tx(), c.tenant(), self, parent))
                bad_request("上级部门不能是本部门或其下级部门");
        }
        v.emplace_back("parent_id", parent);
    }
    if (b.sortOrder) v.emplace_back("sort_order", *b.sortOrder);
    if (b.enabled) v.emplace_back("enabled", *b.enabled);
    return v;
}

Reply list_departments(Ctx& c) {
    json::array items;
    for (auto& r :
         c.tx().query("SELECT " + kDepartment.list() + " FROM departments WHERE tenant_id = ? ORDER BY sort_order, id",
                      {c.tenant()}))
        items.push_back(kDepartment.to_json(r));
    // The count is taken before items is moved from; reading it inside the call could see an
    // already emptied array.
    auto n = static_cast<long long>(items.size());
    return svc::paged(std::move(items), n);
}

Reply create_department(Ctx& c) {
    auto b = c.read<DepartmentBody>();
    if (!b.name) bad_request("请填写部门名称");
    // The empty self skips the loop check, as a department that does not exist yet has nothing
    // below it.
    auto v = values_of(c, b, "");
    v.emplace_back("tenant_id", c.tenant());
    v.emplace_back("created_by", c.identity().actor_id);
    std::string id = svc::insert_row(c.tx(), "departments", std::move(v));
    auto out = find_department(c, id);
    c.oplog(fmt::format("新增部门 {}", std::string(out.at("name").as_string())));
    return out;
}

Reply update_department(Ctx& c) {
    const auto& id = c.param("id");
    // Runs before the body is read, so an unknown id is answered as not found whatever the body
    // holds.
    find_department(c, id);
    auto b = c.read<DepartmentBody>();
    if (b.id && *b.id != id) bad_request("部门标识不可修改");
    svc::update_row(c.tx(), "departments", key_of(c, id), values_of(c, b, id), "部门不存在");
    // Read again after the write, because the body may leave out the name that the log entry
    // needs.
    auto out = find_department(c, id);
    c.oplog(fmt::format("修改部门 {}", std::string(out.at("name").as_string())));
    return out;
}

Reply delete_department(Ctx& c) {
    const auto& tenant = c.tenant();
    const auto& id = c.param("id");
    // Fetched before the delete, since the log entry below still needs the name.
    auto d = find_department(c, id);
    auto& tx = c.tx();
    // Only direct children need checking, as deeper ones imply a direct child. Employees flagged
    // as deleted do not hold the department back.
    if (tx.query_one("SELECT id FROM departments WHERE tenant_id = ? AND parent_id = ?", {tenant, id}) ||
        tx.query_one("SELECT id FROM employees WHERE tenant_id = ? AND department_id = ? AND deleted = 0",
                     {tenant, id}))
        svc::conflict("该部门下仍有下级部门或员工，请先调整或停用", "IN_USE");
    tx.exec("DELETE FROM departments WHERE tenant_id = ? AND id = ?", {tenant, id});
    c.oplog(fmt::format("删除部门 {}", std::string(d.at("name").as_string())));
    return Reply::no_content();
}

}  // namespace

void register_departments(svc::Area& a) {
    a.get("/departments", list_departments).any(contract::strings(contract::kReadDepartments)).tenant();
    a.post("/departments", create_department).perm("departments.manage").tenant();
    a.patch("/departments/{id}", update_department).perm("departments.manage").tenant();
    a.del("/departments/{id}", delete_department).perm("departments.manage").tenant();
}

}  // namespace orv::organisation
