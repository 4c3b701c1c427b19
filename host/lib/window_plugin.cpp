/*
 * Carries out the page's window commands on GTK windows and reports window changes back to the
 * page as events. A command names its window by label, or means the calling window when it gives
 * none; the host turns the label into a GtkWindow. GTK measures in logical pixels while the page
 * is answered in physical ones, so values are multiplied by the scale factor on the way out, and
 * incoming values marked as physical are divided by it. Events take a separate path: signal
 * handlers attached to each window pass changes to the EventHub without going through the plugin.
 */
#include "lib/window_plugin.hpp"

#include <cmath>
#include <optional>
#include <stdexcept>

namespace orv::host {

namespace {

// A {"Logical": {a, b}} or {"Physical": {a, b}} value as two logical numbers (physical ones are
// divided by the scale factor); nullopt when the shape is wrong or ok() refuses the numbers.
template <typename Ok>
std::optional<std::pair<double, double>> parse_pair(const boost::json::value& value, double scale, const char* a_key,
                                                    const char* b_key, Ok ok) {
    // Each step tests the type before it reads, since the value comes from the page and may have
    // any shape; a mismatch ends in nullopt and not in an exception from the JSON library.
    if (!value.is_object()) return std::nullopt;
    const auto& o = value.get_object();
    const boost::json::value* inner = nullptr;
    bool physical = false;
    // The assignment inside the condition is intended: it keeps the pointer that was found. When
    // both keys are present, "Logical" wins.
    if ((inner = o.if_contains("Logical")))
        physical = false;
    else if ((inner = o.if_contains("Physical")))
        physical = true;
    else
        return std::nullopt;
    if (!inner->is_object()) return std::nullopt;
    const auto* a = inner->get_object().if_contains(a_key);
    const auto* b = inner->get_object().if_contains(b_key);
    if (!a || !b || !a->is_number() || !b->is_number()) return std::nullopt;
    double first = a->to_number<double>(), second = b->to_number<double>();
    // The limits apply to the numbers as sent, before scaling. With a scale of at least 1 the
    // division can only bring them closer to zero, so a checked value stays in range.
    if (!ok(first) || !ok(second)) return std::nullopt;
    // {"Physical": {"width": 1600, "height": 1200}} at scale 2 gives 800 by 600. The test for a
    // positive scale keeps a zero from being divided by.
    if (physical && scale > 0) {
        first /= scale;
        second /= scale;
    }
    return std::make_pair(first, second);
}

}  // namespace

// Stands outside the unnamed namespaces, so other source files can link to it. Zero is accepted
// here and the callers below raise it to 1; the upper limit of a million keeps the later rounding
// and cast to int in range.
std::optional<LogicalSize> parse_size(const boost::json::value& value, double scale) {
    auto p = parse_pair(value, scale, "width", "height", [](double v) { return v >= 0 && v <= 1e6; });
    if (!p) return std::nullopt;
    return LogicalSize{p->first, p->second};
}

namespace {

// Unlike a size, a position may be negative, because a monitor can lie to the left of or above the
// origin.
std::optional<std::pair<double, double>> parse_position(const boost::json::value& value, double scale) {
    return parse_pair(value, scale, "x", "y", [](double v) { return std::isfinite(v) && std::fabs(v) <= 1e6; });
}

// Converts GTK's logical pixels to the physical ones the page expects: 800 by 600 at scale 2
// becomes 1600 by 1200.
boost::json::object physical_size(int w, int h, int scale) { return {{"width", w * scale}, {"height", h * scale}}; }
boost::json::object physical_position(int x, int y, int scale) { return {{"x", x * scale}, {"y", y * scale}}; }

// Describes a monitor to the page, or gives JSON null when there is none, so callers can pass on
// the result of a GDK lookup unchecked. All rectangles are scaled by the monitor's own factor,
// which may differ from that of the window that asked.
boost::json::value monitor_json(GdkMonitor* monitor) {
    if (!monitor) return nullptr;
    GdkRectangle geo, work;
    gdk_monitor_get_geometry(monitor, &geo);
    gdk_monitor_get_workarea(monitor, &work);
    int scale = gdk_monitor_get_scale_factor(monitor);
    // GDK may not know the model and then returns a null pointer, which must not reach the string
    // constructor of the JSON value; the name is sent as null in that case.
    const char* model = gdk_monitor_get_model(monitor);
    return boost::json::object{
        {"name", model ? boost::json::value(model) : boost::json::value(nullptr)},
        {"size", physical_size(geo.width, geo.height, scale)},
        {"position", physical_position(geo.x, geo.y, scale)},
        {"workArea", boost::json::object{{"position", physical_position(work.x, work.y, scale)},
                                         {"size", physical_size(work.width, work.height, scale)}}},
        {"scaleFactor", static_cast<double>(scale)}};
}

// Serves the "window" commands. It keeps no window state of its own: each call looks the window up
// again, so a window that has gone since the last call is noticed.
class WindowPlugin final : public Plugin {
public:
    // Stores references only, so the host and the event hub must outlive the plugin.
    WindowPlugin(WindowHost& host, EventHub& events) : host_(host), events_(events) {}
    std::string name() const override { return "window"; }

