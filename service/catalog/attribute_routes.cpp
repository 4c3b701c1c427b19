// Attribute forms: groups, field definitions and their options per game. The
// service repeats every check of the designer, with the designer's messages
// (a field's messages start with its label and "：").
#include "catalog/catalog_routes.hpp"
#include "catalog/catalog_store.hpp"
#include "catalog/import_template_notices.hpp"
#include "core/rows.hpp"

namespace orv::catalog {

using svc::bad_request;
using svc::Ctx;
using svc::Reply;
using svc::Tx;

namespace {

// Ceiling for the sort orders that next_sort hands out. It equals the upper end of the
// 0–1000000000 range named in the messages passed to read_sort, so the two have to change
// together.
constexpr long long kMaxSort = 1'000'000'000;

std::string quoted(std::string_view name) { return "「" + std::string(name) + "」"; }

// Resolves the game before a handler does anything else, so an unknown game is answered as not
// found and no body is read. The handlers go on without checking a result, which relies on
// svc::not_found not returning.
const std::string& game_of_path(Ctx& c) {
    const std::string& game_id = c.param("gameId");
    if (!c.tx().query_one("SELECT 1 FROM games WHERE id = ?", {game_id})) svc::not_found("游戏不存在");
    return game_id;
}

// A body's gameId, when present, must name the game of the path.
void check_body_game(const std::optional<std::string>& g, const std::string& game_id) {
    // An empty gameId counts the same as an absent one; a different non-empty id is refused, so a
    // record cannot be written under one game while its body claims another.
    if (g && !g->empty() && *g != game_id) bad_request("记录不属于该游戏");
}

// Sort orders are whole numbers, also when written as 3.0; the message names the record.
long long read_sort(const std::optional<json::value>& v, long long fallback, const std::string& message) {
    // The fallback is used only when the key is missing from the body. It is not checked here,
    // because it is either the stored order or a number from next_sort.
    if (!v) return fallback;
    if (auto err = check_sort_order(*v, message)) bad_request(*err);
    // JSON keeps 3 and 3.0 as different kinds of number, so the double is cast (3.0 gives 3) and
    // the integer kinds go through to_number. The cast would silently cut off a fraction, so
    // check_sort_order has to run first.
    return v->is_double() ? static_cast<long long>(v->get_double()) : v->to_number<long long>();
}

// Expects a query that selects one MAX. Over no rows MAX still returns a row, holding NULL, hence
// the null test and a first order of 0. A maximum of 4 gives 5; a maximum of 1000000000 gives
// 1000000000 again, so records at the ceiling share an order.
long long next_sort(Tx& tx, const std::string& sql, const std::vector<svc::Param>& params) {
    auto r = tx.query_one(sql, params);
    return r && !r->null(0) ? std::min(r->i64(std::size_t{0}) + 1, kMaxSort) : 0;
}

// ---- groups ------------------------------------------------------------------------

std::optional<json::object> find_group(Tx& tx, const std::string& game_id, const std::string& id) {
    // Filtering by game as well as id makes a group of another game look missing, so an id cannot
    // be used through the wrong game's path. find_definition and find_option keep the same rule.
    auto r =
        tx.query_one("SELECT " + kGroup.list() + " FROM attribute_groups WHERE id = ? AND game_id = ?", {id, game_id});
    if (!r) return std::nullopt;
    return kGroup.to_json(*r);
}

// The complete, checked values of a group as they go into the row, in contrast to GroupBody, where
// each value may be missing.
struct GroupFields {
    std::string name;
    long long sort_order;
    bool enabled;
};

// The body of both create and update. An unset optional means the key was not sent, which
// read_group turns into the stored value or a default. sortOrder stays a raw JSON value so that
// read_sort can accept 3.0 and refuse bad input with its own message.
struct GroupBody {
    std::optional<std::string> gameId, name;
    std::optional<json::value> sortOrder;
    std::optional<bool> enabled;
    static svc::Rules body_rules() {
        return {{"gameId", {.label = "所属游戏"}},
                {"name", {.label = "分组名称", .max_chars = 100}},
                {"sortOrder", {.label = "排序"}},
                {"enabled", {.label = "启用状态"}}};
    }
};
// Boost.Describe sees only the members listed here, so a new body field has to be added to the
// struct, to body_rules and to this list.
BOOST_DESCRIBE_STRUCT(GroupBody, (), (gameId, name, sortOrder, enabled))

GroupFields read_group(Ctx& c, const std::string& game_id, const std::optional<json::object>& cur) {
    // Serves create and update alike: cur is empty for a new group and holds the stored record for
    // a change. Values come from the body first, then from cur, then from a default.
    auto& tx = c.tx();
    auto b = c.read<GroupBody>();
    check_body_game(b.gameId, game_id);
    GroupFields f;
    // A name sent as an empty string does not fall back to the stored one; it stays empty and is
    // refused by the next check.
    f.name = b.name ? *b.name : cur ? std::string(cur->at("name").as_string()) : std::string();
    if (f.name.empty()) bad_request("请填写分组名称");
    // A new group goes after the highest order in the game, while a changed group keeps its place
    // unless the body moves it.
    long long fallback =
        cur ? cur->at("sortOrder").as_int64()
            : next_sort(tx, "SELECT MAX(sort_order) FROM attribute_groups WHERE game_id = ?", {game_id});
    f.sort_order = read_sort(b.sortOrder, fallback, "排序须为 0–1000000000 的整数");
    f.enabled = b.enabled.value_or(cur ? cur->at("enabled").as_bool() : true);
    return f;
}

Reply create_group(Ctx& c) {
    auto& tx = c.tx();
    const auto& game_id = game_of_path(c);
    GroupFields f = read_group(c, game_id, std::nullopt);
    std::string id = svc::new_id();
    tx.exec("INSERT INTO attribute_groups (id, game_id, name, sort_order, enabled) VALUES (?, ?, ?, ?, ?)",
            {id, game_id, f.name, f.sort_order, f.enabled});
    c.oplog("新增属性分组" + quoted(f.name));
    // The row is read back through find_group, so the answer has the same shape as any other group
    // record and shows what was really stored.
    return *find_group(tx, game_id, id);
}

Reply update_group(Ctx& c) {
    auto& tx = c.tx();
    const auto& game_id = game_of_path(c);
    const std::string& id = c.param("id");
    auto cur = find_group(tx, game_id, id);
    if (!cur) svc::not_found("属性分组不存在");
    GroupFields f = read_group(c, game_id, cur);
    // The signature has to be taken before the UPDATE, since notify_import_template_change is
    // given the earlier state to set against the new one. Taken afterwards, it would already
    // include the change.
    const std::string before = import_template_signature(tx, game_id);
    tx.exec("UPDATE attribute_groups SET name = ?, sort_order = ?, enabled = ? WHERE id = ?",
            {f.name, f.sort_order, f.enabled, id});
    notify_import_template_change(tx, game_id, before);
    c.oplog("修改属性分组" + quoted(f.name));
    return *find_group(tx, game_id, id);
}

Reply delete_group(Ctx& c) {
    auto& tx = c.tx();
    const auto& game_id = game_of_path(c);
    const std::string& id = c.param("id");
    auto cur = find_group(tx, game_id, id);
    if (!cur) svc::not_found("属性分组不存在");
    // Every field of the group is checked before anything is deleted. A single field in use
    // refuses the whole deletion, and the message names that field.
    for (const auto& d :
         tx.query("SELECT id, label FROM attribute_definitions WHERE game_id = ? AND group_id = ?", {game_id, id}))
        if (attribute_used(tx, game_id, d.str(std::size_t{0})))
            bad_request("分组内的字段" + quoted(d.str(1)) + "已有账号使用，不能删除分组，请改为停用", "IN_USE");
    // Options go first because they are found through their definitions. Once the definitions were
    // deleted, the subquery would match nothing and the options would be left behind.
    tx.exec(
        "DELETE FROM attribute_options WHERE attribute_id IN "
        "(SELECT id FROM attribute_definitions WHERE game_id = ? AND group_id = ?)",
        {game_id, id});
    tx.exec("DELETE FROM attribute_definitions WHERE game_id = ? AND group_id = ?", {game_id, id});
    tx.exec("DELETE FROM attribute_groups WHERE id = ?", {id});
    // The name comes from the record loaded at the start, as the row itself no longer exists.
    c.oplog("删除属性分组" + quoted(std::string(cur->at("name").as_string())));
    return Reply::no_content();
}

// ---- definitions ------------------------------------------------------------------

std::optional<json::object> find_definition(Tx& tx, const std::string& game_id, const std::string& id) {
    auto r = tx.query_one("SELECT " + kDefinition.list() + " FROM attribute_definitions WHERE id = ? AND game_id = ?",
                          {id, game_id});
    if (!r) return std::nullopt;
    return kDefinition.to_json(*r);
}

// The complete values of a field as stored. group_id may be empty, meaning a field outside any
// group, and rules holds serialized JSON text rather than a JSON value.
struct DefinitionFields {
    std::string group_id, code, label, control_type, value_type, rules, unit, help_text;
    long long sort_order = 0;
    bool enabled = true, required_on_intake = false, required_on_listing = false, is_public = false, filterable = false;
};

// The body of create and update, with the same meaning of unset members as in GroupBody. rules is
// kept as raw JSON so that check_rules can judge its shape and null entries can be recognised as
// cleared rules.
struct DefinitionBody {
    std::optional<std::string> gameId, groupId, code, label, controlType, valueType, unit, helpText;
    std::optional<json::value> sortOrder, rules;
    std::optional<bool> enabled, requiredOnIntake, requiredOnListing, isPublic, filterable;
    static svc::Rules body_rules() {
        return {{"gameId", {.label = "所属游戏"}},
                {"groupId", {.label = "归属分组", .keep_spaces = true}},
                {"code", {.label = "字段标识", .keep_spaces = true}},
                {"label", {.label = "字段名称"}},
                {"controlType", {.label = "组件类型", .keep_spaces = true}},
                {"valueType", {.label = "值类型", .keep_spaces = true}},
                {"unit", {.label = "单位"}},
                {"helpText", {.label = "填写提示"}},
                {"sortOrder", {.label = "排序"}},
                {"rules", {.label = "校验规则"}},
                {"enabled", {.label = "启用状态"}},
                {"requiredOnIntake", {.label = "入库必填"}},
                {"requiredOnListing", {.label = "上架必填"}},
                {"isPublic", {.label = "对外展示"}},
                {"filterable", {.label = "库存列表可筛选"}}};
    }
};
BOOST_DESCRIBE_STRUCT(DefinitionBody, (),
                      (gameId, groupId, code, label, controlType, valueType, unit, helpText, sortOrder, rules, enabled,
                       requiredOnIntake, requiredOnListing, isPublic, filterable))

DefinitionFields read_definition(Ctx& c, const std::string& game_id, const std::optional<json::object>& cur) {
    // Merges the body over cur (empty on create) and checks the result as a whole, so stored
    // values pass through the same checks as sent ones. Nothing is written here; a refusal leaves
    // the table untouched.
    auto& tx = c.tx();
    auto b = c.read<DefinitionBody>();
    check_body_game(b.gameId, game_id);
    // Both helpers read the stored record and yield an empty string or the given fallback on
    // create, so the lines below need no separate create and update branches.
    auto cur_str = [&](const char* key) { return cur ? std::string(cur->at(key).as_string()) : std::string(); };
    auto cur_bool = [&](const char* key, bool fallback) { return cur ? cur->at(key).as_bool() : fallback; };
    DefinitionFields f;

    // The label is settled before the other fields because the messages that follow begin with it.
    f.label = b.label ? *b.label : trim(cur_str("label"));
    if (f.label.empty()) bad_request("请填写字段名称");
    const std::string prefix = f.label + "：";
    // Refuses the request with the label in front of the message. Later lines depend on this not
    // returning: type, for example, is dereferenced right after the check that it was found.
    auto fail = [&](std::string_view tail, std::string code = "VALIDATION_FAILED") {
        bad_request(prefix + std::string(tail), std::move(code));
    };
    // Measured with utf8_length instead of size(), since a Chinese character takes three bytes in
    // UTF-8 and a byte count would refuse a label of 34 such characters.
    if (utf8_length(f.label) > 100) fail("字段名称最多 100 个字");

    // Needed before the sort order, because a new field is numbered within its group. The check
    // that the group exists comes further down; until then an unknown group merely yields order 0.
    f.group_id = b.groupId ? *b.groupId : cur_str("groupId");

    // Numbering restarts in each group. A field moved to another group keeps its old order unless
    // the body sends one, so it may tie with a field already there.
    long long sort_fallback = cur ? cur->at("sortOrder").as_int64()
                                  : next_sort(tx,
                                              "SELECT MAX(sort_order) FROM attribute_definitions "
                                              "WHERE game_id = ? AND group_id = ?",
                                              {game_id, f.group_id});
    f.sort_order = read_sort(b.sortOrder, sort_fallback, prefix + "排序须为 0–1000000000 的整数");

    // The control type decides the value type. A valueType in the body is only compared with the
    // derived one and never stored by itself, so sending a new controlType alone is enough to
    // change both.
    f.control_type = b.controlType ? *b.controlType : cur_str("controlType");
    const ControlType* type = find_control_type(f.control_type);
    if (!type) fail("组件类型无效");
    f.value_type = std::string(type->value_type);
    if (b.valueType && *b.valueType != type->value_type) fail("值类型与组件类型不一致");

    // A field that still has option rows must stay a choice type, otherwise those options would
    // belong to a field that cannot take them. On create cur is empty and the query is skipped.
    if (cur && !is_choice_value_type(f.value_type) &&
        tx.query_one("SELECT 1 FROM attribute_options WHERE attribute_id = ?",
                     {std::string(cur->at("id").as_string())}))
        fail("含有选项，不能改为非选项类型；请新增字段");

    // Sent rules replace the stored ones as a whole; they are not merged. With {"a":1,"b":2}
    // stored and {"a":3} sent, b is gone afterwards.
    json::value rules = json::object();
    if (b.rules)
        rules = *b.rules;
    else if (cur)
        rules = cur->at("rules");
    if (auto err = check_rules(rules)) fail(*err);
    json::object clean;  // cleared rules (null) are dropped
    // Only non-null entries are copied, so {"a":1,"b":null} is stored as {"a":1}. A value that
    // passes check_rules without being an object ends up as {}.
    if (rules.is_object())
        for (const auto& [k, v] : rules.get_object())
            if (!v.is_null()) clean[k] = v;
    f.rules = json::serialize(clean);

    f.code = b.code ? *b.code : cur_str("code");
    // Sending the unchanged code is accepted, so a client may return the whole record. The
    // comparison is exact: even a change of letter case is refused.
    if (cur && f.code != cur_str("code")) fail("字段标识保存后不能修改");
    if (!is_attribute_code(f.code)) fail("字段标识须为 1–64 位字母、数字、下划线或连字符");
    // Codes are compared in lower case through code_key, so "Level" and "LEVEL" clash within one
    // game. The id condition keeps a record from clashing with itself on update.
    if (tx.query_one("SELECT 1 FROM attribute_definitions WHERE game_id = ? AND code_key = ? AND id <> ?",
                     {game_id, ascii_lower(f.code), cur ? cur_str("id") : std::string()}))
        svc::conflict(prefix + "字段标识重复", "DUPLICATE");

    // An empty group id is allowed and skips the lookup. Otherwise the group has to belong to the
    // same game, not merely exist.
    if (!f.group_id.empty() &&
        !tx.query_one("SELECT 1 FROM attribute_groups WHERE id = ? AND game_id = ?", {f.group_id, game_id}))
        fail("归属分组不存在");

    f.unit = b.unit ? *b.unit : trim(cur_str("unit"));
    if (utf8_length(f.unit) > 32) fail("单位最多 32 个字");
    f.help_text = b.helpText ? *b.helpText : trim(cur_str("helpText"));
    if (utf8_length(f.help_text) > 500) fail("填写提示最多 500 个字");

    // A flag missing from the body keeps its stored value. On create a field starts enabled, with
    // the other four flags off.
    f.enabled = b.enabled.value_or(cur_bool("enabled", true));
    f.required_on_intake = b.requiredOnIntake.value_or(cur_bool("requiredOnIntake", false));
    f.required_on_listing = b.requiredOnListing.value_or(cur_bool("requiredOnListing", false));
    f.is_public = b.isPublic.value_or(cur_bool("isPublic", false));
    f.filterable = b.filterable.value_or(cur_bool("filterable", false));
    // Pictures are never public or filters; date-times are never filters.
    if (f.value_type == "image") f.is_public = false;
    // These flags are switched off without an error, even when the body asks for them. It has to
    // follow the lines that read the flags, which would otherwise set them again.
    if (f.value_type == "image" || f.value_type == "datetime") f.filterable = false;

    // Only a change of value type is blocked for a field in use; another control type with the
    // same value type still passes. The usage lookup runs only when the type really differs.
    if (cur && f.value_type != cur_str("valueType") && attribute_used(tx, game_id, cur_str("id")))
        fail("已有账号使用的字段不能更改值类型", "IN_USE");
    return f;
}

// The order has to match the columns from group_id to filterable in both the INSERT and the
// UPDATE, as parameters are bound by position. The code appears twice: as written for code and in
// lower case for code_key.
std::vector<svc::Param> definition_params(const DefinitionFields& f) {
    return {f.group_id,
            f.code,
            ascii_lower(f.code),
            f.label,
            f.control_type,
            f.value_type,
            f.rules,
            f.unit,
            f.help_text,
            f.sort_order,
            f.enabled,
            f.required_on_intake,
            f.required_on_listing,
            f.is_public,
            f.filterable};
}

Reply create_definition(Ctx& c) {
    auto& tx = c.tx();
    const auto& game_id = game_of_path(c);
    DefinitionFields f = read_definition(c, game_id, std::nullopt);
    const std::string before = import_template_signature(tx, game_id);
    std::string id = svc::new_id();
    auto params = definition_params(f);
    // The INSERT starts with id and game_id, so they go in front: 2 plus the 15 shared parameters
    // fill its 17 placeholders.
    params.insert(params.begin(), {id, game_id});
    tx.exec(
        "INSERT INTO attribute_definitions (id, game_id, group_id, code, code_key, label, control_type, "
        "value_type, rules, unit, help_text, sort_order, enabled, required_on_intake, required_on_listing, "
        "is_public, filterable) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        params);
    notify_import_template_change(tx, game_id, before);
    c.oplog("新增属性字段" + quoted(f.label));
    return *find_definition(tx, game_id, id);
}

Reply update_definition(Ctx& c) {
    auto& tx = c.tx();
    const auto& game_id = game_of_path(c);
    const std::string& id = c.param("id");
    auto cur = find_definition(tx, game_id, id);
    if (!cur) svc::not_found("属性字段不存在");
    // read_definition returns every value, not just the sent ones, so the UPDATE can write all
    // columns even when the body held a single key.
    DefinitionFields f = read_definition(c, game_id, cur);
    const std::string before = import_template_signature(tx, game_id);
    auto params = definition_params(f);
    // The id belongs to the WHERE clause, whose placeholder is the last one, so it is appended and
    // not put in front as on create.
    params.push_back(id);
    tx.exec(
        "UPDATE attribute_definitions SET group_id = ?, code = ?, code_key = ?, label = ?, control_type = ?, "
        "value_type = ?, rules = ?, unit = ?, help_text = ?, sort_order = ?, enabled = ?, required_on_intake = ?, "
        "required_on_listing = ?, is_public = ?, filterable = ? WHERE id = ?",
        params);
    notify_import_template_change(tx, game_id, before);
    c.oplog("修改属性字段" + quoted(f.label));
    return *find_definition(tx, game_id, id);
}

Reply delete_definition(Ctx& c) {
    auto& tx = c.tx();
    const auto& game_id = game_of_path(c);
    const std::string& id = c.param("id");
    auto cur = find_definition(tx, game_id, id);
    if (!cur) svc::not_found("属性字段不存在");
    // Stored account values refer to the field, so one in use can only be disabled. The check
    // comes before both deletions below.
    if (attribute_used(tx, game_id, id)) bad_request("已有账号使用的字段不能删除，请改为停用", "IN_USE");
    const std::string before = import_template_signature(tx, game_id);
    tx.exec("DELETE FROM attribute_options WHERE attribute_id = ?", {id});
    tx.exec("DELETE FROM attribute_definitions WHERE id = ?", {id});
    notify_import_template_change(tx, game_id, before);
    c.oplog("删除属性字段" + quoted(std::string(cur->at("label").as_string())));
    return Reply::no_content();
}

// ---- options ------------------------------------------------------------------------

std::optional<json::object> find_option(Tx& tx, const std::string& game_id, const std::string& id) {
    auto r = tx.query_one("SELECT " + kOption.list() + " FROM attribute_options WHERE id = ? AND game_id = ?",
                          {id, game_id});
    if (!r) return std::nullopt;
    return kOption.to_json(*r);
}

// The complete values of an option. attribute_id names the field it belongs to and stays fixed
// once the option exists.
struct OptionFields {
    std::string attribute_id, code, label, category;
    long long sort_order = 0;
    bool enabled = true;
};

struct OptionBody {
    std::optional<std::string> gameId, attributeId, code, label, category;
    std::optional<json::value> sortOrder;
    std::optional<bool> enabled;
    static svc::Rules body_rules() {
        return {{"gameId", {.label = "所属游戏"}},
                {"attributeId", {.label = "所属字段", .keep_spaces = true}},
                {"code", {.label = "选项标识", .keep_spaces = true}},
                {"label", {.label = "选项名称"}},
                {"category", {.label = "选项类别"}},
                {"sortOrder", {.label = "排序"}},
                {"enabled", {.label = "启用状态"}}};
    }
};
BOOST_DESCRIBE_STRUCT(OptionBody, (), (gameId, attributeId, code, label, category, sortOrder, enabled))

OptionFields read_option(Ctx& c, const std::string& game_id, const std::optional<json::object>& cur) {
    // Works like read_definition, but first loads the owning field: its label starts the messages
    // and its value type decides whether options are allowed at all.
    auto& tx = c.tx();
    auto b = c.read<OptionBody>();
    check_body_game(b.gameId, game_id);
    auto cur_str = [&](const char* key) { return cur ? std::string(cur->at(key).as_string()) : std::string(); };
    OptionFields f;
    f.attribute_id = b.attributeId ? *b.attributeId : cur_str("attributeId");
    // An option stays with its field for good. Repeating the current attributeId is accepted;
    // another one is refused before the field is even looked up.
    if (cur && f.attribute_id != cur_str("attributeId")) bad_request("选项不能移到其他字段");
    auto field = tx.query_one("SELECT label, value_type FROM attribute_definitions WHERE id = ? AND game_id = ?",
                              {f.attribute_id, game_id});
    // Also catches a create request without attributeId, and a field that belongs to another game.
    if (!field) bad_request("选项所属字段不存在");
    const std::string prefix = field->str(std::size_t{0}) + "：";
    auto fail = [&](std::string_view tail, std::string code = "VALIDATION_FAILED") {
        bad_request(prefix + std::string(tail), std::move(code));
    };
    if (!is_choice_value_type(field->str(1))) fail("只有选项类字段可以添加选项");

    // Options are numbered within their own field, so the first option of each new field gets
    // order 0.
    long long fallback =
        cur ? cur->at("sortOrder").as_int64()
            : next_sort(tx, "SELECT MAX(sort_order) FROM attribute_options WHERE attribute_id = ?", {f.attribute_id});
    f.sort_order = read_sort(b.sortOrder, fallback, prefix + "选项排序须为 0–1000000000 的整数");

    f.label = b.label ? *b.label : trim(cur_str("label"));
    if (f.label.empty()) fail("请填写选项名称");
    if (utf8_length(f.label) > 100) fail("选项名称最多 100 个字");

    f.code = b.code ? *b.code : cur_str("code");
    if (cur && f.code != cur_str("code")) fail("选项标识保存后不能修改");
    if (!is_attribute_code(f.code)) fail("选项标识格式无效");
    // Codes have to be unique only within one field, ignoring letter case: two fields may both
    // have an option "red", but one field cannot have "red" and "Red".
    if (tx.query_one("SELECT 1 FROM attribute_options WHERE attribute_id = ? AND code_key = ? AND id <> ?",
                     {f.attribute_id, ascii_lower(f.code), cur ? cur_str("id") : std::string()}))
        svc::conflict(prefix + "选项标识重复", "DUPLICATE");

    f.category = b.category ? *b.category : trim(cur_str("category"));
    if (utf8_length(f.category) > 32) fail("选项类别最多 32 个字");
    f.enabled = b.enabled.value_or(cur ? cur->at("enabled").as_bool() : true);
    return f;
}

Reply create_option(Ctx& c) {
    auto& tx = c.tx();
    const auto& game_id = game_of_path(c);
    OptionFields f = read_option(c, game_id, std::nullopt);
    std::string id = svc::new_id();
    // game_id is stored on the option itself, which lets find_option filter by game without
    // joining the definition.
    tx.exec(
        "INSERT INTO attribute_options (id, game_id, attribute_id, code, code_key, label, category, enabled, "
        "sort_order) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {id, game_id, f.attribute_id, f.code, ascii_lower(f.code), f.label, f.category, f.enabled, f.sort_order});
    c.oplog("新增属性选项" + quoted(f.label));
    return *find_option(tx, game_id, id);
}

Reply update_option(Ctx& c) {
    auto& tx = c.tx();
    const auto& game_id = game_of_path(c);
    const std::string& id = c.param("id");
    auto cur = find_option(tx, game_id, id);
    if (!cur) svc::not_found("属性选项不存在");
    OptionFields f = read_option(c, game_id, cur);
    // attribute_id, code and code_key are left out because read_option refuses any change to them.
    tx.exec("UPDATE attribute_options SET label = ?, category = ?, enabled = ?, sort_order = ? WHERE id = ?",
            {f.label, f.category, f.enabled, f.sort_order, id});
    c.oplog("修改属性选项" + quoted(f.label));
    return *find_option(tx, game_id, id);
}

Reply delete_option(Ctx& c) {
    auto& tx = c.tx();
    const auto& game_id = game_of_path(c);
    const std::string& id = c.param("id");
    auto cur = find_option(tx, game_id, id);
    if (!cur) svc::not_found("属性选项不存在");
    std::string attribute_id(cur->at("attributeId").as_string());
    // The usage check needs the owning field as well as the option, since an account holds its
    // chosen options as the value of that field.
    if (option_used(tx, game_id, attribute_id, id)) bad_request("已有账号使用的选项不能删除，请改为停用", "IN_USE");
    tx.exec("DELETE FROM attribute_options WHERE id = ?", {id});
    c.oplog("删除属性选项" + quoted(std::string(cur->at("label").as_string())));
    return Reply::no_content();
}

Reply get_form(Ctx& c) {
    const auto& game_id = game_of_path(c);
    auto& tx = c.tx();
    // The key carries the game id because each game has its own form; a shared key could answer
    // one game's request with another's form.
    return cached_answer(tx, "form:" + game_id, [&] { return json::value(attribute_form(tx, game_id)); });
}

}  // namespace

void register_attribute_routes(svc::Area& a) {
    // These messages repeat the wording of the duplicate checks in read_definition and
    // read_option, so a clash reads the same whichever way it is found, apart from the label
    // prefix.
    a.unique("attribute_definitions_code", "字段标识重复");
    a.unique("attribute_options_code", "选项标识重复");
    // Reading the form needs either one of the two permissions, so people who enter accounts can
    // load it without the right to manage attributes.
    a.get("/games/{gameId}/attribute-form", get_form).any({"attributes.view", "account.create"}).api_key();
    a.post("/games/{gameId}/attribute-groups", create_group).perm("platform.attributes.manage").api_key();
    a.patch("/games/{gameId}/attribute-groups/{id}", update_group).perm("platform.attributes.manage").api_key();
    // The three delete routes ask for the same permission as create and update but do not carry
    // api_key(), unlike the other routes here.
    a.del("/games/{gameId}/attribute-groups/{id}", delete_group).perm("platform.attributes.manage");
    a.post("/games/{gameId}/attribute-definitions", create_definition).perm("platform.attributes.manage").api_key();
    a.patch("/games/{gameId}/attribute-definitions/{id}", update_definition)
        .perm("platform.attributes.manage")
        .api_key();
    a.del("/games/{gameId}/attribute-definitions/{id}", delete_definition).perm("platform.attributes.manage");
    a.post("/games/{gameId}/attribute-options", create_option).perm("platform.attributes.manage").api_key();
    a.patch("/games/{gameId}/attribute-options/{id}", update_option).perm("platform.attributes.manage").api_key();
    a.del("/games/{gameId}/attribute-options/{id}", delete_option).perm("platform.attributes.manage");
}

}  // namespace orv::catalog
