// Product routes: the public product text, where each value came from (data
// sources and the change log), and the intake check of a login.
#include "accounts/list_query.hpp"
#include "accounts/routes.hpp"

#include "core/util.hpp"
#include "stores/stores.hpp"

namespace orv::accounts {

namespace {

using svc::Ctx;
using svc::Reply;
using svc::Row;
using svc::Tx;

// Gives "category / label", or the label alone when the option has no category. An id that the
// form does not list comes back unchanged, so a value whose option is gone still shows something.
std::string option_label(const json::object& form, const std::string& option_id) {
    if (auto it = form.find("options"); it != form.end() && it->value().is_array())
        for (const auto& o : it->value().get_array()) {
            if (!o.is_object() || str_of(o.get_object(), "id") != option_id) continue;
            const std::string category = str_of(o.get_object(), "category");
            const std::string label = str_of(o.get_object(), "label");
            return category.empty() ? label : category + " / " + label;
        }
    return option_id;
}

// Walks the definitions of the game's form rather than the account's values, so attributes appear
// in form order and a stored value without a definition is left out. Values that are empty or not
// marked public are left out too.
Reply public_product(Ctx& ctx) {
    const std::string& tenant = ctx.tenant();
    Tx& tx = ctx.tx();
    const std::string id = ctx.param("id");
    // Loads by tenant and must stay ahead of the screenshot query, which filters by account id
    // alone.
    Row r = load_account(tx, tenant, id);
    CatalogCache cat(tx);
    const Values v = values_of(r);
    const json::object& form = cat.form(v.text("gameId"));
    const auto& defs = cat.definitions(v.text("gameId"));
    json::array attrs;
    if (auto it = form.find("definitions"); it != form.end() && it->value().is_array())
        for (const auto& dv : it->value().get_array()) {
            if (!dv.is_object()) continue;
            auto d = defs.find(str_of(dv.get_object(), "id"));
            if (d == defs.end() || !d->second.is_public) continue;
            auto val = v.attributes.find(d->first);
            if (val == v.attributes.end() || attribute_value_empty(val->value())) continue;
            json::value display;
            const std::string& type = d->second.value_type;
            // A stored value whose shape does not fit its type, such as an `option` that holds no
            // string, falls through to the last branch and is shown as it is.
            if (type == "option" && val->value().is_string()) {
                display = option_label(form, std::string(val->value().get_string()));
            } else if (type == "option_list" && val->value().is_array()) {
                json::array labels;
                // Entries that are not strings are dropped; the others keep their stored order.
                for (const auto& x : val->value().get_array())
                    if (x.is_string()) labels.emplace_back(option_label(form, std::string(x.get_string())));
                display = std::move(labels);
            } else if (type == "image") {
                // Image attributes are skipped altogether, label included; pictures appear only
                // under `screenshots`.
                continue;
            } else {
                display = val->value();
            }
            attrs.push_back(
                json::object{{"label", d->second.label}, {"displayValue", display}, {"unit", d->second.unit}});
        }
    json::array shots;
    // Only these two purposes belong to the product text; screenshots filed for another purpose
    // are not listed. The answer carries ids, not picture data, and `id` settles the order among
    // equal `sort_index` values.
    for (const auto& s : tx.query("SELECT id, purpose FROM account_screenshots WHERE account_id = ? AND purpose IN "
                                  "('cover', 'product_detail') ORDER BY sort_index, id",
                                  {id}))
        shots.push_back(json::object{{"id", s.str("id")}, {"purpose", s.str("purpose")}});
    return json::object{{"productTitle", v.text("productTitle")},
                        {"productDescription", v.text("productDescription")},
                        {"attributes", std::move(attrs)},
                        {"screenshots", std::move(shots)}};
}

// Gathers how the account came in, the source of each field, its store listings and its change
// log. Without `account.cost` the cost price must stay out of both the field sources and the
// changes, as either would reveal it.
Reply data_sources(Ctx& ctx) {
    const std::string& tenant = ctx.tenant();
    Tx& tx = ctx.tx();
    const std::string id = ctx.param("id");
    Row r = load_account(tx, tenant, id);
    const bool has_cost = ctx.can("account.cost");
    const std::string source = r.str("data_source");
    // The product code, product id and sync time are always empty here; the codes and sync times
    // of each store are in `listings`.
    json::object entry{{"source", source},
                       {"channelName", r.str("sync_source")},
                       {"productCode", ""},
                       {"productId", ""},
                       {"syncedAt", ""},
                       {"createdBy", r.str("created_by")},
                       {"createdAt", r.str("created_at")}};
    json::array fields, listings, changes;
    for (const auto& f : tx.query("SELECT field, label, value, source, at FROM account_field_sources WHERE "
                                  "account_id = ? ORDER BY field",
                                  {id})) {
        // The whole row is skipped, not just the value, so the caller does not see that a cost
        // price was recorded or when.
        if (!has_cost && f.str(std::size_t{0}) == "costPrice") continue;
        fields.push_back(json::object{{"field", f.str(std::size_t{0})},
                                      {"label", f.str(1)},
                                      {"value", f.str(2)},
                                      {"source", f.str(3)},
                                      {"at", f.str(4)}});
    }
    // Listings that were unlinked or withdrawn are included; the two times tell them from the
    // current ones.
    for (const auto& l : tx.query("SELECT id, store_name, external_code, external_id, unlinked_at, withdrawn_at, "
                                  "last_synced_at FROM account_listings WHERE account_id = ? ORDER BY created_at, id",
                                  {id}))
        listings.push_back(json::object{{"id", l.str(std::size_t{0})},
                                        {"storeName", l.str(1)},
                                        {"externalCode", l.str(2)},
                                        {"externalId", l.str(3)},
                                        {"unlinkedAt", l.str(4)},
                                        {"withdrawnAt", l.str(5)},
                                        {"lastSyncedAt", l.str(6)}});
    // The limit applies before cost changes are filtered out. If 40 of the newest 500 rows concern
    // the cost price, a caller without that permission gets 460, not older rows in their place.
    for (const auto& c : tx.query("SELECT id, field, before_value, after_value, source, reason, operator_name, "
                                  "operator_id, created_at FROM account_changes WHERE account_id = ? ORDER BY "
                                  "created_at DESC, id DESC LIMIT 500",
                                  {id})) {
        if (!has_cost && c.str(1) == "costPrice") continue;
        // The operator's id stands in when no name was recorded.
        changes.push_back(json::object{{"id", c.str(std::size_t{0})},
                                       {"field", c.str(1)},
                                       {"before", c.str(2)},
                                       {"after", c.str(3)},
                                       {"source", c.str(4)},
                                       {"reason", c.str(5)},
                                       {"operator", c.str(6).empty() ? c.str(7) : c.str(6)},
                                       {"createdAt", c.str(8)}});
    }
    return json::object{{"entry", std::move(entry)},
                        {"fields", std::move(fields)},
                        {"listings", std::move(listings)},
                        {"changes", std::move(changes)},
                        {"issues", stores::account_issues_json(tx, tenant, id)}};
}

// Tells whether a login is already in stock for this game and which accounts had it before. It
// only reports; `refuse_duplicate` is what refuses a second one. A missing game or login is no
// error and gives an empty history.
Reply intake_check(Ctx& ctx) {
    const std::string& tenant = ctx.tenant();
    const std::string game = trim(ctx.query("gameId").value_or(""));
    // Must be normalised the way `login_norm` was stored, since the query compares for equality.
    const std::string login = normalise_login(ctx.query("loginAccount").value_or(""));
    json::array history;
    json::object out;
    if (!game.empty() && !login.empty()) {
        // Only the constant in-stock condition is joined into the text; tenant, game and login are
        // bound as parameters.
        for (const auto& r : ctx.tx().query(
                 std::string("SELECT a.id, a.number, a.status, a.account_status, CASE WHEN ") + kInStockSql +
                     " THEN 1 ELSE 0 END AS in_stock FROM game_accounts a WHERE a.tenant_id = ? AND a.game_id = ? AND "
                     "a.login_norm = ? ORDER BY a.created_at DESC, a.id DESC LIMIT 50",
                 {tenant, game, login})) {
            // The newest account in stock becomes `active` and is left out of `history`. Any other
            // row goes to `history`, even a further one in stock. For rows sold, in stock, sold,
            // the second is `active` and the history holds the first and third.
            if (r.i64(4) != 0 && !out.contains("active")) {
                // The key is absent when nothing is in stock, so its presence is the signal. It
                // carries no id, unlike the history entries.
                out["active"] = json::object{{"number", r.str(1)}, {"status", r.str(2)}};
                continue;
            }
            history.push_back(json::object{{"id", r.str(std::size_t{0})},
                                           {"number", r.str(1)},
                                           {"status", r.str(2)},
                                           {"accountStatus", r.str(3)}});
        }
    }
    // Set on each path, so the caller can rely on an array even when there is nothing to report.
    out["history"] = std::move(history);
    return out;
}

}  // namespace

void register_product_routes(svc::Area& a) {
    // Either permission will do, so someone who may create accounts but not view them can still
    // check a login first.
    a.get("/game-accounts/intake-check", intake_check).any({"account.create", "account.view"}).tenant();
    // Public refers to the content, not to access: the route needs a tenant and `account.view`
    // like the one below.
    a.get("/game-accounts/{id}/public-product", public_product).perm("account.view").tenant();
    a.get("/game-accounts/{id}/data-sources", data_sources).perm("account.view").tenant();
}

}  // namespace orv::accounts
