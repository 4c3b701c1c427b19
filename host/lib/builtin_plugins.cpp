/*
 * Answers page commands about the system, the process, the application and its resources, and
 * opens addresses. Each class compares the command name in an Invoke and answers through resolve
 * or reject; returning false hands an unknown name back to the dispatcher, which rejects it as not
 * found. Missing or mistyped arguments are thrown as std::runtime_error, which the dispatcher also
 * turns into a rejection. Plugins that keep an AppHandle pointer need initialize before their
 * first invoke. The classes are private here and are reached through the make functions at the
 * end.
 */
#include "lib/builtin_plugins.hpp"

#include <filesystem>

#include "lib/acl.hpp"
#include "lib/config.hpp"

namespace orv::host {
namespace {

// Gives the text as a quoted JSON literal, which also works as a JavaScript string.
// OsPlugin::page_script relies on the escaping: a line feed must become an escape sequence,
// because a raw one inside a quoted string is a syntax error.
std::string json_string(std::string_view s) {
    return boost::json::serialize(boost::json::value(boost::json::string(s)));
}

// Only a null pointer from arg counts as missing; checking the type of the value is left to the
// caller.
const boost::json::value& required(const Invoke& call, std::string_view name) {
    const boost::json::value* v = call.arg(name);
    if (!v)
        throw std::runtime_error("invalid args `" + std::string(name) + "` for command `" + call.command() +
                                 "`: command " + call.command() + " missing required key " + std::string(name));
    return *v;
}

// Adds the type check to required: a number or an object throws and is not converted to text.
std::string required_string(const Invoke& call, std::string_view name) {
    const auto& v = required(call, name);
    if (!v.is_string())
        throw std::runtime_error("invalid args `" + std::string(name) + "` for command `" + call.command() +
                                 "`: expected a string");
    return std::string(v.get_string());
}

// ---- os ---------------------------------------------------------------------------

class OsPlugin final : public Plugin {
public:
    // The facts are read once here and shared by invoke and page_script, so both report the same
    // values.
    explicit OsPlugin(platform::System system) : info_(platform::os_info(system)) {}
    std::string name() const override { return "os"; }
    bool invoke(Invoke& call) override {
        const std::string& c = call.command();
        if (c == "platform")
            call.resolve(boost::json::value(info_.platform));
        else if (c == "os_type")
            call.resolve(boost::json::value(info_.os_type));
        else if (c == "family")
            call.resolve(boost::json::value(info_.family));
        else if (c == "arch")
            call.resolve(boost::json::value(info_.arch));
        else if (c == "exe_extension")
            call.resolve(boost::json::value(info_.exe_extension));
        else if (c == "version")
            call.resolve(boost::json::value(info_.version));
        else if (c == "locale") {
            // Locale and host name are asked for on each call, unlike the stored facts. An unknown
            // locale is answered with null, not with an error.
            auto tag = platform::current_locale();
            call.resolve(tag ? boost::json::value(*tag) : boost::json::value(nullptr));
        } else if (c == "hostname")
            call.resolve(boost::json::value(platform::hostname()));
        else
            return false;
        return true;
    }
    // Defines a frozen, read-only global, so page code can read these facts without sending a
    // command. The values pass through json_string because they are pasted into source text.
    std::string page_script() const override {
        return "Object.defineProperty(window, '__HOST_OS_INTERNALS__', { value: Object.freeze({ eol: " +
               json_string(info_.eol) + ", os_type: " + json_string(info_.os_type) +
               ", platform: " + json_string(info_.platform) + ", family: " + json_string(info_.family) +
               ", version: " + json_string(info_.version) + ", arch: " + json_string(info_.arch) +
               ", exe_extension: " + json_string(info_.exe_extension) +
               " }), writable: false, configurable: false });\n";
    }

private:
    platform::OsInfo info_;
};

// ---- process ------------------------------------------------------------------------

class ProcessPlugin final : public Plugin {
public:
    std::string name() const override { return "process"; }
    void initialize(AppHandle& app) override { app_ = &app; }
    bool invoke(Invoke& call) override {
        if (call.command() == "restart") {
            // The new process is started before this one exits: if the start fails, the page gets
            // the reason and the running program stays up.
            std::string error = platform::spawn_detached(app_->executable_path(), app_->args());
            if (!error.empty()) {
                call.reject(error);
                return true;
            }
            app_->exit(0);
        }
        if (call.command() == "exit") {
            const auto& code = required(call, "code");
            // Only a value held as a signed 64-bit integer passes, so a parsed 3 is accepted while
            // 3.0 or a quoted 3 throws.
            if (!code.is_int64())
                throw std::runtime_error("invalid args `code` for command `exit`: expected an integer");
            app_->exit(static_cast<int>(code.get_int64()));
        }
        return false;
    }

private:
    AppHandle* app_ = nullptr;
};

// ---- opener -------------------------------------------------------------------------

class OpenerPlugin final : public Plugin {
public:
    explicit OpenerPlugin(UrlLauncher launcher) : launcher_(std::move(launcher)) {}
    std::string name() const override { return "opener"; }
    bool invoke(Invoke& call) override {
        if (call.command() == "open_url") {
            const std::string url = required_string(call, "url");
            std::optional<std::string> with;
            // An absent value and an explicit null mean the same: no program was named, and the
            // launcher gets nullopt.
            if (const auto* w = call.arg("with"); w && !w->is_null()) {
                if (!w->is_string())
                    throw std::runtime_error("invalid args `with` for command `open_url`: expected a string");
                with = std::string(w->get_string());
            }
            // The scope has to be checked before launcher_ runs, since nothing after this point
            // looks at the address again. A refusal still returns true because the command itself
            // is known.
            if (!url_in_scope(call.scope(), url)) {
                call.reject("Not allowed to open url " + url);
                return true;
            }
            std::string error = launcher_(url, with);
            if (error.empty())
                call.resolve();
            else
                call.reject(error);
            return true;
        }
        if (call.command() == "reveal_item_in_dir") {
            const auto& paths = required(call, "paths");
            if (!paths.is_array())
                throw std::runtime_error("invalid args `paths` for command `reveal_item_in_dir`: expected a list");
            // Items are handled in order and the first bad one ends the call, so folders already
            // opened for earlier items stay open. An empty list opens nothing and resolves.
            for (const auto& p : paths.get_array()) {
                if (!p.is_string()) throw std::runtime_error("invalid args `paths`: expected a list of paths");
                std::filesystem::path path(std::string(p.get_string()));
                std::error_code ec;
                // The error_code overload keeps exists from throwing on a file system error; such
                // a path counts as not existing. A relative path is refused, as its meaning would
                // depend on the working directory.
                if (!path.is_absolute() || !std::filesystem::exists(path, ec)) {
                    call.reject("path does not exist: " + path.string());
                    return true;
                }
                std::string error = launcher_("file://" + path.parent_path().string(), std::nullopt);
                if (!error.empty()) {
                    call.reject(error);
                    return true;
                }
            }
            call.resolve();
            return true;
        }
        return false;
    }

private:
    UrlLauncher launcher_;
};

// ---- app ----------------------------------------------------------------------------

class AppPlugin final : public Plugin {
public:
    explicit AppPlugin(std::string framework_version) : framework_version_(std::move(framework_version)) {}
    std::string name() const override { return "app"; }
    void initialize(AppHandle& app) override { app_ = &app; }
    bool invoke(Invoke& call) override {
        // Reads through app_, so initialize must have set it. The framework version comes from the
        // constructor instead, because AppConfig does not hold it.
        const auto& config = app_->config();
        const std::string& c = call.command();
        if (c == "version")
            call.resolve(boost::json::value(config.version));
        else if (c == "name")
            call.resolve(boost::json::value(config.product_name));
        else if (c == "identifier")
            call.resolve(boost::json::value(config.identifier));
        else if (c == "framework_version")
            call.resolve(boost::json::value(framework_version_));
        else if (c == "bundle_type")
            call.resolve(boost::json::value(nullptr));
        else if (c == "supports_multiple_windows")
            call.resolve(boost::json::value(false));
        else
            return false;
        return true;
    }

private:
    AppHandle* app_ = nullptr;
    std::string framework_version_;
};

// ---- resources ----------------------------------------------------------------------

class ResourcesPlugin final : public Plugin {
public:
    std::string name() const override { return "resources"; }
    void initialize(AppHandle& app) override { app_ = &app; }
    bool invoke(Invoke& call) override {
        if (call.command() != "close") return false;
        const auto& rid = required(call, "rid");
        if (!rid.is_number()) throw std::runtime_error("invalid args `rid` for command `close`: expected a number");
        // to_number throws for a number that is not an exact 64-bit integer, such as 1.5, and the
        // dispatcher rejects the call with that error.
        auto id = rid.to_number<std::int64_t>();
        // The range is tested before the cast, which would otherwise wrap: 4294967296 would become
        // 0 and could close an unrelated resource. An id that close does not accept gets the same
        // rejection as one out of range.
        if (id < 0 || id > 0xFFFFFFFFll || !app_->resources().close(static_cast<std::uint32_t>(id)))
            call.reject("resource id " + std::to_string(id) + " is invalid");
        else
            call.resolve();
        return true;
    }

private:
    AppHandle* app_ = nullptr;
};

}  // namespace

// A deny match wins over any allow match, and an empty allow list refuses every address. Entries
// that are not objects with a string under "url" are skipped in both lists.
bool url_in_scope(const CommandScope& scope, std::string_view url) {
    auto matches = [&](const std::vector<boost::json::value>& list) {
        for (const auto& v : list) {
            const boost::json::value* pattern = v.is_object() ? v.get_object().if_contains("url") : nullptr;
            if (pattern && pattern->is_string() && glob_match(pattern->get_string(), url)) return true;
        }
        return false;
    };
    return matches(scope.allow) && !matches(scope.deny);
}

UrlLauncher system_url_launcher() {
    return [](const std::string& url, const std::optional<std::string>& program) -> std::string {
        if (program) {
            // The address is passed to a named program as its single argument. A name that cannot
            // be found is an error and does not fall back to the default handler.
            auto path = platform::find_program(*program);
            if (!path) return "unknown program " + *program;
            return platform::spawn_detached(*path, {url});
        }
        return platform::open_with_default_handler(url);
    };
}

std::unique_ptr<Plugin> make_os_plugin(platform::System system) { return std::make_unique<OsPlugin>(system); }
std::unique_ptr<Plugin> make_process_plugin() { return std::make_unique<ProcessPlugin>(); }
std::unique_ptr<Plugin> make_opener_plugin(UrlLauncher launcher) {
    return std::make_unique<OpenerPlugin>(std::move(launcher));
}
std::unique_ptr<Plugin> make_app_plugin(std::string framework_version) {
    return std::make_unique<AppPlugin>(std::move(framework_version));
}
std::unique_ptr<Plugin> make_resources_plugin() { return std::make_unique<ResourcesPlugin>(); }

}  // namespace orv::host
