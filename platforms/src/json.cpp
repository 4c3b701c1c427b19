// camelCase JSON forms of the layer's records, as they travel between agent and service.
#include "orv/platforms/adapter.hpp"

namespace orv::platforms {
namespace json = boost::json;

namespace {

// Reads a field as text and accepts integers too, so an id sent as 20001 or "20001" gives "20001"
// either way. A missing key or another type, such as a double, boolean or null, gives an empty
// string, so callers cannot tell absent from empty.
std::string str(const json::object& o, std::string_view key) {
    auto* v = o.if_contains(key);
    if (!v) return {};
    if (v->is_string()) return std::string(v->get_string());
    if (v->is_int64()) return std::to_string(v->get_int64());
    if (v->is_uint64()) return std::to_string(v->get_uint64());
    return {};
}

// Reads a field as an integer. Doubles lose their fraction, so 12.9 gives 12. A missing key or a
// non-number gives 0, and that includes numeric text such as "12".
std::int64_t num(const json::object& o, std::string_view key) {
    auto* v = o.if_contains(key);
    if (!v) return 0;
    if (v->is_int64()) return v->get_int64();
    if (v->is_uint64()) return static_cast<std::int64_t>(v->get_uint64());
    if (v->is_double()) return static_cast<std::int64_t>(v->get_double());
    return 0;
}

// Only a JSON true counts: the number 1, the text "true" and a missing key all give false.
bool flag(const json::object& o, std::string_view key) {
    auto* v = o.if_contains(key);
    return v && v->is_bool() && v->get_bool();
}

json::object map_json(const std::map<std::string, std::string>& m) {
    json::object o;
    for (auto& [k, v] : m) o[k] = v;
    return o;
}

// Entries whose value is not a string are dropped one by one. A missing key or a value that is not
// an object gives an empty map.
std::map<std::string, std::string> json_map(const json::object& o, std::string_view key) {
    std::map<std::string, std::string> m;
    auto* v = o.if_contains(key);
    if (!v || !v->is_object()) return m;
    for (auto& [k, x] : v->get_object())
        if (x.is_string()) m[std::string(k)] = std::string(x.get_string());
    return m;
}

}  // namespace

// The keys must match those in cookie_from_json exactly. A mismatch raises no error there, because
// the readers fall back to an empty or zero value.
json::object to_json(const Cookie& c) {
    return {{"name", c.name},       {"value", c.value},   {"domain", c.domain},      {"path", c.path},
            {"expires", c.expires}, {"secure", c.secure}, {"httpOnly", c.http_only}, {"sameSite", c.same_site}};
}

// Absent or mistyped fields become empty, 0 or false instead of failing, so a caller that needs a
// name or value has to check for it.
Cookie cookie_from_json(const json::object& o) {
    Cookie c;
    c.name = str(o, "name");
    c.value = str(o, "value");
    c.domain = str(o, "domain");
    c.path = str(o, "path");
    c.expires = num(o, "expires");
    c.secure = flag(o, "secure");
    c.http_only = flag(o, "httpOnly");
    c.same_site = str(o, "sameSite");
    return c;
}

json::object to_json(const Session& s) {
    json::array cookies;
    for (auto& c : s.cookies) cookies.push_back(to_json(c));
    return {{"cookies", std::move(cookies)}, {"userAgent", s.user_agent}, {"headers", map_json(s.headers)}};
}

// Elements of "cookies" that are not objects are skipped, so the list can come out shorter than
// the array. If "cookies" is no array at all, the session simply has none.
Session session_from_json(const json::object& o) {
    Session s;
    if (auto* v = o.if_contains("cookies"); v && v->is_array())
        for (auto& c : v->get_array())
            if (c.is_object()) s.cookies.push_back(cookie_from_json(c.get_object()));
    s.user_agent = str(o, "userAgent");
    s.headers = json_map(o, "headers");
    return s;
}

// Written field for field with failure_from_json, so a new field has to be added to both.
json::object to_json(const Failure& f) {
    return {{"kind", f.kind},        {"message", f.message},        {"httpStatus", f.http_status},
            {"bizCode", f.biz_code}, {"bizMessage", f.biz_message}, {"retryable", f.retryable}};
}

Failure failure_from_json(const json::object& o) {
    Failure f;
    f.kind = str(o, "kind");
    f.message = str(o, "message");
    // The value is read as 64 bits and narrowed, with 0 when the field is absent.
    f.http_status = static_cast<int>(num(o, "httpStatus"));
    f.biz_code = str(o, "bizCode");
    f.biz_message = str(o, "bizMessage");
    f.retryable = flag(o, "retryable");
    return f;
}

// The ids are kept as text. The reader also accepts plain integers for them, since str converts
// those.
json::object to_json(const BusinessContext& b) {
    return {{"tenantId", b.tenant_id},
            {"loginId", b.login_id},
            {"loginName", b.login_name},
            {"taskCode", b.task_code},
            {"accountNumber", b.account_number},
            {"productId", b.product_id},
            {"note", b.note},
            {"category", b.category}};
}

BusinessContext business_from_json(const json::object& o) {
    BusinessContext b;
    b.tenant_id = str(o, "tenantId");
    b.login_id = str(o, "loginId");
    b.login_name = str(o, "loginName");
    b.task_code = str(o, "taskCode");
    b.account_number = str(o, "accountNumber");
    b.product_id = str(o, "productId");
    b.note = str(o, "note");
    b.category = str(o, "category");
    return b;
}

// The boolean success travels as the text "success" or "failure" under "result", and started_at_ms
// and duration_ms lose their unit in the key. The secrets travel with the record, so the receiving
// side gets them back under the same names.
json::object to_json(const Exchange& e) {
    return {{"platform", e.platform},
            {"operation", e.operation},
            {"category", e.category},
            {"method", e.method},
            {"url", e.url},
            {"path", e.path},
            {"requestHeaders", map_json(e.request_headers)},
            {"responseHeaders", map_json(e.response_headers)},
            {"requestBody", e.request_body},
            {"responseBody", e.response_body},
            {"requestSize", e.request_size},
            {"responseSize", e.response_size},
            {"requestTruncated", e.request_truncated},
            {"responseTruncated", e.response_truncated},
            {"requestBodyBase64", e.request_base64},
            {"responseBodyBase64", e.response_base64},
            {"status", e.status},
            {"bizCode", e.biz_code},
            {"bizMessage", e.biz_message},
            {"startedAt", e.started_at_ms},
            {"durationMs", e.duration_ms},
            {"result", e.success ? "success" : "failure"},
            {"errorMessage", e.error_message},
            {"risk", e.risk},
            {"secrets", map_json(e.secrets)},
            {"business", to_json(e.business)}};
}

Exchange exchange_from_json(const json::object& o) {
    Exchange e;
    e.platform = str(o, "platform");
    e.operation = str(o, "operation");
    e.category = str(o, "category");
    e.method = str(o, "method");
    e.url = str(o, "url");
    e.path = str(o, "path");
    e.request_headers = json_map(o, "requestHeaders");
    e.response_headers = json_map(o, "responseHeaders");
    e.request_body = str(o, "requestBody");
    e.response_body = str(o, "responseBody");
    e.request_size = num(o, "requestSize");
    e.response_size = num(o, "responseSize");
    e.request_truncated = flag(o, "requestTruncated");
    e.response_truncated = flag(o, "responseTruncated");
    e.request_base64 = flag(o, "requestBodyBase64");
    e.response_base64 = flag(o, "responseBodyBase64");
    e.status = static_cast<int>(num(o, "status"));
    e.biz_code = str(o, "bizCode");
    e.biz_message = str(o, "bizMessage");
    e.started_at_ms = num(o, "startedAt");
    e.duration_ms = num(o, "durationMs");
    // Anything but the exact text "success" counts as a failure, a missing field included.
    e.success = str(o, "result") == "success";
    e.error_message = str(o, "errorMessage");
    e.risk = flag(o, "risk");
    e.secrets = json_map(o, "secrets");
    // Without a business object the context keeps its default values, and the rest of the exchange
    // is still read.
    if (auto* b = o.if_contains("business"); b && b->is_object()) e.business = business_from_json(b->get_object());
    return e;
}

// Identities and cookie hosts are written as arrays even when empty, so a reader can iterate them
// without a check for null.
json::object Info::to_json() const {
    json::array ids, hosts;
    for (auto& i : identities) ids.push_back(json::string(i));
    for (auto& h : cookie_hosts) hosts.push_back(json::string(h));
    return {{"code", code},          {"name", name},        {"icon", icon},         {"identities", ids},
            {"loginUrl", login_url}, {"siteUrl", site_url}, {"cookieHosts", hosts}, {"capabilities", capabilities}};
}

}  // namespace orv::platforms
