// The one list function of the log lists.
#include "logs/query.hpp"

#include "core/internal.hpp"
#include "core/util.hpp"

#include <fmt/format.h>

#include <chrono>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

namespace orv::logs {

namespace {

// Turns a request's filters into a parameterised WHERE clause, then reads or counts the matching
// rows of one log table. read_query checks the filters and builds the clause, its parameters and a
// cache key; read_page uses all three, the counts only the first two. Paging continues from the
// sort key of the previous page's last row, held in a process-wide store under a mutex. When that
// key is not held, an OFFSET lookup finds it, so a lost entry costs time, not rows. Placeholders
// are positional, so parameters must be appended in the order of their conditions.
constexpr std::size_t kMaxText = 200;  // characters of a filter value
constexpr std::size_t kMaxEntries = 1000;
constexpr auto kEntryLife = std::chrono::minutes(10);

// Never returns, so code after a failed check may rely on it having passed, as `*t` does after the
// instant test.
[[noreturn]] void refuse(std::string message) { svc::bad_request(std::move(message), "INVALID_FILTER"); }

// Remembered page boundaries: per user, list, filters and page size, the sort key of the last row of
// each page served to that user.
struct Boundary {
    std::string created_at, id;
};
struct Entry {
    std::chrono::steady_clock::time_point at;
    std::map<long long, Boundary> pages;
    // Position of this entry's key in g_order, so that dropping the entry needs no search; list
    // iterators stay valid while other keys come and go.
    std::list<std::string>::iterator order;
};
// Guards both containers below, which change together: each key of g_entries stands once in
// g_order.
std::mutex g_mu;
std::unordered_map<std::string, Entry> g_entries;
std::list<std::string> g_order;  // oldest first

// The caller holds g_mu, which is not recursive. Keys go from the front while the front entry is
// expired or more than kMaxEntries are held: of 1,001 live entries one goes. The order is that of
// creation, since remember() refreshes `at` without moving the key, so an expired entry can wait
// behind a live one; lookups therefore check the age themselves.
void drop_oldest_locked() {
    auto now = std::chrono::steady_clock::now();
    while (!g_order.empty()) {
        auto it = g_entries.find(g_order.front());
        bool expired = it == g_entries.end() || now - it->second.at > kEntryLife;
        if (!expired && g_entries.size() <= kMaxEntries) break;
        if (it != g_entries.end()) g_entries.erase(it);
        g_order.pop_front();
    }
}

// Returns a copy, as the entry may be dropped once the lock is released. An unknown key, an
// expired entry and a page not yet served all give nullopt.
std::optional<Boundary> remembered(const std::string& key, long long page) {
    std::lock_guard lk(g_mu);
    auto it = g_entries.find(key);
    if (it == g_entries.end() || std::chrono::steady_clock::now() - it->second.at > kEntryLife) return std::nullopt;
    auto p = it->second.pages.find(page);
    if (p == it->second.pages.end()) return std::nullopt;
    return p->second;
}

void remember(const std::string& key, long long page, Boundary b) {
    std::lock_guard lk(g_mu);
    auto now = std::chrono::steady_clock::now();
    auto it = g_entries.find(key);
    // Page 1 starts a new pass through the list: boundaries from the earlier pass are dropped,
    // because rows written since then would make them disagree with the new page 1.
    if (it != g_entries.end() && (page == 1 || now - it->second.at > kEntryLife)) {
        g_order.erase(it->second.order);
        g_entries.erase(it);
        it = g_entries.end();
    }
    if (it == g_entries.end()) {
        g_order.push_back(key);
        it = g_entries.emplace(key, Entry{now, {}, std::prev(g_order.end())}).first;
        drop_oldest_locked();
        it = g_entries.find(key);
        if (it == g_entries.end()) return;
    }
    it->second.at = now;
    it->second.pages[page] = std::move(b);
}

// Every column gets its own placeholder, so the caller adds the value once per column: columns a
// and b with "=" give "(a = ? OR b = ?)". The parentheses matter once conditions are joined by
// AND, which binds tighter than OR.
std::string any_of(const std::vector<std::string>& columns, std::string_view op) {
    std::string s;
    for (const auto& col : columns) s += (s.empty() ? "" : " OR ") + col + " " + std::string(op) + " ?";
    return columns.size() > 1 ? "(" + s + ")" : s;
}

}  // namespace

std::string ListQuery::value(std::string_view param) const {
    for (const auto& [k, v] : values)
        if (k == param) return v;
    return {};
}

std::optional<std::string> normalise_instant(std::string_view s) {
    auto t = svc::parse_iso(s);
    if (!t) return std::nullopt;
    return svc::iso_utc(*t);
}

ListQuery read_query(Ctx& c, const ListSpec& spec) {
    ListQuery q;
    // Unknown parameters are refused, never ignored: a filter the list does not have would
    // otherwise answer every row.
    for (const auto& [k, v] : c.raw().query) {
        if (k == "page" || k == "pageSize") continue;
        bool known = false;
        for (const auto& f : spec.filters) known = known || f.param == k;
        if (!known) refuse(fmt::format("不支持的筛选条件：{}", k));
    }
    q.paging = c.paging(100);
    std::vector<std::string> conds;
    // The fixed condition comes first in the clause, so its parameters must be first too.
    if (!spec.fixed.empty()) {
        conds.push_back(spec.fixed);
        q.params = spec.fixed_params;
    }
    std::string from, to;
    for (const auto& f : spec.filters) {
        auto raw = c.query(f.param);
        if (!raw) continue;
        std::string v = svc::trim(*raw);
        // A blank filter counts as not given, so it adds no condition and no part of the key.
        if (v.empty()) continue;
        if (svc::utf8_length(v) > kMaxText) refuse(fmt::format("筛选内容最多 {} 字", kMaxText));
        switch (f.kind) {
            case FilterKind::equal:
                conds.push_back(any_of(f.columns, "="));
                for (std::size_t i = 0; i < f.columns.size(); ++i) q.params.emplace_back(v);
                break;
            case FilterKind::one_of: {
                bool ok = false;
                for (const auto& w : f.words) ok = ok || w == v;
                if (!ok) refuse(fmt::format("{}的取值无效", f.label));
                conds.push_back(any_of(f.columns, "="));
                for (std::size_t i = 0; i < f.columns.size(); ++i) q.params.emplace_back(v);
                break;
            }
            case FilterKind::at_least: {
                double n = 0;
                try {
                    std::size_t pos = 0;
                    n = std::stod(v, &pos);
                    // Comparing pos with the length refuses trailing text such as "12x"; the
                    // negated test also refuses NaN, which fails every comparison. The throw joins
                    // stod's own errors in the catch, so all give one message.
                    if (pos != v.size() || !(n >= 0) || n > 1e12) throw std::invalid_argument("range");
                } catch (...) {
                    refuse(fmt::format("{}的取值无效", f.label));
                }
                conds.push_back(f.columns[0] + " >= ?");
                q.params.emplace_back(n);
                // Rewritten from the parsed number, so that "1e3" and "1000" share one key.
                v = fmt::format("{}", n);
                break;
            }
            case FilterKind::contains: {
                std::string pattern = "%" + svc::like_escape(v) + "%";
                std::string s;
                for (const auto& col : f.columns) s += (s.empty() ? "" : " OR ") + col + " LIKE ? ESCAPE '\\'";
                conds.push_back(f.columns.size() > 1 ? "(" + s + ")" : s);
                for (std::size_t i = 0; i < f.columns.size(); ++i) q.params.emplace_back(pattern);
                break;
            }
            case FilterKind::from:
            case FilterKind::to: {
                auto t = normalise_instant(v);
                if (!t) refuse("时间格式不正确");
                v = *t;
                (f.kind == FilterKind::from ? from : to) = v;
                conds.push_back(f.kind == FilterKind::from ? "created_at >= ?" : "created_at <= ?");
                q.params.emplace_back(v);
                break;
            }
        }
        q.values.emplace_back(f.param, v);
    }
    // Compared as text, which works because both went through normalise_instant; equal instants
    // pass.
    if (!from.empty() && !to.empty() && from > to) refuse("开始时间不能晚于结束时间");
    q.where.clear();
    for (const auto& cond : conds) q.where += (q.where.empty() ? "" : " AND ") + cond;
    if (q.where.empty()) q.where = "1 = 1";
    // The page number stays out of the key, since one entry holds the boundaries of all its pages.
    // The page size is in it because it decides where pages end.
    std::string key = spec.name;
    for (const auto& [k, v] : q.values) key += "\x1f" + k + "=" + v;
    q.key = fmt::format("{}\x1e{}\x1e{}", c.identity().user_id, key, q.paging.page_size);
    return q;
}

std::vector<Row> read_page(Ctx& c, const ListSpec& spec, const ListQuery& q, const std::string& select) {
    auto& tx = c.tx();
    long long page = q.paging.page, size = q.paging.page_size;
    std::string where = q.where;
    std::vector<Param> params = q.params;
    const std::string order = " ORDER BY created_at DESC, id DESC";
    if (page > 1) {
        auto b = remembered(q.key, page - 1);
        if (!b) {
            // No boundary of the page before: skip through the index alone (sort keys only) to the
            // last row of that page.
            auto params_skip = params;
            // Page 3 of 20 rows gives OFFSET 39, the 40th row, which is the last row of page 2.
            params_skip.emplace_back((page - 1) * size - 1);
            auto r = tx.query_one(
                "SELECT created_at, id FROM " + spec.table + " WHERE " + where + order + " LIMIT 1 OFFSET ?",
                params_skip);
            // The page before is not full, so nothing can follow it.
            if (!r) return {};
            b = Boundary{r->str(0), r->str(1)};
        }
        where += " AND (created_at, id) < (?, ?)";
        params.emplace_back(b->created_at);
        params.emplace_back(b->id);
    }
    // LIMIT is the last placeholder, after those of the filters and the boundary.
    params.emplace_back(size);
    auto rows = tx.query("SELECT " + select + ", created_at AS k_created_at, id AS k_id FROM " + spec.table +
                             " WHERE " + where + order + " LIMIT ?",
                         params);
    if (!rows.empty()) {
        const auto& last = rows.back();
        // The two appended sort columns are the last of the row; they also stay in the rows
        // returned to the caller. An empty page leaves no boundary.
        std::size_t n = last.size();
        remember(q.key, page, Boundary{last.str(n - 2), last.str(n - 1)});
    }
    return rows;
}

// Uses the filters without a page boundary, so the total is the same for every page.
long long count_rows(Tx& tx, const ListSpec& spec, const ListQuery& q) {
    auto r = tx.query_one("SELECT COUNT(*) FROM " + spec.table + " WHERE " + q.where, q.params);
    return r ? r->i64(0) : 0;
}

// The end is exclusive, so neighbouring ranges that share an instant count no row twice. The
// bounds are compared as text with created_at and must be in its stored form.
long long count_rows_between(Tx& tx, const ListSpec& spec, const ListQuery& q, const std::string& from,
                             const std::string& to_excl) {
    std::string where = q.where;
    auto params = q.params;
    if (!from.empty()) {
        where += " AND created_at >= ?";
        params.emplace_back(from);
    }
    if (!to_excl.empty()) {
        where += " AND created_at < ?";
        params.emplace_back(to_excl);
    }
    auto r = tx.query_one("SELECT COUNT(*) FROM " + spec.table + " WHERE " + where, params);
    return r ? r->i64(0) : 0;
}

}  // namespace orv::logs
