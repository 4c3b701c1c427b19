// The trading-platform layer: one interface for every platform, used alike by the
// service (direct mode) and by the login machine. An operation is called by its wire
// name with camelCase JSON parameters and answers camelCase JSON data, so callers pass
// both through without knowing the operation.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

namespace orv::platforms {

struct Cookie {
    std::string name, value, domain, path;
    std::int64_t expires = 0;  // epoch seconds; 0 = session cookie
    bool secure = false, http_only = false;
    std::string same_site;
};

struct Session {
    std::vector<Cookie> cookies;
    std::string user_agent;
    std::map<std::string, std::string> headers;  // extra request headers (tokens)
};

// kind: network | timeout | http | business | risk | session-expired | challenge |
//       unsupported | unconfigured | invalid-input
//       (and "cancelled" when the call was stopped through CallContext::cancelled)
struct Failure {
    std::string kind;
    std::string message;  // Chinese, shown to users
    int http_status = 0;
    std::string biz_code, biz_message;
    bool retryable = false;
};

// Who an operation is for; copied into every exchange record.
struct BusinessContext {
    std::string tenant_id;   // empty for the platform owner
    std::string login_id;    // the store or sync account (platform login id)
    std::string login_name;  // store or account title
    std::string task_code, account_number, product_id, note;
    std::string category;  // overrides the operation's category (e.g. "renovate")
};

// One recorded HTTP exchange, already masked: passwords, mobile and ID numbers are
// masked irreversibly, credentials are replaced by "[已加密]" and carried in `secrets`
// (which the service seals). Bodies are cut to 1 MB after masking; binary bodies are
// Base64 of their first 1 MB, not masked, flagged (the service seals such bodies whole).
struct Exchange {
    std::string platform, operation, category;
    std::string method, url, path;
    std::map<std::string, std::string> request_headers, response_headers;  // repeated headers joined by "\n"
    std::string request_body, response_body;
    std::int64_t request_size = 0, response_size = 0;  // before the cut
    bool request_truncated = false, response_truncated = false;
    bool request_base64 = false, response_base64 = false;
    int status = 0;  // 0 without an answer
    std::string biz_code, biz_message;
    std::int64_t started_at_ms = 0;  // epoch ms
    std::int64_t duration_ms = 0;
    bool success = false;
    std::string error_message;
    bool risk = false;  // the adapter recognised a risk-control refusal
    // "request.<Header>" / "response.<Header>" / "request.body.<key>" → clear value.
    std::map<std::string, std::string> secrets;
    BusinessContext business;
};

class Recorder {
public:
    virtual ~Recorder() = default;
    virtual void record(Exchange) = 0;
};

// Collects exchanges in memory (the agent sends them with the item's result).
class MemoryRecorder : public Recorder {
public:
    void record(Exchange e) override { exchanges.push_back(std::move(e)); }
    std::vector<Exchange> exchanges;
};

struct CallContext {
    const Session* session = nullptr;
    // Default (epoch) = no overall deadline: each request uses its operation's time-out.
    std::chrono::steady_clock::time_point deadline{};
    Recorder* recorder = nullptr;
    BusinessContext business;
    const std::atomic<bool>* cancelled = nullptr;              // checked between requests
    std::function<void(const boost::json::object&)> progress;  // optional progress reports
    // Resolves a picture reference of the parameters ({blobId, sha256, …} without `data`)
    // to its bytes and content type; unset or nullopt → the picture is missing.
    std::function<std::optional<std::pair<std::string, std::string>>(const boost::json::object& ref)> pictures;
};

struct Result {
    boost::json::value data;
    std::optional<Failure> failure;
    std::optional<Session> rotated;  // the platform changed cookies: the whole new session
    bool ok() const { return !failure; }
};

struct Info {
    std::string code, name, icon;         // icon: our own small SVG (circle with the first character)
    std::vector<std::string> identities;  // "merchant", "personal"
    std::string login_url, site_url;
    std::vector<std::string> cookie_hosts;
    boost::json::object capabilities;  // directory, gameList, publishMethods, listingImages, publishByScan, authRestart
    boost::json::object to_json() const;
};

class Adapter {
public:
    virtual ~Adapter() = default;
    virtual Info info() const = 0;
    virtual Result run(std::string_view op, const boost::json::object& params, CallContext& ctx) = 0;
};

// Known platform codes: "pangxie" (螃蟹), "panzhi" (盼之). Unknown code → nullptr.
// base_url empty → every operation fails with kind "unconfigured", "交易平台地址未配置".
std::unique_ptr<Adapter> make_adapter(std::string_view platform_code, std::string base_url);

// Display name of a platform code ("螃蟹", "盼之"); empty when unknown.
std::string platform_name(std::string_view platform_code);

// Record category of an operation: session, publish, delist, update, renovate, sync,
// inventory, auth, template, catalog, other.
std::string category_of(std::string_view op);

// JSON forms (camelCase), as they travel in the channel's messages.
boost::json::object to_json(const Cookie&);
Cookie cookie_from_json(const boost::json::object&);
boost::json::object to_json(const Session&);
Session session_from_json(const boost::json::object&);
boost::json::object to_json(const Failure&);
Failure failure_from_json(const boost::json::object&);
boost::json::object to_json(const BusinessContext&);
BusinessContext business_from_json(const boost::json::object&);
boost::json::object to_json(const Exchange&);
Exchange exchange_from_json(const boost::json::object&);

}  // namespace orv::platforms
