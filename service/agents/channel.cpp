// The login machines' channel: a WebSocket at /api/v1/agent/channel.
//
// Every connection runs on its own strand of the server's I/O threads: one
// coroutine reads, one writes the queued messages, one watches the clocks
// (hello within 10 s, silence, stalled writes). Database work and the
// registered message handlers run on a small worker pool, on one strand per
// connection so that a connection's messages are handled in order.
//
// Presence is kept in the database so that every instance answers the same:
// `agent_connections` holds one row per open channel (which instance holds
// it, last heartbeat), `agents` the owner's active device. Commands for a
// channel held by another instance go through `agent_outbox`, which the
// holder reads every 500 ms.
#include "agents/agents.hpp"
#include "agents/channel.hpp"
#include "agents/channel_internal.hpp"
#include "agents/devices.hpp"
#include "agents/presence.hpp"
#include "core/attempts.hpp"
#include "core/internal.hpp"
#include "core/server.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <iostream>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace orv::agents {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr const char* kChannelPath = "/api/v1/agent/channel";
constexpr const char* kSubprotocol = "orv-agent.1";
// Largest incoming message, 16 MiB. A bigger one makes the read fail, which ends the channel.
constexpr std::size_t kFrameLimit = 16u * 1024u * 1024u;
// Queued text per channel, 8 MiB. It holds back only the kinds that is_control() does not name as
// control.
constexpr std::size_t kOutgoingLimit = 8u * 1024u * 1024u;
constexpr auto kHelloWithin = std::chrono::seconds(10);
// Time one single write may take before the socket is cut.
constexpr auto kWriteStall = std::chrono::seconds(60);
// How long a superseded machine may keep its channel to report work it still has.
constexpr auto kSupersededGrace = std::chrono::seconds(60);
// Spacing of presence writes per channel, however often heartbeats arrive.
constexpr auto kSeenEvery = std::chrono::seconds(10);
constexpr int kHeartbeatSeconds = 10;
// Failed connection attempts per address within 15 minutes before refusals.
constexpr long long kFailedAttempts = 30;
constexpr std::chrono::seconds kAttemptWindow{15 * 60};

// What other parts of the service plug into the channel. `mu` guards all members; callers copy a
// hook out under the lock and run it after releasing it, so a slow hook does not block the others
// and may itself register one.
struct Hooks {
    std::mutex mu;
    // One handler per message kind; a later registration replaces the earlier one.
    std::map<std::string, Handler> handlers;
    std::vector<std::function<void(const Peer&, const json::array&)>> connected;
    std::vector<std::function<void(const Peer&)>> closed;
    std::function<json::array()> platforms;
    std::function<bool()> required;
    std::function<bool()> queued;
};
// Built on first use, so it is ready even for registrations that run during static initialisation.
Hooks& hooks() {
    static Hooks h;
    return h;
}

// Four threads for the blocking work of all channels. Each channel's strand occupies one of them
// at a time at most.
asio::thread_pool& pool() {
    static asio::thread_pool p(4);
    return p;
}

// Kinds that still go out when the outgoing buffer is full.
bool is_control(std::string_view kind) { return kind != "item.run" && kind != "targets"; }

// Gives an empty string when "t" is missing or not a string, which the read loop treats as a
// malformed message.
std::string kind_of(const json::object& m) {
    auto it = m.find("t");
    return it != m.end() && it->value().is_string() ? std::string(it->value().as_string()) : std::string();
}

// Process-wide counter that starts at 1 and orders channels by their creation; local_newest()
// compares these numbers.
std::uint64_t next_seq() {
    static std::atomic<std::uint64_t> n{0};
    return ++n;
}

class Channel;
using ChannelPtr = std::shared_ptr<Channel>;

// This process's channels.
struct Registry {
    // Guards the two maps. `stopping` is atomic and is read without it.
    std::mutex mu;
    // The shared pointer keeps a channel alive while it is listed; run() takes the entry out when
    // reading ends.
    std::unordered_map<std::string, ChannelPtr> by_conn;
    // Set by a completed hello. An entry can name a connection that has just left by_conn, so
    // lookups must check both maps.
    std::unordered_map<std::string, std::string> active_by_owner;  // owner key -> connection id
    std::atomic<bool> stopping{false};
};
Registry& registry() {
    static Registry r;
    return r;
}

// One upgraded connection. Its socket and outgoing queue belong to the connection's strand,
// database work and handlers run through work_, and the atomics and mu_ carry state between the
// two. Posted tasks and coroutines hold a shared pointer, so the object lives until the last of
// them is done.
class Channel : public std::enable_shared_from_this<Channel> {
public:
    using Strand = asio::strand<asio::thread_pool::executor_type>;

    Channel(beast::tcp_stream&& s, Device d, std::string ip, long long epoch)
        : checked_epoch_(epoch),
          ws_(std::move(s)),
          work_(asio::make_strand(pool().get_executor())),
          device_(std::move(d)),
          ip_(std::move(ip)) {
        peer_.device_id = device_.id;
        peer_.device_name = device_.device_name;
        peer_.user_name = device_.user_name;
        peer_.user_id = device_.user_id;
        peer_.owner = device_.owner();
        // New for each connection, so a machine that reconnects is not mistaken for its former
        // channel.
        peer_.connection_id = svc::new_id();
        peer_.version = device_.version;
    }

    const std::string& id() const { return peer_.connection_id; }
    const Device& device() const { return device_; }
    // Returns a copy under the lock, because capacity, version and draining change after
    // construction.
    Peer peer() const {
        std::lock_guard lk(mu_);
        return peer_;
    }
    // Welcomed, still the owner's active machine, not closing.
    bool ready() const { return ready_ && !superseded_ && !closing_flag_; }
    // Welcomed and not closing.
    bool welcomed() const { return ready_ && !closing_flag_; }
    std::uint64_t seq() const { return seq_; }
    // True even before the welcome, so that a revocation also reaches a channel that has not been
    // welcomed yet.
    bool live() const { return !closing_flag_; }

