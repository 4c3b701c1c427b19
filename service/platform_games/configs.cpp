// Configuration snapshots: what the two platforms' publish pages ask for, per
// enabled game, captured through the platform login machine. The first
// snapshot is a baseline that links fields and servers to the catalogue; later
// ones are compared with it. New options and changed server ids are taken over
// at once, every other change waits for the operator to import or ignore it.
// Importing only adds or follows what no administrator changed; it never deletes.
#include "catalog/catalog.hpp"
#include "channels/channels.hpp"
#include "core/internal.hpp"
#include "core/rows.hpp"
#include "platform_games/platform_games.hpp"
#include "platform_games/snapshot_diff.hpp"
#include "platforms/platforms.hpp"
#include "platforms/work.hpp"

#include <fmt/format.h>

#include <map>
#include <set>

namespace orv::platform_games {

namespace pa = platforms_area;
using svc::bad_request;
using svc::Ctx;
using svc::Reply;
using svc::Tx;

namespace {

// Stored as the result of a change that would be taken over at once but was found while the
// catalogue was locked. The row stays pending, so the operator sees why it is waiting, and a later
// import overwrites this text.
constexpr const char* kLockedHeld = "游戏目录已锁定，解锁后可导入";
// Name of the attribute group that receives every attribute created by a "field-added" import. The
// group is looked up or created only when such an import needs it.
constexpr const char* kPlatformGroup = "平台字段";

// Keeps empty parts: "a||b" gives three parts with an empty middle one, and an empty string gives
// one empty part. The callers that check for exactly four parts depend on this, since an empty
// piece of an origin id must still hold its place.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        auto at = s.find(sep, start);
        out.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return out;
        start = at + 1;
    }
}

std::string q(std::string_view s) { return "「" + std::string(s) + "」"; }

// Gives "" for a missing key as well as for a value that is not a string, so callers cannot tell
// these from a stored empty text.
std::string str(const json::object& o, const char* k) {
    auto* v = o.if_contains(k);
    return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Returns a reference into the given object, or to one shared empty array. The object must outlive
// the use of the result, so a temporary may be passed only when the result is used within the same
// expression.
const json::array& arr(const json::object& o, const char* k) {
    static const json::array empty;
    auto* v = o.if_contains(k);
    return v && v->is_array() ? v->get_array() : empty;
}

// Empty text, broken JSON and JSON that is not an object all give an empty object instead of an
// error. A damaged column therefore reads as "nothing stored" and does not stop the request.
json::object parse_object(const std::string& text) {
    if (text.empty()) return {};
    boost::system::error_code ec;
    auto v = json::parse(text, ec);
    return !ec && v.is_object() ? v.get_object() : json::object{};
}

// ---- round state (platform_sync_state row "configs")

struct Round {
    std::string run_id, checked_at, error;
    bool running = false;
    long long games = 0, failed = 0;
};

// Creates the state row when it is missing and then returns the defaults of Round. The other
// functions only UPDATE that row, which would change nothing without it, so a round has to be read
// before its state is written.
Round read_round(Tx& tx) {
    Round r;
    if (auto row = tx.query_one(
            "SELECT run_id, running, games, failed, checked_at, error FROM platform_sync_state WHERE kind = 'configs'")) {
        r.run_id = row->str(0);
        r.running = row->boolean(1);
        r.games = row->i64(2);
        r.failed = row->i64(3);
        r.checked_at = row->str(4);
        r.error = row->str(5);
    } else {
        tx.exec("INSERT INTO platform_sync_state (kind, updated_at) VALUES ('configs', ?)", {svc::now_iso()});
    }
    return r;
}

// ---- snapshot rows

struct SnapshotRow {
    bool exists = false;
    std::string captured_at, error;
    json::object snapshot;
};

SnapshotRow read_snapshot(Tx& tx, const std::string& game_id, const std::string& platform, const std::string& pid) {
    SnapshotRow s;
    auto r = tx.query_one(
        "SELECT captured_at, snapshot, error FROM game_config_snapshots WHERE game_id = ? AND platform = ? AND "
        "platform_game_id = ?",
        {game_id, platform, pid});
    if (!r) return s;
    s.exists = true;
    s.captured_at = r->str(0);
    s.snapshot = parse_object(r->str(1));
    s.error = r->str(2);
    return s;
}

// Inserts a bare row if there is none and then updates only the columns named in cells. That is
// how a failure can store its error without touching the last good snapshot. The keys of cells are
// pasted into the SQL as column names, so they must be constants from the code and never input;
// the values are bound.
void write_snapshot(Tx& tx, const std::string& game_id, const std::string& platform, const std::string& pid,
                    const svc::Cells& cells) {
    std::string now = svc::now_iso();
    if (!read_snapshot(tx, game_id, platform, pid).exists)
        tx.exec(
            "INSERT INTO game_config_snapshots (game_id, platform, platform_game_id, updated_at) VALUES (?, ?, ?, ?)",
            {game_id, platform, pid, now});
    std::string sets;
    std::vector<svc::Param> params;
    for (auto& [k, v] : cells) {
        sets += k + " = ?, ";
        params.push_back(v);
    }
    // The parameters must follow the order of the placeholders: first the cells, then updated_at,
    // then the three key columns of the WHERE clause.
    sets += "updated_at = ?";
    params.emplace_back(now);
    params.emplace_back(game_id);
    params.emplace_back(platform);
    params.emplace_back(pid);
    tx.exec("UPDATE game_config_snapshots SET " + sets + " WHERE game_id = ? AND platform = ? AND platform_game_id = ?",
            params);
}

// The platform game id a platform's snapshots of an entry are kept under ("" = none).
std::string platform_id_of(const Entry& e, const std::string& platform) {
    return platform == "pangxie" ? e.platform_game_id : e.panzhi_game_id;
}

// ---- links

struct FieldLink {
    bool exists = false;
    std::string definition_id, imported_label, imported_control;
    json::object options;  // option text -> {id, label, removed}
    bool removed = false;
};

// Reports exists = false both when there is no row and when the attribute is gone. In the second
// case the other members are still filled, so callers must test exists and not definition_id.
FieldLink read_field_link(Tx& tx, const std::string& game_id, const std::string& platform, const std::string& key) {
    FieldLink l;
    auto r = tx.query_one(
        "SELECT definition_id, imported_label, imported_control, options, removed FROM platform_field_links WHERE "
        "game_id = ? AND platform = ? AND field_key = ?",
        {game_id, platform, key});
    if (!r) return l;
    l.exists = true;
    l.definition_id = r->str(0);
    l.imported_label = r->str(1);
    l.imported_control = r->str(2);
    l.options = parse_object(r->str(3));
    l.removed = r->boolean(4);
    // a definition deleted by an administrator leaves no link
    if (!tx.query_one("SELECT 1 FROM attribute_definitions WHERE id = ?", {l.definition_id})) l.exists = false;
    return l;
}

// Replaces the whole row, whether or not one was there, including a leftover row whose attribute
// was deleted. Callers must pass a complete link: read it, change it, then save it, or the option
// map and the removed flag are lost.
void save_field_link(Tx& tx, const std::string& game_id, const std::string& platform, const std::string& key,
                     const FieldLink& l) {
    tx.exec("DELETE FROM platform_field_links WHERE game_id = ? AND platform = ? AND field_key = ?",
            {game_id, platform, key});
    tx.exec(
        "INSERT INTO platform_field_links (game_id, platform, field_key, definition_id, imported_label, "
        "imported_control, options, removed, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {game_id, platform, key, l.definition_id, l.imported_label, l.imported_control, json::serialize(l.options),
         l.removed, svc::now_iso()});
}

