// The login machines' channel (placeholder bodies until the transport lands).
#include "agents/agents.hpp"
#include "agents/channel.hpp"
#include "core/internal.hpp"

#include <mutex>

namespace orv::agents {

namespace {

struct Hooks {
    std::mutex mu;
    std::map<std::string, Handler> handlers;
    std::vector<std::function<void(const Peer&, const json::array&)>> connected;
    std::vector<std::function<void(const Peer&)>> closed;
    std::function<json::array()> platforms;
    std::function<bool()> required;
    std::function<bool()> queued;
};
Hooks& hooks() {
    static Hooks h;
    return h;
}

}  // namespace

std::string Owner::key() const { return kind == "platform" ? std::string("platform") : "tenant:" + tenant_id; }

Owner Owner::from_key(std::string_view key) {
    if (key == "platform") return platform_owner();
    if (key.starts_with("tenant:")) key.remove_prefix(7);
    return tenant(std::string(key));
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

bool send_to_device(const std::string&, json::object) { return false; }
bool send_to_owner(const Owner&, json::object) { return false; }
std::optional<Peer> active_peer(const Owner&) { return std::nullopt; }

DeviceAuth authenticate_device(svc::Ctx&) {
    throw svc::ApiError(401, "AGENT_TOKEN_INVALID", "登录机配对已失效，请重新登录");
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
    return f ? f() : false;
}

void register_channel(svc::Area&) {}

}  // namespace orv::agents
