// GET and PUT /selection/entries: up to ten access entries, each a link of its
// own with a discount rate and games. The whole list is replaced at once, under
// the list's version, so a stale page cannot silently drop an entry.
#include "core/rows.hpp"
#include "selection/selection.hpp"

#include <fmt/format.h>

#include <map>
#include <set>

namespace orv::selection {

using svc::bad_request;
using svc::Ctx;
using svc::Reply;

namespace {

// One table drives both directions: it yields the SELECT list and turns each row into JSON, so the
// two cannot drift apart. A column added here reaches the answer without further code, but not
// put_entries, which names its columns itself.
const svc::Columns kEntry{{"id"},
                          {"name"},
                          {"access_code"},
                          {"rate", svc::Col::integer},
                          {"game_ids", svc::Col::json_text},
                          {"default_game_id"}};

// Shared by the GET and by both exits of the PUT. It reads through the same transaction, so the
// answer to a save already shows the rows just written and the raised version. A tenant without a
// page row gets an empty code, no default games and version 0, the same 0 that put_entries
// compares with.
json::object entries_answer(svc::Tx& tx, const std::string& tenant) {
    auto page = load_page(tx, tenant);
    json::object o;
    o["code"] = page ? page->code : "";
    json::array entries;
    // The position is the entry's index in the last saved list. The creation time and id settle
    // ties, so entries sharing a position still come out in a fixed order.
    for (const auto& r : tx.query("SELECT " + kEntry.list() +
                                      " FROM selection_entries WHERE tenant_id = ? AND deleted_at IS NULL "
                                      "ORDER BY position, created_at, id",
                                  {tenant})) {
        auto e = kEntry.to_json(r);
        if (!e.contains("gameIds")) e["gameIds"] = json::array();
        entries.push_back(std::move(e));
    }
    o["entries"] = std::move(entries);
    json::array games;
    // The catalogue is common to all tenants, so there is no tenant filter. The enabled test
    // matches the one put_entries uses, so a game offered here is one it will accept while it
    // stays enabled.
    for (const auto& r : tx.query("SELECT id, name FROM games WHERE enabled = 1 ORDER BY name, id"))
        games.push_back(json::object{{"id", r.str(0)}, {"name", r.str(1)}});
    o["games"] = std::move(games);
    // These are the page's own games, which the public page falls back to for an entry that lists
    // none.
    o["gameIds"] = page ? json::parse(page->game_ids) : json::array();
    o["version"] = page ? page->entries_version : 0;
    return o;
}

Reply get_entries(Ctx& c) { return entries_answer(c.tx(), c.tenant()); }

// A whole number given as a JSON number or numeric text.
std::optional<long long> whole(const json::value* v) {
    // Absent and null are not errors here; the caller decides what they mean. A missing rate is
    // refused, while a missing version leaves the version check out. Fractions, unusable text and
    // other types throw, and put_entries turns that into its own message.
    if (!v || v->is_null()) return std::nullopt;
    if (v->is_int64()) return v->as_int64();
    // The cap comes before the cast, so a number beyond the signed range cannot turn negative and
    // slip under the limits. 1'000'001 is still above the rate's maximum of 500 and is refused
    // there.
    if (v->is_uint64()) return v->as_uint64() > 1'000'000 ? 1'000'001 : static_cast<long long>(v->as_uint64());
    if (v->is_double()) {
        double d = v->as_double();
        if (d == static_cast<double>(static_cast<long long>(d)) && std::abs(d) < 1e12) return static_cast<long long>(d);
        throw std::invalid_argument("fraction");
    }
    if (v->is_string()) {
        auto s = svc::trim(v->as_string());
        // Digits only, so " 95 " gives 95 after trimming, while "-5", "9.5" and "" throw. Twelve
        // digits fit easily in a long long, so stoll cannot overflow.
        if (s.empty() || s.size() > 12 || s.find_first_not_of("0123456789") != std::string::npos)
            throw std::invalid_argument("text");
        return std::stoll(s);
    }
    throw std::invalid_argument("type");
}

// One entry after checking, held until the whole list has passed, so nothing is written for a list
// with a fault further down. An empty id marks a new entry, and empty games leave the choice to
// the page's own list.
struct EntryIn {
    std::string id, name, default_game;
    long long rate = 0;
    std::vector<std::string> games;
    bool regenerate = false;
};

// Absent, null and blank all come back as "", so callers cannot tell them apart. Because of the
// trim, a name made of spaces is refused as empty, and an id of spaces makes a new entry.
std::string str_of(const json::object& o, std::string_view key) {
    auto* v = o.if_contains(key);
    if (!v || v->is_null()) return "";
    if (!v->is_string()) bad_request("访问入口格式无效");
    return svc::trim(v->as_string());
}

// Draws until a code is free both in this save and in the table. The query does not look at
// deleted_at, so the code of a deleted entry stays occupied and an old link cannot come to mean a
// new entry.
std::string unused_access_code(svc::Tx& tx, const std::string& tenant, std::set<std::string>& taken) {
    for (;;) {
        auto code = random_code(kAccessCodeLength);
        if (taken.count(code)) continue;
        if (tx.query_one("SELECT 1 FROM selection_entries WHERE tenant_id = ? AND access_code = ?", {tenant, code}))
            continue;
        taken.insert(code);
        return code;
    }
}

// The code must be unique over all tenants, not just this one, because the public page is found by
// its code alone. The row starts out listing two account statuses; put_entries does not need the
// returned code, since entries_answer loads the page again.
std::string create_page_row(svc::Tx& tx, const std::string& tenant) {
    for (;;) {
        auto code = random_code(kPageCodeLength);
        if (tx.query_one("SELECT 1 FROM selection_pages WHERE code = ?", {code})) continue;
        auto now = svc::now_iso();
        tx.exec(
            "INSERT INTO selection_pages (tenant_id, code, statuses, created_at, updated_at) VALUES (?, ?, ?, ?, ?)",
            {tenant, code, std::string(R"(["已上架","出售中"])"), now, now});
        return code;
    }
}

// Checks everything first and writes afterwards. List order becomes position, an entry with an id
// is updated, one without is inserted, and a live entry missing from the list is marked deleted. A
// caller must therefore send every entry it wants to keep; an empty array deletes them all.
Reply put_entries(Ctx& c) {
    const auto& body = c.body();
    auto& tx = c.tx();
    const auto& tenant = c.tenant();
    // The keys code, games and gameIds are accepted but not read, so a client can send back the
    // object entries_answer gave it.
    for (const auto& kv : body)
        if (kv.key() != "entries" && kv.key() != "version" && kv.key() != "code" && kv.key() != "games" &&
            kv.key() != "gameIds")
            bad_request(fmt::format("请求包含未知字段：{}", std::string(kv.key())), "UNKNOWN_FIELD");
    auto* list = body.if_contains("entries");
    if (!list || !list->is_array()) bad_request("请填写访问入口");

    // The list's version: the page row carries it (created on the first save of either list).
    auto page = load_page(tx, tenant);
    long long current = page ? page->entries_version : 0;
    // A version that is given must equal the stored one. If two people load version 4 and one
    // saves, the row holds 5 and the other's 4 is a conflict. Before the first save the expected
    // value is 0.
    if (auto* v = body.if_contains("version"); v && !v->is_null()) {
        std::optional<long long> given;
        try {
            given = whole(v);
        } catch (const std::exception&) {
            bad_request("版本号无效");
        }
        if (given && *given != current) svc::conflict("访问入口已被他人修改，请刷新后重试");
    }

    std::set<std::string> enabled_games;
    for (const auto& r : tx.query("SELECT id FROM games WHERE enabled = 1")) enabled_games.insert(r.str(0));

    std::vector<EntryIn> in;
    const auto& arr = list->as_array();
    if (arr.size() > kMaxEntries) bad_request(fmt::format("最多 {} 个访问入口", kMaxEntries));
    bool several = arr.size() > 1;
    for (const auto& v : arr) {
        if (!v.is_object()) bad_request("访问入口格式无效");
        const auto& o = v.as_object();
        EntryIn e;
        e.id = str_of(o, "id");
        e.name = str_of(o, "name");
        // The entry's name is put in front only when the list has several entries and this one has
        // a name; otherwise the plain message is clear enough or there is nothing to name it by.
        // It captures e by reference, so it sees the name read just above.
        auto who = [&](const std::string& msg) {
            return several && !e.name.empty() ? fmt::format("「{}」：{}", e.name, msg) : msg;
        };
        if (e.name.empty()) bad_request(who("请填写名称"));
        if (svc::utf8_length(e.name) > 20) bad_request(who("名称最多20字"));
        std::optional<long long> rate;
        try {
            rate = whole(o.if_contains("rate"));
        } catch (const std::exception&) {
            bad_request(who("须为整数"));
        }
        if (!rate) bad_request(who("请填写折扣率"));
        // Both ends are allowed: 1 and 500 pass, 0 and 501 do not. The public page uses 100 when
        // no entry applies, so a rate may lie on either side of that.
        if (*rate < 1) bad_request(who("最小 1"));
        if (*rate > 500) bad_request(who("最大 500"));
        e.rate = *rate;
        if (auto* g = o.if_contains("gameIds"); g && !g->is_null()) {
            if (!g->is_array()) bad_request("访问入口格式无效");
            for (const auto& id : g->as_array()) {
                if (!id.is_string() || !enabled_games.count(std::string(id.as_string())))
                    bad_request(who("展示的游戏不存在"));
                std::string s(id.as_string());
                // Repeats are dropped and the first-seen order is kept, so g1, g2, g1 is stored as
                // g1, g2. The order matters later, because the stored text is compared to detect a
                // change.
                if (std::find(e.games.begin(), e.games.end(), s) == e.games.end()) e.games.push_back(s);
            }
        }
        e.default_game = str_of(o, "defaultGameId");
        if (!e.default_game.empty()) {
            if (!enabled_games.count(e.default_game)) bad_request(who("展示的游戏不存在"));
            // With no games listed, any enabled game may be the default. The public page applies
            // it only if the game turns out to be among those it shows.
            if (!e.games.empty() && std::find(e.games.begin(), e.games.end(), e.default_game) == e.games.end())
                bad_request(who("默认游戏须在展示的游戏里"));
        }
        // A value that is not a boolean counts as false. For a new entry the flag makes no
        // difference, since it gets a fresh code anyway.
        if (auto* r = o.if_contains("regenerateCode"); r && r->is_bool()) e.regenerate = r->as_bool();
        in.push_back(std::move(e));
    }

    // Read before any write, because it serves twice: to check the ids that were sent, and at the
    // end to find the entries left out of the list.
    std::map<std::string, std::pair<std::string, std::string>> live;  // id -> name, access code
    for (const auto& r : tx.query("SELECT id, name, access_code FROM selection_entries "
                                  "WHERE tenant_id = ? AND deleted_at IS NULL",
                                  {tenant}))
        live[r.str(0)] = {r.str(1), r.str(2)};
    std::set<std::string> seen;
    // An id that is unknown, deleted, another tenant's or given twice refuses the whole save
    // instead of creating a new entry. The loop also fills seen, which the deletion pass below
    // depends on.
    for (const auto& e : in)
        if (!e.id.empty() && (!live.count(e.id) || !seen.insert(e.id).second))
            bad_request("访问入口不存在，请刷新后重试");

    // The page row must exist by now, because the version is raised with an UPDATE that would
    // touch nothing without it.
    if (!page) create_page_row(tx, tenant);
    std::set<std::string> taken;
    int created = 0, changed = 0, deleted = 0;
    std::vector<std::string> recoded;
    auto now = svc::now_iso();
    for (std::size_t i = 0; i < in.size(); ++i) {
        const auto& e = in[i];
        if (e.id.empty()) {
            svc::insert_row(tx, "selection_entries",
                            {{"tenant_id", tenant},
                             {"name", e.name},
                             {"access_code", unused_access_code(tx, tenant, taken)},
                             {"rate", e.rate},
                             {"game_ids", json_text(e.games)},
                             {"default_game_id", e.default_game},
                             {"position", static_cast<long long>(i)}});
            ++created;
            continue;
        }
        auto before = tx.query_one(
            "SELECT name, rate, game_ids, default_game_id, position FROM selection_entries "
            "WHERE id = ? AND tenant_id = ?",
            {e.id, tenant});
        // The position is part of the comparison, so swapping two entries counts as two changes.
        // The games are compared as text, so the same games in another order also count as
        // changed.
        bool same = before->str(0) == e.name && before->i64(1) == e.rate && before->str(2) == json_text(e.games) &&
                    before->str(3) == e.default_game && before->i64(4) == static_cast<long long>(i);
        svc::Cells set{{"name", e.name},
                       {"rate", e.rate},
                       {"game_ids", json_text(e.games)},
                       {"default_game_id", e.default_game},
                       {"position", static_cast<long long>(i)}};
        // A new code forces the update even when all other fields are equal. It goes into recoded
        // and not into changed, so it gets its own log line and must be tested separately when
        // deciding whether anything happened.
        if (e.regenerate) {
            set.emplace_back("access_code", unused_access_code(tx, tenant, taken));
            recoded.push_back(e.name);
        }
        if (!same || e.regenerate)
            svc::update_row(tx, "selection_entries", {{"id", e.id}, {"tenant_id", tenant}}, set,
                            "访问入口不存在，请刷新后重试");
        if (!same) ++changed;
        // Sales keep a copy of the entry's name next to its id, so a rename has to be carried over
        // to them.
        if (before->str(0) != e.name)
            tx.exec("UPDATE account_sales SET selection_entry_name = ? WHERE tenant_id = ? AND selection_entry_id = ?",
                    {e.name, tenant, e.id});
    }
    // The row is kept and only marked, which is what keeps its access code occupied. Its sales
    // keep the entry id but show the fixed name for deleted entries.
    for (const auto& [id, old] : live) {
        if (seen.count(id)) continue;
        tx.exec("UPDATE selection_entries SET deleted_at = ?, updated_at = ? WHERE id = ? AND tenant_id = ?",
                {now, now, id, tenant});
        tx.exec("UPDATE account_sales SET selection_entry_name = ? WHERE tenant_id = ? AND selection_entry_id = ?",
                {std::string(kDeletedEntryName), tenant, id});
        ++deleted;
    }
    // The version stays as it was when nothing differs, so pages other people have open can still
    // be saved.
    if (created + changed + deleted == 0 && recoded.empty()) {
        c.unchanged();
        return entries_answer(tx, tenant);
    }
    // Raised once per save, however many entries changed. It comes before the answer is built, so
    // the client receives the version its next save must send.
    tx.exec("UPDATE selection_pages SET entries_version = entries_version + 1 WHERE tenant_id = ?", {tenant});
    if (created + changed + deleted > 0)
        c.oplog(fmt::format("保存访问入口（新建 {}、修改 {}、删除 {}）", created, changed, deleted));
    for (const auto& name : recoded) c.oplog(fmt::format("更换访问入口「{}」的访问码", name));
    return entries_answer(tx, tenant);
}

}  // namespace

void register_entries(svc::Area& a) {
    a.get("/selection/entries", get_entries).perm("selection.view").tenant();
    a.put("/selection/entries", put_entries).perm("selection.manage").tenant().idempotent();
}

}  // namespace orv::selection
