// The GTK + WebKitGTK application: event loop, the window `main` with its web
// view, the `ui` asset scheme, the `ipc` command scheme and the message
// channel, the window service and the host's core services.
#include "lib/app.hpp"

#include <gtk/gtk.h>
#include <pthread.h>
#include <sys/random.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <list>
#include <optional>
#include <stdexcept>

#include <orv/z85.hpp>

#include "lib/builtin_plugins.hpp"
#include "lib/events.hpp"
#include "lib/ipc.hpp"
#include "lib/platform.hpp"
#include "lib/scripts.hpp"
#include "lib/window_plugin.hpp"

#ifndef ORV_DEFAULT_SERVICE_ORIGIN
// Used when ORV_SERVICE_ORIGIN is unset or empty at run time; the build may define its own value.
#define ORV_DEFAULT_SERVICE_ORIGIN "http://127.0.0.1:8080"
#endif

namespace orv::host {

// Draws 16 random bytes and writes them as 20 printable Z85 characters. The page bridge gets this
// key, and commands that carry a wrong one are dropped.
std::string make_invoke_key() {
    std::string bytes(16, '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
        // goes on from got until the buffer is full.
        ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(std::string("cannot draw random bytes: ") + std::strerror(errno));
        }
        got += static_cast<std::size_t>(n);
    }
    // The dereference relies on the length being a multiple of four, the one condition for
    // z85_encode to give a value.
    return *z85_encode(bytes);
}

AppContext app_context_thread() { return build_app_context(embedded_assets()); }

extern const unsigned char kWindowIcon[];
extern const std::size_t kWindowIconSize;