    // Commands finish within the call: a branch either resolves, or throws std::runtime_error for
    // bad arguments before it has changed the window or answered. The caller therefore has to turn
    // such an exception into the answer. False means that the command is unknown.
    bool invoke(Invoke& call) override {
        const std::string& c = call.command();
        // Handled before the label lookup because it concerns no particular window and must work
        // even when the caller's label matches none.
        if (c == "get_all_windows") {
            boost::json::array labels;
            for (const auto& l : host_.window_labels()) labels.emplace_back(l);
            call.resolve(boost::json::value(labels));
            return true;
        }
        // Checked before the window is looked up, so an unknown command is reported as unknown and
        // not as "window not found".
        if (!known(c)) return false;
        // A label that is missing or not a string falls back to the calling window.
        const boost::json::value* label_arg = call.arg("label");
        std::string label =
            (label_arg && label_arg->is_string()) ? std::string(label_arg->get_string()) : call.window_label();
        GtkWindow* win = host_.window_by_label(label);
        // Returns true although the call failed: the command exists and has been answered, and
        // false would make the host answer it as not found.
        if (!win) {
            call.reject("window not found");
            return true;
        }
        GtkWidget* widget = GTK_WIDGET(win);
        const int scale = gtk_widget_get_scale_factor(widget);
        // A widget has no GdkWindow until it is realized. The state is then taken as 0, so the
        // queries below that test its flags answer false, and the branches that use `gdk` check it
        // first.
        GdkWindow* gdk = gtk_widget_get_window(widget);
        const GdkWindowState state = gdk ? gdk_window_get_state(gdk) : static_cast<GdkWindowState>(0);

        // The reference points into the call's payload and is valid as long as the call. Only a
        // missing key is refused here; an explicit null passes, which set_min_size relies on.
        auto value_arg = [&]() -> const boost::json::value& {
            const boost::json::value* v = call.arg("value");
            if (!v)
                throw std::runtime_error("invalid args `value` for command `" + c + "`: command " + c +
                                         " missing required key value");
            return *v;
        };
        // Takes JSON booleans only; 1 or "true" is refused and not converted.
        auto bool_value = [&]() {
            const auto& v = value_arg();
            if (!v.is_bool())
                throw std::runtime_error("invalid args `value` for command `" + c + "`: expected a boolean");
            return v.get_bool();
        };

        if (c == "show") {
            gtk_widget_show(widget);
            call.resolve();
        } else if (c == "set_size") {
            auto size = parse_size(value_arg(), scale);
            if (!size) throw std::runtime_error("invalid args `value` for command `set_size`: expected a size");
            // GTK needs at least one pixel in each direction, so a size of 0, or 0.4 after
            // scaling, becomes 1.
            const int w = std::max(1, static_cast<int>(std::lround(size->width)));
            const int h = std::max(1, static_cast<int>(std::lround(size->height)));
            // GTK derives the size of a non-resizable window from its size request, so resizing
            // alone would not hold.
            if (!gtk_window_get_resizable(win)) {
                // A fixed window keeps the size it is given as its only size.
                gtk_widget_set_size_request(widget, w, h);
            }
            gtk_window_resize(win, w, h);
            call.resolve();
        } else if (c == "set_min_size") {
            const auto& v = value_arg();
            GdkGeometry geometry{};
            // Null removes the minimum: an empty hint mask tells GTK that no geometry limit
            // applies. It has to be tested before parse_size, which would refuse null as a
            // malformed size.
            if (v.is_null()) {
                gtk_window_set_geometry_hints(win, nullptr, &geometry, static_cast<GdkWindowHints>(0));
            } else {
                auto size = parse_size(v, scale);
                if (!size) throw std::runtime_error("invalid args `value` for command `set_min_size`: expected a size");
                geometry.min_width = std::max(1, static_cast<int>(std::lround(size->width)));
                geometry.min_height = std::max(1, static_cast<int>(std::lround(size->height)));
                // The mask names the minimum alone, so the zeros left in the other fields of
                // `geometry` are not read as limits.
                gtk_window_set_geometry_hints(win, nullptr, &geometry, GDK_HINT_MIN_SIZE);
            }
            call.resolve();
        } else if (c == "set_resizable") {
            const bool resizable = bool_value();
            // Drops the size request that set_size leaves on a fixed window. It also acts as a
            // minimum, so a window set to 800 by 600 while fixed could otherwise not be made
            // smaller once it is resizable.
            if (resizable) gtk_widget_set_size_request(widget, -1, -1);
            gtk_window_set_resizable(win, resizable);
            call.resolve();
        } else if (c == "set_maximizable") {
            // The flag lives in the host, not in the GTK window. is_maximizable and
            // internal_toggle_maximize ask for it there; the plain maximize command does not
            // consult it.
            host_.set_maximizable(label, bool_value());
            call.resolve();
        } else if (c == "center") {
            center(win);
            call.resolve();
        } else if (c == "maximize") {
            gtk_window_maximize(win);
            call.resolve();
        } else if (c == "unmaximize") {
            gtk_window_unmaximize(win);
            call.resolve();
        } else if (c == "internal_toggle_maximize") {
            // A window the user may not resize or maximise keeps its size.
            if (host_.maximizable(label) && gtk_window_get_resizable(win)) {
                if (gtk_window_is_maximized(win))
                    gtk_window_unmaximize(win);
                else
                    gtk_window_maximize(win);
            }
            // Resolves even when the toggle was refused, so the page cannot tell from the answer
            // whether the window changed.
            call.resolve();
        } else if (c == "start_dragging") {
            // The command arrives as a message and carries no mouse event, so the pointer position
            // is asked from the seat and the time is GDK_CURRENT_TIME. The 1 is the primary
            // button, the one the drag script reacts to. Without a pointer device the drag starts
            // from 0, 0.
            GdkDisplay* display = gtk_widget_get_display(widget);
            GdkSeat* seat = gdk_display_get_default_seat(display);
            GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
            int x = 0, y = 0;
            if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
            gtk_window_begin_move_drag(win, 1, x, y, GDK_CURRENT_TIME);
            call.resolve();
        } else if (c == "set_position") {
            auto pos = parse_position(value_arg(), scale);
            if (!pos) throw std::runtime_error("invalid args `value` for command `set_position`: expected a position");
            // GTK takes logical coordinates: {"Physical": {"x": -300, "y": 100}} at scale 2 moves
            // the window to -150, 50.
            gtk_window_move(win, static_cast<int>(std::lround(pos->first)), static_cast<int>(std::lround(pos->second)));
            call.resolve();
        } else if (c == "title") {
            // GTK returns a null pointer for a window without a title; the page gets an empty
            // string.
            const char* t = gtk_window_get_title(win);
            call.resolve(boost::json::value(t ? t : ""));
        } else if (c == "is_maximized") {
            // gboolean is an integer type, so without the comparison the page would receive 0 or 1
            // and not a JSON boolean. The same holds for the queries below.
            call.resolve(boost::json::value(gtk_window_is_maximized(win) != FALSE));
        } else if (c == "is_visible") {
            call.resolve(boost::json::value(gtk_widget_get_visible(widget) != FALSE));
        } else if (c == "is_resizable") {
            call.resolve(boost::json::value(gtk_window_get_resizable(win) != FALSE));
        } else if (c == "is_maximizable") {
            call.resolve(boost::json::value(host_.maximizable(label)));
        } else if (c == "is_minimizable" || c == "is_enabled") {
            // Constant answers; the window is not asked.
            call.resolve(boost::json::value(true));
        } else if (c == "is_closable") {
            call.resolve(boost::json::value(gtk_window_get_deletable(win) != FALSE));
        } else if (c == "is_decorated") {
            call.resolve(boost::json::value(gtk_window_get_decorated(win) != FALSE));
        } else if (c == "is_focused") {
            call.resolve(boost::json::value(gtk_window_is_active(win) != FALSE));
        } else if (c == "is_fullscreen") {
            // Fullscreen, minimized and always-on-top are read from the GDK state fetched at the
            // start of the call.
            call.resolve(boost::json::value((state & GDK_WINDOW_STATE_FULLSCREEN) != 0));
        } else if (c == "is_minimized") {
            call.resolve(boost::json::value((state & GDK_WINDOW_STATE_ICONIFIED) != 0));
        } else if (c == "is_always_on_top") {
            call.resolve(boost::json::value((state & GDK_WINDOW_STATE_ABOVE) != 0));
        } else if (c == "inner_size") {
            int w = 0, h = 0;
            // GTK reports the size without the window manager's frame; outer_size asks GDK for the
            // frame extents instead.
            gtk_window_get_size(win, &w, &h);
            call.resolve(boost::json::value(physical_size(w, h, scale)));
        } else if (c == "outer_size") {
            // Zero-initialized, so a window that is not realized yet reports 0 by 0 and not stray
            // memory.
            GdkRectangle frame{};
            if (gdk) gdk_window_get_frame_extents(gdk, &frame);
            call.resolve(boost::json::value(physical_size(frame.width, frame.height, scale)));
        } else if (c == "inner_position") {
            int x = 0, y = 0;
            if (gdk) gdk_window_get_origin(gdk, &x, &y);
            call.resolve(boost::json::value(physical_position(x, y, scale)));
        } else if (c == "outer_position") {
            GdkRectangle frame{};
            if (gdk) gdk_window_get_frame_extents(gdk, &frame);
            call.resolve(boost::json::value(physical_position(frame.x, frame.y, scale)));
        } else if (c == "scale_factor") {
            call.resolve(boost::json::value(static_cast<double>(scale)));
        } else if (c == "theme") {
            gboolean dark = FALSE;
            // Reads just the "prefer dark" setting and ignores the theme's name. The final null
            // ends the variable argument list and must stay.
            g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
            call.resolve(boost::json::value(dark ? "dark" : "light"));
        } else if (c == "current_monitor") {
            GdkDisplay* display = gtk_widget_get_display(widget);
            // A window that is not realized is on no monitor yet, so the answer is null.
            call.resolve(gdk ? monitor_json(gdk_display_get_monitor_at_window(display, gdk))
                             : boost::json::value(nullptr));
        } else if (c == "primary_monitor") {
            // A display need not have a primary monitor; monitor_json then answers null.
            call.resolve(monitor_json(gdk_display_get_primary_monitor(gtk_widget_get_display(widget))));
        } else if (c == "available_monitors") {
            GdkDisplay* display = gtk_widget_get_display(widget);
            boost::json::array list;
            for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
                list.push_back(monitor_json(gdk_display_get_monitor(display, i)));
            call.resolve(boost::json::value(list));
        } else if (c == "monitor_from_point") {
            const auto* x = call.arg("x");
            const auto* y = call.arg("y");
            // Written as !(... < 1e7) so that a NaN would fail as well. The limit keeps the casts
            // to int below in range.
            if (!x || !y || !x->is_number() || !y->is_number() || !(std::fabs(x->to_number<double>()) < 1e7) ||
                !(std::fabs(y->to_number<double>()) < 1e7))
                throw std::runtime_error("invalid args for command `monitor_from_point`: expected x and y");
            GdkDisplay* display = gtk_widget_get_display(widget);
            // The point arrives in physical pixels and is divided by the scale of the addressed
            // window, then cut towards zero: x = 3001 at scale 2 looks up 1500.
            call.resolve(
                monitor_json(gdk_display_get_monitor_at_point(display, static_cast<int>(x->to_number<double>() / scale),
                                                              static_cast<int>(y->to_number<double>() / scale))));
        } else if (c == "cursor_position") {
            GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(widget));
            GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
            int x = 0, y = 0;
            if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
            // Scaled by the window's factor, which makes the result fit monitor_from_point, where
            // the same factor is divided out again.
            call.resolve(boost::json::value(physical_position(x, y, scale)));
        } else {
            // Reached only when known() lists a name that has no branch above.
            return false;
        }
        return true;
    }

private:
    // Must list the same names as the branches in invoke: a branch whose name is missing here is
    // never reached. get_all_windows is left out because it is answered before this check.
    static bool known(const std::string& c) {
        static const char* kCommands[] = {"show",
                                          "set_size",
                                          "set_min_size",
                                          "set_resizable",
                                          "set_maximizable",
                                          "center",
                                          "maximize",
                                          "unmaximize",
                                          "internal_toggle_maximize",
                                          "start_dragging",
                                          "set_position",
                                          "title",
                                          "is_maximized",
                                          "is_visible",
                                          "is_resizable",
                                          "is_maximizable",
                                          "is_minimizable",
                                          "is_enabled",
                                          "is_closable",
                                          "is_decorated",
                                          "is_focused",
                                          "is_fullscreen",
                                          "is_minimized",
                                          "is_always_on_top",
                                          "inner_size",
                                          "outer_size",
                                          "inner_position",
                                          "outer_position",
                                          "scale_factor",
                                          "theme",
                                          "current_monitor",
                                          "primary_monitor",
                                          "available_monitors",
                                          "monitor_from_point",
                                          "cursor_position"};
        for (const char* k : kCommands)
            if (c == k) return true;
        return false;
    }

