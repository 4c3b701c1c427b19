// The reports area: report subscriptions per scope (a tenant, or the platform), templates,
// sendings (manual and scheduled) and the send log. Reports reach their recipients as notices
// of the notification centre only.
#pragma once

#include "core/context.hpp"
#include "reports/report_doc.hpp"
#include "reports/schedule.hpp"

#include <map>
#include <string>
#include <vector>

namespace orv::reports {

// Whose reports: scope "tenant" with the tenant id, or "platform" with "".
struct Scope {
    std::string scope;
    std::string tenant_id;
    bool platform() const { return scope == "platform"; }
};
Scope scope_of(svc::Ctx& c);

// The reports area's notion of now (Unix seconds). The real clock, unless the environment
// names ORV_TEST_REPORTS_CLOCK (tests): then the clock starts at that instant when the service
// starts and runs on from there. Nothing else in the service follows it.
std::int64_t reports_now();

// ---- variables
using Values = std::map<std::string, std::string, std::less<>>;
bool variable_allowed(std::string_view scope, std::string_view key);
bool cost_variable(std::string_view key);
// Every variable the scope allows, for the period (snapshot figures at `now`).
Values compute_values(svc::Tx& tx, const Scope& s, std::string_view type, const Period& p, std::int64_t now);
std::string money_text(long long cents);

// ---- recipients
struct Option {
    std::string id, name;
};
std::vector<Option> role_options(svc::Tx& tx, const Scope& s);
std::vector<Option> user_options(svc::Tx& tx, const Scope& s);
struct Recipient {
    std::string user_id, name;
    bool sees_cost = true;
};
// Enabled users holding one of the roles, plus the chosen users still enabled members of the
// scope; each once, in option order.
std::vector<Recipient> resolve_recipients(svc::Tx& tx, const Scope& s, const std::vector<std::string>& role_ids,
                                          const std::vector<std::string>& user_ids);
// Whether one user sees cost figures in this scope (account.cost among the effective keys).
bool user_sees_cost(svc::Tx& tx, const Scope& s, const std::string& user_id);

// ---- templates
struct Template {
    json::value subject, body;
    bool custom = false;
};
Template default_template(std::string_view scope);
Template load_template(svc::Tx& tx, std::string_view scope, std::string_view type);

// ---- rendering
struct Rendered {
    std::string title;
    json::value content;
};
Rendered render(const Template& t, std::string_view scope, const Values& values, bool with_cost);

// ---- subscriptions
struct Subscription {
    bool stored = false;
    bool enabled = false;
    std::string send_time{kDefaultSendTime};
    std::vector<std::string> role_ids, user_ids;
    std::string schedule_from;
    std::optional<std::string> last_sent_at;
};
Subscription load_subscription(svc::Tx& tx, const Scope& s, std::string_view type);
std::vector<std::string> id_list(const std::string& json_text);
std::string json_list_text(const std::vector<std::string>& ids);

// ---- sending
struct SendOutcome {
    bool ok = false;
    long long sent = 0;
    std::string error;
    std::string sending_id;
};
// One manual sending ("manual", "manual-all" or "resend") in the request's transaction. On
// failure the sending is logged "failed" in the same transaction and nothing else is written.
SendOutcome send_now(svc::Ctx& c, const Scope& s, std::string_view type, const Period& p, const std::string& trigger,
                     const std::string& resend_of = {});

inline constexpr std::string_view kNoRecipients = "没有可接收的用户，请检查接收角色与接收人";

void register_schema(svc::Area& a);
void register_templates(svc::Area& a);
void register_subscriptions(svc::Area& a);
void register_scheduler(svc::Area& a);

}  // namespace orv::reports