namespace {

constexpr int kStartFailure = 101;
constexpr std::string_view kUiScheme = "ui";
constexpr std::string_view kIpcScheme = "ipc";

// _Exit runs no destructors or exit handlers and leaves stdio buffers unwritten, so stdout is
// flushed by hand first.
[[noreturn]] void fail_start(const std::string& message) {
    std::fflush(stdout);
    std::cerr << message << std::endl;
    std::_Exit(kStartFailure);
}

std::string origin_of(const std::string& uri) {
    auto scheme_end = uri.find("://");
    if (scheme_end == std::string::npos) return uri;
    auto path = uri.find_first_of("/?#", scheme_end + 3);
    return uri.substr(0, path);
}

GBytes* to_gbytes(std::string data) {
    // The string moves to the heap so that its buffer stays in place for as long as a GBytes
    // reference exists; the callback deletes it with the last one.
    auto* heap = new std::string(std::move(data));
    return g_bytes_new_with_free_func(
        heap->data(), heap->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, heap);
}

// Answers a custom-scheme request with status, headers and body. The stream, response and bytes
// are released at the end because the objects they were handed to hold references of their own.
void finish_with(WebKitURISchemeRequest* request, const HttpAnswer& answer) {
    GBytes* bytes = to_gbytes(answer.body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
    if (!answer.content_type.empty())
        webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (!answer.content_type.empty())
        soup_message_headers_replace(headers, "Content-Type", answer.content_type.c_str());
    // Appended, not replaced, so a header name that occurs twice in the answer is sent twice.
    for (const auto& [k, v] : answer.headers) soup_message_headers_append(headers, k.c_str(), v.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// Reads in blocking steps of up to 64 KiB; a null stream counts as an empty body.
std::string read_stream(GInputStream* stream) {
    std::string out;
    if (!stream) return out;
    char buf[65536];
    for (;;) {
        gssize n = g_input_stream_read(stream, buf, sizeof buf, nullptr, nullptr);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// ---------------------------------------------------------------------------------

class GtkApplication final : public Application, public AppHandle, public WindowHost {
public:
    // context_ is declared before dispatcher_ and is therefore filled when its acl is read here;
    // keep the members in that order.
    GtkApplication(AppContext context, std::string key, std::vector<std::string> args)
        : context_(std::move(context)),
          args_(std::move(args)),
          dispatcher_(std::move(key), context_.acl, platform::scheme_origin(platform::current_system(), kUiScheme)),
          events_([this](const std::string& label, std::string script) { eval_in(label, std::move(script)); }) {}

    // ---- Application ----
    void register_plugin(std::unique_ptr<Plugin> plugin) override {
        // The plugin is initialized before its script is asked for, and the dispatcher takes
        // ownership last, after which the pointer is empty. The script is kept for windows made
        // later and added to those already open, where it takes effect with the next page load.
        plugin->initialize(*this);
        std::string script = plugin->page_script();
        if (!script.empty()) {
            plugin_scripts_.push_back(script);
            for (auto& w : windows_) add_script(w->manager, script);
        }
        dispatcher_.register_plugin(std::move(plugin));
    }
    const AppConfig& config() const override { return context_.config; }

    // ---- AppHandle ----
    ResourceTable& resources() override { return resources_; }
    const std::vector<std::string>& args() const override { return args_; }
    std::string executable_path() const override { return platform::executable_path(); }
    // Runs fn later on the main loop, also when called from another thread. The function lives on
    // the heap until GLib's destroy callback deletes it after its single run.
    void post(std::function<void()> fn) override {
        auto* heap = new std::function<void()>(std::move(fn));
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer p) -> gboolean {
                (*static_cast<std::function<void()>*>(p))();
                return G_SOURCE_REMOVE;
            },
            heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
    }
    [[noreturn]] void exit(int code) override {
        // Flushes all C output streams, since _Exit will not do it.
        std::fflush(nullptr);
        std::_Exit(code);
    }

    // ---- WindowHost ----
    GtkWindow* window_by_label(std::string_view label) override {
        for (auto& w : windows_)
            if (w->label == label) return GTK_WINDOW(w->window);
        return nullptr;
    }
    std::vector<std::string> window_labels() const override {
        std::vector<std::string> out;
        for (auto& w : windows_) out.push_back(w->label);
        return out;
    }
    bool maximizable(std::string_view label) const override {
        for (auto& w : windows_)
            if (w->label == label) return w->maximizable;
        return false;
    }
    void set_maximizable(std::string_view label, bool value) override {
        for (auto& w : windows_)
            if (w->label == label) {
                // Stored first, as apply_functions reads the flag from the window record.
                w->maximizable = value;
                apply_functions(*w);
            }
    }

    // Builds the event loop side: web context, schemes, core services.
    void build() {
        // Both folders are per user and named after the application identifier. The cookie
        // database goes into the data folder, which is created for the owner alone before WebKit
        // is pointed at it.
        const std::string data_dir = std::string(g_get_user_data_dir()) + "/" + context_.config.identifier;
        const std::string cache_dir = std::string(g_get_user_cache_dir()) + "/" + context_.config.identifier;
        g_mkdir_with_parents(data_dir.c_str(), 0700);
        WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
            "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
        web_context_ = webkit_web_context_new_with_website_data_manager(data);
        WebKitCookieManager* cookies = webkit_website_data_manager_get_cookie_manager(data);
        webkit_cookie_manager_set_persistent_storage(cookies, (data_dir + "/cookies.sqlite").c_str(),
                                                     WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
        // The web context holds its own reference to the manager.
        g_object_unref(data);

        g_signal_connect(web_context_, "download-started", G_CALLBACK(&GtkApplication::on_download_started), nullptr);
        // A scheme has to be registered before a page uses it; the windows come later, from
        // on_ready. kUiScheme is a string_view, so a std::string supplies the terminated text that
        // the C call needs.
        webkit_web_context_register_uri_scheme(web_context_, std::string(kUiScheme).c_str(),
                                               &GtkApplication::on_ui_request, this, nullptr);
        webkit_web_context_register_uri_scheme(web_context_, std::string(kIpcScheme).c_str(),
                                               &GtkApplication::on_ipc_request, this, nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
        // Marked secure, the schemes are not treated as mixed content; marked CORS-enabled, they
        // can be the target of cross-origin requests, which a ui page needs to reach ipc.
        for (auto scheme : {kUiScheme, kIpcScheme}) {
            const std::string s(scheme);
            webkit_security_manager_register_uri_scheme_as_secure(security, s.c_str());
            webkit_security_manager_register_uri_scheme_as_cors_enabled(security, s.c_str());
        }

        // Tests drive the window through WebDriver: the web context accepts an automation
        // session only when the program was started with --automation.
        automation_ = std::find(args_.begin(), args_.end(), "--automation") != args_.end();
        if (automation_) {
            webkit_web_context_set_automation_allowed(web_context_, TRUE);
            g_signal_connect(web_context_, "automation-started", G_CALLBACK(&GtkApplication::on_automation_started),
                             this);
        }

        const char* env_origin = std::getenv("ORV_SERVICE_ORIGIN");
        service_origin_ = (env_origin && *env_origin) ? env_origin : ORV_DEFAULT_SERVICE_ORIGIN;

        // No window exists yet, so the scripts of these plugins are collected in plugin_scripts_,
        // and create_window injects them in this order.
        register_plugin(make_app_plugin(std::to_string(webkit_get_major_version()) + "." +
                                        std::to_string(webkit_get_minor_version()) + "." +
                                        std::to_string(webkit_get_micro_version())));
        register_plugin(std::make_unique<EventPlugin>(events_));
        register_plugin(make_resources_plugin());
        register_plugin(make_window_plugin(*this, events_));
    }

    // Meant to be called after build, so that these scripts run behind those of the core plugins.
    void add_early_plugins(std::vector<std::unique_ptr<Plugin>> plugins) {
        for (auto& p : plugins) register_plugin(std::move(p));
    }

    // First ready event: the windows of the configuration, then the setup hook.
    void on_ready() {
        // An exception must not travel through the GLib C frames that called this, so a
        // std::exception ends the process here.
        try {
            for (const auto& w : context_.config.windows) create_window(w);
            setup_app_plugins(*this);
        } catch (const std::exception& e) {
            fail_start(std::string("Failed to setup app: ") + e.what());
        }
    }

    // on_ready is queued rather than called, so the windows are created inside the running loop.
    // gtk_main returns once on_destroy has seen the last window go.
    int run() {
        g_idle_add(
            [](gpointer self) -> gboolean {
                static_cast<GtkApplication*>(self)->on_ready();
                return G_SOURCE_REMOVE;
            },
            this);
        gtk_main();
        return exit_code_;
    }

private:
    // One open window with the WebKit objects that belong to it. The handlers find it by label,
    // view, manager or widget, and it is erased when GTK destroys the widget.
    struct Window {
        std::string label;
        GtkWidget* window = nullptr;
        WebKitWebView* view = nullptr;
        WebKitUserContentManager* manager = nullptr;
        // Sends channel scripts to this window by its label and goes along with each command as
        // part of the Caller.
        std::shared_ptr<ChannelHub> channels;
        bool maximizable = true;
        // Requests with a wrong invoke key: never answered while their page lives.
        std::list<WebKitURISchemeRequest*> dropped;
    };

    static GdkPixbuf* window_icon() {
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
        GdkPixbuf* icon = nullptr;
        // Closing the loader completes the decoding, so the pixbuf is fetched after it.
        if (gdk_pixbuf_loader_write(loader, kWindowIcon, kWindowIconSize, nullptr) &&
            gdk_pixbuf_loader_close(loader, nullptr))
            icon = gdk_pixbuf_loader_get_pixbuf(loader);
        // The loader owns the pixbuf; without this extra reference it would die with the loader.
        // The caller releases it.
        if (icon) g_object_ref(icon);
        g_object_unref(loader);
        return icon;
    }

    // Page scripts, the bridge with the per-run invoke key among them, go only to
    // pages of the application's own origin: a remote page shown in the window
    // (a followed link, a redirect) gets neither the bridge nor the key.
    static void add_script(WebKitUserContentManager* manager, const std::string& source) {
        static const std::string own_pages = platform::scheme_origin(platform::current_system(), kUiScheme) + "/*";
        const gchar* const allow[] = {own_pages.c_str(), nullptr};
        // Injected into the top frame alone, so embedded frames do not get it either, and at
        // document start, before the page's own scripts run.
        WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
        webkit_user_content_manager_add_script(manager, script);
        webkit_user_script_unref(script);
    }

    void apply_functions(Window& w) {
        // There is no GdkWindow before the widget is realized, so an earlier call does nothing.
        GdkWindow* gdk = gtk_widget_get_window(w.window);
        if (!gdk) return;
        // GDK reads GDK_FUNC_ALL together with another bit as everything except that bit, so ALL |
        // MAXIMIZE takes maximizing away rather than adding it.
        gdk_window_set_functions(
            gdk, w.maximizable ? GDK_FUNC_ALL : static_cast<GdkWMFunction>(GDK_FUNC_ALL | GDK_FUNC_MAXIMIZE));
    }

    Window* find(WebKitWebView* view) {
        for (auto& w : windows_)
            if (w->view == view) return w.get();
        return nullptr;
    }

    // Runs the script on the main loop, where WebKit calls belong. The window is looked up by
    // label when the script's turn comes, so one that was closed in the meantime is skipped
    // instead of being reached through a stale pointer.
    void eval_in(const std::string& label, std::string script) {
        post([this, label, script = std::move(script)] {
            for (auto& w : windows_)
                if (w->label == label && w->view)
                    webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()),
                                                        nullptr, nullptr, nullptr, nullptr, nullptr);
        });
    }

    // Prepares scripts and handlers first, then the view, then the window around it, and starts
    // the load near the end, so the first page already finds the bridge.
    void create_window(const WindowConfig& config) {
        auto w = std::make_unique<Window>();
        w->label = config.label;
        w->maximizable = config.maximizable;
        w->manager = webkit_user_content_manager_new();
        BridgeSettings bridge{dispatcher_.invoke_key(), platform::scheme_origin(platform::current_system(), kIpcScheme),
                              config.label, platform::current_system()};
        // Document-start scripts run in the order they were added; the bridge comes first so that
        // the following ones can use it.
        add_script(w->manager, bridge_script(bridge));
        add_script(w->manager, service_origin_script(service_origin_));
        for (const auto& s : plugin_scripts_) add_script(w->manager, s);
        add_script(w->manager, link_interception_script());
        add_script(w->manager, drag_region_script());
        // The name here and the detail after "::" in the signal below must match, or messages
        // would not reach on_script_message.
        webkit_user_content_manager_register_script_message_handler(w->manager, "ipc");
        g_signal_connect(w->manager, "script-message-received::ipc", G_CALLBACK(&GtkApplication::on_script_message),
                         this);

        // These properties can be set only while the object is constructed, hence g_object_new
        // instead of later setters.
        w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                               "user-content-manager", w->manager, "is-controlled-by-automation",
                                               automation_ ? TRUE : FALSE, nullptr));
        // The channel callback captures this copy, so it does not depend on the window record
        // being alive.
        const std::string label = w->label;
        w->channels =
            std::make_shared<ChannelHub>([this, label](std::string script) { eval_in(label, std::move(script)); });
        g_signal_connect(w->view, "load-changed", G_CALLBACK(&GtkApplication::on_load_changed), this);

        w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        GtkWindow* win = GTK_WINDOW(w->window);
        gtk_window_set_title(win, config.title.c_str());
        // GTK takes whole pixels; lround rounds halves away from zero, so 800.5 becomes 801.
        gtk_window_set_default_size(win, static_cast<int>(std::lround(config.width)),
                                    static_cast<int>(std::lround(config.height)));
        gtk_window_set_resizable(win, config.resizable);
        gtk_window_set_decorated(win, config.decorations);
        gtk_window_set_deletable(win, config.closable);
        gtk_window_set_accept_focus(win, config.focus);
        if (config.center) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
        if (GdkPixbuf* icon = window_icon()) {
            gtk_window_set_icon(win, icon);
            g_object_unref(icon);
        }
        gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(w->view));
        // The view is shown even if the window stays hidden, so that showing the window later is
        // enough.
        gtk_widget_show(GTK_WIDGET(w->view));
        // Creates the GdkWindow without showing it, so the allowed functions are set before the
        // window appears.
        gtk_widget_realize(w->window);
        apply_functions(*w);
        g_signal_connect(w->window, "destroy", G_CALLBACK(&GtkApplication::on_destroy), this);
        g_signal_connect(w->window, "delete-event", G_CALLBACK(&GtkApplication::on_delete), this);
        connect_window_events(w->window, label, events_);

        const std::string url = platform::scheme_origin(platform::current_system(), kUiScheme) + "/" + config.url;
        webkit_web_view_load_uri(w->view, url.c_str());
        if (config.visible) gtk_widget_show(w->window);
        // From here on the handlers that search windows_ can find the window.
        windows_.push_back(std::move(w));
    }

    // ---- signal handlers ----

    // A WebDriver session asks for a browsing context: it drives the first window.
    static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer self) {
        auto* app = static_cast<GtkApplication*>(self);
        // The session may start before the first windows exist: let the loop create them.
        for (gint64 end = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
             app->windows_.empty() && g_get_monotonic_time() < end;)
            g_main_context_iteration(nullptr, FALSE);
        // Still empty after ten seconds: the session gets no view.
        if (app->windows_.empty()) return nullptr;
        gtk_window_present(GTK_WINDOW(app->windows_.front()->window));
        return app->windows_.front()->view;
    }
    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
        WebKitApplicationInfo* info = webkit_application_info_new();
        // The driver matches the browser name and version that a session asks for against these.
        webkit_application_info_set_name(info, "orv-workbench");
        webkit_application_info_set_version(info, 0, 1, 0);
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        g_signal_connect(session, "create-web-view", G_CALLBACK(&GtkApplication::on_automation_view), self);
    }

