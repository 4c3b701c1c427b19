// Report subscriptions of a scope (six per tenant, six for the platform), preview, send now,
// send all, the send log and re-sending. Tenant paths and their "/saas" twins share handlers;
// the scope follows the caller's workspace.
#include "reports/reports.hpp"

#include <fmt/format.h>

#include <set>

namespace orv::reports {

namespace {

using svc::Ctx;
using svc::Reply;

const char* const kReportMissing = "报表不存在";

// Relies on svc::not_found not returning, since the pointer is dereferenced right after it.
const ReportTypeInfo& type_param(Ctx& c) {
    const auto* t = find_report_type(c.param("type"));
    if (!t) svc::not_found(kReportMissing);
    return *t;
}

json::array options_json(const std::vector<Option>& list) {
    json::array a;
    for (auto& o : list) a.push_back(json::object{{"id", o.id}, {"name", o.name}});
    return a;
}

json::array strings_json(const std::vector<std::string>& list) {
    json::array a;
    for (auto& s : list) a.emplace_back(s);
    return a;
}

// Walks the known report types, not the stored rows, so a type that was never saved still appears,
// with the defaults of Subscription. Saving returns the same answer, which gives the client the
// complete new state.
json::object list_answer(svc::Tx& tx, const Scope& s) {
    json::array items;
    for (const auto& t : report_types()) {
        auto sub = load_subscription(tx, s, t.type);
        json::object o;
        o["id"] = t.type;
        o["name"] = t.name;
        o["schedule"] = t.schedule;
        o["sendTime"] = sub.send_time;
        o["defaultSendTime"] = kDefaultSendTime;
        o["period"] = t.period;
        o["roleIds"] = strings_json(sub.role_ids);
        o["userIds"] = strings_json(sub.user_ids);
        o["enabled"] = sub.enabled;
        // The key is left out, not set to null, when there is no last sending.
        if (sub.last_sent_at) o["lastSentAt"] = *sub.last_sent_at;
        items.push_back(std::move(o));
    }
    return {{"items", std::move(items)},
            {"roleOptions", options_json(role_options(tx, s))},
            {"userOptions", options_json(user_options(tx, s))}};
}

Reply list_subscriptions(Ctx& c) { return list_answer(c.tx(), scope_of(c)); }

// The body of a save. The optional members tell a missing field from a given one: a missing
// sendTime is refused, while missing lists are taken as empty and so clear the stored recipients.
// A missing enabled means off.
struct SubscriptionBody {
    bool enabled = false;
    std::optional<std::vector<std::string>> roleIds, userIds;
    std::optional<std::string> sendTime;
    static svc::Rules body_rules() {
        return {{"enabled", {.label = "开启"}},
                {"roleIds", {.label = "接收角色"}},
                {"userIds", {.label = "接收人"}},
                {"sendTime", {.label = "发送时间"}}};
    }
};
// A member added to the struct has to be listed here too, or Boost.Describe does not report it.
BOOST_DESCRIBE_STRUCT(SubscriptionBody, (), (enabled, roleIds, userIds, sendTime))

Reply save_subscription(Ctx& c) {
    const auto& t = type_param(c);
    auto b = c.read<SubscriptionBody>();
    auto s = scope_of(c);
    auto& tx = c.tx();
    // Required even when the subscription is being switched off, since the time is stored in
    // either case.
    if (!b.sendTime || !parse_send_time(*b.sendTime)) svc::bad_request("请选择发送时间");
    auto roles = b.roleIds.value_or(std::vector<std::string>{});
    auto users = b.userIds.value_or(std::vector<std::string>{});
    // Checked before duplicates are removed, so 101 copies of one id are refused as well.
    if (roles.size() > 100 || users.size() > 100) svc::bad_request("接收人无效，请刷新后重试");
    // A subscription that is off may be saved without recipients.
    if (b.enabled && roles.empty() && users.empty()) svc::bad_request("开启后至少选择一个接收角色或接收人");
    auto known = [](const std::vector<Option>& opts) {
        std::set<std::string> ids;
        for (auto& o : opts) ids.insert(o.id);
        return ids;
    };
    // Ids are checked against the same options that list_answer offers. An id that was valid when
    // saved but is no longer an option is refused when it is sent again.
    auto role_ids = known(role_options(tx, s)), user_ids = known(user_options(tx, s));
    for (auto& r : roles)
        if (!role_ids.count(r)) svc::bad_request("接收人无效，请刷新后重试");
    for (auto& u : users)
        if (!user_ids.count(u)) svc::bad_request("接收人无效，请刷新后重试");
    // each id once, in the order given
    auto unique = [](std::vector<std::string> v) {
        // Turns [b, a, b] into [b, a]. Sorting would lose the given order, and with at most 100
        // entries the linear search costs little.
        std::vector<std::string> out;
        for (auto& x : v)
            if (std::find(out.begin(), out.end(), x) == out.end()) out.push_back(x);
        return out;
    };
    roles = unique(roles);
    users = unique(users);

    auto old = load_subscription(tx, s, t.type);
    std::string schedule_from = old.schedule_from;
    // Switching on or changing the time starts the schedule afresh. Moving the time from 11:00 to
    // 09:00 at 10:00 must not set off the 09:00 that has already passed, and scan_due skips it
    // because it lies before schedule_from. Other edits keep the old value, so an occurrence not
    // yet scanned is not lost. The report clock is used because scan_due compares this value with
    // occurrences on that clock.
    if ((b.enabled && !old.enabled) || *b.sendTime != old.send_time)
        schedule_from = svc::iso_utc(svc::Clock::time_point(std::chrono::seconds(reports_now())));
    std::string now = svc::now_iso();
    // One list serves both statements below: the three key values come last, as in the WHERE
    // clause, and the INSERT names its columns in the same order. Change all three places
    // together.
    std::vector<svc::Param> vals{
        b.enabled, *b.sendTime, json_list_text(roles), json_list_text(users), schedule_from, now, c.identity().actor_id,
        s.scope,   s.tenant_id, std::string(t.type)};
    // No updated row means that this type has not been saved for the scope yet, so it is inserted.
    if (tx.exec(
            "UPDATE report_subscriptions SET enabled = ?, send_time = ?, role_ids = ?, user_ids = ?, schedule_from = ?, "
            "updated_at = ?, updated_by = ? WHERE scope = ? AND tenant_id = ? AND type = ?",
            vals) == 0)
        tx.exec(
            "INSERT INTO report_subscriptions (enabled, send_time, role_ids, user_ids, schedule_from, updated_at, "
            "updated_by, scope, tenant_id, type) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            vals);
    c.oplog(fmt::format("修改报表订阅 {}：{}，{}，接收角色 {} 个，接收人 {} 个", t.name, b.enabled ? "开启" : "关闭",
                        *b.sendTime, roles.size(), users.size()));
    return list_answer(tx, s);
}

Reply preview(Ctx& c) {
    const auto& t = type_param(c);
    auto s = scope_of(c);
    auto& tx = c.tx();
    // One instant serves both the period and the values, so they agree even if the request runs
    // across a period boundary.
    const std::int64_t now = reports_now();
    auto p = previous_period(t.type, now);
    auto values = compute_values(tx, s, t.type, p, now);
    // Uses the saved template and writes nothing. Costs depend on the caller here, whereas a real
    // sending decides by each recipient's sees_cost.
    auto r = render(load_template(tx, s.scope, t.type), s.scope, values, s.platform() || c.can("account.cost"));
    json::object o;
    o["title"] = r.title;
    o["body"] = doc_to_text(r.content);
    o["content"] = r.content;
    return o;
}

// The manual answer of a failed sending: its log row stays (the transaction commits), the
// caller reads the reason.
Reply refused(Ctx& c, const SendOutcome& o) {
    return Reply(409, json::object{{"code", "STATE_CONFLICT"}, {"message", o.error}, {"requestId", c.request_id()}});
}

Reply send_one(Ctx& c) {
    const auto& t = type_param(c);
    auto s = scope_of(c);
    auto sub = load_subscription(c.tx(), s, t.type);
    // With no role or user configured the request ends here without a log row. If some are
    // configured but resolve to nobody, send_now writes a failed row and the answer comes from
    // refused(). Whether the subscription is enabled plays no part.
    if (sub.role_ids.empty() && sub.user_ids.empty()) svc::conflict("该报表未设置接收人");
    auto p = previous_period(t.type, reports_now());
    auto o = send_now(c, s, t.type, p, "manual");
    if (!o.ok) return refused(c, o);
    c.oplog(fmt::format("立即发送{}（{}）给 {} 人", t.name, p.label, o.sent));
    return json::object{{"sent", o.sent}};
}

Reply send_all(Ctx& c) {
    auto s = scope_of(c);
    auto& tx = c.tx();
    long long reports = 0, sent = 0;
    json::array skipped;
    const std::int64_t now = reports_now();
    for (const auto& t : report_types()) {
        auto sub = load_subscription(tx, s, t.type);
        if (!sub.enabled) continue;
        // Looked up before send_now, which would write a failed log row for an empty list. Here
        // the report is only named in the answer as skipped.
        if ((sub.role_ids.empty() && sub.user_ids.empty()) ||
            resolve_recipients(tx, s, sub.role_ids, sub.user_ids).empty()) {
            skipped.emplace_back(t.name);
            continue;
        }
        auto o = send_now(c, s, t.type, previous_period(t.type, now), "manual-all");
        if (!o.ok) continue;
        ++reports;
        // Counts notices, not people: one user who gets three reports adds 3.
        sent += o.sent;
    }
    c.oplog(fmt::format("全部立即发送：{} 份报表，{} 条通知", reports, sent));
    return json::object{{"reports", reports}, {"sent", sent}, {"skipped", std::move(skipped)}};
}

// The column numbers follow the SELECT in list_logs, so a column inserted there in the middle
// shifts the ones after it.
json::object log_json(const svc::Row& r) {
    json::object o;
    o["id"] = r.str(0);
    o["createdAt"] = r.str(1);
    o["reportName"] = r.str(2);
    o["periodLabel"] = r.str(3);
    o["trigger"] = r.str(4);
    o["operatorName"] = r.str(5);
    o["recipientCount"] = r.i64(6);
    o["recipientNames"] = strings_json(id_list(r.str(7)));
    o["status"] = r.str(8);
    // Set by resend() after a successful re-send, so its presence marks a failure that has been
    // dealt with.
    if (!r.null(9)) o["resolvedAt"] = r.str(9);
    o["error"] = r.str(10);
    o["attempts"] = r.i64(11);
    o["reportType"] = r.str(12);
    return o;
}

Reply list_logs(Ctx& c) {
    auto s = scope_of(c);
    auto paging = c.paging(100);
    // Scheduled sendings that are still running, including those waiting for a retry, stay out of
    // the log until they succeed or finally fail.
    std::string where = "scope = ? AND tenant_id = ? AND status IN ('success', 'failed')";
    std::vector<svc::Param> params{s.scope, s.tenant_id};
    // Adds one optional condition. The column name comes from the literals below and the value is
    // bound as a parameter. An empty value counts as no filter, and one outside the allowed list
    // is refused.
    auto filter = [&](const char* name, const char* column, const std::vector<std::string>& allowed) {
        auto v = c.query(name);
        if (!v || v->empty()) return;
        if (std::find(allowed.begin(), allowed.end(), *v) == allowed.end())
            svc::bad_request("筛选条件无效", "INVALID_QUERY");
        where += std::string(" AND ") + column + " = ?";
        params.emplace_back(*v);
    };
    std::vector<std::string> types;
    for (auto& t : report_types()) types.emplace_back(t.type);
    filter("reportType", "type", types);
    filter("trigger", "trigger", {"schedule", "manual", "manual-all", "resend"});
    filter("status", "status", {"success", "failed"});
    auto& tx = c.tx();
    // Has to run before limit and offset are appended, because this statement has placeholders for
    // the conditions alone.
    long long total = tx.query_one("SELECT COUNT(*) FROM report_sendings WHERE " + where, params)->i64(0);
    params.emplace_back(paging.limit());
    params.emplace_back(paging.offset());
    // The id in the sort order settles rows with equal created_at, so they keep one order from
    // page to page.
    json::array items;
    for (auto& r :
         tx.query("SELECT id, created_at, report_name, period_label, trigger, operator_name, recipient_count, "
                  "recipient_names, status, resolved_at, error, attempts, type FROM report_sendings WHERE " +
                      where + " ORDER BY created_at DESC, id DESC LIMIT ? OFFSET ?",
                  params))
        items.push_back(log_json(r));
    return svc::paged(std::move(items), total);
}

Reply resend(Ctx& c) {
    auto s = scope_of(c);
    auto& tx = c.tx();
    // Scope and tenant are part of the lookup, so the id of another tenant's row is answered like
    // one that does not exist.
    auto row = tx.query_one(
        "SELECT type, period_key, period_from, period_to, period_label, status, resolved_at "
        "FROM report_sendings WHERE id = ? AND scope = ? AND tenant_id = ?",
        {c.param("id"), s.scope, s.tenant_id});
    if (!row) svc::not_found("发送记录不存在");
    // Only a failed sending that has not been resolved can be sent again.
    if (row->str(5) != "failed" || !row->null(6)) svc::conflict("该发送记录无需重发");
    const auto* info = find_report_type(row->str(0));
    if (!info) svc::not_found("发送记录不存在");
    // Takes the period of the failed sending, not the latest one. The recipients, in contrast, are
    // resolved afresh by send_now from the current subscription.
    Period p{row->str(1), row->str(4), 0, 0};
    if (auto f = svc::parse_iso(row->str(2)))
        p.from = std::chrono::duration_cast<std::chrono::seconds>(f->time_since_epoch()).count();
    if (auto t = svc::parse_iso(row->str(3)))
        p.to = std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count();
    auto o = send_now(c, s, info->type, p, "resend", c.param("id"));
    // A re-send that fails writes its own failed row and leaves the first one unresolved, so that
    // one can be tried again.
    if (!o.ok) return refused(c, o);
    // Two re-sends of one log at once: the second finds it resolved and is refused as a whole.
    if (tx.exec("UPDATE report_sendings SET resolved_at = ? WHERE id = ? AND resolved_at IS NULL",
                {svc::now_iso(), c.param("id")}) != 1)
        svc::conflict("该发送记录无需重发");
    c.oplog(fmt::format("重发{}（{}）给 {} 人", info->name, p.label, o.sent));
    return json::object{{"sent", o.sent}};
}

}  // namespace

// Reads the JSON text that json_list_text writes, for ids and names alike. Malformed text or a
// value that is not an array gives an empty list instead of an exception, and elements that are
// not strings are dropped: ["a",1,"b"] gives a and b.
std::vector<std::string> id_list(const std::string& text) {
    std::vector<std::string> out;
    boost::system::error_code ec;
    auto v = json::parse(text, ec);
    if (ec || !v.is_array()) return out;
    for (auto& e : v.as_array())
        if (e.is_string()) out.emplace_back(e.as_string());
    return out;
}

std::string json_list_text(const std::vector<std::string>& ids) { return svc::serialize_json(strings_json(ids)); }

// Without a stored row the result keeps the struct's defaults and stored stays as it was
// initialised, so callers need no separate case for a type that was never saved.
Subscription load_subscription(svc::Tx& tx, const Scope& s, std::string_view type) {
    Subscription sub;
    if (auto r = tx.query_one("SELECT enabled, send_time, role_ids, user_ids, schedule_from, last_sent_at "
                              "FROM report_subscriptions WHERE scope = ? AND tenant_id = ? AND type = ?",
                              {s.scope, s.tenant_id, std::string(type)})) {
        sub.stored = true;
        sub.enabled = r->boolean(0);
        sub.send_time = r->str(1);
        sub.role_ids = id_list(r->str(2));
        sub.user_ids = id_list(r->str(3));
        sub.schedule_from = r->str(4);
        sub.last_sent_at = r->opt_str(5);
    }
    return sub;
}

void register_subscriptions(svc::Area& a) {
    // Registers the same handlers twice, for example as /report-subscriptions/logs for tenants and
    // /saas/report-subscriptions/logs for the platform.
    for (const std::string prefix : {"", "/saas"}) {
        const bool saas = !prefix.empty();
        const std::string view = saas ? "platform.settings.view" : "dashboard.view";
        // On tenant paths one permission covers both reading and changing; the platform separates
        // the two.
        const std::string manage = saas ? "platform.settings.manage" : "dashboard.view";
        auto ws = [&](svc::RouteRef r) {
            if (saas)
                r.platform();
            else
                r.tenant();
        };
        const std::string base = prefix + "/report-subscriptions";
        ws(a.get(base, list_subscriptions).perm(view));
        ws(a.get(base + "/logs", list_logs).perm(view));
        ws(a.post(base + "/actions/send-all", send_all).perm(manage));
        ws(a.post(base + "/logs/{id}/actions/resend", resend).perm(manage));
        ws(a.put(base + "/{type}", save_subscription).perm(manage));
        ws(a.get(base + "/{type}/preview", preview).perm(view));
        ws(a.post(base + "/{type}/actions/send", send_one).perm(manage));
    }
}

}  // namespace orv::reports
