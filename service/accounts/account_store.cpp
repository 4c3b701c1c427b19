// Writing accounts: the change log and provenance, the searchable attribute
// values and the version raise.
#include "accounts/account_store.hpp"

#include "core/util.hpp"

namespace orv::accounts {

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
        if (c.field == "password" || c.field == "screenshots") continue;
        // Provenance: where the current value of the field came from.
        tx.exec("DELETE FROM account_field_sources WHERE account_id = ? AND field = ?", {account_id, c.field});
        tx.exec(
            "INSERT INTO account_field_sources (account_id, tenant_id, field, label, value, source, at)"
            " VALUES (?, ?, ?, ?, ?, ?, ?)",
            {account_id, tenant_id, c.field, c.label, c.after, source, now});
    }
}

void index_attributes(svc::Tx& tx, const std::string& tenant_id, const std::string& account_id,
                      const json::object& attributes, const std::map<std::string, AttributeDef>& defs) {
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
