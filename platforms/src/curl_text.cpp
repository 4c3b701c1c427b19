/*
 * Reads a cURL command pasted from a browser and turns it into a request whose login can be reused
 * as a session. parse_curl splits the text into arguments by shell rules or by cmd rules, collects
 * the URL, method, headers and body, then requires the URL to share the platform's origin and the
 * headers to carry a credential. Only a request that passes these checks is returned; otherwise
 * the result holds a failure with a message for the user. session_from_curl then keeps just the
 * login parts of that request.
 */
#include "orv/platforms/curl_text.hpp"

#include <boost/url/parse.hpp>

#include "orv/platforms/cookies.hpp"
#include "text.hpp"

namespace orv::platforms {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// POSIX shell words: '…' literal, "…" with \ escapes of " \ $ ` and newline, $'…' with
// C escapes, backslash-newline continues the line, a bare backslash quotes the next char.
std::optional<std::vector<std::string>> split_posix(std::string_view s) {
    std::vector<std::string> out;
    std::string cur;
    // Tells an empty word from no word: '' sets it without adding to cur, so the empty argument is
    // still pushed. Quoted and bare pieces that touch share one cur, so a'b'c becomes abc.
    bool have = false;
    std::size_t i = 0, n = s.size();
    while (i < n) {
        char c = s[i];
        if (is_space(c)) {
            if (have) out.push_back(std::move(cur)), cur.clear(), have = false;
            ++i;
        } else if (c == '\\') {
            if (i + 1 < n && (s[i + 1] == '\n' || s[i + 1] == '\r')) {
                i += 2;
                // A Windows line ending is two characters, so the "\n" after "\r" belongs to the
                // same continuation and is skipped with it.
                if (i < n && s[i - 1] == '\r' && s[i] == '\n') ++i;
            } else if (i + 1 < n) {
                cur += s[i + 1], have = true, i += 2;
            } else {
                ++i;
            }
        } else if (c == '\'') {
            auto end = s.find('\'', i + 1);
            // An unclosed quote means the paste was cut off, so the whole text is refused instead
            // of guessing where the word ends.
            if (end == std::string_view::npos) return std::nullopt;
            cur.append(s.substr(i + 1, end - i - 1)), have = true, i = end + 1;
        } else if (c == '$' && i + 1 < n && s[i + 1] == '\'') {
            i += 2;
            have = true;
            bool closed = false;
            while (i < n) {
                char d = s[i];
                if (d == '\'') {
                    closed = true;
                    ++i;
                    break;
                }
                if (d == '\\' && i + 1 < n) {
                    char e = s[i + 1];
                    i += 2;
                    switch (e) {
                        case 'n': cur += '\n'; break;
                        case 't': cur += '\t'; break;
                        case 'r': cur += '\r'; break;
                        case '\\': cur += '\\'; break;
                        case '\'': cur += '\''; break;
                        case '"': cur += '"'; break;
                        case 'x': {
                            int v = 0, k = 0;
                            // At most two hex digits belong to the escape: \x414 gives "A" (0x41)
                            // followed by a plain "4".
                            while (k < 2 && i < n && std::isxdigit((unsigned char)s[i]))
                                v = v * 16 + std::stoi(std::string(1, s[i]), nullptr, 16), ++i, ++k;
                            cur += static_cast<char>(v);
                            break;
                        }
                        case 'u':
                        case 'U': {
                            unsigned v = 0;
                            int k = 0, max = e == 'u' ? 4 : 8;
                            while (k < max && i < n && std::isxdigit((unsigned char)s[i]))
                                v = v * 16 + std::stoi(std::string(1, s[i]), nullptr, 16), ++i, ++k;
                            // UTF-8 encode
                            if (v < 0x80)
                                cur += char(v);
                            else if (v < 0x800)
                                cur += char(0xC0 | (v >> 6)), cur += char(0x80 | (v & 0x3F));
                            else if (v < 0x10000)
                                cur += char(0xE0 | (v >> 12)), cur += char(0x80 | ((v >> 6) & 0x3F)),
                                    cur += char(0x80 | (v & 0x3F));
                            else
                                cur += char(0xF0 | (v >> 18)), cur += char(0x80 | ((v >> 12) & 0x3F)),
                                    cur += char(0x80 | ((v >> 6) & 0x3F)), cur += char(0x80 | (v & 0x3F));
                            break;
                        }
                        // Unknown escapes keep their backslash, so no character of the input is
                        // lost.
                        default: cur += '\\', cur += e;
                    }
                } else {
                    cur += d, ++i;
                }
            }
            if (!closed) return std::nullopt;
        } else if (c == '"') {
            ++i;
            have = true;
            bool closed = false;
            while (i < n) {
                char d = s[i];
                if (d == '"') {
                    closed = true;
                    ++i;
                    break;
                }
                // Inside double quotes a backslash is special only before these characters. In
                // "\n" both characters stay, which leaves JSON escapes in a body intact.
                if (d == '\\' && i + 1 < n &&
                    (s[i + 1] == '"' || s[i + 1] == '\\' || s[i + 1] == '$' || s[i + 1] == '`')) {
                    cur += s[i + 1], i += 2;
                } else if (d == '\\' && i + 1 < n && s[i + 1] == '\n') {
                    i += 2;
                } else {
                    cur += d, ++i;
                }
            }
            if (!closed) return std::nullopt;
        } else {
            cur += c, have = true, ++i;
        }
    }
    if (have) out.push_back(std::move(cur));
    return out;
}

// cmd form: first cmd's own layer (^ quotes the next character, ^ before a line break
// continues the line, inside "…" a caret is literal), then the program's argument
// splitting (whitespace outside quotes separates, \" is a literal quote, 2n backslashes
// before a quote are n backslashes).
std::optional<std::vector<std::string>> split_cmd(std::string_view s) {
    std::string line;
    bool quoted = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '"') {
            quoted = !quoted;
            line += c;
        } else if (c == '^' && !quoted && i + 1 < s.size()) {
            // An escaped quote is copied without toggling quoted, so carets after it still count.
            // ^"a^&b^" becomes "a&b" with plain quotes here, and the second pass then reads a&b as
            // one argument.
            char d = s[i + 1];
            if (d == '\r' || d == '\n') {
                ++i;
                if (d == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
                // The line break becomes a space so that the arguments on both sides stay separate
                // for the second pass.
                line += ' ';
            } else {
                line += d;
                ++i;
            }
        } else {
            line += c;
        }
    }
    std::vector<std::string> out;
    std::string cur;
    bool have = false, inq = false;
    for (std::size_t i = 0; i < line.size();) {
        char c = line[i];
        if (c == '\\') {
            std::size_t k = i;
            while (k < line.size() && line[k] == '\\') ++k;
            // Backslashes matter only in front of a quote. Three and a quote give one backslash
            // and a literal quote; two and a quote give one backslash, and the quote then opens or
            // closes a quoted part.
            std::size_t count = k - i;
            if (k < line.size() && line[k] == '"') {
                cur.append(count / 2, '\\');
                if (count % 2)
                    cur += '"', i = k + 1;
                else
                    i = k;  // the quote toggles below
            } else {
                cur.append(count, '\\');
                i = k;
            }
            have = true;
        } else if (c == '"') {
            if (inq && i + 1 < line.size() && line[i + 1] == '"') {
                cur += '"', i += 2;  // "" inside quotes
            } else {
                inq = !inq, ++i;
            }
            have = true;
        } else if (is_space(c) && !inq) {
            if (have) out.push_back(std::move(cur)), cur.clear(), have = false;
            ++i;
        } else {
            cur += c, have = true, ++i;
        }
    }
    // Ending inside quotes is refused, as in split_posix.
    if (inq) return std::nullopt;
    if (have) out.push_back(std::move(cur));
    return out;
}

