// The business dictionary: each tenant's short lists of business words
// (where accounts are bought from, tags, guarantee options, ...). Records
// store an item's identifier, so it is fixed once created and a deleted item
// is only flagged: old records still resolve it (includeDeleted).
#include "core/contract.gen.hpp"
#include "core/rows.hpp"
#include "organisation/organisation.hpp"

#include <fmt/format.h>

namespace orv::organisation {

using svc::bad_request;
using svc::Col;
using svc::Ctx;
using svc::Reply;

namespace {

const svc::Columns kItem{{"id"}, {"type"}, {"label"}, {"enabled", Col::boolean}, {"deleted", Col::boolean}};

std::vector<std::string> dictionary_types() { return contract::strings(contract::kDictionaryTypes); }

svc::Rule type_rule() { return {.label = "字典类型", .one_of = dictionary_types()}; }
svc::Rule label_rule() { return {.label = "名称", .max_chars = contract::kDictionaryLabelMax, .not_blank = true}; }

struct NewItem {
    std::string id, label, type;
    std::optional<bool> enabled;
    static svc::Rules body_rules() {
        return {
            {"id", {.label = "标识", .max_chars = contract::kDictionaryIdMax, .not_blank = true, .identifier = true}},
            {"label", label_rule()},
            {"type", type_rule()},
            {"enabled", {.label = "启用状态"}}};
    }
};
BOOST_DESCRIBE_STRUCT(NewItem, (), (id, label, type, enabled))

// The identifier may be sent again (unchanged); the type only names the item.
struct ItemChange {
    std::optional<std::string> id, label, type;
    std::optional<bool> enabled;
    static svc::Rules body_rules() {
        return {{"id", {.label = "标识"}},
                {"label", label_rule()},
                {"type", type_rule()},
                {"enabled", {.label = "启用状态"}}};
    }
};
BOOST_DESCRIBE_STRUCT(ItemChange, (), (id, label, type, enabled))

std::optional<std::string> query_type(Ctx& c) {
    auto t = c.query("type");
    if (!t || t->empty()) return std::nullopt;
    if (!contract::contains(contract::kDictionaryTypes, *t)) bad_request("字典类型取值无效");
    return t;
}

// The live item the path names. The identifier is unique per type, so when it
// is used in several types the caller names the type (?type= or the body's
// `type`); an item is never moved to another type.
json::object find_item(Ctx& c, std::optional<std::string> type) {
    auto& tx = c.tx();
    const auto& id = c.param("id");
    std::string sql =
        "SELECT " + kItem.list() + " FROM dictionary_items WHERE tenant_id = ? AND id = ? AND deleted = 0";
    std::vector<svc::Param> params{c.tenant(), id};
    if (type) {
        sql += " AND type = ?";
        params.emplace_back(*type);
    }
    auto rows = tx.query(sql + " LIMIT 2", params);
    if (rows.empty()) svc::not_found("字典项不存在");
    if (rows.size() > 1) svc::conflict("多个字典类型下都有此标识，请指明字典类型", "AMBIGUOUS_ID");
    return kItem.to_json(rows.front());
}

svc::Cells key_of(Ctx& c, const json::object& item) {
    return {{"tenant_id", c.tenant()}, {"type", std::string(item.at("type").as_string())}, {"id", c.param("id")}};
}

Reply list_items(Ctx& c) {
    auto p = c.paging(500);
    bool include_deleted = c.query_bool("includeDeleted").value_or(false);
    std::string where = "tenant_id = ?";
    std::vector<svc::Param> params{c.tenant()};
    if (auto t = query_type(c)) {
        where += " AND type = ?";
        params.emplace_back(*t);
    }
    if (!include_deleted) where += " AND deleted = 0";
    auto& tx = c.tx();
    long long total = tx.query_one("SELECT COUNT(*) FROM dictionary_items WHERE " + where, params)->i64(0);
    // Live items first, so a capped read cuts retired entries first.
    std::string sql =
        "SELECT " + kItem.list() + " FROM dictionary_items WHERE " + where + " ORDER BY deleted, created_at, id";
    if (p.given) {
        sql += " LIMIT ? OFFSET ?";
        params.emplace_back(p.limit());
        params.emplace_back(p.offset());
    }
    json::array items;
    for (auto& r : tx.query(sql, params)) items.push_back(kItem.to_json(r));
    return svc::paged(std::move(items), total);
}

Reply create_item(Ctx& c) {
    auto b = c.read<NewItem>();
    auto& tx = c.tx();
    svc::Cells key{{"tenant_id", c.tenant()}, {"type", b.type}, {"id", b.id}};
    // a duplicate (deleted items included) answers 409 through the declared unique index
    svc::insert_row(tx, "dictionary_items",
                    {key[0], key[1], key[2], {"label", b.label}, {"enabled", b.enabled.value_or(true)}});
    c.oplog(fmt::format("新增字典项 {}（{}）", b.label, b.id));
    return svc::find_or_404(tx, "dictionary_items", kItem, key, "字典项不存在");
}

Reply update_item(Ctx& c) {
    auto b = c.read<ItemChange>();
    if (b.id && *b.id != c.param("id")) bad_request("标识创建后不可修改", "ID_FIXED");
    auto q = query_type(c);
    if (q && b.type && *q != *b.type) bad_request("字典类型创建后不可修改");
    auto item = find_item(c, q ? q : b.type);
    auto key = key_of(c, item);
    svc::Cells set;
    if (b.label) set.emplace_back("label", *b.label);
    if (b.enabled) set.emplace_back("enabled", *b.enabled);
    auto& tx = c.tx();
    svc::update_row(tx, "dictionary_items", key, std::move(set), "字典项不存在");
    auto out = svc::find_or_404(tx, "dictionary_items", kItem, key, "字典项不存在");
    c.oplog(fmt::format("修改字典项 {}（{}）", std::string(out.at("label").as_string()), c.param("id")));
    return out;
}

// Records keep their links: a deleted item stays readable (includeDeleted)
// and its identifier stays taken.
Reply delete_item(Ctx& c) {
    auto item = find_item(c, query_type(c));
    svc::update_row(c.tx(), "dictionary_items", key_of(c, item), {{"deleted", true}, {"enabled", false}},
                    "字典项不存在");
    c.oplog(fmt::format("删除字典项 {}（{}）", std::string(item.at("label").as_string()), c.param("id")));
    return Reply::no_content();
}

}  // namespace

void register_dictionary(svc::Area& a) {
    a.get("/dictionary-items", list_items).any(contract::strings(contract::kReadDictionaryItems)).tenant();
    a.post("/dictionary-items", create_item).perm("dictionary-items.manage").tenant();
    a.patch("/dictionary-items/{id}", update_item).perm("dictionary-items.manage").tenant();
    a.del("/dictionary-items/{id}", delete_item).perm("dictionary-items.manage").tenant();
}

}  // namespace orv::organisation
