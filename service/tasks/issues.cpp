// The read side of account issues (raised by synchronisations and platform
// re-checks): counts per type for the header's gate and the task detail, and
// the list the issue dialog reads.
#include "core/rows.hpp"
#include "tasks/tasks.hpp"

namespace orv::tasks_area {

namespace json = boost::json;

namespace {

using svc::Ctx;
using svc::Reply;

// The scope's condition over `account_issues x` (open issues of the caller's tenant).
std::string scope_where(Ctx& c, std::vector<svc::Param>& p) {
    std::string w = "x.tenant_id = ? AND x.status = 'open'";
    p.emplace_back(c.tenant());
    auto scope = c.query("scope");
    auto account = c.query("accountId");
    if (scope && account) svc::bad_request("整理范围无效", "INVALID_QUERY");
    if (scope) {
        if (*scope == "sync") {
            w += " AND x.origin = 'sync'";
        } else if (*scope == "own-sync") {
            w += " AND x.origin = 'sync' AND x.started_by = ?";
            p.emplace_back(c.identity().actor_id);
        } else {
            svc::bad_request("整理范围无效", "INVALID_QUERY");
        }
    } else if (account) {
        if (account->empty()) svc::bad_request("整理范围无效", "INVALID_QUERY");
        w += " AND x.account_id = ?";
        p.emplace_back(*account);
    }
    return w;
}

json::value parse_or(const std::string& text, json::value fallback) {
    if (text.empty()) return fallback;
    boost::system::error_code ec;
    auto v = json::parse(text, ec);
    return ec ? fallback : v;
}

Reply issue_summary(Ctx& c) {
    std::vector<svc::Param> p;
    std::string w = scope_where(c, p);
    json::object counts;
    long long total = 0;
    for (auto& r : c.tx().query("SELECT x.type, COUNT(*) FROM account_issues x WHERE " + w + " GROUP BY x.type", p)) {
        counts[r.str(0)] = r.i64(1);
        total += r.i64(1);
    }
    return json::object{{"counts", std::move(counts)}, {"total", total}};
}

Reply list_issues(Ctx& c) {
    auto& tx = c.tx();
    std::vector<svc::Param> p;
    std::string w = scope_where(c, p);
    if (auto s = c.query("status"); s && !s->empty() && *s != "open") svc::bad_request("状态无效", "INVALID_QUERY");
    if (auto t = c.query("type"); t && !t->empty()) {
        w += " AND x.type = ?";
        p.emplace_back(*t);
    }
    if (auto q = c.query("q")) {
        std::string k = svc::trim(*q);
        if (!k.empty()) {
            auto like = svc::like_contains(k);
            w += " AND (a.number LIKE ? ESCAPE '\\' OR a.login_account LIKE ? ESCAPE '\\' OR x.external_code LIKE ? "
                 "ESCAPE '\\')";
            p.insert(p.end(), {like, like, like});
        }
    }
    auto paging = c.paging(200);
    std::string from =
        " FROM account_issues x LEFT JOIN game_accounts a ON a.id = x.account_id LEFT JOIN games g ON "
        "g.id = a.game_id WHERE " +
        w;
    long long total = tx.query_one("SELECT COUNT(*)" + from, p)->i64(0);
    auto q = p;
    q.emplace_back(paging.limit());
    q.emplace_back(paging.offset());
    json::array items;
    for (auto& r : tx.query(
             "SELECT x.id, x.type, x.status, x.created_at, x.updated_at, x.account_id, a.number, a.game_id, g.name, "
             "a.login_account, a.status, a.account_status, x.field, x.field_label, x.local_value, x.source_value, "
             "x.channel, x.channel_name, x.store_name, x.external_id, x.external_code, x.source, x.platform_status, "
             "x.candidates, x.withdrawn_at, x.withdraw_reason, x.listings, x.platform_price, x.target_price, "
             "x.fail_reason, x.history, x.game_id, x.game_name" +
                 from + " ORDER BY x.created_at DESC, x.id DESC LIMIT ? OFFSET ?",
             q)) {
        json::object account{{"id", r.str(5)},
                             {"number", r.str(6)},
                             {"gameId", r.str(7).empty() ? r.str(31) : r.str(7)},
                             {"gameName", r.str(8).empty() ? r.str(32) : r.str(8)},
                             {"loginAccount", r.str(9)},
                             {"status", r.str(10)},
                             {"accountStatus", r.str(11)}};
        items.push_back(json::object{{"id", r.str(0)},
                                     {"type", r.str(1)},
                                     {"status", r.str(2)},
                                     {"createdAt", r.str(3)},
                                     {"updatedAt", r.str(4)},
                                     {"account", std::move(account)},
                                     {"field", r.str(12)},
                                     {"fieldLabel", r.str(13)},
                                     {"localValue", r.str(14)},
                                     {"sourceValue", r.str(15)},
                                     {"channel", r.str(16)},
                                     {"channelName", r.str(17)},
                                     {"storeName", r.str(18)},
                                     {"externalId", r.str(19)},
                                     {"externalCode", r.str(20)},
                                     {"source", parse_or(r.str(21), json::object{})},
                                     {"platformStatus", r.str(22)},
                                     {"candidates", parse_or(r.str(23), json::array{})},
                                     {"withdrawnAt", r.null(24) ? json::value(nullptr) : json::value(r.str(24))},
                                     {"withdrawReason", r.str(25)},
                                     {"listings", parse_or(r.str(26), json::array{})},
                                     {"platformPrice", r.str(27)},
                                     {"targetPrice", r.str(28)},
                                     {"failReason", r.str(29)},
                                     {"history", parse_or(r.str(30), json::array{})}});
    }
    return svc::paged(std::move(items), total);
}

}  // namespace

void register_issue_routes(svc::Area& a) {
    a.get("/account-issues/summary", issue_summary).perm("account.view").tenant();
    a.get("/account-issues", list_issues).perm("account.view").tenant();
}

}  // namespace orv::tasks_area
