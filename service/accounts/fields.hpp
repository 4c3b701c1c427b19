// The fixed fields of a game account as one table. The rows are the shared
// vocabulary's (contract/account-fields.json: key, column, label, kind,
// limits, cost-only and read-only flags); what a kind means - how a value is
// read from a request body, checked, stored, compared for the change log and
// answered - is written once per kind here. A new field of an existing kind is
// one row in the vocabulary plus a migration adding its column.
#pragma once

#include "accounts/account_store.hpp"
#include "core/contract.gen.hpp"
#include "core/rows.hpp"

#include <boost/json.hpp>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv::accounts {

namespace json = boost::json;
using contract::AccountField;
inline constexpr const auto& kFields = contract::kAccountFields;

enum class Kind {
    text,       // one line, trimmed; maxLength in characters
    long_text,  // kept as typed; maxLength in characters
    secret,     // sealed at rest; never answered, only whether one is stored
    word,       // one of the vocabulary's words (enum)
    money,      // decimal string, stored as cents
    boolean,
    employee,         // id of an employee of the tenant
    dictionary,       // id of a dictionary item of dictionaryType
    dictionary_list,  // ids of dictionary items of dictionaryType; maxItems
    datetime,         // ISO instant, stored in UTC
    date,             // YYYY-MM-DD business day
    game,
    account_type,
    server,
    attributes,   // the game's attribute values (checked against the game's form)
    screenshots,  // pictures, kept in their own table
};
Kind kind_of(const AccountField& f);

// Written by request bodies: a column of game_accounts, not read-only.
bool writable(const AccountField& f);

// Position of a field in the table (std::out_of_range for an unknown key).
std::size_t field_index(std::string_view key);

// One field's value in its stored form.
struct FieldValue {
    std::string text;                   // text-like kinds, ids, words, dates ("" = none)
    std::optional<std::int64_t> cents;  // money
    bool flag = true;                   // boolean
    std::vector<std::string> items;     // dictionary lists
};

// The values of an account's fixed fields, in table order.
struct Values {
    std::array<FieldValue, kFields.size()> at;
    std::optional<std::string> new_password;  // set = replace the stored password
    bool has_password = false;
    json::object attributes;

    FieldValue& operator[](std::string_view key) { return at[field_index(key)]; }
    const FieldValue& operator[](std::string_view key) const { return at[field_index(key)]; }
    const std::string& text(std::string_view key) const { return (*this)[key].text; }
};

// The stored values of a game_accounts row.
Values values_of(const svc::Row& r);

// Applies a request body: absent = unchanged, null = cleared. Keys that are
// neither writable fields nor `extra_keys` are refused (400 UNKNOWN_FIELD);
// cost-only fields are left alone unless `may_cost`. The attribute values are
// read by the caller (they are a patch, not a replacement).
void apply_body(const json::object& body, Values& v, bool may_cost, std::initializer_list<std::string_view> extra_keys);

// Checks of each field on its own: lengths, words, dates, list sizes.
void check_fields(const Values& v);

// References to employees and dictionary items of the tenant. An item or an
// employee already held by `before` stays acceptable when disabled.
void check_references(svc::Tx& tx, const std::string& tenant_id, const Values& v, const Values* before);

// Whether the field holds a value (for the game's required fields).
bool present(const Values& v, std::string_view key);

// Field-by-field differences for the change log: before -> after as display text.
std::vector<FieldChange> diff(const Values& before, const Values& after);
// The change log of a new account: every field given a value.
std::vector<FieldChange> creation_diff(const Values& v);

// Column -> value of every writable field; the password only when replaced (sealed).
svc::Cells column_cells(const Values& v);

// The fixed fields of the account answer (costs only with `opt.has_cost`).
void put_fields(json::object& o, const svc::Row& r, CatalogCache& cat, const ReadOptions& opt);

// Label of a field (change log, provenance); the key itself when unknown.
std::string field_label(std::string_view key);

[[noreturn]] void bad_format(std::string_view key);

}  // namespace orv::accounts
