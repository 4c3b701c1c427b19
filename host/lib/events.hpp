#pragma once
// Page/host events: listeners registered by pages and their delivery scripts.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "lib/plugin.hpp"

namespace orv::host {

// Letters, digits, '-', '/', ':' and '_' only.
bool valid_event_name(std::string_view name);
std::string invalid_event_name_text(std::string_view name);

class EventHub {
public:
    // Runs a script in the page of the web view with that label.
    using Eval = std::function<void(const std::string& webview_label, std::string script)>;
    explicit EventHub(Eval eval) : eval_(std::move(eval)) {}

    // target: nullopt for any target, else a window/web-view label.
    std::uint32_t listen(std::string event, std::optional<std::string> target, std::uint32_t handler,
                         std::string webview_label);
    void unlisten(std::string_view event, std::uint32_t id);
    // Delivers to the listeners of `event` whose target matches `to` (nullopt: all).
    void emit(std::string_view event, const boost::json::value& payload, std::optional<std::string> to = std::nullopt);
    // Drops every listener of a page (it was reloaded or closed).
    void forget_webview(std::string_view webview_label);
    std::size_t listener_count() const;

private:
    struct Listener {
        std::uint32_t id;
        std::string event;
        std::optional<std::string> target;
        std::uint32_t handler;
        std::string webview;
    };
    mutable std::mutex mutex_;
    Eval eval_;
    std::uint32_t next_id_ = 1;
    std::vector<Listener> listeners_;
};

// The core service "event": listen, unlisten, emit, emit_to.
class EventPlugin final : public Plugin {
public:
    explicit EventPlugin(EventHub& hub) : hub_(hub) {}
    std::string name() const override { return "event"; }
    bool invoke(Invoke& call) override;

private:
    EventHub& hub_;
};

}  // namespace orv::host
