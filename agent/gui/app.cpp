// The login machine's windows on GTK: one main window whose web view shows the
// compiled-in page (sign-in or main view), and the platform login window. The
// channel runs on its own thread and the engine on its pool; whatever they
// report reaches the windows by posting to the GTK main loop.
#include "gui/app.hpp"

#include "core/channel.hpp"
#include "core/device.hpp"
#include "core/instance.hpp"
#include "core/http.hpp"
#include "core/local_log.hpp"
#include "core/options.hpp"
#include "core/pairing.hpp"
#include "core/scheme.hpp"
#include "core/service_files.hpp"
#include "gui/login_window.hpp"
#include "gui/ui.hpp"
#include "lib/assets.hpp"
#include "lib/platform.hpp"

#if defined(ORV_AGENT_HAS_ENGINE)
#include "work/engine.hpp"
#endif

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>

#include <csignal>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

namespace orv::agent::gui {

namespace json = boost::json;

namespace {

// on_scheme answers this address from the assets inside the program, so the sign-in page appears
// even when the service cannot be reached.
constexpr const char* kPageUrl = "agent://app/index.html";
// Log lines held in memory for the page. run() loads up to this many from earlier files, and the
// oldest are dropped beyond it.
constexpr std::size_t kLogLines = 500;
// Limits the finished items; those still running are kept apart in running_ and do not count.
constexpr std::size_t kRecords = 100;

// The wall clock, not a steady one, because the values are compared with times sent by the
// service.
std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// ISO text in UTC ("2026-01-02T03:04:05.678Z") or epoch ms → epoch ms; 0 when neither.
std::int64_t time_ms(const json::value* v) {
    if (!v) return 0;
    if (v->is_int64()) return v->as_int64();
    if (!v->is_string()) return 0;
    std::string s(v->as_string());
    std::tm tm{};
    int ms = 0;
    // All six numbers must be there, so a bare date gives 0. Callers take 0 as "no time": no clock
    // offset, or a closed upload window.
    if (std::sscanf(s.c_str(), "%d-%d-%dT%d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                    &tm.tm_sec) != 6)
        return 0;
    if (auto dot = s.find('.'); dot != std::string::npos) {
        std::string frac = s.substr(dot + 1, 3);
        while (frac.size() < 3) frac += '0';
        ms = std::atoi(frac.c_str());
    }
    // tm counts years from 1900 and months from 0, so 2026-01 is stored as 126 and 0. timegm then
    // reads the fields as UTC, where mktime would apply the machine's own zone.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return static_cast<std::int64_t>(timegm(&tm)) * 1000 + ms;
}

// The longest format in use gives 14 characters, such as "01-02 03:04:05". A format whose result
// does not fit in buf would leave its content undefined.
std::string local_clock(std::int64_t ms, const char* format) {
    std::time_t t = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, format, &tm);
    return buf;
}

// Lets callers read a field without checking it first: a missing key, null or an object gives an
// empty string, and the number 7 gives "7".
std::string str(const json::object& o, const char* key) {
    auto* v = o.if_contains(key);
    if (!v) return "";
    if (v->is_string()) return std::string(v->as_string());
    if (v->is_int64()) return std::to_string(v->as_int64());
    return "";
}

// An operation without a word is shown by its own name. In that case the pointer belongs to op, so
// the result must be used before op goes away; callers that pass a temporary use it within the
// same expression.
const char* operation_word(const std::string& op) {
    static const std::map<std::string, const char*> words = {
        {"session.check", "登录巡检"},
        {"session.password-login", "自动登录"},
        {"session.recognise", "识别登录"},
        {"product.publish", "发布商品"},
        {"product.import-submit", "批量导入"},
        {"product.import-result", "导入结果"},
        {"product.state", "同步状态"},
        {"product.find", "查找商品"},
        {"product.delist", "下架"},
        {"product.relist", "上架"},
        {"product.update", "修改商品"},
        {"products.list", "读取库存"},
        {"product.images", "读取图片"},
        {"auth.request", "授权"},
        {"auth.status", "授权状态"},
        {"auth.restart", "重新授权"},
        {"catalog.directory", "游戏目录"},
        {"catalog.games", "游戏列表"},
        {"catalog.publish-config", "发布配置"},
    };
    auto it = words.find(op);
    return it == words.end() ? op.c_str() : it->second;
}

}  // namespace

// Holds the state of the windows and of one session. The page is a plain view of it: commands from
// the page change the members, and render() sends the whole state back. Apart from the up_
// members, which up_mu_ guards, changes to the state belong on the GTK thread, and code on the
// channel's, engine's or a sign-in thread gets there through post_to_ui. Without device_ the page
// shows the sign-in form; with it, a channel and an engine exist as well.
class App {
public:
    explicit App(Options options) : opt_(std::move(options)) {}

    // Gives the process exit code: 2 for a refused command line, 1 for a failed registration,
    // instance check or display, otherwise 0.
    int run(int argc, char** argv);

private:
    // ---- windows ---------------------------------------------------------------
    void build_context();
    void build_main_window();
    WebKitWebView* new_view(WebKitUserContentManager* manager);
    void render();
    void render_soon();  // at most one render per 300 ms for bursts of log lines and item records
    void present();
    void on_page_command(const json::object& cmd);
    void quit();

