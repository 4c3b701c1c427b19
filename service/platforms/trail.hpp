// Trail records (`trail_logs`) and communication / risk-control records
// (`platform_exchanges`, `platform_risk_records`), written in the background
// through the core's bounded record queue. Secrets are sealed before they are
// queued; nothing here throws.
#pragma once

#include "core/db.hpp"

#include <boost/json.hpp>

#include <string>

namespace orv::platforms_area {

namespace json = boost::json;

struct TrailEvent {
    std::string kind = "session";  // session | task | inventory
    std::string tenant_id;
    std::string login_id;  // the store or sync account
    std::string store_name;
    std::string platform;
    std::string event;  // "登录保存", "巡检有效", ...
    std::string message;
    std::string task_code, account_number, work_id, operator_id;
    json::object detail;
};
// The columns the trail lists filter on, taken from the event and its detail
// (product id, code and title, task type, result).
struct TrailColumns {
    std::string product_id, product_code, task_type, title, result;
};
TrailColumns trail_columns(const TrailEvent& e);

// Queues the record now.
void write_trail(TrailEvent e);
// Queues the record once `tx` commits (nothing when it rolls back).
void write_trail(svc::Tx& tx, TrailEvent e);

// Who sent the requests of an exchange, and the business context it belongs to.
struct ExchangeOrigin {
    std::string tenant_id, tenant_name;
    std::string login_id, store_name;
    std::string platform, operation;
    std::string work_id;
    bool relayed = false;
    std::string agent_id, agent_name;  // the device when relayed
    json::object context;              // taskCode, accountNumber, productId, note
};
// One recorded exchange in its wire form (camelCase, already masked by the
// platform library; its `secrets` map is sealed here). Exchanges flagged as
// risk-control also get a risk record.
void record_exchange(const json::object& exchange, const ExchangeOrigin& origin);
void record_exchanges(const json::array& exchanges, const ExchangeOrigin& origin);

// An id that sorts in the order of creation, also within one millisecond (time,
// then a counter of this process, then random digits): trail records, work.
std::string ordered_id();

// The record category of an operation (session, publish, delist, ...).
std::string exchange_category(std::string_view op);

}  // namespace orv::platforms_area