// Labels may occur twice within a game; the order by sort_order and id makes the choice the same
// on every call.
std::optional<std::string> definition_by_label(Tx& tx, const std::string& game_id, const std::string& label) {
    auto r =
        tx.query_one("SELECT id FROM attribute_definitions WHERE game_id = ? AND label = ? ORDER BY sort_order, id",
                     {game_id, label});
    return r ? std::optional<std::string>(r->str(0)) : std::nullopt;
}

std::optional<std::string> option_by_label(Tx& tx, const std::string& definition_id, const std::string& label) {
    auto r =
        tx.query_one("SELECT id FROM attribute_options WHERE attribute_id = ? AND label = ? ORDER BY sort_order, id",
                     {definition_id, label});
    return r ? std::optional<std::string>(r->str(0)) : std::nullopt;
}

// A field linked to an existing definition: its options linked by equal label.
FieldLink link_field(Tx& tx, const std::string& definition_id, const json::object& field) {
    FieldLink l;
    l.exists = true;
    l.definition_id = definition_id;
    auto d = tx.query_one("SELECT label, control_type FROM attribute_definitions WHERE id = ?", {definition_id});
    // The catalogue's own label and control are recorded, not the platform's, because later
    // imports compare them with the attribute. If the attribute is a "select" while the platform
    // shows a plain input, recording the platform's control would make the untouched attribute
    // look edited by an administrator.
    l.imported_label = d ? d->str(0) : str(field, "label");
    l.imported_control = d ? d->str(1) : catalogue_control(str(field, "control"));
    for (auto& ov : arr(field, "options")) {
        std::string text = str(ov.as_object(), "text");
        if (auto oid = option_by_label(tx, definition_id, text))
            l.options[text] = json::object{{"id", *oid}, {"label", text}, {"removed", false}};
    }
    return l;
}

// platform_id is the server id last taken over from the platform. refresh_platform_values compares
// it with the snapshot to decide whether the link row needs an update.
struct ServerLink {
    std::string server_id, imported_name, platform_id;
    bool removed = false;
};

// A link whose catalogue server was deleted counts as no link. The row itself stays until
// save_server_link replaces it.
std::optional<ServerLink> read_server_link(Tx& tx, const std::string& game_id, const std::string& platform,
                                           const std::string& key) {
    auto r = tx.query_one(
        "SELECT server_id, imported_name, platform_id, removed FROM platform_server_links WHERE game_id = ? AND "
        "platform = ? AND path_key = ?",
        {game_id, platform, key});
    if (!r || !tx.query_one("SELECT 1 FROM game_servers WHERE id = ?", {r->str(0)})) return std::nullopt;
    return ServerLink{r->str(0), r->str(1), r->str(2), r->boolean(3)};
}

