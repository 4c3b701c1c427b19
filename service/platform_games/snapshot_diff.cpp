// Snapshots of publish pages and their differences.
#include "platform_games/snapshot_diff.hpp"

#include <map>
#include <set>

namespace orv::platform_games {

namespace {

// Reduces a captured publish page to a compact snapshot and lists the differences between two
// snapshots. Small readers turn missing or mistyped JSON into empty values, so the capture and the
// comparison can walk their input without checking each member. Fields are matched by key, servers
// by their path of names and shots by text, and the same path function builds the server key in
// both steps. A found change can also be turned round, with its before and after values swapped.
std::string str(const json::object& o, const char* k) {
    auto* v = o.if_contains(k);
    if (!v) return {};
    if (v->is_string()) return std::string(v->get_string());
    // Numbers become text, so an id captured as 12 in one snapshot and as "12" in the other
    // compares equal.
    if (v->is_int64()) return std::to_string(v->get_int64());
    if (v->is_uint64()) return std::to_string(v->get_uint64());
    return {};
}

const json::array& arr(const json::object& o, const char* k) {
    // Static, because the function returns a reference that must outlive the call; a missing array
    // then simply gives a loop with no rounds.
    static const json::array empty;
    auto* v = o.if_contains(k);
    return v && v->is_array() ? v->get_array() : empty;
}

// Merges the names that pages use for the same kind of control, so a page that moves from select
// to radio gives no control change. An unknown name passes through as it is.
std::string snapshot_control(const std::string& c) {
    if (c == "select" || c == "radio" || c == "single") return "single";
    if (c == "checkbox" || c == "multi") return "multi";
    if (c == "textarea" || c == "text") return "text";
    if (c.empty()) return "input";
    return c;
}

// Keeps the page order, since diff_snapshots uses the positions to recognise a renamed option.
std::vector<std::string> option_texts(const json::object& field) {
    std::vector<std::string> out;
    for (auto& o : arr(field, "options"))
        if (o.is_object()) out.push_back(str(o.get_object(), "text"));
    return out;
}

}  // namespace

// Joins the names from the root down, so a server "S1" under "East" has the key "East/S1". It
// identifies the server in snapshots and diffs, so changing the separator would break matches with
// keys already stored.
std::string path_key(const json::array& path) {
    std::string out;
    for (auto& p : path) {
        if (!out.empty()) out += "/";
        if (p.is_string()) out += std::string(p.get_string());
    }
    return out;
}

std::string path_label(const json::array& path) {
    std::string out;
    for (auto& p : path) {
        if (!out.empty()) out += " / ";
        if (p.is_string()) out += std::string(p.get_string());
    }
    return out;
}

// Expects the names that snapshot_control gives, not those of the page: a page's "textarea" is
// "text" in the snapshot and "textarea" again here, while "input" becomes "text". Anything not
// listed falls back to "text".
std::string catalogue_control(std::string_view c) {
    if (c == "input") return "text";
    if (c == "text") return "textarea";
    if (c == "single") return "select";
    if (c == "multi") return "multi_select";
    if (c == "image") return "image";
    return "text";
}

json::object snapshot_of(const json::object& pc) {
    json::array fields;
    for (auto& fv : arr(pc, "fields")) {
        if (!fv.is_object()) continue;
        auto& f = fv.get_object();
        json::array options;
        for (auto& ov : arr(f, "options"))
            if (ov.is_object()) {
                std::string text = str(ov.get_object(), "label");
                // An option without a label is known by its value, so it can still be told apart
                // in a diff.
                if (text.empty()) text = str(ov.get_object(), "value");
                options.push_back(json::object{{"text", text}});
            }
        json::array modes;
        for (auto& m : arr(f, "modes"))
            if (m.is_string()) modes.push_back(m);
        // Just a JSON true counts as required; a missing member, a string or a number gives false.
        auto* req = f.if_contains("required");
        fields.push_back(json::object{{"key", str(f, "key")},
                                      {"label", str(f, "label")},
                                      {"required", req && req->is_bool() && req->get_bool()},
                                      {"control", snapshot_control(str(f, "control"))},
                                      {"options", std::move(options)},
                                      {"modes", std::move(modes)}});
    }
    json::array servers;
    // Shared by the walks of all combos, so a server path that shows up under several of them is
    // stored once, with the id seen first.
    std::set<std::string> seen;
    std::function<void(const json::array&, const json::array&)> walk = [&](const json::array& nodes,
                                                                           const json::array& parent) {
        for (auto& nv : nodes) {
            if (!nv.is_object()) continue;
            auto& n = nv.get_object();
            // Each node extends its own copy of the parent's path, so siblings do not see each
            // other's names.
            json::array path = parent;
            path.push_back(json::string(str(n, "name")));
            std::string key = path_key(path);
            if (seen.insert(key).second)
                servers.push_back(json::object{{"id", str(n, "id")}, {"label", str(n, "name")}, {"path", path}});
            // Children are walked even when the node itself was a repeat: if a second combo lists
            // "East" again with a new child "S2", "East/S2" is still added.
            walk(arr(n, "children"), path);
        }
    };
    for (auto& combo : arr(pc, "servers"))
        if (combo.is_object()) walk(arr(combo.get_object(), "servers"), json::array{});
    json::array shots;
    for (auto& s : arr(pc, "shots"))
        if (s.is_object()) shots.push_back(json::object{{"text", str(s.get_object(), "label")}});
    json::array account_types;
    for (auto& sv : arr(pc, "selectors"))
        if (sv.is_object() && str(sv.get_object(), "key") == "accountType")
            for (auto& ov : arr(sv.get_object(), "options"))
                if (ov.is_object())
                    account_types.push_back(json::object{{"value", str(ov.get_object(), "value")},
                                                         {"label", str(ov.get_object(), "label")}});
    json::array errors;
    for (auto& e : arr(pc, "errors"))
        if (e.is_object()) errors.push_back(e);
    auto* combos = pc.if_contains("combos");
    auto* truncated = pc.if_contains("truncated");
    return {{"fields", std::move(fields)},
            {"servers", std::move(servers)},
            {"shots", std::move(shots)},
            {"combos", combos && combos->is_number() ? combos->to_number<std::int64_t>() : 0},
            {"truncated", truncated && truncated->is_bool() && truncated->get_bool()},
            {"errors", std::move(errors)},
            {"accountTypes", std::move(account_types)}};
}

// Reports field changes first, then servers, then shots. Required flags, modes, account types,
// combos, truncated and errors are stored in a snapshot but not compared here.
std::vector<Change> diff_snapshots(const json::object& before, const json::object& after) {
    std::vector<Change> out;
    // fields by key
    std::map<std::string, const json::object*> old_fields;
    // The map points into before and copies nothing; if a key occurs twice, the last field wins.
    for (auto& f : arr(before, "fields"))
        if (f.is_object()) old_fields[str(f.get_object(), "key")] = &f.get_object();
    std::set<std::string> new_keys;
    for (auto& fv : arr(after, "fields")) {
        if (!fv.is_object()) continue;
        auto& f = fv.get_object();
        std::string key = str(f, "key"), label = str(f, "label");
        new_keys.insert(key);
        auto it = old_fields.find(key);
        if (it == old_fields.end()) {
            out.push_back({"field-added", key, label, "", label});
            // A new field gives one change, without a separate one for each of its options.
            continue;
        }
        auto& o = *it->second;
        if (str(o, "label") != label) out.push_back({"field-renamed", key, label, str(o, "label"), label});
        if (str(o, "control") != str(f, "control"))
            out.push_back({"field-control-changed", key, label, str(o, "control"), str(f, "control")});
        auto was = option_texts(o), now = option_texts(f);
        // Sets decide whether a text is still there, so a mere reordering of options gives no
        // change; the positions are kept for the rename test below.
        std::set<std::string> was_set(was.begin(), was.end()), now_set(now.begin(), now.end());
        std::vector<std::pair<std::size_t, std::string>> removed, added;
        for (std::size_t i = 0; i < was.size(); ++i)
            if (!now_set.count(was[i])) removed.emplace_back(i, was[i]);
        for (std::size_t i = 0; i < now.size(); ++i)
            if (!was_set.count(now[i])) added.emplace_back(i, now[i]);
        // One text gone and one new at the same position is taken as a rename: A, B, C to A, X, C
        // gives B renamed to X. With A, B, C to X, A, C the positions are 1 and 0, so an addition
        // and a removal are reported.
        if (removed.size() == 1 && added.size() == 1 && removed[0].first == added[0].first) {
            out.push_back({"option-renamed", key, label, removed[0].second, added[0].second});
            continue;
        }
        for (auto& [i, t] : added) out.push_back({"option-added", key, label, "", t});
        for (auto& [i, t] : removed) out.push_back({"option-removed", key, label, t, ""});
    }
    for (auto& fv : arr(before, "fields")) {
        if (!fv.is_object()) continue;
        auto& f = fv.get_object();
        if (!new_keys.count(str(f, "key")))
            out.push_back({"field-removed", str(f, "key"), str(f, "label"), str(f, "label"), ""});
    }
    // servers by path
    std::map<std::string, std::string> old_servers;
    // The path is the identity, so a server that is renamed or moved shows up as one added and one
    // removed; the id is compared just when the path is the same.
    for (auto& s : arr(before, "servers"))
        if (s.is_object()) old_servers[path_key(arr(s.get_object(), "path"))] = str(s.get_object(), "id");
    std::set<std::string> new_paths;
    for (auto& sv : arr(after, "servers")) {
        if (!sv.is_object()) continue;
        auto& s = sv.get_object();
        std::string key = path_key(arr(s, "path")), label = path_label(arr(s, "path")), id = str(s, "id");
        new_paths.insert(key);
        auto it = old_servers.find(key);
        if (it == old_servers.end())
            out.push_back({"server-added", key, label, "", id});
        else if (it->second != id)
            out.push_back({"server-id-changed", key, label, it->second, id});
    }
    for (auto& sv : arr(before, "servers")) {
        if (!sv.is_object()) continue;
        auto& s = sv.get_object();
        std::string key = path_key(arr(s, "path"));
        if (!new_paths.count(key)) out.push_back({"server-removed", key, path_label(arr(s, "path")), str(s, "id"), ""});
    }
    // shots by text
    std::set<std::string> old_shots, new_shots;
    for (auto& s : arr(before, "shots"))
        if (s.is_object()) old_shots.insert(str(s.get_object(), "text"));
    for (auto& s : arr(after, "shots"))
        if (s.is_object()) {
            std::string t = str(s.get_object(), "text");
            new_shots.insert(t);
            if (!old_shots.count(t)) out.push_back({"shot-added", "", "", "", t});
        }
    // Shots have nothing but their text to match on, so an edited text gives an addition and a
    // removal.
    for (auto& t : old_shots)
        if (!new_shots.count(t)) out.push_back({"shot-removed", "", "", t, ""});
    return out;
}

// Swaps the two values and, for additions and removals, the kind: "server-added" with "" and "7"
// becomes "server-removed" with "7" and "". Renames and changes of control or id are missing from
// the map because their kind reads the same both ways. Key and label stay as they were.
Change reversed(const Change& c) {
    static const std::map<std::string, std::string> kInverse{
        {"field-added", "field-removed"},   {"field-removed", "field-added"},   {"option-added", "option-removed"},
        {"option-removed", "option-added"}, {"server-added", "server-removed"}, {"server-removed", "server-added"},
        {"shot-added", "shot-removed"},     {"shot-removed", "shot-added"}};
    Change r = c;
    if (auto it = kInverse.find(c.kind); it != kInverse.end()) r.kind = it->second;
    r.before = c.after;
    r.after = c.before;
    return r;
}

}  // namespace orv::platform_games
