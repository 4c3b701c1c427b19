/*
 * Keeps a WebSocket to the service going from a thread of its own. start() launches run(), which
 * loops over connection attempts; session() connects, queues hello and reads until the link ends,
 * while writer() drains the session's queue and heartbeat() feeds it. The Outcome of a session
 * tells run() whether to retry with back-off, wait for a take-over or finish. send(),
 * connect_now(), close_superseded() and stop() post their work to that thread, so queue and retry
 * state need no lock.
 */
#include "core/channel.hpp"

#include "core/backoff.hpp"
#include "core/http.hpp"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url.hpp>

#include <deque>
#include <future>
#include <random>
#include <thread>

namespace orv::agent {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace json = boost::json;
using asio::awaitable;
using asio::use_awaitable;
using std::chrono::steady_clock;

std::string channel_url(const std::string& service) {
    auto u = boost::urls::parse_uri(service);
    if (!u) return "";
    boost::urls::url url(*u);
    if (url.scheme() == "https")
        url.set_scheme("wss");
    else if (url.scheme() == "http")
        url.set_scheme("ws");
    else
        return "";
    // Trailing slashes go first so that the joined path has no double slash.
    std::string path(url.path());
    while (!path.empty() && path.back() == '/') path.pop_back();
    url.set_path(path + "/api/v1/agent/channel");
    url.remove_query();
    url.remove_fragment();
    return std::string(url.buffer());
}

namespace {
// Queue entry that asks writer() to close. Real entries are serialized JSON objects and begin with
// a brace, so none can equal it. Being queued, the close happens after the messages already
// waiting.
constexpr const char* kCloseMarker = "\x01close";
constexpr const char* kRevokedText = "登录机配对已失效，请重新登录";

// How a session ended, as run() needs to know it: Dropped is retried with back-off, Superseded
// waits for connect_now(), and Revoked and Failed end the loop.
enum class Ending { Dropped, Superseded, Revoked, Failed };
struct Outcome {
    Ending ending = Ending::Dropped;
    std::string message;
    // True once the WebSocket handshake succeeded; on_lost is called only for such sessions.
    bool opened = false;
};
}  // namespace

// Shared by the Channel, the thread's lambda, run() and each posted handler, so it outlives
// whichever of them finishes last. Apart from `started` and the thread handle, the changing state
// here belongs to the Asio thread.
struct Channel::Impl : std::enable_shared_from_this<Impl> {
    std::string service, token;
    ChannelHooks hooks;
    asio::io_context ioc;
    ssl::context tls{ssl::context::tls_client};
    std::thread thread;
    // Serves both the back-off countdown and the open-ended wait after Superseded; cancelling it
    // ends either one.
    asio::steady_timer retry{ioc};
    Backoff backoff;
    std::mt19937 rng{std::random_device{}()};
    bool stopping = false;
    bool started = false;
    // Remembers a connect_now() that arrived while the superseded channel was still open, so that
    // run() skips its wait once that channel has closed.
    bool connect_requested = false;
    // Fulfilled on both ways out of run(); stop() waits on it.
    std::promise<void> done;

    // The open session's queue; only touched on the Asio thread.
    struct Session {
        std::deque<std::string> out;
        asio::steady_timer wake;
        asio::steady_timer hb;
        bool alive = true;
        bool superseded = false;
        explicit Session(asio::io_context& io) : wake(io), hb(io) {}
    };
    // The open session, or null while connecting or waiting. Handlers must check it on the Asio
    // thread before queueing.
    std::shared_ptr<Session> current;

    void status(ChannelStatus::State s, int seconds = 0, std::string message = "") {
        if (hooks.on_status) hooks.on_status(ChannelStatus{s, seconds, std::move(message)});
    }

    void push(const std::shared_ptr<Session>& s, std::string text) {
        s->out.push_back(std::move(text));
        // Cancelling only wakes a writer that is asleep. One that is busy writing finds the new
        // entry when it checks the queue again.
        s->wake.cancel();
    }

    template <class WS>
    awaitable<void> writer(std::shared_ptr<WS> ws, std::shared_ptr<Session> s) {
        // The sole place that writes messages, because a WebSocket stream allows one write at a
        // time. No suspension lies between finding the queue empty and starting the wait, so a
        // push on this thread cannot slip in between and be missed.
        beast::error_code ec;
        while (s->alive) {
            while (!s->out.empty()) {
                // Moved into the coroutine frame because the buffer must stay valid until the
                // write completes, while the queue may change meanwhile.
                std::string text = std::move(s->out.front());
                s->out.pop_front();
                if (text == kCloseMarker) {
                    co_await ws->async_close(websocket::close_code::normal, asio::redirect_error(use_awaitable, ec));
                    co_return;
                }
                co_await ws->async_write(asio::buffer(text), asio::redirect_error(use_awaitable, ec));
                if (ec) co_return;
            }
            // A timer that never expires serves as a condition variable: push() or the end of the
            // session cancels it.
            s->wake.expires_at(steady_clock::time_point::max());
            co_await s->wake.async_wait(asio::redirect_error(use_awaitable, ec));
        }
    }

