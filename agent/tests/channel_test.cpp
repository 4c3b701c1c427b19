// The channel client against a small WebSocket server of the test's own: the upgrade it sends,
// hello and welcome, reconnection after a drop, and the endings that stop reconnecting.
#include "core/channel.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

using namespace orv::agent;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
namespace json = boost::json;
using tcp = asio::ip::tcp;

namespace {

// One scripted connection: gets the upgrade request and the open stream (null when refused).
using Script = std::function<void(const http::request<http::string_body>&, websocket::stream<tcp::socket>*)>;

class Server {
public:
    // Each accepted connection runs the next script; with `refuse` set, the upgrade answers that status.
    explicit Server(std::vector<std::pair<int, Script>> scripts, const std::string& address = "127.0.0.1")
        : scripts_(std::move(scripts)) {
        auto ip = asio::ip::make_address(address);
        acceptor_.open(ip.is_v6() ? tcp::v6() : tcp::v4());
        acceptor_.bind({ip, 0});
        acceptor_.listen();
        thread_ = std::thread([this] { run(); });
    }
    ~Server() {
        beast::error_code ec;
        acceptor_.close(ec);
        thread_.join();
    }
    std::string origin() const {
        auto ep = acceptor_.local_endpoint();
        std::string host = ep.address().is_v6() ? "[" + ep.address().to_string() + "]" : ep.address().to_string();
        return "http://" + host + ":" + std::to_string(ep.port());
    }
    int accepted() const { return accepted_; }

private:
    void run() {
        for (auto& [refuse, script] : scripts_) {
            beast::error_code ec;
            tcp::socket sock(ioc_);
            acceptor_.accept(sock, ec);
            if (ec) return;
            ++accepted_;
            beast::flat_buffer buf;
            http::request<http::string_body> req;
            http::read(sock, buf, req, ec);
            if (ec) continue;
            if (refuse) {
                http::response<http::string_body> res{static_cast<http::status>(refuse), req.version()};
                res.set(http::field::content_type, "application/json");
                res.body() = R"({"code":"AGENT_TOKEN_INVALID","message":"登录机配对已失效，请重新登录"})";
                res.prepare_payload();
                http::write(sock, res, ec);
                script(req, nullptr);
                continue;
            }
            websocket::stream<tcp::socket> ws(std::move(sock));
            ws.set_option(websocket::stream_base::decorator(
                [](websocket::response_type& r) { r.set(http::field::sec_websocket_protocol, "orv-agent.1"); }));
            ws.accept(req, ec);
            if (ec) continue;
            script(req, &ws);
        }
    }
    asio::io_context ioc_;
    tcp::acceptor acceptor_{ioc_};
    std::vector<std::pair<int, Script>> scripts_;
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

json::object read_msg(websocket::stream<tcp::socket>& ws) {
    beast::flat_buffer b;
    ws.read(b);
    return json::parse(beast::buffers_to_string(b.data())).as_object();
}

void write_msg(websocket::stream<tcp::socket>& ws, json::object o) { ws.write(asio::buffer(json::serialize(o))); }

// Statuses as the hooks report them.
struct Recorder {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<ChannelStatus> statuses;
    std::vector<json::object> messages;

    ChannelHooks hooks() {
        ChannelHooks h;
        h.hello = [] {
            return json::object{{"version", "1"}, {"deviceName", "pc"}, {"capacity", 4}, {"resume", json::array{}}};
        };
        h.heartbeat = [] { return json::object{{"inFlight", 0}, {"pendingResults", 0}}; };
        h.on_message = [this](const json::object& m) {
            std::lock_guard lk(mu);
            messages.push_back(m);
            cv.notify_all();
        };
        h.on_status = [this](const ChannelStatus& s) {
            std::lock_guard lk(mu);
            statuses.push_back(s);
            cv.notify_all();
        };
        return h;
    }
    bool wait_for(ChannelStatus::State state, int nth = 1, int ms = 5000) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, std::chrono::milliseconds(ms), [&] {
            int n = 0;
            for (auto& s : statuses) n += s.state == state;
            return n >= nth;
        });
    }
    int count(ChannelStatus::State state) {
        std::lock_guard lk(mu);
        int n = 0;
        for (auto& s : statuses) n += s.state == state;
        return n;
    }
};

const json::object kWelcome{{"t", "welcome"}, {"heartbeatSeconds", 1}};

}  // namespace

