// The global search's registry and routes, with the organisation group and the
// operator's tenants part (see search.hpp).
#include "core/search.hpp"

#include "core/internal.hpp"
#include "core/util.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <mutex>

namespace orv::svc {

namespace {

constexpr std::size_t kMaxQuery = 100;

// The mutex guards both lists. Handlers copy a list under the lock and run the searches after
// letting go, so a slow query holds up neither a registration nor another request.
struct Registry {
    std::mutex mu;
    std::vector<SearchGroup> groups;
    std::vector<PlatformSearch> platform;
};
// A function-local static is built on first use, so a registration made during static
// initialisation still finds a constructed registry.
Registry& registry() {
    static Registry r;
    return r;
}

// `id`, `label` and `path` are written even when empty; the other three keys appear only when they
// have a value.
json::object item_json(const SearchItem& i) {
    json::object o{{"id", i.id}, {"label", i.label}, {"path", i.path}};
    if (!i.description.empty()) o["description"] = i.description;
    if (!i.match.empty()) o["match"] = i.match;
    if (!i.icon.empty()) o["icon"] = i.icon;
    return o;
}

json::object result_json(const SearchResult& r) {
    json::array items;
    // The cap is applied here too, so a run that returns more than kSearchItems cannot lengthen
    // the answer; its `total` still passes through unchanged.
    for (std::size_t k = 0; k < r.items.size() && k < kSearchItems; ++k) items.push_back(item_json(r.items[k]));
    return json::object{{"items", std::move(items)}, {"total", r.total}};
}

// The query text: trimmed, at most 100 characters; nothing when empty.
std::optional<std::string> query_text(Ctx& c) {
    std::string q = trim(c.query("q").value_or(""));
    // Counts characters, not bytes: 100 Chinese characters take 300 bytes in UTF-8 and still pass.
    if (utf8_length(q) > kMaxQuery) bad_request("搜索内容最多 100 个字");
    if (q.empty()) return std::nullopt;
    return q;
}

Reply search(Ctx& c) {
    auto q = query_text(c);
    json::array groups;
    // An empty query answers with an empty list before the transaction is asked for.
    if (!q) return json::object{{"groups", std::move(groups)}};
    std::vector<SearchGroup> list;
    {
        std::lock_guard lk(registry().mu);
        list = registry().groups;
    }
    // Groups with equal `order` keep their registration order, since the sort is stable. It sorts
    // the request's own copy, not the registry.
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.order < b.order; });
    const Identity& who = c.identity();
    // Holds references to the transaction and the identity, so a run must not keep it beyond the
    // call.
    SearchQuery sq{c.tx(), who, *q, normalise_search_text(*q)};
    const std::size_t chars = utf8_length(*q);
    for (const auto& g : list) {
        // An empty permission opens the group to every caller of the route.
        if (!g.permission.empty() && !who.can(g.permission)) continue;
        if (chars < g.min_chars) continue;
        auto found = g.run(sq);
        // Judged by `total`, not by the items. Without the flag, a group that finds nothing is
        // still answered, with empty items.
        if (g.omit_empty && found.total == 0) continue;
        json::object o = result_json(found);
        o["id"] = g.id;
        o["label"] = g.label;
        groups.push_back(std::move(o));
    }
    return json::object{{"groups", std::move(groups)}};
}

Reply search_platform(Ctx& c) {
    auto q = query_text(c);
    std::vector<PlatformSearch> parts;
    {
        std::lock_guard lk(registry().mu);
        parts = registry().platform;
    }
    // Both keys are there from the start, so the answer keeps its shape when the query is empty, a
    // permission is missing or a part is skipped.
    json::object out{{"tenants", result_json({})}, {"accounts", result_json({})}};
    if (!q) return out;
    const Identity& who = c.identity();
    SearchQuery sq{c.tx(), who, *q, normalise_search_text(*q)};
    const std::size_t chars = utf8_length(*q);
    for (const auto& p : parts) {
        if (!p.permission.empty() && !who.can(p.permission)) continue;
        if (chars < p.min_chars) continue;
        // The part's id is the key, so its result replaces the empty default of that name.
        out[p.id] = result_json(p.run(sq));
    }
    return out;
}

// A LIKE pattern matching the text anywhere, compared lower-cased on both back-ends.
std::string contains_pattern(const std::string& normalised) { return "%" + like_escape(normalised) + "%"; }

// Departments take the slots first and employees fill what is left: 3 departments leave room for 2
// employees. The total adds both counts, whatever fitted.
SearchResult organisation(SearchQuery& q) {
    const std::string tenant = q.who.tenant_id;
    const std::string like = contains_pattern(q.normalised);
    SearchResult r;
    for (const auto& d :
         q.tx.query("SELECT id, name FROM departments WHERE tenant_id = ? AND LOWER(name) LIKE ? ESCAPE '\\'"
                    " ORDER BY CASE WHEN LOWER(name) = ? THEN 0 ELSE 1 END, name, id LIMIT ?",
                    {tenant, like, q.normalised, static_cast<long long>(kSearchItems)}))
        r.items.push_back({d.str(0), d.str(1), "部门", "/settings/organization", d.str(1), "building"});
    // Counted by a query of its own, because the list above stops at its LIMIT.
    auto count_d = q.tx.query_one(
        "SELECT COUNT(*) FROM departments WHERE tenant_id = ? AND LOWER(name) LIKE ? ESCAPE '\\'", {tenant, like});
    // Shared by the list and the count so that both filter alike. Its placeholders take the
    // tenant, then the pattern twice; the ORDER BY and LIMIT values follow them. The inner join
    // drops employees without a user row.
    const std::string employees =
        " FROM employees e JOIN users u ON u.id = e.user_id WHERE e.tenant_id = ? AND e.deleted = 0 AND"
        " (LOWER(e.name) LIKE ? ESCAPE '\\' OR LOWER(u.username) LIKE ? ESCAPE '\\')";
    if (r.items.size() < kSearchItems)
        for (const auto& e : q.tx.query("SELECT e.id, e.name, u.username" + employees +
                                            " ORDER BY CASE WHEN LOWER(e.name) = ? OR LOWER(u.username) = ? THEN 0 ELSE"
                                            " 1 END, e.name, e.id LIMIT ?",
                                        {tenant, like, like, q.normalised, q.normalised,
                                         static_cast<long long>(kSearchItems - r.items.size())}))
            r.items.push_back({e.str(0), e.str(1), "员工 · " + e.str(2), "/settings/organization",
                               e.str(1).find(q.text) != std::string::npos ? e.str(1) : e.str(2), "user"});
    auto count_e = q.tx.query_one("SELECT COUNT(*)" + employees, {tenant, like, like});
    r.total = (count_d ? count_d->i64(0) : 0) + (count_e ? count_e->i64(0) : 0);
    return r;
}