    awaitable<void> heartbeat(std::shared_ptr<Session> s, int seconds) {
        beast::error_code ec;
        while (s->alive) {
            s->hb.expires_after(std::chrono::seconds(seconds));
            co_await s->hb.async_wait(asio::redirect_error(use_awaitable, ec));
            // The session may have ended during the wait; its end cancels `hb` to get here without
            // sitting out the interval.
            if (!s->alive) co_return;
            json::object hb = hooks.heartbeat ? hooks.heartbeat() : json::object{};
            hb["t"] = "hb";
            push(s, json::serialize(hb));
        }
    }

    template <class WS>
    awaitable<Outcome> session(std::shared_ptr<WS> ws, std::string host, std::string port, std::string target) {
        // Starts as Dropped and not opened, so the early returns below for network and TLS errors
        // lead to a retry.
        Outcome o;
        beast::error_code ec;
        auto& tcp = beast::get_lowest_layer(*ws);
        asio::ip::tcp::resolver resolver(ioc);
        auto results = co_await resolver.async_resolve(host, port, asio::redirect_error(use_awaitable, ec));
        if (ec) co_return o;
        // One deadline of 15 s covers the TCP connect, the TLS handshake and the WebSocket upgrade
        // together. Name resolution happens before it starts.
        tcp.expires_after(std::chrono::seconds(15));
        co_await tcp.async_connect(results, asio::redirect_error(use_awaitable, ec));
        if (ec) co_return o;
        // Results are small frames sent one by one: without this each waits for the
        // service's delayed acknowledgement of the previous one.
        tcp.socket().set_option(asio::ip::tcp::no_delay(true), ec);
        // Compiled only for the TLS stream type. The server name and the certificate checks must
        // be set before the handshake that uses them; the certificate has to match `host`.
        if constexpr (!std::is_same_v<typename WS::next_layer_type, beast::tcp_stream>) {
            auto& stream = ws->next_layer();
            if (!SSL_set_tlsext_host_name(stream.native_handle(), host.c_str())) co_return o;
            stream.set_verify_mode(ssl::verify_peer);
            stream.set_verify_callback(ssl::host_name_verification(host));
            co_await stream.async_handshake(ssl::stream_base::client, asio::redirect_error(use_awaitable, ec));
            if (ec) co_return o;
        }
        ws->set_option(websocket::stream_base::decorator([this](websocket::request_type& req) {
            req.set(http::field::authorization, "Bearer " + token);
            req.set(http::field::sec_websocket_protocol, "orv-agent.1");
            req.set(http::field::user_agent, "orv-agent");
        }));
        // 16 MiB; a larger message makes the read fail and so ends the session.
        ws->read_message_max(16u << 20);
        websocket::response_type res;
        // An IPv6 literal lost its brackets for the resolver and gets them back here: ::1 with
        // port 443 becomes [::1]:443.
        const std::string host_header = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
        co_await ws->async_handshake(res, host_header, target, asio::redirect_error(use_awaitable, ec));
        if (ec) {
            // Without an HTTP answer `res` keeps its default status 200, so a plain network
            // failure matches none of the codes below. It stays Dropped and is retried, as does an
            // answer such as 500.
            const int code = static_cast<int>(res.result_int());
            std::string message;
            boost::system::error_code jec;
            auto body = json::parse(res.body(), jec);
            if (!jec && body.is_object())
                if (auto* m = body.as_object().if_contains("message"); m && m->is_string()) message = m->as_string();
            if (code == 401)
                o = {Ending::Revoked, message.empty() ? kRevokedText : message};
            else if (code == 403 || code == 426)
                o = {Ending::Failed, message.empty() ? "服务拒绝了登录机的连接" : message};
            co_return o;
        }
        // The WebSocket timeouts set below take over from here; the 15 s deadline would otherwise
        // cut off a healthy channel.
        tcp.expires_never();
        // Pings at half the idle time find a path that died without a close.
        websocket::stream_base::timeout idle{};
        idle.handshake_timeout = std::chrono::seconds(30);
        idle.idle_timeout = std::chrono::seconds(40);
        idle.keep_alive_pings = true;
        ws->set_option(idle);
        o.opened = true;

        auto s = std::make_shared<Session>(ioc);
        // Nothing suspends between here and the hello push, so a posted send() cannot get ahead of
        // hello in the queue.
        current = s;
        json::object hello = hooks.hello ? hooks.hello() : json::object{};
        hello["t"] = "hello";
        s->out.push_back(json::serialize(hello));
        // stop() may have run while the connection was being made. It found no `current` to close
        // then, so the close is queued here, after hello.
        if (stopping) s->out.push_back(kCloseMarker);
        asio::co_spawn(ioc, writer(ws, s), asio::detached);

        bool superseded = false, revoked = false;
        std::string superseded_by, revoked_message;
        for (;;) {
            beast::flat_buffer buf;
            co_await ws->async_read(buf, asio::redirect_error(use_awaitable, ec));
            // A clean close by either side also arrives as a read error, so this is the normal
            // exit from the loop.
            if (ec) break;
            boost::system::error_code jec;
            auto v = json::parse(beast::buffers_to_string(buf.data()), jec);
            // Anything that is not a JSON object is skipped without ending the session or reaching
            // on_message.
            if (jec || !v.is_object()) continue;
            auto& msg = v.as_object();
            auto* t = msg.if_contains("t");
            const std::string kind = t && t->is_string() ? std::string(t->as_string()) : "";
            if (kind == "welcome") {
                // Used when the field is missing, not an integer, zero or negative.
                int seconds = 10;
                if (auto* h = msg.if_contains("heartbeatSeconds"); h && h->is_int64() && h->as_int64() > 0)
                    seconds = static_cast<int>(h->as_int64());
                asio::co_spawn(ioc, heartbeat(s, seconds), asio::detached);
            } else if (kind == "superseded") {
                // Another device took over: say so at once; the channel stays
                // open while what runs here reports, until either side closes.
                superseded = true;
                s->superseded = true;
                if (auto* d = msg.if_contains("deviceName"); d && d->is_string()) superseded_by = d->as_string();
                status(ChannelStatus::State::Superseded, 0, superseded_by);
            } else if (kind == "revoked") {
                revoked = true;
                if (auto* m = msg.if_contains("message"); m && m->is_string()) revoked_message = m->as_string();
            }
            // Runs before Connected is reported, so the owner has handled the welcome contents by
            // the time it sees that state.
            if (hooks.on_message) hooks.on_message(msg);
            if (kind == "welcome") status(ChannelStatus::State::Connected);
        }
        // Ends both helper coroutines: the flag stops their loops and the cancels wake them to see
        // it. They hold their own references to the session, so dropping `current` does not free
        // it under them.
        s->alive = false;
        s->wake.cancel();
        s->hb.cancel();
        if (current == s) current.reset();
        // The close code stands in for a revoked or superseded message that never arrived. Revoked
        // is tested first and wins when both apply, since it ends the reconnecting.
        const int code = static_cast<int>(ws->reason().code);
        if (revoked || code == 4401)
            o = {Ending::Revoked, revoked_message.empty() ? kRevokedText : revoked_message, true};
        else if (superseded || code == 4409)
            o = {Ending::Superseded, superseded_by, true};
        co_return o;
    }

