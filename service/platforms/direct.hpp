// The service's own runners (--platform-requests direct): a pool of
// --platform-workers threads runs tenants' work through the platform library,
// recording every exchange with `relayed` false.
#pragma once

#include <boost/json.hpp>

#include <string>

namespace orv::platforms_area {

// Lets idle runners look for due work (started on first use; nothing in agent mode).
void direct_kick();
// Ends the pool: running items stop between two requests (their leases run out
// and they are queued again for a recheck); waits for the threads.
void stop_direct_runners();
// Asks the runner of a leased item to stop between two requests.
void direct_cancel(const std::string& work_id);

// Runs one operation here and now (no queue): the cURL check of a pasted
// session and other direct reads. Exchanges are recorded (relayed false).
struct DirectCall {
    std::string platform, op, tenant_id, login_id, store_name;
    boost::json::object params;
    boost::json::object session;  // {cookies, userAgent, headers}; empty: none
    boost::json::object context;
    std::string work_id;
    int timeout_seconds = 60;
};
struct DirectOutcome {
    bool ok = false;
    boost::json::value data;
    boost::json::object failure;
    boost::json::object rotated;  // the whole new session when the platform changed cookies
};
DirectOutcome run_direct(const DirectCall& c);

}  // namespace orv::platforms_area
