/*
 * Exchanges a user's name and password for a device token, and gives that token back on sign-out.
 * pair() fetches the service's public key, encrypts the sign-in with it, posts the result and
 * sorts the answer into paired, choose a workspace, or refused. The outcome starts as Refused, so
 * an early return needs to set just the message. Both functions block until the service answers or
 * the call fails, which is why the window code runs them on threads of their own. A status of 0
 * from http_call is treated as no connection.
 */
#include "core/pairing.hpp"

#include "core/http.hpp"

#include <orv/jwe.hpp>

namespace orv::agent {

namespace json = boost::json;

namespace {
constexpr const char* kUnreachable = "无法连接服务，请检查服务地址";

// An id sent as the number 42 comes back as "42"; a missing key or another type gives an empty
// string.
std::string str(const json::object& o, const char* key) {
    auto* v = o.if_contains(key);
    if (!v) return "";
    if (v->is_string()) return std::string(v->as_string());
    if (v->is_int64()) return std::to_string(v->as_int64());
    return "";
}
}  // namespace

PairOutcome pair(const PairRequest& r) {
    PairOutcome out;
    auto keys = http_call("GET", r.service + "/api/v1/common/jwe/public_keys");
    if (keys.status != 200) {
        out.message = keys.status == 0 ? kUnreachable : answer_message(keys, kUnreachable);
        return out;
    }
    auto key = jwe::first_key(keys.body);
    if (!key) {
        out.message = kUnreachable;
        return out;
    }
    json::object body{{"username", r.username},
                      {"password", r.password},
                      {"deviceName", r.device_name},
                      {"os", r.os},
                      {"version", r.version}};
    // Sent when the user has picked one of the choices that an earlier call answered with.
    if (r.workspace) body["workspace"] = *r.workspace;
    std::string token;
    try {
        token = jwe::encrypt(*key, json::serialize(body));
    } catch (const std::exception&) {
        out.message = kUnreachable;
        return out;
    }
    // This token is the encrypted sign-in used as the request body; the device token comes in the
    // answer.
    auto a = http_call("POST", r.service + "/api/v1/agent/pair", token, "application/jose");
    if (a.status == 0) {
        out.message = kUnreachable;
        return out;
    }
    // With an error code given, parse reports bad JSON through it instead of throwing, so an HTML
    // error page ends as a refusal.
    boost::system::error_code ec;
    auto v = json::parse(a.body, ec);
    if (a.status != 200 || ec || !v.is_object()) {
        out.message = answer_message(a, "配对失败（HTTP " + std::to_string(a.status) + "）");
        return out;
    }
    auto& o = v.as_object();
    // Tested before the device fields, because an answer with choices is returned without looking
    // for an id or a token.
    if (auto* choices = o.if_contains("choices"); choices && choices->is_array()) {
        out.kind = PairOutcome::Kind::Choose;
        out.choices = choices->as_array();
        return out;
    }
    out.device.service = r.service;
    out.device.device_id = str(o, "deviceId");
    out.device.token = str(o, "token");
    out.device.user_name = str(o, "userName");
    out.device.device_name = r.device_name;
    if (auto* owner = o.if_contains("owner"); owner && owner->is_object()) out.device.owner = owner->as_object();
    // Later calls need the token, so an answer without it or without the id counts as refused even
    // with status 200.
    if (out.device.device_id.empty() || out.device.token.empty()) {
        out.message = "配对失败：服务的回答不完整";
        return out;
    }
    out.kind = PairOutcome::Kind::Paired;
    return out;
}

std::string unpair(const Device& d) {
    auto a = http_call("POST", d.service + "/api/v1/agent/unpair", "", "", d.token);
    if (a.status == 204 || a.status == 200 || a.status == 401) return "";
    // An empty return means success to the caller, so an empty error text has to be replaced here.
    if (a.status == 0) return a.error.empty() ? kUnreachable : a.error;
    return answer_message(a, "退出登录失败（HTTP " + std::to_string(a.status) + "）");
}

}  // namespace orv::agent
