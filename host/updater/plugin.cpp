// The updater plugin: the page's update commands on top of the update service.
#include <boost/json.hpp>

#include <mutex>
#include <thread>

#include "lib/config.hpp"
#include "updater/build_settings.hpp"
#include "updater/plugin.hpp"
#include "updater/plugin_impl.hpp"

namespace orv::updater {
namespace json = boost::json;
using host::Body;
using host::Invoke;

namespace {

// Keeps a found update on the host side, so the page needs only an id to refer to it. It is const
// because several worker threads may read it.
struct UpdateResource : host::Resource {
    explicit UpdateResource(Update u) : update(std::move(u)) {}
    const Update update;
};

struct BytesResource : host::Resource {
    BytesResource(Update u, std::string b) : update(std::move(u)), bytes(std::move(b)) {}
    const Update update;
    const std::string bytes;
};

struct ArgumentError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A missing argument and a JSON null both mean not given, while an empty string counts as a value.
std::optional<std::string> text_arg(const Invoke& call, std::string_view name) {
    const json::value* v = call.arg(name);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string())
        throw ArgumentError("invalid type for argument `" + std::string(name) + "`: expected a string");
    return std::string(v->get_string());
}

std::optional<double> number_arg(const Invoke& call, std::string_view name) {
    const json::value* v = call.arg(name);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_number())
        throw ArgumentError("invalid type for argument `" + std::string(name) + "`: expected a number");
    return v->to_number<double>();
}

// The id is required, so null is an error here. Boost.JSON parses a number such as 7 as int64 and
// uses uint64 only beyond that range, so both kinds are accepted if they fit 32 bits. Negative
// numbers and doubles are rejected.
std::uint32_t rid_arg(const Invoke& call, std::string_view name) {
    const json::value* v = call.arg(name);
    if (!v) throw ArgumentError("missing required argument `" + std::string(name) + "`");
    if (v->is_uint64() && v->get_uint64() <= UINT32_MAX) return std::uint32_t(v->get_uint64());
    if (v->is_int64() && v->get_int64() >= 0 && v->get_int64() <= UINT32_MAX) return std::uint32_t(v->get_int64());
    throw ArgumentError("invalid type for argument `" + std::string(name) + "`: expected a resource id");
}

// `headers`: a list of [name, value] pairs, or an object of names to values.
Headers headers_arg(const Invoke& call) {
    Headers out;
    const json::value* v = call.arg("headers");
    if (!v || v->is_null()) return out;
    auto bad = [] { return ArgumentError("invalid type for argument `headers`: expected name-value pairs"); };
    // A CR or LF would end the header line and let the rest pass as another header, so either one
    // rejects the call.
    auto clean = [&](std::string_view s) {
        if (s.find_first_of("\r\n") != std::string_view::npos) throw bad();
        return std::string(s);
    };
    if (v->is_array()) {
        for (const auto& pair : v->get_array()) {
            if (!pair.is_array() || pair.get_array().size() != 2 || !pair.get_array()[0].is_string() ||
                !pair.get_array()[1].is_string())
                throw bad();
            out.emplace_back(clean(pair.get_array()[0].get_string()), clean(pair.get_array()[1].get_string()));
        }
    } else if (v->is_object()) {
        for (const auto& [name, value] : v->get_object()) {
            if (!value.is_string()) throw bad();
            out.emplace_back(clean(name), clean(value.get_string()));
        }
    } else {
        throw bad();
    }
    return out;
}

RequestOptions request_options(const Invoke& call) {
    RequestOptions o;
    o.headers = headers_arg(call);
    if (auto t = number_arg(call, "timeout")) {
        // The range is checked before the cast, because converting a double that does not fit
        // int64 is undefined. A fraction is cut off, so 1500.9 becomes 1500 ms.
        if (*t < 0 || *t > 1e12) throw ArgumentError("invalid value for argument `timeout`");
        o.timeout = std::chrono::milliseconds(std::int64_t(*t));
    }
    o.proxy = text_arg(call, "proxy");
    return o;
}

