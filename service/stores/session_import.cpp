// The session import: a browser's signed-in request pasted as cURL. The text is
// only read here (never run, its address never requested); the platform is
// asked "who am I" once by the service itself, read-only, so the browser
// stays signed in.
#include "core/rows.hpp"
#include "platforms/direct.hpp"
#include "platforms/logins.hpp"
#include "platforms/platforms.hpp"
#include "stores/store_rules.hpp"
#include "stores/stores_area.hpp"

#include <orv/platforms/curl_text.hpp>

#include <fmt/format.h>

namespace orv::stores {

using svc::Ctx;
using svc::Reply;

namespace {

const char* kShape = "请在浏览器中选择「复制为 cURL（bash）」或「复制为 cURL（cmd）」";

// Recognises the cmd form by an escaped quote (^") or by a space and ^ at the end of a line, which
// is how cmd continues a command. shell_free uses this to choose which quoting rules apply to the
// text.
bool cmd_form(std::string_view s) {
    return s.find("^\"") != std::string_view::npos || s.find(" ^\n") != std::string_view::npos ||
           s.find(" ^\r\n") != std::string_view::npos;
}

// The cmd form: ^ escapes, "…" quotes; an unescaped &, |, < or > outside quotes
// would start another command.
bool cmd_free(std::string_view s) {
    bool quoted = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char ch = s[i];
        // Outside quotes ^ makes the next character literal, so both are skipped. In ^"a=1^&b=2^"
        // the escaped quotes never switch `quoted` and the escaped & is passed over, while a bare
        // & there would be refused. A ^ at the very end simply ends the loop.
        if (ch == '^' && !quoted) {
            ++i;
            continue;
        }
        if (ch == '"')
            quoted = !quoted;
        else if (!quoted && (ch == '&' || ch == '|' || ch == '<' || ch == '>'))
            return false;
    }
    return true;
}

// Shell constructs no browser puts into a copied request (POSIX form): command
// substitution, backticks and command separators outside quotes.
bool shell_free(std::string_view s) {
    // The two shells disagree on quotes and escapes, so a cmd text is judged by cmd_free alone and
    // never reaches the POSIX scan below.
    if (cmd_form(s)) return cmd_free(s);
    char quote = 0;  // ' or "
    // True only inside $'…', where a backslash escapes the next character. In plain '…' a
    // backslash is literal, so the next ' always closes it. Without this flag $'it\'s' would seem
    // to close after "it\" and the rest would be scanned in the wrong state.
    bool ansi = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char ch = s[i];
        if (quote == '\'') {
            if (ansi && ch == '\\') {
                ++i;
                continue;
            }
            if (ch == '\'') quote = 0, ansi = false;
            continue;
        }
        if (quote == '"') {
            if (ch == '\\') {
                ++i;
                continue;
            }
            // Double quotes don't stop command substitution, so backticks and $( are refused here
            // too. Separators such as ; and & are plain text inside them and pass, as in
            // "a=1&b=2".
            if (ch == '`' || (ch == '$' && i + 1 < s.size() && s[i + 1] == '(')) return false;
            if (ch == '"') quote = 0;
            continue;
        }
        switch (ch) {
            case '\\':
            case '^': ++i; break;
            case '\'': quote = '\''; break;
            case '"': quote = '"'; break;
            case '$':
                if (i + 1 < s.size() && s[i + 1] == '\'') {
                    quote = '\'';
                    ansi = true;
                    // Steps over the opening quote; otherwise the next round would read it as the
                    // closing one.
                    ++i;
                } else if (i + 1 < s.size() && s[i + 1] == '(')
                    return false;
                break;
            case '`':
            case ';':
            case '|':
            case '&':
            case '<':
            case '>': return false;
            default: break;
        }
    }
    return true;
}

struct Parsed {
    json::object session;
};

