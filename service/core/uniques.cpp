// Declared unique indexes (Area::unique): resolved at start-up, so that a
// violation reported by either back-end answers the area's message.
//
// PostgreSQL names the index in its message; SQLite names the table and the
// columns ("UNIQUE constraint failed: game_servers.game_id, game_servers.code"),
// so the index's columns are looked up once.
#include "core/internal.hpp"

#include <fmt/format.h>

namespace orv::svc {

namespace {
// `decl` points into an area's own list, so the areas must outlive this table and their lists must
// not change after start-up. `sqlite_columns` stays empty on PostgreSQL.
struct Resolved {
    const Area::Unique* decl;
    std::string sqlite_columns;  // "t.a, t.b"
};
// Replaced without a lock, so resolving has to finish before other threads look up violations.
std::vector<Resolved>& resolved() {
    static std::vector<Resolved> v;
    return v;
}
// The dot counts as part of a name, so "t.a" is not found inside "s.t.a". The cast is needed
// because isalnum is undefined for negative values.
bool ident_char(char ch) { return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_' || ch == '.'; }
}  // namespace

void resolve_unique_indexes(Database& db, const std::vector<std::unique_ptr<Area>>& areas) {
    // Filled on the side and put in place at the end: if an index is missing, the throw leaves the
    // earlier table as it was.
    std::vector<Resolved> out;
    db.read([&](Tx& tx) {
        for (const auto& area : areas)
            for (const auto& u : area->uniques()) {
                Resolved r{&u, {}};
                if (tx.backend() == Backend::sqlite) {
                    auto t =
                        tx.query_one("SELECT tbl_name FROM sqlite_master WHERE type = 'index' AND name = ?", {u.index});
                    if (!t)
                        throw std::runtime_error(
                            fmt::format("area {}: unique index {} does not exist", area->name(), u.index));
                    std::string table = t->str(0);
                    // seqno is the order of the columns in the index, the order SQLite uses in its
                    // message.
                    for (const auto& c : tx.query("SELECT name FROM pragma_index_info(?) ORDER BY seqno", {u.index})) {
                        if (!r.sqlite_columns.empty()) r.sqlite_columns += ", ";
                        r.sqlite_columns += table + "." + c.str(0);
                    }
                } else if (!tx.query_one(
                               "SELECT 1 FROM pg_indexes WHERE schemaname = current_schema() AND indexname = ?",
                               {u.index})) {
                    throw std::runtime_error(
                        fmt::format("area {}: unique index {} does not exist", area->name(), u.index));
                }
                out.push_back(std::move(r));
            }
    });
    resolved() = std::move(out);
}

// Null means that the error is no unique violation or that its index is not declared.
const Area::Unique* declared_unique(const std::exception& e) {
    if (!is_unique_violation(e)) return nullptr;
    std::string_view m = e.what();
    for (const auto& r : resolved()) {
        // The quotes are part of the search, so an index name is not found inside a longer one.
        if (m.find("\"" + r.decl->index + "\"") != std::string_view::npos) return r.decl;
        // An empty text would be found in any message.
        if (r.sqlite_columns.empty()) continue;
        // A hit counts only if no name character touches it and no comma follows: "t.a" matches
        // neither "t.ab" nor the start of "t.a, t.b". After a partial hit the search goes on one
        // character later.
        for (auto at = m.find(r.sqlite_columns); at != std::string_view::npos; at = m.find(r.sqlite_columns, at + 1)) {
            auto end = at + r.sqlite_columns.size();
            bool whole =
                (at == 0 || !ident_char(m[at - 1])) && (end == m.size() || (!ident_char(m[end]) && m[end] != ','));
            if (whole) return r.decl;
        }
    }
    return nullptr;
}

}  // namespace orv::svc