    // Centres the window in the work area of its monitor, which leaves out panels and docks. The
    // frame is not counted, since gtk_window_get_size reports the size without it.
    static void center(GtkWindow* win) {
        GtkWidget* widget = GTK_WIDGET(win);
        GdkDisplay* display = gtk_widget_get_display(widget);
        GdkWindow* gdk = gtk_widget_get_window(widget);
        // Tries the monitor the window is on, or the primary one before the window is realized,
        // then the first in the list. With no monitor at all the window stays where it is and the
        // command still resolves.
        GdkMonitor* monitor =
            gdk ? gdk_display_get_monitor_at_window(display, gdk) : gdk_display_get_primary_monitor(display);
        if (!monitor) monitor = gdk_display_get_monitor(display, 0);
        if (!monitor) return;
        GdkRectangle work;
        gdk_monitor_get_workarea(monitor, &work);
        int w = 0, h = 0;
        gtk_window_get_size(win, &w, &h);
        // A work area of 1920 by 1050 at 0, 30 and a window of 800 by 600 give x = 560 and y = 30
        // + 225 = 255. A window wider than the area extends past both sides equally: 2000 in 1920
        // starts at -40.
        gtk_window_move(win, work.x + (work.width - w) / 2, work.y + (work.height - h) / 2);
    }

