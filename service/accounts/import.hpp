// Inventory import: reading a spreadsheet into rows (import_read.cpp), planning each row
// against the tenant's accounts (import_plan.cpp) and the preview and commit routes
// (import_api.cpp). The service keeps nothing between a preview and its commit: the commit
// reads and plans the same file again.
#pragma once

#include "accounts/account_store.hpp"
#include "accounts/fields.hpp"
#include "core/context.hpp"

#include <orv/sheets.hpp>

#include <boost/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace orv::accounts::import {

namespace json = boost::json;

enum class Source { template_file, dedao, haoshangtong };

// An unknown key means the template.
Source source_of(std::string_view key);
std::string_view source_key(Source s);
std::string_view source_label(Source s);

// The header-alias and state-word tables (import_columns.inc).
struct Alias {
    std::string_view source;   // "template", "dedao", "haoshangtong"
    std::string_view field;    // an account field key, or number, game, state, vendorType
    std::string_view aliases;  // headers separated by "|"
};
struct StateWord {
    std::string_view state;  // 在库, 回收中, or "" (cannot be imported)
    std::string_view words;  // separated by "|"; "" in the list stands for an empty cell
};

// Headers compare after folding: full-width to half-width, spaces removed, a trailing "*" or
// "(必填)" removed, Latin letters lower-cased.
std::string fold(std::string_view text);

// One data row of the file: the cells of the columns it maps, by field key.
struct RawRow {
    std::string sheet;
    std::uint32_t line = 0;
    std::string game_code;  // template sheets: the code of row 1
    std::map<std::string, sheets::Cell> fields;
    std::vector<std::pair<std::string, sheets::Cell>> attributes;  // header (folded) -> cell
};

struct FileRows {
    std::vector<RawRow> rows;
    std::vector<std::string> ignored;
    bool several_sheets = false;
    bool date1904 = false;
};

// Decodes and checks the file (size, kind for the source), then reads its rows. Every refusal is
// a 400 with the message the page shows. `attribute_labels` holds the folded labels of attribute
// columns that may appear (anything else unmapped is listed as ignored).
std::string decode_file(const std::string& base64, Source source);
FileRows read_file(std::string_view bytes, Source source, const std::set<std::string>& attribute_labels);

// Everything the conversion needs to know about the catalogue and the tenant. Games are read
// at once; a game's servers and attributes when a row first names it.
struct Lookups {
    struct Type {
        std::string code, name;
        bool enabled = true;
    };
    struct Server {
        std::string id, name, path;
        bool selectable = true, leaf = true;
    };
    struct Option {
        std::string id, label, category;
        bool enabled = true;
    };
    struct Attribute {
        AttributeDef def;
        std::vector<Option> options;
    };
    struct Game {
        std::string id, code, name;
        bool enabled = true;
        std::vector<Type> types;
        bool loaded = false;
        std::vector<Server> servers;                  // enabled ones
        std::map<std::string, Attribute> attributes;  // by folded label
    };
    struct Item {
        std::string id, label;
    };
    struct Employee {
        std::string id, name, username;
    };
    svc::Tx* tx = nullptr;
    std::string tenant_id;
    std::vector<Game> games;
    std::map<std::string, std::vector<Item>> dictionary;  // enabled items by type
    std::vector<Employee> employees;
    std::set<std::string> labels;  // folded attribute labels of every game

    Game* game_by_id(const std::string& id);
    Game* game_by_name(std::string_view text);  // name, else code, after folding
    void load(Game& g);
};
void load_lookups(Lookups& l, svc::Tx& tx, const std::string& tenant_id);

struct Missing {
    std::string game;
    std::string server;
};

// A row converted into the writable values of an account body.
struct Converted {
    std::string number, game, account_type, server, login, state;  // as written, for the answer
    std::string game_id;
    bool recovering = false;                 // 回收中: recovery open, not yet stocked
    json::object body;                       // the fields the file fills, in the form apply_body reads
    json::object attributes;                 // attribute id -> value
    std::optional<std::string> acquired_at;  // ISO instant
    std::string error;                       // the first fault, empty when the row converts
    std::optional<Missing> missing;
    bool sensitive = false;
};

Converted convert(const RawRow& raw, Source source, Lookups& l, bool date1904);

// ---- planning (import_plan.cpp)

struct Who {
    std::string tenant_id;
    const svc::Identity* identity = nullptr;
    bool has_cost = false;
};

struct PlannedRow {
    RawRow raw;
    Converted c;
    std::string key;
    std::string status;  // 新建 补全 无变化 冲突 待关联 已导入 失败
    std::string message;
    std::string conflict_kind;         // 字段不一致 命中多个 文件内重复, or empty
    std::vector<std::string> targets;  // account ids
    std::vector<std::string> fields;   // labels that differ
    std::uint32_t dup_of = 0;
    std::size_t dup_index = 0;  // the earlier row of a 文件内重复
    // Planned on its own, as if it were the file's only row with this login (for duplicates
    // whose import values win).
    std::string own_status;
    std::vector<std::string> own_targets;
    std::optional<Values> values;  // new accounts: the validated values
    bool from_ref = false;
};

struct Plan {
    std::vector<PlannedRow> rows;
    std::vector<std::string> ignored;
    bool several_sheets = false;
    std::map<std::string, svc::Row> accounts;  // the candidates, by id
    std::set<std::string> referenced;          // numbers an earlier import of the source wrote
    std::vector<std::pair<Missing, std::vector<std::uint32_t>>> missing;
    long long sensitive = 0;
};

// `keep_values`: new rows keep their validated values (the commit writes them; a preview does not).
Plan make_plan(svc::Tx& tx, const Who& who, Source source, FileRows&& file, Lookups& l, bool keep_values);

json::object preview_json(const Plan& p, CatalogCache& cat, bool has_cost);

// The account values after applying the file's row to `before`: every filled field when
// `overwrite`, else only the fields empty on the account. Validated as the editor validates
// (throws the editor's 400).
Values merged_values(svc::Tx& tx, const Who& who, CatalogCache& cat, const PlannedRow& r, const Values& before,
                     bool overwrite, json::object& patch);

inline constexpr const char* kStatuses[] = {"新建", "补全", "无变化", "冲突", "待关联", "已导入", "失败"};

}  // namespace orv::accounts::import
