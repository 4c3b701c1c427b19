/*
 * Answers HTTP on blocking sockets: listen() binds an address and starts a detached accept thread,
 * which starts a detached serve() thread per connection. serve() reads requests in a loop, fills a
 * Call and passes it to control_routes() or to the login and platform routes. A platform request
 * goes through two locked stages: the first ticks the market, counts, logs and draws fault rules;
 * the second builds the answer and completes the log entry. Delays and writes to the socket run
 * with m.mu released, so a slow client does not stall others. The threads hold the Market by
 * reference, so it must outlive them.
 */
#include "server.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <random>
#include <thread>

namespace orv::market {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// authenticate() both reads the session cookie and sets its rotated successor under this name, so
// the two must agree.
const char* session_cookie_name(Platform p) { return p == Platform::pangxie ? "px_sid" : "pz_session"; }
const char* token_cookie_name(Platform p) { return p == Platform::pangxie ? "px_token" : "pz_token"; }

// Decodes in one pass and copies a '%' without two hex digits after it unchanged, so bad input
// never throws. "a%20b+c" becomes "a b c" for queries and forms, but "a b+c" for paths, where '+'
// is an ordinary character.
std::string url_decode(std::string_view s, bool plus_is_space) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '+' && plus_is_space) {
            out += ' ';
        } else if (c == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// Splits before decoding, so an encoded %26 or %3D stays inside its key or value. Only the first
// '=' separates, a repeated key keeps its last value, and pairs with an empty key are dropped:
// "a=1&a=2&b" gives a="2" and b="".
std::map<std::string, std::string> parse_query(std::string_view s) {
    std::map<std::string, std::string> out;
    while (!s.empty()) {
        auto amp = s.find('&');
        auto pair = s.substr(0, amp);
        auto eq = pair.find('=');
        auto key = url_decode(pair.substr(0, eq), true);
        if (!key.empty()) out[key] = eq == std::string_view::npos ? "" : url_decode(pair.substr(eq + 1), true);
        if (amp == std::string_view::npos) break;
        s.remove_prefix(amp + 1);
    }
    return out;
}

std::string html_escape(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

// An absent header and an empty one both come back as "". Beast compares field names without
// regard to case.
std::string Call::header(std::string_view name) const {
    auto it = req.find(name);
    return it == req.end() ? "" : std::string(it->value());
}

// Walks all Cookie lines of the request, which Beast keeps next to each other, and lets the last
// match win when a name occurs twice. The value is returned as sent, without decoding.
std::string Call::cookie(std::string_view name) const {
    std::string found;
    for (auto it = req.find(http::field::cookie); it != req.end() && it->name() == http::field::cookie; ++it) {
        std::string_view v = it->value();
        while (!v.empty()) {
            auto semi = v.find(';');
            auto part = v.substr(0, semi);
            while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
            auto eq = part.find('=');
            if (eq != std::string_view::npos && part.substr(0, eq) == name) found = std::string(part.substr(eq + 1));
            if (semi == std::string_view::npos) break;
            v.remove_prefix(semi + 1);
        }
    }
    return found;
}

std::int64_t Call::page_arg(const std::string& key, std::int64_t def, std::int64_t max) const {
    auto v = q(key);
    // The six-digit cap keeps stoll within range, and it also means that a longer number falls
    // back to `def` instead of being clamped. With max 100, "250" gives 100, "0" gives 1 and
    // "1234567" gives `def`.
    if (v.empty() || v.size() > 6 || !std::all_of(v.begin(), v.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
        return def;
    return std::clamp<std::int64_t>(std::stoll(v), 1, max);
}

std::optional<json::object> Call::json_body() const {
    boost::system::error_code ec;
    // The error_code overload reports malformed JSON through `ec` instead of throwing, so bad
    // input ends as nullopt.
    auto v = json::parse(req.body(), ec);
    if (ec || !v.is_object()) return std::nullopt;
    return v.as_object();
}

std::map<std::string, std::string> Call::form() const { return parse_query(req.body()); }

// Replaces status, type and body but leaves other headers alone, so cookies set earlier on the
// same Call survive.
void Call::reply(int status, std::string content_type, std::string body) {
    res.result(static_cast<http::status>(status));
    res.set(http::field::content_type, content_type);
    res.body() = std::move(body);
}

void Call::redirect(const std::string& location) {
    res.result(http::status::found);
    res.set(http::field::location, location);
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body().clear();
}

void Call::set_cookie(const std::string& name, const std::string& value, bool http_only) {
    // insert() adds another Set-Cookie line where set() would replace the one already there, so
    // one answer can carry several cookies.
    res.insert(http::field::set_cookie,
               name + "=" + value + "; Path=/" + (http_only ? "; HttpOnly" : "") + "; SameSite=Lax");
}

// Must run with m.mu held, since it changes the session in place. `out` is set only for Auth::ok;
// on none and risk it stays null.
Auth authenticate(Call& c, Session*& out) {
    out = nullptr;
    auto p = c.platform;
    Session* s = c.m.session_by_cookie(p, c.cookie(session_cookie_name(p)));
    if (!s) return Auth::none;
    // Noted before the rate check, so that the log names the account of a throttled request too.
    c.session_account = s->account;
    auto t = c.m.now();
    const auto& st = c.m.settings[p == Platform::pangxie ? 0 : 1];
    s->last_seen = t;
    if (st.rate_per_minute > 0) {
        while (!s->recent.empty() && s->recent.front() <= t - 60'000) s->recent.pop_front();
        if (static_cast<std::int64_t>(s->recent.size()) >= st.rate_per_minute) return Auth::risk;
        s->recent.push_back(t);
    }
    ++s->requests;
    // With rotate_every 5 the 5th, 10th and 15th accepted requests get a new cookie. The replaced
    // one stays valid until old_until, so requests already under way with it still find the
    // session. Just one old cookie is remembered, so a second rotation inside the grace time drops
    // the first.
    if (st.rotate_every > 0 && s->requests % st.rotate_every == 0) {
        s->old_cookie = s->cookie;
        s->old_until = t + st.rotate_grace_seconds * 1000;
        static thread_local std::mt19937_64 rng{std::random_device{}()};
        s->cookie = fmt::format("{:016x}{:016x}", rng(), rng());
        c.set_cookie(session_cookie_name(p), s->cookie, true);
    }
    out = s;
    return Auth::ok;
}

namespace {

// Writes the answer by hand so that the body can be spread over roughly `ms`. Called without m.mu,
// because it sleeps.
void write_slowly(tcp::socket& sock, HttpResponse& res, std::int64_t ms) {
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", res.result_int(), std::string(res.reason()));
    // These two headers are left out because the function writes its own: the length must match
    // the body, and the connection closes afterwards.
    for (const auto& f : res.base())
        if (f.name() != http::field::content_length && f.name() != http::field::connection)
            head += fmt::format("{}: {}\r\n", std::string(f.name_string()), std::string(f.value()));
    head += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", res.body().size());
    boost::system::error_code ec;
    asio::write(sock, asio::buffer(head), ec);
    const auto& body = res.body();
    const std::size_t pieces = 10;
    // Rounded up, so there are at most ten pieces: 95 bytes go out as nine pieces of 10 and one of
    // 5, with 200 ms before each when ms is 2000. A 3-byte body makes only three pieces and takes
    // 600 ms.
    std::size_t step = std::max<std::size_t>(1, (body.size() + pieces - 1) / pieces);
    for (std::size_t off = 0; off < body.size() && !ec; off += step) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::max<std::int64_t>(1, ms / pieces)));
        asio::write(sock, asio::buffer(body.data() + off, std::min(step, body.size() - off)), ec);
    }
}

// Names the account for the log without touching the session: no last_seen update, no expiry, no
// rate count. The empty check matters because a session that has not rotated has an empty
// old_cookie, which would match.
std::string peek_account(Market& m, Platform p, const std::string& cookie) {
    if (cookie.empty()) return "";
    for (const auto& s : m.sessions)
        if (s.platform == p && (s.cookie == cookie || s.old_cookie == cookie)) return s.account;
    return "";
}

void serve(Market& m, tcp::socket sock, std::optional<Platform> platform, std::string base_url, std::string token) {
    beast::flat_buffer buf;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(64 * 1024 * 1024);
        boost::system::error_code ec;
        http::read_header(sock, buf, parser, ec);
        if (ec) break;
        // A client that sent this header may hold its body back until it gets the interim answer,
        // so that goes out before the body is read.
        if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
            http::response<http::empty_body> go{http::status::continue_, parser.get().version()};
            http::write(sock, go, ec);
        }
        // A request without a body is complete once its header is read.
        if (!parser.is_done()) http::read(sock, buf, parser, ec);
        if (ec) break;
        HttpRequest req = parser.release();
        // The control listener has no platform, so pangxie merely fills the field there.
        Call c{m, req, platform.value_or(Platform::pangxie), base_url, {}, {}, {}, {}};
        std::string_view target = req.target();
        auto qpos = target.find('?');
        c.path = url_decode(target.substr(0, qpos), false);
        std::string raw_query = qpos == std::string_view::npos ? "" : std::string(target.substr(qpos + 1));
        c.query = parse_query(raw_query);
        c.res.version(req.version());
        c.res.keep_alive(req.keep_alive());
        c.res.set(http::field::server, "orv-market");

        if (!platform) {
            try {
                // The lock belongs to the try block and is released before a handler runs; the
                // handlers touch only this thread's Call.
                std::lock_guard lk(m.mu);
                control_routes(c, token);
            } catch (const Refusal& r) {
                c.reply_json(r.http, json::object{{"error", r.message}});
            } catch (const std::exception& e) {
                c.reply_json(500, json::object{{"error", e.what()}});
            }
        } else {
            auto p = *platform;
            int pi = p == Platform::pangxie ? 0 : 1;
            Market::Faults faults;
            std::int64_t seq = 0;
            {
                // The log entry is made before any fault acts, so a request that is later reset or
                // delayed is recorded as well. Fault rules are consumed under the same lock, so
                // two connections cannot both take the last use of one.
                std::lock_guard lk(m.mu);
                m.tick();
                auto& ct = m.counters[pi];
                ++ct.requests;
                ++ct.by_route[c.method() + " " + c.path];
                faults = m.take_faults(p, c.method(), c.path);
                LoggedRequest entry;
                entry.seq = seq = m.next_seq++;
                entry.platform = p;
                entry.method = c.method();
                entry.path = c.path;
                entry.query = raw_query;
                for (const auto& f : req.base()) {
                    std::string name(f.name_string());
                    // Lower-cased so that lookups in the log do not depend on how the client
                    // spelled the name. A repeated header keeps its last value.
                    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                    entry.headers[name] = std::string(f.value());
                }
                entry.session = peek_account(m, p, c.cookie(session_cookie_name(p)));
                m.log.push_back(std::move(entry));
                while (m.log.size() > 20000) m.log.pop_front();
            }
            // Sleeps between the two locked stages. With ms 200 and ms_max 500 the wait is drawn
            // from 200 to 500 inclusive; without a larger ms_max it is exactly ms.
            if (const auto& d = faults.delay) {
                std::int64_t ms = d->ms;
                if (d->ms_max > d->ms) {
                    static thread_local std::mt19937_64 rng{std::random_device{}()};
                    ms = std::uniform_int_distribution<std::int64_t>(d->ms, d->ms_max)(rng);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            }
            const auto& fault = faults.other;
            std::string kind = fault ? fault->kind : "";
            if (kind == "reset") {
                // Linger with a zero timeout makes close() abort the connection, so the client
                // sees a reset instead of an orderly end.
                sock.set_option(asio::socket_base::linger(true, 0), ec);
                sock.close(ec);
                return;
            }
            {
                std::lock_guard lk(m.mu);
                try {
                    if (kind == "status") {
                        c.reply(fault->status, "text/plain; charset=utf-8", "服务器内部错误");
                    } else if (kind == "malformed") {
                        // Both bodies stop inside a string, so the status and content type look
                        // like success while JSON parsing fails.
                        c.reply(200, "application/json; charset=utf-8",
                                p == Platform::pangxie ? R"({"code":0,"msg":"success","data":{"goodsId":"10)"
                                                       : R"({"ok":true,"result":{"goodsNo":"8)");
                    } else if (kind == "business") {
                        if (p == Platform::pangxie)
                            pangxie_refuse(c, fault->message);
                        else
                            panzhi_refuse(c, fault->message);
                    } else if (kind == "risk" || kind == "risk-page") {
                        if (p == Platform::pangxie)
                            pangxie_risk(c, kind == "risk-page");
                        else
                            panzhi_risk(c);
                    } else {
                        // Ticks again because a delay may have passed since the first tick. Kind
                        // "slow-body" also takes this branch: its answer is built normally and
                        // only its sending differs.
                        m.tick();
                        if (!login_routes(c)) {
                            if (p == Platform::pangxie)
                                pangxie_routes(c);
                            else
                                panzhi_routes(c);
                        }
                    }
                } catch (const std::exception& e) {
                    c.reply(500, "text/plain; charset=utf-8", e.what());
                }
                // Other threads may have appended, trimmed or cleared entries meanwhile, so the
                // entry is found by its distance from the front: with front seq 501, seq 520 is at
                // index 19. The bounds check skips an entry that is gone.
                if (!m.log.empty() && seq >= m.log.front().seq &&
                    seq - m.log.front().seq < static_cast<std::int64_t>(m.log.size())) {
                    auto& entry = m.log[static_cast<std::size_t>(seq - m.log.front().seq)];
                    entry.status = c.res.result_int();
                    if (!c.session_account.empty()) entry.session = c.session_account;
                }
            }
            if (kind == "slow-body") {
                write_slowly(sock, c.res, fault->ms > 0 ? fault->ms : 2000);
                sock.shutdown(tcp::socket::shutdown_both, ec);
                return;
            }
        }
        // Sets Content-Length from the final body, so it has to follow all routing.
        c.res.prepare_payload();
        http::write(sock, c.res, ec);
        if (ec || !c.res.keep_alive()) break;
    }
    boost::system::error_code ec;
    sock.shutdown(tcp::socket::shutdown_both, ec);
}

// One context for all sockets. The calls here are synchronous, so nothing has to run its event
// loop.
asio::io_context& io() {
    static asio::io_context ctx;
    return ctx;
}

}  // namespace

