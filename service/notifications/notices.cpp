// The notice store: notify, the bell's list, read marks, the search group and retention.
#include "core/search.hpp"
#include "notifications/notifications.hpp"

namespace orv::notifications {

namespace {

using svc::Ctx;
using svc::Reply;

// The inbox of the caller in the current workspace: the tenant id, or "" for the platform.
std::string inbox_of(const svc::Identity& who) { return who.platform() ? std::string() : who.tenant_id; }

// notice_json reads these columns by position, so a column added or moved here must be matched
// there. The LEFT JOIN keeps notices that have no document; their content column is then NULL. The
// trailing space lets a WHERE clause be appended.
const char* const kNoticeSelect =
    "SELECT n.id, n.kind, n.report_type, n.report_name, n.title, n.period_label, n.created_at, n.read_at, n.body, "
    "c.content FROM notices n LEFT JOIN report_contents c ON c.id = n.content_id AND n.content_id <> '' ";

json::object notice_json(const svc::Row& r) {
    json::object o;
    o["id"] = r.str(0);
    o["kind"] = r.str(1);
    if (!r.str(2).empty()) o["reportType"] = r.str(2);
    if (!r.str(3).empty()) o["reportName"] = r.str(3);
    o["title"] = r.str(4);
    if (!r.str(5).empty()) o["periodLabel"] = r.str(5);
    o["createdAt"] = r.str(6);
    if (!r.null(7)) o["readAt"] = r.str(7);
    // A joined document takes the place of the plain body, so a client gets one or the other. A
    // document that does not parse leaves both fields out instead of failing the whole list.
    if (!r.null(9)) {
        boost::system::error_code ec;
        auto doc = json::parse(r.str(9), ec);
        if (!ec) o["content"] = std::move(doc);
    } else {
        o["body"] = r.str(8);
    }
    return o;
}

Reply list_notices(Ctx& c) {
    const auto& who = c.identity();
    std::string ws = inbox_of(who);
    auto paging = c.paging(100);
    auto status = c.query("status");
    // An empty status counts as no filter. The filter text appended to the SQL is one of two fixed
    // strings, never the request's own value.
    if (status && !status->empty() && *status != "unread" && *status != "read") svc::bad_request("通知状态无效");
    std::string filter;
    if (status && *status == "unread") filter = " AND n.read_at IS NULL";
    if (status && *status == "read") filter = " AND n.read_at IS NOT NULL";

    auto& tx = c.tx();
    // An inbox that has never received a notice has no counter row, and both counts stay 0.
    long long total = 0, unread = 0;
    if (auto cnt = tx.query_one("SELECT total, unread FROM notice_counters WHERE user_id = ? AND workspace = ?",
                                {who.user_id, ws})) {
        total = cnt->i64(0);
        unread = cnt->i64(1);
    }
    // The filtered total comes from the two counters without counting rows: with total 12 and
    // unread 5 it is 12 without a filter, 5 for unread and 7 for read.
    long long filtered = !status || status->empty() ? total : *status == "unread" ? unread : total - unread;

    std::vector<svc::Param> params{who.user_id, ws};
    std::string where = "WHERE n.user_id = ? AND n.workspace = ?" + filter;
    long long offset = paging.offset();
    if (auto before = c.query("before"); before && !before->empty()) {
        // The cursor is looked up inside the caller's own inbox, so another user's notice id gets
        // the same error as a deleted one.
        auto at = tx.query_one("SELECT created_at, id FROM notices WHERE id = ? AND user_id = ? AND workspace = ?",
                               {*before, who.user_id, ws});
        if (!at) svc::bad_request("通知不存在或已过期");
        where += " AND (n.created_at < ? OR (n.created_at = ? AND n.id < ?))";
        // The time is bound twice and then the id, in the order of the placeholders just added.
        // The condition mirrors the ORDER BY: notices with the same created_at are split by id, so
        // none is skipped or repeated between pages. The offset becomes 0 because the cursor
        // already marks the position.
        params.emplace_back(at->str(0));
        params.emplace_back(at->str(0));
        params.emplace_back(at->str(1));
        offset = 0;
    }
    // Limit and offset must be bound last, since their placeholders end the statement, after the
    // optional cursor.
    params.emplace_back(paging.limit());
    params.emplace_back(offset);
    json::array items;
    for (auto& r : tx.query(
             std::string(kNoticeSelect) + where + " ORDER BY n.created_at DESC, n.id DESC LIMIT ? OFFSET ?", params))
        items.emplace_back(notice_json(r));
    json::object out;
    out["items"] = std::move(items);
    out["total"] = filtered;
    out["unread"] = unread;
    return out;
}

Reply read_notice(Ctx& c) {
    const auto& who = c.identity();
    std::string ws = inbox_of(who);
    auto& tx = c.tx();
    // The check is separate from the update so that marking an already read notice again succeeds,
    // while an unknown or foreign id is reported as not found.
    if (!tx.query_one("SELECT 1 FROM notices WHERE id = ? AND user_id = ? AND workspace = ?",
                      {c.param("id"), who.user_id, ws}))
        svc::not_found("通知不存在");
    // The condition on read_at keeps the time of the first reading when the call is repeated.
    tx.exec("UPDATE notices SET read_at = ? WHERE id = ? AND user_id = ? AND workspace = ? AND read_at IS NULL",
            {svc::now_iso(), c.param("id"), who.user_id, ws});
    return Reply::no_content();
}

Reply read_all(Ctx& c) {
    const auto& who = c.identity();
    // The count trigger handles each row changed here, so the unread counter needs no write of its
    // own.
    c.tx().exec("UPDATE notices SET read_at = ? WHERE user_id = ? AND workspace = ? AND read_at IS NULL",
                {svc::now_iso(), who.user_id, inbox_of(who)});
    return Reply::no_content();
}

// The `reports` group of the global search: the caller's own report notices.
svc::SearchResult search_reports(svc::SearchQuery& q) {
    svc::SearchResult res;
    std::string pattern = svc::like_contains(q.text);
    std::string ws = inbox_of(q.who);
    // The count and the page share this clause and its five parameters, so the total and the items
    // follow the same conditions.
    const std::string where =
        " FROM notices WHERE user_id = ? AND workspace = ? AND kind = 'report' AND (title LIKE ? ESCAPE '\\' OR "
        "report_name LIKE ? ESCAPE '\\' OR period_label LIKE ? ESCAPE '\\')";
    std::vector<svc::Param> params{q.who.user_id, ws, pattern, pattern, pattern};
    if (auto n = q.tx.query_one("SELECT COUNT(*)" + where, params)) res.total = n->i64(0);
    if (res.total == 0) return res;
    // The page query needs one more parameter than the count, hence the copy with the limit
    // appended.
    auto page = params;
    page.emplace_back(static_cast<long long>(svc::kSearchItems));
    // The link target depends on the caller's permission: without dashboard.view the result opens
    // under the profile page.
    bool workbench = q.who.can("dashboard.view");
    for (auto& r :
         q.tx.query("SELECT id, title, period_label, created_at" + where + " ORDER BY created_at DESC, id DESC LIMIT ?",
                    page)) {
        svc::SearchItem it;
        it.id = r.str(0);
        it.label = r.str(1);
        std::string day;
        if (auto t = svc::parse_iso(r.str(3))) day = svc::business_day(*t);
        it.description = r.str(2).empty() ? day : r.str(2) + " · " + day;
        it.path = std::string(workbench ? "/workbench" : "/settings/profile") + "?reportNotice=" + it.id;
        res.items.push_back(std::move(it));
    }
    return res;
}

}  // namespace

std::string notify(svc::Tx& tx, const NoticeDraft& d) {
    std::string now = svc::now_iso();
    // One UPDATE both finds and refreshes the unread notice. Once that notice has been read it no
    // longer matches, and the call falls through to a new insert. The refresh moves created_at, so
    // the notice rises to the top of the list, and leaves read_at alone, so the counters do not
    // change. The kind of the existing row is kept.
    if (!d.coalesce_key.empty()) {
        if (auto row = tx.query_one(
                "UPDATE notices SET created_at = ?, title = ?, body = ?, report_type = ?, report_name = ?, "
                "period_label = ?, content_id = ?, sending_id = ? "
                "WHERE user_id = ? AND workspace = ? AND coalesce_key = ? AND read_at IS NULL RETURNING id",
                {now, d.title, d.body, d.report_type, d.report_name, d.period_label, d.content_id, d.sending_id,
                 d.user_id, d.workspace, d.coalesce_key}))
            return row->str(0);
    }
    std::string id = svc::new_id();
    // An empty coalesce key is stored as NULL, which keeps the row out of the partial index
    // notices_coalesce.
    tx.exec(
        "INSERT INTO notices (id, user_id, workspace, kind, report_type, report_name, title, period_label, "
        "content_id, body, coalesce_key, sending_id, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {id, d.user_id, d.workspace, d.kind, d.report_type, d.report_name, d.title, d.period_label, d.content_id,
         d.body, d.coalesce_key.empty() ? svc::Param(nullptr) : svc::Param(d.coalesce_key), d.sending_id, now});
    return id;
}

