// Planning an import: each converted row is matched against the tenant's accounts (the one in
// stock with the same game and login, and the one an earlier import of the same source wrote the
// row's number into) and gets its planned outcome, conflict and message.
#include "accounts/import.hpp"
#include "accounts/list_query.hpp"
#include "accounts/routes.hpp"

#include "catalog/catalog.hpp"
#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/util.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace orv::accounts::import {

namespace {

// Upper limit on the values bound in one IN list, so a large file does not build one oversized
// statement. With 1,200 distinct logins for a game, make_plan runs three queries, of 500, 500 and
// 200.
constexpr std::size_t kBatch = 500;

// Builds the marks of an IN list: 3 gives "?, ?, ?". Zero gives an empty string and so an empty
// list; the loops in make_plan run only while values remain, so n is at least 1 there.
std::string placeholders(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += i ? ", ?" : "?";
    return s;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
    std::string out;
    for (const auto& t : items) {
        if (!out.empty()) out += sep;
        out += t;
    }
    return out;
}

// All three conditions must hold. An account that fails one is no match by login; make_plan keeps
// it aside only to mention it in the message of a new row.
bool in_stock(const svc::Row& r) {
    return r.str("account_status") != kVoid && r.str("status") != kSold && r.str("recovery_status") != kReturned;
}

// The file's values in the editor's form.
Values file_values(const Converted& c) {
    Values v;
    apply_body(c.body, v, true, {});
    for (const auto& [k, val] : c.attributes) v.attributes[k] = val;
    return v;
}

// Labels of the fields where the stored value is present but different, and of those where the
// account has nothing yet and the file could supply it.
struct Comparison {
    std::vector<std::string> differ, fill;
};

// Looks only at fields the file supplies, so a column absent from the file never counts as a
// difference. Equal fields land in neither list; two empty lists mean the account already agrees
// with the row.
Comparison compare(const Converted& c, const Values& file, const svc::Row& row, const Values& before, bool has_cost,
                   CatalogCache& cat) {
    Comparison out;
    for (const auto& [k, _] : c.body) {
        const std::string key(k);
        // These two identify the account. merged_values skips them too, so an import never
        // rewrites them on an existing account.
        if (key == "gameId" || key == "loginAccount") continue;
        // Without the right to see costs, a user must not learn from the message that the cost
        // differs.
        if (key == "costPrice" && !has_cost) continue;
        const std::size_t i = field_index(key);
        const std::string label(kFields[i].label);
        if (kind_of(kFields[i]) == Kind::secret) {
            // The stored secret is sealed, so it has to be opened before it can be compared. One
            // that cannot be opened counts as different, which leads to a conflict rather than a
            // silent match.
            const std::string sealed = row.str("password_sealed");
            if (sealed.empty()) {
                out.fill.push_back(label);
            } else {
                auto stored = svc::open_secret(sealed);
                if (!stored || *stored != *file.new_password) out.differ.push_back(label);
            }
            continue;
        }
        // Takes the stored values and swaps in this single field from the file, so diff decides by
        // its own rules whether that field changed and no other field can influence the answer.
        Values probe = before;
        probe.at[i] = file.at[i];
        if (diff(before, probe).empty()) continue;
        (present(before, key) ? out.differ : out.fill).push_back(label);
    }
    // The definitions come from the stored account's game and serve only for labels; an attribute
    // without one is listed under its raw key.
    const auto& defs = cat.definitions(before.text("gameId"));
    for (const auto& [k, val] : c.attributes) {
        auto d = defs.find(std::string(k));
        const std::string label = d == defs.end() ? std::string(k) : d->second.label;
        // The missing case is tested first because the iterator may be read only when the key was
        // found. Values are then compared as serialised text, so the number 1 and the string "1"
        // count as different.
        auto s = before.attributes.find(k);
        if (s == before.attributes.end() || attribute_value_empty(s->value()))
            out.fill.push_back(label);
        else if (json::serialize(s->value()) != json::serialize(val))
            out.differ.push_back(label);
    }
    return out;
}

}  // namespace

