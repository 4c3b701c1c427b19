// Shared machinery of the platform adapters (internal): the conversation of one
// operation (cookie jar, deadlines, cancellation, recording of every exchange) and the
// base class that answers what is the same for every platform.
#pragma once

#include <optional>
#include <string>

#include <boost/json.hpp>

#include "http.hpp"
#include "orv/platforms/adapter.hpp"
#include "orv/platforms/cookies.hpp"

namespace orv::platforms {

namespace json = boost::json;

// What an adapter reads from one answer.
struct Outcome {
    std::optional<Failure> failure;
    json::value data;  // the envelope's payload on success
    std::string biz_code, biz_message;
    bool risk = false;
    HttpResponse http;
};

// Reads one answer in a platform's envelope.
using Classifier = Outcome (*)(const HttpResponse&);

Failure make_failure(std::string kind, std::string message, int status = 0, std::string biz_code = {},
                     std::string biz_message = {}, bool retryable = false);
// network, timeout and cancelled answers, and HTTP statuses without a readable body.
std::optional<Failure> transport_failure(const HttpResponse& r);
Failure malformed(const HttpResponse& r);
Failure expired_failure(int status, std::string biz_code, std::string biz_message);
Failure risk_failure(int status, std::string biz_code, std::string biz_message);

class Conversation {
public:
    Conversation(std::string platform, std::string base_url, std::string op, CallContext& ctx,
                 std::chrono::milliseconds op_timeout, std::vector<std::string> token_fields = {});

    // Sends and records. `content_type` empty for none. Set-Cookie answers go into the jar.
    Outcome request(const std::string& method, const std::string& target, Classifier classify,
                    const std::string& body = {}, const std::string& content_type = {}, HeaderList extra = {});
    Outcome json_request(const std::string& method, const std::string& target, Classifier classify,
                         const json::value* body = nullptr);

    CookieJar& jar() { return jar_; }
    Session session() const;  // the session with the jar's cookies
    const std::string& base_url() const { return base_; }
    CallContext& ctx() { return ctx_; }
    void report(json::object progress) {
        if (ctx_.progress) ctx_.progress(progress);
    }

private:
    std::string platform_, base_, op_;
    CallContext& ctx_;
    std::chrono::milliseconds op_timeout_;
    std::vector<std::string> token_fields_;
    CookieJar jar_;
    std::string host_;
    bool secure_ = false;
};

class BaseAdapter : public Adapter {
public:
    Result run(std::string_view op, const json::object& params, CallContext& ctx) final;

protected:
    BaseAdapter(std::string code, std::string base_url);
    // Operations that need the platform; `conv` carries the session's cookies.
    virtual Result dispatch(std::string_view op, const json::object& params, Conversation& conv) = 0;
    virtual std::chrono::milliseconds timeout_of(std::string_view op) const;
    virtual bool anonymous(std::string_view op) const { return op == "session.password-login"; }
    // Public reads: sent with the session when there is one, without it otherwise.
    virtual bool session_optional(std::string_view) const { return false; }

    std::string code_, base_;
};

// Parameter helpers: text of a string or number; "" when absent.
std::string param_text(const json::object& p, std::string_view key);
std::optional<Failure> require(const json::object& p, std::initializer_list<std::string_view> keys);
std::string url_encode(std::string_view s);
Result fail(Failure f);
Result ok(json::value data);

}  // namespace orv::platforms

namespace orv::platforms {

// Value of a key or null.
inline json::value field(const json::object& o, std::string_view key) {
    auto* v = o.if_contains(key);
    return v ? *v : json::value(nullptr);
}
inline json::value get(const json::value& v, std::string_view key) {
    return v.is_object() ? field(v.get_object(), key) : json::value(nullptr);
}
inline const json::object* object_at(const json::value& v, std::string_view key) {
    if (!v.is_object()) return nullptr;
    auto* x = v.get_object().if_contains(key);
    return x && x->is_object() ? &x->get_object() : nullptr;
}
inline const json::array* array_at(const json::value& v, std::string_view key) {
    if (!v.is_object()) return nullptr;
    auto* x = v.get_object().if_contains(key);
    return x && x->is_array() ? &x->get_array() : nullptr;
}
// Text of a JSON string or number value.
std::string text_of(const json::value& v);

// The state tab of a products list: onSale, inReview, offShelf, sold (or the Chinese words).
std::string tab_key(std::string_view tab);

// Selector combinations (cartesian product, in selector order), at most `cap`.
struct Selector {
    std::string key;
    std::vector<std::string> values;
};
std::vector<std::vector<std::pair<std::string, std::string>>> combinations(const std::vector<Selector>& selectors,
                                                                           std::size_t cap, bool& truncated);

// Pictures of publish parameters: [{contentType, data (Base64)}] or references the
// caller resolves through CallContext::pictures.
struct PictureData {
    std::string content_type, bytes;
};
std::optional<Failure> load_pictures(const json::object& params, CallContext& ctx, std::vector<PictureData>& out);

// Records and reads a picture fetched from an absolute URL (no cookie).
std::string csv_line(const std::vector<std::string>& cells);

}  // namespace orv::platforms

namespace orv::platforms {
// The sign-in form's answer (both platforms): 302 signed in; the form again with the
// captcha field = challenge; "账号或密码错误" = wrong password.
Outcome classify_login_form(const HttpResponse& r);
// The HTML icon of a platform: a coloured circle with the first character.
std::string platform_icon(std::string_view name, std::string_view colour);
}  // namespace orv::platforms
