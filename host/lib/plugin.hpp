#pragma once
// Plugin interface of the desktop host.
//
// A plugin is a named set of commands that the page calls as
// "plugin:<name>|<command>". The host checks the capability table before a call
// reaches the plugin, so a plugin only sees calls that are allowed; it answers
// each call once, through the call's Responder, now or later and from any
// thread. Commands that stream data back use a Channel; values that the page
// refers to by number (an update, downloaded bytes) live in the ResourceTable.
#include <boost/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace orv::host {

struct AppConfig;  // config.hpp

// The body of a command request or answer, or one channel message:
// a JSON value or raw bytes.
class Body {
public:
    Body() = default;  // JSON null
    Body(boost::json::value value) : json_(std::move(value)) {}
    static Body bytes(std::string raw) {
        Body b;
        b.is_bytes_ = true;
        b.raw_ = std::move(raw);
        return b;
    }
    bool is_bytes() const { return is_bytes_; }
    const boost::json::value& json() const { return json_; }
    const std::string& raw() const { return raw_; }

private:
    bool is_bytes_ = false;
    boost::json::value json_;
    std::string raw_;
};

// Allow and deny values of a command's scope, the union over the grants that
// matched the call (for example the opener's URL patterns {"url": "https://*"}).
struct CommandScope {
    std::vector<boost::json::value> allow;
    std::vector<boost::json::value> deny;
};

// The one answer of a command call. Copyable and safe to use from any thread;
// the first resolve or reject wins, later ones are ignored. A call that is
// never answered leaves the page's promise pending (restart and install end
// the process instead of answering).
class Responder {
public:
    using Sink = std::function<void(bool ok, Body body)>;
    Responder() = default;
    explicit Responder(Sink sink) : state_(std::make_shared<State>(std::move(sink))) {}

    void resolve(Body result = {}) const { answer(true, std::move(result)); }
    void reject(std::string error) const { answer(false, Body(boost::json::value(error))); }
    bool answered() const { return state_ && state_->done.load(); }

private:
    struct State {
        explicit State(Sink s) : sink(std::move(s)) {}
        std::atomic<bool> done{false};
        Sink sink;
    };
    void answer(bool ok, Body body) const {
        if (!state_ || state_->done.exchange(true)) return;
        if (state_->sink) state_->sink(ok, std::move(body));
    }
    std::shared_ptr<State> state_;
};

// Host-to-page stream of messages (the page passed "__CHANNEL__:<id>").
// Messages are numbered from 0 in the order of send(); close() sends the end
// marker. Safe to use from any thread; the page puts messages back in order.
class Channel {
public:
    struct Target {
        virtual ~Target() = default;
        virtual void deliver(std::uint32_t channel_id, std::uint32_t index, std::optional<Body> message) = 0;
    };
    Channel(std::shared_ptr<Target> target, std::uint32_t id)
        : state_(std::make_shared<State>(std::move(target), id)) {}

    std::uint32_t id() const { return state_->id; }
    void send(Body message) const {
        std::lock_guard lock(state_->mutex);
        if (state_->ended) return;
        state_->target->deliver(state_->id, state_->next++, std::move(message));
    }
    void close() const {
        std::lock_guard lock(state_->mutex);
        if (state_->ended) return;
        state_->ended = true;
        state_->target->deliver(state_->id, state_->next++, std::nullopt);
    }

private:
    struct State {
        State(std::shared_ptr<Target> t, std::uint32_t i) : target(std::move(t)), id(i) {}
        std::mutex mutex;
        std::shared_ptr<Target> target;
        std::uint32_t id;
        std::uint32_t next = 0;
        bool ended = false;
    };
    std::shared_ptr<State> state_;
};

// A value handed to the page by number ("rid") instead of by value.
class Resource {
public:
    virtual ~Resource() = default;
};