    WindowHost& host_;
    EventHub& events_;
};

// Data shared by one window's signal handlers. The last size and position start at values that a
// real window does not report, so the first configure event sends both a resize and a move. The
// hub is not owned and must outlive the window.
struct EventContext {
    std::string label;
    EventHub* events;
    int last_w = -1, last_h = -1, last_x = INT32_MIN, last_y = INT32_MIN;
};

}  // namespace

// The plugin keeps both references, so the arguments must live at least as long as the returned
// object.
std::unique_ptr<Plugin> make_window_plugin(WindowHost& host, EventHub& events) {
    return std::make_unique<WindowPlugin>(host, events);
}

// Call it once per window. A second call would replace the stored context and free the first one
// while the earlier handlers still point at it.
void connect_window_events(GtkWidget* window, const std::string& label, EventHub& events) {
    auto* ctx = new EventContext{label, &events};
    // Hands the context to the window, which deletes it through the callback when it is destroyed,
    // so nothing else may free it.
    g_object_set_data_full(G_OBJECT(window), "orv-event-context", ctx,
                           [](gpointer p) { delete static_cast<EventContext*>(p); });
    // The unary plus turns the lambda into the plain function pointer that G_CALLBACK can cast.
    // Such a lambda cannot capture, which is why the context travels as the signal's data pointer.
    g_signal_connect(
        window, "configure-event", G_CALLBACK(+[](GtkWidget* w, GdkEventConfigure* e, gpointer p) -> gboolean {
            auto* c = static_cast<EventContext*>(p);
            // Read anew for each event, because the factor can change when the window moves to
            // another monitor.
            const int scale = gtk_widget_get_scale_factor(w);
            // GTK sends one configure event for moves and resizes alike, so each part is compared
            // with its last value. Dragging from 100, 100 to 120, 100 at scale 2 sends just a
            // move, with x = 240 and y = 200.
            if (e->width != c->last_w || e->height != c->last_h) {
                c->last_w = e->width;
                c->last_h = e->height;
                c->events->emit("host://resize", boost::json::value(physical_size(e->width, e->height, scale)),
                                c->label);
            }
            if (e->x != c->last_x || e->y != c->last_y) {
                c->last_x = e->x;
                c->last_y = e->y;
                c->events->emit("host://move", boost::json::value(physical_position(e->x, e->y, scale)), c->label);
            }
            // FALSE lets GTK go on with its own handling of the event; TRUE would stop it and the
            // window would miss its new size. The focus handlers return it for the same reason.
            return FALSE;
        }),
        ctx);
    // Focus events carry no data, so the payload is JSON null and the label tells which window it
    // was.
    g_signal_connect(window, "focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
                         auto* c = static_cast<EventContext*>(p);
                         c->events->emit("host://focus", nullptr, c->label);
                         return FALSE;
                     }),
                     ctx);
    // Reports the loss of focus under its own event name, so a listener need not inspect a payload
    // to tell the two apart.
    g_signal_connect(window, "focus-out-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
                         auto* c = static_cast<EventContext*>(p);
                         c->events->emit("host://blur", nullptr, c->label);
                         return FALSE;
                     }),
                     ctx);
}

}  // namespace orv::host
