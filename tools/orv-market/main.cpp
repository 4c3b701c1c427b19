// orv-market: the stand-in marketplace serving both trading platforms locally for tests and
// benchmarks. See README.md beside this file for the command line and the wire format.
#include "server.hpp"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

using namespace orv::market;

namespace {

int usage(const std::string& why) {
    std::cerr << "orv-market: " << why << "\n"
              << "usage: orv-market --listen pangxie=HOST:PORT --listen panzhi=HOST:PORT --control HOST:PORT "
                 "[--control-token T] [--seed FILE]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::pair<Platform, std::string>> listeners;
    std::string control, token = "orv-market", seed_file;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw std::runtime_error(a + " needs a value");
            return argv[++i];
        };
        try {
            if (a == "--listen") {
                auto v = value();
                auto eq = v.find('=');
                auto p = eq == std::string::npos ? std::nullopt : parse_platform(v.substr(0, eq));
                if (!p) return usage("--listen takes pangxie=HOST:PORT or panzhi=HOST:PORT");
                listeners.emplace_back(*p, v.substr(eq + 1));
            } else if (a == "--control") {
                control = value();
            } else if (a == "--control-token") {
                token = value();
            } else if (a == "--seed") {
                seed_file = value();
            } else {
                return usage("unknown argument " + a);
            }
        } catch (const std::exception& e) {
            return usage(e.what());
        }
    }
    if (listeners.empty() && control.empty()) return usage("nothing to listen on");

    // Block the stop signals before any thread starts so that only sigwait below sees them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    static Market market;
    try {
        if (!seed_file.empty()) {
            std::ifstream in(seed_file, std::ios::binary);
            if (!in) return usage("cannot read " + seed_file);
            std::stringstream ss;
            ss << in.rdbuf();
            boost::system::error_code ec;
            market.seed = boost::json::parse(ss.str(), ec);
            if (ec) return usage(seed_file + ": " + ec.message());
        }
        market.reset();
    } catch (const Refusal& r) {
        return usage(seed_file + ": " + r.message);
    }

    try {
        // Platforms in a fixed order, pangxie first, whatever order the arguments had.
        for (Platform p : {Platform::pangxie, Platform::panzhi})
            for (const auto& [lp, address] : listeners)
                if (lp == p) std::cout << platform_code(p) << " " << listen(market, address, p, token) << "\n";
        if (!control.empty()) std::cout << "control " << listen(market, control, std::nullopt, token) << "\n";
    } catch (const std::exception& e) {
        std::cerr << "orv-market: cannot listen: " << e.what() << "\n";
        return 1;
    }
    std::cout << "ready" << std::endl;

    int sig = 0;
    sigwait(&stop, &sig);
    // Connection threads may still hold the state: leave without running destructors.
    std::cout.flush();
    std::_Exit(0);
}
