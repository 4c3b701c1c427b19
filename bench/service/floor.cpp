// The floor of the service benchmarks: a bare Beast server with the same
// threading shape as orv-service (coroutine per connection) that answers
// every request with one fixed JSON body (optionally padded to a given size in
// bytes, the second argument, to match the size of a measured answer).
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

static std::string g_body = R"({"ok":true,"username":"floor","permissions":[]})";

static asio::awaitable<void> serve(tcp::socket sock) {
    beast::tcp_stream stream(std::move(sock));
    beast::flat_buffer buf;
    for (;;) {
        http::request<http::string_body> req;
        auto [ec, n] = co_await http::async_read(stream, buf, req, asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        http::response<http::string_body> res{http::status::ok, req.version()};
        res.set(http::field::content_type, "application/json; charset=utf-8");
        res.body() = g_body;
        res.keep_alive(req.keep_alive());
        res.prepare_payload();
        auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
        if (wec || !req.keep_alive()) break;
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

static asio::awaitable<void> listen(tcp::acceptor& acc) {
    for (;;) {
        auto [ec, sock] =
            co_await acc.async_accept(asio::make_strand(acc.get_executor()), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        sock.set_option(tcp::no_delay(true));
        auto ex = sock.get_executor();
        asio::co_spawn(ex, serve(std::move(sock)), asio::detached);
    }
}

int main(int argc, char** argv) {
    unsigned short port = argc > 1 ? static_cast<unsigned short>(std::stoi(argv[1])) : 0;
    if (argc > 2) {
        std::size_t size = std::stoul(argv[2]);
        const std::string head = R"({"ok":true,"pad":")";
        if (size > head.size() + 2) g_body = head + std::string(size - head.size() - 2, 'x') + "\"}";
    }
    asio::io_context ioc;
    tcp::acceptor acc(ioc, {asio::ip::make_address("127.0.0.1"), port});
    std::cout << "floor listening on " << acc.local_endpoint().port() << std::endl;
    asio::co_spawn(ioc, listen(acc), asio::detached);
    unsigned hw = std::max(2u, std::thread::hardware_concurrency());
    unsigned nio = std::max(4u, std::min(32u, hw * 2));  // as many threads as orv-service runs
    std::vector<std::thread> threads;
    for (unsigned i = 1; i < nio; ++i) threads.emplace_back([&] { ioc.run(); });
    ioc.run();
    for (auto& t : threads) t.join();
}