    awaitable<void> run() {
        auto self = shared_from_this();
        beast::error_code ec;
        const std::string url = channel_url(service);
        auto parsed = boost::urls::parse_uri(url);
        // Checked before any connection is opened, because the token travels in the upgrade
        // request.
        if (!parsed || !token_allowed(service)) {
            status(ChannelStatus::State::Failed, 0, parsed ? "服务地址必须使用 https" : "服务地址无效");
            done.set_value();
            co_return;
        }
        const bool secure = parsed->scheme() == "wss";
        // An IPv6 literal resolves without its brackets.
        const std::string host = parsed->host_type() == boost::urls::host_type::ipv6
                                     ? parsed->host_ipv6_address().to_string()
                                     : std::string(parsed->host_name().empty() ? parsed->host() : parsed->host_name());
        const std::string port = parsed->has_port() ? std::string(parsed->port()) : (secure ? "443" : "80");
        const std::string target(parsed->encoded_path());
        while (!stopping) {
            status(ChannelStatus::State::Connecting);
            const auto began = steady_clock::now();
            Outcome o;
            if (secure) {
                auto ws = std::make_shared<websocket::stream<ssl::stream<beast::tcp_stream>>>(ioc, tls);
                o = co_await session(ws, host, port, target);
            } else {
                auto ws = std::make_shared<websocket::stream<beast::tcp_stream>>(ioc);
                o = co_await session(ws, host, port, target);
            }
            if (o.opened && hooks.on_lost) hooks.on_lost();
            if (stopping) break;
            if (o.ending == Ending::Revoked) {
                status(ChannelStatus::State::Revoked, 0, o.message);
                break;
            }
            if (o.ending == Ending::Failed) {
                status(ChannelStatus::State::Failed, 0, o.message);
                break;
            }
            if (o.ending == Ending::Superseded) {
                status(ChannelStatus::State::Superseded, 0, o.message);
                // Waits without limit so that two devices do not keep taking the channel from each
                // other. connect_now() or stop() cancels the timer; a request made before the old
                // channel closed skips the wait altogether.
                if (!connect_requested) {
                    retry.expires_at(steady_clock::time_point::max());
                    co_await retry.async_wait(asio::redirect_error(use_awaitable, ec));
                }
                connect_requested = false;
                backoff.reset();
                continue;
            }
            backoff.channel_ended(steady_clock::now() - began);
            auto delay = backoff.next(std::uniform_real_distribution<double>(0, 1)(rng));
            // Fixed once, so the one-second steps below do not add their own lateness to the
            // delay.
            const auto until = steady_clock::now() + delay;
            while (!stopping) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - steady_clock::now());
                if (left.count() <= 0) break;
                // Rounds up: 1200 ms left shows 2, and the count does not reach 0 while waiting. A
                // 4300 ms delay is reported as 5, 4, 3, 2, 1.
                status(ChannelStatus::State::Waiting, static_cast<int>((left.count() + 999) / 1000));
                retry.expires_after(std::min(left, std::chrono::milliseconds(1000)));
                co_await retry.async_wait(asio::redirect_error(use_awaitable, ec));
                // Both connect_now() and stop() cancel the timer; the outer loop's condition tells
                // them apart.
                if (ec == asio::error::operation_aborted) break;  // connect now
            }
        }
        // Revoked and Failed stay the last word; Stopped only follows stop().
        if (stopping) status(ChannelStatus::State::Stopped);
        done.set_value();
    }
};

