/*
 * Provides the request path and helpers shared by platform adapters. BaseAdapter::run answers a
 * few operations itself, settles which session applies and hands the rest to dispatch with a
 * Conversation. A Conversation serves one operation: it builds each request, sends it, lets the
 * caller's classifier judge the reply and passes a masked exchange to the recorder. Its cookie jar
 * is shared by the requests of that operation, and for a signed-in caller run reports jar changes
 * through Result.rotated. Errors travel back as Failure values in Outcome or Result.
 */
#include "base.hpp"

#include <boost/url/parse.hpp>

#include "orv/platforms/curl_text.hpp"
#include "orv/platforms/masking.hpp"
#include "text.hpp"

namespace orv::platforms {

namespace {

std::int64_t epoch_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::int64_t epoch_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Repeated headers are joined with a newline, so two Set-Cookie values a=1 and b=2 share one entry
// on separate lines. Keys are compared exactly, so names differing in case stay apart.
std::map<std::string, std::string> header_map(const HeaderList& list) {
    std::map<std::string, std::string> m;
    for (auto& [k, v] : list) {
        auto& slot = m[k];
        if (!slot.empty()) slot += '\n';
        slot += v;
    }
    return m;
}

}  // namespace

Failure make_failure(std::string kind, std::string message, int status, std::string biz_code, std::string biz_message,
                     bool retryable) {
    Failure f;
    f.kind = std::move(kind);
    f.message = std::move(message);
    f.http_status = status;
    f.biz_code = std::move(biz_code);
    f.biz_message = std::move(biz_message);
    f.retryable = retryable;
    return f;
}

// Returns a value only for the three error kinds tested here. Anything else, including an empty
// kind, gives nullopt, and request then passes the reply to the classifier.
std::optional<Failure> transport_failure(const HttpResponse& r) {
    if (r.error_kind == "timeout")
        return make_failure("timeout", "交易平台响应超时，请稍后重试", r.status, {}, {}, true);
    if (r.error_kind == "cancelled") return make_failure("cancelled", "操作已取消", r.status);
    if (r.error_kind == "network")
        return make_failure("network", "无法连接交易平台，请稍后重试", r.status, {}, {}, true);
    return std::nullopt;
}

// Last resort for a reply the caller could not interpret. The status decides whether a retry is
// offered: 503 and 408 are retryable, 404 is not, and a 200 with unreadable content is.
Failure malformed(const HttpResponse& r) {
    if (r.status >= 500)
        return make_failure("http", "交易平台服务异常（HTTP " + std::to_string(r.status) + "），请稍后重试", r.status,
                            {}, {}, true);
    if (r.status != 200)
        return make_failure("http", "交易平台返回了异常状态（HTTP " + std::to_string(r.status) + "）", r.status, {}, {},
                            r.status == 408);
    return make_failure("http", "交易平台返回的内容无法识别", r.status, {}, {}, true);
}

Failure expired_failure(int status, std::string biz_code, std::string biz_message) {
    return make_failure("session-expired", "平台登录已失效，请重新登录", status, std::move(biz_code),
                        std::move(biz_message));
}

Failure risk_failure(int status, std::string biz_code, std::string biz_message) {
    return make_failure("risk", "交易平台风控拦截：操作过于频繁或需要安全验证，请稍后再试", status, std::move(biz_code),
                        std::move(biz_message), true);
}

// Holds ctx by reference, so the context and the session it points to must outlive this object. If
// the base URL does not parse, host_ and secure_ keep their initial values.
Conversation::Conversation(std::string platform, std::string base_url, std::string op, CallContext& ctx,
                           std::chrono::milliseconds op_timeout, std::vector<std::string> token_fields)
    : platform_(std::move(platform)),
      base_(std::move(base_url)),
      op_(std::move(op)),
      ctx_(ctx),
      op_timeout_(op_timeout),
      token_fields_(std::move(token_fields)) {
    while (!base_.empty() && base_.back() == '/') base_.pop_back();
    if (ctx_.session) jar_ = CookieJar(ctx_.session->cookies);
    if (auto u = boost::urls::parse_absolute_uri(base_)) {
        host_ = lower(u->encoded_host());
        secure_ = lower(u->scheme()) == "https";
    }
}

// Keeps the starting session's other fields, such as headers and user agent, but takes the cookies
// from the jar, so those set during the operation are included.
Session Conversation::session() const {
    Session s;
    if (ctx_.session) s = *ctx_.session;
    s.cookies = jar_.cookies();
    return s;
}

// A null pointer means no body. A pointer to a JSON null still sends one, the text null.
Outcome Conversation::json_request(const std::string& method, const std::string& target, Classifier classify,
                                   const json::value* body) {
    if (!body) return request(method, target, classify);
    return request(method, target, classify, json::serialize(*body), "application/json; charset=utf-8");
}

// Settles transport trouble itself, so classify sees only replies for which transport_failure
// found nothing. The early exits for cancellation and a passed deadline return before the recorder
// is reached.
Outcome Conversation::request(const std::string& method, const std::string& target, Classifier classify,
                              const std::string& body, const std::string& content_type, HeaderList extra) {
    Outcome out;
    if (ctx_.cancelled && ctx_.cancelled->load()) {
        out.failure = make_failure("cancelled", "操作已取消");
        return out;  // nothing left the process: nothing to record
    }
    auto timeout = op_timeout_;
    // A default-constructed time point means that no deadline was set.
    if (ctx_.deadline != std::chrono::steady_clock::time_point{}) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(ctx_.deadline - std::chrono::steady_clock::now());
        // The cast drops fractions, so less than one millisecond left also counts as expired and
        // no request goes out with a zero timeout.
        if (left.count() <= 0) {
            out.failure = make_failure("timeout", "操作超时，请稍后重试", 0, {}, {}, true);
            return out;
        }
        // The shorter limit wins: with 60 s for the operation and 12 s to the deadline, this
        // request gets 12 s.
        timeout = std::min(timeout, left);
    }

