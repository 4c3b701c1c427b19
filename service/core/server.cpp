#include "core/server.hpp"

#include "core/attempts.hpp"
#include "core/internal.hpp"

#include <fmt/format.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <list>
#include <unordered_map>
#include <thread>

namespace orv::svc {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kBodyLimit = 16u * 1024u * 1024u;
constexpr std::size_t kPhoneBodyLimit = 8u * 1024u * 1024u;
constexpr std::size_t kPhoneConnections = 64;

struct Upgrades {
    std::mutex mu;
    std::unordered_map<std::string, UpgradeHandler> by_path;
    std::vector<std::function<void()>> stopping;
};
Upgrades& upgrades() {
    static Upgrades u;
    return u;
}

// The handler of a WebSocket upgrade request, if its path has one.
UpgradeHandler upgrade_handler(const HttpRequest& req) {
    if (req.method() != http::verb::get || !beast::websocket::is_upgrade(req)) return {};
    std::string_view target = req.target();
    target = target.substr(0, target.find('?'));
    std::lock_guard lk(upgrades().mu);
    auto it = upgrades().by_path.find(std::string(target));
    return it == upgrades().by_path.end() ? UpgradeHandler{} : it->second;
}

struct Conn {
    beast::tcp_stream* stream = nullptr;
    std::uint64_t id = 0;
    bool busy = false;
    bool evicted = false;  // asked to close; no longer counted against the cap
};

// Open connections, most recently active first: the idle ones at the back
// have waited longest and are the first to go when the cap is reached.
struct ServerState {
    std::mutex mu;
    std::list<Conn> conns;
    std::unordered_map<std::uint64_t, std::list<Conn>::iterator> by_id;
    std::size_t live = 0;  // connections not yet asked to close
    std::size_t cap = 0;
    std::uint64_t next_id = 1;
    std::atomic<bool> stopping{false};
    bool phone = false;  // the phone listener's connections
};

// Asks up to `want` idle connections to close, longest idle first, and
// returns how many were asked. The close itself runs on the connection's
// strand: a connection that took up a request meanwhile is left alone and
// stays counted. Caller holds st.mu.
std::size_t evict_idle_locked(ServerState& st, std::size_t want) {
    std::size_t asked = 0;
    for (auto it = st.conns.rbegin(); it != st.conns.rend() && asked < want; ++it) {
        if (it->busy || it->evicted) continue;
        it->evicted = true;
        --st.live;
        ++asked;
        beast::tcp_stream* target = it->stream;
        std::uint64_t id = it->id;
        asio::post(target->get_executor(), [&st, target, id] {
            std::lock_guard lk(st.mu);
            auto found = st.by_id.find(id);
            if (found == st.by_id.end()) return;  // already gone
            Conn& c = *found->second;
            if (c.busy) {
                c.evicted = false;  // a request arrived first: keep it
                ++st.live;
            } else {
                beast::error_code ec;
                target->socket().cancel(ec);
            }
        });
    }
    return asked;
}

// The default cap keeps a reserve of descriptors below the file limit for the
// database, logs, uploads and the listening socket itself.
std::size_t connection_cap(int requested) {
    rlimit rl{};
    std::size_t limit = 1024;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
        // Use what the hard limit allows: the soft limit is often left at a
        // small historical default.
        if (rl.rlim_cur != RLIM_INFINITY && (rl.rlim_max == RLIM_INFINITY || rl.rlim_cur < rl.rlim_max)) {
            rlimit raised = rl;
            raised.rlim_cur = rl.rlim_max == RLIM_INFINITY ? std::max<rlim_t>(rl.rlim_cur, 1u << 20) : rl.rlim_max;
            if (setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
        }
        limit = rl.rlim_cur == RLIM_INFINITY ? (1u << 20) : static_cast<std::size_t>(rl.rlim_cur);
    }
    std::size_t reserve = std::max(limit / 10, std::min<std::size_t>(256, limit / 2));
    std::size_t most = limit > reserve ? limit - reserve : 1;
    if (requested <= 0) return std::clamp<std::size_t>(most, 1, 100000);
    if (static_cast<std::size_t>(requested) > most) {
        std::cerr << "orv-service: --max-connections " << requested << " lowered to " << most << " (file limit "
                  << limit << ")" << std::endl;
        return most;
    }
    return static_cast<std::size_t>(requested);
}

asio::awaitable<void> serve_connection(tcp::socket socket, ServerState& st) {
    beast::tcp_stream stream(std::move(socket));
    std::string ip;
    {
        beast::error_code ec;
        auto ep = stream.socket().remote_endpoint(ec);
        if (!ec) ip = ep.address().to_string();
    }
    std::list<Conn>::iterator me;
    bool full = false;
    {
        std::lock_guard lk(st.mu);
        // At the cap the longest idle connection makes room; when every
        // connection is busy the newcomer is told to come back shortly.
        if (st.live >= st.cap && evict_idle_locked(st, 1) == 0) {
            full = true;
        } else {
            st.conns.push_front(Conn{&stream, st.next_id++, false, false});
            ++st.live;
            me = st.conns.begin();
            st.by_id.emplace(me->id, me);
        }
    }
    if (full) {
        HttpRequest dummy;
        dummy.version(11);
        auto res = error_response(dummy, 503, "SERVER_BUSY", "服务器繁忙，请稍后重试", random_hex(16));
        res.set(http::field::retry_after, "1");
        res.keep_alive(false);
        res.prepare_payload();
        stream.expires_after(std::chrono::seconds(2));
        co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
        beast::error_code ec;
        stream.socket().shutdown(tcp::socket::shutdown_send, ec);
        stream.socket().close(ec);
        co_return;
    }
    beast::flat_buffer buffer;
    for (;;) {
        if (st.stopping) break;
        {
            std::lock_guard lk(st.mu);
            if (me->evicted) break;
        }
        http::request_parser<http::string_body> parser;
        std::size_t body_limit = st.phone ? kPhoneBodyLimit : kBodyLimit;
        // The headers first: a route may take larger bodies than the default, so the declared
        // length is judged here, once the route is known (the parser judges it only against
        // the limit in force while it reads the headers).
        parser.body_limit(boost::none);
        parser.header_limit(64 * 1024);
        stream.expires_after(std::chrono::seconds(75));
        auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        if (!ec) {
            const auto& head = parser.get();
            if (!st.phone)
                if (auto limit = route_body_limit(std::string(head.method_string()),
                                                  std::string_view(head.target().data(), head.target().size())))
                    body_limit = limit;
            parser.body_limit(body_limit);
            if (auto length = parser.content_length(); length && *length > body_limit) ec = http::error::body_limit;
        }
        if (!ec && !parser.is_done()) {
            auto [bec, bn] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
            ec = bec;
        }
        if (ec) {
            if (ec == http::error::body_limit) {
                HttpRequest dummy;
                dummy.version(11);
                auto res = error_response(dummy, 413, "PAYLOAD_TOO_LARGE",
                                          fmt::format("请求内容过大（上限 {} MiB）", body_limit / (1024u * 1024u)),
                                          random_hex(16));
                res.keep_alive(false);
                res.prepare_payload();
                stream.expires_after(std::chrono::seconds(10));
                co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
                // Lingering close: read and discard what the client still sends, so
                // that it gets to read the answer instead of a broken pipe.
                beast::error_code sec;
                stream.socket().shutdown(tcp::socket::shutdown_send, sec);
                std::vector<char> sink(64 * 1024);
                std::size_t drained = 0;
                stream.expires_after(std::chrono::seconds(5));
                while (drained < 64u * 1024u * 1024u) {
                    auto [dec, dn] =
                        co_await stream.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
                    if (dec) break;
                    drained += dn;
                }
            } else if (ec != http::error::end_of_stream && ec != beast::error::timeout &&
                       ec != asio::error::operation_aborted && ec != asio::error::connection_reset &&
                       ec != asio::error::eof && ec != asio::error::bad_descriptor) {
                HttpRequest dummy;
                dummy.version(11);
                auto res = error_response(dummy, 400, "BAD_REQUEST", "请求格式不正确", random_hex(16));
                res.keep_alive(false);
                res.prepare_payload();
                stream.expires_after(std::chrono::seconds(10));
                co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
            }
            break;
        }
        {
            std::lock_guard lk(st.mu);
            me->busy = true;
        }
        auto t0 = std::chrono::steady_clock::now();
        HttpRequest req = parser.release();
        if (auto upgrade = st.phone ? UpgradeHandler{} : upgrade_handler(req)) {
            // The connection leaves the HTTP loop and its bookkeeping.
            {
                std::lock_guard lk(st.mu);
                if (!me->evicted) --st.live;
                st.by_id.erase(me->id);
                st.conns.erase(me);
            }
            stream.expires_never();
            co_await upgrade(stream, std::move(req), buffer, ip);
            co_return;
        }
        std::string route;
        stream.expires_never();
        // Handlers run on the connection's I/O thread; there are enough I/O
        // threads that blocking database work does not stall other connections.
        HttpResponse res = st.phone ? handle_phone_request(req, ip, route) : handle_request(req, ip, route);
        if (auto pause = take_answer_delay(); pause.count() > 0) {
            asio::steady_timer held(stream.get_executor());
            held.expires_after(pause);
            co_await held.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        if (req.method() == http::verb::head && !res.body().empty()) {
            auto length = res.body().size();
            res.body().clear();
            res.content_length(length);
        }
        bool keep = req.keep_alive() && !st.stopping;
        res.keep_alive(keep);
        stream.expires_after(std::chrono::seconds(60));
        auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        if (!route.empty()) {
            std::string method(req.method_string());
            app().stats.record(method, route, ms, res.result_int());
            if (ms >= app().cfg.slow_request_ms) app().log_queue.slow_request(method, route, res.result_int(), ms);
        }
        {
            std::lock_guard lk(st.mu);
            me->busy = false;
            st.conns.splice(st.conns.begin(), st.conns, me);
        }
        if (wec || !keep) break;
    }
    {
        std::lock_guard lk(st.mu);
        if (!me->evicted) --st.live;
        st.by_id.erase(me->id);
        st.conns.erase(me);
    }
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.socket().close(ec);
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, ServerState& st) {
    asio::steady_timer pause(acceptor.get_executor());
    auto backoff = std::chrono::milliseconds(0);
    for (;;) {
        auto [ec, sock] = co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()),
                                                         asio::as_tuple(asio::use_awaitable));
        if (ec) {
            if (ec == asio::error::operation_aborted || st.stopping) co_return;
            // A connection that went away before it was taken: take the next.
            if (ec == asio::error::connection_aborted || ec.value() == EPROTO || ec.value() == EINTR) continue;
            // Out of descriptors (EMFILE, ENFILE) or memory: free idle
            // connections and wait before trying again, longer each time,
            // instead of retrying at once in a busy loop.
            if (ec.value() == EMFILE || ec.value() == ENFILE) {
                std::lock_guard lk(st.mu);
                evict_idle_locked(st, std::max<std::size_t>(8, st.live / 100));
            }
            backoff = std::clamp(backoff * 2, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
            pause.expires_after(backoff);
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        backoff = std::chrono::milliseconds(0);
        sock.set_option(tcp::no_delay(true));
        auto ex = sock.get_executor();
        asio::co_spawn(ex, serve_connection(std::move(sock), st), asio::detached);
    }
}

}  // namespace

void register_upgrade(std::string path, UpgradeHandler handler) {
    std::lock_guard lk(upgrades().mu);
    upgrades().by_path[std::move(path)] = std::move(handler);
}

void on_server_stopping(std::function<void()> fn) {
    std::lock_guard lk(upgrades().mu);
    upgrades().stopping.push_back(std::move(fn));
}

void run_server(const ServerOptions& opt, const std::function<void(unsigned short)>& on_listening) {
    asio::io_context ioc;
    tcp::endpoint ep(asio::ip::make_address(opt.host), opt.port);
    tcp::acceptor acceptor(ioc);
    acceptor.open(ep.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen(asio::socket_base::max_listen_connections);

    unsigned hw = std::max(2u, std::thread::hardware_concurrency());
    unsigned nthreads = opt.workers > 0 ? static_cast<unsigned>(opt.workers) : std::max(4u, std::min(32u, hw * 2));
    ServerState st;
    st.cap = connection_cap(opt.max_connections);
    std::cout << "orv-service accepts at most " << st.cap << " connections" << std::endl;

    tcp::acceptor phone_acceptor(ioc);
    ServerState phone_st;
    phone_st.phone = true;
    phone_st.cap = kPhoneConnections;
    bool phone_open = false;
    if (!opt.phone_host.empty()) {
        beast::error_code pec;
        auto paddr = asio::ip::make_address(opt.phone_host, pec);
        tcp::endpoint pep(paddr, opt.phone_port);
        if (!pec) phone_acceptor.open(pep.protocol(), pec);
        if (!pec) phone_acceptor.set_option(asio::socket_base::reuse_address(true), pec);
        if (!pec) phone_acceptor.bind(pep, pec);
        if (!pec) phone_acceptor.listen(asio::socket_base::max_listen_connections, pec);
        if (pec) {
            beast::error_code ignored;
            phone_acceptor.close(ignored);
            if (opt.on_phone_failed) opt.on_phone_failed(pec.message());
        } else {
            phone_open = true;
        }
    }

    asio::signal_set signals(ioc, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code& ec, int) {
        if (ec) return;
        st.stopping = true;
        phone_st.stopping = true;
        beast::error_code ignored;
        acceptor.close(ignored);
        phone_acceptor.close(ignored);
        std::vector<std::function<void()>> hooks;
        {
            std::lock_guard lk(upgrades().mu);
            hooks = upgrades().stopping;
        }
        for (auto& h : hooks) h();
        // Close idle connections now; busy ones end after their answer is written.
        for (ServerState* state : {&st, &phone_st}) {
            std::lock_guard lk(state->mu);
            for (auto& c : state->conns) {
                beast::tcp_stream* target = c.stream;
                asio::post(target->get_executor(), [state, target] {
                    std::lock_guard lk2(state->mu);
                    for (auto& c2 : state->conns) {
                        if (c2.stream == target && !c2.busy) {
                            beast::error_code ec2;
                            target->socket().cancel(ec2);
                        }
                    }
                });
            }
        }
    });

    asio::co_spawn(ioc, accept_loop(acceptor, st), asio::detached);
    if (phone_open) asio::co_spawn(ioc, accept_loop(phone_acceptor, phone_st), asio::detached);
    on_listening(acceptor.local_endpoint().port());
    if (phone_open && opt.on_phone_listening) opt.on_phone_listening(phone_acceptor.local_endpoint().port());

    std::vector<std::thread> io_threads;
    for (unsigned i = 1; i < nthreads; ++i) io_threads.emplace_back([&] { ioc.run(); });
    ioc.run();
    for (auto& t : io_threads) t.join();
}

}  // namespace orv::svc
