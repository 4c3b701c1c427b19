/*
 * Moves account fields between JSON bodies, an in-memory Values, database rows and change log
 * entries, driven throughout by the kFields table. Values::at runs parallel to kFields, so one
 * index addresses both the description and the value. For a write, values_of loads the stored
 * state, apply_body lays the request over it, check_fields and check_references test the result,
 * and diff and column_cells turn it into log entries and cells. Reading skips Values: put_fields
 * goes straight from row to JSON. A password stays apart from the other values, as a has_password
 * flag plus an optional new_password.
 */
#include "accounts/fields.hpp"

#include "core/body.hpp"
#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/util.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>

namespace orv::accounts {

namespace {

// Byte caps of texts without a limit of their own.
constexpr std::size_t kTextBytes = 20000;
constexpr std::size_t kLongTextBytes = 200000;

std::string list_json(const std::vector<std::string>& items) {
    json::array a;
    for (const auto& t : items) a.emplace_back(t);
    return json::serialize(a);
}

// Strings are taken without their JSON quotes, so the change log shows plain text; other values
// appear as JSON.
std::string json_text(const json::value& v) { return v.is_string() ? std::string(v.get_string()) : json::serialize(v); }

std::string text_value(const json::value& v, std::string_view key) {
    // Relies on bad_format not returning, since the next line reads the value as a string. Other
    // readers here do the same.
    if (!v.is_string()) bad_format(key);
    return std::string(v.get_string());
}

// Accepts an amount as text, integer or finite double and returns cents. Blank text means no
// amount, which differs from zero.
std::optional<std::int64_t> money_value(const json::value& v, std::string_view key) {
    std::string text;
    if (v.is_string()) {
        text = trim(v.get_string());
    } else if (v.is_int64() || v.is_uint64()) {
        text = json::serialize(v);
    } else if (v.is_double() && std::isfinite(v.get_double())) {
        text = fmt::format("{:.2f}", v.get_double());
        // Rounding must not change the number. 12.5 becomes "12.50" and passes, while 12.345 is
        // off by about 0.005 after rounding and is refused. The tolerance of 1e-9 absorbs binary
        // floating-point noise.
        if (std::fabs(std::stod(text) - v.get_double()) > 1e-9) bad_format(key);
    } else {
        bad_format(key);
    }
    if (text.empty()) return std::nullopt;
    auto cents = parse_money(text);
    if (!cents) svc::bad_request(field_label(key) + "格式不正确，最多两位小数且不能为负数");
    return cents;
}

// Reads one present, non-null body value into the field.
void read_value(const AccountField& f, const json::value& v, FieldValue& into, Values& all) {
    switch (kind_of(f)) {
        case Kind::text:
        case Kind::word:
        case Kind::employee:
        case Kind::dictionary:
        case Kind::game: into.text = trim(text_value(v, f.key)); break;
        case Kind::long_text: into.text = text_value(v, f.key); break;
        case Kind::account_type:
        case Kind::server:
            into.text = trim(text_value(v, f.key));
            if (into.text == "__none") into.text.clear();  // the editor's "none" choice
            break;
        case Kind::secret:
            // An empty password is taken as "not changed": new_password stays unset, and
            // column_cells then leaves the stored one alone.
            if (!text_value(v, f.key).empty()) all.new_password = std::string(v.get_string());
            break;
        case Kind::money: into.cents = money_value(v, f.key); break;
        case Kind::boolean:
            if (!v.is_bool()) bad_format(f.key);
            into.flag = v.get_bool();
            break;
        case Kind::datetime: {
            const std::string t = trim(text_value(v, f.key));
            if (t.empty()) {
                into.text.clear();
                break;
            }
            auto ms = parse_instant_millis(t);
            if (!ms) bad_format(f.key);
            // Stored in one fixed form, UTC with milliseconds, so the same instant sent with
            // another offset does not show up as a change in diff.
            into.text = iso_utc_millis(*ms);
            break;
        }
        case Kind::date: {
            into.text = trim(text_value(v, f.key));
            // Blank text and a valid day are kept as they are; only other text is tried as a
            // date-time.
            if (into.text.empty() || parse_day(into.text)) break;
            // A date-time is taken as its business day.
            auto ms = parse_instant_millis(into.text);
            if (!ms) bad_format(f.key);
            into.text = format_day(svc::business_day_number(*ms / 1000));
            break;
        }
        case Kind::dictionary_list:
            if (!v.is_array()) bad_format(f.key);
            // The body's list replaces the old one. Blank ids and repeats are dropped and the
            // first occurrence keeps its place: "a", "", "b", "a" becomes "a", "b".
            into.items.clear();
            for (const auto& t : v.get_array()) {
                if (!t.is_string()) bad_format(f.key);
                std::string id(t.get_string());
                if (!id.empty() && std::find(into.items.begin(), into.items.end(), id) == into.items.end())
                    into.items.push_back(id);
            }
            break;
        case Kind::attributes:
        case Kind::screenshots: break;
    }
}

// A null in a body: the field's empty value.
void clear_value(FieldValue& into) {
    into = FieldValue{};  // boolean fields fall back to true, their default
}

// The value as the change log shows it.
std::string display(const AccountField& f, const FieldValue& v) {
    // Secrets and attributes are not meant to pass through here; diff deals with both before it
    // calls this.
    switch (kind_of(f)) {
        case Kind::money: return v.cents ? format_money(*v.cents) : std::string();
        case Kind::boolean: return v.flag ? "是" : "否";
        case Kind::dictionary_list: return list_json(v.items);
        default: return v.text;
    }
}

}  // namespace

// Turns the table's kind name into the enum the switches use. An unknown name is a mistake in the
// field table and not bad input, hence a logic_error in place of a bad request.
Kind kind_of(const AccountField& f) {
    static constexpr std::pair<std::string_view, Kind> kKinds[] = {
        {"text", Kind::text},
        {"longText", Kind::long_text},
        {"secret", Kind::secret},
        {"word", Kind::word},
        {"money", Kind::money},
        {"boolean", Kind::boolean},
        {"employee", Kind::employee},
        {"dictionary", Kind::dictionary},
        {"dictionaryList", Kind::dictionary_list},
        {"datetime", Kind::datetime},
        {"date", Kind::date},
        {"game", Kind::game},
        {"accountType", Kind::account_type},
        {"server", Kind::server},
        {"attributes", Kind::attributes},
        {"screenshots", Kind::screenshots},
    };
    for (const auto& [name, kind] : kKinds)
        if (name == f.kind) return kind;
    throw std::logic_error("account field of an unknown kind: " + std::string(f.kind));
}

// A field without a column has nowhere to be stored. apply_body, the checks, diff and column_cells
// all use this test, so a read-only field is neither accepted nor written back.
bool writable(const AccountField& f) { return !f.column.empty() && !f.read_only; }

// For keys fixed in code: an unknown one throws out_of_range. The index is valid for both kFields
// and Values::at.
std::size_t field_index(std::string_view key) {
    for (std::size_t i = 0; i < kFields.size(); ++i)
        if (kFields[i].key == key) return i;
    throw std::out_of_range("no account field " + std::string(key));
}

void bad_format(std::string_view key) { svc::bad_request(field_label(key) + "格式不正确"); }

// Loads a stored row. It asks the row for the column of every field that has one, so the query
// behind it must select them all. The password is not opened; only whether one exists is kept.
Values values_of(const svc::Row& r) {
    Values v;
    for (std::size_t i = 0; i < kFields.size(); ++i) {
        const AccountField& f = kFields[i];
        if (f.column.empty()) continue;
        const std::size_t c = r.index(f.column);
        FieldValue& x = v.at[i];
        switch (kind_of(f)) {
            case Kind::secret: v.has_password = !r.str(c).empty(); break;
            case Kind::money:
                // NULL leaves the optional empty, so "no amount" survives a load and save without
                // turning into 0.
                if (!r.null(c)) x.cents = r.i64(c);
                break;
            case Kind::boolean: x.flag = r.boolean(c); break;
            case Kind::dictionary_list:
                // Text that is not a JSON array yields an empty list, and entries that are not
                // strings are skipped.
                if (auto a = parse_json(r.str(c)); a && a->is_array())
                    for (const auto& t : a->get_array())
                        if (t.is_string()) x.items.emplace_back(t.get_string());
                break;
            case Kind::attributes:
                if (auto a = parse_json(r.str(c)); a && a->is_object()) v.attributes = a->get_object();
                break;
            default: x.text = r.str(c); break;
        }
    }
    return v;
}

// Lays a request body over existing values. A key missing from the body keeps what `v` already
// holds, which makes partial updates work. Attributes are accepted as a key but not read here, so
// the caller has to handle them.
void apply_body(const json::object& body, Values& v, bool may_cost,
                std::initializer_list<std::string_view> extra_keys) {
    // Runs before any value changes, so a body with an unknown or read-only key is refused whole.
    // extra_keys lets a caller admit keys of its own.
    svc::body_detail::refuse_unknown(body, [&](std::string_view key) {
        if (std::find(extra_keys.begin(), extra_keys.end(), key) != extra_keys.end()) return true;
        const AccountField* f = contract::find_account_field(key);
        return f && writable(*f);
    });
    for (std::size_t i = 0; i < kFields.size(); ++i) {
        const AccountField& f = kFields[i];
        // A cost field sent without the right to it is skipped, not refused, and keeps its
        // previous value.
        if (!writable(f) || kind_of(f) == Kind::attributes || (f.cost_only && !may_cost)) continue;
        auto it = body.find(f.key);
        if (it == body.end()) continue;
        // For a password, null changes nothing: clear_value resets only the entry in `at`, and
        // new_password is held elsewhere.
        if (it->value().is_null())
            clear_value(v.at[i]);
        else
            read_value(f, it->value(), v.at[i], v);
    }
}

// Checks form only, without the database. It covers all writable fields, not just those in the
// request, so a stored value that breaks a rule also stops an update.
void check_fields(const Values& v) {
    for (std::size_t i = 0; i < kFields.size(); ++i) {
        const AccountField& f = kFields[i];
        if (!writable(f)) continue;
        const FieldValue& x = v.at[i];
        switch (const Kind k = kind_of(f)) {
            case Kind::text:
            case Kind::long_text:
            case Kind::employee:
            case Kind::dictionary:
                // Two limits apply: characters from the table, where 0 means none, then bytes.
                // 7000 Chinese characters at 3 bytes each are 21000 bytes, too many for an
                // ordinary text but fine for a long one.
                if (f.max_length && utf8_length(x.text) > f.max_length)
                    svc::bad_request(fmt::format("{}最多{}个字符", f.label, f.max_length));
                if (x.text.size() > (k == Kind::long_text ? kLongTextBytes : kTextBytes))
                    svc::bad_request("填写内容过长");
                break;
            case Kind::word:
                // An empty word passes; whether a field must be filled is not decided here.
                if (!x.text.empty() &&
                    std::none_of(f.words, f.words + f.word_count, [&](const auto& w) { return w.value == x.text; }))
                    svc::bad_request(fmt::format("{}无效", f.label));
                break;
            case Kind::date:
                if (!x.text.empty() && !parse_day(x.text)) bad_format(f.key);
                break;
            case Kind::dictionary_list:
                if (f.max_items && x.items.size() > f.max_items) svc::bad_request(fmt::format("{}过多", f.label));
                break;
            default: break;
        }
    }
}

// Checks that dictionary and employee ids exist for this tenant. `before` is the stored state, or
// null when there is none; a reference that was already there is judged more leniently, so an
// unrelated edit is not blocked by an entry disabled since. Game, account type and server are not
// looked at here.
void check_references(svc::Tx& tx, const std::string& tenant_id, const Values& v, const Values* before) {
    auto dictionary_ok = [&](const std::string& id, std::string_view type, bool kept) {
        auto row = tx.query_one(
            "SELECT enabled FROM dictionary_items WHERE tenant_id = ? AND id = ? AND type = ? AND deleted = 0",
            {tenant_id, id, std::string(type)});
        // A disabled entry passes only if the account already had it. A deleted one never gets
        // this far, because the query leaves it out.
        return row && (row->boolean(std::size_t{0}) || kept);
    };
    for (std::size_t i = 0; i < kFields.size(); ++i) {
        const AccountField& f = kFields[i];
        if (!writable(f)) continue;
        const FieldValue& x = v.at[i];
        const FieldValue* held = before ? &before->at[i] : nullptr;
        switch (kind_of(f)) {
            case Kind::dictionary:
                if (!x.text.empty() && !dictionary_ok(x.text, f.dictionary_type, held && held->text == x.text))
                    svc::bad_request(fmt::format("{}无效", f.label));
                break;
            case Kind::dictionary_list:
                for (const auto& id : x.items) {
                    // Judged per item: an account holding disabled tag A may keep it, but adding
                    // disabled tag B is refused.
                    const bool kept =
                        held && std::find(held->items.begin(), held->items.end(), id) != held->items.end();
                    if (!dictionary_ok(id, f.dictionary_type, kept)) svc::bad_request(fmt::format("{}无效", f.label));
                }
                break;
            case Kind::employee:
                // An unchanged employee is not looked up at all, so an account stays editable
                // after that employee has been deleted.
                if (!x.text.empty() && !(held && held->text == x.text) &&
                    !tx.query_one("SELECT id FROM employees WHERE tenant_id = ? AND id = ? AND deleted = 0",
                                  {tenant_id, x.text}))
                    svc::bad_request(fmt::format("{}无效", f.label));
                break;
            default: break;
        }
    }
}

// Tells whether a field counts as filled in. Blank text does not count, while booleans, attributes
// and screenshots always do. A password counts if it is stored or newly given.
bool present(const Values& v, std::string_view key) {
    const std::size_t i = field_index(key);
    const FieldValue& x = v.at[i];
    switch (kind_of(kFields[i])) {
        case Kind::secret: return v.new_password.has_value() || v.has_password;
        case Kind::money: return x.cents.has_value();
        case Kind::boolean:
        case Kind::attributes:
        case Kind::screenshots: return true;
        case Kind::dictionary_list: return !x.items.empty();
        default: return !trim(x.text).empty();
    }
}

// Lists the changes from `a` to `b` as display text, so two values that look the same produce no
// entry.
std::vector<FieldChange> diff(const Values& a, const Values& b) {
    std::vector<FieldChange> out;
    for (std::size_t i = 0; i < kFields.size(); ++i) {
        const AccountField& f = kFields[i];
        if (!writable(f)) continue;
        const std::string key(f.key), label(f.label);
        switch (kind_of(f)) {
            case Kind::secret:
                // Logged whenever a new password was given, even an identical one, since the old
                // one is not at hand to compare. The log gets asterisks only.
                if (b.new_password) out.push_back({key, label, a.has_password ? "******" : "", "******"});
                break;
            case Kind::attributes: {
                // The set merges the keys of both sides, so added, removed and changed attributes
                // are each visited once, in sorted order.
                std::set<std::string> keys;
                for (const auto& [k, _] : a.attributes) keys.emplace(k);
                for (const auto& [k, _] : b.attributes) keys.emplace(k);
                for (const auto& k : keys) {
                    auto x = a.attributes.find(k), y = b.attributes.find(k);
                    // A missing key and a null both count as empty, so going from one to the other
                    // is not a change.
                    const std::string xs = x == a.attributes.end() || x->value().is_null() ? "" : json_text(x->value());
                    const std::string ys = y == b.attributes.end() || y->value().is_null() ? "" : json_text(y->value());
                    if (xs != ys) out.push_back({"attribute." + k, label, xs, ys});
                }
                break;
            }
            default:
                if (auto x = display(f, a.at[i]), y = display(f, b.at[i]); x != y) out.push_back({key, label, x, y});
        }
    }
    return out;
}

// Compares against an empty account, so each filled field appears as a change from nothing.
// Boolean fields are copied into the blank first and therefore never appear, whichever way they
// are set.
std::vector<FieldChange> creation_diff(const Values& v) {
    Values blank;
    // A switch left at its default is no change worth logging.
    for (std::size_t i = 0; i < kFields.size(); ++i)
        if (kind_of(kFields[i]) == Kind::boolean) blank.at[i].flag = v.at[i].flag;
    return diff(blank, v);
}

// Produces cells for all writable columns, changed or not, so `v` should be complete, as after
// values_of and apply_body. The exception is the password, whose cell is added only when a new one
// was given.
svc::Cells column_cells(const Values& v) {
    svc::Cells cells;
    for (std::size_t i = 0; i < kFields.size(); ++i) {
        const AccountField& f = kFields[i];
        if (!writable(f)) continue;
        const FieldValue& x = v.at[i];
        std::string col(f.column);
        switch (kind_of(f)) {
            case Kind::secret:
                // Sealed here, so the plain text in new_password does not reach the cells.
                if (v.new_password) cells.emplace_back(col, svc::seal_secret(*v.new_password));
                break;
            case Kind::money:
                cells.emplace_back(col, x.cents ? svc::Param(static_cast<long long>(*x.cents)) : svc::Param());
                break;
            case Kind::boolean: cells.emplace_back(col, x.flag); break;
            case Kind::dictionary_list: cells.emplace_back(col, list_json(x.items)); break;
            // No time is stored as NULL, while an empty date falls to the default case and is
            // stored as empty text.
            case Kind::datetime: cells.emplace_back(col, x.text.empty() ? svc::Param() : svc::Param(x.text)); break;
            case Kind::attributes: cells.emplace_back(col, json::serialize(v.attributes)); break;
            default: cells.emplace_back(col, x.text); break;
        }
    }
    // Logins are matched case-insensitively and without surrounding spaces.
    cells.emplace_back("login_norm", normalise_login(v.text("loginAccount")));
    return cells;
}

// Adds an account's fields to a JSON reply straight from the row. The row needs every field's
// column, including game_id for naming the account type. Names come from the catalogue cache and
// are added beside the ids, not in place of them.
void put_fields(json::object& o, const svc::Row& r, CatalogCache& cat, const ReadOptions& opt) {
    for (const AccountField& f : kFields) {
        if (f.column.empty()) continue;
        const std::size_t c = r.index(f.column);
        const std::string key(f.key);
        const bool null = r.null(c);
        switch (kind_of(f)) {
            case Kind::secret:
                // Only the presence of a password is reported: a key "abc" becomes "hasAbc" with
                // true or false.
                o["has" + std::string(1, static_cast<char>(std::toupper(key[0]))) + key.substr(1)] =
                    !null && !r.str(c).empty();
                break;
            case Kind::money:
                // The key is left out both when there is no amount and when the caller may not see
                // cost.
                if (!null && (!f.cost_only || opt.has_cost)) o[key] = format_money(r.i64(c));
                break;
            case Kind::boolean: o[key] = r.boolean(c); break;
            case Kind::datetime:
            case Kind::date:
                if (!null && !r.str(c).empty()) o[key] = r.str(c);
                break;
            case Kind::dictionary_list: {
                auto a = parse_json(r.str(c));
                // Clients get an array in any case; text that does not parse gives an empty one.
                // Attributes below do the same with an object.
                o[key] = a && a->is_array() ? a->get_array() : json::array();
                break;
            }
            case Kind::attributes: {
                auto a = parse_json(r.str(c));
                o[key] = a && a->is_object() ? a->get_object() : json::object();
                break;
            }
            case Kind::game:
                o[key] = r.str(c);
                // For a game missing from the catalogue the id is still sent, without gameName.
                if (const json::object* g = cat.game(r.str(c))) o["gameName"] = str_of(*g, "name");
                break;
            case Kind::account_type:
                o[key] = r.str(c);
                if (!r.str(c).empty()) o["accountTypeName"] = cat.account_type_name(r.str("game_id"), r.str(c));
                break;
            case Kind::server:
                o[key] = r.str(c);
                if (!r.str(c).empty()) o["serverName"] = cat.server_path(r.str(c));
                break;
            default: o[key] = r.str(c); break;
        }
    }
}

// Falls back to the key itself, so an error message can name a field the table does not know.
std::string field_label(std::string_view key) {
    const AccountField* f = contract::find_account_field(key);
    return f ? std::string(f->label) : std::string(key);
}

}  // namespace orv::accounts
