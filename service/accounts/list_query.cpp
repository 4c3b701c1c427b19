/*
 * Collects SQL conditions and their bind values from a map of request parameters, then joins them
 * into the WHERE text and ORDER BY of an account list. Conditions and binds grow side by side in
 * one Builder, and the n-th `?` of the joined text takes the n-th bind, so each step has to append
 * both in the same order. Parameter values travel as binds; the sort column, which cannot be
 * bound, comes from a fixed set of names. The parsers for money, numbers and dates throw Bad on
 * malformed text, which build_list_query turns into one ListQueryError. Nothing here touches the
 * database.
 */
#include "list_query.hpp"

#include "account_rules.hpp"
#include "core/search.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace orv::accounts {

namespace {

// Selection codes are kept upper-case; staff may type them in any case or full width.
std::string selection_code_key(const std::string& typed) {
    // The result is compared with `sc.code` by equality, so typed text has to reach exactly the
    // stored form.
    auto key = svc::normalise_search_text(svc::trim(typed));
    // Only ASCII letters are raised; the bytes of multi-byte UTF-8 characters lie outside a-z and
    // stay as they are.
    for (auto& ch : key)
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    return key;
}

// Conditions and bind values under construction. The two lists have no link but their order, so
// code that pushes to them directly must keep the marks and values in step.
struct Builder {
    std::vector<std::string> conds;
    std::vector<Bind> binds;