// Deletes and inserts like save_field_link, so the link passed in must be complete here too.
void save_server_link(Tx& tx, const std::string& game_id, const std::string& platform, const std::string& key,
                      const ServerLink& l) {
    tx.exec("DELETE FROM platform_server_links WHERE game_id = ? AND platform = ? AND path_key = ?",
            {game_id, platform, key});
    tx.exec(
        "INSERT INTO platform_server_links (game_id, platform, path_key, server_id, imported_name, platform_id, "
        "removed, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        {game_id, platform, key, l.server_id, l.imported_name, l.platform_id, l.removed, svc::now_iso()});
}

// The catalogue server of a platform path: a region for one element, else a
// server named by the rest of the path under the region of the first.
std::optional<std::string> server_by_path(Tx& tx, const std::string& game_id, const json::array& path) {
    if (path.empty()) return std::nullopt;
    auto region = tx.query_one(
        "SELECT id FROM game_servers WHERE game_id = ? AND parent_id = '' AND name = ? ORDER BY sort_order, id",
        {game_id, std::string(path[0].as_string())});
    // A server is never searched for outside its region: without a region of that name the path
    // counts as unknown, even if another region has a server with the same name.
    if (!region) return std::nullopt;
    if (path.size() == 1) return region->str(0);
    // For the path [A, B, C] the region is A and the server below it is named path_label of [B,
    // C], so the catalogue has two levels however long the path is. The "server-added" import
    // builds names in the same way. The two must agree, or an imported server would not be found
    // again and would be created a second time.
    json::array rest(path.begin() + 1, path.end());
    auto s = tx.query_one(
        "SELECT id FROM game_servers WHERE game_id = ? AND parent_id = ? AND name = ? ORDER BY sort_order, id",
        {game_id, region->str(0), path_label(rest)});
    return s ? std::optional<std::string>(s->str(0)) : std::nullopt;
}

// The pointer refers into the snapshot passed in and is valid only as long as that object lives
// unchanged. It is null when the field is not in the snapshot, which happens for a pending change
// whose field has since disappeared.
const json::object* find_field(const json::object& snapshot, const std::string& key) {
    for (auto& f : arr(snapshot, "fields"))
        if (f.is_object() && str(f.get_object(), "key") == key) return &f.get_object();
    return nullptr;
}

// Servers are matched by the key computed from their path, not by platform id, because the id is
// the very thing that may change between two snapshots.
const json::object* find_server(const json::object& snapshot, const std::string& key) {
    for (auto& s : arr(snapshot, "servers"))
        if (s.is_object() && path_key(arr(s.get_object(), "path")) == key) return &s.get_object();
    return nullptr;
}

// An empty id hands over an empty list of values. "server-removed" uses this to withdraw the
// platform's value from a server that itself stays in the catalogue.
void set_server_value(Tx& tx, const std::string& game_id, const std::string& platform, const std::string& server_id,
                      const std::string& key, const std::string& label, const std::string& id) {
    std::vector<catalog::PlatformValue> values;
    if (!id.empty()) values.push_back({key, label, id});
    catalog::set_platform_values(tx, game_id, platform, pa::platform_name(platform), "single", "servers", server_id,
                                 values);
}

// The platform values of every linked server and of the account types of equal name.
void refresh_platform_values(Tx& tx, const std::string& game_id, const std::string& platform,
                             const json::object& snapshot) {
    // Links marked removed are left out, so a refresh does not give a server back the value that
    // "server-removed" took away.
    for (
        auto& r : tx.query(
            "SELECT path_key, server_id, platform_id FROM platform_server_links WHERE game_id = ? AND platform = ? AND "
            "removed = 0",
            {game_id, platform})) {
        auto* s = find_server(snapshot, r.str(0));
        // A linked server that is not in this snapshot is skipped and keeps its value; only an
        // imported "server-removed" takes it away. Links to servers deleted from the catalogue are
        // skipped as well.
        if (!s || !tx.query_one("SELECT 1 FROM game_servers WHERE id = ?", {r.str(1)})) continue;
        std::string id = str(*s, "id");
        set_server_value(tx, game_id, platform, r.str(1), r.str(0), str(*s, "label"), id);
        // The link row is written only when the id really differs, so a refresh without changes
        // leaves updated_at alone.
        if (id != r.str(2))
            tx.exec(
                "UPDATE platform_server_links SET platform_id = ? WHERE game_id = ? AND platform = ? AND path_key = ?",
                {id, game_id, platform, r.str(0)});
    }
    auto& types = arr(snapshot, "accountTypes");
    // A snapshot without account types changes nothing, so values set from an earlier snapshot
    // stay in place.
    if (types.empty()) return;
    for (auto& t : tx.query("SELECT code, name FROM game_account_types WHERE game_id = ?", {game_id}))
        for (auto& ov : types) {
            auto& o = ov.as_object();
            // Account types are matched by equal name alone. The first platform type with that
            // label is used and the rest are ignored; catalogue types without a match keep what
            // they have.
            if (str(o, "label") != t.str(1)) continue;
            catalog::set_platform_values(tx, game_id, platform, pa::platform_name(platform), "single", "accountTypes",
                                         t.str(0), {{str(o, "value"), str(o, "label"), str(o, "value")}});
            break;
        }
}

// The first snapshot: fields linked to attributes of equal label, servers to equal paths.
void link_baseline(Tx& tx, const std::string& game_id, const std::string& platform, const json::object& snapshot) {
    for (auto& fv : arr(snapshot, "fields")) {
        auto& f = fv.as_object();
        std::string key = str(f, "key");
        // Existing links are kept, because they may stem from another platform id of the same
        // game: links are stored per game and platform, while snapshots are stored per platform id
        // as well.
        if (read_field_link(tx, game_id, platform, key).exists) continue;
        if (auto def = definition_by_label(tx, game_id, str(f, "label")))
            save_field_link(tx, game_id, platform, key, link_field(tx, *def, f));
    }
    for (auto& sv : arr(snapshot, "servers")) {
        auto& s = sv.as_object();
        std::string key = path_key(arr(s, "path"));
        if (read_server_link(tx, game_id, platform, key)) continue;
        if (auto id = server_by_path(tx, game_id, arr(s, "path")))
            save_server_link(tx, game_id, platform, key, {*id, str(s, "label"), str(s, "id"), false});
    }
}

// ---- applying one change (never deletes anything)

struct Applied {
    std::string result;
    bool catalogue_changed = false;
};

// Used both by automatic take-over and by an operator's import. It needs a linked attribute that
// holds options; otherwise it returns the reason and changes nothing.
Applied add_option_to(Tx& tx, const std::string& game_id, const std::string& platform, const Change& c) {
    auto link = read_field_link(tx, game_id, platform, c.field_key);
    if (!link.exists) return {"没有对应属性，未导入"};
    auto def = tx.query_one("SELECT value_type FROM attribute_definitions WHERE id = ?", {link.definition_id});
    if (!def || (def->str(0) != "option" && def->str(0) != "option_list")) return {"对应属性不是选项类，未导入"};
    Applied a;
    std::string option_id;
    // An option of the same label is linked instead of being added twice. In that case
    // catalogue_changed stays false, since only the link row is written.
    if (auto existing = option_by_label(tx, link.definition_id, c.after)) {
        option_id = *existing;
        a.result = "已有选项" + q(c.after);
    } else {
        option_id = catalog::add_option(tx, game_id, link.definition_id, c.after);
        a.result = "已新增选项" + q(c.after);
        a.catalogue_changed = true;
    }
    // Overwrites an older entry for the same text, so an option that was marked removed and is now
    // offered again counts as present.
    link.options[c.after] = json::object{{"id", option_id}, {"label", c.after}, {"removed", false}};
    save_field_link(tx, game_id, platform, c.field_key, link);
    return a;
}

// Stores the new id in the link and in the server's platform value. The label comes from the given
// snapshot, or from the change itself if the path is no longer listed there.
Applied update_server_id(Tx& tx, const std::string& game_id, const std::string& platform, const Change& c,
                         const json::object& snapshot) {
    auto link = read_server_link(tx, game_id, platform, c.field_key);
    if (!link) return {"没有对应区服，未导入"};
    link->platform_id = c.after;
    save_server_link(tx, game_id, platform, c.field_key, *link);
    auto* s = find_server(snapshot, c.field_key);
    set_server_value(tx, game_id, platform, link->server_id, c.field_key, s ? str(*s, "label") : c.field_label,
                     c.after);
    return {"已更新区服平台 ID", true};
}

// Carries out one change according to its kind and returns what happened. Refusals come back as a
// result text, not as an error, so one change that cannot be imported does not stop the others in
// the batch. The snapshot is the latest one stored, which may be newer than the change, so each
// branch must cope with an entry that is no longer in it.
Applied apply_change(Tx& tx, const std::string& game_id, const std::string& platform, const Change& c,
                     const json::object& snapshot) {
    const std::string& k = c.kind;
    if (k == "field-added") {
        auto* f = find_field(snapshot, c.field_key);
        // If the field has left the page since the change was recorded, a plain input is built
        // from the change alone, where after holds the label. Its options are then unknown and
        // none are created.
        json::object field = f ? *f : json::object{{"key", c.field_key}, {"label", c.after}, {"control", "input"}};
        std::string label = str(field, "label");
        // An attribute of the same label is linked rather than created again. This also joins the
        // fields of both platforms: if one platform's "level" field was imported first, the
        // other's "level" links to the same attribute.
        if (auto def = definition_by_label(tx, game_id, label)) {
            save_field_link(tx, game_id, platform, c.field_key, link_field(tx, *def, field));
            return {"已关联属性" + q(label)};
        }
        std::string group = catalog::ensure_attribute_group(tx, game_id, kPlatformGroup);
        std::string control = catalogue_control(str(field, "control"));
        // Only a true boolean makes the attribute required; a missing value or one of another type
        // counts as optional.
        auto* req = field.if_contains("required");
        std::string def =
            catalog::add_definition(tx, {.game_id = game_id,
                                         .group_id = group,
                                         .code_hint = c.field_key,
                                         .label = label,
                                         .control_type = control,
                                         .required_on_listing = req && req->is_bool() && req->get_bool()});
        FieldLink l;
        l.exists = true;
        l.definition_id = def;
        l.imported_label = label;
        l.imported_control = control;
        // Options are created only for controls that choose from a list. The lookup inside the
        // loop sees the options just added, so a text listed twice on the page creates one option.
        if (control == "select" || control == "multi_select")
            for (auto& ov : arr(field, "options")) {
                std::string text = str(ov.as_object(), "text");
                if (text.empty() || option_by_label(tx, def, text)) continue;
                l.options[text] = json::object{
                    {"id", catalog::add_option(tx, game_id, def, text)}, {"label", text}, {"removed", false}};
            }
        save_field_link(tx, game_id, platform, c.field_key, l);
        return {"已新增属性" + q(label), true};
    }
    if (k == "field-renamed") {
        auto link = read_field_link(tx, game_id, platform, c.field_key);
        if (!link.exists) return {"没有对应属性，未导入"};
        auto d = tx.query_one("SELECT label FROM attribute_definitions WHERE id = ?", {link.definition_id});
        // The rename is followed only while the attribute still carries the label recorded in the
        // link. Recorded "A" and current "A": a platform rename to "B" is applied. If an
        // administrator has made it "C" in the meantime, "C" stays and the result says so.
        if (!d || d->str(0) != link.imported_label) return {"已被管理员修改，未跟随"};
        catalog::rename_definition(tx, link.definition_id, c.after);
        // Without moving the recorded label along, the next platform rename would find "B" in the
        // catalogue but "A" in the link, and would take our own rename for an administrator's
        // edit.
        link.imported_label = c.after;
        save_field_link(tx, game_id, platform, c.field_key, link);
        return {"已改名为" + q(c.after), true};
    }
    if (k == "field-control-changed") {
        auto link = read_field_link(tx, game_id, platform, c.field_key);
        if (!link.exists) return {"没有对应属性，未导入"};
        auto d = tx.query_one("SELECT control_type FROM attribute_definitions WHERE id = ?", {link.definition_id});
        if (!d || d->str(0) != link.imported_control) return {"已被管理员修改，未跟随"};
        // The hook may be unset, hence the test before the call. An attribute that accounts
        // already use keeps its control, because their stored values were entered under the old
        // one.
        if (catalog::usage_hooks().attribute_used &&
            catalog::usage_hooks().attribute_used(tx, game_id, link.definition_id))
            return {"属性已有账号使用，未改控件"};
        std::string control = catalogue_control(c.after);
        bool choice = control == "select" || control == "multi_select";
        // Turning a choice into a plain control would leave its options without a use, and
        // importing never deletes them, so the change is refused while the attribute has options.
        if (!choice && tx.query_one("SELECT 1 FROM attribute_options WHERE attribute_id = ?", {link.definition_id}))
            return {"属性含有选项，未改控件"};
        catalog::change_definition_control(tx, link.definition_id, control);
        link.imported_control = control;
        save_field_link(tx, game_id, platform, c.field_key, link);
        return {"已改为" + q(control), true};
    }
    if (k == "field-removed") {
        auto link = read_field_link(tx, game_id, platform, c.field_key);
        if (link.exists) {
            // Only the link is marked; the attribute and the values that accounts have for it
            // remain.
            link.removed = true;
            save_field_link(tx, game_id, platform, c.field_key, link);
        }
        return {"平台已删除，属性保留"};
    }
    if (k == "option-added") return add_option_to(tx, game_id, platform, c);
    if (k == "option-removed") {
        auto link = read_field_link(tx, game_id, platform, c.field_key);
        if (link.exists && link.options.contains(c.before)) {
            // The entry stays in the map with its id, so the option keeps its link and
            // add_option_to can mark it present again. The test for the key comes first because
            // operator[] would insert a null value for an unknown text.
            link.options[c.before].as_object()["removed"] = true;
            save_field_link(tx, game_id, platform, c.field_key, link);
        }
        return {"选项保留"};
    }
    if (k == "option-renamed") {
        auto link = read_field_link(tx, game_id, platform, c.field_key);
        if (!link.exists || !link.options.contains(c.before)) return {"没有对应选项，未导入"};
        // This is a copy, not a reference: the entry is erased from the map further down while its
        // id is still needed.
        auto o = link.options[c.before].as_object();
        std::string option_id = str(o, "id");
        auto row = tx.query_one("SELECT label FROM attribute_options WHERE id = ?", {option_id});
        if (!row || row->str(0) != str(o, "label")) return {"已被管理员修改，未跟随"};
        catalog::rename_option(tx, option_id, c.after);
        // The map is keyed by the platform's text, so the entry has to move to the new key. If it
        // stayed under the old text, the next removal or rename of this option would not be found.
        link.options.erase(c.before);
        link.options[c.after] = json::object{{"id", option_id}, {"label", c.after}, {"removed", false}};
        save_field_link(tx, game_id, platform, c.field_key, link);
        return {"已改名为" + q(c.after), true};
    }
    if (k == "server-added") {
        auto* s = find_server(snapshot, c.field_key);
        json::array path;
        if (s)
            path = arr(*s, "path");
        else
            for (auto part : split(c.field_key, '/')) path.push_back(json::string(part));
        if (path.empty()) return {"区服路径为空，未导入"};
        bool created = false;
        auto id = server_by_path(tx, game_id, path);
        // Missing levels are created from the top down. For [A, B] with neither present, region A
        // is added first and then B below it, since add_server needs the region's id. For [A]
        // alone the region itself is the server.
        if (!id) {
            json::array first{path[0]};
            auto region = server_by_path(tx, game_id, first);
            if (!region) {
                region = catalog::add_region(tx, game_id, std::string(path[0].as_string()));
                created = path.size() == 1;
            }
            if (path.size() == 1)
                id = region;
            else {
                json::array rest(path.begin() + 1, path.end());
                id = catalog::add_server(tx, game_id, *region, path_label(rest));
                created = true;
            }
        }
        // The link is saved whether the server was found or created; refresh_platform_values works
        // from the links, so an unlinked server would not follow later snapshots. For this kind of
        // change, after holds the platform id.
        save_server_link(tx, game_id, platform, c.field_key,
                         {*id, s ? str(*s, "label") : c.field_label, c.after, false});
        set_server_value(tx, game_id, platform, *id, c.field_key, s ? str(*s, "label") : c.field_label, c.after);
        return {(created ? "已新增区服" : "已关联区服") + q(path_label(path)), true};
    }
    if (k == "server-id-changed") return update_server_id(tx, game_id, platform, c, snapshot);
    if (k == "server-removed") {
        if (auto link = read_server_link(tx, game_id, platform, c.field_key)) {
            // The value is withdrawn and the link is marked, but the server stays. The mark
            // matters as much as the withdrawal, as it keeps the link out of later refreshes.
            set_server_value(tx, game_id, platform, link->server_id, c.field_key, "", "");
            link->removed = true;
            save_server_link(tx, game_id, platform, c.field_key, *link);
        }
        return {"区服保留，已移除平台对应", true};
    }
    return {"已记录截图方式"};  // shot-added, shot-removed: the listing reads the snapshot
}

// ---- capture results

long long next_seq(Tx& tx) {
    auto r = tx.query_one("SELECT MAX(seq) FROM game_config_changes");
    return r && !r->null(0) ? r->i64(0) + 1 : 1;
}

// Stores the differences between two snapshots as change rows. Two kinds are applied here and
// stored as "auto"; the others are stored as pending. The catalogue version is raised at most
// once, after the loop, and only if something in the catalogue changed.
void record_changes(Tx& tx, const std::string& game_id, const std::string& platform, const std::string& pid,
                    const std::vector<Change>& changes, const json::object& snapshot) {
    std::string now = svc::now_iso();
    bool locked = catalog::catalog_locked(tx);
    bool changed = false;
    // Read once before the loop, so each new change is compared with what was pending before this
    // capture and not with rows inserted by the loop itself.
    auto pending = tx.query(
        "SELECT id, kind, field_key, before_value, after_value FROM game_config_changes WHERE game_id = ? AND "
        "platform = ? AND platform_game_id = ? AND status = 'pending'",
        {game_id, platform, pid});
    long long seq = next_seq(tx);
    for (const auto& c : changes) {
        auto same = [&](const svc::Row& r, const Change& x) {
            return r.str(1) == x.kind && r.str(2) == x.field_key && r.str(3) == x.before && r.str(4) == x.after;
        };
        bool repeated = false, undone = false;
        // If a pending change says A became B and this capture says B became A, the two cancel
        // out. The pending row is closed as ignored and no new row is written, so the operator is
        // not asked about something the platform has taken back.
        Change back = reversed(c);
        for (auto& r : pending) {
            if (same(r, c)) repeated = true;
            if (same(r, back)) {
                tx.exec(
                    "UPDATE game_config_changes SET status = 'ignored', result = '平台已恢复原状', resolved_at = ? "
                    "WHERE id = ? AND status = 'pending'",
                    {now, r.str(0)});
                undone = true;
            }
        }
        if (repeated || undone) continue;
        // These two kinds need no decision. While the catalogue is locked they are kept as pending
        // rows with a note, and an operator can import them after unlocking.
        bool automatic = c.kind == "option-added" || c.kind == "server-id-changed";
        std::string status = "pending", result, resolved;
        if (automatic && locked) {
            result = kLockedHeld;
        } else if (automatic) {
            auto a = c.kind == "option-added" ? add_option_to(tx, game_id, platform, c)
                                              : update_server_id(tx, game_id, platform, c, snapshot);
            // The status is "auto" even when the change found no link or no fitting attribute; the
            // result text then tells why nothing was taken over.
            status = "auto";
            result = a.result;
            resolved = now;
            changed = changed || a.catalogue_changed;
        }
        // All rows of one capture share the same detected_at, so seq is what keeps their order
        // when the detail answer lists them.
        tx.exec(
            "INSERT INTO game_config_changes (id, game_id, platform, platform_game_id, seq, kind, field_key, "
            "field_label, before_value, after_value, status, result, detected_at, resolved_at) VALUES (?, ?, ?, ?, ?, "
            "?, ?, ?, ?, ?, ?, ?, ?, ?)",
            {svc::new_id(), game_id, platform, pid, seq++, c.kind, c.field_key, c.field_label, c.before, c.after,
             status, result, now, resolved});
    }
    if (changed) catalog::bump_catalog_version(tx);
}

// Handles one successful capture. The previous snapshot must be read before write_snapshot
// replaces it, or there would be nothing to compare with. The platform values come last because
// they are found through the links that the baseline or the automatic changes have just saved.
void capture(Tx& tx, const std::string& game_id, const std::string& platform, const std::string& pid,
             const json::object& snapshot) {
    auto prev = read_snapshot(tx, game_id, platform, pid);
    // A row may exist with only an error from an earlier failed attempt. An empty captured_at
    // shows that no snapshot was ever stored, so this one is still the baseline; comparing it with
    // an empty object would report every field and server as new.
    if (!prev.exists || prev.captured_at.empty()) {
        link_baseline(tx, game_id, platform, snapshot);
    } else {
        record_changes(tx, game_id, platform, pid, diff_snapshots(prev.snapshot, snapshot), snapshot);
    }
    // Clearing the error matters: ready_configs does not offer a configuration whose row still
    // carries one.
    write_snapshot(
        tx, game_id, platform, pid,
        {{"captured_at", svc::now_iso()}, {"snapshot", json::serialize(snapshot)}, {"error", std::string()}});
    refresh_platform_values(tx, game_id, platform, snapshot);
}

// Ends the round when none of its work is queued or leased any more. The work whose result is
// being handled is left out of the count, as its own row may still be in one of these states.
// Passing "" leaves nothing out.
void end_round_if_done(Tx& tx, const Round& round, const std::string& current_work) {
    auto left = tx.query_one(
        "SELECT COUNT(*) FROM platform_work WHERE origin_kind = ? AND origin_id LIKE ? AND state IN ('queued', "
        "'leased') AND id <> ?",
        {std::string(kOriginConfig), round.run_id + "|%", current_work});
    if (left && left->i64(0) > 0) return;
    tx.exec("UPDATE platform_sync_state SET running = 0, checked_at = ?, updated_at = ? WHERE kind = 'configs'",
            {svc::now_iso(), svc::now_iso()});
}

void count_failure(Tx& tx) { tx.exec("UPDATE platform_sync_state SET failed = failed + 1 WHERE kind = 'configs'"); }

void on_capture_result(Tx& tx, const pa::WorkResult& r) {
    auto round = read_round(tx);
    auto parts = split(r.origin_id, '|');
    // A late result from an earlier round carries another run id and is dropped, so it can neither
    // overwrite newer data nor disturb the counts of the current round. The four parts are those
    // start_config_round put into origin_id.
    if (parts.size() != 4 || !round.running || parts[0] != round.run_id) return;
    std::string game_id(parts[1]), platform(parts[2]), pid(parts[3]);
    if (r.outcome == "ok" && r.data.is_object()) {
        capture(tx, game_id, platform, pid, snapshot_of(r.data.get_object()));
    } else {
        // An "ok" outcome whose data is not an object also ends up here. Without a message in the
        // failure, the capture is recorded as cancelled.
        std::string message = r.failure.contains("message") && r.failure.at("message").is_string()
                                  ? std::string(r.failure.at("message").as_string())
                                  : std::string("抓取已取消");
        write_snapshot(tx, game_id, platform, pid, {{"error", message}});
        count_failure(tx);
    }
    // Runs after success and failure alike; the last result to arrive is what ends the round.
    end_round_if_done(tx, round, r.work_id);
}

// A deleted sync account: the captures that waited for it (cancelled with its
// login) fail with that reason, and the round ends when nothing else waits.
void on_sync_account_removed(Tx& tx, const std::string& platform) {
    auto round = read_round(tx);
    if (!round.running) return;
    for (auto& r :
         tx.query("SELECT origin_id FROM platform_work WHERE origin_kind = ? AND origin_id LIKE ? AND platform = ? AND "
                  "state = 'cancelled'",
                  {std::string(kOriginConfig), round.run_id + "|%", platform})) {
        auto parts = split(r.str(0), '|');
        if (parts.size() != 4) continue;
        write_snapshot(tx, parts[1], parts[2], parts[3], {{"error", std::string("同步账号已删除")}});
        count_failure(tx);
    }
    // No work id is passed, because the cancelled rows are already outside the states that are
    // counted. Captures of the other platform may still be waiting, and then the round goes on.
    end_round_if_done(tx, round, "");
}

// A platform whose sync account cannot be used: its captures fail at once.
std::string unusable_account(Tx& tx, const std::string& platform) {
    std::string name = pa::platform_name(platform);
    if (channels::sync_account_id(tx, platform).empty()) return "未设置" + name + "同步账号";
    if (!sync_signed_in(tx, platform)) return name + "同步账号未登录，请在平台登录机登录";
    return {};
}

// ---- answers

json::object list_answer(Tx& tx) {
    // every snapshot and pending count at once (the list has one row per enabled game)
    std::map<std::string, json::object> summaries;  // game|platform|pid
    for (auto& r :
         tx.query("SELECT s.game_id, s.platform, s.platform_game_id, s.captured_at, s.snapshot, s.error FROM "
                  "game_config_snapshots s JOIN platform_games p ON p.game_id = s.game_id AND p.status IN ('enabled', "
                  "'adapted')")) {
        auto snap = parse_object(r.str(4));
        summaries[r.str(0) + "|" + r.str(1) + "|" + r.str(2)] =
            json::object{{"capturedAt", r.str(3)},
                         {"fields", static_cast<std::int64_t>(arr(snap, "fields").size())},
                         {"servers", static_cast<std::int64_t>(arr(snap, "servers").size())},
                         {"shots", static_cast<std::int64_t>(arr(snap, "shots").size())},
                         {"error", r.str(5)},
                         {"pending", 0}};
    }
    for (auto& r : tx.query(
             "SELECT game_id, platform, platform_game_id, COUNT(*) FROM game_config_changes WHERE status = 'pending' "
             "GROUP BY game_id, platform, platform_game_id"))
        if (auto it = summaries.find(r.str(0) + "|" + r.str(1) + "|" + r.str(2)); it != summaries.end())
            it->second["pending"] = r.i64(3);
    // A game that was never captured still gets a complete object with zeros and empty texts, so
    // the reader needs no special case for it.
    auto summary_of = [&](const std::string& game, const char* platform, const std::string& pid) -> json::object {
        if (auto it = summaries.find(game + "|" + platform + "|" + pid); it != summaries.end()) return it->second;
        return {{"capturedAt", ""}, {"fields", 0}, {"servers", 0}, {"shots", 0}, {"error", ""}, {"pending", 0}};
    };
    json::array items;
    for (auto& r : tx.query(
             "SELECT p.game_id, g.name, p.platform_game_id, p.panzhi_game_id FROM platform_games p JOIN games g ON "
             "g.id = p.game_id WHERE p.status IN ('enabled', 'adapted') ORDER BY g.name, p.game_id")) {
        json::object platforms{{"pangxie", summary_of(r.str(0), "pangxie", r.str(2))}};
        if (!r.str(3).empty()) platforms["panzhi"] = summary_of(r.str(0), "panzhi", r.str(3));
        items.push_back(
            json::object{{"gameId", r.str(0)}, {"gameName", r.str(1)}, {"platforms", std::move(platforms)}});
    }
    auto round = read_round(tx);
    // A running round whose platform agent is offline makes no progress, so it is reported as
    // queued and not as syncing; the two are never true together.
    bool queued = round.running && !platform_agent_online(tx);
    return {{"items", std::move(items)},
            {"sync", json::object{{"checkedAt", round.checked_at},
                                  {"games", round.games},
                                  {"failed", round.failed},
                                  {"error", round.error}}},
            {"syncing", round.running && !queued},
            {"queued", queued}};
}

Reply list_configs(Ctx& c) {
    auto out = list_answer(c.tx());
    // The list itself does not expose the queued flag; only the answer to the sync action keeps
    // it.
    out.erase("queued");
    return out;
}

Reply sync_configs(Ctx& c) {
    auto& tx = c.tx();
    if (start_config_round(tx))
        c.oplog("同步已启用游戏的发布页配置");
    else
        c.unchanged();
    return list_answer(tx);
}

struct Target {
    Entry entry;
    std::string game_name, platform, pid;
};

// Turns the route parameters into a checked game, platform and platform id for the detail, apply
// and ignore actions. The code after each not_found relies on that call not returning: the entry
// is dereferenced right after its check.
Target target_of(Ctx& c) {
    auto& tx = c.tx();
    const auto& platform = c.param("platform");
    if (platform != "pangxie" && platform != "panzhi") svc::not_found("交易平台不存在");
    auto e = entry_of_game(tx, c.param("gameId"));
    if (!e) svc::not_found("游戏不存在或未启用");
    // A game can be enabled without a confirmed panzhi game; its id is then empty and there is
    // nothing to show for that platform.
    std::string pid = platform_id_of(*e, platform);
    if (pid.empty()) svc::not_found("未确认盼之游戏");
    auto g = tx.query_one("SELECT name FROM games WHERE id = ?", {e->game_id});
    return {*e, g ? g->str(0) : e->name, platform, pid};
}

json::object detail(Tx& tx, const Target& t) {
    auto s = read_snapshot(tx, t.entry.game_id, t.platform, t.pid);
    json::array changes;
    for (auto& r : tx.query(
             "SELECT id, kind, field_key, field_label, before_value, after_value, status, result, detected_at, "
             "resolved_at FROM game_config_changes WHERE game_id = ? AND platform = ? AND platform_game_id = ? ORDER "
             "BY seq",
             {t.entry.game_id, t.platform, t.pid}))
        changes.push_back(json::object{{"id", r.str(0)},
                                       {"kind", r.str(1)},
                                       {"fieldKey", r.str(2)},
                                       {"fieldLabel", r.str(3)},
                                       {"before", r.str(4)},
                                       {"after", r.str(5)},
                                       {"status", r.str(6)},
                                       {"result", r.str(7)},
                                       {"detectedAt", r.str(8)},
                                       {"resolvedAt", r.str(9)}});
    json::object snapshot = s.snapshot;
    // Gives a game without a snapshot the same shape as a captured one, with empty lists, so that
    // the page can read every key.
    if (snapshot.empty())
        snapshot = {{"fields", json::array{}}, {"servers", json::array{}}, {"shots", json::array{}}, {"combos", 0},
                    {"truncated", false},      {"errors", json::array{}}};
    // The account types serve only refresh_platform_values and are not sent to the page. The erase
    // works on a copy and leaves the stored snapshot as it is.
    snapshot.erase("accountTypes");
    json::object state{{"capturedAt", s.captured_at},
                       {"platformGameId", t.pid},
                       {"error", s.error},
                       {"snapshot", std::move(snapshot)},
                       {"changes", changes}};
    // The changes go out twice, inside state and next to it. The state was built with a copy, so
    // the list can be moved only here.
    return {{"gameName", t.game_name}, {"state", std::move(state)}, {"changes", std::move(changes)}};
}

Reply get_detail(Ctx& c) {
    auto t = target_of(c);
    return detail(c.tx(), t);
}

struct IdsBody {
    std::vector<std::string> ids;
    static svc::Rules body_rules() { return {{"ids", {.label = "变化"}}}; }
};
// Describes the member to Boost.Describe. A new member of the body has to be added to this list
// too, or code that works from the description will not see it.
BOOST_DESCRIBE_STRUCT(IdsBody, (), (ids))

struct Picked {
    std::string id, status;
    Change change;
};

// Every id must be a change of this game and platform; resolved ones are skipped.
std::vector<Picked> picked_changes(Ctx& c, const Target& t) {
    auto b = c.read<IdsBody>();
    if (b.ids.empty()) bad_request("请选择变化");
    if (b.ids.size() > 1000) bad_request("一次最多处理 1000 项变化");
    std::vector<Picked> out;
    std::set<std::string> seen;
    for (auto& id : b.ids) {
        // The status is read here, once, for the whole batch. A repeated id would therefore appear
        // twice as pending and be applied and counted twice.
        if (!seen.insert(id).second) continue;
        auto r = c.tx().query_one(
            "SELECT status, kind, field_key, field_label, before_value, after_value FROM game_config_changes WHERE id "
            "= ? AND game_id = ? AND platform = ? AND platform_game_id = ?",
            {id, t.entry.game_id, t.platform, t.pid});
        if (!r) bad_request("变化不存在", "CHANGE_NOT_FOUND");
        // The column order of the query must match the member order of Change: kind, field key,
        // field label, before, after.
        out.push_back({id, r->str(0), {r->str(1), r->str(2), r->str(3), r->str(4), r->str(5)}});
    }
    return out;
}

Reply apply_changes(Ctx& c) {
    auto t = target_of(c);
    auto& tx = c.tx();
    // Importing writes to the catalogue, so it is refused as a whole while the catalogue is
    // locked. Ignoring only closes change rows and has no such check.
    if (catalog::catalog_locked(tx)) svc::conflict("游戏目录已锁定，不能导入", "CATALOG_LOCKED");
    auto picked = picked_changes(c, t);
    auto snapshot = read_snapshot(tx, t.entry.game_id, t.platform, t.pid).snapshot;
    std::string now = svc::now_iso();
    int n = 0;
    bool changed = false;
    for (auto& p : picked) {
        if (p.status != "pending") continue;
        auto a = apply_change(tx, t.entry.game_id, t.platform, p.change, snapshot);
        changed = changed || a.catalogue_changed;
        // The change is closed as applied whatever apply_change answered; when it declined, the
        // result text holds the reason. It will not be offered again as pending.
        tx.exec("UPDATE game_config_changes SET status = 'applied', result = ?, resolved_at = ? WHERE id = ?",
                {a.result, now, p.id});
        ++n;
    }
    if (changed) {
        // Servers linked by this batch get their current label and id from the snapshot here. It
        // has to run after the loop, once all links are saved.
        refresh_platform_values(tx, t.entry.game_id, t.platform, snapshot);
        catalog::bump_catalog_version(tx);
    }
    // A request whose changes were all resolved already writes no log entry and is reported as
    // unchanged.
    if (n)
        c.oplog(fmt::format("导入游戏配置变化 {} {} {} 项", t.game_name, pa::platform_name(t.platform), n));
    else
        c.unchanged();
    return detail(tx, t);
}

Reply ignore_changes(Ctx& c) {
    auto t = target_of(c);
    auto& tx = c.tx();
    auto picked = picked_changes(c, t);
    std::string now = svc::now_iso();
    int n = 0;
    for (auto& p : picked) {
        if (p.status != "pending") continue;
        tx.exec("UPDATE game_config_changes SET status = 'ignored', result = '已忽略', resolved_at = ? WHERE id = ?",
                {now, p.id});
        ++n;
    }
    if (n)
        c.oplog(fmt::format("忽略游戏配置变化 {} {} {} 项", t.game_name, pa::platform_name(t.platform), n));
    else
        c.unchanged();
    return detail(tx, t);
}

}  // namespace