    // Runs the channel from the upgrade to its end: accept, register, read until an error,
    // unregister, then hand the database part to the worker strand.
    asio::awaitable<void> run(http::request<http::string_body> req) {
        auto self = shared_from_this();
        ws_.read_message_max(kFrameLimit);
        websocket::stream_base::timeout t{};
        t.handshake_timeout = std::chrono::seconds(10);
        // watch() keeps the clocks of the open channel, so the library's idle timeout and pings
        // are off and only the handshake is timed by it.
        t.idle_timeout = websocket::stream_base::none();
        t.keep_alive_pings = false;
        ws_.set_option(t);
        ws_.set_option(websocket::stream_base::decorator(
            [](websocket::response_type& res) { res.set(http::field::sec_websocket_protocol, kSubprotocol); }));
        auto [aec] = co_await ws_.async_accept(req, asio::as_tuple(asio::use_awaitable));
        // Nothing to undo yet: the channel is not registered and no watcher runs.
        if (aec) co_return;
        // Must be set before watch() starts, which measures the hello and silence limits from
        // these times.
        opened_ = heard_ = SteadyClock::now();
        {
            std::lock_guard lk(registry().mu);
            registry().by_conn[id()] = self;
        }
        // Checked after registering. The stop routine sets the flag first and then closes the
        // listed channels, so a channel that arrives in between is caught by one side or the
        // other; a second close() has no effect.
        if (registry().stopping) close(1001, "service stopping");
        asio::co_spawn(ws_.get_executor(), watch(), asio::detached);
        beast::flat_buffer buf;
        for (;;) {
            buf.clear();
            auto [ec, n] = co_await ws_.async_read(buf, asio::as_tuple(asio::use_awaitable));
            if (ec) break;
            // Any complete message counts as a sign of life, even one that is refused below.
            heard_ = SteadyClock::now();
            // Binary frames and broken JSON are answered with an error, but the channel stays
            // open.
            if (!ws_.got_text()) {
                send_error({}, "BAD_MESSAGE", "消息必须是 JSON 文本");
                continue;
            }
            boost::system::error_code jec;
            auto v = json::parse(beast::buffers_to_string(buf.data()), jec);
            if (jec || !v.is_object() || kind_of(v.as_object()).empty()) {
                send_error({}, "BAD_MESSAGE", "消息格式无效");
                continue;
            }
            on_frame(std::move(v.as_object()));
        }
        // Stops the writer and the watcher, while closing_flag_ makes send() refuse from any
        // thread.
        ended_ = true;
        closing_flag_ = true;
        {
            std::lock_guard lk(registry().mu);
            registry().by_conn.erase(id());
            auto it = registry().active_by_owner.find(peer_.owner.key());
            // Removes only its own entry: a newer channel of the same owner may already have taken
            // the place.
            if (it != registry().active_by_owner.end() && it->second == id()) registry().active_by_owner.erase(it);
        }
        // Goes behind the work already posted for this channel, so a pending hello stores its row
        // before this removes it.
        asio::post(work_, [self] { self->closed_db(); });
    }

    // From any thread.
    bool send(json::object msg) {
        std::string kind = kind_of(msg);
        std::string text = json::serialize(msg);
        bool control = is_control(kind);
        if (closing_flag_) return false;
        // With 7 MiB waiting, an item.run of 2 MiB is refused, while a control message of the same
        // size is still queued.
        if (!control && queued_bytes_.load() + text.size() > kOutgoingLimit) return false;
        // Counted here rather than in enqueue(), so that messages still on their way to the strand
        // count as well.
        queued_bytes_ += text.size();
        asio::post(ws_.get_executor(), [self = shared_from_this(), text = std::move(text)]() mutable {
            self->enqueue(Out{std::move(text), std::nullopt});
        });
        // True means queued, not received: the connection can still end before the write.
        return true;
    }

    // From any thread: closes after what was queued before.
    void close(std::uint16_t code, std::string reason) {
        asio::post(ws_.get_executor(), [self = shared_from_this(), code, reason = std::move(reason)] {
            // The first close wins; its code and reason stand.
            if (self->close_queued_) return;
            self->close_queued_ = true;
            // Until this runs, other threads can still pass send(). Their messages land behind the
            // close entry and are dropped there.
            self->closing_flag_ = true;
            self->closing_at_ = SteadyClock::now();
            self->enqueue(Out{{}, websocket::close_reason(static_cast<websocket::close_code>(code), reason)});
        });
    }

    void supersede() {
        asio::post(ws_.get_executor(), [self = shared_from_this()] {
            // A repeated call must not restart the grace period. The channel stays open until
            // watch() sees that period run out.
            if (self->superseded_) return;
            self->superseded_ = true;
            self->superseded_at_ = SteadyClock::now();
        });
    }

    // The identity epoch the device was last checked under.
    long long checked_epoch() const { return checked_epoch_; }

    // Rechecks the device against the database (worker pool), as of identity epoch `epoch`.
    void recheck(long long epoch) {
        // Set before the check has run; otherwise maintenance would post the same recheck again on
        // each pass.
        checked_epoch_ = epoch;
        asio::post(work_, [self = shared_from_this()] {
            if (!self->ready_ || self->closing_flag_) return;
            try {
                enum class Outcome { keep, gone, paused };
                // The transaction only decides. The channel is told after write() has returned, so
                // a failed transaction does not close it.
                auto outcome = svc::app().db->write([&](svc::Tx& tx) {
                    auto d = device_by_id(tx, self->device_.id);
                    if (!d || !d->revoked_at.empty()) return Outcome::gone;
                    // Tested before eligibility: a paused tenant closes the channel but leaves the
                    // pairing in place.
                    if (tenant_paused(tx, *d)) return Outcome::paused;
                    auto why = ineligible_reason(tx, *d);
                    if (why.empty()) return Outcome::keep;
                    revoke_device(tx, *d, why);
                    write_revocation_log(tx, *d);
                    return Outcome::keep;  // revoke_device delivers `revoked` after the commit
                });
                if (outcome == Outcome::gone) self->revoke();
                // The tenant was switched off: the machine reconnects by itself and is refused until
                // the tenant is switched on again.
                if (outcome == Outcome::paused) self->close(1013, "tenant disabled");
            } catch (const std::exception& e) {
                // The channel stays open after a failed check, and the next pass over all channels
                // looks at it again.
                std::cerr << "agents: recheck of a channel failed: " << e.what() << std::endl;
            }
        });
    }

