// Resolves config/ (application settings, capabilities, plugin permission
// manifests) into the C++ source of the compiled-in configuration.
//
//   orv-config-gen <config dir> <output .cpp> [--updater-endpoint URL] [--updater-pubkey KEY]
#include <boost/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

json::value read_json(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::stringstream ss;
    ss << in.rdbuf();
    boost::system::error_code ec;
    auto v = json::parse(ss.str(), ec);
    if (ec) throw std::runtime_error(path.string() + ": " + ec.message());
    return v;
}

std::string hyphenate(std::string s) {
    std::replace(s.begin(), s.end(), '_', '-');
    return s;
}

struct Permission {
    std::string plugin;              // "window", "opener"
    std::vector<std::string> allow;  // commands
    std::vector<std::string> deny;
    json::array scope_allow, scope_deny;
};

struct Manifest {
    std::string prefix;                                    // "core:window", "opener", "core"
    std::string plugin;                                    // "window", "opener" (empty for the "core" sets)
    std::map<std::string, Permission> permissions;         // by short name
    std::map<std::string, std::vector<std::string>> sets;  // short name -> full identifiers
    std::set<std::string> scoped;                          // commands that take a scope (all when empty)
};

std::map<std::string, Manifest> load_manifests(const fs::path& dir) {
    std::map<std::string, Manifest> out;
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().extension() == ".json") files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        auto v = read_json(file).as_object();
        Manifest m;
        m.prefix = json::value_to<std::string>(v.at("prefix"));
        if (auto p = v.if_contains("plugin")) m.plugin = json::value_to<std::string>(*p);
        if (auto cmds = v.if_contains("commands"))
            for (const auto& c : cmds->as_array()) {
                std::string cmd = json::value_to<std::string>(c);
                Permission allow{m.plugin, {cmd}, {}, {}, {}};
                Permission deny{m.plugin, {}, {cmd}, {}, {}};
                m.permissions["allow-" + hyphenate(cmd)] = allow;
                m.permissions["deny-" + hyphenate(cmd)] = deny;
            }
        if (auto scoped = v.if_contains("scopedCommands"))
            for (const auto& c : scoped->as_array()) m.scoped.insert(json::value_to<std::string>(c));
        if (auto perms = v.if_contains("permissions"))
            for (const auto& [name, body] : perms->as_object()) {
                Permission p{m.plugin, {}, {}, {}, {}};
                const auto& o = body.as_object();
                if (auto c = o.if_contains("commands")) {
                    if (auto a = c->as_object().if_contains("allow"))
                        for (const auto& x : a->as_array()) p.allow.push_back(json::value_to<std::string>(x));
                    if (auto d = c->as_object().if_contains("deny"))
                        for (const auto& x : d->as_array()) p.deny.push_back(json::value_to<std::string>(x));
                }
                if (auto s = o.if_contains("scope")) {
                    if (auto a = s->as_object().if_contains("allow")) p.scope_allow = a->as_array();
                    if (auto d = s->as_object().if_contains("deny")) p.scope_deny = d->as_array();
                }
                m.permissions[std::string(name)] = p;
            }
        if (auto sets = v.if_contains("sets"))
            for (const auto& [name, list] : sets->as_object()) {
                std::vector<std::string> ids;
                for (const auto& x : list.as_array()) {
                    std::string id = json::value_to<std::string>(x);
                    if (id.find(':') == std::string::npos) id = m.prefix + ":" + id;  // short names are local
                    ids.push_back(id);
                }
                m.sets[std::string(name)] = ids;
            }
        if (out.count(m.prefix)) throw std::runtime_error("two manifests for " + m.prefix);
        out[m.prefix] = std::move(m);
    }
    return out;
}

// A single permission reached from a capability entry, with the entry's extra scope.
struct Reached {
    const Permission* permission;
    json::array extra_allow, extra_deny;
};

