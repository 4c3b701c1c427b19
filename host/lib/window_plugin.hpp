#pragma once
// The window service ("plugin:window|...") on GTK.
#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/events.hpp"
#include "lib/plugin.hpp"

namespace orv::host {

// What the window service needs from the application.
class WindowHost {
public:
    virtual ~WindowHost() = default;
    virtual GtkWindow* window_by_label(std::string_view label) = 0;
    virtual std::vector<std::string> window_labels() const = 0;
    virtual bool maximizable(std::string_view label) const = 0;
    virtual void set_maximizable(std::string_view label, bool value) = 0;
};

std::unique_ptr<Plugin> make_window_plugin(WindowHost& host, EventHub& events);

// Sends the window's events to the page ("host://resize", "host://move",
// "host://focus", "host://blur", "host://theme-changed").
void connect_window_events(GtkWidget* window, const std::string& label, EventHub& events);

// {"Logical": {...}} / {"Physical": {...}} -> logical pixels; nullopt when malformed.
struct LogicalSize {
    double width;
    double height;
};
std::optional<LogicalSize> parse_size(const boost::json::value& value, double scale);

}  // namespace orv::host