Channel::Channel(std::string service, std::string token, ChannelHooks hooks) : impl_(std::make_shared<Impl>()) {
    impl_->service = std::move(service);
    impl_->token = std::move(token);
    impl_->hooks = std::move(hooks);
    impl_->tls.set_default_verify_paths();
}

Channel::~Channel() { stop(); }

void Channel::start() {
    // `started` is never cleared, so a channel that was stopped cannot be started again.
    if (impl_->started) return;
    impl_->started = true;
    // The coroutine is queued before the thread starts, because ioc.run() returns at once when it
    // has no work.
    asio::co_spawn(impl_->ioc, impl_->run(), asio::detached);
    impl_->thread = std::thread([impl = impl_] { impl->ioc.run(); });
}

void Channel::send(json::object msg) {
    // Serialized on the caller's thread, so the Asio thread only has to queue the text. Whether a
    // channel is open is decided when the handler runs, not when send() is called.
    asio::post(impl_->ioc, [impl = impl_, text = json::serialize(msg)]() mutable {
        if (impl->current && impl->current->alive) impl->push(impl->current, std::move(text));
    });
}

void Channel::connect_now() {
    asio::post(impl_->ioc, [impl = impl_] {
        // Cuts short a countdown or the wait after Superseded; without a pending wait it has no
        // effect. The back-off step stays as it is when a countdown is cut short.
        impl->retry.cancel();
        // A channel another device took over ends first; the next one takes over.
        if (impl->current && impl->current->alive && impl->current->superseded) {
            impl->connect_requested = true;
            impl->push(impl->current, kCloseMarker);
        }
    });
}

void Channel::close_superseded() {
    asio::post(impl_->ioc, [impl = impl_] {
        if (impl->current && impl->current->alive && impl->current->superseded) impl->push(impl->current, kCloseMarker);
    });
}

void Channel::stop(int ms) {
    // Must be called from outside the hooks, since it joins the thread they run on. After the join
    // the thread is no longer joinable, so the destructor's call returns here and get_future() is
    // not called twice.
    if (!impl_->started || !impl_->thread.joinable()) return;
    auto finished = impl_->done.get_future();
    asio::post(impl_->ioc, [impl = impl_] {
        impl->stopping = true;
        impl->retry.cancel();
        if (impl->current && impl->current->alive) impl->push(impl->current, kCloseMarker);
    });
    // Gives the queued messages and the close up to `ms` to finish. ioc.stop() then makes the
    // thread return even when the service does not answer, so the join does not depend on the
    // network.
    finished.wait_for(std::chrono::milliseconds(ms));
    impl_->ioc.stop();
    impl_->thread.join();
}

}  // namespace orv::agent