    // ---- pairing and the session with the service ---------------------------
    void pair(const json::object& cmd);
    void start_session();
    // revoke is true when the user signs out, and the service is then told. It is false when the
    // service itself has reported the pairing as gone.
    void end_session(bool revoke, const std::string& message);
    void on_channel_message(const json::object& msg);
    void on_channel_status(const ChannelStatus& s);
    void send(json::object msg);
    // With outgoing false it changes running_ directly and must be called on the GTK thread. With
    // outgoing true it posts its changes, so the engine may call it from its own threads.
    void record_item(const json::object& msg, bool outgoing);
    void close_when_reported();

    // ---- log upload (a thread of its own) ------------------------------------
    void upload_loop();

    static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
    static void on_scheme(WebKitURISchemeRequest* request, gpointer self);
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer self);
    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);

    Options opt_;
    std::unique_ptr<SingleInstance> instance_;
    std::unique_ptr<LocalLog> log_;
    WebKitWebContext* ctx_ = nullptr;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    // Set by the page's "ready" command. Until then window.agentRender may not exist, so render()
    // does nothing.
    bool page_ready_ = false;
    bool asked_close_ = false;
    bool quitting_ = false;
    bool focus_on_map_ = false;
    // The id of the pending timer of render_soon(), or 0 when none is waiting.
    guint render_timer_ = 0;

    // sign-in
    std::string signin_message_;
    bool signin_busy_ = false;
    // Workspaces offered by the service when the account has several. Kept for the sign-in form
    // until a pairing succeeds.
    json::array choices_;
    std::string service_;
    std::string device_name_;

    // paired
    std::optional<Device> device_;
    std::unique_ptr<Channel> channel_;
#if defined(ORV_AGENT_HAS_ENGINE)
    // The channel's hooks use it without a null check, so it is created before the channel and
    // destroyed after the channel is stopped.
    std::unique_ptr<Engine> engine_;
#endif
    std::string owner_title_, user_name_;
    bool is_platform_ = false;
    ChannelStatus conn_;
    // The last state written to the log. It differs from conn_, which also changes with the
    // seconds of a countdown.
    ChannelStatus::State logged_state_ = ChannelStatus::State::Stopped;
    json::array targets_;
    json::array platforms_;
    std::deque<json::object> records_;
    // Items being worked on, by itemId. The result moves an entry from here to the front of
    // records_.
    std::map<std::string, json::object> running_;
    std::deque<json::object> log_lines_;
    // There is one login window at a time; asking for another while it is open brings the present
    // one forward.
    std::unique_ptr<LoginWindow> login_;

    // log upload: the window's end by the service's clock, and our clock's offset
    std::mutex up_mu_;
    // Cuts short the one-second wait of upload_loop(). A missed wake-up costs at most that second,
    // because the loop looks at the state again anyway.
    std::condition_variable up_cv_;
    std::int64_t up_until_ = 0;
    std::int64_t up_offset_ = 0;
    // Time of the newest entry already sent. 0 means nothing has been sent in this session.
    std::int64_t up_last_at_ = 0;
    bool up_connected_ = false;
    bool up_stop_ = false;
    // Copies for the upload thread, which must not read device_ while the GTK thread replaces it.
    // An empty token stops the uploads.
    std::string up_service_, up_token_;
    std::thread up_thread_;
};

// ---------------------------------------------------------------------------- windows

void App::build_context() {
    // One ephemeral context: nothing of the platforms' cookies is kept on disk.
    ctx_ = webkit_web_context_new_ephemeral();
    // Has to be in place before build_main_window() loads the page, which uses this scheme.
    webkit_web_context_register_uri_scheme(ctx_, "agent", &App::on_scheme, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(ctx_);
    webkit_security_manager_register_uri_scheme_as_secure(security, "agent");
    // Without --automation the signal is not even connected, so an ordinary run cannot be driven
    // from outside through WebKit's automation.
    if (opt_.automation) {
        webkit_web_context_set_automation_allowed(ctx_, TRUE);
        g_signal_connect(ctx_, "automation-started", G_CALLBACK(&App::on_automation_started), this);
    }
}

// These properties can only be given while the view is being constructed, hence g_object_new in
// place of a plain constructor call.
WebKitWebView* App::new_view(WebKitUserContentManager* manager) {
    return WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx_, "user-content-manager", manager,
                                        "is-controlled-by-automation", opt_.automation ? TRUE : FALSE, nullptr));
}

