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
    // The text and `p` grow together: the database binds by position, so every `?` added to the
    // text needs its value pushed in the same order. Callers go on appending to both, and their
    // FROM clause must call the issues table `x`.
    std::string w = "x.tenant_id = ? AND x.status = 'open'";
    p.emplace_back(c.tenant());
    auto scope = c.query("scope");
    auto account = c.query("accountId");
    // Presence decides here, not content: the two parameters exclude each other, and neither
    // silently wins over the other.
    if (scope && account) svc::bad_request("整理范围无效", "INVALID_QUERY");
    if (scope) {
        // `sync` covers the whole tenant, `own-sync` only what the caller started. An unknown word
        // is refused, because ignoring it would widen the answer to all open issues of the tenant.
        if (*scope == "sync") {
            w += " AND x.origin = 'sync'";
        } else if (*scope == "own-sync") {
            w += " AND x.origin = 'sync' AND x.started_by = ?";
            p.emplace_back(c.identity().actor_id);
        } else {
            svc::bad_request("整理范围无效", "INVALID_QUERY");
        }
    } else if (account) {
        // An empty id would otherwise select issues stored with an empty account id, not the
        // issues of one account.
        if (account->empty()) svc::bad_request("整理范围无效", "INVALID_QUERY");
        // The account's own issues and the duplicate group it belongs to.
        w += " AND (x.account_id = ? OR x.group_key = (SELECT g.game_id || '|' || g.login_norm FROM game_accounts g "
             "WHERE g.id = ? AND g.tenant_id = x.tenant_id))";
        // Bound twice, once for the direct match and once for the subselect. The subselect builds
        // the group key from the account's row: game `g1` and login `abc` give `g1|abc`. For an id
        // that is not in the tenant it yields NULL, which equals no key, so that half matches
        // nothing.
        p.emplace_back(*account);
        p.emplace_back(*account);
    }
    // With neither parameter the condition stays at its first two terms, all open issues of the
    // tenant.
    return w;
}

// Empty and malformed text both give the fallback, since the overload with an error code reports
// bad input without throwing. Valid JSON of another kind passes through unchanged: `{}` with an
// array as fallback comes back as an object, so a caller that needs a certain kind has to test it.
json::value parse_or(const std::string& text, json::value fallback) {
    if (text.empty()) return fallback;
    boost::system::error_code ec;
    auto v = json::parse(text, ec);
    return ec ? fallback : v;
}

// The candidates of an unmatched product as {account, basis}, the accounts read now.
json::array candidates_json(svc::Tx& tx, const std::string& tenant, const std::string& text) {
    json::array out;
    auto list = parse_or(text, json::array{});
    if (!list.is_array()) return out;
    // The result can be shorter than the stored list: entries that are not objects, that have no
    // string `accountId`, or whose account is not found are left out one by one without failing
    // the rest.
    for (auto& v : list.as_array()) {
        if (!v.is_object()) continue;
        auto* id = v.as_object().if_contains("accountId");
        auto* basis = v.as_object().if_contains("basis");
        if (!id || !id->is_string()) continue;
        // The tenant is part of the lookup, so an id that belongs to another tenant finds no row.
        // The outer joins keep an account whose type or server has no row, with an empty name.
        // This runs once per candidate.
        auto a = tx.query_one(
            "SELECT a.id, a.number, a.login_account, COALESCE(t.name, ''), COALESCE(s.name, ''), a.status FROM "
            "game_accounts a LEFT JOIN game_account_types t ON t.game_id = a.game_id AND t.code = a.account_type LEFT "
            "JOIN game_servers s ON s.id = a.server_id WHERE a.id = ? AND a.tenant_id = ?",
            {std::string(id->as_string()), tenant});
        if (!a) continue;
        out.push_back(json::object{{"account", json::object{{"id", a->str(0)},
                                                            {"number", a->str(1)},
                                                            {"loginAccount", a->str(2)},
                                                            {"accountTypeName", a->str(3)},
                                                            {"serverName", a->str(4)},
                                                            {"status", a->str(5)}}},
                                   {"basis", basis && basis->is_string() ? std::string(basis->as_string()) : ""}});
    }
    return out;
}

