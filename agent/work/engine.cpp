#include "work/engine.hpp"

namespace orv::agent {

struct Engine::Impl {
    EngineOptions options;
    std::function<void(boost::json::object)> send;
};

Engine::Engine(std::filesystem::path data_dir, int capacity, std::function<void(boost::json::object)> send)
    : Engine(EngineOptions{.data_dir = std::move(data_dir), .capacity = capacity}, std::move(send)) {}

Engine::Engine(EngineOptions options, std::function<void(boost::json::object)> send)
    : impl_(std::make_unique<Impl>(Impl{std::move(options), std::move(send)})) {}

Engine::~Engine() = default;
boost::json::array Engine::resume() { return {}; }
void Engine::handle(const boost::json::object&) {}
void Engine::set_platforms(const boost::json::array&) {}
void Engine::drain() {}
bool Engine::wait_idle(std::chrono::milliseconds) { return true; }
int Engine::in_flight() const { return 0; }
int Engine::pending_results() const { return 0; }
void Engine::on_connection_lost() {}
void Engine::on_connected() {}

}  // namespace orv::agent
