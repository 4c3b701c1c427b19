// Recent navigation (per user and workspace identity), its length setting,
// and the inventory's saved account views.
#include "core/internal.hpp"

#include <set>

#include <fmt/format.h>

namespace orv::svc {

namespace {

constexpr int kDefaultLimit = 8;

int recent_limit(Tx& tx) {
    auto r = tx.query_one("SELECT value FROM settings WHERE key = 'recent_navigation_limit'");
    if (!r) return kDefaultLimit;
    try {
        int v = std::stoi(r->str(0));
        if (v >= 1 && v <= 50) return v;
    } catch (...) {
    }
    return kDefaultLimit;
}

std::string identity_key(const Identity& id) {
    return fmt::format("{}|{}|{}|{}", id.user_id, id.actor_id, id.workspace, id.tenant_id);
}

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

Reply post_recent(Ctx& c) {
    JsonIn in(c.body(), {"path"});
    std::string path = in.str("path");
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
        if (last->str(0) >= at) {
            auto t = parse_iso(last->str(0));
            if (t) at = iso_utc(*t + std::chrono::milliseconds(1));
        }
    }
    if (tx.exec("UPDATE recent_pages SET visited_at = ? WHERE identity = ? AND path = ?", {at, key, path}) == 0)
        tx.exec("INSERT INTO recent_pages (identity, path, visited_at) VALUES (?, ?, ?)", {key, path, at});
    // Keep only the newest `limit` entries.
    auto rows = tx.query("SELECT path FROM recent_pages WHERE identity = ? ORDER BY visited_at DESC, path", {key});
    for (std::size_t i = static_cast<std::size_t>(limit); i < rows.size(); ++i)
        tx.exec("DELETE FROM recent_pages WHERE identity = ? AND path = ?", {key, rows[i].str(0)});
    return recent_answer(tx, key, limit);
}

Reply get_recent_settings(Ctx& c) {
    json::object o;
    o["limit"] = recent_limit(c.tx());
    return o;
}

Reply put_recent_settings(Ctx& c) {
    JsonIn in(c.body(), {"limit"});
    auto* raw = in.raw("limit");
    if (!raw || !(raw->is_int64() || raw->is_uint64())) bad_request("请输入整数", "INVALID_LIMIT");
    long long limit = in.integer("limit");
    if (limit < 1) bad_request("最少 1 条", "INVALID_LIMIT");
    if (limit > 50) bad_request("最多 50 条", "INVALID_LIMIT");
    auto& tx = c.tx();
    int old = recent_limit(tx);
    if (tx.exec("UPDATE settings SET value = ? WHERE key = 'recent_navigation_limit'", {std::to_string(limit)}) == 0)
        tx.exec("INSERT INTO settings (key, value) VALUES ('recent_navigation_limit', ?)", {std::to_string(limit)});
    if (limit < old) {
        // Trim every stored list to the new length.
        std::string identity;
        int kept = 0;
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
constexpr std::size_t kMaxViewsBytes = 256 * 1024;

json::array validate_views(const json::value& v) {
    if (!v.is_array()) bad_request("字段 views 的类型不正确", "INVALID_TYPE");
    const auto& arr = v.as_array();
    if (arr.size() > kMaxViews) bad_request(fmt::format("常用筛选最多保存 {} 个", kMaxViews));
    json::array out;
    std::set<std::pair<std::string, std::string>> names;
    std::set<std::string> ids;
    for (const auto& e : arr) {
        if (!e.is_object()) bad_request("常用筛选格式不正确");
        JsonIn in(e.as_object(), {"id", "name", "tab", "filters", "columns"});
        std::string id = in.str("id");
        if (id.empty() || id.size() > 64) bad_request("常用筛选标识无效");
        if (!ids.insert(id).second) bad_request("常用筛选标识重复");
        std::string name = trim(in.str("name"));
        if (name.empty() || utf8_length(name) > 20) bad_request("名称需为 1–20 个字");
        std::string tab = in.str("tab");
        if (tab.size() > 64) bad_request("页签无效");
        if (!names.insert({tab, name}).second) bad_request("同一页签下的常用筛选名称不能重复");
        json::object view;
        view["id"] = id;
        view["name"] = name;
        view["tab"] = tab;
        json::object filters;
        if (auto* f = in.raw("filters"); f && !f->is_null()) {
            if (!f->is_object()) bad_request("字段 filters 的类型不正确", "INVALID_TYPE");
            for (const auto& kv : f->as_object()) {
                if (!kv.value().is_string()) bad_request("筛选条件的值需为文本", "INVALID_TYPE");
                filters[kv.key()] = kv.value();
            }
        }
        view["filters"] = std::move(filters);
        if (auto cols = in.opt_str_array("columns")) {
            json::array ca;
            for (auto& col : *cols) ca.emplace_back(col);
            view["columns"] = std::move(ca);
        }
        out.push_back(std::move(view));
    }
    if (json::serialize(out).size() > kMaxViewsBytes) bad_request("常用筛选内容过大");
    return out;
}

Reply get_views(Ctx& c) {
    const auto& id = c.identity();
    auto r = c.tx().query_one("SELECT views FROM account_views WHERE user_id = ? AND tenant_id = ?",
                              {id.user_id, id.tenant_id});
    json::object o;
    json::array views;
    if (r) {
        boost::system::error_code ec;
        auto v = json::parse(r->str(0), ec);
        if (!ec && v.is_array()) views = v.as_array();
    }
    o["views"] = std::move(views);
    return o;
}

Reply put_views(Ctx& c) {
    const auto& id = c.identity();
    JsonIn in(c.body(), {"views"});
    auto* raw = in.raw("views");
    if (!raw) bad_request("缺少字段 views", "MISSING_FIELD");
    auto views = validate_views(*raw);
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

void register_nav_routes(Area& a) {
    a.get("/navigation/recent", get_recent);
    a.post("/navigation/recent", post_recent).no_oplog("personal navigation history");
    a.get("/navigation/account-views", get_views).tenant();
    a.put("/navigation/account-views", put_views).tenant().no_oplog("personal list views");
    a.get("/saas/recent-navigation-settings", get_recent_settings).perm("platform.settings.view").platform();
    a.put("/saas/recent-navigation-settings", put_recent_settings).perm("platform.settings.manage").platform();
}

}  // namespace orv::svc
