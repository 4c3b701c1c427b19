// Writing accounts: the change log and provenance, the searchable attribute
// values and the version raise.
#include "accounts/account_store.hpp"

#include "core/util.hpp"

#include <mutex>

namespace orv::accounts {

namespace {
// Writes the side records of an account change, using the transaction the caller passes in, so
// they stand or fall with the account row itself. Field changes go to a log that keeps every entry
// and to a source table that is replaced per field, either for one account or in chunks for many.
// Attribute values are copied from JSON into rows that SQL can search. A process-wide listener
// list, guarded by this mutex, lets other areas react inside the same transaction when a stock
// start is written.
std::mutex stock_start_mu;
// A function-local static is built on first use, so a listener registered during start-up finds a
// ready list whatever the order of static initialisation. Both callers hold the mutex while they
// use the reference.
std::vector<StockStartListener>& stock_start_listeners() {
    static std::vector<StockStartListener> list;
    return list;
}
}  // namespace

void on_stock_start_written(StockStartListener fn) {
    std::lock_guard lock(stock_start_mu);
    stock_start_listeners().push_back(std::move(fn));
}

void stock_start_written(svc::Tx& tx, const std::vector<std::string>& account_ids) {
    if (account_ids.empty()) return;
    // The listeners run on a copy, after the lock is released. A listener that registers another
    // one would otherwise block on this non-recursive mutex, and slow SQL would hold up other
    // threads.
    std::vector<StockStartListener> copy;
    {
        std::lock_guard lock(stock_start_mu);
        copy = stock_start_listeners();
    }
    for (const auto& fn : copy) fn(tx, account_ids);
}

void write_changes(svc::Tx& tx, const std::string& tenant_id, const std::string& account_id,
                   const std::vector<FieldChange>& changes, const std::string& source, const std::string& reason,
                   const svc::Identity& who) {
    const std::string now = svc::now_iso();
    for (const auto& c : changes) {
        tx.exec(
            "INSERT INTO account_changes (id, tenant_id, account_id, field, label, before_value, after_value, source,"
            " reason, operator_id, operator_name, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            {svc::new_id(), tenant_id, account_id, c.field, c.label, c.before, c.after, source, reason, who.actor_id,
             who.display_name.empty() ? who.username : who.display_name, now});
        // These two fields are logged but get no source row, so the source table holds neither a
        // password mask nor a screenshot purpose as a current value.
        if (c.field == "password" || c.field == "screenshots") continue;
        // Provenance: where the current value of the field came from.
        tx.exec("DELETE FROM account_field_sources WHERE account_id = ? AND field = ?", {account_id, c.field});
        // The delete before this insert keeps one row per account and field. If a field occurs
        // twice in the list, the later change wins here while the log keeps both.
        tx.exec(
            "INSERT INTO account_field_sources (account_id, tenant_id, field, label, value, source, at)"
            " VALUES (?, ?, ?, ?, ?, ?, ?)",
            {account_id, tenant_id, c.field, c.label, c.after, source, now});
    }
}