// Splits a text into trimmed, non-empty entries: "a \r\n\n b" gives "a" and "b".
std::vector<std::string> lines(std::string_view text) {
    std::vector<std::string> out;
    while (!text.empty()) {
        auto nl = text.find('\n');
        auto line = text.substr(0, nl);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
        while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
        if (!line.empty()) out.emplace_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

// Each command runs on its own detached thread and answers through its copy of the call. "check"
// stores an update and gives the page its id. "download_and_install" takes that id, while
// "download" followed by "install" does the work in two steps, with a second id for the bytes.
// initialize has to run before the first invoke, because the workers use app without a null test.
class UpdaterPlugin final : public host::Plugin {
public:
    UpdaterPlugin(Settings settings, std::shared_ptr<HttpClient> http)
        : state_(std::make_shared<State>(std::move(settings), std::move(http))) {}

    std::string name() const override { return "updater"; }

    void initialize(host::AppHandle& app) override {
        validate_settings(state_->settings);
        state_->app = &app;
    }

    bool invoke(Invoke& call) override {
        const auto& cmd = call.command();
        // False tells the caller that the command was not taken. This list has to match the
        // dispatch below, whose last branch runs install for whatever name is left.
        if (cmd != "check" && cmd != "download_and_install" && cmd != "download" && cmd != "install") return false;
        // The network and the installation run off the main thread; the answer
        // and the channel messages go back through the thread-safe bridge.
        std::thread([state = state_, call]() mutable {
            try {
                if (call.command() == "check")
                    check(*state, call);
                else if (call.command() == "download_and_install")
                    download_and_install(*state, call);
                else if (call.command() == "download")
                    download(*state, call);
                else
                    install(*state, call);
            } catch (const std::exception& e) {
                call.reject(e.what());
            }
        }).detach();
        return true;
    }

private:
    struct State {
        State(Settings s, std::shared_ptr<HttpClient> h) : settings(std::move(s)), http(std::move(h)) {}
        // Const, so the workers read it without a lock.
        const Settings settings;
        std::shared_ptr<HttpClient> http;
        host::AppHandle* app = nullptr;
        std::mutex install_mutex;  // one installation at a time
    };

    template <class T>
    static std::shared_ptr<T> resource(State& s, std::uint32_t rid) {
        // The returned shared_ptr keeps the resource alive through a long download, even if its id
        // is dropped meanwhile.
        auto r = s.app->resources().get<T>(rid);
        if (!r) throw ArgumentError("resource id " + std::to_string(rid) + " is invalid");
        return r;
    }

    static void check(State& s, const Invoke& call) {
        CheckOptions o;
        static_cast<RequestOptions&>(o) = request_options(call);
        o.target = text_arg(call, "target");
        auto update = check_for_update(s.settings, *s.http, o);
        // Finding no update is a normal answer: the page gets null and no resource is added.
        if (!update) return call.resolve(Body(json::value(nullptr)));
        auto res = std::make_shared<UpdateResource>(std::move(*update));
        // The resource is added first because to_json needs the id.
        auto rid = s.app->resources().add(res);
        call.resolve(Body(json::value(res->update.to_json(rid))));
    }

    // Downloads and verifies; the channel gets the progress messages.
    static std::string fetch(State& s, const Invoke& call, const Update& update) {
        auto channel = call.channel("onEvent");
        auto options = request_options(call);
        // Without a channel the progress messages are dropped. The sink refers to a local
        // variable, so it must not be called after fetch returns.
        EventSink sink = [&](const json::value& message) {
            if (channel) channel->send(Body(message));
        };
        try {
            auto bytes = download_update(s.settings, *s.http, update, options, sink);
            if (channel) channel->close();
            return bytes;
        } catch (...) {
            // The channel is closed after a failed download too, and the error goes on to invoke,
            // which rejects the call.
            if (channel) channel->close();
            throw;
        }
    }

    static void install_bytes(State& s, const Invoke& call, std::string_view bytes, bool restart) {
        // Held until the installation step returns, so two calls cannot replace the program at the
        // same moment. Downloads do not wait for it.
        std::lock_guard lock(s.install_mutex);
        InstallContext ctx;
        // Once replaced, the running image's link reads "<path> (deleted)"; the
        // program's file is still at <path>.
        std::string exe = s.app->executable_path();
        constexpr std::string_view kDeleted = " (deleted)";
        // "/opt/app (deleted)" becomes "/opt/app", so a second update in the same run targets the
        // real path. The exists test keeps the name of a program whose file really ends that way.
        if (exe.ends_with(kDeleted) && !std::filesystem::exists(exe)) exe.resize(exe.size() - kDeleted.size());
        ctx.executable = exe;
        ctx.program_args = s.app->args();
        ctx.restart_after_install = restart;
        host::AppHandle* app = s.app;
        // Ending is posted to the application instead of done on this worker thread. With this
        // callback set, the Windows install_update does not call std::exit itself.
        ctx.exit_for_installer = [app] { app->post([app] { app->exit(0); }); };
        // When an installer takes over, the program ends and the call stays unanswered.
        if (install_update(s.settings, bytes, ctx) == InstallOutcome::Installed)
            call.resolve(Body(json::value(nullptr)));
    }

    // Restarting is the default when the argument is missing or null.
    static bool restart_arg(const Invoke& call) {
        const json::value* v = call.arg("restartAfterInstall");
        if (!v || v->is_null()) return true;
        if (!v->is_bool()) throw ArgumentError("invalid type for argument `restartAfterInstall`: expected a boolean");
        return v->get_bool();
    }

    static void download_and_install(State& s, const Invoke& call) {
        auto res = resource<UpdateResource>(s, rid_arg(call, "rid"));
        // Read before the download, so a bad value fails at once and not after the whole package
        // was fetched.
        bool restart = restart_arg(call);
        auto bytes = fetch(s, call, res->update);
        install_bytes(s, call, bytes, restart);
    }

    static void download(State& s, const Invoke& call) {
        auto res = resource<UpdateResource>(s, rid_arg(call, "rid"));
        auto bytes = fetch(s, call, res->update);
        // The bytes stay in memory as long as this resource exists; the page gets only the id.
        auto rid = s.app->resources().add(std::make_shared<BytesResource>(res->update, std::move(bytes)));
        call.resolve(Body(json::value(rid)));
    }

    static void install(State& s, const Invoke& call) {
        // The page passes the two ids separately and could pair bytes with a different update.
        // This command reads no restart argument and asks for a restart each time.
        auto update = resource<UpdateResource>(s, rid_arg(call, "updateRid"));
        auto bytes = resource<BytesResource>(s, rid_arg(call, "bytesRid"));
        // The bytes were checked when downloaded; check them again against the
        // update they are installed for.
        verify_package(s.settings, update->update, bytes->bytes);
        install_bytes(s, call, bytes->bytes, true);
    }

    std::shared_ptr<State> state_;
};

}  // namespace

Settings settings_from_config(const host::AppConfig& config) {
    Settings s;
    auto built = lines(build::kEndpoints);
    // Built-in values win over the configuration, and each is decided on its own, so built-in
    // endpoints can go with a configured key.
    s.endpoints = built.empty() ? config.updater.endpoints : built;
    std::string pubkey = build::kPubkey;
    s.pubkey = pubkey.empty() ? config.updater.pubkey : pubkey;
    s.current_version = config.version;
    const auto& mode = config.updater.windows_install_mode;
    // Text other than these two modes, a misspelt one included, gives Passive.
    s.install_mode = mode == "quiet"     ? InstallMode::Quiet
                     : mode == "basicUi" ? InstallMode::Basic
                                         : InstallMode::Passive;
    s.installer_args = config.updater.windows_installer_args;
    s.allow_downgrades = config.updater.allow_downgrades;
    s.require_signed_version = config.updater.require_signed_version;
    return s;
}

std::unique_ptr<host::Plugin> make_plugin(Settings settings, std::shared_ptr<HttpClient> http) {
    return std::make_unique<UpdaterPlugin>(std::move(settings), std::move(http));
}

}  // namespace orv::updater

namespace orv::host {

// Joins the configuration with the curl client. The plugin works on its own Settings, so later
// changes to config do not reach it.
std::unique_ptr<Plugin> make_updater_plugin(const AppConfig& config) {
    // Certificates and host names are always verified; the insecure-transport
    // switches of the configuration are not honoured.
    std::shared_ptr<updater::HttpClient> http = updater::make_curl_client({updater::build::kExtraCaFile});
    return updater::make_plugin(updater::settings_from_config(config), std::move(http));
}

}  // namespace orv::host