// Checks the pasted text from the cheapest test to the full parse and returns the session as JSON.
// The svc::bad_request and svc::unprocessable calls must not return: the code after them
// dereferences `args` and `p.request` without testing again.
Parsed read_curl(const std::string& text, const std::string& code, const std::string& name) {
    // The length is measured before trimming, so surrounding blanks count towards the limit, and
    // an oversized text is refused before any scan of it.
    if (svc::utf8_length(text) > orv::platforms::kCurlTextMax) svc::bad_request("登录态 cURL：内容过长");
    if (svc::trim(text).empty()) svc::bad_request("登录态 cURL：请粘贴登录态 cURL");
    if (!shell_free(text)) svc::bad_request(kShape);
    auto args = orv::platforms::split_curl_arguments(svc::trim(text));
    // The first word must be exactly curl or curl.exe; a path in front of it or another case is
    // refused.
    if (!args || args->empty() || ((*args)[0] != "curl" && (*args)[0] != "curl.exe")) svc::bad_request(kShape);
    for (std::size_t i = 1; i < args->size(); ++i) {
        const auto& a = (*args)[i];
        // To curl, a cookie argument without = is the name of a file to read. So -b cookies.txt is
        // refused, while -b sid=1 goes on to the parser.
        if ((a == "-b" || a == "--cookie") && i + 1 < args->size() && (*args)[i + 1].find('=') == std::string::npos)
            svc::bad_request("不支持从文件读取 Cookie");
        // A curl config file could bring in options that aren't in the pasted text. The size test
        // catches the joined spelling, -Kname, next to the separate -K name.
        if (a == "-K" || a == "--config" || a.starts_with("--config=") || (a.starts_with("-K") && a.size() > 2))
            svc::bad_request(kShape);
    }
    auto base = platforms_area::platform_base_url(code);
    if (base.empty()) svc::unprocessable("交易平台地址未配置");
    auto p = orv::platforms::parse_curl(text, base);
    if (!p.request) {
        // The reply is picked by words found in the parser's message, so rewording those messages
        // changes what the user sees here. With no failure set, the message is empty and the
        // general hint on the copy format is given.
        const auto& m = p.failure ? p.failure->message : std::string();
        if (m.find("请求地址") != std::string::npos) svc::bad_request(fmt::format("登录态不是{}的请求", name));
        if (m.find("Cookie") != std::string::npos) svc::bad_request("登录态中没有 Cookie，请复制已登录页面的请求");
        if (p.failure && p.failure->kind == "unconfigured") svc::unprocessable("交易平台地址未配置");
        svc::bad_request(kShape);
    }
    if (p.request->cookies.empty()) svc::bad_request("登录态中没有 Cookie，请复制已登录页面的请求");
    return {orv::platforms::to_json(orv::platforms::session_from_curl(*p.request))};
}