// Searches across all tenants, with no tenant filter, so the permission given at registration is
// what limits who sees the rows.
SearchResult tenants(SearchQuery& q) {
    const std::string like = contains_pattern(q.normalised);
    const std::string where =
        " FROM tenants WHERE LOWER(name) LIKE ? ESCAPE '\\' OR LOWER(code) LIKE ? ESCAPE '\\'"
        " OR LOWER(company_name) LIKE ? ESCAPE '\\'";
    SearchResult r;
    // An exact code or name comes first; an exact company name gets no such lead.
    for (const auto& t :
         q.tx.query("SELECT id, name, code, company_name" + where +
                        " ORDER BY CASE WHEN LOWER(code) = ? OR LOWER(name) = ? THEN 0 ELSE 1 END,"
                        " name, id LIMIT ?",
                    {like, like, like, q.normalised, q.normalised, static_cast<long long>(kSearchItems)})) {
        const std::string company = t.str(3);
        // The path opens the tenant list filtered by the code, which is encoded because it may
        // hold characters such as & or #.
        r.items.push_back({t.str(0), t.str(1), company.empty() ? t.str(2) : t.str(2) + " · " + company,
                           "/tenants?keyword=" + encode_query_value(t.str(2)), "", "building"});
    }
    if (auto n = q.tx.query_one("SELECT COUNT(*)" + where, {like, like, like})) r.total = n->i64(0);
    return r;
}

}  // namespace

// Percent-encodes all but the unreserved characters (a query value in a path).
std::string encode_query_value(std::string_view s) {
    std::string out;
    // Works byte by byte, so é (C3 A9) becomes %C3%A9. The unsigned type matters: std::isalnum is
    // undefined for negative values.
    for (unsigned char ch : s) {
        if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~')
            out += static_cast<char>(ch);
        else
            out += fmt::format("%{:02X}", static_cast<unsigned>(ch));
    }
    return out;
}

std::string normalise_search_text(std::string_view s) {
    std::string out;
    // Folding never lengthens the text, as three bytes become one or a byte stays a byte.
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        // U+FF01..U+FF5E are EF BC 81..EF BD 9E; U+3000 is E3 80 80.
        if (b == 0xEF && i + 2 < s.size()) {
            const auto b1 = static_cast<unsigned char>(s[i + 1]), b2 = static_cast<unsigned char>(s[i + 2]);
            // Rebuilds the code point from the low six bits of the last two bytes. For Ａ (EF BC
            // A1), 0x3C << 6 gives 0xF00 and 0xA1 gives 0x21, so cp is 0xFF21; the shift below
            // makes it 0x41, 'A', which is then lower-cased.
            const unsigned cp = 0xF000u | ((b1 & 0x3Fu) << 6) | (b2 & 0x3Fu);
            // Other characters starting with EF fall through and are copied unchanged, one byte at
            // a time.
            if (cp >= 0xFF01 && cp <= 0xFF5E) {
                const char c = static_cast<char>(cp - 0xFF01 + 0x21);
                out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                i += 3;
                continue;
            }
        }
        if (b == 0xE3 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
            static_cast<unsigned char>(s[i + 2]) == 0x80) {
            out += ' ';
            i += 3;
            continue;
        }
        // Bytes from 0x80 up are copied as they are, which keeps multi-byte characters whole;
        // letters such as É therefore keep their case.
        out += b < 0x80 ? static_cast<char>(std::tolower(b)) : static_cast<char>(b);
        ++i;
    }
    return out;
}

void register_search_group(SearchGroup g) {
    std::lock_guard lk(registry().mu);
    auto& groups = registry().groups;
    // A second registration under the same id replaces the first and moves to the end, which
    // decides its place among groups of equal order. The erase must precede the move below, as it
    // reads `g.id`.
    std::erase_if(groups, [&](const auto& x) { return x.id == g.id; });
    groups.push_back(std::move(g));
}

void register_platform_search(PlatformSearch p) {
    std::lock_guard lk(registry().mu);
    auto& parts = registry().platform;
    std::erase_if(parts, [&](const auto& x) { return x.id == p.id; });
    parts.push_back(std::move(p));
}

void register_search_routes(Area& a) {
    a.get("/search", search).tenant();
    a.get("/saas/search", search_platform).platform();
    // `omit_empty` keeps its default of false, so this group is answered even when nothing
    // matches.
    register_search_group({"organization", "组织架构", 60, "departments.view", 1, organisation});
    register_platform_search({"tenants", "platform.tenants.view", 1, tenants});
}

}  // namespace orv::svc