void expand(const std::map<std::string, Manifest>& manifests, const std::string& id, std::set<std::string>& seen,
            std::vector<const Permission*>& out) {
    auto colon = id.rfind(':');
    if (colon == std::string::npos) throw std::runtime_error("permission without plugin: " + id);
    const std::string prefix = id.substr(0, colon), name = id.substr(colon + 1);
    auto m = manifests.find(prefix);
    if (m == manifests.end()) throw std::runtime_error("unknown plugin in permission " + id);
    if (!seen.insert(id).second) return;
    if (auto set = m->second.sets.find(name); set != m->second.sets.end()) {
        for (const auto& member : set->second) expand(manifests, member, seen, out);
        return;
    }
    auto p = m->second.permissions.find(name);
    if (p == m->second.permissions.end()) throw std::runtime_error("unknown permission " + id);
    out.push_back(&p->second);
}

std::string raw_literal(const std::string& text) {
    const std::string delim = "ORVCFG";
    if (text.find(")" + delim + "\"") != std::string::npos) throw std::runtime_error("delimiter clash");
    return "R\"" + delim + "(" + text + ")" + delim + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc < 3) {
            std::cerr
                << "usage: orv-config-gen <config dir> <output.cpp> [--updater-endpoint URL] [--updater-pubkey KEY]\n";
            return 2;
        }
        const fs::path dir = argv[1];
        const fs::path out_path = argv[2];
        std::vector<std::string> endpoint_list;
        std::string pubkey;
        for (int i = 3; i + 1 < argc; i += 2) {
            std::string flag = argv[i];
            if (flag == "--updater-endpoint")
                endpoint_list.push_back(argv[i + 1]);
            else if (flag == "--updater-pubkey")
                pubkey = argv[i + 1];
            else
                throw std::runtime_error("unknown option " + flag);
        }

        auto app = read_json(dir / "app.json").as_object();
        auto manifests = load_manifests(dir / "permissions");

        // Capabilities named by the application, in that order.
        json::object allowed, denied;
        json::array scopes;
        std::map<std::string, std::set<std::string>> grant_windows;
        std::map<std::string, bool> grant_local;
        std::map<std::string, std::pair<json::array, json::array>> command_scope;
        std::map<std::string, std::set<std::string>> denied_windows;

        const auto& security = app.at("app").at("security").as_object();
        for (const auto& cap_name : security.at("capabilities").as_array()) {
            const std::string name = json::value_to<std::string>(cap_name);
            json::value cap_value;
            for (const auto& entry : fs::directory_iterator(dir / "capabilities")) {
                auto v = read_json(entry.path());
                if (v.at("identifier").as_string() == name) cap_value = v;
            }
            if (cap_value.is_null()) throw std::runtime_error("capability not found: " + name);
            const auto& cap = cap_value.as_object();
            if (auto r = cap.if_contains("remote"); r && !r->is_null())
                throw std::runtime_error("remote pages are not supported by this build's capabilities");
            const bool local = !cap.contains("local") || cap.at("local").as_bool();
            std::vector<std::string> windows;
            for (const auto& w : cap.at("windows").as_array()) windows.push_back(json::value_to<std::string>(w));

            // Expand every entry; scope-only permissions apply to their plugin's granted commands.
            std::vector<Reached> reached;
            for (const auto& entry : cap.at("permissions").as_array()) {
                std::string id;
                json::array extra_allow, extra_deny;
                if (entry.is_string()) {
                    id = json::value_to<std::string>(entry);
                } else {
                    const auto& o = entry.as_object();
                    id = json::value_to<std::string>(o.at("identifier"));
                    if (auto a = o.if_contains("allow")) extra_allow = a->as_array();
                    if (auto d = o.if_contains("deny")) extra_deny = d->as_array();
                }
                std::set<std::string> seen;
                std::vector<const Permission*> singles;
                expand(manifests, id, seen, singles);
                for (const Permission* p : singles) reached.push_back({p, extra_allow, extra_deny});
            }
            std::map<std::string, std::pair<json::array, json::array>> plugin_scope;  // scope-only permissions
            for (const auto& r : reached)
                if (r.permission->allow.empty() && r.permission->deny.empty()) {
                    auto& s = plugin_scope[r.permission->plugin];
                    for (const auto& v : r.permission->scope_allow) s.first.push_back(v);
                    for (const auto& v : r.permission->scope_deny) s.second.push_back(v);
                }
            for (const auto& r : reached) {
                for (const auto& cmd : r.permission->allow) {
                    const std::string key = "plugin:" + r.permission->plugin + "|" + cmd;
                    for (const auto& w : windows) grant_windows[key].insert(w);
                    grant_local[key] = local;
                    auto& s = command_scope[key];
                    for (const auto& v : r.permission->scope_allow) s.first.push_back(v);
                    for (const auto& v : r.permission->scope_deny) s.second.push_back(v);
                    for (const auto& v : r.extra_allow) s.first.push_back(v);
                    for (const auto& v : r.extra_deny) s.second.push_back(v);
                }
                for (const auto& cmd : r.permission->deny) {
                    const std::string key = "plugin:" + r.permission->plugin + "|" + cmd;
                    for (const auto& w : windows) denied_windows[key].insert(w);
                }
            }
            for (auto& [key, scope] : command_scope) {
                auto bar = key.find('|');
                std::string plugin = key.substr(7, bar - 7);
                std::string command = key.substr(bar + 1);
                const Manifest* manifest = nullptr;
                for (const auto& [prefix, m] : manifests)
                    if (m.plugin == plugin) manifest = &m;
                if (manifest && !manifest->scoped.empty() && !manifest->scoped.count(command)) continue;
                if (auto ps = plugin_scope.find(plugin); ps != plugin_scope.end()) {
                    // Add each plugin-wide value once.
                    for (const auto& v : ps->second.first)
                        if (std::find(scope.first.begin(), scope.first.end(), v) == scope.first.end())
                            scope.first.push_back(v);
                    for (const auto& v : ps->second.second)
                        if (std::find(scope.second.begin(), scope.second.end(), v) == scope.second.end())
                            scope.second.push_back(v);
                }
            }
        }

        for (const auto& [key, windows] : grant_windows) {
            json::array grants;
            json::value scope_id = nullptr;
            const auto& s = command_scope[key];
            if (!s.first.empty() || !s.second.empty()) {
                scope_id = static_cast<std::int64_t>(scopes.size());
                scopes.push_back(json::object{{"allow", s.first}, {"deny", s.second}});
            }
            for (const auto& w : windows)
                grants.push_back(json::object{
                    {"origin", grant_local[key] ? "local" : "remote"}, {"window", w}, {"scope", scope_id}});
            allowed[key] = grants;
        }
        for (const auto& [key, windows] : denied_windows) {
            json::array grants;
            for (const auto& w : windows)
                grants.push_back(json::object{{"origin", "local"}, {"window", w}, {"scope", nullptr}});
            denied[key] = grants;
        }
        json::object acl{{"allowed", allowed}, {"denied", denied}, {"scopes", scopes}};

        // Runtime settings of the application.
        json::object config;
        config["productName"] = app.at("productName");
        config["version"] = app.at("version");
        config["identifier"] = app.at("identifier");
        config["windows"] = app.at("app").at("windows");
        config["csp"] = security.contains("csp") ? security.at("csp") : json::value(nullptr);
        json::object updater = app.at("plugins").at("updater").as_object();
        json::array endpoints;
        for (const auto& e : endpoint_list)
            if (!e.empty()) endpoints.push_back(json::string(e));
        updater["endpoints"] = endpoints;
        updater["pubkey"] = pubkey;
        config["updater"] = updater;

        std::ostringstream src;
        src << "// Generated by orv-config-gen from config/; do not edit.\n"
            << "namespace orv::host::generated {\n"
            << "extern const char kAppConfigJson[];\n"
            << "extern const char kResolvedAclJson[];\n"
            << "const char kAppConfigJson[] = " << raw_literal(json::serialize(config)) << ";\n"
            << "const char kResolvedAclJson[] = " << raw_literal(json::serialize(acl)) << ";\n"
            << "}  // namespace orv::host::generated\n";
        fs::create_directories(out_path.parent_path());
        std::ofstream out(out_path, std::ios::binary);
        out << src.str();
        if (!out) throw std::runtime_error("cannot write " + out_path.string());
        std::cout << "resolved " << allowed.size() << " allowed commands\n";
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "orv-config-gen: " << e.what() << "\n";
        return 1;
    }
}