    void revoke() {
        // The message has to go first, because anything queued behind the close entry is dropped.
        send(json::object{{"t", "revoked"}, {"message", "登录机配对已失效，请重新登录"}});
        close(4401, "revoked");
    }

    // Static because admit() writes the same entry before a Channel exists.
    static void write_revocation_log(svc::Tx& tx, const Device& d) {
        Owner o = d.owner();
        svc::write_oplog(tx, o.platform() ? "platform" : "tenant", o.tenant_id, "", "系统",
                         fmt::format("登录机配对失效 {}", d.device_name), "success", "");
    }

private:
    // An entry is either a text message or, with `close` set, the end of the queue.
    struct Out {
        std::string text;
        std::optional<websocket::close_reason> close;
    };

    void send_error(const json::value& re, std::string code, std::string message) {
        json::object e{{"t", "error"}, {"code", std::move(code)}, {"message", std::move(message)}};
        // Repeats the id of the message being answered, and is left out when that message had
        // none.
        if (!re.is_null()) e["re"] = re;
        send(std::move(e));
    }

    // Strand of the connection.
    void enqueue(Out o) {
        // Nothing may follow the close frame, so late entries only give their bytes back.
        if (ended_ || close_sent_) {
            queued_bytes_ -= o.text.size();
            return;
        }
        out_.push_back(std::move(o));
        // A WebSocket stream allows one outstanding write, so there is one loop at a time. A
        // running loop picks up entries added meanwhile.
        if (!writing_) {
            writing_ = true;
            asio::co_spawn(ws_.get_executor(), write_loop(), asio::detached);
        }
    }

    asio::awaitable<void> write_loop() {
        auto self = shared_from_this();
        while (!out_.empty() && !ended_) {
            Out o = std::move(out_.front());
            out_.pop_front();
            if (o.close) {
                // Set before waiting, so that entries arriving during the closing handshake are
                // refused by enqueue().
                close_sent_ = true;
                for (auto& rest : out_) queued_bytes_ -= rest.text.size();
                out_.clear();
                write_started_ = SteadyClock::now();
                // Waits for the peer's answer; if none comes, watch() cuts the socket and this
                // returns with an error.
                co_await ws_.async_close(*o.close, asio::as_tuple(asio::use_awaitable));
                break;
            }
            // Restarted for each message, so a long queue that keeps moving is not taken for a
            // stalled one.
            write_started_ = SteadyClock::now();
            ws_.text(true);
            // `o` lives in the coroutine frame, which keeps the buffer valid until the write
            // completes.
            auto [ec, n] = co_await ws_.async_write(asio::buffer(o.text), asio::as_tuple(asio::use_awaitable));
            queued_bytes_ -= o.text.size();
            if (ec) break;
        }
        // Cleared while idle, otherwise watch() would take the pause for a stalled write.
        write_started_.reset();
        writing_ = false;
    }

    // Clocks of the connection, once a second until it ends.
    asio::awaitable<void> watch() {
        auto self = shared_from_this();
        asio::steady_timer timer(ws_.get_executor());
        while (!ended_) {
            timer.expires_after(std::chrono::seconds(1));
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            if (ended_) break;
            auto now = SteadyClock::now();
            if (close_queued_) {
                // The peer gets 15 seconds to take the rest of the queue and answer the close.
                // Skipping the other clocks keeps them from acting on a channel that is already
                // closing.
                if (now - closing_at_ > std::chrono::seconds(15)) drop();
                continue;
            }
            // A peer that stopped reading would not get a close frame either, so the socket is cut
            // at once.
            if (write_started_ && now - *write_started_ > kWriteStall) {
                drop();
                continue;
            }
            if (!hello_seen_ && now - opened_ > kHelloWithin) {
                close(4400, "hello expected");
            } else if (hello_seen_ && now - heard_ > kOnlineWindow) {
                close(4408, "silent");
            } else if (superseded_ && now - superseded_at_ > kSupersededGrace) {
                close(4409, "superseded");
            }
        }
    }

    // Ends the connection without a closing handshake (the peer does not read).
    void drop() {
        // Errors are ignored, since the socket may be gone already. Closing it makes the pending
        // read fail, which takes run() into its clean-up.
        beast::error_code ec;
        beast::get_lowest_layer(ws_).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(ws_).socket().close(ec);
    }

    // Sorts one incoming message: hello first and once, heartbeats handled here, the rest passed
    // to the registered handler on the worker strand. A valid hello posts its database work to
    // that strand first, so handlers of later messages run after it.
    void on_frame(json::object msg) {
        std::string kind = kind_of(msg);
        json::value re = msg.contains("id") ? msg.at("id") : json::value();
        if (!hello_seen_) {
            if (kind != "hello") {
                close(4400, "hello expected");
                return;
            }
            // Set before the hello is examined, so even a refused one counts and a second is
            // answered as a repeat.
            hello_seen_ = true;
            on_hello(std::move(msg));
            return;
        }
        if (kind == "hello") {
            send_error(re, "BAD_MESSAGE", "重复的 hello");
            return;
        }
        if (kind == "hb") {
            auto now = SteadyClock::now();
            // Silence is judged by heard_, which run() has already moved; this only limits how
            // often the rows are written.
            if (now - last_db_seen_ >= kSeenEvery) {
                last_db_seen_ = now;
                asio::post(work_, [self = shared_from_this()] { self->seen_db(); });
            }
            return;
        }
        // No return here: the flag is set, and a registered handler still gets the message.
        if (kind == "drain" || kind == "bye") {
            std::lock_guard lk(mu_);
            peer_.draining = true;
        }
        Handler h;
        {
            std::lock_guard lk(hooks().mu);
            auto it = hooks().handlers.find(kind);
            if (it != hooks().handlers.end()) h = it->second;
        }
        if (!h) {
            // Without a handler, drain and bye are done once the flag is set; other kinds are
            // reported as unknown.
            if (kind != "drain" && kind != "bye") send_error(re, "UNKNOWN_KIND", "不支持的消息类型：" + kind);
            return;
        }
        asio::post(work_, [self = shared_from_this(), h = std::move(h), msg = std::move(msg), re]() {
            try {
                // Takes the peer when the handler runs, not when the message arrived, so it sees
                // the current draining state.
                h(self->peer(), msg);
            } catch (const svc::ApiError& e) {
                // An ApiError carries a code and text meant for the machine. Other exceptions are
                // logged here and answered in general terms.
                self->send_error(re, e.code, e.what());
            } catch (const std::exception& e) {
                // No standard exception may leave this task: one that escapes a pool thread would
                // end the process.
                std::cerr << "agents: handler of " << kind_of(msg) << " failed: " << e.what() << std::endl;
                self->send_error(re, "INTERNAL", "服务内部错误，请稍后重试");
            }
        });
    }

