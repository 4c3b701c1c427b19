// Task rows and details as the task center and the operator read them.
#include "tasks/views.hpp"

#include "core/errors.hpp"
#include "platforms/platforms.hpp"
#include "tasks/rules.hpp"

#include <map>
#include <set>

namespace orv::tasks_area {

namespace {

using svc::Tx;

// Empty text and malformed text both come back as JSON null, so callers have one value to test.
// The error_code form of the parser is used because a bad stored value must not throw and fail the
// whole row.
json::value parse_or_null(const std::string& text) {
    if (text.empty()) return nullptr;
    boost::system::error_code ec;
    auto v = json::parse(text, ec);
    return ec ? json::value(nullptr) : v;
}

// SQL NULL and "" both become JSON null, so the interface sees one form of "not set".
json::value opt_text(const svc::Row& r, int i) {
    if (r.null(i) || r.str(i).empty()) return nullptr;
    return json::string(r.str(i));
}

// Changes ASCII letters only. The bytes of a multi-byte UTF-8 character lie outside 'a' to 'z', so
// Chinese text in a keyword passes through unharmed.
std::string ascii_upper(std::string s) {
    for (auto& ch : s)
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    return s;
}
std::string ascii_lower(std::string s) {
    for (auto& ch : s)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return s;
}

// A missing parameter, an empty one, "0" and "false" mean off; "1" and "true" mean on. Other
// spellings, such as "yes", are refused with INVALID_QUERY and not read as off.
bool flag(svc::Ctx& c, const char* name) {
    auto v = c.query(name);
    if (!v || v->empty() || *v == "0" || *v == "false") return false;
    if (*v == "1" || *v == "true") return true;
    svc::bad_request("视图参数无效", "INVALID_QUERY");
}

}  // namespace

// Appends the value for its own placeholder to `params`, so the returned text must be placed after
// the conditions whose values are already in that list.
std::string scheduled_condition(std::vector<svc::Param>& params) {
    params.emplace_back(svc::now_iso());
    return "t.status = '排队' AND t.scheduled_at IS NOT NULL AND t.scheduled_at > ?";
}

// SQL text and parameters grow in step: the nth "?" in `where` belongs to the nth entry of
// `params`. The view has its own text and list, so a caller can use `where` with or without it,
// but must append view_params after params if the view comes second.
TaskFilter read_filter(svc::Ctx& c, const std::string& tenant_id, bool with_view) {
    TaskFilter f;
    auto add = [&](const std::string& cond) { f.where += (f.where.empty() ? "" : " AND ") + cond; };
    if (!tenant_id.empty()) {
        add("t.tenant_id = ?");
        f.params.emplace_back(tenant_id);
    }
    if (auto v = c.query("type"); v && !v->empty()) {
        add("t.type = ?");
        f.params.emplace_back(*v);
    }
    if (auto v = c.query("status"); v && !v->empty()) {
        add("t.status = ?");
        f.params.emplace_back(*v);
    }
    if (auto v = c.query("channelId"); v && !v->empty()) {
        // EXISTS keeps one row per task; a join would repeat a task that has several subtasks in
        // the channel.
        add("EXISTS (SELECT 1 FROM platform_subtasks s WHERE s.task_id = t.id AND s.channel_code = ?)");
        f.params.emplace_back(*v);
    }
    // A keyword that is empty after trimming and filtering adds no condition, so it matches all
    // tasks and not none.
    if (auto v = c.query("keyword")) {
        std::string k = std::string(svc::filter_text(svc::trim(*v)));
        if (!k.empty()) {
            // Exact matches (ignoring case) keep the indexes in use.
            std::vector<std::string> forms{k, ascii_upper(k), ascii_lower(k)};
            // Pushes its three values at the moment it is called. The calls therefore have to run
            // in the order in which their placeholders stand in the SQL.
            auto in = [&](const std::string& col) {
                std::string s = col + " IN (?, ?, ?)";
                for (auto& x : forms) f.params.emplace_back(x);
                return s;
            };
            // C++ does not fix which of the two calls in this expression runs first. That is
            // harmless here, since both push the same three values. The parenthesis opened here is
            // closed after the last alternative.
            std::string cond = "(" + in("t.code") + " OR " + in("t.id");
            std::string tcond = tenant_id.empty() ? "" : "i.tenant_id = ? AND ";
            // Pushes the tenant exactly when `tcond` has a placeholder for it. It must run before
            // the `in` that follows, because the tenant's "?" stands first in each subquery. With
            // a tenant the keyword takes 18 parameters (six groups of three would be wrong: five
            // groups of three and three tenants), without one 15.
            auto tp = [&] {
                if (!tenant_id.empty()) f.params.emplace_back(tenant_id);
            };
            cond += " OR t.id IN (SELECT i.task_id FROM platform_task_items i WHERE " + tcond;
            tp();
            cond += in("i.account_number") + ")";
            cond += " OR t.id IN (SELECT i.task_id FROM platform_task_items i WHERE " + tcond;
            tp();
            cond += in("i.external_id") + ")";
            cond +=
                " OR t.id IN (SELECT i.task_id FROM account_listings l JOIN platform_task_items i ON "
                "i.listing_id = l.id WHERE " +
                std::string(tenant_id.empty() ? "" : "l.tenant_id = ? AND ");
            tp();
            // The first parenthesis closes the subquery, the second the whole OR group. Without
            // the group, the OR branches would escape the tenant, type and status conditions
            // joined with AND.
            cond += in("l.external_code") + "))";
            add(cond);
        }
    }
    // Without a view the three flags are not read at all, so a malformed one is not refused
    // either.
    if (!with_view) return f;
    bool pending = flag(c, "pending"), scheduled = flag(c, "scheduled"), active = flag(c, "active");
    // The views exclude one another, so two flags switched on together are an error.
    if (int(pending) + int(scheduled) + int(active) > 1) svc::bad_request("视图参数无效", "INVALID_QUERY");
    if (pending) f.view = "t.status IN ('排队', '执行中', '等待平台')";
    if (scheduled) f.view = scheduled_condition(f.view_params);
    if (active) {
        // Together with the scheduled view this splits the pending one. A 排队 task set for 10:00 is
        // scheduled at 09:59 and active from 10:00 on; one without a time is active at once.
        f.view =
            "(t.status IN ('执行中', '等待平台') OR (t.status = '排队' AND (t.scheduled_at IS NULL OR "
            "t.scheduled_at <= ?)))";
        f.view_params.emplace_back(svc::now_iso());
    }
    return f;
}

// The order matters when `limit` cuts the list. With items A1 and A2 of account A and B1 of
// account B, the result is A1, B1, A2, so a limit of 2 shows two accounts instead of one twice. A
// limit of 0 or less returns all items.
json::array items_json(Tx& tx, const std::string& task_id, long long limit) {
    // One item per distinct account first, then the rest, by account number.
    std::string sql =
        "SELECT x.* FROM (SELECT i.id, i.subtask_id, i.account_id, i.account_number, i.listing_id, i.status, "
        "i.updated_at, i.message, i.reason, i.relist, i.external_id, i.reissued_by, s.channel_code, s.store_label, "
        "a.game_id, a.account_type, a.login_account, g.name AS game_name, gt.name AS type_name, "
        "l.id AS l_id, l.state AS l_state, l.review_result AS l_review, l.external_code AS l_code, "
        "l.external_id AS l_external, l.withdrawn_at AS l_withdrawn, l.last_synced_at AS l_synced, "
        "ROW_NUMBER() OVER (PARTITION BY i.account_id ORDER BY i.account_number, i.id) AS rn "
        "FROM platform_task_items i JOIN platform_subtasks s ON s.id = i.subtask_id "
        "LEFT JOIN game_accounts a ON a.id = i.account_id LEFT JOIN games g ON g.id = a.game_id "
        "LEFT JOIN game_account_types gt ON gt.game_id = a.game_id AND gt.code = a.account_type "
        "LEFT JOIN account_listings l ON l.id = i.listing_id WHERE i.task_id = ?) x "
        "ORDER BY CASE WHEN x.rn = 1 THEN 0 ELSE 1 END, x.account_number, x.id";
    std::vector<svc::Param> p{task_id};
    if (limit > 0) {
        sql += " LIMIT ?";
        p.emplace_back(limit);
    }
    auto rows = tx.query(sql, p);
    // Failure histories of these items, oldest first.
    std::map<std::string, json::array> failures;
    // Without items the list of placeholders would be empty, and "IN ()" is not valid in standard
    // SQL.
    if (!rows.empty()) {
        std::string marks;
        std::vector<svc::Param> ids;
        for (auto& r : rows) {
            marks += marks.empty() ? "?" : ", ?";
            ids.emplace_back(r.str("id"));
        }
        for (auto& f :
             tx.query("SELECT f.item_id, f.attempt, f.at, f.step, f.message, f.request, f.http_status, f.response, "
                      "f.work_id FROM platform_task_failures f WHERE f.item_id IN (" +
                          marks + ") ORDER BY f.at, f.id",
                      ids)) {
            json::object o{{"attempt", f.i64(1)}, {"at", f.str(2)}, {"step", f.str(3)}, {"message", f.str(4)}};
            std::string request = f.str(5), response = f.str(7);
            std::optional<long long> http;
            if (!f.null(6)) http = f.i64(6);
            // An exchange is looked up only if the failure stored no request but has a work id.
            // The first query takes the newest exchange from the failure's time on; if there is
            // none, the second takes the newest of that work id at any time. Cutting the time to
            // 19 characters, as in "2026-12-17T08:30:05", drops fractions, so an exchange earlier
            // in the same second still counts.
            if (request.empty() && !f.str(8).empty()) {
                // The exchange of that attempt, recorded by the platform layer in the background.
                if (auto e = tx.query_one(
                        "SELECT method, path, status, response_body FROM platform_exchanges WHERE work_id = ? "
                        "AND created_at >= ? ORDER BY created_at DESC, id DESC LIMIT 1",
                        {f.str(8), f.str(2).substr(0, 19)})) {
                    request = e->str(0) + " " + e->str(1);
                    // A status stored with the failure wins over that of the exchange. An exchange
                    // status of 0 or less counts as no answer.
                    if (!http && e->i64(2) > 0) http = e->i64(2);
                    response = std::string(svc::utf8_prefix(e->str(3), 4096));
                } else if (auto e2 = tx.query_one("SELECT method, path, status, response_body FROM "
                                                  "platform_exchanges WHERE work_id = ? ORDER BY created_at DESC, "
                                                  "id DESC LIMIT 1",
                                                  {f.str(8)})) {
                    request = e2->str(0) + " " + e2->str(1);
                    if (!http && e2->i64(2) > 0) http = e2->i64(2);
                    response = std::string(svc::utf8_prefix(e2->str(3), 4096));
                }
            }
            o["request"] = request;
            // Left out, not sent as null, when no status is known.
            if (http) o["httpStatus"] = *http;
            o["response"] = response;
            // The query is sorted by time over all items, so appending keeps each item's own list
            // in order too.
            failures[f.str(0)].push_back(std::move(o));
        }
    }
    json::array out;
    for (auto& r : rows) {
        json::object listing;
        // The listing is LEFT JOINed; an empty id means that the item has none, and the empty
        // object becomes null further down.
        if (!r.str("l_id").empty())
            listing = json::object{{"id", r.str("l_id")},
                                   {"syncStatus", r.str("l_state")},
                                   {"reviewResult", r.str("l_review")},
                                   {"externalCode", r.str("l_code")},
                                   {"externalId", r.str("l_external")},
                                   {"withdrawnAt", opt_text(r, static_cast<int>(r.index("l_withdrawn")))},
                                   {"lastSyncAt", opt_text(r, static_cast<int>(r.index("l_synced")))},
                                   {"resultAt", opt_text(r, static_cast<int>(r.index("l_synced")))}};
        // "taskId" carries the subtask's id, not that of the task passed in. Looking up `failures`
        // by item id creates an empty array where nothing failed, so the key is present for every
        // item.
        json::object o{{"id", r.str("id")},
                       {"taskId", r.str("subtask_id")},
                       {"accountId", r.str("account_id")},
                       {"number", r.str("account_number")},
                       {"listingId", r.str("listing_id")},
                       {"gameId", r.str("game_id")},
                       {"gameName", r.str("game_name")},
                       {"accountTypeName", r.str("type_name")},
                       {"loginAccount", r.str("login_account")},
                       {"channelId", r.str("channel_code")},
                       {"channelName", r.str("store_label")},
                       {"status", r.str("status")},
                       {"updatedAt", r.str("updated_at")},
                       {"message", r.str("message")},
                       {"reason", r.str("reason")},
                       {"relist", r.boolean("relist")},
                       {"externalId", r.str("external_id")},
                       {"reissuedBy", r.str("reissued_by")},
                       {"failures", failures[r.str("id")]}};
        if (!listing.empty())
            o["listing"] = std::move(listing);
        else
            o["listing"] = nullptr;
        out.push_back(std::move(o));
    }
    return out;
}

// Reads the row by position, so the numbers here and in task_detail depend on the order of
// kTaskCols. Inserting a column in the middle of that list shifts every later index; add new ones
// at the end.
json::object task_json(Tx& tx, const svc::Row& r, long long items_limit) {
    std::string id = r.str(0), type = r.str(3);
    json::object o{{"id", id},
                   {"code", r.str(2)},
                   {"type", type},
                   {"status", r.str(4)},
                   {"version", r.i64(5)},
                   {"scheduledAt", opt_text(r, 6)},
                   {"createdBy", r.str(7) == "system" ? std::string("system") : r.str(8)},
                   {"createdAt", r.str(9)},
                   {"finishedAt", opt_text(r, 10)},
                   {"reissuedBy", r.str(11)},
                   {"error", r.str(13)},
                   {"accountTotal", r.i64(14)},
                   {"pendingAuth", r.i64(15)}};
    auto counts = Counts::parse(r.str(16));
    o["counts"] = counts.to_json();
    json::array channels, waiting;
    std::string single_name;
    // The LEFT JOIN keeps subtasks whose store has no login row. Their state becomes '', which
    // counts below as not verified.
    auto subs = tx.query(
        "SELECT s.id, s.channel_code, s.store_label, s.counts, s.status, COALESCE(l.state, '') FROM "
        "platform_subtasks s LEFT JOIN platform_logins l ON l.id = s.store_id WHERE s.task_id = ? ORDER BY "
        "s.store_label, s.id",
        {id});
    for (auto& s : subs) {
        auto c = Counts::parse(s.str(3));
        // A 同步账号 task is judged by the subtask's status, the others by their item counts. With two
        // items in 等待平台 the sum is 2 and the subtask is unfinished; items in 待人工 do not keep it
        // open.
        bool unfinished =
            type == "同步账号" ? !is_final_task_status(s.str(4)) : c.at("排队") + c.at("执行中") + c.at("等待平台") > 0;
        bool waiting_login = unfinished && s.str(5) != "verified";
        if (waiting_login) {
            std::string label = s.str(2);
            // "·" takes two bytes in UTF-8, hence the + 2: "平台·店铺" gives "店铺". A label without the
            // dot is used whole.
            auto dot = label.find("·");
            waiting.push_back(json::string(dot == std::string::npos ? label : label.substr(dot + 2)));
        }
        channels.push_back(json::object{{"taskId", s.str(0)},
                                        {"channelId", s.str(1)},
                                        {"channelName", s.str(2)},
                                        {"counts", c.to_json()},
                                        {"status", s.str(4)},
                                        {"waitingLogin", waiting_login}});
    }
    // Several subtasks have no common name, so the field is filled for exactly one and otherwise
    // empty.
    o["channelName"] = subs.size() == 1 ? subs[0].str(2) : std::string();
    o["channels"] = std::move(channels);
    o["waitingLoginStores"] = std::move(waiting);
    if (type == "同步账号") {
        auto s = parse_or_null(r.str(17));
        o["summary"] = s.is_null() ? json::value(json::object{}) : s;
    }
    // Sync tasks get an empty array without running the item queries.
    o["items"] = type == "同步账号" ? json::array{} : items_json(tx, id, items_limit);
    return o;
}

// The tenant is part of the lookup, so another tenant's task gives the same 404 as an unknown id.
json::object task_detail(Tx& tx, const std::string& tenant_id, const std::string& task_id) {
    auto r =
        tx.query_one(std::string("SELECT ") + kTaskCols + " FROM platform_tasks t WHERE t.id = ? AND t.tenant_id = ?",
                     {task_id, tenant_id});
    if (!r) svc::not_found("任务不存在");
    // 0 asks for all items.
    auto o = task_json(tx, *r, 0);
    o["nextRunAt"] = opt_text(*r, 19);
    o["reissuedAt"] = opt_text(*r, 12);
    // The inner joins leave out items whose account or game no longer exists; DISTINCT gives one
    // entry per game however many accounts it has.
    json::array games;
    for (auto& g :
         tx.query("SELECT DISTINCT g.id, g.icon_url FROM platform_task_items i JOIN game_accounts a ON a.id = "
                  "i.account_id JOIN games g ON g.id = a.game_id WHERE i.task_id = ? ORDER BY g.id",
                  {task_id}))
        games.push_back(json::object{{"id", g.str(0)}, {"iconUrl", g.str(1)}});
    o["games"] = std::move(games);
    // Missing progress stays null, while a missing summary becomes {}. The summary is set here for
    // all types, whereas task_json sets it for 同步账号 alone.
    auto progress = parse_or_null(r->str(18));
    o["progress"] = progress;
    auto summary = parse_or_null(r->str(17));
    o["summary"] = summary.is_null() ? json::value(json::object{}) : summary;
    o["unmatched"] = json::array{};
    return o;
}

}  // namespace orv::tasks_area
