#pragma once
// The platform login window: a bar of our own (host, status, 刷新, 取消) above
// the platform's login page in the agent's ephemeral context. After each
// finished load and each cookie change (debounced) it reads the cookies of the
// platform's hosts and asks the platform layer whether they are a sign-in; a
// recognised sign-in is sent to the service as login.captured.
#include <boost/json.hpp>

#include <functional>
#include <memory>
#include <string>

typedef struct _WebKitWebContext WebKitWebContext;

namespace orv::agent::gui {

class LoginWindow {
public:
    struct Deps {
        WebKitWebContext* context = nullptr;
        bool automation = false;
        std::function<void(boost::json::object)> send;
        std::function<void(const std::string& level, const std::string& message, const std::string& code)> log;
    };
    // `target`: an item of the service's targets list; `platform`: its entry of welcome.platforms.
    LoginWindow(Deps deps, boost::json::object target, boost::json::object platform);
    ~LoginWindow();

    void show();
    bool open() const;
    void present();
    // Closes the window; the service hears login.cancelled unless the sign-in was saved.
    void cancel();
    // login.saved or error answering our login.captured.
    void on_answer(const boost::json::object& msg);
    void update_targets(const boost::json::array& targets);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace orv::agent::gui
