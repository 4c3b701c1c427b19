// HTTP/1.1 server on Boost.Beast with C++20 coroutines.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <functional>
#include <string>

namespace orv::svc {

struct ServerOptions {
    std::string host;
    unsigned short port = 0;
    int workers = 0;
    // Open connections at most; 0: derived from the file limit. At the cap the
    // longest idle connection is closed to admit a new one.
    int max_connections = 0;
    // The phone listener (off when phone_host is empty): it answers only what
    // handle_phone_request allows, with smaller bodies and at most 64
    // connections. A phone address that cannot be bound is reported through
    // on_phone_failed and the service runs without it.
    std::string phone_host;
    unsigned short phone_port = 0;
    std::function<void(unsigned short)> on_phone_listening;
    std::function<void(const std::string&)> on_phone_failed;
};

// Binds (throws std::system_error when the address is unusable), then runs
// until SIGINT/SIGTERM; running requests are finished before it returns.
// `on_listening` is called with the bound port once accepting.
void run_server(const ServerOptions& opt, const std::function<void(unsigned short)>& on_listening);

// A WebSocket endpoint. A GET of `path` (the full path, e.g.
// "/api/v1/agent/channel") asking for a WebSocket upgrade leaves the HTTP loop:
// the connection no longer counts against the connection cap, is never
// evicted as idle and is not waited for as busy at shutdown. The handler owns
// the connection from then on (it may move the stream out); it answers
// refusals itself with a plain HTTP response. `buffer` holds what was read
// past the request. Register before run_server.
using UpgradeHandler = std::function<boost::asio::awaitable<void>(
    boost::beast::tcp_stream& stream, boost::beast::http::request<boost::beast::http::string_body> req,
    boost::beast::flat_buffer& buffer, std::string remote_ip)>;
void register_upgrade(std::string path, UpgradeHandler handler);
// Runs once when the server starts stopping (SIGINT/SIGTERM), on an I/O
// thread: upgraded connections are closed from here.
void on_server_stopping(std::function<void()> fn);

}  // namespace orv::svc