// Looks for what cmd syntax leaves in the text: a caret before a quote, or a space and a caret at
// the end of a line. One such mark anywhere selects the cmd rules; without one the text is read as
// POSIX shell.
bool looks_like_cmd(std::string_view s) {
    return s.find("^\"") != std::string_view::npos || s.find(" ^\n") != std::string_view::npos ||
           s.find(" ^\r\n") != std::string_view::npos;
}

// For faults in the pasted text, which the user can correct. A missing platform address gets a
// different kind in parse_curl.
Failure refuse(std::string message) {
    Failure f;
    f.kind = "invalid-input";
    f.message = std::move(message);
    return f;
}

// The three parts that must agree before a pasted request counts as one of the platform's. Scheme
// and host are held in lower case, so a plain comparison is enough.
struct Origin {
    std::string scheme, host, port;
};

std::optional<Origin> origin_of(std::string_view url) {
    // Needs a scheme, so "example.com/a" yields nothing; the absolute-URI grammar also has no
    // fragment part.
    auto u = boost::urls::parse_absolute_uri(url);
    if (!u) return std::nullopt;
    Origin o;
    o.scheme = lower(u->scheme());
    o.host = lower(u->encoded_host());
    o.port = std::string(u->port());
    if (o.port.empty()) o.port = o.scheme == "https" ? "443" : o.scheme == "http" ? "80" : "";
    if (o.host.empty()) return std::nullopt;
    return o;
}

}  // namespace

