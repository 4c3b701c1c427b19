// HTTP plumbing of the stand-in: one listener per platform and one for the control API, a thread
// per connection (delays and slow bodies simply sleep in it), fault rules applied before routing.
#pragma once

#include "state.hpp"

#include <boost/beast/http.hpp>

#include <map>
#include <string>

namespace orv::market {

namespace http = boost::beast::http;
using HttpRequest = http::request<http::string_body>;
using HttpResponse = http::response<http::string_body>;

// One request as a route sees it; the route fills `res`. Routes run with `m.mu` held.
struct Call {
    Market& m;
    const HttpRequest& req;
    Platform platform{};
    std::string base_url;  // "http://127.0.0.1:PORT" of this listener
    std::string path;
    std::map<std::string, std::string> query;  // decoded
    HttpResponse res;
    std::string session_account;  // for the request log, once authenticated

    std::string method() const { return std::string(req.method_string()); }
    std::string header(std::string_view name) const;
    std::string cookie(std::string_view name) const;
    std::string q(const std::string& key) const {
        auto it = query.find(key);
        return it == query.end() ? "" : it->second;
    }
    // A positive whole-number query value clamped to [1, max]; `def` when absent or not a number.
    std::int64_t page_arg(const std::string& key, std::int64_t def, std::int64_t max) const;
    // The body as a JSON object; nullopt when it is not one.
    std::optional<json::object> json_body() const;
    // application/x-www-form-urlencoded body, decoded.
    std::map<std::string, std::string> form() const;

    void reply(int status, std::string content_type, std::string body);
    void reply_json(int status, const json::value& v) {
        reply(status, "application/json; charset=utf-8", json::serialize(v));
    }
    void html(int status, std::string body) { reply(status, "text/html; charset=utf-8", std::move(body)); }
    void redirect(const std::string& location);
    void set_cookie(const std::string& name, const std::string& value, bool http_only);
};

const char* session_cookie_name(Platform p);
const char* token_cookie_name(Platform p);

std::string url_decode(std::string_view s, bool plus_is_space);
std::map<std::string, std::string> parse_query(std::string_view s);
std::string html_escape(std::string_view s);

// Outcome of reading the session cookie of a platform request.
enum class Auth { ok, none, risk };
// Finds the caller's session, counts the request, applies the rate limit and rotates the cookie
// when due (adding Set-Cookie to the answer).
Auth authenticate(Call& c, Session*& out);

// The shared login form and seller sign-in (GET/POST /login, POST /logout); true when handled.
bool login_routes(Call& c);
// The seller page shell both platforms redirect to after sign-in.
std::string seller_page(Platform p, const Seller& s, std::string_view extra_html);

// Platform routes (pangxie.cpp, panzhi.cpp) and the control API (control.cpp).
void pangxie_routes(Call& c);
void panzhi_routes(Call& c);
void pangxie_risk(Call& c, bool page);
void panzhi_risk(Call& c);
// A business refusal with the platform's own shape (fault kind business).
void pangxie_refuse(Call& c, const std::string& message);
void panzhi_refuse(Call& c, const std::string& message);
void control_routes(Call& c, const std::string& token);

// Starts a listener on "host:port" (port 0 picks a free one) serving `platform` (or the control
// API when `control` is true); returns the base URL. Connections are served on their own threads.
std::string listen(Market& m, const std::string& address, std::optional<Platform> platform, const std::string& token);

}  // namespace orv::market