void write_changes_many(svc::Tx& tx, const std::string& tenant_id,
                        const std::vector<std::pair<std::string, std::vector<FieldChange>>>& changes,
                        const std::string& source, const std::string& reason, const svc::Identity& who) {
    const std::string now = svc::now_iso();
    const std::string operator_name = who.display_name.empty() ? who.username : who.display_name;
    struct Flat {
        const std::string* account;
        const FieldChange* change;
    };
    // The rows only point into `changes`, which the caller keeps alive for the whole call, so
    // thousands of strings are not copied.
    std::vector<Flat> rows;
    for (const auto& [id, list] : changes)
        for (const auto& c : list) rows.push_back({&id, &c});
    // Bounds the size of one statement: 450 changes go out as 200, 200 and 50 rows, and a full log
    // insert binds 200 × 12 = 2400 parameters.
    constexpr std::size_t kChunk = 200;
    for (std::size_t at = 0; at < rows.size(); at += kChunk) {
        const std::size_t n = std::min(kChunk, rows.size() - at);
        std::string log =
            "INSERT INTO account_changes (id, tenant_id, account_id, field, label, before_value, after_value, source,"
            " reason, operator_id, operator_name, created_at) VALUES ";
        std::string sources_delete = "DELETE FROM account_field_sources WHERE ";
        std::string sources_insert =
            "INSERT INTO account_field_sources (account_id, tenant_id, field, label, value, source, at) VALUES ";
        std::vector<svc::Param> log_params, delete_params, insert_params;
        // Separators of the source statements depend on this flag, not on `i`, because rows can be
        // skipped. With password first and uid second, the log's second group starts with a comma
        // while the first source group does not.
        bool any_source = false;
        for (std::size_t i = 0; i < n; ++i) {
            const auto& [account, c] = rows[at + i];
            log += i ? ", (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)" : "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
            for (svc::Param p :
                 {svc::Param(svc::new_id()), svc::Param(tenant_id), svc::Param(*account), svc::Param(c->field),
                  svc::Param(c->label), svc::Param(c->before), svc::Param(c->after), svc::Param(source),
                  svc::Param(reason), svc::Param(who.actor_id), svc::Param(operator_name), svc::Param(now)})
                log_params.push_back(std::move(p));
            if (c->field == "password" || c->field == "screenshots") continue;
            sources_delete += any_source ? " OR (account_id = ? AND field = ?)" : "(account_id = ? AND field = ?)";
            delete_params.emplace_back(*account);
            delete_params.emplace_back(c->field);
            sources_insert += any_source ? ", (?, ?, ?, ?, ?, ?, ?)" : "(?, ?, ?, ?, ?, ?, ?)";
            for (svc::Param p : {svc::Param(*account), svc::Param(tenant_id), svc::Param(c->field),
                                 svc::Param(c->label), svc::Param(c->after), svc::Param(source), svc::Param(now)})
                insert_params.push_back(std::move(p));
            any_source = true;
        }
        tx.exec(log, log_params);
        // A chunk of password and screenshot changes alone leaves both source statements without a
        // condition or a row, which is not valid SQL.
        if (any_source) {
            tx.exec(sources_delete, delete_params);
            tx.exec(sources_insert, insert_params);
        }
    }
}

void index_attributes(svc::Tx& tx, const std::string& tenant_id, const std::string& account_id,
                      const json::object& attributes, const std::map<std::string, AttributeDef>& defs) {
    // All old rows go first, so an attribute that was removed or became null leaves nothing behind
    // to be found.
    tx.exec("DELETE FROM account_attribute_values WHERE account_id = ?", {account_id});
    auto insert = [&](const std::string& attr, std::optional<std::string> text, std::optional<double> num) {
        tx.exec(
            "INSERT INTO account_attribute_values (tenant_id, account_id, attr_id, text_value, num_value)"
            " VALUES (?, ?, ?, ?, ?)",
            {tenant_id, account_id, attr, svc::Param(text), svc::Param(num)});
    };
    for (const auto& [key, v] : attributes) {
        const std::string id(key);
        if (v.is_null()) continue;
        auto d = defs.find(id);
        const std::string type = d == defs.end() ? "" : d->second.value_type;
        if (v.is_bool()) {
            insert(id, v.get_bool() ? "true" : "false", std::nullopt);
        } else if (v.is_number()) {
            insert(id, std::nullopt, v.to_number<double>());
        } else if (v.is_string()) {
            insert(id, std::string(v.get_string()), std::nullopt);
        } else if (v.is_array() && type != "image") {
            // Each string of a list gets its own row, so a search for one option is a plain
            // equality on text_value. Lists of an image attribute are left out; a list whose
            // definition is unknown is still indexed.
            for (const auto& x : v.get_array())
                if (x.is_string()) insert(id, std::string(x.get_string()), std::nullopt);
        }
    }
}

void touch_account(svc::Tx& tx, const std::string& account_id) {
    tx.exec("UPDATE game_accounts SET version = version + 1, updated_at = ? WHERE id = ?",
            {svc::now_iso(), account_id});
}

}  // namespace orv::accounts