void App::build_main_window() {
    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    // The page posts to window.webkit.messageHandlers.agent. This name and the part after "::" in
    // the signal below must stay the same.
    webkit_user_content_manager_register_script_message_handler(manager, "agent");
    g_signal_connect(manager, "script-message-received::agent", G_CALLBACK(&App::on_script_message), this);
    view_ = new_view(manager);
    // The view holds its own reference to the manager, so the one from the constructor is given
    // back.
    g_object_unref(manager);
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), "登录机");
    gtk_window_set_default_size(GTK_WINDOW(window_), 880, 620);
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "delete-event", G_CALLBACK(&App::on_delete), this);
    g_signal_connect(window_, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                         auto* app = static_cast<App*>(self);
                         if (app->focus_on_map_) {
                             // Cleared first, so that mapping the window once leads to one more
                             // present() and not to a chain of them.
                             app->focus_on_map_ = false;
                             app->present();
                         }
                         return FALSE;
                     }),
                     this);
    // The page closing itself (window.close(), or automation closing the
    // window) counts as the user closing the window.
    g_signal_connect(view_, "close",
                     G_CALLBACK(+[](WebKitWebView*, gpointer self) { on_delete(nullptr, nullptr, self); }), this);
    // GLib runs this callback from the main loop and not inside the signal handler, so quit() may
    // use GTK, locks and the log as usual.
    g_unix_signal_add(
        SIGTERM,
        +[](gpointer self) -> gboolean {
            static_cast<App*>(self)->quit();
            return G_SOURCE_REMOVE;
        },
        this);
    gtk_widget_show(GTK_WIDGET(view_));
    webkit_web_view_load_uri(view_, kPageUrl);
    // A hidden start still realizes the window: its GdkWindow exists and the page is loaded, but
    // nothing is on screen until present() shows it.
    if (!opt_.hidden)
        gtk_widget_show(window_);
    else
        gtk_widget_realize(window_);
}

void App::present() {
    if (!window_) return;
    // The focus can only move to a window that is on screen: when the window
    // manager maps it later, the map event presents it again.
    focus_on_map_ = !gtk_widget_get_mapped(window_);
    gtk_widget_show(window_);
    gtk_window_deiconify(GTK_WINDOW(window_));
    GdkWindow* gdk = gtk_widget_get_window(window_);
    // Window managers may refuse the focus to a request with an old or missing time. On X11 a
    // fresh server time is fetched for that reason; elsewhere, or without a GdkWindow,
    // GDK_CURRENT_TIME is used.
    guint32 stamp = gdk && GDK_IS_X11_WINDOW(gdk) ? gdk_x11_get_server_time(gdk) : GDK_CURRENT_TIME;
    gtk_window_present_with_time(GTK_WINDOW(window_), stamp);
}

// Sends the complete state on each call, so the page needs no memory of earlier ones and a skipped
// render loses nothing.
void App::render() {
    if (!page_ready_ || !view_) return;
    json::object s;
    if (!device_) {
        s["view"] = "signin";
        s["signin"] = json::object{{"service", service_},
                                   {"deviceName", device_name_},
                                   {"busy", signin_busy_},
                                   {"message", signin_message_},
                                   {"choices", choices_}};
    } else {
        s["view"] = "main";
        std::string conn;
        bool take_over = false;
        switch (conn_.state) {
            case ChannelStatus::State::Connected: conn = "已连接"; break;
            case ChannelStatus::State::Connecting: conn = "正在连接…"; break;
            // The seconds come with the status, so the countdown on the page moves when the
            // channel reports a new value.
            case ChannelStatus::State::Waiting:
                conn = "连接已断开，" + std::to_string(conn_.seconds) + " 秒后重试";
                break;
            case ChannelStatus::State::Superseded:
                conn = "已在「" + conn_.message + "」上使用";
                take_over = true;
                break;
            case ChannelStatus::State::Revoked: conn = "配对已失效，请重新登录"; break;
            case ChannelStatus::State::Failed: conn = conn_.message; break;
            case ChannelStatus::State::Stopped: conn = "未连接"; break;
        }
        json::array records, logs;
        // Running items come first, in the order of their ids, followed by the finished ones,
        // newest first.
        for (auto& [id, r] : running_) records.push_back(r);
        for (auto& r : records_) records.push_back(r);
        for (auto& e : log_lines_) {
            // A copy is made so that the added "time" text does not end up in the stored line.
            json::object line = e;
            line["time"] = local_clock(e.at("at").as_int64(), "%m-%d %H:%M:%S");
            logs.push_back(std::move(line));
        }
        std::string upload_until;
        {
            std::lock_guard lk(up_mu_);
            // The end is in the service's time. With the service 5 minutes ahead the offset is
            // +300000, and an end at 11:05 there is shown as 11:00 here. A window already past
            // leaves the text empty.
            if (up_until_ > now_ms() + up_offset_) upload_until = local_clock(up_until_ - up_offset_, "%H:%M");
        }
        s["main"] = json::object{{"owner", owner_title_.empty() ? device_->owner_title() : owner_title_},
                                 {"user", user_name_.empty() ? device_->user_name : user_name_},
                                 {"device", device_->device_name},
                                 {"version", kVersion},
                                 {"conn", json::object{{"text", conn}, {"takeOver", take_over}}},
                                 {"isPlatform", is_platform_},
                                 {"targets", targets_},
                                 {"records", records},
                                 {"logs", logs},
                                 {"uploadUntil", upload_until},
                                 {"running", static_cast<std::int64_t>(running_.size())}};
    }
    // JSON is valid as a JavaScript expression, and serialize escapes the quotes inside texts, so
    // a log message cannot end the argument early.
    const std::string script = "window.agentRender(" + json::serialize(s) + ")";
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    gtk_window_set_title(GTK_WINDOW(window_), device_ ? "登录机 - Orvane号商工作台" : "登录机");
}

void App::render_soon() {
    // A timer already waiting will show this change too: 50 log lines within 300 ms lead to one
    // render.
    if (render_timer_) return;
    render_timer_ = g_timeout_add(
        300,
        +[](gpointer self) -> gboolean {
            auto* app = static_cast<App*>(self);
            // Reset before rendering, since the source is removed on return; a stale id would
            // block later calls.
            app->render_timer_ = 0;
            app->render();
            return G_SOURCE_REMOVE;
        },
        this);
}

