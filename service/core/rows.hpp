// Row helpers: each column is named once.
//
// Writing:
//   std::string id = insert_row(tx, "game_servers", {{"game_id", b.gameId}, {"name", name}, ...});
//       // id (new_id() unless given), created_at and updated_at are filled in
//   update_row(tx, "game_servers", {{"id", id}}, {{"name", name}, ...}, "区服不存在");
//       // updated_at is filled in; 404 with the message when no row matches
//   update_row(tx, "notes", {{"id", id}, {"tenant_id", c.tenant()}}, {{"name", name}}, "笔记不存在",
//              Version{"version", b.version});
//       // conditional on the version column: it is raised by one, and a stale
//       // version answers 409 STALE_VERSION
//
// Reading:
//   static const Columns kServer{{"id"}, {"game_id"}, {"name"}, {"enabled", Col::boolean},
//                                {"sort_order", Col::integer}, {"platforms", Col::json_text}};
//   json::object s = find_or_404(tx, "game_servers", kServer, {{"id", id}}, "区服不存在");
//   for (auto& r : tx.query("SELECT " + kServer.list() + " FROM game_servers WHERE ...", {...}))
//       items.push_back(kServer.to_json(r));
// The JSON key of a column is its camelCase form (game_id -> gameId) unless given.
#pragma once

#include "core/db.hpp"
#include "core/errors.hpp"

#include <boost/json.hpp>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orv::svc {

namespace json = boost::json;

// Column name -> value, for writes and for WHERE equalities.
using Cells = std::vector<std::pair<std::string, Param>>;

// "game_id" -> "gameId".
std::string camel_case(std::string_view column);

// A column read into JSON.
struct Col {
    enum Kind {
        text,      // string ("" for NULL)
        opt_text,  // string or null
        integer,   // number (0 for NULL)
        opt_integer,
        boolean,    // INTEGER 0/1 -> false/true
        number,     // DOUBLE (0 for NULL)
        json_text,  // TEXT holding JSON -> the parsed value (omitted when NULL or empty)
    };
    std::string column;
    Kind kind = text;
    std::string key;  // JSON key; camelCase of the column when empty
    Col(std::string c, Kind k = text, std::string json_key = {})
        : column(std::move(c)), kind(k), key(json_key.empty() ? camel_case(column) : std::move(json_key)) {}
    Col(const char* c, Kind k = text, std::string json_key = {}) : Col(std::string(c), k, std::move(json_key)) {}
};

class Columns {
public:
    Columns(std::initializer_list<Col> cols) : cols_(cols) {}
    // "a, b, c" (for SELECT), optionally with a table alias: "t.a, t.b".
    std::string list(std::string_view alias = {}) const;
    // The row (selected with list()) as a JSON object, by column name.
    json::object to_json(const Row& r) const;
    const std::vector<Col>& cols() const { return cols_; }

private:
    std::vector<Col> cols_;
};

// Inserts a row; fills id (a new id unless the values hold one), created_at
// and updated_at unless given. Returns the id.
std::string insert_row(Tx& tx, std::string_view table, Cells values);

// An optimistic-lock condition: the row must still have `expected` in `column`.
struct Version {
    std::string column;
    long long expected;
    std::string stale_message = {};  // the 409's message; a generic one when empty
};

// UPDATE table SET values, updated_at = now WHERE key equalities. 404 with
// `missing` when no row matches; with a Version, the column is raised by one
// and a row whose version moved on answers 409 STALE_VERSION.
void update_row(Tx& tx, std::string_view table, const Cells& key, Cells values, std::string_view missing,
                std::optional<Version> version = std::nullopt);

// The row matching the key equalities, read into JSON; 404 with `missing`.
json::object find_or_404(Tx& tx, std::string_view table, const Columns& cols, const Cells& key,
                         std::string_view missing);
std::optional<json::object> find_row(Tx& tx, std::string_view table, const Columns& cols, const Cells& key);

}  // namespace orv::svc