std::string store_content(svc::Tx& tx, const std::string& sending_id, const std::string& variant,
                          const std::string& title, const json::value& content) {
    // The returned id is what a caller puts into NoticeDraft::content_id, so the document has to
    // be stored before its notices are created.
    std::string id = svc::new_id();
    tx.exec(
        "INSERT INTO report_contents (id, sending_id, variant, title, content, created_at) VALUES (?, ?, ?, ?, ?, ?)",
        {id, sending_id, variant, title, svc::serialize_json(content), svc::now_iso()});
    return id;
}

long long run_retention(svc::Tx& tx, svc::Clock::time_point now) {
    // Times are compared as text, which works because created_at and the cutoff are both ISO
    // strings. With now at 2025-06-30 the cutoff falls on 2024-06-30.
    std::string cutoff = svc::iso_utc(now - std::chrono::hours(24 * kRetentionDays));
    // Notices go first: the second delete removes only documents that no notice refers to, and
    // this step is what releases them. A document replaced by a coalesced update stays until it
    // passes the cutoff itself.
    long long n = tx.exec("DELETE FROM notices WHERE created_at < ?", {cutoff});
    // contents kept by no notice any more (a sending's contents are written with its notices)
    tx.exec(
        "DELETE FROM report_contents WHERE created_at < ? AND NOT EXISTS "
        "(SELECT 1 FROM notices n WHERE n.content_id = report_contents.id)",
        {cutoff});
    return n;
}

void register_routes(svc::Area& a) {
    const std::string why = "a user's own read marks";
    // Tenant and platform routes share the same handlers; inbox_of picks the inbox from the
    // caller's identity, not from the path.
    a.get("/notifications", list_notices).tenant();
    a.post("/notifications/actions/read-all", read_all).tenant().no_oplog(why);
    a.post("/notifications/{id}/actions/read", read_notice).tenant().no_oplog(why);
    a.get("/saas/notifications", list_notices).platform();
    a.post("/saas/notifications/actions/read-all", read_all).platform().no_oplog(why);
    a.post("/saas/notifications/{id}/actions/read", read_notice).platform().no_oplog(why);
    svc::register_search_group({"reports", "报表", 70, "", 1, search_reports, true});
    // Both deletes run in one write transaction, so a failure leaves notices, documents and
    // counters as they were.
    a.job("notifications.retention", std::chrono::hours(24),
          [](svc::Database& db) { db.write([](svc::Tx& tx) { run_retention(tx, svc::Clock::now()); }); });
}

}  // namespace orv::notifications