    HttpRequest req;
    req.method = method;
    // A target may be a full URL or a path. The constructor strips trailing slashes from base_, so
    // a path has to bring its own leading slash.
    req.url = target.starts_with("http://") || target.starts_with("https://") ? target : base_ + target;
    req.timeout = timeout;
    req.cancelled = ctx_.cancelled;
    std::string path = target;
    // The jar and the record take the path without its query: /a/b?x=1 becomes /a/b. If parsing
    // fails, the target is used as given.
    if (auto u = boost::urls::parse_uri_reference(req.url)) path = std::string(u->encoded_path());
    std::string host = host_;
    if (auto u = boost::urls::parse_absolute_uri(req.url)) host = lower(u->encoded_host());
    req.headers.emplace_back("Accept", "application/json, text/html;q=0.9, */*;q=0.8");
    std::string ua = ctx_.session && !ctx_.session->user_agent.empty()
                         ? ctx_.session->user_agent
                         : "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) OrvaneAgent/1.0";
    req.headers.emplace_back("User-Agent", ua);
    if (!content_type.empty()) req.headers.emplace_back("Content-Type", content_type);
    if (ctx_.session)
        for (auto& [k, v] : ctx_.session->headers) req.headers.emplace_back(k, v);
    auto cookie = jar_.header_for(host, path, secure_, epoch_seconds());
    // Session cookies go only to the base host. A full URL on another host gets no Cookie header,
    // and its Set-Cookie replies are not stored either.
    if (!cookie.empty() && host == host_) req.headers.emplace_back("Cookie", cookie);
    // Appended after the headers above without replacing any, so a repeated name is in the list
    // twice.
    for (auto& h : extra) req.headers.push_back(std::move(h));
    req.body = body;

    std::int64_t started = epoch_ms();
    auto resp = http_perform(req);
    // Done before the reply is judged, so cookies that come with an error page are kept too and
    // are available to the operation's next request.
    if (host == host_)
        for (auto& sc : resp.all("Set-Cookie")) jar_.store(sc, host, path, epoch_seconds());

    if (auto f = transport_failure(resp)) {
        out.failure = std::move(f);
    } else {
        out = classify(resp);
    }
    // Has to follow classify, whose return value replaces the whole outcome. This way the raw
    // reply is present after transport failures as well.
    out.http = resp;