    void on_hello(json::object msg) {
        // Missing or non-string fields read as empty, and long ones are cut.
        auto str = [&](const char* k) {
            auto it = msg.find(k);
            return it != msg.end() && it->value().is_string()
                       ? std::string(svc::utf8_prefix(it->value().as_string(), 100))
                       : std::string();
        };
        // Used when capacity is missing or not an integer. An integer outside the range, such as 0
        // or 33, is refused rather than clamped.
        int capacity = 8;
        if (auto it = msg.find("capacity"); it != msg.end() && it->value().is_int64()) {
            auto n = it->value().as_int64();
            if (n < 1 || n > 32) {
                send_error(msg.contains("id") ? msg.at("id") : json::value(), "BAD_MESSAGE", "并发数须为 1–32");
                close(4400, "bad hello");
                return;
            }
            capacity = static_cast<int>(n);
        }
        json::array resume;
        if (auto it = msg.find("resume"); it != msg.end() && it->value().is_array()) resume = it->value().as_array();
        {
            std::lock_guard lk(mu_);
            peer_.capacity = capacity;
            // An empty version keeps the one stored with the device.
            if (auto v = str("version"); !v.empty()) peer_.version = v;
        }
        os_ = str("os");
        json::value re = msg.contains("id") ? msg.at("id") : json::value();
        asio::post(work_, [self = shared_from_this(), resume = std::move(resume), re]() mutable {
            self->hello_db(std::move(resume), re);
        });
    }

