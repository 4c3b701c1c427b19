// The sign-in pages both platforms share: the login form, the seller page it leads to, logout.
#include "server.hpp"

namespace orv::market {

namespace {

// The Chinese name shown to users; page puts it in both the browser title and the heading.
const char* platform_name(Platform p) { return p == Platform::pangxie ? "螃蟹" : "盼之"; }
const char* home_path(Platform p) { return p == Platform::pangxie ? "/seller" : "/account/center"; }

// Inserts title and body as they are, so callers escape user-supplied values first, as login_form
// and seller_page do with html_escape.
std::string page(Platform p, std::string_view title, std::string_view body) {
    return "<!doctype html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>" + std::string(platform_name(p)) +
           " · " + std::string(title) +
           "</title><style>body{font-family:sans-serif;max-width:28rem;margin:3rem auto}label{display:block;margin:.6rem 0}"
           "input{margin-left:.5rem}.error{color:#b42318}</style></head><body><h1>" +
           std::string(platform_name(p)) + " · " + std::string(title) + "</h1>" + std::string(body) + "</body></html>";
}

// The typed account is written back into its field, so a seller who mistypes the password need not
// enter it again. The password field starts empty each time.
std::string login_form(Platform p, bool challenge, std::string_view account, std::string_view error) {
    std::string body;
    if (!error.empty()) body += "<p id=\"error\" class=\"error\">" + html_escape(error) + "</p>";
    body +=
        "<form id=\"login-form\" method=\"post\" action=\"/login\">"
        "<label>账号 <input id=\"account\" name=\"account\" autocomplete=\"username\" value=\"" +
        html_escape(account) +
        "\"></label>"
        "<label>密码 <input id=\"password\" name=\"password\" type=\"password\" autocomplete=\"current-password\"></label>";
    if (challenge) body += "<label>验证码 <input id=\"captcha\" name=\"captcha\" autocomplete=\"off\"></label>";
    body += "<button id=\"submit\" type=\"submit\">登录</button></form>";
    return page(p, "卖家登录", body);
}

}  // namespace

// extra_html goes in unescaped between the seller's details and the logout form, so it must
// already be finished markup.
std::string seller_page(Platform p, const Seller& s, std::string_view extra_html) {
    return page(
        p, "卖家中心",
        "<p id=\"welcome\">登录成功</p><p>昵称：<span id=\"nickname\">" + html_escape(s.nickname) +
            "</span></p><p>用户编号：<span id=\"user-id\">" + html_escape(s.user_id) + "</span></p>" +
            std::string(extra_html) +
            "<form method=\"post\" action=\"/logout\"><button id=\"logout\" type=\"submit\">退出登录</button></form>");
}

// Returns true once a reply has been set, and false when neither path nor method matches, leaving
// the request for the caller to route.
bool login_routes(Call& c) {
    auto p = c.platform;
    // Index 0 belongs to pangxie and 1 to the other platform, for settings and counters alike.
    auto& st = c.m.settings[p == Platform::pangxie ? 0 : 1];
    auto& counters = c.m.counters[p == Platform::pangxie ? 0 : 1];
    const auto method = c.req.method();
    if (c.path == "/login" && method == http::verb::get) {
        c.html(200, login_form(p, !st.challenge.empty(), "", ""));
        return true;
    }
    if (c.path == "/login" && method == http::verb::post) {
        auto f = c.form();
        auto account = f["account"];
        const Seller* s = c.m.find_seller(p, account);
        bool challenge = !st.challenge.empty();
        // An unknown account and a wrong password get the same answer. Testing s first keeps the
        // password comparison off a null pointer.
        if (!s || s->password != f["password"]) {
            ++counters.login_failures;
            c.html(200, login_form(p, challenge, account, "账号或密码错误"));
            return true;
        }
        // The captcha is compared only after the password matched, so a request with both wrong
        // reports the password and counts one failure.
        if (challenge && f["captcha"] != st.challenge) {
            ++counters.login_failures;
            c.html(200, login_form(p, true, account, "请输入正确的验证码"));
            return true;
        }
        ++counters.logins;
        // In each by_seller pair, first counts sign-ins and second counts logouts.
        ++counters.by_seller[s->account].first;
        auto& session = c.m.open_session(p, s->account);
        c.session_account = s->account;
        c.set_cookie(session_cookie_name(p), session.cookie, true);
        c.set_cookie(token_cookie_name(p), session.token, false);
        c.redirect(home_path(p));
        return true;
    }
    if (c.path == "/logout" && method == http::verb::post) {
        Session* s = c.m.session_by_cookie(p, c.cookie(session_cookie_name(p)));
        // Without a matching session the visitor is still redirected, but nothing is counted. The
        // session is marked expired, not erased.
        if (s) {
            s->expired = true;
            ++counters.logouts;
            ++counters.by_seller[s->account].second;
        }
        c.redirect("/login");
        return true;
    }
    if (c.path == home_path(p) && method == http::verb::get) {
        Session* s = nullptr;
        // Anything but Auth::ok leads back to the form, including Auth::risk.
        if (authenticate(c, s) != Auth::ok) {
            c.redirect("/login");
            return true;
        }
        c.html(200, seller_page(p, *c.m.find_seller(p, s->account), ""));
        return true;
    }
    return false;
}

}  // namespace orv::market