    // Adds a condition whose `?` marks take `values` in order.
    template <class... V>
    void add(std::string sql, V&&... values) {
        conds.push_back(std::move(sql));
        (binds.emplace_back(std::forward<V>(values)), ...);
    }
    // Returns the marks for an IN list and binds the values at once: three values give "?, ?, ?".
    // Call it where its marks come next in the SQL, before binding anything that stands later. An
    // empty list would give `IN ()`, so callers handle that case first.
    std::string placeholders(const std::vector<std::string>& values) {
        std::string s;
        for (std::size_t i = 0; i < values.size(); ++i) {
            s += i ? ", ?" : "?";
            binds.emplace_back(values[i]);
        }
        return s;
    }
};

// Signals an unreadable filter value; it is caught at the end of build_list_query and does not
// leave it.
struct Bad {};

// Amounts are compared with the `_cents` columns, so the parsed integer is bound as it is, without
// passing through a double.
long long money_or_throw(const std::string& text) {
    auto v = parse_money(trim(text));
    if (!v) throw Bad{};
    return *v;
}

// Accepts a finite number that fills the whole trimmed text.
double number_or_throw(const std::string& text) {
    const std::string t = trim(text);
    double v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // "12abc" fails because parsing stops before the end, and "+5" because from_chars takes no
    // plus sign. "inf" and "nan" do parse, so isfinite has to refuse them.
    if (t.empty() || ec != std::errc() || p != t.data() + t.size() || !std::isfinite(v)) throw Bad{};
    return v;
}

// Limits an id taken from a parameter name to 1 to 64 ASCII letters, digits, `_` or `-`, before it
// is looked up in the definitions.
bool valid_attribute_id(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

// Gives the text as a JSON string literal, quotes included, which is the form the tag filter
// searches for inside `tag_ids`.
std::string json_string(std::string_view s) {
    return boost::json::serialize(boost::json::value(boost::json::string(s)));
}

// created range bounds: a date means the whole business day; a date-time is exact.
std::string range_bound(const std::string& text, bool upper, bool& inclusive) {
    const std::string t = trim(text);
    // For the upper bound of a date the start of the following day is taken and excluded:
    // createdTo 2024-05-01 means before the start of 2024-05-02, so the last millisecond of the
    // day still counts.
    if (auto d = parse_day(t)) {
        inclusive = false;
        return iso_utc_millis(svc::business_day_start_seconds(upper ? *d + 1 : *d) * 1000);
    }
    // An exact moment is part of the range at either end, hence inclusive. Text that is neither a
    // date nor a date-time refuses the whole query.
    auto ms = parse_instant_millis(t);
    if (!ms) throw Bad{};
    inclusive = true;
    return iso_utc_millis(*ms);
}

// Maps a sort key to a column literal. The result is spliced into the SQL, so request text must
// not be returned from here; an unknown or empty key falls back to the creation time.
const char* sort_column(std::string_view key) {
    if (key == "number") return "a.number_seq";
    if (key == "status") return "a.status";
    if (key == "accountStatus") return "a.account_status";
    if (key == "realNameStatus") return "a.real_name_status";
    if (key == "acquiredAt") return "a.acquired_at";
    if (key == "updatedAt") return "a.updated_at";
    if (key == "sellingPrice") return "a.selling_cents";
    return "a.created_at";
}

}  // namespace

std::variant<ListQuery, ListQueryError> build_list_query(const Params& params, const ListContext& ctx) {
    Builder b;
    // Reads one filter, trimmed. A missing key and a blank value both give nullopt, so an empty
    // form field sets no condition.
    auto get = [&](const char* key) -> std::optional<std::string> {
        auto it = params.find(key);
        if (it == params.end()) return std::nullopt;
        std::string v = trim(it->second);
        if (v.empty()) return std::nullopt;
        return v;
    };
    ListQuery q;
    try {
        // Added unconditionally and first, so the WHERE text is never empty and each further
        // condition can only narrow the tenant's own accounts.
        b.add("a.tenant_id = ?", ctx.tenant_id);

        if (auto v = get("q")) {
            // One contains-pattern serves the eight LIKE marks; the ninth mark takes the
            // upper-cased code and needs an exact match.
            const std::string pat = svc::like_contains(normalise_login(*v));
            b.add(
                "(LOWER(a.number) LIKE ? ESCAPE '\\' OR LOWER(a.bound_phone) LIKE ? ESCAPE '\\'"
                " OR LOWER(a.seller_phone) LIKE ? ESCAPE '\\' OR LOWER(a.uid) LIKE ? ESCAPE '\\'"
                " OR a.login_norm LIKE ? ESCAPE '\\' OR LOWER(a.product_title) LIKE ? ESCAPE '\\'"
                " OR EXISTS (SELECT 1 FROM account_listings l WHERE l.account_id = a.id"
                " AND (LOWER(l.external_code) LIKE ? ESCAPE '\\' OR LOWER(l.external_id) LIKE ? ESCAPE '\\'))"
                // a whole selection code a buyer copied from the public page
                " OR EXISTS (SELECT 1 FROM selection_codes sc WHERE sc.tenant_id = a.tenant_id AND sc.code = ?"
                " AND sc.account_id = a.id))",
                pat, pat, pat, pat, pat, pat, pat, pat, selection_code_key(*v));
        }
        if (auto v = get("gameId")) b.add("a.game_id = ?", *v);
        if (auto v = get("accountType")) b.add("a.account_type = ?", *v);
        // Choosing a parent server also finds accounts on its direct children, so the same id is
        // bound twice. Servers further down are not followed.
        if (auto v = get("serverId"))
            b.add("(a.server_id = ? OR a.server_id IN (SELECT s.id FROM game_servers s WHERE s.parent_id = ?))", *v,
                  *v);
        // The parameter is already trimmed, so the column is trimmed too; otherwise a vendor
        // stored with surrounding spaces would not match.
        if (auto v = get("vendor")) b.add("a.game_id IN (SELECT g.id FROM games g WHERE TRIM(g.vendor) = ?)", *v);
        if (auto v = get("accountStatus")) b.add("a.account_status = ?", *v);
        if (auto v = get("realNameStatus")) b.add("a.real_name_status = ?", *v);
        if (auto v = get("rebindCooldown")) {
            // Active while rebind_at + 31 days is after today, i.e. rebind_at > today - 31.
            const std::string edge = format_day(ctx.today - kRebindCooldownDays);
            if (*v == "active")
                b.add("(a.rebind_at IS NOT NULL AND a.rebind_at <> '' AND a.rebind_at > ?)", edge);
            else if (*v == "none")
                b.add("(a.rebind_at IS NULL OR a.rebind_at = '' OR a.rebind_at <= ?)", edge);
        }
        // A NULL price satisfies neither comparison, so accounts without one drop out as soon as a
        // bound is given.
        if (auto v = get("minPrice")) b.add("a.selling_cents >= ?", money_or_throw(*v));
        if (auto v = get("maxPrice")) b.add("a.selling_cents <= ?", money_or_throw(*v));
        // Without the cost permission these filters are ignored, not refused. Applying them would
        // let a caller find a cost by narrowing the range and watching which rows remain.
        if (ctx.has_cost) {
            if (auto v = get("minCost")) b.add("a.cost_cents >= ?", money_or_throw(*v));
            if (auto v = get("maxCost")) b.add("a.cost_cents <= ?", money_or_throw(*v));
        }
        if (auto v = get("minSalePrice")) b.add("a.sale_price_cents >= ?", money_or_throw(*v));
        if (auto v = get("maxSalePrice")) b.add("a.sale_price_cents <= ?", money_or_throw(*v));
        if (auto v = get("createdFrom")) {
            bool inclusive = true;
            const std::string at = range_bound(*v, false, inclusive);
            // `>=` suits both forms, since the start of a day belongs to that day; the inclusive
            // flag matters only for the upper bound.
            b.add("a.created_at >= ?", at);
        }
        if (auto v = get("createdTo")) {
            bool inclusive = false;
            const std::string at = range_bound(*v, true, inclusive);
            b.add(inclusive ? "a.created_at <= ?" : "a.created_at < ?", at);
        }
        if (auto v = get("createdBy")) b.add("a.created_by = ?", *v);
        if (auto v = get("hasScreenshot")) {
            const std::string exists =
                "EXISTS (SELECT 1 FROM account_screenshots s WHERE s.account_id = a.id AND s.purpose IN "
                "('cover', 'product_detail', 'wallet', 'payment', 'identity', 'pay_real_name', 'internal', 'game'))";
            if (*v == "1") b.add(exists);
            if (*v == "0") b.add("NOT " + exists);
        }
        if (auto v = get("hasPhone")) {
            // COALESCE puts NULL and the empty string together, so "1" and "0" divide the accounts
            // between them.
            if (*v == "1") b.add("COALESCE(a.bound_phone, '') <> ''");
            if (*v == "0") b.add("COALESCE(a.bound_phone, '') = ''");
        }
        if (auto v = get("recoveryStatus")) {
            // Accounts with no recovery status count as completed, so this word also has to match
            // NULL and the empty string.
            if (*v == "已完成")
                b.add("(a.recovery_status = ? OR COALESCE(a.recovery_status, '') = '')", *v);
            else
                b.add("a.recovery_status = ?", *v);
        }
        if (auto v = get("recoverySettleStatus")) {
            // A missing settlement status counts as awaiting settlement, in the same way.
            if (*v == "待结算")
                b.add("(a.recovery_settle_status = ? OR COALESCE(a.recovery_settle_status, '') = '')", *v);
            else
                b.add("a.recovery_settle_status = ?", *v);
        }
        if (auto v = get("recoveryEmployeeId")) b.add("a.recovery_employee_id = ?", *v);
        if (auto v = get("recoveryChannelId")) b.add("a.recovery_channel_id = ?", *v);
        if (auto v = get("distributionTagId")) b.add("a.distribution_tag_id = ?", *v);
        if (auto v = get("tagId"))
            b.add("a.tag_ids LIKE ? ESCAPE '\\'", "%" + like_escape(json_string(svc::filter_text(*v))) + "%");

        {
            // Listing conditions: one listing must satisfy the channel and the state together.
            auto channel = get("listingChannelId");
            auto state = get("channelState");
            if (channel || state) {
                std::string sql = "EXISTS (SELECT 1 FROM account_listings l WHERE l.account_id = a.id";
                // Values wait here while the SQL is put together, then follow in the order of the
                // marks: channel first, state second.
                std::vector<Bind> vals;
                if (channel) {
                    sql += " AND l.channel_id = ? AND l.withdrawn_at IS NULL";
                    vals.emplace_back(*channel);
                }
                if (state) {
                    sql += " AND l.state = ?";
                    vals.emplace_back(*state);
                }
                sql += ")";
                b.conds.push_back(sql);
                for (auto& x : vals) b.binds.push_back(std::move(x));
            }
            if (auto v = get("codes")) {
                const auto codes = split_codes(*v);
                // Input that yields no codes matches no account; leaving the condition out would
                // return the whole list instead.
                if (codes.empty()) {
                    b.add("1 = 0");
                } else {
                    // The codes are bound twice, once for each column, and the channel last: codes
                    // A and B with channel C give A, B, A, B, C. The channel test sits inside the
                    // same EXISTS, so it applies to the very listing that carries the code.
                    std::string sql =
                        "EXISTS (SELECT 1 FROM account_listings l WHERE l.account_id = a.id AND (l.external_code IN (";
                    sql += b.placeholders(codes) + ") OR l.external_id IN (";
                    sql += b.placeholders(codes) + "))";
                    if (auto ch = get("codeChannel")) {
                        sql += " AND l.channel_id = ?";
                        b.binds.emplace_back(*ch);
                    }
                    sql += ")";
                    b.conds.push_back(sql);
                }
            }
            // This is an EXISTS of its own, so the listing with this review result may be a
            // different one from the listing that met the channel filter.
            if (auto v = get("reviewResult"))
                b.add(
                    "EXISTS (SELECT 1 FROM account_listings l WHERE l.account_id = a.id AND l.withdrawn_at IS NULL"
                    " AND l.review_result = ?)",
                    *v);
        }
        if (auto v = get("dataIssue")) {
            if (*v == "cost-missing" && ctx.has_cost)
                b.add(std::string("(a.cost_cents IS NULL AND ") + kInStockSql + ")");
            if (*v == "acquired-missing")
                b.add(std::string("(COALESCE(a.acquired_at, '') = '' AND ") + kInStockSql + ")");
            if (*v == "organize") b.add("COALESCE(a.organize_types, '[]') <> '[]'");
        }
        if (auto v = get("dataSource")) b.add("a.data_source = ?", *v);
        if (auto v = get("status")) {
            // These two words live in the account status column and the others in the flow status
            // column, so the value decides which column is compared.
            if (*v == kVoid || *v == kProblem)
                b.add("a.account_status = ?", *v);
            else
                b.add("a.status = ?", *v);
        }
        if (auto v = get("statuses")) {
            if (*v == "none") {
                b.add("1 = 0");
            } else if (*v != "all") {
                // Words outside the known categories are dropped. If none is left the filter
                // matches nothing, whereas "all" adds no condition.
                std::vector<std::string> words;
                for (const auto& w : split_codes(*v, 16))
                    if (std::find(list_categories().begin(), list_categories().end(), w) != list_categories().end())
                        words.push_back(w);
                if (words.empty())
                    b.add("1 = 0");
                else
                    b.add(std::string("(") + kCategorySql + ") IN (" + b.placeholders(words) + ")");
            }
        }

        // Attribute filters: only definitions of the chosen game's form, values always bound.
        for (const auto& [key, raw] : params) {
            std::string_view k = key;
            enum { kEq, kMin, kMax } mode;
            // The prefixes cannot be confused: after "attribute" comes either a dot or Min/Max.
            // The lengths removed, 10 and 13, include the dot.
            if (k.rfind("attribute.", 0) == 0) {
                mode = kEq;
                k.remove_prefix(10);
            } else if (k.rfind("attributeMin.", 0) == 0) {
                mode = kMin;
                k.remove_prefix(13);
            } else if (k.rfind("attributeMax.", 0) == 0) {
                mode = kMax;
                k.remove_prefix(13);
            } else {
                continue;
            }
            const std::string value = trim(raw);
            // Blank values and ids that are malformed or not defined for the game are skipped
            // silently; only an unreadable number raises an error.
            if (value.empty() || !valid_attribute_id(k)) continue;
            auto def = ctx.attributes.find(std::string(k));
            if (def == ctx.attributes.end()) continue;
            const std::string& type = def->second.value_type;
            // Each attribute filter gets its own EXISTS, with the id bound first and the value
            // second.
            const std::string head =
                "EXISTS (SELECT 1 FROM account_attribute_values v WHERE v.account_id = a.id AND v.attr_id = ? AND ";
            if (mode != kEq) {
                if (type != "number") continue;
                b.add(head + (mode == kMin ? "v.num_value >= ?)" : "v.num_value <= ?)"), std::string(k),
                      number_or_throw(value));
                continue;
            }
            if (type == "boolean") {
                if (value != "true" && value != "false") continue;
                b.add(head + "v.text_value = ?)", std::string(k), value);
            } else if (type == "option" || type == "option_list") {
                b.add(head + "v.text_value = ?)", std::string(k), value);
            } else if (type == "number") {
                b.add(head + "v.num_value = ?)", std::string(k), number_or_throw(value));
            } else {
                // Remaining value types are searched as text, by containment and without regard to
                // case.
                b.add(head + "LOWER(v.text_value) LIKE ? ESCAPE '\\')", std::string(k),
                      svc::like_contains(normalise_login(value)));
            }
        }

    } catch (const Bad&) {
        return ListQueryError{"筛选条件无效"};
    }

    std::string sort_key;
    // The key is taken untrimmed, since sort_column handles whatever does not match.
    if (auto it = params.find("sortBy"); it != params.end()) sort_key = it->second;
    std::string dir = "DESC";
    if (auto it = params.find("sortOrder"); it != params.end() && it->second == "asc") dir = "ASC";
    // The id breaks ties in the same direction; without it, rows with equal sort values could move
    // between pages. Sorting by price upwards gives "a.selling_cents ASC, a.id ASC".
    q.order_by = fmt::format("{} {}, a.id {}", sort_column(sort_key), dir, dir);

    // Plain joining with AND works because conditions that contain an OR bring their own
    // parentheses.
    for (std::size_t i = 0; i < b.conds.size(); ++i) {
        if (i) q.where += " AND ";
        q.where += b.conds[i];
    }
    q.binds = std::move(b.binds);
    return q;
}

}  // namespace orv::accounts