void App::on_scheme(WebKitURISchemeRequest* request, gpointer) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    auto answer = orv::host::serve_asset(orv::host::embedded_assets(), uri ? uri : "");
    // An answer counts only when its path is the one that was asked for. If serve_asset gives back
    // a different asset, the request ends as not found.
    if (!answer || orv::host::asset_request_path(uri ? uri : "") != answer->path.substr(1)) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // The body moves to the heap because WebKit may read the stream after this function has
    // returned. GBytes owns the string from here and deletes it with its last reference.
    auto* body = new std::string(std::move(answer->body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    std::string type = answer->content_type;
    // The charset is named so that the Chinese text in pages and scripts is decoded as UTF-8.
    if (type.rfind("text/", 0) == 0 || type == "application/javascript") type += "; charset=utf-8";
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(g_bytes_get_size(bytes)), type.c_str());
    // The request and the stream keep references of their own, so the local ones are released
    // here.
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// The page has to post a JSON object as text. Anything else is dropped without an answer.
void App::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    char* text = jsc_value_to_string(value);
    boost::system::error_code ec;
    auto v = json::parse(text, ec);
    g_free(text);
    if (!ec && v.is_object()) static_cast<App*>(self)->on_page_command(v.as_object());
}

// Also called with null widget and event when the page closes itself, so neither may be used.
// Returning TRUE keeps GTK from destroying the window, which stays in use after it is hidden.
gboolean App::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    auto* app = static_cast<App*>(self);
    // Before the page is ready there is nobody to show the question, so the window is just hidden
    // and the question is left for a later close.
    if (!app->asked_close_ && app->page_ready_) {
        // The first close of a run asks; afterwards closing only hides.
        app->asked_close_ = true;
        const char* script = "window.agentAskClose()";
        webkit_web_view_evaluate_javascript(app->view_, script, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
        return TRUE;
    }
    gtk_widget_hide(app->window_);
    return TRUE;
}

WebKitWebView* App::on_automation_view(WebKitAutomationSession*, gpointer self) {
    // A test asks for a browsing context: it drives the main window.
    auto* app = static_cast<App*>(self);
    app->present();
    return app->view_;
}

void App::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "orv-agent");
    webkit_application_info_set_version(info, 0, 1, 0);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(&App::on_automation_view), self);
}

// Runs on the GTK thread. An unknown command is ignored.
void App::on_page_command(const json::object& cmd) {
    const std::string c = str(cmd, "cmd");
    if (c == "ready") {
        page_ready_ = true;
        render();
    } else if (c == "pair") {
        pair(cmd);
    } else if (c == "signOut") {
        end_session(true, "");
    } else if (c == "quit") {
        quit();
    } else if (c == "hide") {
        gtk_widget_hide(window_);
    } else if (c == "takeOver") {
        // Connects again after another device has taken over, at the user's wish.
        if (channel_) channel_->connect_now();
    } else if (c == "login.open") {
        const std::string id = str(cmd, "id");
        // The id is not compared here: while a login window is open, a request for any target
        // brings that window forward.
        if (login_ && login_->open()) {
            login_->present();
            return;
        }
        // The target is looked up in the service's latest list, so an id that has meanwhile left
        // the list opens nothing.
        for (auto& t : targets_) {
            if (!t.is_object() || str(t.as_object(), "id") != id) continue;
            const auto& target = t.as_object();
            // Stays an empty object when the platform's code is not in the list from the welcome
            // message.
            json::object platform;
            for (auto& p : platforms_)
                if (p.is_object() && str(p.as_object(), "code") == str(target, "platform")) platform = p.as_object();
            LoginWindow::Deps deps;
            deps.context = ctx_;
            deps.automation = opt_.automation;
            deps.send = [this](json::object m) { send(std::move(m)); };
            deps.log = [this](const std::string& level, const std::string& message, const std::string& code) {
                log_->write(level, "login", message, "", code);
            };
            // The window shares the main context, so its cookies stay in memory too.
            login_ = std::make_unique<LoginWindow>(std::move(deps), target, platform);
            login_->show();
        }
    }
}

void App::quit() {
    // The page, SIGTERM and repeated requests can all lead here; the shutdown steps must run once.
    if (quitting_) return;
    quitting_ = true;
    if (login_) login_->cancel();
    if (channel_) {
        // Sent before stop(), while there is still a channel to carry it.
        send(json::object{{"t", "drain"}});
#if defined(ORV_AGENT_HAS_ENGINE)
        if (engine_) engine_->drain();
#endif
        channel_->stop();
    }
    log_->write("info", "app", "登录机退出");
    // Ends gtk_main(), after which run() joins the upload thread and takes down the channel and
    // engine.
    gtk_main_quit();
}

// ---------------------------------------------------------------------------- pairing