// Numbered resources of the run. Thread-safe. The page releases one with
// "plugin:resources|close" {rid}.
class ResourceTable {
public:
    std::uint32_t add(std::shared_ptr<Resource> resource) {
        std::lock_guard lock(mutex_);
        std::uint32_t rid = next_++;
        items_[rid] = std::move(resource);
        return rid;
    }
    template <class T>
    std::shared_ptr<T> get(std::uint32_t rid) const {
        std::lock_guard lock(mutex_);
        auto it = items_.find(rid);
        return it == items_.end() ? nullptr : std::dynamic_pointer_cast<T>(it->second);
    }
    // False when no resource has that number.
    bool close(std::uint32_t rid) {
        std::shared_ptr<Resource> dropped;  // destroyed outside the lock
        std::lock_guard lock(mutex_);
        auto it = items_.find(rid);
        if (it == items_.end()) return false;
        dropped = std::move(it->second);
        items_.erase(it);
        return true;
    }

private:
    mutable std::mutex mutex_;
    std::uint32_t next_ = 1;
    std::unordered_map<std::uint32_t, std::shared_ptr<Resource>> items_;
};

// What the host offers its plugins.
class AppHandle {
public:
    virtual ~AppHandle() = default;
    virtual const AppConfig& config() const = 0;
    virtual ResourceTable& resources() = 0;
    // The program's arguments as captured at start (without the program name).
    virtual const std::vector<std::string>& args() const = 0;
    // Absolute path of the running executable.
    virtual std::string executable_path() const = 0;
    // Runs `fn` on the main thread (the event loop), in order of posting.
    virtual void post(std::function<void()> fn) = 0;
    // Runs the host's before-exit clean-up and ends the process with `code`.
    [[noreturn]] virtual void exit(int code) = 0;
};

// One command call as a plugin receives it.
class Invoke {
public:
    Invoke(std::string full_command, std::string command, std::string window_label, Body payload,
           std::map<std::string, std::string> headers, CommandScope scope, Responder responder,
           std::function<std::optional<Channel>(const boost::json::value&)> channel_factory = {})
        : full_command_(std::move(full_command)),
          command_(std::move(command)),
          window_label_(std::move(window_label)),
          payload_(std::move(payload)),
          headers_(std::move(headers)),
          scope_(std::move(scope)),
          responder_(std::move(responder)),
          channel_factory_(std::move(channel_factory)) {}

    const std::string& full_command() const { return full_command_; }  // "plugin:updater|check"
    const std::string& command() const { return command_; }            // "check"
    const std::string& window_label() const { return window_label_; }  // "main"
    const Body& payload() const { return payload_; }
    // The payload's fields when it is a JSON object, else an empty object.
    const boost::json::object& args() const {
        static const boost::json::object empty;
        return (!payload_.is_bytes() && payload_.json().is_object()) ? payload_.json().get_object() : empty;
    }
    // A named argument, or nullptr when absent.
    const boost::json::value* arg(std::string_view name) const { return args().if_contains(name); }
    // Request headers, names in lower case.
    const std::map<std::string, std::string>& headers() const { return headers_; }
    const CommandScope& scope() const { return scope_; }
    const Responder& responder() const { return responder_; }
    void resolve(Body result = {}) const { responder_.resolve(std::move(result)); }
    void reject(std::string error) const { responder_.reject(std::move(error)); }
    // The channel passed in argument `name` ("__CHANNEL__:<id>"), or nullopt.
    std::optional<Channel> channel(std::string_view name) const {
        const boost::json::value* v = arg(name);
        return (v && channel_factory_) ? channel_factory_(*v) : std::nullopt;
    }

private:
    std::string full_command_;
    std::string command_;
    std::string window_label_;
    Body payload_;
    std::map<std::string, std::string> headers_;
    CommandScope scope_;
    Responder responder_;
    std::function<std::optional<Channel>(const boost::json::value&)> channel_factory_;
};

class Plugin {
public:
    virtual ~Plugin() = default;
    // "os", "updater", "process", "opener", ...
    virtual std::string name() const = 0;
    // Called once when the plugin is registered, on the main thread. Throw
    // (std::exception) to fail the registration, which ends the program at start.
    virtual void initialize(AppHandle& app) { (void)app; }
    // Runs one call on the main thread. Returns false when the plugin has no
    // command of that name (answered "Command <cmd> not found" by the host);
    // otherwise the plugin answers through call.resolve/reject, now or later.
    virtual bool invoke(Invoke& call) = 0;
    // Script injected into every page before any page script runs (may be empty).
    virtual std::string page_script() const { return {}; }
};

}  // namespace orv::host