    if (ctx_.recorder) {
        Exchange e;
        e.platform = platform_;
        e.operation = op_;
        // A category given by the caller wins. Otherwise it is derived from the operation, so
        // product.delist is filed under delist.
        e.category = ctx_.business.category.empty() ? category_of(op_) : ctx_.business.category;
        e.method = method;
        e.url = mask_text(req.url);
        e.path = path;
        e.request_headers = header_map(req.headers);
        e.response_headers = header_map(resp.headers);
        // Masking works on the copies in the exchange, after the request was sent with the real
        // values. All four masking calls share e.secrets, with the prefix telling the request side
        // from the response side.
        mask_headers(e.request_headers, e.secrets, "request.", token_fields_);
        mask_headers(e.response_headers, e.secrets, "response.", token_fields_);
        auto rb = record_body(req.body, content_type, token_fields_, &e.secrets, "request.");
        e.request_body = std::move(rb.text);
        e.request_size = rb.size;
        e.request_truncated = rb.truncated;
        e.request_base64 = rb.base64;
        auto sb = record_body(resp.body, resp.header("Content-Type"), token_fields_, &e.secrets, "response.");
        e.response_body = std::move(sb.text);
        e.response_size = sb.size;
        e.response_truncated = sb.truncated;
        e.response_base64 = sb.base64;
        // A transport error is recorded as status 0, so a status left by a broken transfer is not
        // taken for an answer.
        e.status = resp.error_kind.empty() ? resp.status : 0;
        e.biz_code = out.biz_code;
        e.biz_message = out.biz_message;
        e.started_at_ms = started;
        e.duration_ms = resp.duration_ms;
        e.success = !out.failure;
        if (out.failure) e.error_message = out.failure->message + (resp.error.empty() ? "" : "（" + resp.error + "）");
        e.risk = out.risk;
        e.business = ctx_.business;
        ctx_.recorder->record(std::move(e));
    }
    return out;
}

BaseAdapter::BaseAdapter(std::string code, std::string base_url) : code_(std::move(code)), base_(std::move(base_url)) {
    while (!base_.empty() && base_.back() == '/') base_.pop_back();
}

// The limit applies to each request, not to the operation as a whole; only the context's deadline
// bounds several requests together.
std::chrono::milliseconds BaseAdapter::timeout_of(std::string_view op) const {
    using namespace std::chrono_literals;
    if (op == "product.publish" || op == "product.import-submit" || op == "auth.request") return 60s;
    if (op == "product.images" || op == "catalog.template") return 30s;
    if (op == "products.list" || op == "catalog.publish-config" || op == "catalog.directory") return 20s;
    return 15s;
}

// info comes before the address check so that it works on an unconfigured platform. The curl
// operations come after it because parse_curl takes base_.
Result BaseAdapter::run(std::string_view op, const json::object& params, CallContext& ctx) {
    if (op == "info") return ok(info().to_json());
    if (base_.empty()) return fail(make_failure("unconfigured", "交易平台地址未配置"));
    if (op == "curl.parse") {
        auto p = parse_curl(param_text(params, "text"), base_);
        if (p.failure) return fail(*p.failure);
        return ok(to_json(*p.request));
    }
    if (op == "session.curl-check") {
        // A pasted request: refused before anything is sent unless it is for this platform
        // and carries credentials; then one read of who is signed in with it.
        auto p = parse_curl(param_text(params, "text"), base_);
        if (p.failure) return fail(*p.failure);
        Session pasted = session_from_curl(*p.request);
        // Changing a copy leaves the caller's session pointer alone. pasted lives until this
        // branch returns, which covers the nested run.
        CallContext inner = ctx;
        inner.session = &pasted;
        Result r = run("session.recognise", {}, inner);
        if (r.failure) return r;
        Session effective = r.rotated ? *r.rotated : pasted;
        // The recognise result must be a JSON object here, since as_object throws on anything
        // else.
        r.data.as_object()["session"] = to_json(effective);
        // The renewed cookies are already in the data and belong to the pasted session; a rotated
        // value left here would look like a change to the caller's own session.
        r.rotated.reset();
        return r;
    }
    // A session without cookies counts as none, even when it carries headers.
    bool no_session = !ctx.session || ctx.session->cookies.empty();
    // For the two session queries below, a missing login is an answer and not an error. Other
    // operations that need one fail with session-expired.
    if (!anonymous(op) && !session_optional(op) && no_session) {
        // Nothing to ask the platform with: not signed in.
        if (op == "session.recognise")
            return ok(json::object{{"signedIn", false}, {"externalUserId", ""}, {"nickname", ""}, {"identity", ""}});
        if (op == "session.check")
            return ok(json::object{{"state", "invalid"}, {"changed", false}, {"message", "没有登录信息"}});
        return fail(make_failure("session-expired", "缺少平台登录信息，请先登录"));
    }
    if (anonymous(op) || no_session) {
        // A sign-in (or a public read without a session) starts from an empty jar; only the browser identity is kept.
        Session fresh;
        if (ctx.session) fresh.user_agent = ctx.session->user_agent;
        CallContext inner = ctx;
        inner.session = &fresh;
        // conv ends with this return and rotated is not filled in here, so cookies gathered during
        // a sign-in reach the caller only through what dispatch puts in its Result.
        Conversation conv(code_, base_, std::string(op), inner, timeout_of(op));
        return dispatch(op, params, conv);
    }
    Conversation conv(code_, base_, std::string(op), ctx, timeout_of(op));
    Result r = dispatch(op, params, conv);
    // Left unset when the jar did not change, which tells the caller there are no new cookies to
    // keep.
    if (conv.jar().changed()) r.rotated = conv.session();
    return r;
}

