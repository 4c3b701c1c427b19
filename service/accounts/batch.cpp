// Batch changes of the inventory: price, account tags or distribution tag of
// the selected accounts, or repricing of everything in stock under chosen
// distribution tags. Refusals of single accounts are answered per account and
// never undo the others; the whole request is one transaction.
#include "accounts/batch_rules.hpp"
#include "accounts/routes.hpp"

#include "core/util.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

namespace orv::accounts {

namespace {

using svc::Ctx;
using svc::Reply;
using svc::Row;
using svc::Tx;

// Applies to the listed accounts of a request only. A selection by distribution tag has no such
// cap, since its accounts are not known until the query has run.
constexpr std::size_t kMaxItems = 1000;
// Bounds three things: the distribution tags used as a selection, the account tags sent in a
// request, and the tags an account would hold after the change.
constexpr std::size_t kMaxTags = 100;

struct BatchItem {
    std::string id;
    long long version = 0;
};

// A checked request. After read_request exactly one of price, tag_mode and distribution_tag_id is
// set, and batch_update picks its branch on that. When by_tag is true the scope is
// distribution_tag_ids and items stays empty; otherwise items holds 1 to 1000 distinct ids.
struct Request {
    bool by_tag = false;
    std::vector<BatchItem> items;
    std::vector<std::string> distribution_tag_ids;
    std::optional<PriceChange> price;
    std::optional<std::string> tag_mode;
    std::vector<std::string> tag_ids;
    // Absent means that this change was not asked for, while an empty string is a real value that
    // takes the distribution tag off.
    std::optional<std::string> distribution_tag_id;
};

// Treats an explicit JSON null like a missing key, so a null "distributionTagId" does not count as
// a change. Clearing needs "".
const json::value* member(const json::object& o, std::string_view key) {
    auto it = o.find(key);
    return it == o.end() || it->value().is_null() ? nullptr : &it->value();
}

// An empty array passes and gives an empty list; callers that need at least one entry check that
// themselves. Reading goes on right after each bad_request, so this file relies on that call not
// returning.
std::vector<std::string> string_list(const json::value& v, const char* message) {
    if (!v.is_array()) svc::bad_request(message);
    std::vector<std::string> out;
    for (const auto& x : v.get_array()) {
        if (!x.is_string()) svc::bad_request(message);
        out.emplace_back(x.get_string());
    }
    return out;
}

// Checks shape and limits without the database; whether the tags exist is left to check_tags. The
// order matters: unknown fields first, then the combination of fields, then the scope, then the
// change itself, so the first problem met decides the answer.
Request read_request(const json::object& body) {
    static const std::set<std::string_view> known{"items",  "distributionTagIds", "priceChange",
                                                  "tagIds", "tagMode",            "distributionTagId"};
    // A misspelled field is refused instead of being ignored, which would otherwise carry out a
    // different change from the one the caller meant.
    for (const auto& [k, _] : body)
        if (!known.count(k)) svc::bad_request(fmt::format("不支持的字段：{}", std::string_view(k)), "UNKNOWN_FIELD");

    Request r;
    const json::value* items = member(body, "items");
    const json::value* by_tag = member(body, "distributionTagIds");
    const json::value* price = member(body, "priceChange");
    const json::value* tag_ids = member(body, "tagIds");
    const json::value* tag_mode = member(body, "tagMode");
    const json::value* dist = member(body, "distributionTagId");

    // tagIds and tagMode count as one change, so either alone gives 1 and is judged further down.
    // A price together with a distribution tag gives 2 and no change at all gives 0; both are
    // refused, as is a request with two scopes.
    const int modes = (price ? 1 : 0) + (tag_ids || tag_mode ? 1 : 0) + (dist ? 1 : 0);
    if (modes != 1 || (items && by_tag)) svc::bad_request("请只选择一种批量修改");

    if (by_tag) {
        r.by_tag = true;
        r.distribution_tag_ids = string_list(*by_tag, "分发标签无效");
        // Sorting first is what lets std::unique drop all repeats, as it only compares neighbours.
        // The order is free to change here because the ids only feed an IN list, and the size
        // limit then counts distinct tags.
        std::sort(r.distribution_tag_ids.begin(), r.distribution_tag_ids.end());
        r.distribution_tag_ids.erase(std::unique(r.distribution_tag_ids.begin(), r.distribution_tag_ids.end()),
                                     r.distribution_tag_ids.end());
        if (r.distribution_tag_ids.empty()) svc::bad_request("请选择分发标签");
        if (r.distribution_tag_ids.size() > kMaxTags) svc::bad_request("分发标签无效");
        if (!price) svc::bad_request("按分发标签只能改价");
    } else {
        if (!items || !items->is_array() || items->get_array().empty()) svc::bad_request("请选择要修改的账号");
        if (items->get_array().size() > kMaxItems) svc::bad_request("一次最多修改 1000 个账号");
        // A repeated id would be changed twice from the same loaded row, since batch_update reads
        // the rows once before its loop.
        std::set<std::string> seen;
        for (const auto& x : items->get_array()) {
            if (!x.is_object()) svc::bad_request("请选择要修改的账号");
            const auto* id = member(x.get_object(), "id");
            const auto* version = member(x.get_object(), "version");
            if (!id || !id->is_string() || id->get_string().empty()) svc::bad_request("请选择要修改的账号");
            if (!version || !version->is_int64()) svc::bad_request("账号版本格式不正确");
            BatchItem it{std::string(id->get_string()), version->get_int64()};
            if (!seen.insert(it.id).second) svc::bad_request("同一账号不能重复提交");
            r.items.push_back(std::move(it));
        }
    }

    if (price) {
        if (!price->is_object()) svc::bad_request("改价方式无效");
        const auto& p = price->get_object();
        const auto* mode = member(p, "mode");
        const auto* value = member(p, "value");
        if (!mode || !mode->is_string()) svc::bad_request("改价方式无效");
        // A value that is not a string is passed on as "?", which cannot be parsed and so draws
        // the number format refusal. A missing value is passed as nothing and draws the "fill in a
        // value" refusal. The JSON number 12.5 is therefore refused, while "12.5" is accepted.
        auto parsed = parse_price_change(std::string(mode->get_string()),
                                         value ? (value->is_string() ? std::optional<std::string>(
                                                                           std::string(value->get_string()))
                                                                     : std::optional<std::string>("?"))
                                               : std::nullopt);
        if (auto* err = std::get_if<std::string>(&parsed)) svc::bad_request(*err);
        r.price = std::get<PriceChange>(parsed);
    }
    if (tag_ids || tag_mode) {
        if (!tag_mode || !tag_mode->is_string()) svc::bad_request("修改方式无效");
        const std::string mode(tag_mode->get_string());
        if (mode != "add" && mode != "remove" && mode != "set") svc::bad_request("修改方式无效");
        r.tag_mode = mode;
        // tagIds may be left out. The list is then empty, which clears all tags in "set" mode and
        // changes nothing in "add" or "remove" mode.
        if (tag_ids) r.tag_ids = string_list(*tag_ids, "账号标签无效");
        // Repeats are dropped without sorting because "set" stores this order as given: b, a, b
        // becomes b, a.
        std::vector<std::string> unique;
        for (auto& t : r.tag_ids)
            if (std::find(unique.begin(), unique.end(), t) == unique.end()) unique.push_back(t);
        r.tag_ids = std::move(unique);
        if (r.tag_ids.size() > kMaxTags) svc::bad_request("账号标签过多");
    }
    if (dist) {
        if (!dist->is_string()) svc::bad_request("分发标签无效");
        r.distribution_tag_id = std::string(dist->get_string());
    }
    return r;
}

// Tag references: enabled items of the tenant's dictionary. Taking a tag off may
// name one that was disabled since (accounts keep their disabled tags).
void check_tags(Tx& tx, const std::string& tenant, const Request& r) {
    // The type is part of the lookup, so the id of a distribution tag is not accepted as an
    // account tag, nor the other way round.
    auto item = [&](const std::string& id, const char* type) {
        return tx.query_one(
            "SELECT enabled FROM dictionary_items WHERE tenant_id = ? AND id = ? AND type = ? AND deleted = 0",
            {tenant, id, std::string(type)});
    };
    if (r.tag_mode) {
        for (const auto& id : r.tag_ids) {
            auto row = item(id, "account_tag");
            if (!row || (*r.tag_mode != "remove" && !row->boolean(0))) svc::bad_request("账号标签无效");
        }
    }
    // An empty id clears the tag and has no dictionary item to look up.
    if (r.distribution_tag_id && !r.distribution_tag_id->empty()) {
        auto row = item(*r.distribution_tag_id, "distribution_tag");
        if (!row || !row->boolean(0)) svc::bad_request("分发标签无效");
    }
}

// For 3 this gives "?, ?, ?". Zero would give an empty IN list, so callers pass at least one.
std::string placeholders(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += i ? ", ?" : "?";
    return s;
}

// The accounts of the tenant with these ids, by id.
std::map<std::string, Row> load_rows(Tx& tx, const std::string& tenant, const std::vector<std::string>& ids) {
    std::map<std::string, Row> out;
    // Bounds the parameters of one statement to 501 including the tenant. 1200 ids are read in
    // three queries of 500, 500 and 200. Ids that are not found are simply missing from the map,
    // which batch_update reports per account.
    constexpr std::size_t kChunk = 500;
    for (std::size_t at = 0; at < ids.size(); at += kChunk) {
        const std::size_t n = std::min(kChunk, ids.size() - at);
        std::vector<svc::Param> params{tenant};
        for (std::size_t i = 0; i < n; ++i) params.emplace_back(ids[at + i]);
        for (auto& row : tx.query("SELECT a.* FROM game_accounts a WHERE a.tenant_id = ? AND a.id IN (" +
                                      placeholders(n) + ")",
                                  params))
            out.emplace(row.str("id"), std::move(row));
    }
    return out;
}

// JSON text as stored in the tag_ids column; no tags give "[]".
std::string tags_text(const std::vector<std::string>& ids) {
    json::array a;
    for (const auto& t : ids) a.emplace_back(t);
    return json::serialize(a);
}

// Whatever read_request or check_tags refuses ends the whole request before any account is
// touched. From the loop on, a refusal concerns one account and is recorded in its answer entry.
// Each account goes through the same steps: checks, new value, diff against the old values, then
// update and change record.
Reply batch_update(Ctx& ctx) {
    const std::string& tenant = ctx.tenant();
    const svc::Identity& who = ctx.identity();
    Request req = read_request(ctx.body());
    Tx& tx = ctx.tx();
    check_tags(tx, tenant, req);

    // The accounts in scope, in the order they are answered.
    std::vector<std::string> ids;
    // Filled for listed accounts only; a selection by tag carries no versions from the caller.
    std::map<std::string, long long> versions;
    // Selection by tag takes only accounts in the two listed states and leaves void ones out.
    // Listed accounts are not filtered by status here, and void ones among them are refused one by
    // one in the loop.
    if (req.by_tag) {
        std::vector<svc::Param> params{tenant};
        std::string sql =
            "SELECT a.id FROM game_accounts a WHERE a.tenant_id = ? AND a.status IN ('待上架', '已上架')"
            " AND a.account_status <> '作废号' AND a.distribution_tag_id IN (" +
            placeholders(req.distribution_tag_ids.size()) + ")";
        for (const auto& t : req.distribution_tag_ids) params.emplace_back(t);
        // Without this filter, a user who is not an admin would get a refusal entry for each
        // account entered by others under the tag.
        if (!who.is_admin) {
            sql += " AND a.created_by = ?";
            params.emplace_back(who.actor_id);
        }
        sql += " ORDER BY a.number_seq, a.id";
        for (const auto& row : tx.query(sql, params)) ids.push_back(row.str(0));
    } else {
        for (const auto& it : req.items) {
            ids.push_back(it.id);
            versions[it.id] = it.version;
        }
    }
    // Looked up by id while the loop walks ids, so answers keep the request order or the number
    // order of the query.
    const auto rows = load_rows(tx, tenant, ids);

    const std::string now = svc::now_iso();
    const std::string reason = req.price ? "批量改价" : req.tag_mode ? "批量修改标签" : "批量修改分发标签";
    json::array answer;
    std::size_t succeeded = 0;
    for (const auto& id : ids) {
        json::object out{{"id", id}, {"number", ""}, {"success", false}};
        // Moves out into the answer, so each call must be followed by continue; out is not usable
        // afterwards.
        auto fail = [&](std::string why) {
            out["reason"] = std::move(why);
            answer.push_back(std::move(out));
        };
        auto found = rows.find(id);
        if (found == rows.end()) {
            fail("账号不存在或已被删除");
            continue;
        }
        const Row& r = found->second;
        out["number"] = r.str("number");
        if (!who.can_edit(r.str("created_by"), "account.batch")) {
            fail("只能修改自己录入的账号");
            continue;
        }
        if (r.str("account_status") == kVoid) {
            fail("作废号不可修改");
            continue;
        }
        // Listed accounts must still carry the version the caller saw. If the caller sent 4 and
        // the row is at 5, someone changed it in between and this account is refused.
        if (!req.by_tag && versions[id] != r.i64("version")) {
            fail("账号已被他人修改，请刷新后重试");
            continue;
        }

        const Values before = values_of(r);
        Values after = before;
        // Each branch sets the new value twice: in after, for the diff and the change record, and
        // in column and value, for the update. The two must agree. The column name is joined into
        // the SQL text, so it has to stay one of these literals.
        std::string column;
        svc::Param value;
        if (req.price) {
            auto next = apply_price_change(*req.price, before["sellingPrice"].cents);
            if (auto* err = std::get_if<std::string>(&next)) {
                fail(*err);
                continue;
            }
            after["sellingPrice"].cents = std::get<std::int64_t>(next);
            column = "selling_cents";
            value = static_cast<long long>(*after["sellingPrice"].cents);
        } else if (req.tag_mode) {
            auto next = apply_tag_change(*req.tag_mode, before["tagIds"].items, req.tag_ids);
            // The request's own limit is not enough for "add": 60 existing tags plus 50 new ones
            // make 110, which is refused here.
            if (next.size() > kMaxTags) {
                fail("账号标签过多");
                continue;
            }
            after["tagIds"].items = next;
            column = "tag_ids";
            value = tags_text(next);
        } else {
            after["distributionTagId"].text = *req.distribution_tag_id;
            column = "distribution_tag_id";
            value = *req.distribution_tag_id;
        }

        const auto changes = diff(before, after);
        // An account that already has the requested value counts as a success but keeps its
        // version and gets no change record. Setting 100.00 on a price of 100.00 is such a case.
        if (!changes.empty()) {
            tx.exec("UPDATE game_accounts SET " + column +
                        " = ?, version = version + 1, updated_at = ? WHERE id = ? AND tenant_id = ?",
                    {value, now, id, tenant});
            write_changes(tx, tenant, id, changes, "批量修改", reason, who);
        }
        out["success"] = true;
        ++succeeded;
        answer.push_back(std::move(out));
    }

    const std::string what = req.by_tag ? "按分发标签改价" : reason;
    // Each id ends as either a success or a failure, so failures are the difference: 5 ids with 3
    // successes log 2 failures. A tag selection that matches nothing still logs, with zeros, and
    // answers an empty list.
    ctx.oplog(fmt::format("{} {} 个账号（成功 {}，失败 {}）", what, ids.size(), succeeded, ids.size() - succeeded));
    return json::object{{"items", std::move(answer)}};
}

}  // namespace

// The permission named here is the one batch_update passes to can_edit, so the two strings must
// change together.
void register_batch_routes(svc::Area& a) {
    a.patch("/game-accounts/batch", batch_update).perm("account.batch").tenant().idempotent();
}

}  // namespace orv::accounts