    // Runs while the window still exists: the close request is announced, then GTK's default
    // handling destroys the widget, which leads to on_destroy.
    static gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer self) {
        auto* app = static_cast<GtkApplication*>(self);
        for (auto& w : app->windows_)
            if (w->window == widget) app->events_.emit("host://close-requested", nullptr, w->label);
        return FALSE;  // let it close
    }

    static void on_destroy(GtkWidget* widget, gpointer self) {
        auto* app = static_cast<GtkApplication*>(self);
        for (auto it = app->windows_.begin(); it != app->windows_.end(); ++it) {
            if ((*it)->window != widget) continue;
            // The event goes out before the hub forgets this window, and the held requests are
            // finished before erase drops the record that lists them.
            app->events_.emit("host://destroyed", nullptr, (*it)->label);
            app->events_.forget_webview((*it)->label);
            release_dropped(**it);
            // erase invalidates the iterator, so the loop has to stop here.
            app->windows_.erase(it);
            break;
        }
        if (app->windows_.empty()) {
            app->exit_code_ = 0;
            gtk_main_quit();
        }
    }

    // Ends the held requests with a cancellation and gives back the reference that on_ipc_request
    // took for each. Called when their page is replaced or their window is destroyed.
    static void release_dropped(Window& w) {
        for (auto* request : w.dropped) {
            GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "page closed");
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            g_object_unref(request);
        }
        // Without this a second call would release the same references again.
        w.dropped.clear();
    }

    // Files the page saves (a link to an object URL with a file name) land in the user's
    // download folder under that name, numbered instead of overwriting an existing file.
    static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
        g_signal_connect(download, "decide-destination", G_CALLBACK(&GtkApplication::on_decide_destination), nullptr);
    }

    static gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
        // The user's configured download folder, or Downloads in the home folder when none is set.
        const char* special = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
        const std::string folder = special && *special ? special : std::string(g_get_home_dir()) + "/Downloads";
        g_mkdir_with_parents(folder.c_str(), 0700);
        const std::string path = platform::download_path(folder, suggested ? suggested : "", [](const std::string& p) {
            return g_file_test(p.c_str(), G_FILE_TEST_EXISTS) != FALSE;
        });
        // WebKit expects a URI here, not a path. A null uri leaves the destination unset, and
        // g_free accepts null.
        gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
        if (uri) webkit_download_set_destination(download, uri);
        g_free(uri);
        // TRUE tells WebKit that the destination was handled here.
        return TRUE;
    }

    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
        auto* app = static_cast<GtkApplication*>(self);
        // Later stages of a load are ignored: at the start a new page is about to replace the old
        // one, so what the old page left behind can go.
        if (event != WEBKIT_LOAD_STARTED) return;
        if (Window* w = app->find(view)) {
            release_dropped(*w);
            app->events_.forget_webview(w->label);
        }
    }

    static void on_ui_request(WebKitURISchemeRequest* request, gpointer self) {
        auto* app = static_cast<GtkApplication*>(self);
        const char* uri = webkit_uri_scheme_request_get_uri(request);
        HttpAnswer answer;
        try {
            // A missing asset and an exception both end in the catch block, so the load fails with
            // a GError instead of an HTTP status.
            auto asset = serve_asset(*app->context_.assets, uri ? uri : "");
            if (!asset) throw std::runtime_error("no start page");
            answer.status = 200;
            answer.content_type = asset->content_type;
            answer.body = std::move(asset->body);
            answer.headers.emplace_back("Access-Control-Allow-Origin",
                                        platform::scheme_origin(platform::current_system(), kUiScheme));
            if (app->context_.config.csp)
                answer.headers.emplace_back("Content-Security-Policy", *app->context_.config.csp);
        } catch (const std::exception& e) {
            GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, e.what());
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        finish_with(request, answer);
    }

    // Handles one command sent over the ipc scheme. Requests that cannot be run are answered at
    // once; a valid one goes to the dispatcher, and its responder finishes the request later from
    // the main loop.
    static void on_ipc_request(WebKitURISchemeRequest* request, gpointer self) {
        auto* app = static_cast<GtkApplication*>(self);
        const char* method = webkit_uri_scheme_request_get_http_method(request);
        // Some methods are answered here without running a command; when no answer comes back, the
        // request is treated as a POST.
        if (auto answer = ipc_answer_for_method(method ? method : "GET")) {
            finish_with(request, *answer);
            return;
        }
        HttpRequest http;
        http.method = "POST";
        http.url = webkit_uri_scheme_request_get_uri(request);
        if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
            soup_message_headers_foreach(
                headers,
                [](const char* name, const char* value, gpointer list) {
                    static_cast<HeaderList*>(list)->emplace_back(name, value);
                },
                &http.headers);
        }
        // The getter returns a reference that belongs to the caller, so it is released after
        // reading.
        if (GInputStream* body = webkit_uri_scheme_request_get_http_body(request)) {
            http.body = read_stream(body);
            g_object_unref(body);
        }
        auto parsed = read_command_request(http);
        // The variant holds either a command or the text of what was wrong with the request.
        if (auto* error = std::get_if<std::string>(&parsed)) {
            HttpAnswer answer{500, "text/plain", *error, {}};
            // Without the CORS headers the page, which has another origin, could not read the
            // error text.
            add_ipc_cors_headers(answer);
            finish_with(request, answer);
            return;
        }
        Window* w = app->find(webkit_uri_scheme_request_get_web_view(request));
        if (!w) {
            HttpAnswer answer{500, "text/plain", "window not found", {}};
            add_ipc_cors_headers(answer);
            finish_with(request, answer);
            return;
        }
        // The answer may come after this handler has returned, so the request needs a reference.
        // The responder gives it back after answering; for a request with a wrong key
        // release_dropped does.
        g_object_ref(request);
        Responder responder([app, request](bool ok, Body body) {
            // Posted because finishing a request is WebKit work for the main loop, whichever
            // thread the command ends on.
            app->post([request, ok, body = std::move(body)] {
                finish_with(request, ipc_command_answer(ok, body));
                g_object_unref(request);
            });
        });
        // On false no answer is sent; the request waits in dropped until its page goes away.
        if (!app->dispatcher_.dispatch(std::get<CommandRequest>(parsed), Caller{w->label, w->channels}, responder)) {
            g_warning("command request with a wrong invoke key dropped");
            w->dropped.push_back(request);  // keeps the reference taken above
        }
    }

    // The second way in for commands: the page posts a JSON string, and the answer goes back as a
    // script that calls one of the page's callbacks. A message that is not a well-formed command
    // is ignored.
    static void on_script_message(WebKitUserContentManager* manager, WebKitJavascriptResult* result, gpointer self) {
        auto* app = static_cast<GtkApplication*>(self);
        Window* w = nullptr;
        // The signal names the content manager, not the view, and create_window makes one manager
        // per window.
        for (auto& win : app->windows_)
            if (win->manager == manager) w = win.get();
        if (!w) return;
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        if (!jsc_value_is_string(value)) return;
        // The returned string is allocated for the caller, hence the copy and the g_free.
        gchar* text = jsc_value_to_string(value);
        std::string message = text ? text : "";
        g_free(text);

        CommandRequest request;
        try {
            auto json = boost::json::parse(message);
            const auto& o = json.as_object();
            request.cmd = std::string(o.at("cmd").as_string());
            auto callback_id = o.at("callback").to_number<std::int64_t>();
            auto error_id = o.at("error").to_number<std::int64_t>();
            // Ids must fit 32 bits before the casts below, which would otherwise wrap: 4294967296
            // would turn into callback 0.
            if (callback_id < 0 || callback_id > 0xFFFFFFFFll || error_id < 0 || error_id > 0xFFFFFFFFll) return;
            request.callback = static_cast<std::uint32_t>(callback_id);
            request.error = static_cast<std::uint32_t>(error_id);
            // A missing or non-string key throws, so such a message is ignored without the warning
            // that a wrong key gets.
            request.invoke_key = std::string(o.at("__HOST_INVOKE_KEY__").as_string());
            if (auto p = o.if_contains("payload")) request.payload = Body(*p);
            if (auto opts = o.if_contains("options"); opts && opts->is_object())
                if (auto h = opts->get_object().if_contains("headers"); h && h->is_object())
                    for (const auto& [k, v] : h->get_object())
                        if (v.is_string()) {
                            // Names are lowercased so that lookups need not care about case; if
                            // two names differ only in case, the later one wins. Values that are
                            // not strings are skipped.
                            std::string name(k);
                            // std::tolower is undefined for negative values other than EOF, hence
                            // the unsigned char cast.
                            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                            request.headers[name] = std::string(v.get_string());
                        }
        } catch (const std::exception&) {
            return;  // not a command request
        }
        // The origin comes from the page that the view shows, not from a field of the message;
        // without a URI it is empty.
        const char* uri = webkit_web_view_get_uri(w->view);
        request.origin = origin_of(uri ? uri : "");
        // Copies for the responder, which may run after the window record is gone.
        const std::string label = w->label;
        const std::uint32_t ok_id = request.callback, error_id = request.error;
        Responder responder([app, label, ok_id, error_id](bool ok, Body body) {
            std::string value;
            // Raw bytes have no JSON form, so they become an array of numbers: 01 FF is sent as
            // [1,255].
            if (body.is_bytes()) {
                boost::json::array bytes;
                for (unsigned char c : body.raw()) bytes.push_back(c);
                value = boost::json::serialize(bytes);
            } else {
                value = boost::json::serialize(body.json());
            }
            // With callback 7 and the body {"a":1}, success runs runCallback(7, {"a":1}); a
            // failure passes the error id instead.
            app->eval_in(label, "window.__HOST_INTERNALS__.runCallback(" + std::to_string(ok ? ok_id : error_id) +
                                    ", " + value + ")");
        });
        // Unlike in on_ipc_request there is no request object to keep, so a wrong key leaves a
        // warning and no reply.
        if (!app->dispatcher_.dispatch(request, Caller{w->label, w->channels}, responder))
            g_warning("command message with a wrong invoke key dropped");
    }

    AppContext context_;
    std::vector<std::string> args_;
    bool automation_ = false;
    Dispatcher dispatcher_;
    EventHub events_;
    ResourceTable resources_;
    WebKitWebContext* web_context_ = nullptr;
    std::string service_origin_;
    std::vector<std::string> plugin_scripts_;
    // Held by pointer, so a Window keeps its address when the vector grows.
    std::vector<std::unique_ptr<Window>> windows_;
    int exit_code_ = 0;
};

