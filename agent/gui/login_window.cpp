#include "gui/login_window.hpp"

#include "gui/ui.hpp"

#include <orv/platforms/adapter.hpp>

#include <boost/url.hpp>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <set>
#include <thread>

namespace orv::agent::gui {

namespace json = boost::json;
namespace platforms = orv::platforms;

namespace {
constexpr const char* kBarUrl = "agent://app/login.html";
constexpr const char* kWaiting = "请在下方页面完成登录，登录成功后自动保存";

std::string str(const json::object& o, const char* key) {
    auto* v = o.if_contains(key);
    if (!v) return "";
    if (v->is_string()) return std::string(v->as_string());
    if (v->is_int64()) return std::to_string(v->as_int64());
    if (v->is_bool()) return v->as_bool() ? "true" : "false";
    return "";
}

std::atomic<int> capture_seq{0};
}  // namespace

struct LoginWindow::Impl : std::enable_shared_from_this<Impl> {
    Deps deps;
    json::object target, platform;
    std::string login_id, code, base_url, login_url, scheme, host;
    std::vector<std::string> cookie_hosts;

    GtkWidget* window = nullptr;
    WebKitWebView* bar = nullptr;
    WebKitWebView* web = nullptr;
    WebKitCookieManager* cookies = nullptr;
    gulong cookie_handler = 0;
    guint debounce = 0;
    bool bar_ready = false;
    bool closed = false;
    bool saved = false;
    bool reading = false;     // a recognition is under way
    bool read_again = false;  // something changed while it ran
    std::string pending_id;   // the login.captured awaiting its answer
    std::string status = kWaiting;
    bool error = false, can_retry = false;

    using Weak = std::weak_ptr<Impl>;

    void render() {
        if (!bar_ready || closed) return;
        json::object s{{"host", host}, {"status", status}, {"error", error}, {"canRetry", can_retry}};
        std::string script = "window.agentRender(" + json::serialize(s) + ")";
        webkit_web_view_evaluate_javascript(bar, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    }

    void set_status(std::string text, bool is_error = false, bool retry = false) {
        status = std::move(text);
        error = is_error;
        can_retry = retry;
        render();
    }

    void schedule_read() {
        if (closed || saved || !pending_id.empty()) return;
        if (debounce) g_source_remove(debounce);
        auto* weak = new Weak(shared_from_this());
        debounce = g_timeout_add_full(
            G_PRIORITY_DEFAULT, 500,
            [](gpointer p) -> gboolean {
                if (auto self = static_cast<Weak*>(p)->lock()) {
                    self->debounce = 0;
                    self->read_cookies();
                }
                return G_SOURCE_REMOVE;
            },
            weak, [](gpointer p) { delete static_cast<Weak*>(p); });
    }

    struct Gathering {
        Weak owner;
        int left = 0;
        std::vector<platforms::Cookie> cookies;
        std::set<std::string> seen;
    };

    void read_cookies() {
        if (closed || saved || !pending_id.empty()) return;
        if (reading) {
            read_again = true;
            return;
        }
        reading = true;
        auto* g = new Gathering;
        g->owner = shared_from_this();
        g->left = static_cast<int>(cookie_hosts.size());
        for (auto& h : cookie_hosts) {
            std::string uri = scheme + "://" + h + "/";
            webkit_cookie_manager_get_cookies(
                cookies, uri.c_str(), nullptr,
                [](GObject* source, GAsyncResult* res, gpointer p) {
                    auto* g = static_cast<Gathering*>(p);
                    GList* list = webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(source), res, nullptr);
                    for (GList* l = list; l; l = l->next) {
                        auto* c = static_cast<SoupCookie*>(l->data);
                        platforms::Cookie k;
                        k.name = soup_cookie_get_name(c);
                        k.value = soup_cookie_get_value(c);
                        k.domain = soup_cookie_get_domain(c) ? soup_cookie_get_domain(c) : "";
                        k.path = soup_cookie_get_path(c) ? soup_cookie_get_path(c) : "/";
                        if (GDateTime* exp = soup_cookie_get_expires(c)) k.expires = g_date_time_to_unix(exp);
                        k.secure = soup_cookie_get_secure(c);
                        k.http_only = soup_cookie_get_http_only(c);
                        switch (soup_cookie_get_same_site_policy(c)) {
                            case SOUP_SAME_SITE_POLICY_STRICT: k.same_site = "Strict"; break;
                            case SOUP_SAME_SITE_POLICY_LAX: k.same_site = "Lax"; break;
                            default: k.same_site = "None"; break;
                        }
                        if (g->seen.insert(k.name + "\n" + k.domain + "\n" + k.path).second)
                            g->cookies.push_back(std::move(k));
                    }
                    g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
                    if (--g->left > 0) return;
                    if (auto self = g->owner.lock()) self->recognise(std::move(g->cookies));
                    delete g;
                },
                g);
        }
    }