// Queues one capture per enabled game and platform, and returns false without doing anything while
// a round is running. Reading the round first also makes sure the state row exists for the updates
// below.
bool start_config_round(Tx& tx) {
    auto round = read_round(tx);
    if (round.running) return false;
    std::string run = svc::new_id();
    long long games = 0, failed = 0;
    std::map<std::string, std::string> refusal;
    // The account check is made once per platform, not once per game, and the same reason is then
    // written to every game of that platform.
    for (const char* p : pa::kPlatformCodes) refusal[p] = unusable_account(tx, p);
    std::vector<pa::NewWork> work;
    for (auto& r :
         tx.query("SELECT game_id, platform_game_id, panzhi_game_id FROM platform_games WHERE status IN ('enabled', "
                  "'adapted') AND game_id <> '' ORDER BY status_rank, sort_key")) {
        // Counted before the platforms are looked at, so a game without any platform id still
        // counts.
        ++games;
        for (const char* platform : pa::kPlatformCodes) {
            std::string pid = std::string(platform) == "pangxie" ? r.str(1) : r.str(2);
            if (pid.empty()) continue;
            if (!refusal[platform].empty()) {
                // A refused capture only sets the error on the snapshot row; the last good
                // snapshot and its time stay readable. No work is queued for it, so the failure is
                // counted here instead of by a result.
                write_snapshot(tx, r.str(0), platform, pid, {{"error", refusal[platform]}});
                ++failed;
                continue;
            }
            pa::NewWork w;
            w.owner = pa::kPlatformOwner;
            w.login_id = channels::sync_account_id(tx, platform);
            w.op = "catalog.publish-config";
            w.platform = platform;
            w.params = {{"gameId", pid}};
            w.context = {{"note", "发布页配置"}};
            w.origin_kind = kOriginConfig;
            // on_capture_result splits this at "|" and expects exactly four parts, so none of the
            // ids may contain that character. The run id comes first because the end of a round is
            // found by searching for origin ids that begin with it.
            w.origin_id = run + "|" + r.str(0) + "|" + platform + "|" + pid;
            w.lane_gap_seconds = svc::app().cfg.config_capture_gap;
            work.push_back(std::move(w));
        }
    }
    std::string now = svc::now_iso();
    // With nothing to queue, running is stored as false at once: no result would ever arrive to
    // end the round, and every later start would be refused. checked_at is then set here as well.
    tx.exec(
        "UPDATE platform_sync_state SET run_id = ?, running = ?, games = ?, failed = ?, error = '', updated_at = ? "
        "WHERE kind = 'configs'",
        {run, !work.empty(), games, failed, now});
    if (work.empty()) tx.exec("UPDATE platform_sync_state SET checked_at = ? WHERE kind = 'configs'", {now});
    // Queued last, after the new run id is stored, because results are accepted only if their run
    // id matches the stored one.
    for (auto& w : work) pa::enqueue(tx, w);
    return true;
}