void App::pair(const json::object& cmd) {
    // signin_busy_ stays set until the closure posted below has run, so a second click cannot
    // start another pairing meanwhile.
    if (signin_busy_) return;
    PairRequest r;
    r.service = str(cmd, "service");
    while (!r.service.empty() && r.service.back() == '/') r.service.pop_back();
    r.username = str(cmd, "username");
    r.password = str(cmd, "password");
    r.device_name = str(cmd, "deviceName");
    r.os = "linux";
    r.version = kVersion;
    if (auto* w = cmd.if_contains("workspace"); w && w->is_object()) r.workspace = w->as_object();
    // Kept before the checks, so the form still shows what was typed when it is refused. The
    // password is not stored in a member.
    service_ = r.service;
    device_name_ = r.device_name;
    if (r.service.empty() || r.username.empty() || r.password.empty() || r.device_name.empty()) {
        signin_message_ = "请填写服务地址、账号、密码和设备名称";
        render();
        return;
    }
    // size() counts bytes. A Chinese character takes three in UTF-8, so 40 of them make exactly
    // 120 and still pass.
    if (r.device_name.size() > 120) {
        signin_message_ = "设备名称不能超过 40 个字";
        render();
        return;
    }
    signin_busy_ = true;
    signin_message_.clear();
    render();
    // The calls to the service block, and on the GTK thread they would freeze the window. The
    // thread works on its own copy of the request and leaves the members to the posted closure.
    std::thread([this, r] {
        // The qualified name is needed because App::pair hides the free function.
        auto outcome = orv::agent::pair(r);
        post_to_ui([this, outcome = std::move(outcome)]() mutable {
            signin_busy_ = false;
            if (outcome.kind == PairOutcome::Kind::Choose) {
                // The form stays with the choices on it; the next "pair" command carries the
                // chosen workspace.
                choices_ = outcome.choices;
                signin_message_.clear();
            } else if (outcome.kind == PairOutcome::Kind::Refused) {
                signin_message_ = outcome.message;
            } else {
                choices_.clear();
                // device_ is set only after the file is written. When saving fails the sign-in
                // form stays and shows the reason.
                if (auto err = save_device(opt_.data_dir, outcome.device); !err.empty()) {
                    signin_message_ = err;
                } else {
                    device_ = outcome.device;
                    log_->write("info", "pairing", "登录机配对成功", "", "", {{"deviceId", device_->device_id}});
                    start_session();
                }
            }
            render();
        });
    }).detach();
}

void App::send(json::object msg) {
    if (channel_) channel_->send(std::move(msg));
}

// Needs device_ set. The engine is built first, then the channel with its hooks, and the channel
// starts last, so a message arriving at once finds both members in place.
void App::start_session() {
    owner_title_ = device_->owner_title();
    user_name_ = device_->user_name;
    is_platform_ = str(device_->owner, "kind") == "platform";
    targets_.clear();
    conn_ = ChannelStatus{ChannelStatus::State::Connecting, 0, ""};
    log_->set_device_name(device_->device_name);
    {
        std::lock_guard lk(up_mu_);
        up_service_ = device_->service;
        up_token_ = device_->token;
        // Uploads wait for the welcome message or a "logs.window" to open them again, and the
        // first one starts from a day back.
        up_until_ = 0;
        up_last_at_ = 0;
    }
#if defined(ORV_AGENT_HAS_ENGINE)
    EngineOptions engine_options;
    engine_options.data_dir = opt_.data_dir;
    engine_options.capacity = opt_.capacity;
    engine_options.uploader = make_blob_uploader(device_->service, device_->token);
    engine_options.fetcher = make_picture_fetcher(device_->service, device_->token);
    engine_ = std::make_unique<Engine>(std::move(engine_options), [this](json::object m) {
        // The item is recorded first because send() takes the message by move.
        record_item(m, true);
        if (channel_) channel_->send(std::move(m));
    });
#endif
    ChannelHooks hooks;
    // Built anew on each call, so resume gives what the engine holds at that moment and not at the
    // session's start.
    hooks.hello = [this] {
        json::object h{
            {"version", kVersion}, {"deviceName", device_->device_name}, {"os", "linux"}, {"capacity", opt_.capacity}};
#if defined(ORV_AGENT_HAS_ENGINE)
        h["resume"] = engine_->resume();
#else
        h["resume"] = json::array{};
#endif
        return h;
    };
    hooks.heartbeat = [this] {
#if defined(ORV_AGENT_HAS_ENGINE)
        return json::object{{"inFlight", engine_->in_flight()}, {"pendingResults", engine_->pending_results()}};
#else
        return json::object{{"inFlight", 0}, {"pendingResults", 0}};
#endif
    };
    hooks.on_message = [this](const json::object& msg) {
        const std::string t = str(msg, "t");
#if defined(ORV_AGENT_HAS_ENGINE)
        // Work goes straight to the engine from the channel's thread.
        if (t.rfind("item.", 0) == 0) {
            // Posted before the engine gets the item, so the "running" entry is queued ahead of
            // the post that its result will make.
            if (t == "item.run") post_to_ui([this, msg] { record_item(msg, false); });
            engine_->handle(msg);
            return;
        }
        if (t == "welcome") {
            // The platforms are handed over before the engine is told that it is connected, so
            // work starting then has them.
            if (auto* p = msg.if_contains("platforms"); p && p->is_array()) engine_->set_platforms(p->as_array());
            engine_->on_connected();
        }
#endif
        // "welcome" comes here as well, since the page needs the owner, the user and the upload
        // window from it.
        post_to_ui([this, msg] { on_channel_message(msg); });
    };
    // The status is copied into the closure; the reference would not outlive this call.
    hooks.on_status = [this](const ChannelStatus& s) { post_to_ui([this, s] { on_channel_status(s); }); };
    hooks.on_lost = [this] {
#if defined(ORV_AGENT_HAS_ENGINE)
        engine_->on_connection_lost();
#endif
        {
            // Set directly under the lock and not posted, so the upload thread learns of the loss
            // without waiting for the GTK loop.
            std::lock_guard lk(up_mu_);
            up_connected_ = false;
        }
    };
    channel_ = std::make_unique<Channel>(device_->service, device_->token, std::move(hooks));
    channel_->start();
}