    // Worker pool: the new channel becomes its owner's active one.
    void hello_db(json::array resume, json::value re) {
        // Collected inside the transaction and told after it, so the older channels hear nothing
        // if it fails.
        struct Superseded {
            std::string conn, device, instance;
        };
        std::vector<Superseded> others;
        json::object welcome;
        Peer p = peer();
        try {
            bool revoked = false;
            svc::app().db->write([&](svc::Tx& tx) {
                auto d = device_by_id(tx, p.device_id);
                // The pairing may have ended between admission and hello, so the device is read
                // again.
                if (!d || !d->revoked_at.empty()) {
                    revoked = true;
                    return;
                }
                auto now = svc::now_iso();
                const std::string owner = p.owner.key();
                // The presence row first: it serialises simultaneous channels of one
                // owner, so the later one sees the earlier one's row below.
                tx.exec(
                    "INSERT INTO agents (owner, device_id, device_name, user_name, version, checked_in_at, "
                    "last_seen_at) VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT (owner) DO UPDATE SET device_id = "
                    "excluded.device_id, device_name = excluded.device_name, user_name = excluded.user_name, "
                    "version = excluded.version, checked_in_at = excluded.checked_in_at, last_seen_at = "
                    "excluded.last_seen_at",
                    {owner, p.device_id, p.device_name, p.user_name, p.version, now, now});
                tx.exec(
                    "INSERT INTO agent_connections (id, device_id, owner, instance_id, connected_at, last_seen_at, "
                    "address, version, capacity) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                    {p.connection_id, p.device_id, owner, svc::app().instance_id, now, now, ip_, p.version,
                     p.capacity});
                // An empty os keeps the stored value, while the version is written as it stands.
                tx.exec(
                    "UPDATE agent_devices SET version = ?, os = CASE WHEN ? = '' THEN os ELSE ? END, "
                    "last_seen_at = ?, updated_at = ? WHERE id = ?",
                    {p.version, os_, os_, now, now, p.device_id});
                // Every other channel of the owner gives way to this one.
                json::object note{{"t", "superseded"}, {"deviceName", p.device_name}};
                std::string text = json::serialize(note);
                // The owner's rows on all instances, including an earlier connection of this same
                // device.
                for (auto& r : tx.query("SELECT id, device_id, instance_id FROM agent_connections WHERE owner = ? AND "
                                        "id <> ?",
                                        {owner, p.connection_id})) {
                    others.push_back({r.str(0), r.str(1), r.str(2)});
                    // A channel on another instance gets the note through the outbox, written in
                    // this same transaction. Local ones are told directly further down.
                    if (r.str(2) != svc::app().instance_id)
                        tx.exec(
                            "INSERT INTO agent_outbox (id, device_id, connection_id, instance_id, message, "
                            "created_at) VALUES (?, ?, ?, ?, ?, ?)",
                            {svc::new_id(), r.str(1), r.str(0), r.str(2), text, now});
                }
                auto a = tx.query_one("SELECT log_until FROM agents WHERE owner = ?", {owner});
                std::string until = a ? a->str(0) : std::string();
                json::object owner_json{{"kind", p.owner.kind}};
                if (!p.owner.platform()) owner_json["tenantId"] = p.owner.tenant_id;
                owner_json["tenantName"] = owner_name(tx, p.owner);
                welcome["t"] = "welcome";
                if (!re.is_null()) welcome["re"] = re;
                welcome["owner"] = std::move(owner_json);
                welcome["user"] = json::object{{"name", p.user_name}};
                welcome["device"] = json::object{{"id", p.device_id}, {"name", p.device_name}};
                welcome["heartbeatSeconds"] = kHeartbeatSeconds;
                // Both are ISO times as text, so with one common format the string order is the
                // time order.
                if (!until.empty() && until > now)
                    welcome["logUpload"] = json::object{{"until", until}};
                else
                    welcome["logUpload"] = nullptr;
                welcome["serverTime"] = now;
            });
            if (revoked) {
                revoke();
                return;
            }
        } catch (const std::exception& e) {
            std::cerr << "agents: channel start failed: " << e.what() << std::endl;
            // Ends the channel rather than leaving the machine waiting for a welcome that will not
            // come.
            close(1011, "unavailable");
            return;
        }
        // Runs a hook of another part, so it stays outside the transaction above.
        welcome["platforms"] = platform_directory();
        {
            std::lock_guard lk(registry().mu);
            // Replaces an older channel's entry. When that channel ends it finds a foreign id here
            // and leaves it alone.
            registry().active_by_owner[p.owner.key()] = p.connection_id;
        }
        for (auto& o : others)
            if (o.instance == svc::app().instance_id)
                deliver_local(o.device, o.conn, json::object{{"t", "superseded"}, {"deviceName", p.device_name}});
        // Queued before ready_ is set: senders that wait for ready() or welcomed() cannot get a
        // message in ahead of the welcome.
        send(std::move(welcome));
        ready_ = true;
        last_db_seen_ = SteadyClock::now();
        std::vector<std::function<void(const Peer&, const json::array&)>> fns;
        {
            std::lock_guard lk(hooks().mu);
            fns = hooks().connected;
        }
        for (auto& f : fns) {
            // Caught one by one, so a failing hook does not keep the rest from running.
            try {
                f(p, resume);
            } catch (const std::exception& e) {
                std::cerr << "agents: connected hook failed: " << e.what() << std::endl;
            }
        }
    }

    void seen_db() {
        // Without a completed hello there is no presence to refresh.
        if (!ready_) return;
        Peer p = peer();
        try {
            svc::app().db->write([&](svc::Tx& tx) {
                auto now = svc::now_iso();
                tx.exec("UPDATE agent_connections SET last_seen_at = ? WHERE id = ?", {now, p.connection_id});
                tx.exec("UPDATE agent_devices SET last_seen_at = ? WHERE id = ?", {now, p.device_id});
                // The device condition matters: a superseded machine still sends heartbeats and
                // must not refresh a row that now names another device.
                tx.exec("UPDATE agents SET last_seen_at = ? WHERE owner = ? AND device_id = ?",
                        {now, p.owner.key(), p.device_id});
            });
        } catch (const std::exception& e) {
            std::cerr << "agents: heartbeat not stored: " << e.what() << std::endl;
        }
    }

    void closed_db() {
        Peer p = peer();
        if (ready_) {
            try {
                svc::app().db->write([&](svc::Tx& tx) {
                    auto now = svc::now_iso();
                    tx.exec("DELETE FROM agent_connections WHERE id = ?", {p.connection_id});
                    // Commands addressed to this connection have no reader any more.
                    tx.exec("DELETE FROM agent_outbox WHERE connection_id = ?", {p.connection_id});
                    // The device and owner rows stay, keeping the moment of the end as last seen.
                    tx.exec("UPDATE agent_devices SET last_seen_at = ? WHERE id = ?", {now, p.device_id});
                    tx.exec("UPDATE agents SET last_seen_at = ? WHERE owner = ? AND device_id = ?",
                            {now, p.owner.key(), p.device_id});
                });
            } catch (const std::exception& e) {
                // The hooks below run even so, and sweep() removes the leftover row once it is old
                // enough.
                std::cerr << "agents: closed channel not recorded: " << e.what() << std::endl;
            }
        }
        // A channel that was not welcomed ran no connected hooks, so the closed hooks are skipped
        // as well.
        if (!ready_) return;
        std::vector<std::function<void(const Peer&)>> fns;
        {
            std::lock_guard lk(hooks().mu);
            fns = hooks().closed;
        }
        for (auto& f : fns) {
            try {
                f(p);
            } catch (const std::exception& e) {
                std::cerr << "agents: closed hook failed: " << e.what() << std::endl;
            }
        }
    }

    std::atomic<long long> checked_epoch_;
    std::uint64_t seq_ = next_seq();
    websocket::stream<beast::tcp_stream> ws_;
    Strand work_;
    Device device_;
    std::string ip_;
    std::string os_;
    // Guards peer_, which the connection strand changes and worker tasks and other threads read.
    mutable std::mutex mu_;
    Peer peer_;

    // connection strand
    std::deque<Out> out_;
    bool writing_ = false;
    bool close_queued_ = false;
    bool close_sent_ = false;
    bool hello_seen_ = false;
    SteadyClock::time_point opened_, heard_, closing_at_, superseded_at_, last_db_seen_;
    // Empty while no write is under way.
    std::optional<SteadyClock::time_point> write_started_;

    std::atomic<bool> ended_{false};
    std::atomic<bool> ready_{false};
    std::atomic<bool> superseded_{false};
    std::atomic<bool> closing_flag_{false};
    // Bytes that send() has accepted and that still wait to be written.
    std::atomic<std::size_t> queued_bytes_{0};
};

// ------------------------------------------------------------------ refusals before the upgrade

http::response<http::string_body> refusal(const http::request<http::string_body>& req, int status,
                                          const std::string& code, const std::string& message) {
    auto res = svc::error_response(req, status, code, message, svc::random_hex(16));
    // serve_channel() closes the socket after the answer, so the client must not expect to reuse
    // it.
    res.keep_alive(false);
    res.prepare_payload();
    return res;
}

bool offers_subprotocol(std::string_view header) {
    while (!header.empty()) {
        auto comma = header.find(',');
        auto item = svc::trim(std::string(header.substr(0, comma)));
        // Whole items are compared after trimming: "other, orv-agent.1" matches, "orv-agent.10"
        // does not.
        if (item == kSubprotocol) return true;
        if (comma == std::string_view::npos) break;
        header.remove_prefix(comma + 1);
    }
    return false;
}