    void recognise(std::vector<platforms::Cookie> found) {
        if (closed || found.empty()) {
            finish_reading();
            return;
        }
        platforms::Session session;
        session.cookies = std::move(found);
        WebKitSettings* settings = webkit_web_view_get_settings(web);
        session.user_agent = webkit_settings_get_user_agent(settings);
        std::thread([weak = Weak(shared_from_this()), code = code, base = base_url, session = std::move(session)] {
            platforms::MemoryRecorder recorder;
            platforms::Result result;
            if (auto adapter = platforms::make_adapter(code, base)) {
                platforms::CallContext ctx;
                ctx.session = &session;
                ctx.recorder = &recorder;
                ctx.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                try {
                    result = adapter->run("session.recognise", json::object{}, ctx);
                } catch (const std::exception& e) {
                    result.failure = platforms::Failure{"network", e.what(), 0, "", "", true};
                }
            } else {
                result.failure = platforms::Failure{"unsupported", "不支持的交易平台", 0, "", "", false};
            }
            post_to_ui([weak, session, result = std::move(result), exchanges = std::move(recorder.exchanges)] {
                if (auto self = weak.lock()) self->recognised(session, result, exchanges);
            });
        }).detach();
    }

    void finish_reading() {
        reading = false;
        if (read_again) {
            read_again = false;
            schedule_read();
        }
    }

    void recognised(const platforms::Session& session, const platforms::Result& result,
                    const std::vector<platforms::Exchange>& exchanges) {
        if (closed) return;
        json::object data = result.data.is_object() ? result.data.as_object() : json::object{};
        auto* signed_in = data.if_contains("signedIn");
        const std::string user = str(data, "externalUserId");
        if (result.failure || !signed_in || !signed_in->is_bool() || !signed_in->as_bool() || user.empty()) {
            finish_reading();
            return;
        }
        reading = false;
        read_again = false;
        pending_id = "cap-" + std::to_string(++capture_seq);
        set_status("已识别平台用户 " + user + "，正在保存");
        json::array cookies, records;
        for (auto& c : session.cookies) cookies.push_back(platforms::to_json(c));
        for (auto& e : exchanges) records.push_back(platforms::to_json(e));
        deps.send(json::object{{"t", "login.captured"},
                               {"id", pending_id},
                               {"loginId", login_id},
                               {"platform", code},
                               {"cookies", std::move(cookies)},
                               {"userAgent", session.user_agent},
                               {"externalUserId", user},
                               {"identity", str(data, "identity")},
                               {"nickname", str(data, "nickname")},
                               {"exchanges", std::move(records)}});
        deps.log("info", "已识别平台用户 " + user + "，正在保存", str(target, "title"));
    }

    void answer(const json::object& msg) {
        if (pending_id.empty() || str(msg, "re") != pending_id) return;
        pending_id.clear();
        if (str(msg, "t") == "login.saved") {
            saved = true;
            set_status("登录成功");
            deps.log("info", "店铺登录成功", str(target, "title"));
            auto* weak = new Weak(shared_from_this());
            g_timeout_add_full(
                G_PRIORITY_DEFAULT, 1500,
                [](gpointer p) -> gboolean {
                    if (auto self = static_cast<Weak*>(p)->lock()) self->close();
                    return G_SOURCE_REMOVE;
                },
                weak, [](gpointer p) { delete static_cast<Weak*>(p); });
        } else {
            std::string message = str(msg, "message");
            set_status(message.empty() ? "保存登录失败" : message, true, true);
            deps.log("warn", "保存登录被拒绝：" + message, str(target, "title"));
        }
    }

    void close() {
        if (closed) return;
        closed = true;
        if (debounce) g_source_remove(debounce);
        debounce = 0;
        if (cookie_handler) g_signal_handler_disconnect(cookies, cookie_handler);
        cookie_handler = 0;
        if (window) gtk_widget_destroy(window);
        window = nullptr;
    }

    void cancel() {
        if (closed) return;
        if (!saved) deps.send(json::object{{"t", "login.cancelled"}, {"loginId", login_id}});
        close();
    }

    static void on_bar_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer p) {
        auto self = static_cast<Weak*>(p)->lock();
        if (!self) return;
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        if (!jsc_value_is_string(value)) return;
        char* text = jsc_value_to_string(value);
        boost::system::error_code ec;
        auto v = json::parse(text, ec);
        g_free(text);
        if (ec || !v.is_object()) return;
        const std::string cmd = str(v.as_object(), "cmd");
        if (cmd == "ready") {
            self->bar_ready = true;
            self->render();
        } else if (cmd == "login.reload") {
            webkit_web_view_reload(self->web);
        } else if (cmd == "login.cancel") {
            // Closed after the page's click has finished.
            auto* weak = new Weak(self);
            g_idle_add_full(
                G_PRIORITY_DEFAULT_IDLE,
                [](gpointer q) -> gboolean {
                    if (auto s = static_cast<Weak*>(q)->lock()) s->cancel();
                    return G_SOURCE_REMOVE;
                },
                weak, [](gpointer q) { delete static_cast<Weak*>(q); });
        } else if (cmd == "login.retry") {
            self->set_status(kWaiting);
            self->read_cookies();
        }
    }
};