// Takes the session down and returns to the sign-in form. The channel stops before the engine and
// device_ go, because its hooks read both.
void App::end_session(bool revoke, const std::string& message) {
    if (login_) login_->cancel();
    login_.reset();
    // The copy outlives the reset of device_: the form is filled from it, and the thread below
    // needs its token to revoke it.
    std::optional<Device> old = device_;
    if (channel_) {
        if (revoke) send(json::object{{"t", "bye"}});
#if defined(ORV_AGENT_HAS_ENGINE)
        if (engine_) engine_->drain();
#endif
        channel_->stop();
        channel_.reset();
    }
#if defined(ORV_AGENT_HAS_ENGINE)
    engine_.reset();
#endif
    {
        std::lock_guard lk(up_mu_);
        up_connected_ = false;
        up_until_ = 0;
        // An empty token closes the uploads for upload_loop() whatever the other values say.
        up_token_.clear();
    }
    remove_device(opt_.data_dir);
    device_.reset();
    running_.clear();
    records_.clear();
    targets_.clear();
    signin_message_ = message;
    if (old) {
        service_ = old->service;
        device_name_ = old->device_name;
        log_->write("info", "pairing", revoke ? "退出登录" : "配对已失效");
    }
    render();
    // The local sign-out is already complete, so a service that cannot be reached does not hold
    // the user back.
    if (revoke && old) {
        std::thread([this, d = *old] {
            auto err = unpair(d);
            if (err.empty()) return;
            post_to_ui([this, err] {
                log_->write("warn", "pairing", "退出登录时未能通知服务", err);
                // By now the user may have paired again; the message then goes to the log alone
                // and not to a form that is no longer shown.
                if (!device_) {
                    signin_message_ = "已在本机退出登录，但未能通知服务：" + err;
                    render();
                }
            });
        }).detach();
    }
}

void App::on_channel_status(const ChannelStatus& s) {
    // A status posted before the session ended can still arrive afterwards and must not touch the
    // sign-in form.
    if (!device_) return;
    conn_ = s;
    if (s.state == ChannelStatus::State::Revoked) {
        end_session(false, s.message.empty() ? "登录机配对已失效，请重新登录" : s.message);
        return;
    }
    if (s.state == ChannelStatus::State::Connected) {
        std::lock_guard lk(up_mu_);
        // Allows uploads again and wakes the upload thread; on_lost takes the permission back.
        up_connected_ = true;
        up_cv_.notify_all();
    }
    if (s.state == ChannelStatus::State::Superseded) close_when_reported();
    if (s.state != logged_state_) {  // one line per change, not one per second of a countdown
        logged_state_ = s.state;
        log_->write(s.state == ChannelStatus::State::Waiting ? "warn" : "info", "channel",
                    s.state == ChannelStatus::State::Connected    ? "已连接服务"
                    : s.state == ChannelStatus::State::Superseded ? "已被其他设备接替：" + s.message
                    : s.state == ChannelStatus::State::Waiting    ? "连接已断开，稍后重试"
                    : s.state == ChannelStatus::State::Failed     ? "无法连接服务：" + s.message
                                                                  : "正在连接服务");
    }
    render();
}

void App::on_channel_message(const json::object& msg) {
    if (!device_) return;
    const std::string t = str(msg, "t");
    // Comes after connecting and replaces what was known from the saved device: names, platforms,
    // clock offset and upload window.
    if (t == "welcome") {
        if (auto* o = msg.if_contains("owner"); o && o->is_object()) {
            auto& owner = o->as_object();
            is_platform_ = str(owner, "kind") == "platform";
            owner_title_ = is_platform_ ? "平台登录机" : str(owner, "tenantName");
        }
        if (auto* u = msg.if_contains("user"); u && u->is_object()) user_name_ = str(u->as_object(), "name");
        if (auto* p = msg.if_contains("platforms"); p && p->is_array()) platforms_ = p->as_array();
        std::int64_t server = time_ms(msg.if_contains("serverTime"));
        std::int64_t until = 0;
        if (auto* l = msg.if_contains("logUpload"); l && l->is_object())
            until = time_ms(l->as_object().if_contains("until"));
        {
            std::lock_guard lk(up_mu_);
            // Service minus local time: 10:05 there and 10:00 here give +300000 ms. Without a
            // usable serverTime the clocks are taken as equal.
            up_offset_ = server ? server - now_ms() : 0;
            // Without logUpload the end is 0, which lies in the past and so means closed.
            up_until_ = until;
            up_cv_.notify_all();
        }
    } else if (t == "show") {
        present();
    } else if (t == "targets") {
        if (auto* items = msg.if_contains("items"); items && items->is_array()) targets_ = items->as_array();
        // An open login window works with the list too and must not keep the old one.
        if (login_) login_->update_targets(targets_);
    } else if (t == "logs.window") {
        std::int64_t until = time_ms(msg.if_contains("until"));
        {
            std::lock_guard lk(up_mu_);
            // The service can open or close the window at any time during a connection; 0 closes
            // it.
            up_until_ = until;
            up_cv_.notify_all();
        }
        log_->write("info", "logs", until ? "平台已开启日志上报" : "平台已关闭日志上报");
    } else if (t == "login.saved" || t == "error") {
        // Answers to what the login window has sent, so they are passed on while there is one. An
        // error is logged in either case.
        if (login_) login_->on_answer(msg);
        if (t == "error") log_->write("warn", "channel", str(msg, "message"), "", str(msg, "code"));
    }
    render();
}