// The device behind the upgrade request, or the refusal to answer.
struct Admitted {
    Device device;
    long long epoch = 0;  // identity epoch the device was checked under
    bool paused = false;  // the device's tenant is switched off
};

// Decides whether a connection may be upgraded. Header checks come first because they need no
// database; then the attempt limit of the address, and the token last.
std::variant<Admitted, http::response<http::string_body>> admit(const http::request<http::string_body>& req,
                                                                const std::string& ip) {
    // Browsers send an Origin header with a WebSocket request, so its presence marks a web page.
    if (!svc::header_of(req, "Origin").empty())
        return refusal(req, 403, "ORIGIN_NOT_ALLOWED", "网页不能连接登录机通道");
    if (!offers_subprotocol(svc::header_of(req, "Sec-WebSocket-Protocol")))
        return refusal(req, 426, "AGENT_VERSION_UNSUPPORTED", "登录机版本过旧，请下载新版本");
    std::string token = bearer_token(svc::header_of(req, "Authorization"));
    const std::string key = "agent-channel-address:" + ip;
    try {
        std::chrono::seconds retry{};
        // The slot is taken before the token is looked at and given back only for a valid one, so
        // failed attempts stay counted.
        auto slot = svc::app().db->write(
            [&](svc::Tx& tx) { return svc::reserve_attempt(tx, key, kFailedAttempts, kAttemptWindow, &retry); });
        if (!slot) {
            // Minutes are rounded up: 61 seconds become (61 + 59) / 60 = 2.
            auto res = refusal(req, 429, "TOO_MANY_ATTEMPTS",
                               fmt::format("连接失败次数过多，请 {} 分钟后再试", (retry.count() + 59) / 60));
            res.set(http::field::retry_after, std::to_string(retry.count()));
            return res;
        }
        auto device = svc::app().db->write([&](svc::Tx& tx) -> std::optional<Admitted> {
            // Read ahead of the device checks, so a later identity change yields a different
            // number and maintenance rechecks the channel.
            long long epoch = svc::identity_epoch(tx);
            auto d = device_by_token(tx, token);
            if (!d) return std::nullopt;
            if (auto why = ineligible_reason(tx, *d); !why.empty()) {
                // Returns normally instead of throwing, so that the revocation and its log entry
                // are kept although the request is refused.
                revoke_device(tx, *d, why);
                Channel::write_revocation_log(tx, *d);
                return std::nullopt;
            }
            // Also reached for a paused tenant: its machines keep trying and do not use up the
            // limit.
            svc::release_attempt(tx, *slot);
            return Admitted{*d, epoch, tenant_paused(tx, *d)};
        });
        if (!device) return refusal(req, 401, "AGENT_TOKEN_INVALID", "登录机配对已失效，请重新登录");
        if (device->paused) {
            // Not a pairing fault: the machine keeps trying and connects once the tenant is on again.
            auto res = refusal(req, 503, "WORKSPACE_UNAVAILABLE", "租户已停用，登录机暂不可用");
            res.set(http::field::retry_after, "60");
            return res;
        }
        return *device;
    } catch (const svc::DbError& e) {
        // A database failure gets its own answer with a short retry time, so the machine does not
        // take it for a lost pairing.
        std::cerr << "agents: channel admission failed: " << e.what() << std::endl;
        auto res = refusal(req, 503, "DATABASE_UNAVAILABLE", "数据库暂时不可用，请稍后重试");
        res.set(http::field::retry_after, "2");
        return res;
    }
}

asio::awaitable<void> serve_channel(beast::tcp_stream& stream, http::request<http::string_body> req,
                                    beast::flat_buffer&, std::string ip) {
    auto admitted = admit(req, ip);
    if (auto* res = std::get_if<http::response<http::string_body>>(&admitted)) {
        // Limits the sending of the refusal, so a client that does not read cannot hold the
        // connection open.
        stream.expires_after(std::chrono::seconds(10));
        co_await http::async_write(stream, *res, asio::as_tuple(asio::use_awaitable));
        beast::error_code ec;
        stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
        stream.socket().close(ec);
        co_return;
    }
    auto& a = std::get<Admitted>(admitted);
    // The channel takes over the socket and `stream` must not be used after this. It has to be a
    // shared pointer because run() calls shared_from_this().
    auto ch = std::make_shared<Channel>(std::move(stream), std::move(a.device), ip, a.epoch);
    co_await ch->run(std::move(req));
}

// Returns a copy, so callers can talk to the channels without holding the registry lock, and the
// copies keep them alive meanwhile.
std::vector<ChannelPtr> local_channels() {
    std::lock_guard lk(registry().mu);
    std::vector<ChannelPtr> out;
    out.reserve(registry().by_conn.size());
    for (auto& [id, ch] : registry().by_conn) out.push_back(ch);
    return out;
}

// Null when the owner has no entry, or when the entry's connection has already left.
ChannelPtr local_active(const Owner& o) {
    std::lock_guard lk(registry().mu);
    auto it = registry().active_by_owner.find(o.key());
    if (it == registry().active_by_owner.end()) return nullptr;
    auto c = registry().by_conn.find(it->second);
    return c == registry().by_conn.end() ? nullptr : c->second;
}

// ------------------------------------------------------------------ maintenance: outbox, rechecks, stale rows