// Computes what the account would hold after the import. With overwrite false the file only fills
// gaps; with true its values replace stored ones as well. patch is an output: its old content is
// dropped and it ends up with just the attributes to write. Throws svc::ApiError when the merged
// result does not validate.
Values merged_values(svc::Tx& tx, const Who& who, CatalogCache& cat, const PlannedRow& r, const Values& before,
                     bool overwrite, json::object& patch) {
    json::object body;
    for (const auto& [k, val] : r.c.body) {
        const std::string key(k);
        if (key == "gameId" || key == "loginAccount") continue;
        if (key == "costPrice" && !who.has_cost) continue;
        if (overwrite || !present(before, key)) body[key] = val;
    }
    Values after = before;
    apply_body(body, after, who.has_cost, {});
    patch = json::object();
    for (const auto& [k, val] : r.c.attributes) {
        auto s = before.attributes.find(k);
        // With a stored attribute of 30 and 40 in the file, overwrite false leaves it out of both
        // patch and after, while true puts 40 in both.
        if (overwrite || s == before.attributes.end() || attribute_value_empty(s->value())) {
            patch[k] = val;
            after.attributes[k] = val;
        }
    }
    validate(tx, who.tenant_id, cat, after, &before, "", patch, who.has_cost);
    return after;
}