void App::record_item(const json::object& msg, bool outgoing) {
    const std::string t = str(msg, "t");
    const std::string id = str(msg, "itemId");
    if (!outgoing && t == "item.run") {
        json::object ctx;
        if (auto* c = msg.if_contains("context"); c && c->is_object()) ctx = c->as_object();
        std::string store = str(ctx, "storeName");
        // The first text that is not empty is shown: the store's name, otherwise the login name;
        // below, the task code, otherwise the account number.
        if (store.empty()) store = str(ctx, "loginName");
        std::string code = str(ctx, "taskCode");
        if (code.empty()) code = str(ctx, "accountNumber");
        running_[id] = json::object{{"time", local_clock(now_ms(), "%H:%M:%S")},
                                    {"store", store},
                                    {"op", operation_word(str(msg, "op"))},
                                    {"result", "执行中"},
                                    {"code", code}};
        log_->write("info", "item", std::string("开始执行：") + operation_word(str(msg, "op")), store, code,
                    {{"itemId", id}, {"op", str(msg, "op")}});
        render_soon();
        return;
    }
    if (outgoing && t == "item.result") {
        // The texts are taken out of msg now, because the caller moves it into the channel before
        // the closure runs.
        post_to_ui([this, id, outcome = str(msg, "outcome"),
                    failure = msg.if_contains("failure") && msg.at("failure").is_object()
                                  ? str(msg.at("failure").as_object(), "message")
                                  : std::string()] {
            json::object r;
            if (auto it = running_.find(id); it != running_.end()) {
                // An id without an entry, for example an item left from before a restart, still
                // gets a record, with just the time and the result.
                r = it->second;
                running_.erase(it);
            }
            // With outcome "ok" the failure text is left out; otherwise it is added after a colon.
            std::string word = outcome == "ok" ? "成功" : outcome == "cancelled" ? "已取消" : "失败";
            if (!failure.empty() && outcome != "ok") word += "：" + failure;
            r["time"] = local_clock(now_ms(), "%H:%M:%S");
            r["result"] = word;
            log_->write(outcome == "ok" ? "info" : "warn", "item", "执行结果：" + word,
                        r.contains("store") ? str(r, "store") : "", str(r, "code"), {{"itemId", id}});
            records_.push_front(std::move(r));
            while (records_.size() > kRecords) records_.pop_back();
            render_soon();
        });
    }
}

// Taken over by another device: what runs here still reports its results on
// this channel; once nothing is left the channel is closed.
void App::close_when_reported() {
    // Looks every 500 ms instead of waiting, since the GTK thread must stay free while items
    // finish.
    g_timeout_add(
        500,
        +[](gpointer self) -> gboolean {
            auto* app = static_cast<App*>(self);
            // The user may have taken the work back or signed out in the meantime; the channel
            // must then be left alone.
            if (!app->channel_ || app->conn_.state != ChannelStatus::State::Superseded) return G_SOURCE_REMOVE;
#if defined(ORV_AGENT_HAS_ENGINE)
            // Results not yet handed over count as well as running items, as closing the channel
            // would cut them off.
            if (app->engine_ && (app->engine_->in_flight() > 0 || app->engine_->pending_results() > 0))
                return G_SOURCE_CONTINUE;
#endif
            app->channel_->close_superseded();
            return G_SOURCE_REMOVE;
        },
        this);
}

// ---------------------------------------------------------------------------- log upload

void App::upload_loop() {
    // The lock is held except while waiting, pruning and sending, so the GTK thread is not blocked
    // during a slow request.
    std::unique_lock lk(up_mu_);
    std::int64_t next_at = 0;
    std::int64_t next_prune = now_ms() + 3600 * 1000;
    while (!up_stop_) {
        up_cv_.wait_for(lk, std::chrono::seconds(1));
        if (up_stop_) break;
        if (now_ms() >= next_prune) {  // a machine that runs for days keeps within its limits
            next_prune = now_ms() + 3600 * 1000;
            // Pruning works on files and needs nothing from the up_ members, so the lock is given
            // up for it.
            lk.unlock();
            log_->prune(now_ms());
            lk.lock();
        }
        const std::int64_t server_now = now_ms() + up_offset_;
        const bool open = up_until_ > server_now && up_connected_ && !up_token_.empty();
        if (!open) {
            // Clears the pause, so a window that opens again is served on the next round and not
            // up to a minute later.
            next_at = 0;
            continue;
        }
        if (next_at && now_ms() < next_at) continue;
        // The first upload reaches back 24 hours. Later ones take entries newer than the last one
        // sent, so that entry is not repeated.
        const std::int64_t from = up_last_at_ ? up_last_at_ : now_ms() - 24ll * 3600 * 1000;
        // Copied under the lock, because a sign-out may change the members while the request is
        // running.
        const std::string service = up_service_, token = up_token_;
        lk.unlock();
        std::int64_t last = from;
        std::string body = log_->since(from, 20000, &last);
        // Keep well below the service's 8 MiB limit by dropping the oldest lines.
        while (body.size() > (7u << 20)) {
            // Whole lines are cut from the front, so what remains is valid NDJSON and keeps the
            // newest entries. The 7 MiB bound is 7340032 bytes.
            auto nl = body.find('\n');
            if (nl == std::string::npos) {
                body.clear();
                break;
            }
            body.erase(0, nl + 1);
        }
        HttpAnswer a;
        if (!body.empty())
            a = http_call("POST", service + "/api/v1/agent/logs", body, "application/x-ndjson", token,
                          std::chrono::seconds(60));
        lk.lock();
        // The mark moves on after a 200 or when there was nothing to send. After another status
        // the same entries are tried again in a minute.
        if (body.empty() || a.status == 200) up_last_at_ = std::max(up_last_at_, last);
        if (a.status == 409) up_until_ = 0;  // the window closed on the service
        next_at = now_ms() + 60000;
    }
}