class Maintenance {
public:
    // Called for each upgrade request: the first one starts the thread, and none does once the
    // service is stopping.
    void ensure_started() {
        std::lock_guard lk(mu_);
        if (started_ || registry().stopping) return;
        started_ = true;
        th_ = std::thread([this] { loop(); });
    }
    void stop() {
        {
            std::lock_guard lk(mu_);
            // Set under the lock, so the loop cannot miss it between testing the condition and
            // going to sleep.
            stop_ = true;
            cv_.notify_all();
        }
        // Joined after the lock is released, because the loop needs the same lock to see stop_.
        if (th_.joinable()) th_.join();
    }

private:
    void loop() {
        auto last_recheck = SteadyClock::now();
        // The clock's zero point, so the first sweep need not wait for a full interval.
        auto last_sweep = SteadyClock::time_point{};
        for (;;) {
            {
                std::unique_lock lk(mu_);
                // Serves as the half-second tick and still wakes at once on stop().
                cv_.wait_for(lk, std::chrono::milliseconds(500), [this] { return stop_; });
                if (stop_) return;
            }
            auto chans = local_channels();
            try {
                if (!chans.empty()) read_outbox();
                auto now = SteadyClock::now();
                if (!chans.empty()) {
                    // Identity changes (a user disabled, a membership or a key
                    // removed) are seen within a second; everything else
                    // within a minute.
                    long long e = svc::app().db->read([](svc::Tx& tx) { return svc::identity_epoch(tx); });
                    bool all = now - last_recheck >= std::chrono::seconds(60);
                    if (all) last_recheck = now;
                    // recheck() only posts the work, so many channels do not hold up this thread.
                    for (auto& c : chans)
                        if (all || c->checked_epoch() != e) c->recheck(e);
                }
                if (now - last_sweep >= std::chrono::seconds(30)) {
                    last_sweep = now;
                    sweep();
                }
            } catch (const std::exception& e) {
                // Gives up the rest of this pass only; the loop tries again half a second later.
                std::cerr << "agents: channel maintenance: " << e.what() << std::endl;
            }
        }
    }

    void read_outbox() {
        const std::string self = svc::app().instance_id;
        auto rows = svc::app().db->read([&](svc::Tx& tx) {
            // Oldest first, so commands keep their order; more than 500 are spread over several
            // passes.
            return tx.query(
                "SELECT id, device_id, connection_id, message FROM agent_outbox WHERE instance_id = ? ORDER BY "
                "created_at, id LIMIT 500",
                {self});
        });
        if (rows.empty()) return;
        // Only this instance takes its rows, so reading and deleting need not be one step.
        svc::app().db->write([&](svc::Tx& tx) {
            // Deleted before delivery, so a command is not handed out a second time if something
            // fails later on.
            for (auto& row : rows) tx.exec("DELETE FROM agent_outbox WHERE id = ?", {row.str(0)});
        });
        for (auto& r : rows) {
            boost::system::error_code ec;
            auto v = json::parse(r.str(3), ec);
            // The row is already deleted, so an unreadable message does not come back on the next
            // pass.
            if (ec || !v.is_object()) continue;
            // Goes through deliver_local(), so "revoked" and "superseded" from other instances act
            // on the channel just as local ones do.
            deliver_local(r.str(1), r.str(2), std::move(v.as_object()));
        }
    }

    // Rows of instances that went away, and commands nobody picked up.
    static void sweep() {
        // Heartbeats renew the row of a live channel far more often than every two minutes, so an
        // older row has no live holder.
        auto cutoff = svc::iso_utc(svc::Clock::now() - std::chrono::minutes(2));
        svc::app().db->write([&](svc::Tx& tx) {
            tx.exec("DELETE FROM agent_connections WHERE last_seen_at < ?", {cutoff});
            tx.exec("DELETE FROM agent_outbox WHERE created_at < ?", {cutoff});
        });
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::thread th_;
    bool started_ = false;
    bool stop_ = false;
};
Maintenance& maintenance() {
    static Maintenance m;
    return m;
}

// Finds the newest online connection that meets the condition and whose device is not revoked.
// `where` becomes part of the SQL text, so it must be fixed text with its values in `params`.
// `instance` receives the holder, which may be this process; callers have to compare.
std::optional<Peer> peer_from_db(const std::string& where, const std::vector<svc::Param>& params,
                                 std::string* instance) {
    auto r = svc::app().db->read([&](svc::Tx& tx) {
        return tx.query_one(
            "SELECT c.id, c.instance_id, c.capacity, c.version, d.id, d.device_name, d.user_name, d.user_id, d.owner "
            "FROM agent_connections c JOIN agent_devices d ON d.id = c.device_id WHERE " +
                where + " AND c.last_seen_at >= ? AND d.revoked_at = '' ORDER BY c.connected_at DESC, c.id LIMIT 1",
            [&] {
                auto p = params;
                // Last in the list, because its placeholder follows those of `where`.
                p.emplace_back(online_cutoff());
                return p;
            }());
    });
    if (!r) return std::nullopt;
    if (instance) *instance = r->str(1);
    Peer p;
    p.connection_id = r->str(0);
    p.capacity = r->i32(2);
    p.version = r->str(3);
    p.device_id = r->str(4);
    p.device_name = r->str(5);
    p.user_name = r->str(6);
    p.user_id = r->str(7);
    p.owner = Owner::from_key(r->str(8));
    return p;
}

// Writes in the caller's transaction, so the holding instance sees the command only once that has
// committed.
void insert_outbox(svc::Tx& tx, const Peer& p, const std::string& instance, const json::object& msg) {
    tx.exec(
        "INSERT INTO agent_outbox (id, device_id, connection_id, instance_id, message, created_at) VALUES "
        "(?, ?, ?, ?, ?, ?)",
        {svc::new_id(), p.device_id, p.connection_id, instance, json::serialize(msg), svc::now_iso()});
}

// The device's newest welcomed channel here; a superseded one still takes
// messages about the work it reports.
ChannelPtr local_newest(const std::string& device_id) {
    // A machine that reconnects can have two channels here for a while; the higher sequence number
    // is the later one.
    ChannelPtr best;
    for (auto& c : local_channels())
        if (c->device().id == device_id && c->welcomed() && (!best || c->seq() > best->seq())) best = c;
    return best;
}

}  // namespace

// ------------------------------------------------------------------ public functions

std::string Owner::key() const { return kind == "platform" ? std::string("platform") : "tenant:" + tenant_id; }

// Reverses key(): "platform" gives the platform owner and "tenant:42" the tenant "42".
Owner Owner::from_key(std::string_view key) {
    if (key == "platform") return platform_owner();
    if (key.starts_with("tenant:")) key.remove_prefix(7);
    return tenant(std::string(key));
}

