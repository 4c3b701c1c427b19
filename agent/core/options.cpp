/*
 * Builds one Options value from the environment and the command line. Environment values are read
 * first and the arguments are applied over them, so a flag wins over its variable. Lookups go
 * through the EnvLookup passed in, and a variable that is set but empty counts as unset. Nothing
 * is thrown for a bad argument: the first complaint is kept in error, parsing goes on to the end,
 * and the caller has to look at error before using the rest.
 */
#include "core/options.hpp"

#include <charconv>
#include <cstdlib>

namespace orv::agent {

namespace {
std::optional<std::string> nonempty(const EnvLookup& env, const char* name) {
    auto v = env(name);
    if (v && v->empty()) return std::nullopt;
    return v;
}

// The whole text must be the number: "8" gives 8, while "8x", " 8", "+8", "0", "33" and a value
// too big for an int give nullopt.
std::optional<int> parse_capacity(const std::string& text) {
    int n = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || p != text.data() + text.size() || n < 1 || n > 32) return std::nullopt;
    return n;
}
}  // namespace

EnvLookup process_env() {
    return [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (!v) return std::nullopt;
        // The text is copied because getenv's pointer may stop being valid once the environment
        // changes.
        return std::string(v);
    };
}

std::filesystem::path default_data_dir(const EnvLookup& env) {
    if (auto xdg = nonempty(env, "XDG_DATA_HOME")) return std::filesystem::path(*xdg) / "com.orv.agent";
    auto home = nonempty(env, "HOME");
    // With neither variable set the data goes below /tmp, so the result is still an absolute path.
    return std::filesystem::path(home ? *home : "/tmp") / ".local" / "share" / "com.orv.agent";
}

std::filesystem::path runtime_dir(const EnvLookup& env, const std::filesystem::path& data_dir) {
    if (auto run = nonempty(env, "XDG_RUNTIME_DIR")) return *run;
    return data_dir;
}

Options parse_options(const std::vector<std::string>& args, const EnvLookup& env) {
    Options o;
    o.service = nonempty(env, "ORV_SERVICE_ORIGIN").value_or(kDefaultService);
    if (auto d = nonempty(env, "ORV_AGENT_DATA"))
        o.data_dir = *d;
    else
        o.data_dir = default_data_dir(env);
    if (auto c = nonempty(env, "ORV_AGENT_CAPACITY")) {
        // A bad value in the variable is passed over and the default of 8 stays; the same text
        // after --capacity refuses the command line.
        if (auto n = parse_capacity(*c)) o.capacity = *n;
    }
    auto fail = [&](std::string why) {
        if (o.error.empty()) o.error = std::move(why);
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        std::string name = a, value;
        // Tells "--service=" (an empty value) from "--service" (the value is the next argument).
        bool has_value = false;
        if (a.rfind("--", 0) == 0) {
            if (auto eq = a.find('='); eq != std::string::npos) {
                name = a.substr(0, eq);
                value = a.substr(eq + 1);
                has_value = true;
            }
        }
        auto take = [&]() -> std::optional<std::string> {
            if (has_value) return value;
            // Advancing i here makes the loop skip the value, so "--data /x" is not followed by a
            // complaint about "/x".
            if (i + 1 < args.size()) return args[++i];
            fail(name + " 需要一个值");
            return std::nullopt;
        };
        if (name == "--service") {
            if (auto v = take()) o.service = *v;
        } else if (name == "--data") {
            if (auto v = take()) o.data_dir = *v;
        } else if (name == "--capacity") {
            if (auto v = take()) {
                if (auto n = parse_capacity(*v))
                    o.capacity = *n;
                else
                    fail("--capacity 只能是 1 到 32 的整数");
            }
        } else if (name == "--hidden") {
            o.hidden = true;
        } else if (name == "--register") {
            o.do_register = true;
        } else if (name == "--unregister") {
            o.do_unregister = true;
        } else if (name == "--automation") {
            o.automation = true;
        } else if (name == "--version") {
            // The whole argument is tested, as an address does not start with "--" and so was not
            // split at a "=" in its query.
            o.version = true;
        } else if (a.rfind(std::string(kScheme) + ":", 0) == 0) {
            o.address = a;
        } else {
            fail("未知参数 " + a);
        }
    }
    while (!o.service.empty() && o.service.back() == '/') o.service.pop_back();
    return o;
}

}  // namespace orv::agent
