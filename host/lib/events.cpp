/*
 * Keeps the list of page listeners and turns each emitted event into scripts that call them.
 * EventPlugin checks the command and its arguments and then calls EventHub, which guards the list
 * with a mutex and hands the scripts to eval_. A listener pairs the number of a page callback with
 * the label of the web view to run it in, plus an optional target that narrows delivery.
 */
#include "lib/events.hpp"

#include <algorithm>
#include <cctype>

namespace orv::host {

bool valid_event_name(std::string_view name) {
    // The cast is needed because isalnum has undefined behaviour for negative values, which bytes
    // of non-ASCII text have where char is signed.
    return std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '/' || c == ':' || c == '_';
    });
}

std::string invalid_event_name_text(std::string_view name) {
    return "only alphanumeric, '-', '/', ':', '_' permitted for event names: " + std::string(name);
}

std::uint32_t EventHub::listen(std::string event, std::optional<std::string> target, std::uint32_t handler,
                               std::string webview_label) {
    std::lock_guard lock(mutex_);
    // The id is taken under the lock, so concurrent calls get different ones; the first is 1.
    const std::uint32_t id = next_id_++;
    listeners_.push_back({id, std::move(event), std::move(target), handler, std::move(webview_label)});
    return id;
}

void EventHub::unlisten(std::string_view event, std::uint32_t id) {
    std::lock_guard lock(mutex_);
    // Both id and event must match, so an id sent with the name of another event removes nothing.
    // Finding no match is not an error.
    std::erase_if(listeners_, [&](const Listener& l) { return l.id == id && l.event == event; });
}

void EventHub::emit(std::string_view event, const boost::json::value& payload, std::optional<std::string> to) {
    // Scripts are collected under the lock and run after its release, so eval_ can call back into
    // the hub without deadlock. A listener removed in between can still receive this event.
    std::vector<std::pair<std::string, std::string>> scripts;
    {
        std::lock_guard lock(mutex_);
        for (const Listener& l : listeners_) {
            if (l.event != event) continue;
            // A listener is skipped only when both sides name a target and the two differ. With to
            // = "main", listeners for "main" and those without a target get the event, and one for
            // "settings" does not.
            if (to && l.target && *l.target != *to) continue;
            boost::json::object data{{"event", event}, {"payload", payload}, {"id", l.id}};
            scripts.emplace_back(l.webview, "window.__HOST_EVENT_INTERNALS__.dispatch(" + std::to_string(l.handler) +
                                                ", " + boost::json::serialize(data) + ")");
        }
    }
    if (eval_)
        for (auto& [label, script] : scripts) eval_(label, std::move(script));
}

void EventHub::forget_webview(std::string_view webview_label) {
    std::lock_guard lock(mutex_);
    std::erase_if(listeners_, [&](const Listener& l) { return l.webview == webview_label; });
}

std::size_t EventHub::listener_count() const {
    std::lock_guard lock(mutex_);
    return listeners_.size();
}

namespace {

// {kind: "Any"} -> nullopt; {kind: "...", label} -> label.
std::optional<std::string> target_label(const boost::json::value* target) {
    if (!target || !target->is_object()) return std::nullopt;
    const auto& o = target->get_object();
    // Kind "Any" wins even when a label is also present.
    if (auto kind = o.if_contains("kind"); kind && kind->is_string() && kind->get_string() == "Any")
        return std::nullopt;
    if (auto label = o.if_contains("label"); label && label->is_string()) return std::string(label->get_string());
    return std::nullopt;
}

// A callback or listener id: an integer from 0 to 2^32 - 1.
std::uint32_t id_arg(const Invoke& call, std::string_view name) {
    const boost::json::value* v = call.arg(name);
    if (v) {
        if (v->is_uint64() && v->get_uint64() <= 0xFFFFFFFFull) return static_cast<std::uint32_t>(v->get_uint64());
        if (v->is_int64() && v->get_int64() >= 0 && v->get_int64() <= 0xFFFFFFFFll)
            return static_cast<std::uint32_t>(v->get_int64());
        // A parsed 7.0 is held as a double and is accepted if casting it to an integer and back
        // changes nothing; 7.5 becomes 7 and is refused. The range tests must come first, because
        // casting a double that does not fit is undefined.
        if (v->is_double() && v->get_double() >= 0 && v->get_double() <= 4294967295.0 &&
            v->get_double() == static_cast<double>(static_cast<std::uint64_t>(v->get_double())))
            return static_cast<std::uint32_t>(v->get_double());
    }
    throw std::runtime_error("invalid args `" + std::string(name) + "`: expected an integer from 0 to 4294967295");
}

std::string string_arg(const Invoke& call, std::string_view name) {
    const boost::json::value* v = call.arg(name);
    if (!v || !v->is_string()) throw std::runtime_error("invalid args `" + std::string(name) + "`: expected a string");
    return std::string(v->get_string());
}

}  // namespace

bool EventPlugin::invoke(Invoke& call) {
    const std::string& cmd = call.command();
    // Unknown names have to leave before string_arg runs, or they would be rejected for a missing
    // argument instead of as not found.
    if (cmd != "listen" && cmd != "unlisten" && cmd != "emit" && cmd != "emit_to") return false;
    const std::string event = string_arg(call, "event");
    if (!valid_event_name(event)) {
        call.reject(invalid_event_name_text(event));
        return true;
    }
    if (cmd == "listen") {
        auto id = hub_.listen(event, target_label(call.arg("target")), id_arg(call, "handler"), call.window_label());
        call.resolve(boost::json::value(id));
    } else if (cmd == "unlisten") {
        hub_.unlisten(event, id_arg(call, "eventId"));
        call.resolve();
    } else {
        const boost::json::value* payload = call.arg("payload");
        std::optional<std::string> to;
        // For a plain emit this stays nullopt, which reaches every listener of the event, those
        // with a target included.
        if (cmd == "emit_to") to = target_label(call.arg("target"));
        hub_.emit(event, payload ? *payload : boost::json::value(nullptr), to);
        call.resolve();
    }
    return true;
}

}  // namespace orv::host
