// Command line and environment of orv-service.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace orv::svc {

struct Config {
    std::string listen = "127.0.0.1:8080";
    std::string host = "127.0.0.1";
    unsigned short port = 8080;
    std::string data_dir = "var";
    std::string database;  // default sqlite:<data>/orv.db
    std::string ui_dir;    // empty: serve no pages
    std::vector<std::string> allow_origins;
    std::string admin_username;
    std::string admin_password;
    std::string cookie_same_site = "Lax";  // Lax | None (None implies Secure)
    double slow_sql_ms = 200;
    double slow_request_ms = 1000;
    int log_retention_hours = 168;
    int operation_log_retention_days = 365;  // 0: the operation log is kept for ever
    int log_queue_capacity = 1000;           // records the background log queue holds at most
    int workers = 0;                         // 0: automatic
    int max_connections = 0;                 // 0: derived from the file limit
    int registration_limit = 10;             // successful public registrations per address and hour
    // Public selection page calls per address and minute (copies: a tenth of it); 0 = unlimited.
    int selection_rate_limit = 600;
    // Trading platforms: code -> base URL (--platform-url CODE=URL, repeatable).
    std::vector<std::pair<std::string, std::string>> platform_urls;
    std::string platform_requests = "agent";  // agent | direct: who sends tenants' platform requests
    int platform_workers = 8;                 // the service's own runners in direct mode
    int report_workers = 4;                   // report sending workers of this instance
    int session_check_interval = 0;           // seconds; 0: the tenant setting (default 3 minutes)
    int config_capture_gap = 1;               // seconds between publish-page captures on one sync account
    // Customer-service push: delays (seconds) before each retry; after the last one the event is abandoned.
    std::vector<int> cs_callback_backoff = {60, 300, 900, 3600, 21600, 86400};
    int cs_callback_timeout_seconds = 10;
    // The restricted listener phones on the LAN reach (the public phone-upload
    // page and its two calls). Off when phone_host is empty.
    std::string phone_host;
    unsigned short phone_port = 0;
    // Addresses handed to phones instead of the discovered ones (HOST[:PORT]).
    std::vector<std::string> lan_hosts;
};

struct ConfigError {
    std::string message;  // one line, names the setting
};

// Parses flags (each also read from ORV_<NAME>); throws ConfigError.
// Returns false when --help was given (usage printed).
bool parse_config(int argc, char** argv, Config& cfg);
std::string usage();

}  // namespace orv::svc
