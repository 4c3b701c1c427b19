#pragma once
// The client side of the agent channel: a WebSocket to /api/v1/agent/channel
// (TLS when the service is https, subprotocol orv-agent.1, the device token as
// Bearer), on one Asio thread of its own. It sends hello and heartbeats,
// reconnects with back-off and reports every message and state change through
// the hooks (called on its thread).
#include <boost/json.hpp>

#include <functional>
#include <memory>
#include <string>

namespace orv::agent {

struct ChannelStatus {
    enum class State {
        Connecting,  // "正在连接…"
        Connected,   // welcome received: "已连接"
        Waiting,     // "连接已断开，{seconds} 秒后重试"
        Superseded,  // another device took over (message = its name); no reconnect until take_over()
        Revoked,     // the pairing is void (4401 or refused with 401): back to sign-in
        Failed,      // cannot connect at all (e.g. token over plain http); message says why
        Stopped,
    } state = State::Stopped;
    int seconds = 0;
    std::string message;
};

struct ChannelHooks {
    std::function<boost::json::object()> hello;                  // fields of hello without `t`
    std::function<boost::json::object()> heartbeat;              // fields of hb without `t`
    std::function<void(const boost::json::object&)> on_message;  // every message, welcome included
    std::function<void(const ChannelStatus&)> on_status;
    std::function<void()> on_lost;  // the open channel ended
};

class Channel {
public:
    Channel(std::string service, std::string token, ChannelHooks hooks);
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    void start();
    // Thread-safe; dropped while no channel is open.
    void send(boost::json::object msg);
    // After Superseded or during Waiting: connect now.
    void connect_now();
    // After Superseded, once nothing is left to report: ends the channel.
    void close_superseded();
    // Closes the channel (1000) and stops reconnecting; waits up to `ms` for the close.
    void stop(int ms = 1500);

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// ws:// or wss:// address of the channel for a service origin; empty when the
// origin is not http(s).
std::string channel_url(const std::string& service);

}  // namespace orv::agent
