/*
 * Turns the JSON texts compiled into the program into the typed context the host starts from. The
 * settings go through parse_app_config and the capability table through Acl::from_json;
 * build_app_context then joins both with the asset table and checks that each configured window
 * has its page. The small readers at the top replace a missing or mistyped value with a fallback,
 * while a wrong overall structure or a missing identity field throws.
 */
#include "lib/context.hpp"

#include <stdexcept>

namespace orv::host {
namespace generated {
// extern is needed because a const array at namespace scope otherwise has internal linkage. The
// definitions must be zero-terminated, since the parser gets them as plain C strings.
extern const char kAppConfigJson[];
extern const char kResolvedAclJson[];
}  // namespace generated

namespace {

// A missing key and a value of the wrong type both give the fallback, but an empty string that is
// present is returned as it is.
std::string str(const boost::json::object& o, std::string_view key, std::string fallback = {}) {
    auto v = o.if_contains(key);
    return (v && v->is_string()) ? std::string(v->get_string()) : fallback;
}
bool flag(const boost::json::object& o, std::string_view key, bool fallback) {
    auto v = o.if_contains(key);
    return (v && v->is_bool()) ? v->get_bool() : fallback;
}
double number(const boost::json::object& o, std::string_view key, double fallback) {
    auto v = o.if_contains(key);
    return (v && v->is_number()) ? v->to_number<double>() : fallback;
}
std::vector<std::string> strings(const boost::json::object& o, std::string_view key) {
    std::vector<std::string> out;
    if (auto v = o.if_contains(key); v && v->is_array())
        for (const auto& s : v->get_array())
            if (s.is_string()) out.emplace_back(s.get_string());
    return out;
}

}  // namespace

AppConfig parse_app_config(const boost::json::value& value) {
    const auto& o = value.as_object();
    AppConfig c;
    c.product_name = str(o, "productName");
    c.version = str(o, "version");
    c.identifier = str(o, "identifier");
    // These three are read without a fallback, so a missing, mistyped or empty one arrives here as
    // an empty string and stops the start.
    if (c.product_name.empty() || c.version.empty() || c.identifier.empty())
        throw std::runtime_error("configuration lacks productName, version or identifier");
    if (auto csp = o.if_contains("csp"); csp && csp->is_string()) c.csp = std::string(csp->get_string());
    // at and as_array throw when "windows" is absent or not an array; an empty array is accepted
    // and gives no windows.
    for (const auto& w : o.at("windows").as_array()) {
        const auto& wo = w.as_object();
        WindowConfig win;
        win.label = str(wo, "label", "main");
        win.url = str(wo, "url", "index.html");
        win.title = str(wo, "title", c.product_name);
        win.width = number(wo, "width", 800);
        win.height = number(wo, "height", 600);
        // The fallbacks here replace the initializers of WindowConfig and partly differ from them:
        // a window without "visible" gets true, although the struct alone starts with false.
        win.center = flag(wo, "center", false);
        win.visible = flag(wo, "visible", true);
        win.resizable = flag(wo, "resizable", true);
        win.maximizable = flag(wo, "maximizable", true);
        win.minimizable = flag(wo, "minimizable", true);
        win.closable = flag(wo, "closable", true);
        win.decorations = flag(wo, "decorations", true);
        win.focus = flag(wo, "focus", true);
        c.windows.push_back(std::move(win));
    }
    // Without an updater object the defaults of the struct stay: no endpoints, install mode
    // "passive" and all flags false.
    if (auto u = o.if_contains("updater"); u && u->is_object()) {
        const auto& uo = u->get_object();
        c.updater.endpoints = strings(uo, "endpoints");
        c.updater.pubkey = str(uo, "pubkey");
        if (auto w = uo.if_contains("windows"); w && w->is_object()) {
            c.updater.windows_install_mode = str(w->get_object(), "installMode", "passive");
            c.updater.windows_installer_args = strings(w->get_object(), "installerArgs");
        }
        c.updater.dangerous_insecure_transport = flag(uo, "dangerousInsecureTransportProtocol", false);
        c.updater.dangerous_accept_invalid_certs = flag(uo, "dangerousAcceptInvalidCerts", false);
        c.updater.dangerous_accept_invalid_hostnames = flag(uo, "dangerousAcceptInvalidHostnames", false);
        c.updater.require_signed_version = flag(uo, "requireSignedVersion", false);
        c.updater.allow_downgrades = flag(uo, "allowDowngrades", false);
    }
    return c;
}

AppConfig compiled_app_config() { return parse_app_config(boost::json::parse(generated::kAppConfigJson)); }
Acl compiled_acl() { return Acl::from_json(boost::json::parse(generated::kResolvedAclJson)); }

AppContext build_app_context(const AssetTable& assets) {
    AppContext ctx;
    ctx.config = compiled_app_config();
    ctx.package = {ctx.config.product_name, ctx.config.version};
    ctx.acl = std::make_shared<const Acl>(compiled_acl());
    // Only the address is kept, so the table must outlive the context.
    ctx.assets = &assets;
    for (const auto& w : ctx.config.windows) {
        // The window address is expected without a leading slash: index.html becomes /index.html,
        // the form used by the table. Throwing here stops the start before a window without a page
        // can be created.
        std::string page = "/" + w.url;
        if (!assets.find(page))
            throw std::runtime_error("the asset table has no start page " + page + " for window " + w.label +
                                     " (was the interface built into dist/?)");
    }
    return ctx;
}

}  // namespace orv::host