// Accepts strings and numbers alike, so 42 and "42" read the same. A missing key, null, boolean,
// array or object gives an empty string, which require reports as missing.
std::string param_text(const json::object& p, std::string_view key) {
    auto* v = p.if_contains(key);
    if (!v) return {};
    if (v->is_string()) return std::string(v->get_string());
    if (v->is_int64()) return std::to_string(v->get_int64());
    if (v->is_uint64()) return std::to_string(v->get_uint64());
    if (v->is_double()) return json::serialize(*v);
    return {};
}

// Checks the keys in the order given and names only the first one that is missing or blank.
std::optional<Failure> require(const json::object& p, std::initializer_list<std::string_view> keys) {
    for (auto k : keys)
        if (trim(param_text(p, k)).empty()) return make_failure("invalid-input", "缺少参数：" + std::string(k));
    return std::nullopt;
}

std::string url_encode(std::string_view s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // The unsigned type matters: a negative char would be undefined behaviour in isalnum and a bad
    // index after the shift. A space, 0x20, becomes %20.
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
            out += static_cast<char>(c);
        else
            out += '%', out += hex[c >> 4], out += hex[c & 15];
    }
    return out;
}

Result fail(Failure f) {
    Result r;
    r.data = nullptr;
    r.failure = std::move(f);
    return r;
}

Result ok(json::value data) {
    Result r;
    r.data = std::move(data);
    return r;
}

}  // namespace orv::platforms

#include "orv/base64.hpp"