// Binding is done on the caller's thread with the throwing overloads, so a bad address or a taken
// port surfaces here and not in the background thread.
std::string listen(Market& m, const std::string& address, std::optional<Platform> platform, const std::string& token) {
    auto colon = address.rfind(':');
    if (colon == std::string::npos) throw std::runtime_error("address must be host:port: " + address);
    auto host = address.substr(0, colon);
    auto port = static_cast<unsigned short>(std::stoi(address.substr(colon + 1)));
    auto acceptor = std::make_shared<tcp::acceptor>(io());
    tcp::endpoint ep(asio::ip::make_address(host), port);
    acceptor->open(ep.protocol());
    acceptor->set_option(asio::socket_base::reuse_address(true));
    acceptor->bind(ep);
    acceptor->listen(asio::socket_base::max_listen_connections);
    auto bound = acceptor->local_endpoint();
    // Built from the bound endpoint, because with port 0 the real number is known only after bind.
    std::string base = fmt::format("http://{}:{}", host, bound.port());
    // Capturing the shared_ptr by value keeps the acceptor alive after listen() returns.
    std::thread([&m, acceptor, platform, base, token] {
        for (;;) {
            tcp::socket sock(io());
            boost::system::error_code ec;
            acceptor->accept(sock, ec);
            if (ec) continue;
            // Turns off Nagle's algorithm, so small writes such as the pieces of write_slowly()
            // are not held back to be merged.
            sock.set_option(tcp::no_delay(true), ec);
            std::thread(serve, std::ref(m), std::move(sock), platform, base, token).detach();
        }
    }).detach();
    return base;
}

}  // namespace orv::market