// Works in passes whose order matters: convert the rows, load candidate accounts in bulk, judge
// each row alone, then mark repeats within the file. An empty status means a row is still to be
// judged, so a row that failed conversion is skipped by the lookups and the judging. Consumes
// file.
Plan make_plan(svc::Tx& tx, const Who& who, Source source, FileRows&& file, Lookups& l, bool keep_values) {
    Plan p;
    p.ignored = std::move(file.ignored);
    p.several_sheets = file.several_sheets;
    CatalogCache cat(tx);
    p.rows.reserve(file.rows.size());
    std::map<std::pair<std::string, std::string>, std::size_t> missing_at;
    for (auto& raw : file.rows) {
        PlannedRow r;
        r.c = convert(raw, source, l, file.date1904);
        r.key = (file.several_sheets ? raw.sheet : std::string()) + ":" + std::to_string(raw.line);
        r.raw = std::move(raw);
        if (r.c.sensitive) ++p.sensitive;
        if (r.c.missing) {
            auto k = std::make_pair(r.c.missing->game, r.c.missing->server);
            auto [it, added] = missing_at.emplace(k, p.missing.size());
            if (added) p.missing.push_back({*r.c.missing, {}});
            p.missing[it->second].second.push_back(r.raw.line);
        }
        // Rows with bad formats have to be caught here, because the judging pass calls file_values
        // outside any try block and an exception there would abort the whole plan.
        if (r.c.error.empty()) {
            try {
                (void)file_values(r.c);  // the body's formats; the values are made again below, row by row
            } catch (const svc::ApiError& e) {
                r.c.error = e.message;
            }
        }
        if (!r.c.error.empty()) r.status = "失败", r.message = r.c.error;
        p.rows.push_back(std::move(r));
    }

    // Candidates, in batches by game.
    std::map<std::string, std::vector<std::size_t>> by_game;
    for (std::size_t i = 0; i < p.rows.size(); ++i)
        if (p.rows[i].status.empty()) by_game[p.rows[i].c.game_id].push_back(i);
    std::map<std::pair<std::string, std::string>, std::string> stocked;  // (game, login) -> id
    std::map<std::pair<std::string, std::string>, svc::Row> gone;        // the newest account no longer in stock
    for (const auto& [game, idx] : by_game) {
        std::vector<std::string> logins;
        // The same normalisation is used for the lookup key and for the repeat check below; if
        // they diverged, matching accounts would be missed.
        for (auto i : idx) logins.push_back(normalise_login(p.rows[i].c.login));
        // unique removes only neighbouring duplicates, hence the sort.
        std::sort(logins.begin(), logins.end());
        logins.erase(std::unique(logins.begin(), logins.end()), logins.end());
        for (std::size_t at = 0; at < logins.size(); at += kBatch) {
            const std::size_t n = std::min(kBatch, logins.size() - at);
            std::vector<svc::Param> params{who.tenant_id, game};
            for (std::size_t k = 0; k < n; ++k) params.emplace_back(logins[at + k]);
            for (auto& row : tx.query("SELECT a.* FROM game_accounts a WHERE a.tenant_id = ? AND a.game_id = ? AND"
                                      " a.login_norm IN (" +
                                          placeholders(n) + ") ORDER BY a.created_at",
                                      params)) {
                // The key and the id are read before the row is moved. Rows arrive oldest first
                // and later ones overwrite earlier ones, so the newest account wins in both maps.
                auto key = std::make_pair(game, row.str("login_norm"));
                if (in_stock(row)) {
                    stocked[key] = row.str("id");
                    p.accounts[row.str("id")] = std::move(row);
                } else {
                    gone[key] = std::move(row);
                }
            }
        }
    }
    std::map<std::string, std::string> refs;  // number -> account id
    {
        std::vector<std::string> numbers;
        for (const auto& r : p.rows)
            if (r.status.empty() && !r.c.number.empty()) numbers.push_back(r.c.number);
        std::sort(numbers.begin(), numbers.end());
        numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
        // Accounts named by an earlier import but not loaded by the login search. They are fetched
        // by id with no stock check, so a void or sold account can still become a candidate this
        // way.
        std::vector<std::string> missing_ids;
        for (std::size_t at = 0; at < numbers.size(); at += kBatch) {
            const std::size_t n = std::min(kBatch, numbers.size() - at);
            std::vector<svc::Param> params{who.tenant_id, std::string(source_key(source))};
            for (std::size_t k = 0; k < n; ++k) params.emplace_back(numbers[at + k]);
            for (const auto& row :
                 tx.query("SELECT number, account_id FROM account_import_refs WHERE tenant_id = ? AND source = ? AND"
                          " number IN (" +
                              placeholders(n) + ")",
                          params)) {
                refs[row.str(0)] = row.str(1);
                // Recorded even if the account itself cannot be loaded afterwards; such a number
                // gives the row no candidate.
                p.referenced.insert(row.str(0));
                if (!p.accounts.count(row.str(1))) missing_ids.push_back(row.str(1));
            }
        }
        std::sort(missing_ids.begin(), missing_ids.end());
        missing_ids.erase(std::unique(missing_ids.begin(), missing_ids.end()), missing_ids.end());
        for (std::size_t at = 0; at < missing_ids.size(); at += kBatch) {
            const std::size_t n = std::min(kBatch, missing_ids.size() - at);
            std::vector<svc::Param> params{who.tenant_id};
            for (std::size_t k = 0; k < n; ++k) params.emplace_back(missing_ids[at + k]);
            for (auto& row :
                 tx.query("SELECT a.* FROM game_accounts a WHERE a.tenant_id = ? AND a.id IN (" + placeholders(n) + ")",
                          params))
                p.accounts[row.str("id")] = std::move(row);
        }
    }

    // Each row on its own.
    std::map<std::string, bool> intake_closed;
    // Like intake_closed, filled on first use, so rows of the same game share one catalogue
    // lookup.
    std::map<std::string, json::object> settings;
    for (std::size_t i = 0; i < p.rows.size(); ++i) {
        PlannedRow& r = p.rows[i];
        if (!r.status.empty()) continue;
        const auto key = std::make_pair(r.c.game_id, normalise_login(r.c.login));
        // Holds at most two ids: the stock match by login and the account from the earlier import.
        // When both are the same account it is listed once, but from_ref is still set.
        std::vector<std::string> cands;
        if (auto s = stocked.find(key); s != stocked.end()) cands.push_back(s->second);
        if (!r.c.number.empty())
            if (auto ref = refs.find(r.c.number); ref != refs.end() && p.accounts.count(ref->second)) {
                r.from_ref = true;
                if (std::find(cands.begin(), cands.end(), ref->second) == cands.end()) cands.push_back(ref->second);
            }
        r.own_targets = cands;
        Values fv = file_values(r.c);
        if (cands.empty()) {
            auto closed = intake_closed.find(r.c.game_id);
            if (closed == intake_closed.end())
                closed = intake_closed.emplace(r.c.game_id, catalog::intake_closed(tx, r.c.game_id)).first;
            Values& v = fv;
            try {
                // Thrown inside the try so that a closed game fails the row through the same
                // handler as a validation error.
                if (closed->second) svc::bad_request("游戏尚未适配完成，暂不能入库");
                auto fs = settings.find(r.c.game_id);
                if (fs == settings.end())
                    fs = settings.emplace(r.c.game_id, catalog::game_field_settings(tx, r.c.game_id)).first;
                validate(tx, who.tenant_id, cat, v, nullptr, "", r.c.attributes, true, &fs->second);
                r.own_status = "新建";
                // Only a note for the user: the row is still planned as new.
                if (auto g = gone.find(key); g != gone.end())
                    r.message = fmt::format("该账号曾入库：{}（{}）", g->second.str("number"),
                                            list_category(g->second.str("status"), g->second.str("account_status")));
                if (keep_values) r.values = std::move(v);
            } catch (const svc::ApiError& e) {
                r.own_status = "失败";
                r.message = e.message;
            }
        } else if (cands.size() > 1) {
            // The login points to one account and the number to another, so neither is chosen
            // automatically.
            r.own_status = "待关联";
            r.conflict_kind = "命中多个";
            std::vector<std::string> numbers;
            for (const auto& id : cands) numbers.push_back(p.accounts.at(id).str("number"));
            r.message = "命中多个本地账号：" + join(numbers, "、");
        } else {
            // Cannot fail for a candidate: stock matches were stored in p.accounts when found, and
            // numbered ones were checked against it.
            const svc::Row& row = p.accounts.at(cands.front());
            const Values before = values_of(row);
            const Comparison cmp = compare(r.c, fv, row, before, who.has_cost, cat);
            const std::string number = row.str("number");
            // Differences outrank gaps. A row with one differing field and two fillable ones is a
            // conflict, and its message names just the differing one.
            if (!cmp.differ.empty()) {
                r.own_status = "冲突";
                r.conflict_kind = "字段不一致";
                r.fields = cmp.differ;
                r.message = fmt::format("与本地账号 {} 的{}不一致", number, join(cmp.differ, "、"));
            } else if (!cmp.fill.empty()) {
                r.own_status = "补全";
                r.message = fmt::format("补全本地账号 {} 的{}", number, join(cmp.fill, "、"));
            } else {
                r.own_status = r.from_ref ? "已导入" : "无变化";
                r.message =
                    r.from_ref ? fmt::format("此前已导入为 {}", number) : fmt::format("与本地账号 {} 一致", number);
            }
            // Rights matter only where the import would change the account; an unchanged row
            // passes without them. The conflict kind is cleared because preview_json shows
            // conflict details whenever it is set.
            if (r.own_status == "补全" || r.own_status == "冲突") {
                if (!who.identity->can_edit(row.str("created_by"), "account.edit"))
                    r.own_status = "失败", r.message = "只能修改自己录入的账号", r.conflict_kind.clear();
                else if (row.str("account_status") == kVoid)
                    r.own_status = "失败", r.message = "作废号不可修改", r.conflict_kind.clear();
            }
            // A trial merge whose result and patch are thrown away; it brings validation errors
            // into the plan. The status is tested again because the check above may have turned it
            // into a failure.
            if (r.own_status == "补全") {
                try {
                    json::object patch;
                    merged_values(tx, who, cat, r, before, false, patch);
                } catch (const svc::ApiError& e) {
                    r.own_status = "失败", r.message = e.message;
                }
            }
        }
        // The row's own verdict is kept apart, so it survives when the pass below replaces status
        // for a repeated row.
        r.status = r.own_status;
        r.targets = r.own_targets;
    }

    // The same game account twice in the file: the later rows clash with the first.
    std::map<std::pair<std::string, std::string>, std::size_t> first;
    for (std::size_t i = 0; i < p.rows.size(); ++i) {
        PlannedRow& r = p.rows[i];
        if (!r.c.error.empty()) continue;
        auto [it, added] = first.emplace(std::make_pair(r.c.game_id, normalise_login(r.c.login)), i);
        if (added) continue;
        r.status = "冲突";
        r.conflict_kind = "文件内重复";
        r.dup_index = it->second;
        r.dup_of = p.rows[it->second].raw.line;
        r.fields.clear();
        r.message = fmt::format("与第 {} 行是同一游戏账号", r.dup_of);
    }
    return p;
}

