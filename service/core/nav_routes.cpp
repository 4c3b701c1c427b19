// Recent navigation (per user and workspace identity), its length setting,
// and the inventory's saved account views.
#include "core/contract.gen.hpp"
#include "core/global_settings.hpp"
#include "core/internal.hpp"

#include <algorithm>
#include <iterator>
#include <set>

#include <fmt/format.h>

namespace orv::svc {

namespace {

int recent_limit(Tx& tx) { return recent_navigation_limit(tx); }

// Both the readers and the writer of recent_pages build the key here; a change to its layout would
// leave stored rows unmatched.
std::string identity_key(const Identity& id) {
    return fmt::format("{}|{}|{}|{}", id.user_id, id.actor_id, id.workspace, id.tenant_id);
}

// Path breaks ties in visit time, so the order is stable. post_recent calls this after its trim,
// so its answer reflects the new visit.
json::object recent_answer(Tx& tx, const std::string& key, int limit) {
    json::array paths;
    for (auto& r : tx.query("SELECT path FROM recent_pages WHERE identity = ? ORDER BY visited_at DESC, path LIMIT ?",
                            {key, limit}))
        paths.emplace_back(r.str(0));
    json::object o;
    o["paths"] = std::move(paths);
    o["limit"] = limit;
    return o;
}

Reply get_recent(Ctx& c) {
    auto& tx = c.tx();
    return recent_answer(tx, identity_key(c.identity()), recent_limit(tx));
}

struct RecentBody {
    std::string path;
    static Rules body_rules() { return {{"path", {.label = "页面路径", .keep_spaces = true}}}; }
};
BOOST_DESCRIBE_STRUCT(RecentBody, (), (path))

Reply post_recent(Ctx& c) {
    std::string path = c.read<RecentBody>().path;
    // A path starts at the root and holds no query or fragment: "/accounts" passes,
    // "/accounts?tab=1" does not. The limit of 200 applies to utf8_length, not to bytes.
    if (path.empty() || path.front() != '/' || utf8_length(path) > 200 ||
        path.find_first_of("?#") != std::string::npos || path.find_first_of("\r\n\t") != std::string::npos)
        bad_request("页面路径无效", "INVALID_PATH");
    auto& tx = c.tx();
    std::string key = identity_key(c.identity());
    int limit = recent_limit(tx);
    // Strictly increasing visit times, so two visits in one millisecond still order.
    std::string at = now_iso();
    if (auto last = tx.query_one("SELECT MAX(visited_at) FROM recent_pages WHERE identity = ?", {key});
        last && !last->null(0)) {
        // Compared as text, which relies on timestamps that sort in time order. If the last visit
        // is at 05.120 and the clock reads 05.120 or earlier, the new one becomes 05.121.
        if (last->str(0) >= at) {
            auto t = parse_iso(last->str(0));
            if (t) at = iso_utc(*t + std::chrono::milliseconds(1));
        }
    }
    // A repeated visit updates its row, so a path appears once per identity and moves to the
    // front.
    if (tx.exec("UPDATE recent_pages SET visited_at = ? WHERE identity = ? AND path = ?", {at, key, path}) == 0)
        tx.exec("INSERT INTO recent_pages (identity, path, visited_at) VALUES (?, ?, ?)", {key, path, at});
    // Keep only the newest `limit` entries.
    auto rows = tx.query("SELECT path FROM recent_pages WHERE identity = ? ORDER BY visited_at DESC, path", {key});
    // The new visit is at index 0 thanks to its later time. With a limit of 3 and four rows, index
    // 3, the oldest, is deleted.
    for (std::size_t i = static_cast<std::size_t>(limit); i < rows.size(); ++i)
        tx.exec("DELETE FROM recent_pages WHERE identity = ? AND path = ?", {key, rows[i].str(0)});
    return recent_answer(tx, key, limit);
}

Reply get_recent_settings(Ctx& c) {
    json::object o;
    o["limit"] = recent_limit(c.tx());
    return o;
}

struct RecentSettingsBody {
    std::optional<long long> limit;
    static Rules body_rules() { return {{"limit", {.label = "保留数量", .min = 1, .max = 50}}}; }
};
BOOST_DESCRIBE_STRUCT(RecentSettingsBody, (), (limit))

Reply put_recent_settings(Ctx& c) {
    auto in = c.read<RecentSettingsBody>();
    if (!in.limit) bad_request("请输入保留数量");
    long long limit = *in.limit;
    auto& tx = c.tx();
    // Read before the write below, since both the trim and the log entry need the former value.
    int old = recent_limit(tx);
    if (tx.exec("UPDATE settings SET value = ? WHERE key = 'recent_navigation_limit'", {std::to_string(limit)}) == 0)
        tx.exec("INSERT INTO settings (key, value) VALUES ('recent_navigation_limit', ?)", {std::to_string(limit)});
    // A larger limit needs no deletes, as it only lets lists grow.
    if (limit < old) {
        // Trim every stored list to the new length.
        std::string identity;
        int kept = 0;
        // Rows of one identity arrive together, newest first, so one counter is enough. With a
        // limit of 2 the third row of an identity raises kept to 3 and is deleted.
        for (auto& r : tx.query("SELECT identity, path FROM recent_pages ORDER BY identity, visited_at DESC, path")) {
            if (r.str(0) != identity) {
                identity = r.str(0);
                kept = 0;
            }
            if (++kept > limit)
                tx.exec("DELETE FROM recent_pages WHERE identity = ? AND path = ?", {identity, r.str(1)});
        }
    }
    c.oplog(fmt::format("修改最近访问保留数量 {} → {}", old, limit));
    json::object o;
    o["limit"] = limit;
    return o;
}

// ------------------------------------------------------------------ saved views

constexpr std::size_t kMaxViews = 200;
// Measured on the whole serialized list, whereas kMaxViewFilters applies to one view.
constexpr std::size_t kMaxViewsBytes = 256 * 1024;
constexpr std::size_t kMaxViewFilters = 200;

struct ViewsBody {
    json::array views;
    static Rules body_rules() { return {{"views", {.label = "常用筛选"}}}; }
};
BOOST_DESCRIBE_STRUCT(ViewsBody, (), (views))

// One saved view; id and tab are keys the interface chose and are kept as sent.
struct SavedView {
    std::string id, name, tab;
    std::optional<json::object> filters;
    std::optional<std::vector<std::string>> columns;
    static Rules body_rules() {
        return {{"id", {.label = "常用筛选标识", .keep_spaces = true}},
                {"name", {.label = "常用筛选名称"}},
                {"tab", {.label = "页签", .keep_spaces = true}},
                {"filters", {.label = "筛选条件"}},
                {"columns", {.label = "显示列", .keep_spaces = true}}};
    }
};
BOOST_DESCRIBE_STRUCT(SavedView, (), (id, name, tab, filters, columns))

json::array validate_views(const json::array& arr) {
    if (arr.size() > kMaxViews) bad_request(fmt::format("常用筛选最多保存 {} 个", kMaxViews));
    json::array out;
    // Names need to be unique only within a tab, ids across the whole list.
    std::set<std::pair<std::string, std::string>> names;
    std::set<std::string> ids;
    for (const auto& e : arr) {
        if (!e.is_object()) bad_request("常用筛选格式不正确");
        auto in = read_body<SavedView>(e.as_object());
        // The id limit counts bytes; the name limit below goes through utf8_length.
        if (in.id.empty() || in.id.size() > 64) bad_request("常用筛选标识无效");
        if (!ids.insert(in.id).second) bad_request("常用筛选标识重复");
        if (in.name.empty()) bad_request("请填写名称");
        if (utf8_length(in.name) > 20) bad_request("最多 20 个字");
        if (!contract::contains(contract::kInventoryTab, in.tab)) bad_request("页签无效");
        if (!names.insert({in.tab, in.name}).second) bad_request("已有同名的常用筛选");
        if (in.filters && in.filters->size() > kMaxViewFilters) bad_request("筛选条件过多");
        // Built from the checked fields alone, so other members of the entry are not stored.
        // Missing filters become an empty object, while missing columns leave the key out.
        json::object view;
        view["id"] = in.id;
        view["name"] = in.name;
        view["tab"] = in.tab;
        json::object filters;
        for (const auto& kv : in.filters.value_or(json::object{})) {
            if (!kv.value().is_string()) bad_request("筛选条件的值需为文本", "INVALID_TYPE");
            filters[kv.key()] = kv.value();
        }
        view["filters"] = std::move(filters);
        if (in.columns) {
            json::array ca;
            for (auto& col : *in.columns) ca.emplace_back(col);
            view["columns"] = std::move(ca);
        }
        out.push_back(std::move(view));
    }
    // Checked on the rebuilt list, the same content that put_views stores: 262144 bytes is the
    // most allowed.
    if (json::serialize(out).size() > kMaxViewsBytes) bad_request("常用筛选内容过大");
    return out;
}

Reply get_views(Ctx& c) {
    const auto& id = c.identity();
    // Views belong to a user within a tenant; unlike recent pages, actor and workspace play no
    // part.
    auto r = c.tx().query_one("SELECT views FROM account_views WHERE user_id = ? AND tenant_id = ?",
                              {id.user_id, id.tenant_id});
    json::object o;
    json::array views;
    if (r) {
        boost::system::error_code ec;
        auto v = json::parse(r->str(0), ec);
        // Stored text that is not a JSON array yields an empty list instead of an error.
        if (!ec && v.is_array()) views = v.as_array();
    }
    o["views"] = std::move(views);
    return o;
}

Reply put_views(Ctx& c) {
    const auto& id = c.identity();
    // The request replaces the whole list, and validation ends before the first write, so a
    // refused list leaves the stored one as it was.
    auto views = validate_views(c.read<ViewsBody>().views);
    std::string text = json::serialize(views);
    auto& tx = c.tx();
    if (tx.exec("UPDATE account_views SET views = ?, updated_at = ? WHERE user_id = ? AND tenant_id = ?",
                {text, now_iso(), id.user_id, id.tenant_id}) == 0)
        tx.exec("INSERT INTO account_views (user_id, tenant_id, views, updated_at) VALUES (?, ?, ?, ?)",
                {id.user_id, id.tenant_id, text, now_iso()});
    json::object o;
    o["views"] = std::move(views);
    return o;
}

}  // namespace

// The account-view handlers key on tenant_id and so are marked tenant(). The recent limit is one
// value for every identity, so its routes are platform() with their own permissions;
// put_recent_settings writes its log entry itself.
void register_nav_routes(Area& a) {
    a.get("/navigation/recent", get_recent);
    a.post("/navigation/recent", post_recent).no_oplog("personal navigation history");
    a.get("/navigation/account-views", get_views).tenant();
    a.put("/navigation/account-views", put_views).tenant().no_oplog("personal list views");
    a.get("/saas/recent-navigation-settings", get_recent_settings).perm("platform.settings.view").platform();
    a.put("/saas/recent-navigation-settings", put_recent_settings).perm("platform.settings.manage").platform();
}

}  // namespace orv::svc