// Runs app_context_thread on a thread with an 8 MiB stack and waits for it.
AppContext build_context_on_thread() {
    // Shared with the thread without a lock: the thread writes it, and it is read after
    // pthread_join. An empty context means failure, with the reason in error.
    struct Job {
        std::optional<AppContext> context;
        std::string error;
    } job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8u * 1024u * 1024u);
    pthread_t thread;
    int rc = pthread_create(
        &thread, &attr,
        [](void* p) -> void* {
            auto* j = static_cast<Job*>(p);
            // An exception leaving the thread function would end the process through
            // std::terminate, so it is turned into text for the waiting side.
            try {
                j->context = app_context_thread();
            } catch (const std::exception& e) {
                j->error = e.what();
            } catch (...) {
                j->error = "unknown failure";
            }
            return nullptr;
        },
        &job);
    // The attributes matter during pthread_create alone, so they can go while the thread runs.
    pthread_attr_destroy(&attr);
    // pthread_create returns the error code instead of setting errno.
    if (rc != 0) fail_start(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
    // job lives on this stack, so the thread must be finished before the function returns.
    pthread_join(thread, nullptr);
    if (!job.context) fail_start("failed to create the generated context: " + job.error);
    return std::move(*job.context);
}

}  // namespace

// Starts the application in a fixed order and ends the process itself. The key and arguments come
// first, then the context, then GTK and the application object; a std::exception on the way leaves
// through fail_start.
[[noreturn]] void run_app() {
    // The builder: the per-run key and the plugins registered before anything is built.
    std::string key;
    std::vector<std::unique_ptr<Plugin>> early;
    std::vector<std::string> args;
    try {
        key = make_invoke_key();
        early.push_back(make_os_plugin());
        args = platform::command_line_args();
    } catch (const std::exception& e) {
        fail_start(std::string("error while running the application: ") + e.what());
    }

    AppContext context = build_context_on_thread();

    std::unique_ptr<GtkApplication> app;
    try {
        // GTK gets an empty argument list, so it cannot consume the program's own options.
        // gtk_init_check returns false when there is no display, where gtk_init would end the
        // process by itself.
        int argc = 0;
        char** argv = nullptr;
        if (!gtk_init_check(&argc, &argv)) throw std::runtime_error("cannot open the display");
        app = std::make_unique<GtkApplication>(std::move(context), std::move(key), std::move(args));
        app->build();
        app->add_early_plugins(std::move(early));
    } catch (const std::exception& e) {
        fail_start(std::string("error while running the application: ") + e.what());
    }
    const int code = app->run();
    // _Exit skips the destructor of app and of the other locals, so output still buffered has to
    // be flushed here.
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace orv::host