json::object preview_json(const Plan& p, CatalogCache& cat, bool has_cost) {
    json::array rows;
    json::object counts;
    // Starts each known status at zero so that unused ones are reported too. A status set in
    // make_plan must be listed in kStatuses, since the increment below needs an integer already
    // there.
    for (const char* s : kStatuses) counts[s] = 0;
    for (const auto& r : p.rows) {
        counts[r.status] = counts[r.status].as_int64() + 1;
        json::object o{{"row", r.raw.line},
                       {"key", r.key},
                       {"number", r.c.number},
                       {"game", r.c.game},
                       {"accountType", r.c.account_type},
                       {"server", r.c.server},
                       {"loginAccount", r.c.login},
                       {"state", r.c.state},
                       {"status", r.status},
                       {"message", r.message}};
        if (p.several_sheets) o["sheet"] = r.raw.sheet;
        if (!r.conflict_kind.empty()) {
            // Can stay empty: a row repeated within the file is a conflict even when no stored
            // account matches it.
            json::array targets;
            for (const auto& id : r.targets) {
                const svc::Row& a = p.accounts.at(id);
                json::object t{{"id", id}, {"number", a.str("number")}, {"status", a.str("status")}};
                // The cost is left out both when the user may not see it and when none is stored;
                // the file's own cost below is withheld under the same right.
                if (has_cost && !a.null(a.index("cost_cents"))) t["costPrice"] = format_money(a.i64("cost_cents"));
                if (!a.str("acquired_at").empty()) t["acquiredAt"] = a.str("acquired_at");
                targets.push_back(std::move(t));
            }
            json::object source;
            if (has_cost)
                if (auto c = r.c.body.find("costPrice"); c != r.c.body.end()) source["costPrice"] = c->value();
            if (r.c.acquired_at) source["acquiredAt"] = *r.c.acquired_at;
            json::array fields;
            for (const auto& f : r.fields) fields.emplace_back(f);
            json::object conflict{{"kind", r.conflict_kind},
                                  {"targets", std::move(targets)},
                                  {"source", std::move(source)},
                                  {"fields", std::move(fields)}};
            // Zero means the row repeats no earlier one.
            if (r.dup_of) conflict["dupOf"] = r.dup_of;
            o["conflict"] = std::move(conflict);
        }
        rows.push_back(std::move(o));
    }
    (void)cat;
    json::array missing;
    for (const auto& [m, lines] : p.missing) {
        json::array l;
        for (auto n : lines) l.push_back(n);
        missing.push_back(json::object{{"game", m.game}, {"server", m.server}, {"rows", lines.size()}, {"lines", l}});
    }
    json::array ignored;
    for (const auto& h : p.ignored) ignored.emplace_back(h);
    return json::object{{"rows", std::move(rows)},  {"counts", std::move(counts)},
                        {"total", p.rows.size()},   {"missing", std::move(missing)},
                        {"sensitive", p.sensitive}, {"ignoredColumns", std::move(ignored)}};
}

}  // namespace orv::accounts::import