LoginWindow::LoginWindow(Deps deps, json::object target, json::object platform) : impl_(std::make_shared<Impl>()) {
    auto& m = *impl_;
    m.deps = std::move(deps);
    m.target = std::move(target);
    m.platform = std::move(platform);
    m.login_id = str(m.target, "id");
    m.code = str(m.target, "platform");
    m.base_url = str(m.platform, "baseUrl");
    m.login_url = str(m.platform, "loginUrl");
    if (auto adapter = platforms::make_adapter(m.code, m.base_url)) {
        auto info = adapter->info();
        m.cookie_hosts = info.cookie_hosts;
        if (m.login_url.empty()) m.login_url = info.login_url;
    }
    if (m.login_url.empty()) m.login_url = m.base_url.empty() ? "" : m.base_url + "/login";
    if (auto u = boost::urls::parse_uri(m.login_url)) {
        m.scheme = std::string(u->scheme());
        m.host = std::string(u->host());
        if (u->has_port()) m.host += ":" + std::string(u->port());
        if (m.cookie_hosts.empty()) m.cookie_hosts.push_back(std::string(u->host()));
    }
}

LoginWindow::~LoginWindow() { impl_->close(); }

void LoginWindow::show() {
    auto& m = *impl_;
    const std::string platform_name =
        str(m.target, "platformName").empty() ? platforms::platform_name(m.code) : str(m.target, "platformName");
    m.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(m.window), ("登录" + platform_name + "：" + str(m.target, "title")).c_str());
    gtk_window_set_default_size(GTK_WINDOW(m.window), 1000, 720);
    gtk_window_set_position(GTK_WINDOW(m.window), GTK_WIN_POS_CENTER);

    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler(manager, "agent");
    g_signal_connect_data(
        manager, "script-message-received::agent", G_CALLBACK(&Impl::on_bar_message), new Impl::Weak(impl_),
        [](gpointer p, GClosure*) { delete static_cast<Impl::Weak*>(p); }, GConnectFlags(0));
    m.bar = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m.deps.context, "user-content-manager",
                                         manager, "is-controlled-by-automation", m.deps.automation ? TRUE : FALSE,
                                         nullptr));
    g_object_unref(manager);
    // The platform's page has no message handler of ours.
    m.web = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m.deps.context,
                                         "is-controlled-by-automation", m.deps.automation ? TRUE : FALSE, nullptr));
    gtk_widget_set_size_request(GTK_WIDGET(m.bar), -1, 52);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(m.bar), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(m.web), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(m.window), box);

    g_signal_connect_data(
        m.window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
            if (auto self = static_cast<Impl::Weak*>(p)->lock()) self->cancel();
            return TRUE;
        }),
        new Impl::Weak(impl_), [](gpointer p, GClosure*) { delete static_cast<Impl::Weak*>(p); }, GConnectFlags(0));
    g_signal_connect_data(
        m.web, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer p) {
            if (event != WEBKIT_LOAD_FINISHED) return;
            if (auto self = static_cast<Impl::Weak*>(p)->lock()) self->schedule_read();
        }),
        new Impl::Weak(impl_), [](gpointer p, GClosure*) { delete static_cast<Impl::Weak*>(p); }, GConnectFlags(0));
    WebKitWebsiteDataManager* data = webkit_web_context_get_website_data_manager(m.deps.context);
    m.cookies = webkit_website_data_manager_get_cookie_manager(data);
    gtk_widget_show_all(m.window);
    webkit_web_view_load_uri(m.bar, kBarUrl);
    m.deps.send(json::object{{"t", "login.started"}, {"loginId", m.login_id}});
    m.deps.log("info", "打开平台登录窗口", str(m.target, "title"));
    if (m.login_url.empty()) {
        m.set_status("交易平台地址未配置", true);
        return;
    }
    // Another store's sign-in must not leak in: the platforms' cookies go first.
    webkit_website_data_manager_clear(
        data, WEBKIT_WEBSITE_DATA_COOKIES, 0, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer p) {
            webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), res, nullptr);
            auto* weak = static_cast<Impl::Weak*>(p);
            if (auto self = weak->lock(); self && !self->closed) {
                self->cookie_handler = g_signal_connect_data(
                    self->cookies, "changed", G_CALLBACK(+[](WebKitCookieManager*, gpointer q) {
                        if (auto s = static_cast<Impl::Weak*>(q)->lock()) s->schedule_read();
                    }),
                    new Impl::Weak(self), [](gpointer q, GClosure*) { delete static_cast<Impl::Weak*>(q); },
                    GConnectFlags(0));
                webkit_web_view_load_uri(self->web, self->login_url.c_str());
            }
            delete weak;
        },
        new Impl::Weak(impl_));
}

bool LoginWindow::open() const { return !impl_->closed && impl_->window; }

void LoginWindow::present() {
    if (impl_->window) gtk_window_present(GTK_WINDOW(impl_->window));
}

void LoginWindow::cancel() { impl_->cancel(); }

void LoginWindow::on_answer(const json::object& msg) { impl_->answer(msg); }

void LoginWindow::update_targets(const json::array&) {}

}  // namespace orv::agent::gui