// ---------------------------------------------------------------------------- start

int App::run(int argc, char** argv) {
    // The version, errors and registration are handled before any folder, log or window is made,
    // so these calls work without a display.
    if (opt_.version) {
        std::cout << "orv-agent " << kVersion << std::endl;
        return 0;
    }
    if (!opt_.error.empty()) {
        std::cerr << "orv-agent: " << opt_.error << std::endl;
        return 2;
    }
    if (opt_.do_register || opt_.do_unregister) {
        // The real environment is used here, so the files land in the folders of the user who runs
        // the command.
        auto files = scheme_files(process_env());
        auto err = opt_.do_register ? register_scheme(files, orv::host::platform::executable_path())
                                    : unregister_scheme(files);
        if (!err.empty()) {
            std::cerr << "orv-agent: " << err << std::endl;
            return 1;
        }
        return 0;
    }
    std::error_code ec;
    std::filesystem::create_directories(opt_.data_dir, ec);
    // The folder is limited to its owner, as the device file and the logs lie in it.
    std::filesystem::permissions(opt_.data_dir, std::filesystem::perms::owner_all, ec);
    // A second start passes "show" and its address to the running instance, which comes to the
    // front, and then ends with 0.
    instance_ = std::make_unique<SingleInstance>(runtime_dir(process_env(), opt_.data_dir),
                                                 "show" + (opt_.address.empty() ? "" : " " + opt_.address));
    if (instance_->role() == SingleInstance::Role::Forwarded) return 0;
    if (instance_->role() == SingleInstance::Role::Failed) {
        std::cerr << "orv-agent: " << instance_->error() << std::endl;
        return 1;
    }
    if (!gtk_init_check(&argc, &argv)) {
        std::cerr << "orv-agent: cannot open the display" << std::endl;
        return 1;
    }
    log_ = std::make_unique<LocalLog>(opt_.data_dir / "logs");
    log_->prune(now_ms());
    // Loaded before on_entry is set, so an entry cannot get in twice, once from the file and once
    // from the callback.
    for (auto& e : log_->recent(kLogLines)) log_lines_.push_back(e);
    log_->on_entry([this](const json::object& e) {
        // The callback runs on the thread that wrote the entry, while log_lines_ belongs to the
        // GTK thread.
        post_to_ui([this, e] {
            log_lines_.push_back(e);
            while (log_lines_.size() > kLogLines) log_lines_.pop_front();
            render_soon();
        });
    });
    service_ = opt_.service;
    device_name_ = orv::host::platform::hostname();
    build_context();
    build_main_window();
    // Whatever another start sends, the window is brought forward; the text itself is not used.
    instance_->listen([this](const std::string&) { post_to_ui([this] { present(); }); });
    up_thread_ = std::thread([this] { upload_loop(); });
    log_->write("info", "app", std::string("登录机启动 ") + kVersion);
    // Read after the window is built. The page is not ready yet, and its "ready" command later
    // renders whichever view applies.
    device_ = load_device(opt_.data_dir);
    if (device_) {
        log_->set_device_name(device_->device_name);
        start_session();
    }
    gtk_main();
    {
        // Set under the lock, so the upload thread cannot miss it between its test and its wait.
        std::lock_guard lk(up_mu_);
        up_stop_ = true;
        up_cv_.notify_all();
    }
    // Joined before the members go, because the loop uses log_ and the lock. A request already
    // running is waited for.
    up_thread_.join();
    login_.reset();
    // Stopped again here for the case that the loop ended in some other way than through quit().
    if (channel_) channel_->stop();
    channel_.reset();
#if defined(ORV_AGENT_HAS_ENGINE)
    // Work still running gets up to five seconds. The channel is gone by now, so the engine's
    // callback finds channel_ empty and skips the sending.
    if (engine_) engine_->wait_idle(std::chrono::seconds(5));
    engine_.reset();
#endif
    return 0;
}

// parse_options sees the arguments before GTK does, so GTK's own command line options are refused
// as unknown.
int run(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    App app(parse_options(args, process_env()));
    return app.run(argc, argv);
}

}  // namespace orv::agent::gui