std::optional<std::vector<std::string>> split_curl_arguments(std::string_view text) {
    return looks_like_cmd(text) ? split_cmd(text) : split_posix(text);
}

boost::json::object to_json(const CurlRequest& r) {
    boost::json::object headers;
    // A JSON object holds one value per key, so of repeated headers with the same spelling the
    // last one stays. Cookie and Authorization values are among them, so the result carries the
    // login; the body is left out.
    for (auto& [k, v] : r.headers) headers[k] = v;
    boost::json::array cookies;
    for (auto& c : r.cookies) cookies.push_back(to_json(c));
    return {{"method", r.method},
            {"url", r.url},
            {"headers", std::move(headers)},
            {"cookies", std::move(cookies)},
            {"userAgent", r.user_agent}};
}

CurlParse parse_curl(std::string_view text, std::string_view base_url) {
    CurlParse out;
    // The limit comes before any splitting, so an oversized paste costs no parsing work.
    if (text.size() > kCurlTextMax) {
        out.failure = refuse("cURL 文本过长，最多 65536 个字符");
        return out;
    }
    auto args = split_curl_arguments(trim(text));
    if (!args || args->empty() || ((*args)[0] != "curl" && (*args)[0] != "curl.exe")) {
        out.failure = refuse("无法识别的 cURL 文本，请粘贴以 curl 开头的完整请求");
        return out;
    }
    CurlRequest r;
    std::string explicit_method;
    bool has_data = false, get_mode = false;
    static const std::vector<std::string_view> with_value = {
        "-o",        "--output", "-u",    "--user",  "-x",     "--proxy",      "--connect-timeout", "-m", "--max-time",
        "--cacert",  "--cert",   "--key", "-F",      "--form", "-T",           "--upload-file",     "-w", "--write-out",
        "--resolve", "--retry",  "-r",    "--range", "-c",     "--cookie-jar", "--limit-rate",      "-y", "-Y"};
    auto& a = *args;
    for (std::size_t i = 1; i < a.size(); ++i) {
        std::string_view arg = a[i];
        // Moves i on to the option's value, so the loop does not see that value as an argument of
        // its own. An option at the very end has none; the callers then stop reading and go on
        // with what was collected.
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= a.size()) return std::nullopt;
            return a[++i];
        };
        if (arg == "-X" || arg == "--request") {
            auto v = value();
            if (!v) break;
            explicit_method = *v;
        } else if (arg.starts_with("-X") && arg.size() > 2) {
            explicit_method = std::string(arg.substr(2));
        } else if (arg == "-H" || arg == "--header") {
            auto v = value();
            if (!v) break;
            auto colon = v->find(':');
            if (colon == std::string::npos) continue;
            auto name = std::string(trim(std::string_view(*v).substr(0, colon)));
            auto val = std::string(trim(std::string_view(*v).substr(colon + 1)));
            if (iequals(name, "user-agent")) r.user_agent = val;
            r.headers.emplace_back(std::move(name), std::move(val));
        } else if (arg == "-b" || arg == "--cookie") {
            auto v = value();
            if (!v) break;
            // curl takes a value without "=" as the name of a cookie file, which holds nothing
            // usable here. Real cookies are stored as a header, so the credential check below
            // finds them in one place.
            if (v->find('=') != std::string::npos) r.headers.emplace_back("Cookie", *v);
        } else if (arg == "-A" || arg == "--user-agent") {
            auto v = value();
            if (!v) break;
            r.user_agent = *v;
            r.headers.emplace_back("User-Agent", *v);
        } else if (arg == "-e" || arg == "--referer") {
            auto v = value();
            if (!v) break;
            r.headers.emplace_back("Referer", *v);
        } else if (arg == "-d" || arg == "--data" || arg == "--data-raw" || arg == "--data-binary" ||
                   arg == "--data-ascii" || arg == "--data-urlencode" || arg == "--json") {
            auto v = value();
            if (!v) break;
            // Repeated data options are joined as curl does it: -d a=1 -d b=2 gives "a=1&b=2".
            if (!r.body.empty()) r.body += '&';
            r.body += *v;
            has_data = true;
        } else if (arg == "--url") {
            auto v = value();
            if (!v) break;
            r.url = *v;
        } else if (arg == "-G" || arg == "--get") {
            get_mode = true;
        } else if (arg == "-I" || arg == "--head") {
            explicit_method = "HEAD";
        } else if (std::find(with_value.begin(), with_value.end(), arg) != with_value.end()) {
            if (!value()) break;
        } else if (arg.starts_with("-")) {
            // Unknown options are taken to have no value. A new option that does take one belongs
            // in with_value, or its value could become the URL.
            continue;  // flags without a value (--compressed, -k, -L, -s, -i, …)
        } else if (r.url.empty()) {
            // The first bare word is the URL and later ones are ignored. An explicit --url
            // replaces whatever was found before it.
            r.url = std::string(arg);
        }
    }
    if (r.url.empty()) {
        out.failure = refuse("cURL 文本中没有请求地址");
        return out;
    }
    // An explicit method wins, then data implies POST unless -G was given. So "-d a=1" alone sends
    // POST, and with -G it becomes GET.
    r.method = !explicit_method.empty() ? explicit_method : (has_data && !get_mode) ? "POST" : "GET";
    for (auto& ch : r.method) ch = static_cast<char>(std::toupper((unsigned char)ch));

    auto target = origin_of(r.url);
    auto platform = origin_of(base_url);
    // Checked ahead of the pasted URL, so a missing configuration is not reported as a mistake of
    // the user.
    if (!platform) {
        out.failure = Failure{"unconfigured", "交易平台地址未配置"};
        return out;
    }
    if (!target) {
        out.failure = refuse("cURL 文本中的请求地址无法识别");
        return out;
    }
    if (target->scheme != platform->scheme) {
        out.failure = refuse("请求地址的协议与该平台不一致，请复制该平台页面的请求");
        return out;
    }
    // The host must be equal, not merely related: a sub-domain of the platform's host is refused,
    // and so is another port.
    if (target->host != platform->host || target->port != platform->port) {
        out.failure = refuse("请求地址不属于该平台，请复制该平台页面的请求");
        return out;
    }
    bool credentials = false;
    for (auto& [k, v] : r.headers) {
        if (iequals(k, "cookie")) {
            // A Cookie header counts only if at least one name=value pair comes out of it. Several
            // Cookie headers add up in r.cookies.
            auto cs = cookies_from_header(v, target->host);
            if (!cs.empty()) credentials = true;
            for (auto& c : cs) r.cookies.push_back(std::move(c));
        } else if (iequals(k, "authorization") && !trim(v).empty()) {
            // An Authorization header with a blank value is no credential.
            credentials = true;
        }
    }
    if (!credentials) {
        out.failure = refuse("请求中没有 Cookie 或授权信息，请复制已登录页面的请求");
        return out;
    }
    out.request = std::move(r);
    return out;
}

// Carries over only what identifies the login: cookies, user agent and Authorization. The header
// is stored under one fixed spelling whatever its case in the paste, and the Cookie header is not
// copied because its pairs are already in the cookies.
Session session_from_curl(const CurlRequest& r) {
    Session s;
    s.cookies = r.cookies;
    s.user_agent = r.user_agent;
    for (auto& [k, v] : r.headers)
        if (iequals(k, "authorization")) s.headers["Authorization"] = v;
    return s;
}

}  // namespace orv::platforms