Reply import_session(Ctx& c) {
    const auto& body = c.body();
    // The std::less<> comparator lets count() take the JSON key's view without first building a
    // string.
    static const std::set<std::string, std::less<>> allowed{"accountType", "channelCode",  "curl",
                                                            "dryRun",      "loginAccount", "storeName"};
    for (const auto& kv : body)
        if (!allowed.count(kv.key()))
            svc::bad_request(fmt::format("请求包含未知字段：{}", std::string_view(kv.key())), "UNKNOWN_FIELD");
    auto f = read_store_fields(body, Distribution{}, {"curl", "dryRun"});
    if (!f.channel_code) svc::bad_request("平台：请选择平台");
    const std::string code = *f.channel_code;
    const std::string name = platforms_area::platform_name(code);
    if (name.empty()) svc::bad_request("平台：不支持的平台");
    std::string type = f.account_type.value_or("merchant");
    if (type == "personal" && !offers_personal(code)) svc::bad_request("账号身份：该平台不支持个人身份");
    bool dry = false;
    // A null dryRun counts as absent, but a text such as "true" is refused rather than converted,
    // so a caller can't start a real import by sending the wrong type.
    if (auto* d = body.if_contains("dryRun"); d && !d->is_null()) {
        if (!d->is_bool()) svc::bad_request("dryRun 格式无效");
        dry = d->get_bool();
    }
    // A missing or null curl leaves the text empty, and read_curl then asks for the paste; only a
    // value of another type is called malformed.
    std::string text;
    if (auto* t = body.if_contains("curl"); t && t->is_string())
        text = std::string(t->get_string());
    else if (t && !t->is_null())
        svc::bad_request("登录态 cURL：格式无效");
    auto parsed = read_curl(text, code, name);

    // Who is signed in: one read-only request, before any write transaction.
    platforms_area::DirectCall call;
    call.platform = code;
    call.op = "session.recognise";
    call.tenant_id = c.tenant();
    call.store_name = f.store_name.value_or("");
    call.session = parsed.session;
    call.timeout_seconds = 10;
    auto out = platforms_area::run_direct(call);
    const std::string expired = "登录态已失效，请在浏览器重新登录后再复制";
    if (!out.ok) {
        // A failure without a text `kind` gives an empty string, which matches none of the cases
        // and ends in the general connection message.
        auto kind = out.failure.if_contains("kind") && out.failure.at("kind").is_string()
                        ? std::string(out.failure.at("kind").get_string())
                        : std::string();
        if (kind == "session-expired") svc::unprocessable(expired);
        if (kind == "risk") svc::unprocessable(fmt::format("{}拒绝了请求（风控），请稍后再试", name));
        if (kind == "unconfigured") svc::unprocessable("交易平台地址未配置");
        svc::unprocessable(fmt::format("无法连接{}，请稍后再试", name));
    }
    const auto* data = out.data.if_object();
    // Yields an empty string when the data isn't an object or the key is missing or not text, so
    // the checks below need no null tests.
    auto str = [&](std::string_view k) {
        auto* v = data ? data->if_contains(k) : nullptr;
        return v && v->is_string() ? std::string(v->get_string()) : std::string();
    };
    // A call that succeeded is not enough: signedIn must be a true boolean and the user id
    // non-empty. Anything else is reported as an expired session.
    auto* signed_in = data ? data->if_contains("signedIn") : nullptr;
    if (!signed_in || !signed_in->is_bool() || !signed_in->get_bool() || str("externalUserId").empty())
        svc::unprocessable(expired);
    std::string user = str("externalUserId");
    std::string identity = str("identity");
    // The identity is compared only where the platform offers personal accounts and actually
    // reported one; an empty identity is accepted as it is.
    if (offers_personal(code) && !identity.empty() && identity != type)
        svc::unprocessable("登录的账号身份与设置的不一致");

    auto& tx = c.tx();
    if (!channel_enabled(tx, code)) svc::bad_request("平台已停用，不能新增或启用店铺");
    // A dry run ends before the duplicate lookup and before anything is stored, so its success
    // doesn't say that the account is still free.
    if (dry) {
        c.unchanged();
        return json::object{{"externalUserId", user}, {"channelCode", code}, {"accountType", type}};
    }
    // An account is taken only if tenant, platform, account type and platform user all match. The
    // same user may therefore have one merchant store and one personal store.
    auto other = tx.query_one(
        "SELECT c.id FROM channel_accounts c JOIN platform_logins l ON l.id = c.id WHERE c.tenant_id = ? AND "
        "c.channel_code = ? AND c.account_type = ? AND l.external_user_id = ?",
        {c.tenant(), code, type, user});
    if (other) {
        auto o = find_store(tx, c.tenant(), other->str(0));
        svc::conflict(fmt::format("该平台账号已接入为店铺「{}」", o ? o->title() : std::string()));
    }
    // Only these four fields reach the new store; other values read from the body are not carried
    // over.
    StoreFields fields;
    fields.channel_code = code;
    fields.account_type = type;
    fields.store_name = f.store_name;
    fields.login_account = f.login_account;
    auto s = create_store(c, fields, "curl");
    // Needs the id from create_store, so the store must exist first. The reply is then read back
    // in the same transaction and reflects both steps.
    platforms_area::store_session(tx, s.id, parsed.session, user, str("nickname"));
    c.oplog(fmt::format("导入店铺登录态 {}（{}）", s.title(), s.channel_name));
    return Reply::created(*store_json(tx, c.tenant(), s.id));
}

}  // namespace

void register_session_import(svc::Area& a) {
    a.post("/channel-accounts/session-import", import_session).perm("platforms.manage").tenant().encrypted();
}

}  // namespace orv::stores