// The live products of an account on the stores of one platform.
json::array live_listings_json(svc::Tx& tx, const std::string& account_id, const std::string& channel) {
    json::array out;
    // An issue without an account gets an empty array here, with no query made.
    if (account_id.empty()) return out;
    for (auto& l : tx.query("SELECT id, store_name, external_code, external_id, state, listing_price FROM "
                            "account_listings WHERE account_id = ? AND channel_id = ? AND kind = 'store' AND "
                            "withdrawn_at IS NULL AND external_id <> '' ORDER BY created_at, id",
                            {account_id, channel}))
        out.push_back(json::object{{"listingId", l.str(0)},
                                   {"storeName", l.str(1)},
                                   {"externalCode", l.str(2)},
                                   {"externalId", l.str(3)},
                                   {"syncStatus", l.str(4)},
                                   {"listingPrice", l.str(5)}});
    return out;
}

// The accounts of a duplicate group (game and normalised login), oldest first.
json::array group_accounts_json(svc::Tx& tx, const std::string& tenant, const std::string& group, bool with_cost) {
    json::array out;
    // The split is at the first bar: `g1|a|b` means game `g1` and login `a|b`. A login may
    // therefore contain a bar, a game id may not. A key with no bar gives an empty array.
    auto bar = group.find('|');
    if (bar == std::string::npos) return out;
    // The first subselect numbers the accounts within their group by counting those created
    // earlier, plus those created at the same moment with an id not above their own. Accounts `a`
    // (January), `c` and `b` (both the same instant in February) get 1, 3 and 2, which agrees with
    // the final ORDER BY. The columns are read by position below, so a new one belongs at the end
    // of the list.
    auto rows = tx.query(
        "SELECT a.id, a.number, a.status, a.account_status, a.login_account, COALESCE(t.name, ''), COALESCE(s.name, "
        "''), a.real_name_status, a.cost_cents, a.acquired_at, a.selling_cents, a.data_source, a.created_at, (SELECT "
        "COUNT(*) FROM game_accounts b WHERE b.tenant_id = a.tenant_id AND b.game_id = a.game_id AND b.login_norm = "
        "a.login_norm AND (b.created_at < a.created_at OR (b.created_at = a.created_at AND b.id <= a.id))), (SELECT "
        "COUNT(*) FROM account_sales x WHERE x.account_id = a.id AND x.status <> '已取消'), a.account_type, a.server_id "
        "FROM game_accounts a LEFT JOIN game_account_types t ON t.game_id = a.game_id AND t.code = a.account_type LEFT "
        "JOIN game_servers s ON s.id = a.server_id WHERE a.tenant_id = ? AND a.game_id = ? AND a.login_norm = ? ORDER "
        "BY a.created_at, a.id",
        {tenant, group.substr(0, bar), group.substr(bar + 1)});
    for (auto& r : rows) {
        // A missing amount becomes JSON null, so that it stays distinct from an amount of zero.
        auto money = [&](int i) {
            return r.null(i) ? json::value(nullptr) : json::value(svc::Money::from_cents(r.i64(i)).str());
        };
        // Withdrawn products are included here and marked by a flag, unlike in live_listings_json,
        // which leaves them out.
        json::array channels;
        for (auto& l : tx.query("SELECT channel_name, external_code, withdrawn_at FROM account_listings WHERE "
                                "account_id = ? AND kind = 'store' AND external_id <> '' ORDER BY created_at, id",
                                {r.str(0)}))
            channels.push_back(
                json::object{{"channelName", l.str(0)}, {"externalCode", l.str(1)}, {"withdrawn", !l.null(2)}});
        json::object o{{"id", r.str(0)},
                       {"number", r.str(1)},
                       {"status", r.str(2)},
                       {"accountStatus", r.str(3)},
                       {"loginAccount", r.str(4)},
                       {"accountType", r.str(15)},
                       {"accountTypeName", r.str(5)},
                       {"serverId", r.str(16)},
                       {"serverName", r.str(6)},
                       {"realNameStatus", r.str(7)},
                       {"acquiredAt", r.str(9)},
                       {"sellingPrice", money(10)},
                       {"cycle", r.i64(13)},
                       {"salesCount", r.i64(14)},
                       {"channels", std::move(channels)},
                       {"source", r.str(11) == "sync" ? "sync" : "manual"},
                       {"createdAt", r.str(12)}};
        // Without the permission the key is absent altogether; null would mean that the account
        // has no cost recorded.
        if (with_cost) o["costPrice"] = money(8);
        out.push_back(std::move(o));
    }
    return out;
}

