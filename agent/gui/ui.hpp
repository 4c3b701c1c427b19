#pragma once
// Running code on the GTK main loop from other threads.
#include <glib.h>

#include <functional>

namespace orv::agent::gui {

inline void post_to_ui(std::function<void()> fn) {
    auto* heap = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            (*static_cast<std::function<void()>*>(p))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

}  // namespace orv::agent::gui