// Hands a message to the channels of a device in this process, or to just one if a connection id
// is given. The result tells whether at least one took it.
bool deliver_local(const std::string& device_id, const std::string& connection_id, json::object msg) {
    std::string kind = kind_of(msg);
    bool any = false;
    for (auto& c : local_channels()) {
        if (c->device().id != device_id || !c->live()) continue;
        if (!connection_id.empty() && c->id() != connection_id) continue;
        if (kind == "revoked") {
            // Not forwarded as it came: revoke() sends its own message and closes the channel
            // behind it.
            c->revoke();
            any = true;
            continue;
        }
        // Starts the grace period; the note itself is still sent below.
        if (kind == "superseded") c->supersede();
        // send() stands first, since `any || ...` would skip the remaining channels after the
        // first success.
        any = c->send(msg) || any;
    }
    return any;
}

void on_message(std::string kind, Handler h) {
    std::lock_guard lk(hooks().mu);
    hooks().handlers[std::move(kind)] = std::move(h);
}
void on_connected(std::function<void(const Peer&, const json::array&)> f) {
    std::lock_guard lk(hooks().mu);
    hooks().connected.push_back(std::move(f));
}
void on_closed(std::function<void(const Peer&)> f) {
    std::lock_guard lk(hooks().mu);
    hooks().closed.push_back(std::move(f));
}

bool send_to_device(const std::string& device_id, json::object msg) {
    if (auto c = local_newest(device_id)) return c->send(std::move(msg));
    std::string instance;
    auto p = peer_from_db("c.device_id = ?", {device_id}, &instance);
    // A row that names this instance without a welcomed channel here cannot be served through the
    // outbox, so the device counts as unreachable.
    if (!p || instance == svc::app().instance_id) return false;
    svc::app().db->write([&](svc::Tx& tx) { insert_outbox(tx, *p, instance, msg); });
    return true;
}

bool send_to_device(svc::Tx& tx, const std::string& device_id, json::object msg) {
    if (auto c = local_newest(device_id)) {
        // Sent only after the commit, so a rollback leaves the machine without a command for data
        // that was not stored. The result is given before the message is queued.
        tx.after_commit([c, msg = std::move(msg)]() mutable { c->send(std::move(msg)); });
        return true;
    }
    std::string instance;
    auto p = peer_from_db("c.device_id = ?", {device_id}, &instance);
    if (!p || instance == svc::app().instance_id) return false;
    insert_outbox(tx, *p, instance, msg);
    return true;
}

std::optional<Peer> active_peer(const Owner& o) {
    if (auto c = local_active(o); c && c->ready()) return c->peer();
    std::string instance;
    // Restricted to the device named in `agents`, because a superseded machine of the same owner
    // may still be online.
    auto p = peer_from_db("c.owner = ? AND c.device_id = (SELECT device_id FROM agents WHERE owner = ?)",
                          {o.key(), o.key()}, &instance);
    if (!p) return std::nullopt;
    // Rows of this instance that are not in the registry belong to channels
    // that are closing or superseded here.
    if (instance == svc::app().instance_id) return std::nullopt;
    return p;
}

bool send_to_owner(const Owner& o, json::object msg) {
    if (auto c = local_active(o); c && c->ready()) return c->send(std::move(msg));
    // No active channel here, so the database decides whether another instance holds one.
    auto p = active_peer(o);
    return p && send_to_device(p->device_id, std::move(msg));
}

bool send_to_owner(svc::Tx& tx, const Owner& o, json::object msg) {
    if (auto c = local_active(o); c && c->ready()) {
        tx.after_commit([c, msg = std::move(msg)]() mutable { c->send(std::move(msg)); });
        return true;
    }
    auto p = active_peer(o);
    return p && send_to_device(tx, p->device_id, std::move(msg));
}

DeviceAuth authenticate_device(svc::Ctx& c) {
    std::string token = bearer_token(c.header("Authorization").value_or(""));
    // Relies on token_invalid() not returning; the lines below dereference `d`.
    if (token.empty()) token_invalid();
    auto d = device_by_token(c.tx(), token);
    // Only refuses the request; unlike admit(), it does not revoke an ineligible device.
    if (!d || !ineligible_reason(c.tx(), *d).empty()) token_invalid();
    return DeviceAuth{d->id, d->owner(), d->user_id, d->device_name, d->user_name};
}

void set_platform_directory(std::function<json::array()> f) {
    std::lock_guard lk(hooks().mu);
    hooks().platforms = std::move(f);
}
json::array platform_directory() {
    std::function<json::array()> f;
    {
        std::lock_guard lk(hooks().mu);
        f = hooks().platforms;
    }
    // Without a registered hook the welcome carries an empty list.
    return f ? f() : json::array{};
}
void set_agent_required(std::function<bool()> f) {
    std::lock_guard lk(hooks().mu);
    hooks().required = std::move(f);
}
bool agent_required() {
    std::function<bool()> f;
    {
        std::lock_guard lk(hooks().mu);
        f = hooks().required;
    }
    // Without a hook the answer is true: a machine counts as required.
    return f ? f() : true;
}
void set_queued_directory_sync(std::function<bool()> f) {
    std::lock_guard lk(hooks().mu);
    hooks().queued = std::move(f);
}
bool queued_directory_sync() {
    std::function<bool()> f;
    {
        std::lock_guard lk(hooks().mu);
        f = hooks().queued;
    }
    // Here the default without a hook is false, the opposite of agent_required().
    return f ? f() : false;
}

void register_channel(svc::Area&) {
    svc::register_upgrade(kChannelPath,
                          [](beast::tcp_stream& s, http::request<http::string_body> req, beast::flat_buffer& buf,
                             std::string ip) -> asio::awaitable<void> {
                              // Maintenance starts with the first upgrade request, so an instance
                              // that gets none runs no extra thread.
                              maintenance().ensure_started();
                              co_await serve_channel(s, std::move(req), buf, std::move(ip));
                          });
    svc::on_server_stopping([] {
        // The flag comes first, so that no maintenance thread starts after the stop below and late
        // channels close themselves.
        registry().stopping = true;
        maintenance().stop();
        // 1001 is the WebSocket code for "going away". The close is only queued here; each channel
        // ends on its own strand.
        for (auto& c : local_channels()) c->close(1001, "service stopping");
    });
}

}  // namespace orv::agents