Reply issue_summary(Ctx& c) {
    std::vector<svc::Param> p;
    std::string w = scope_where(c, p);
    json::object counts;
    long long total = 0;
    // Only types with at least one matching issue get a key, so a reader has to take a missing
    // type as zero. The total is summed from the same rows and cannot disagree with the counts.
    // The table filters of list_issues play no part in these numbers.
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
    // Adds no condition, since scope_where already limits the rows to open issues. The parameter
    // may be absent, empty or `open`; another value is refused, as the list could not honour it.
    if (auto s = c.query("status"); s && !s->empty() && *s != "open") svc::bad_request("状态无效", "INVALID_QUERY");
    if (auto t = c.query("type"); t && !t->empty()) {
        w += " AND x.type = ?";
        p.emplace_back(*t);
    }
    // Text of blanks only counts as no search. One pattern is bound three times, for the three
    // columns. An issue without an account can still be found by its own external code, because in
    // SQL a true term outweighs the NULL ones in an OR.
    if (auto q = c.query("q")) {
        std::string k = svc::trim(*q);
        if (!k.empty()) {
            auto like = svc::like_contains(k);
            w += " AND (a.number LIKE ? ESCAPE '\\' OR a.login_account LIKE ? ESCAPE '\\' OR x.external_code LIKE ? "
                 "ESCAPE '\\')";
            p.insert(p.end(), {like, like, like});
        }
    }
    // Filters of the issue table.
    if (auto g = c.query("gameId"); g && !g->empty()) {
        // The issue's own game comes first and the account's is the substitute. NULLIF turns an
        // empty string into NULL, without which COALESCE would stop at the empty value.
        w += " AND COALESCE(NULLIF(x.game_id, ''), a.game_id) = ?";
        p.emplace_back(*g);
    }
    if (auto f = c.query("field"); f && !f->empty()) {
        // `fields` holds JSON text, and the quotes in the pattern make it match a whole name:
        // `%"costPrice"%` finds `["costPrice"]`. Checking against the two known names first also
        // keeps LIKE wildcards from the caller out of the pattern.
        if (*f != "costPrice" && *f != "acquiredAt") svc::bad_request("缺失字段无效", "INVALID_QUERY");
        w += " AND x.fields LIKE ?";
        p.emplace_back("%\"" + *f + "\"%");
    }
    if (auto ch = c.query("channel"); ch && !ch->empty()) {
        w += " AND x.channel = ?";
        p.emplace_back(*ch);
    }
    if (auto src = c.query("source"); src && !src->empty()) {
        // An issue without an account row has NULL as its data source, and NULL satisfies neither
        // comparison, so such an issue drops out under both values.
        if (*src == "sync")
            w += " AND a.data_source = 'sync'";
        else if (*src == "manual")
            w += " AND a.data_source <> 'sync'";
        else
            svc::bad_request("数据来源无效", "INVALID_QUERY");
    }
    if (auto st = c.query("accountState"); st && !st->empty()) {
        w += " AND a.status = ?";
        p.emplace_back(*st);
    }
    auto paging = c.paging(200);
    // The count and the page share this text, so the total always speaks of the same filters as
    // the rows. The filters above use the alias `a`, which exists only through this join. It is an
    // outer join so that issues without an account stay in the list.
    std::string from =
        " FROM account_issues x LEFT JOIN game_accounts a ON a.id = x.account_id LEFT JOIN games g ON "
        "g.id = a.game_id WHERE " +
        w;
    long long total = tx.query_one("SELECT COUNT(*)" + from, p)->i64(0);
    // The limit and offset go into a copy, after all the filter values, because their placeholders
    // stand last in the page query. The count query has no such placeholders and uses `p` as it
    // is.
    auto q = p;
    q.emplace_back(paging.limit());
    q.emplace_back(paging.offset());
    const bool with_cost = c.can("account.cost");
    json::array items;
    // The account's columns get an `a_` prefix because `x.*` already brings columns such as
    // `status` and `game_id`, and the rows are read by name. The id in the ORDER BY settles equal
    // creation times; without it, a row could show up on two pages or on none.
    for (auto& r :
         tx.query("SELECT x.*, a.number AS a_number, a.game_id AS a_game_id, g.name AS a_game_name, a.login_account AS "
                  "a_login, a.status AS a_status, a.account_status AS a_account_status, a.cost_cents AS a_cost, "
                  "a.acquired_at AS a_acquired, a.data_source AS a_source" +
                      from + " ORDER BY x.created_at DESC, x.id DESC LIMIT ? OFFSET ?",
                  q)) {
        const std::string account_id = r.str("account_id");
        // The nested account prefers the account's own game, while the issue's `gameId` further
        // down prefers the one stored with the issue. If the issue says `g1` and the account `g2`,
        // both appear, each in its place; the `gameId` filter follows the issue's side.
        json::object account{{"id", account_id},
                             {"number", r.str("a_number")},
                             {"gameId", r.str("a_game_id").empty() ? r.str("game_id") : r.str("a_game_id")},
                             {"gameName", r.str("a_game_name").empty() ? r.str("game_name") : r.str("a_game_name")},
                             {"loginAccount", r.str("a_login")},
                             {"status", r.str("a_status")},
                             {"accountStatus", r.str("a_account_status")},
                             {"acquiredAt", r.str("a_acquired")},
                             {"source", r.str("a_source") == "sync" ? "sync" : "manual"}};
        if (with_cost)
            account["costPrice"] = r.null(r.index("a_cost"))
                                       ? json::value(nullptr)
                                       : json::value(svc::Money::from_cents(r.i64("a_cost")).str());
        // For an issue without an account the keys `channels` and `fieldSources` are absent, not
        // empty.
        if (!account_id.empty()) {
            json::array channels;
            for (auto& l : tx.query("SELECT channel_name, external_code, withdrawn_at FROM account_listings WHERE "
                                    "account_id = ? AND kind = 'store' AND external_id <> '' ORDER BY created_at, id",
                                    {account_id}))
                channels.push_back(
                    json::object{{"channelName", l.str(0)}, {"externalCode", l.str(1)}, {"withdrawn", !l.null(2)}});
            account["channels"] = std::move(channels);
            json::object sources;
            // The origin of the cost price is held back under the same permission as the price
            // itself.
            for (auto& f :
                 tx.query("SELECT field, source FROM account_field_sources WHERE account_id = ?", {account_id}))
                if (with_cost || f.str(0) != "costPrice") sources[f.str(0)] = json::object{{"source", f.str(1)}};
            account["fieldSources"] = std::move(sources);
        }
        const std::string type = r.str("type");
        // For 多店在售 the products are read afresh, so they show what is live at the time of the
        // request; other types return the list stored with the issue. Stored JSON goes through
        // parse_or, so one damaged column costs its own value and not the whole page.
        json::object o{
            {"id", r.str("id")},
            {"type", type},
            {"status", r.str("status") == "open" ? "待处理" : "已处理"},
            {"createdAt", r.str("created_at")},
            {"updatedAt", r.str("updated_at")},
            {"resolution", r.str("resolution")},
            {"resolvedAt", r.null(r.index("resolved_at")) ? json::value(nullptr) : json::value(r.str("resolved_at"))},
            {"account", std::move(account)},
            {"field", r.str("field")},
            {"fieldLabel", r.str("field_label")},
            {"localValue", r.str("local_value")},
            {"sourceValue", r.str("source_value")},
            {"channel", r.str("channel")},
            {"channelName", r.str("channel_name")},
            {"storeName", r.str("store_name")},
            {"externalId", r.str("external_id")},
            {"externalCode", r.str("external_code")},
            {"source", parse_or(r.str("source"), json::object{})},
            {"sourceKind", r.str("source_kind")},
            {"platformStatus", r.str("platform_status")},
            {"gameId", r.str("game_id").empty() ? r.str("a_game_id") : r.str("game_id")},
            {"gameName", r.str("game_name").empty() ? r.str("a_game_name") : r.str("game_name")},
            {"basis", r.str("basis")},
            {"reason", r.str("reason")},
            {"candidates", candidates_json(tx, c.tenant(), r.str("candidates"))},
            {"withdrawnAt",
             r.null(r.index("withdrawn_at")) ? json::value(nullptr) : json::value(r.str("withdrawn_at"))},
            {"withdrawReason", r.str("withdraw_reason")},
            {"listings", type == "多店在售" ? live_listings_json(tx, account_id, r.str("channel"))
                                            : parse_or(r.str("listings"), json::array{})},
            {"platformPrice", r.str("platform_price")},
            {"targetPrice", r.str("target_price")},
            {"failReason", r.str("fail_reason")},
            {"fields", parse_or(r.str("fields"), json::array{})},
            {"recommend", parse_or(r.str("recommend"), nullptr)},
            {"history", parse_or(r.str("history"), json::array{})}};
        // Only this type carries `accounts`. The whole group is returned, including the account
        // the issue itself names.
        if (type == "疑似重复") o["accounts"] = group_accounts_json(tx, c.tenant(), r.str("group_key"), with_cost);
        items.push_back(std::move(o));
    }
    return svc::paged(std::move(items), total);
}

}  // namespace

void register_issue_routes(svc::Area& a) {
    // Both routes need a tenant caller, since scope_where puts the caller's tenant into its first
    // condition.
    a.get("/account-issues/summary", issue_summary).perm("account.view").tenant();
    a.get("/account-issues", list_issues).perm("account.view").tenant();
}

}  // namespace orv::tasks_area