TEST(AgentChannelClient, UpgradesWithTokenAndProtocolSaysHelloBeatsAndReconnectsAfterADrop) {
    std::string auth, protocol;
    json::object hello, hb;
    Server server({
        {0,
         [&](auto& req, auto* ws) {
             auth = std::string(req[http::field::authorization]);
             protocol = std::string(req[http::field::sec_websocket_protocol]);
             hello = read_msg(*ws);
             write_msg(*ws, kWelcome);
             hb = read_msg(*ws);  // within the welcome's heartbeat interval
             beast::error_code ec;
             ws->next_layer().close(ec);  // dropped without a close
         }},
        {0,
         [&](auto&, auto* ws) {
             read_msg(*ws);
             write_msg(*ws, kWelcome);
             write_msg(*ws, json::object{{"t", "show"}});
             beast::error_code ec;
             ws->close(websocket::close_code::normal, ec);
         }},
    });
    Recorder rec;
    Channel ch(server.origin(), "tok-1", rec.hooks());
    ch.start();
    ASSERT_TRUE(rec.wait_for(ChannelStatus::State::Waiting));
    EXPECT_EQ(auth, "Bearer tok-1");
    EXPECT_EQ(protocol, "orv-agent.1");
    EXPECT_EQ(hello.at("t"), "hello");
    EXPECT_EQ(hello.at("capacity"), 4);
    EXPECT_EQ(hb.at("t"), "hb");
    EXPECT_TRUE(hb.contains("inFlight"));
    // the first retry comes after about a second
    ASSERT_TRUE(rec.wait_for(ChannelStatus::State::Connected, 2, 4000));
    {
        std::unique_lock lk(rec.mu);
        rec.cv.wait_for(lk, std::chrono::seconds(2), [&] { return rec.messages.size() >= 3; });
        EXPECT_EQ(rec.messages.back().at("t"), "show");
    }
    ch.stop();
    EXPECT_EQ(server.accepted(), 2);
}

TEST(AgentChannelClient, RevocationAndRefusalEndTheChannelForGood) {
    struct Case {
        const char* what;
        int refuse;
        std::function<void(websocket::stream<tcp::socket>*)> act;
    };
    std::vector<Case> cases = {
        {"refused upgrade 401", 401, [](auto*) {}},
        {"revoked message then 4401", 0,
         [](auto* ws) {
             read_msg(*ws);
             write_msg(*ws, kWelcome);
             write_msg(*ws, json::object{{"t", "revoked"}, {"message", "登录机配对已失效，请重新登录"}});
             beast::error_code ec;
             ws->close(websocket::close_reason(4401), ec);
         }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        Server server({{c.refuse, [&](auto&, auto* ws) { c.act(ws); }}});
        Recorder rec;
        Channel ch(server.origin(), "tok", rec.hooks());
        ch.start();
        ASSERT_TRUE(rec.wait_for(ChannelStatus::State::Revoked));
        {
            std::lock_guard lk(rec.mu);
            EXPECT_EQ(rec.statuses.back().message, "登录机配对已失效，请重新登录");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        EXPECT_EQ(rec.count(ChannelStatus::State::Waiting), 0);  // no reconnection
        ch.stop();
    }
}

TEST(AgentChannelClient, TakenOverWaitsUntilAskedThenConnectsAgain) {
    Server server({
        {0,
         [&](auto&, auto* ws) {
             read_msg(*ws);
             write_msg(*ws, kWelcome);
             write_msg(*ws, json::object{{"t", "superseded"}, {"deviceName", "other-pc"}});
             // the service keeps the channel while the machine reports; the machine closes it
             beast::error_code ec;
             beast::flat_buffer b;
             while (!ec) ws->read(b, ec);
         }},
        {0,
         [&](auto&, auto* ws) {
             read_msg(*ws);
             write_msg(*ws, kWelcome);
             beast::error_code ec;
             beast::flat_buffer b;
             while (!ec) ws->read(b, ec);
         }},
    });
    Recorder rec;
    Channel ch(server.origin(), "tok", rec.hooks());
    ch.start();
    ASSERT_TRUE(rec.wait_for(ChannelStatus::State::Superseded));
    {
        std::lock_guard lk(rec.mu);
        EXPECT_EQ(rec.statuses.back().message, "other-pc");
    }
    ch.close_superseded();
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(server.accepted(), 1);  // no reconnection of its own
    EXPECT_EQ(rec.count(ChannelStatus::State::Waiting), 0);
    ch.connect_now();
    ASSERT_TRUE(rec.wait_for(ChannelStatus::State::Connected, 2));
    EXPECT_EQ(server.accepted(), 2);
    ch.stop();
}

TEST(AgentChannelClient, NoTokenOverPlainHttpToAnotherHost) {
    Recorder rec;
    Channel ch("http://192.0.2.1:8080", "tok", rec.hooks());
    ch.start();
    ASSERT_TRUE(rec.wait_for(ChannelStatus::State::Failed));
    std::lock_guard lk(rec.mu);
    EXPECT_EQ(rec.statuses.back().message, "服务地址必须使用 https");
}

TEST(AgentChannelClient, ReachesAnIpv6LoopbackService) {
    std::string host;
    std::unique_ptr<Server> server;
    try {
        server = std::make_unique<Server>(
            std::vector<std::pair<int, Script>>{{0,
                                                 [&](auto& req, auto* ws) {
                                                     host = std::string(req[http::field::host]);
                                                     read_msg(*ws);
                                                     write_msg(*ws, kWelcome);
                                                     beast::error_code ec;
                                                     beast::flat_buffer b;
                                                     while (!ec) ws->read(b, ec);
                                                 }}},
            "::1");
    } catch (const std::exception&) {
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    Recorder rec;
    Channel ch(server->origin(), "tok", rec.hooks());
    ch.start();
    ASSERT_TRUE(rec.wait_for(ChannelStatus::State::Connected));
    EXPECT_EQ(host.rfind("[::1]:", 0), 0u) << host;
    ch.stop();
}