namespace orv::platforms {

// Same conversion as param_text, for a value already in hand.
std::string text_of(const json::value& v) {
    if (v.is_string()) return std::string(v.get_string());
    if (v.is_int64()) return std::to_string(v.get_int64());
    if (v.is_uint64()) return std::to_string(v.get_uint64());
    if (v.is_double()) return json::serialize(v);
    return {};
}

// Accepts the key or its Chinese label and returns the key. An empty tab means onSale, while an
// unknown one gives an empty string for the caller to check.
std::string tab_key(std::string_view tab) {
    if (tab == "onSale" || tab == "在售" || tab.empty()) return "onSale";
    if (tab == "inReview" || tab == "审核中") return "inReview";
    if (tab == "offShelf" || tab == "已下架") return "offShelf";
    if (tab == "sold" || tab == "已售出") return "sold";
    return {};
}

// Builds the product one selector at a time, extending each existing row with each value. With 2
// values, then 3, and a cap of 4, the first row yields 3 rows, the second yields 1, and truncated
// is set with 4 of 6 kept.
std::vector<std::vector<std::pair<std::string, std::string>>> combinations(const std::vector<Selector>& selectors,
                                                                           std::size_t cap, bool& truncated) {
    // The single empty row is the seed. Without it nothing could be extended, and it is also the
    // result when no selector has values.
    std::vector<std::vector<std::pair<std::string, std::string>>> out{{}};
    truncated = false;
    for (auto& s : selectors) {
        // Skipped because an empty value list would otherwise wipe out the rows built so far.
        if (s.values.empty()) continue;
        std::vector<std::vector<std::pair<std::string, std::string>>> next;
        for (auto& prefix : out)
            for (auto& v : s.values) {
                if (next.size() >= cap) {
                    truncated = true;
                    break;
                }
                auto c = prefix;
                c.emplace_back(s.key, v);
                next.push_back(std::move(c));
            }
        out = std::move(next);
    }
    // The loop already respects cap, so this acts only when cap is 0 and the seed row was never
    // extended.
    if (out.size() > cap) out.resize(cap), truncated = true;
    return out;
}

// Missing or null pictures are fine and add nothing. Otherwise pictures are appended in order, and
// the first bad one stops the work, leaving earlier ones in out, so callers should check the
// failure before using it.
std::optional<Failure> load_pictures(const json::object& params, CallContext& ctx, std::vector<PictureData>& out) {
    auto* list = params.if_contains("pictures");
    if (!list || list->is_null()) return std::nullopt;
    if (!list->is_array()) return make_failure("invalid-input", "图片参数格式不正确");
    for (auto& item : list->get_array()) {
        if (!item.is_object()) return make_failure("invalid-input", "图片参数格式不正确");
        auto& o = item.get_object();
        PictureData p;
        p.content_type = param_text(o, "contentType");
        if (auto* d = o.if_contains("data"); d && d->is_string()) {
            auto bytes = orv::base64_decode(d->get_string());
            if (!bytes) return make_failure("invalid-input", "图片数据不是有效的 Base64");
            p.bytes = std::move(*bytes);
        } else {
            // Without inline data the context's loader must supply the bytes; having no loader is
            // treated like a picture that was not found.
            auto loaded = ctx.pictures ? ctx.pictures(o) : std::nullopt;
            if (!loaded) return make_failure("invalid-input", "商品图片缺失，请重新上传");
            p.bytes = std::move(loaded->first);
            // The type stated in the parameters wins over the loader's, and image/png is used when
            // neither gives one.
            if (p.content_type.empty()) p.content_type = std::move(loaded->second);
        }
        if (p.content_type.empty()) p.content_type = "image/png";
        out.push_back(std::move(p));
    }
    return std::nullopt;
}

// Quotes a cell only if it holds a comma, quote or line break, and doubles inner quotes: the cells
// a and b"c give a,"b""c". An empty list still yields a line ending.
std::string csv_line(const std::vector<std::string>& cells) {
    std::string line;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (i) line += ',';
        auto& c = cells[i];
        if (c.find_first_of(",\"\r\n") == std::string::npos) {
            line += c;
        } else {
            line += '"';
            for (char ch : c) {
                if (ch == '"') line += '"';
                line += ch;
            }
            line += '"';
        }
    }
    return line + "\r\n";
}

}  // namespace orv::platforms

namespace orv::platforms {

// A 302 or 303 is taken as a successful login and returns an outcome without a failure. The other
// checks pair a status with text in the page, apart from 429, where the status is enough.
Outcome classify_login_form(const HttpResponse& r) {
    Outcome o;
    if (r.status == 302 || r.status == 303) return o;
    if (r.status == 200 && r.body.find("name=\"captcha\"") != std::string::npos) {
        o.failure =
            make_failure("challenge", "平台要求人工验证，请在登录机重新登录", r.status, {}, "请输入正确的验证码");
        return o;
    }
    if (r.status == 200 && r.body.find("账号或密码错误") != std::string::npos) {
        o.failure = make_failure("business", "账号或密码错误", r.status, {}, "账号或密码错误");
        o.biz_message = "账号或密码错误";
        return o;
    }
    if (r.status == 403 && r.body.find("安全验证") != std::string::npos) {
        o.risk = true;
        o.failure = risk_failure(r.status, {}, "请完成安全验证后继续访问");
        return o;
    }
    if (r.status == 429) {
        o.risk = true;
        o.failure = risk_failure(r.status, "TOO_MANY_REQUESTS", "操作过于频繁，请稍后再试");
        return o;
    }
    // A 200 page with none of the known markers also lands here and becomes a retryable http
    // failure, not a login.
    o.failure = malformed(r);
    return o;
}

std::string platform_icon(std::string_view name, std::string_view colour) {
    std::string first;
    if (!name.empty()) {
        unsigned char c = name[0];
        // The lead byte gives the length of the first UTF-8 character: 0xE8, which starts 螃, masks
        // to 0xE0 and means 3 bytes. Cutting at one byte would leave broken text in the icon.
        std::size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
        // The length is capped so that a name ending early does not claim more bytes than it has.
        first = std::string(name.substr(0, std::min(n, name.size())));
    }
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 32 32\"><circle cx=\"16\" cy=\"16\" r=\"15\" fill=\"" +
           std::string(colour) +
           "\"/><text x=\"16\" y=\"21\" font-size=\"15\" text-anchor=\"middle\" fill=\"#fff\" font-family=\"sans-serif\">" +
           first + "</text></svg>";
}

}  // namespace orv::platforms