// Lists the publishing ways usable for a game. The import entry depends only on the arguments and
// is given even when the game has no entry; the single ones need a captured snapshot.
json::array ready_configs(Tx& tx, const std::string& game_id, bool batch_import, const std::string& template_url,
                          const std::string& panzhi_game_id) {
    json::array out;
    if (batch_import && !template_url.empty()) out.push_back("pangxie:import");
    auto e = entry_of_game(tx, game_id);
    if (!e) return out;
    auto px = read_snapshot(tx, game_id, "pangxie", e->platform_game_id);
    // Both conditions are needed: a failed later capture leaves captured_at set, and only the
    // error shows that the stored configuration may be out of date.
    if (!px.captured_at.empty() && px.error.empty()) out.push_back("pangxie:single");
    if (!panzhi_game_id.empty()) {
        auto pz = read_snapshot(tx, game_id, "panzhi", panzhi_game_id);
        if (!pz.captured_at.empty() && pz.error.empty()) out.push_back("panzhi:single");
    }
    return out;
}

// True as soon as one captured snapshot of either platform lists a server; the game's other
// snapshots are then not parsed.
bool snapshots_list_servers(Tx& tx, const std::string& game_id) {
    for (auto& r :
         tx.query("SELECT snapshot FROM game_config_snapshots WHERE game_id = ? AND captured_at <> ''", {game_id}))
        if (!arr(parse_object(r.str(0)), "servers").empty()) return true;
    return false;
}

void register_configs(svc::Area& a) {
    a.get("/saas/game-configs", list_configs).perm("platform.catalog.view").platform();
    a.post("/saas/game-configs/actions/sync", sync_configs).perm("platform.catalog.manage").platform();
    a.get("/saas/game-configs/{gameId}/{platform}", get_detail).perm("platform.catalog.view").platform();
    a.post("/saas/game-configs/{gameId}/{platform}/actions/apply", apply_changes)
        .perm("platform.catalog.manage")
        .platform();
    a.post("/saas/game-configs/{gameId}/{platform}/actions/ignore", ignore_changes)
        .perm("platform.catalog.manage")
        .platform();
    // The origin kind must be the one start_config_round puts on its work, as it is what leads the
    // results back to on_capture_result.
    pa::on_result(kOriginConfig, on_capture_result);
    // Without this hook, a round whose waiting captures were cancelled with their account would
    // get no failure noted for them and might never be ended.
    channels::sync_account_removed_hooks().push_back(on_sync_account_removed);
}

}  // namespace orv::platform_games
