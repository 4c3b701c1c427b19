// Row helpers (core/rows.hpp).
#include "core/rows.hpp"

#include "core/util.hpp"

#include <fmt/format.h>

namespace orv::svc {

// Underscores vanish and raise the next character, except at the start: "_game__id" also gives
// "gameId".
std::string camel_case(std::string_view column) {
    std::string out;
    bool upper = false;
    for (char ch : column) {
        if (ch == '_') {
            upper = !out.empty();
            continue;
        }
        out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(ch))) : ch;
        upper = false;
    }
    return out;
}

std::string Columns::list(std::string_view alias) const {
    std::string out;
    for (const auto& c : cols_) {
        if (!out.empty()) out += ", ";
        if (!alias.empty()) {
            out += alias;
            out += '.';
        }
        out += c.column;
    }
    return out;
}

// Cells are looked up by column name, not by position, so the query may select in another order
// than list() gives.
json::object Columns::to_json(const Row& r) const {
    json::object o;
    for (const auto& c : cols_) {
        std::size_t i = r.index(c.column);
        switch (c.kind) {
            case Col::text: o[c.key] = r.str(i); break;
            case Col::opt_text:
                if (r.null(i))
                    o[c.key] = nullptr;
                else
                    o[c.key] = r.str(i);
                break;
            case Col::integer: o[c.key] = r.i64(i); break;
            case Col::opt_integer:
                if (r.null(i))
                    o[c.key] = nullptr;
                else
                    o[c.key] = r.i64(i);
                break;
            case Col::boolean: o[c.key] = r.boolean(i); break;
            case Col::number: o[c.key] = r.num(i); break;
            case Col::json_text: {
                std::string text = r.str(i);
                // Empty text and text that does not parse both leave the key out, so a reader must
                // expect it to be absent.
                if (text.empty()) break;
                boost::system::error_code ec;
                auto v = json::parse(text, ec);
                if (!ec) o[c.key] = std::move(v);
                break;
            }
        }
    }
    return o;
}

namespace {
bool has(const Cells& cells, std::string_view column) {
    for (const auto& [k, v] : cells)
        if (k == column) return true;
    return false;
}

// " WHERE a = ? AND b = ?", appending the values to params.
std::string where_of(const Cells& key, std::vector<Param>& params) {
    // The parameters go to the end of params, so call this at the point where the WHERE marks fall
    // in the statement. An empty key gives no WHERE clause at all, and a NULL value matches no row
    // because SQL's "= NULL" is never true.
    std::string sql;
    for (const auto& [k, v] : key) {
        sql += sql.empty() ? " WHERE " : " AND ";
        sql += k + " = ?";
        params.push_back(v);
    }
    return sql;
}
}  // namespace

std::string insert_row(Tx& tx, std::string_view table, Cells values) {
    // Read once, so a new row's created_at and updated_at are equal when both are filled in here.
    std::string now = now_iso();
    std::string id;
    // A given id must hold a string; std::get throws for another type.
    for (const auto& [k, v] : values)
        if (k == "id") id = std::get<std::string>(v.value());
    if (id.empty()) {
        id = new_id();
        values.emplace_back("id", id);
    }
    if (!has(values, "created_at")) values.emplace_back("created_at", now);
    if (!has(values, "updated_at")) values.emplace_back("updated_at", now);
    std::string cols, marks;
    std::vector<Param> params;
    // Names, marks and values grow in the same pass, which keeps the nth mark bound to the nth
    // value.
    for (auto& [k, v] : values) {
        if (!cols.empty()) {
            cols += ", ";
            marks += ", ";
        }
        cols += k;
        marks += '?';
        params.push_back(std::move(v));
    }
    tx.exec(fmt::format("INSERT INTO {} ({}) VALUES ({})", table, cols, marks), params);
    return id;
}

// One UPDATE both checks and raises the version, so no other writer can slip in between. With
// expected 3, the first writer moves the row to 4; a second writer that also read 3 matches no row
// and gets the conflict.
void update_row(Tx& tx, std::string_view table, const Cells& key, Cells values, std::string_view missing,
                std::optional<Version> version) {
    if (!has(values, "updated_at")) values.emplace_back("updated_at", now_iso());
    std::string set;
    std::vector<Param> params;
    for (auto& [k, v] : values) {
        if (!set.empty()) set += ", ";
        set += k + " = ?";
        params.push_back(std::move(v));
    }
    // The database computes the new version, so the column must not also appear in values. This
    // adds no mark and leaves the binding order alone.
    if (version) set += fmt::format(", {0} = {0} + 1", version->column);
    // SET marks come before WHERE marks, so the key's values are appended after the new ones and
    // the expected version last.
    std::string where = where_of(key, params);
    if (version) {
        where += fmt::format(" AND {} = ?", version->column);
        params.emplace_back(version->expected);
    }
    // No row changed: the probe below, by key alone, tells a stale version from a missing row.
    if (tx.exec(fmt::format("UPDATE {} SET {}{}", table, set, where), params) > 0) return;
    std::vector<Param> key_params;
    std::string key_where = where_of(key, key_params);
    if (version && tx.query_one(fmt::format("SELECT 1 FROM {}{}", table, key_where), key_params))
        conflict(
            version->stale_message.empty() ? std::string("数据已被其他人修改，请刷新后重试") : version->stale_message,
            "STALE_VERSION");
    not_found(std::string(missing));
}

std::optional<json::object> find_row(Tx& tx, std::string_view table, const Columns& cols, const Cells& key) {
    std::vector<Param> params;
    std::string where = where_of(key, params);
    auto r = tx.query_one(fmt::format("SELECT {} FROM {}{}", cols.list(), table, where), params);
    if (!r) return std::nullopt;
    return cols.to_json(*r);
}

json::object find_or_404(Tx& tx, std::string_view table, const Columns& cols, const Cells& key,
                         std::string_view missing) {
    auto o = find_row(tx, table, cols, key);
    // The dereference below relies on not_found not returning.
    if (!o) not_found(std::string(missing));
    return std::move(*o);
}

}  // namespace orv::svc
