// Catalogue records read once per catalogue version and shared by every request.
#include "accounts/account_store.hpp"

#include "catalog/catalog.hpp"

#include <mutex>

namespace orv::accounts {

// Holds what has been read for one catalogue version. The four maps fill on demand through
// shared_lookup, guarded by mu. Each CatalogCache keeps a shared_ptr to its snapshot, so pointers
// returned by game() or server() live at least as long as that cache object, even after a newer
// version has replaced the snapshot.
struct CatalogCache::Shared {
    long long version = 0;
    std::mutex mu;
    // std::map nodes never move: the pointers and references handed out stay valid.
    std::map<std::string, std::optional<json::object>> games, servers;
    std::map<std::string, json::object> forms;
    std::map<std::string, std::map<std::string, AttributeDef>> defs;
};

namespace {
// Guards only the shared_catalog pointer. The maps inside have their own mutex, so a slow lookup
// does not hold up requests that are just picking their snapshot.
std::mutex shared_catalog_mu;
std::shared_ptr<CatalogCache::Shared> shared_catalog;

// Looks `key` up in `table`; on a miss reads it (outside the lock) and keeps the
// first value stored.
template <class Map, class Read>
const typename Map::mapped_type& shared_lookup(std::mutex& mu, Map& table, const std::string& key, Read read) {
    {
        // The lock ends with this block because the reader may come back here: definitions() calls
        // form() from inside its reader, and both use the same non-recursive mutex. Holding it
        // across read() would deadlock.
        std::lock_guard lock(mu);
        if (auto it = table.find(key); it != table.end()) return it->second;
    }
    auto value = read();
    std::lock_guard lock(mu);
    // Two threads can miss the same key and both read it. emplace leaves an existing entry alone,
    // so the later value is dropped and both get a reference to the same stored one. If read()
    // throws, nothing is stored and the next call tries again.
    return table.emplace(key, std::move(value)).first->second;
}
}  // namespace

CatalogCache::CatalogCache(svc::Tx& tx) : tx_(tx) {
    // The version is read before any record: records may be newer than their
    // version, never older, and the next version starts afresh.
    const long long version = catalog::catalog_version(tx);
    std::lock_guard lock(shared_catalog_mu);
    // Any difference in version replaces the snapshot. A request that started on version 7 keeps
    // that snapshot through its own shared_ptr while later ones fill version 8.
    if (!shared_catalog || shared_catalog->version != version) {
        shared_catalog = std::make_shared<Shared>();
        shared_catalog->version = version;
    }
    shared_ = shared_catalog;
}

const json::object* CatalogCache::game(const std::string& id) {
    // An unknown id is stored as an empty optional, so repeated lookups of a missing game cost one
    // read per snapshot. An empty id never reaches the catalogue.
    const auto& g = shared_lookup(shared_->mu, shared_->games, id, [&]() -> std::optional<json::object> {
        return id.empty() ? std::nullopt : catalog::find_game(tx_, id);
    });
    return g ? &*g : nullptr;
}

const json::object* CatalogCache::server(const std::string& id) {
    const auto& sv = shared_lookup(shared_->mu, shared_->servers, id, [&]() -> std::optional<json::object> {
        return id.empty() ? std::nullopt : catalog::find_server(tx_, id);
    });
    return sv ? &*sv : nullptr;
}

// Builds "parent / name" from one level of parent only. An unknown id comes back unchanged, so the
// caller still has something to show.
std::string CatalogCache::server_path(const std::string& id) {
    const json::object* s = server(id);
    if (!s) return id;
    std::string name = str_of(*s, "name");
    const std::string parent = str_of(*s, "parentId");
    // A server naming itself as parent is shown alone, as is one whose parent is missing or
    // belongs to another game.
    if (!parent.empty() && parent != id)
        if (const json::object* p = server(parent); p && str_of(*p, "gameId") == str_of(*s, "gameId"))
            return str_of(*p, "name") + " / " + name;
    return name;
}

std::string CatalogCache::account_type_name(const std::string& game_id, const std::string& code) {
    if (code.empty()) return {};
    if (const json::object* g = game(game_id))
        if (auto it = g->find("accountTypes"); it != g->end() && it->value().is_array())
            for (const auto& t : it->value().get_array())
                if (t.is_object() && str_of(t.get_object(), "code") == code) return str_of(t.get_object(), "name");
    // Reached when the game is unknown or has no such type: the raw code stands in for the name.
    return code;
}

const json::object& CatalogCache::form(const std::string& game_id) {
    return shared_lookup(shared_->mu, shared_->forms, game_id, [&] { return catalog::attribute_form(tx_, game_id); });
}

namespace {
std::map<std::string, AttributeDef> read_definitions(const json::object& f) {
    std::map<std::string, AttributeDef> out;
    std::map<std::string, bool> group_enabled;
    auto array_of = [&](const char* key) -> const json::array* {
        auto a = f.find(key);
        return a != f.end() && a->value().is_array() ? &a->value().get_array() : nullptr;
    };
    // Groups are read before definitions because each definition copies its group's enabled state.
    if (auto* groups = array_of("groups"))
        for (const auto& g : *groups)
            if (g.is_object()) group_enabled[str_of(g.get_object(), "id")] = bool_of(g.get_object(), "enabled", true);
    if (auto* defs = array_of("definitions"))
        for (const auto& dv : *defs) {
            if (!dv.is_object()) continue;
            const auto& d = dv.get_object();
            AttributeDef def;
            def.id = str_of(d, "id");
            def.label = str_of(d, "label");
            def.value_type = str_of(d, "valueType");
            def.enabled = bool_of(d, "enabled", true);
            const std::string group = str_of(d, "groupId");
            // Only a listed group that is disabled switches the attribute off; no group, or one
            // the form does not list, counts as enabled.
            def.group_enabled = group.empty() || group_enabled.count(group) == 0 || group_enabled[group];
            def.required_on_intake = bool_of(d, "requiredOnIntake", false);
            def.is_public = bool_of(d, "isPublic", false);
            def.unit = str_of(d, "unit");
            if (auto r = d.find("rules"); r != d.end() && r->value().is_object()) {
                const auto& rules = r->value().get_object();
                def.min = num_of(rules, "min");
                def.max = num_of(rules, "max");
                def.integer = bool_of(rules, "integer", false);
                if (auto n = num_of(rules, "minLength")) def.min_length = static_cast<std::int64_t>(*n);
                if (auto n = num_of(rules, "maxLength")) def.max_length = static_cast<std::int64_t>(*n);
            }
            // With duplicate ids the first definition stays.
            out.emplace(def.id, std::move(def));
        }
    // Options come last since they attach to definitions already in the result; one naming an
    // unknown attribute is skipped.
    if (auto* opts = array_of("options"))
        for (const auto& ov : *opts) {
            if (!ov.is_object()) continue;
            const auto& o = ov.get_object();
            auto d = out.find(str_of(o, "attributeId"));
            if (d != out.end()) d->second.options.push_back({str_of(o, "id"), bool_of(o, "enabled", true)});
        }
    return out;
}
}  // namespace

const std::map<std::string, AttributeDef>& CatalogCache::definitions(const std::string& game_id) {
    return shared_lookup(shared_->mu, shared_->defs, game_id, [&] { return read_definitions(form(game_id)); });
}

}  // namespace orv::accounts
