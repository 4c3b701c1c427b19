// HTTP/1.1 server on Boost.Beast with C++20 coroutines.
#pragma once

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
};

// Binds (throws std::system_error when the address is unusable), then runs
// until SIGINT/SIGTERM; running requests are finished before it returns.
// `on_listening` is called with the bound port once accepting.
void run_server(const ServerOptions& opt, const std::function<void(unsigned short)>& on_listening);

}  // namespace orv::svc
