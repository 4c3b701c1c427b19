// Trail, communication and risk-control records through the core's record queue.
#include "platforms/trail.hpp"

#include "core/crypto.hpp"
#include "core/records.hpp"
#include "core/util.hpp"

#include <atomic>
#include <chrono>

#include <fmt/format.h>

namespace orv::platforms_area {

namespace {

using svc::Cells;

// Turns a scalar field into text. A missing key, null, boolean, object or array gives an empty
// string, which the callers below read as "not given" and replace with their fallback. A double
// loses its fraction, so 12.9 becomes "12".
std::string text(const json::object& o, std::string_view key) {
    auto* v = o.if_contains(key);
    if (!v) return {};
    if (v->is_string()) return std::string(v->as_string());
    if (v->is_int64()) return std::to_string(v->as_int64());
    if (v->is_uint64()) return std::to_string(v->as_uint64());
    if (v->is_double()) return std::to_string(static_cast<long long>(v->as_double()));
    return {};
}

// Accepts JSON numbers only: the string "200" gives 0, the same as a missing key. For a status
// this matters, because record_exchange counts 0 as a failure when no result is named.
long long number(const json::object& o, std::string_view key) {
    auto* v = o.if_contains(key);
    if (!v) return 0;
    if (v->is_int64()) return v->as_int64();
    if (v->is_uint64()) return static_cast<long long>(v->as_uint64());
    if (v->is_double()) return static_cast<long long>(v->as_double());
    return 0;
}

// Only a JSON true counts; 1 and "true" are read as false, as is a missing key.
bool flag(const json::object& o, std::string_view key) {
    auto* v = o.if_contains(key);
    return v && v->is_bool() && v->as_bool();
}

// A header map or body as stored text.
std::string json_text(const json::object& o, std::string_view key, std::string_view fallback = "{}") {
    auto* v = o.if_contains(key);
    // An explicit null is handled like a missing key, so a header column then holds "{}" and still
    // parses as an object.
    if (!v || v->is_null()) return std::string(fallback);
    // Text is stored as it came. Serializing it would add quotes and escapes around a value that
    // is often JSON text already.
    if (v->is_string()) return std::string(v->as_string());
    return json::serialize(*v);
}

// Differs from json_text in its default: a missing or null body stays empty, so it can be told
// apart from a body that really was "{}".
std::string body(const json::object& o, std::string_view key) {
    auto* v = o.if_contains(key);
    if (!v || v->is_null()) return {};
    return v->is_string() ? std::string(v->as_string()) : json::serialize(*v);
}

// The secrets map travels in clear only inside the process; at rest it is sealed.
std::string sealed_secrets(const json::object& o) {
    // Missing, null and {} all give an empty string, so an empty column means there was nothing to
    // seal. Any other value is serialized and sealed whole, even when it is not an object.
    auto* v = o.if_contains("secrets");
    if (!v || v->is_null()) return {};
    if (v->is_object() && v->as_object().empty()) return {};
    return svc::seal_secret(json::serialize(*v));
}

}  // namespace

// The first match wins and the names are case-sensitive. "product.import-x" is a publish by its
// prefix, while "products.list" matches no "product." test because of its plural and falls through
// to inventory. Unknown and empty operations end as "other".
std::string exchange_category(std::string_view op) {
    if (op.starts_with("session.")) return "session";
    if (op == "product.publish" || op.starts_with("product.import-")) return "publish";
    if (op == "product.delist") return "delist";
    if (op == "product.update") return "update";
    if (op == "product.relist") return "renovate";
    if (op == "product.state" || op == "product.find") return "sync";
    if (op == "products.list") return "inventory";
    if (op.starts_with("auth.")) return "auth";
    if (op.starts_with("catalog.")) return "catalog";
    if (op.starts_with("template.")) return "template";
    return "other";
}

std::string ordered_id() {
    // Shared by all threads of the process; the atomic fetch_add gives concurrent callers
    // different numbers without a lock.
    static std::atomic<unsigned> counter{0};
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(svc::Clock::now().time_since_epoch()).count();
    // The fixed widths make text order equal time order: 1700000000000 ms becomes 018bcfe56800,
    // zero-padded to twelve digits. The mask holds the counter to six digits, so after ffffff it
    // starts again at 000000. The random tail separates processes that reach the same time and
    // count.
    return fmt::format("{:012x}{:06x}{}", static_cast<unsigned long long>(ms), counter.fetch_add(1) & 0xffffff,
                       svc::random_hex(2));
}

TrailColumns trail_columns(const TrailEvent& e) {
    TrailColumns c;
    c.product_id = text(e.detail, "productId");
    // The code column is filled for inventory events alone; for other kinds it stays empty even if
    // the detail has a "code".
    if (e.kind == "inventory") c.product_code = text(e.detail, "code");
    c.task_type = text(e.detail, "taskType");
    c.title = text(e.detail, "title");
    // Failure needs an explicit sign: a detail result of exactly "failure", or one of the three
    // event names that mean failed, check no longer valid and login no longer valid. Everything
    // else, including an event without a result, is stored as success.
    bool failed =
        text(e.detail, "result") == "failure" || e.event == "失败" || e.event == "巡检失效" || e.event == "登录失效";
    c.result = failed ? "failure" : "success";
    return c;
}

void write_trail(TrailEvent e) {
    // The filter columns are copied out of the detail, and the detail is still stored whole, so
    // the columns can be derived again from the row.
    auto cols = trail_columns(e);
    svc::queue_record("trail_logs", Cells{{"id", ordered_id()},
                                          {"product_id", cols.product_id},
                                          {"product_code", cols.product_code},
                                          {"task_type", cols.task_type},
                                          {"title", cols.title},
                                          {"result", cols.result},
                                          {"kind", e.kind},
                                          {"tenant_id", e.tenant_id},
                                          {"login_id", e.login_id},
                                          {"store_name", e.store_name},
                                          {"platform", e.platform},
                                          {"event", e.event},
                                          {"message", e.message},
                                          {"task_code", e.task_code},
                                          {"account_number", e.account_number},
                                          {"work_id", e.work_id},
                                          {"operator_id", e.operator_id},
                                          {"detail", json::serialize(e.detail)}});
}

void write_trail(svc::Tx& tx, TrailEvent e) {
    // The event moves into the callback because the caller's copy is gone by the time the commit
    // happens. The lambda is mutable so that the event can be moved on from there instead of
    // copied.
    tx.after_commit([e = std::move(e)]() mutable { write_trail(std::move(e)); });
}

void record_exchange(const json::object& ex, const ExchangeOrigin& o) {
    try {
        // Made here, not in the queue call, because the risk record further down points back to
        // this exchange by the same id.
        std::string id = svc::new_id();
        // Sealed once, before anything is queued; the exchange and its risk record carry the same
        // sealed text.
        std::string secrets = sealed_secrets(ex);
        std::string operation = text(ex, "operation");
        // What the exchange says about itself goes before the origin. The category is derived
        // after this step because it depends on the final operation.
        if (operation.empty()) operation = o.operation;
        std::string category = text(ex, "category");
        if (category.empty()) category = exchange_category(operation);
        std::string error = text(ex, "errorMessage");
        if (error.empty()) error = text(ex, "error");
        std::string result = text(ex, "result");
        if (result.empty()) {
            long long st = number(ex, "status");
            // Without a stated result, success needs both no error text and a status from 200 to
            // 399. A 302 without an error is a success; a 200 with an error, or a missing status
            // read as 0, is a failure.
            result = (error.empty() && st >= 200 && st < 400) ? "success" : "failure";
        }
        const json::object* business = nullptr;
        // Points into the exchange, which outlives the call. A "business" field that is not an
        // object is ignored.
        if (auto* b = ex.if_contains("business"); b && b->is_object()) business = &b->as_object();
        // The fallback works key by key: an exchange whose business part has a taskCode but no
        // productId takes the first from there and the second from the origin's context.
        auto ctx = [&](std::string_view k) {
            std::string v = business ? text(*business, k) : std::string();
            return v.empty() ? text(o.context, k) : v;
        };
        std::string method = text(ex, "method"), url = text(ex, "url");
        std::string req_headers = json_text(ex, "requestHeaders"), resp_headers = json_text(ex, "responseHeaders");
        std::string req_body = body(ex, "requestBody"), resp_body = body(ex, "responseBody");
        // Either field name sets the flag. For the request it also decides the storage form: a
        // base64 request body is sealed in both records, while a plain one is stored as it is.
        bool req_b64 = flag(ex, "requestBodyBase64") || flag(ex, "requestBase64");
        bool resp_b64 = flag(ex, "responseBodyBase64") || flag(ex, "responseBase64");
        std::string platform = text(ex, "platform").empty() ? o.platform : text(ex, "platform");
        std::string task_code = ctx("taskCode");
        // The agent columns are filled only when the exchange was relayed, so a direct one never
        // carries a device name left in the origin.
        svc::queue_record("platform_exchanges",
                          Cells{{"id", id},
                                {"tenant_id", o.tenant_id},
                                {"tenant_name", o.tenant_name},
                                {"login_id", o.login_id},
                                {"store_name", o.store_name.empty() ? text(o.context, "storeName") : o.store_name},
                                {"platform", platform},
                                {"operation", operation},
                                {"category", category},
                                {"task_code", task_code},
                                {"account_number", ctx("accountNumber")},
                                {"product_id", ctx("productId")},
                                {"note", ctx("note")},
                                {"method", method},
                                {"path", text(ex, "path")},
                                {"url", url},
                                {"status", number(ex, "status")},
                                {"biz_code", text(ex, "bizCode")},
                                {"biz_message", text(ex, "bizMessage")},
                                {"duration_ms", number(ex, "durationMs")},
                                {"relayed", o.relayed},
                                {"agent_id", o.relayed ? o.agent_id : std::string()},
                                {"agent_name", o.relayed ? o.agent_name : std::string()},
                                {"result", result},
                                {"error_message", error},
                                {"request_headers", req_headers},
                                {"response_headers", resp_headers},
                                {"request_body", req_b64 ? svc::seal_secret(req_body) : req_body},
                                {"response_body", resp_body},
                                {"request_size", number(ex, "requestSize")},
                                {"response_size", number(ex, "responseSize")},
                                {"request_truncated", flag(ex, "requestTruncated")},
                                {"response_truncated", flag(ex, "responseTruncated")},
                                {"request_base64", req_b64},
                                {"response_base64", resp_b64},
                                {"secrets", secrets},
                                {"work_id", o.work_id}});
        // The risk record is written in addition to the exchange, not in place of it, and is
        // queued second.
        if (flag(ex, "risk")) {
            // The risk record keeps the full request and answer (the library already capped each at 1 MB).
            std::string full_req = body(ex, "fullRequestBody");
            // Request and response fall back separately: if only the full response is given, the
            // risk record pairs it with the ordinary request body.
            std::string full_resp = body(ex, "fullResponseBody");
            svc::queue_record("platform_risk_records",
                              Cells{{"exchange_id", id},
                                    {"tenant_id", o.tenant_id},
                                    {"login_id", o.login_id},
                                    {"store_name", o.store_name},
                                    {"platform", platform},
                                    {"operation", operation},
                                    {"task_code", task_code},
                                    {"method", method},
                                    {"url", url},
                                    {"status", number(ex, "status")},
                                    {"biz_code", text(ex, "bizCode")},
                                    {"biz_message", text(ex, "bizMessage")},
                                    {"relayed", o.relayed},
                                    {"agent_id", o.relayed ? o.agent_id : std::string()},
                                    {"agent_name", o.relayed ? o.agent_name : std::string()},
                                    {"request_headers", req_headers},
                                    {"response_headers", resp_headers},
                                    {"request_body", req_b64 ? svc::seal_secret(full_req.empty() ? req_body : full_req)
                                                             : (full_req.empty() ? req_body : full_req)},
                                    {"response_body", full_resp.empty() ? resp_body : full_resp},
                                    {"request_base64", req_b64},
                                    {"response_base64", resp_b64},
                                    {"secrets", secrets},
                                    {"work_id", o.work_id}});
        }
    } catch (const std::exception&) {
        // A malformed record is dropped; the caller's work goes on.
    }
}

void record_exchanges(const json::array& exchanges, const ExchangeOrigin& origin) {
    // Elements that are not objects are skipped. Each exchange has its own try block inside
    // record_exchange, so one that is dropped does not stop those after it.
    for (auto& e : exchanges)
        if (e.is_object()) record_exchange(e.as_object(), origin);
}

}  // namespace orv::platforms_area
