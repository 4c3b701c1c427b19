// Account routes: create, edit, read, reveal the stored password.
#include "accounts/routes.hpp"
#include "catalog/catalog.hpp"

#include "core/crypto.hpp"
#include "core/rows.hpp"
#include "core/util.hpp"
#include "stores/stores.hpp"
#include "trading/listing_store.hpp"
#include "workbench/activity.hpp"

#include <fmt/format.h>

#include <set>

namespace orv::accounts {

namespace {

using svc::Ctx;
using svc::Reply;
using svc::Row;
using svc::Tx;

constexpr const char* kVoidRefusal = "作废号不可修改";
// Used by both version checks in update_account, so the client sees one message whether the
// conflict is found early or at the write.
constexpr const char* kStaleRefusal = "账号已被其他人修改，请刷新后重试";

// The version the editor loaded, when the body carries one.
std::optional<long long> version_of(const json::object& body) {
    // A missing or null version means that the client makes no claim, and the early check is
    // skipped. A value such as 3.0 is refused because JSON parsing stores it as a double, not an
    // integer.
    auto it = body.find("version");
    if (it == body.end() || it->value().is_null()) return std::nullopt;
    if (!it->value().is_int64()) svc::bad_request("账号版本格式不正确");
    return it->value().get_int64();
}

// Each tenant has its own sequence. The value is padded to at least five digits, so 42 gives
// A00042 and 123456 gives A123456; the width is a minimum, not a limit.
std::string next_number(Tx& tx, const std::string& tenant_id) {
    return fmt::format("A{:05}", svc::next_sequence(tx, "account-number:" + tenant_id));
}

// The checks come first, then the row, then everything that needs its id: attribute index, change
// history, trading figures and activity. All of it uses the request's one transaction.
Reply create_account(Ctx& ctx) {
    const std::string& tenant = ctx.tenant();
    const svc::Identity& who = ctx.identity();
    const json::object& body = ctx.body();
    Tx& tx = ctx.tx();
    CatalogCache cat(tx);

    Values v;
    // The purchase price is taken at intake whoever enters it; later edits need account.cost.
    apply_body(body, v, true, {});
    if (catalog::intake_closed(tx, v.text("gameId")))
        svc::bad_request("游戏尚未适配完成，暂不能入库", "GAME_NOT_ADAPTED");
    const json::object patch = attribute_patch_of(body);
    // A null in the patch means "remove", and a new account has nothing to remove, so such entries
    // are skipped.
    for (const auto& [k, val] : patch)
        if (!val.is_null()) v.attributes[k] = val;
    // There is no earlier state and no id yet, hence the null pointer and the empty string.
    // update_account passes both.
    validate(tx, tenant, cat, v, nullptr, "", patch, true);
    refuse_duplicate(tx, tenant, v, "");

    // Taken once so that acquired_at, stocked_at and the history line below carry the same
    // instant.
    const std::string now = svc::now_iso();
    const std::string number = next_number(tx, tenant);
    // number_seq is the number without its letter, so A00042 is stored as 42. Sorting on it stays
    // correct past five digits, where text order would put A100000 before A99999.
    svc::Cells cells{{"tenant_id", tenant},
                     {"number", number},
                     {"number_seq", static_cast<long long>(std::stoll(number.substr(1)))},
                     {"created_by", who.actor_id},
                     {"acquired_at", now},
                     {"stocked_at", now},
                     {"stock_since", svc::unix_seconds(svc::Clock::now())}};
    for (auto& c : column_cells(v)) cells.push_back(std::move(c));
    const std::string id = svc::insert_row(tx, "game_accounts", std::move(cells));
    index_attributes(tx, tenant, id, v.attributes, cat.definitions(v.text("gameId")));
    auto changes = creation_diff(v);
    // This time was set above and not taken from the body, so its history line is added by hand.
    changes.push_back({"acquiredAt", field_label("acquiredAt"), "", now});
    write_changes(tx, tenant, id, changes, "本地录入", "录入账号", who);
    trading::refresh_trading_summary(tx, id);  // the recovery order's figures
    workbench::record_activity(tx, {.tenant_id = tenant,
                                    .kind = workbench::kActivityStock,
                                    .actor_id = who.actor_id,
                                    .account_id = id,
                                    .account_number = number});
    stock_start_written(tx, {id});
    ctx.oplog(fmt::format("录入账号 {}", number));
    return json::object{{"id", id}};
}

// Loads the row, applies the body to a copy of its values and writes only if the two differ. The
// untouched copy in before drives the validation, the history and the decision which dependent
// figures to recompute, so it must not be modified.
Reply update_account(Ctx& ctx) {
    const std::string& tenant = ctx.tenant();
    const svc::Identity& who = ctx.identity();
    const std::string id = ctx.param("id");
    const json::object& body = ctx.body();
    Tx& tx = ctx.tx();
    CatalogCache cat(tx);
    Row r = load_account(tx, tenant, id);
    require_editable(ctx, r);
    const long long loaded_version = r.i64("version");
    // Catches an editor that opened the account before someone else saved it. This works only when
    // the client sends the version; the conditional update further down also covers writes that
    // arrive after load_account.
    if (auto sent = version_of(body); sent && *sent != loaded_version) svc::conflict(kStaleRefusal, "STALE_VERSION");

    const Values before = values_of(r);
    Values v = before;
    const bool has_cost = ctx.can("account.cost");
    apply_body(body, v, has_cost, {"version"});
    const json::object patch = attribute_patch_of(body);
    const bool game_changed = v.text("gameId") != before.text("gameId");
    if (game_changed && catalog::intake_closed(tx, v.text("gameId")))
        svc::bad_request("游戏尚未适配完成，暂不能入库", "GAME_NOT_ADAPTED");
    // Attribute definitions belong to a game, so the old values would have no meaning under the
    // new one. Clearing must come before the patch is applied, or the new values would be lost as
    // well.
    if (game_changed) v.attributes = json::object();
    // A key missing from the patch keeps its stored value, and an explicit null deletes it.
    for (const auto& [k, val] : patch) {
        if (val.is_null())
            v.attributes.erase(k);
        else
            v.attributes[k] = val;
    }
    validate(tx, tenant, cat, v, &before, id, patch, has_cost);
    // Looks for duplicates only when the game or the login really changes. Going from "Abc" to
    // "abc" does not count, since both normalise to the same text. The id is passed along so that
    // the account is not reported as its own duplicate.
    if (game_changed || normalise_login(v.text("loginAccount")) != normalise_login(before.text("loginAccount")))
        refuse_duplicate(tx, tenant, v, id);

    auto changes = diff(before, v);
    // Nothing is written in this case: no row update, no history and no figures. The client still
    // receives the full account.
    if (changes.empty()) {
        ctx.unchanged();
        return detail_account(ctx, id);
    }

    // Conditional on the version read above: a write that slipped in between answers 409.
    svc::update_row(tx, "game_accounts", {{"id", id}, {"tenant_id", tenant}}, column_cells(v), "账号不存在或已被删除",
                    svc::Version{"version", loaded_version, kStaleRefusal});
    const auto& defs = cat.definitions(v.text("gameId"));
    index_attributes(tx, tenant, id, v.attributes, defs);

    // Attribute pictures that no image value refers to any more are removed.
    bool images_changed = game_changed;
    // Looking at the patch is enough when the game stays the same, because attributes outside it
    // were not touched.
    for (const auto& [k, _] : patch)
        if (auto d = defs.find(std::string(k)); d != defs.end() && d->second.value_type == "image")
            images_changed = true;
    if (images_changed) {
        // Collected from all image attributes after the merge, not only the patched ones, so a
        // picture that another attribute still uses survives.
        std::set<std::string> referenced;
        for (const auto& [k, val] : v.attributes) {
            auto d = defs.find(std::string(k));
            if (d == defs.end() || d->second.value_type != "image" || !val.is_array()) continue;
            for (const auto& x : val.get_array())
                if (x.is_string()) referenced.emplace(x.get_string());
        }
        for (const auto& s :
             tx.query("SELECT id FROM account_screenshots WHERE account_id = ? AND purpose = 'attribute'", {id}))
            if (!referenced.count(s.str("id"))) tx.exec("DELETE FROM account_screenshots WHERE id = ?", {s.str("id")});
    }

    write_changes(tx, tenant, id, changes, "手工编辑", "编辑账号", who);
    // Recovery and sales figures follow the cost price.
    if (v["costPrice"].cents != before["costPrice"].cents) trading::refresh_trading_summary(tx, id);
    // The stores' quotes follow the account's quote.
    if (v["sellingPrice"].cents != before["sellingPrice"].cents)
        stores::propagate_account_quote(tx, tenant, id, who.actor_id, who.display_name);
    // The row read before the update still serves here, since the account number is not changed by
    // an edit.
    ctx.oplog(fmt::format("编辑账号 {}", r.str("number")));
    // Reads the row again inside the same transaction, so the answer shows the stored state,
    // including what the recomputation above changed.
    return detail_account(ctx, id);
}

Reply get_account_detail(Ctx& ctx) {
    const std::string& tenant = ctx.tenant();
    const std::string id = ctx.param("id");
    Tx& tx = ctx.tx();
    // Must run before the screenshot query: it refuses an id of another tenant, while that query
    // filters by account only.
    json::object account = detail_account(ctx, id);
    json::array shots;
    json::array listings = trading::account_listings_json(tx, tenant, id, ctx.can("account.cost"));
    for (const auto& s : tx.query(
             "SELECT id, purpose, listing_id FROM account_screenshots WHERE account_id = ? ORDER BY sort_index, id",
             {id})) {
        json::object o{{"id", s.str("id")}, {"purpose", s.str("purpose")}};
        // Only pictures tied to a listing carry the key.
        if (!s.str("listing_id").empty()) o["listingId"] = s.str("listing_id");
        shots.push_back(std::move(o));
    }
    return json::object{
        {"account", std::move(account)}, {"listings", std::move(listings)}, {"screenshots", std::move(shots)}};
}

// Answers with the stored password in clear, so it has its own route and permission and leaves a
// log entry.
Reply reveal_password(Ctx& ctx) {
    const std::string& tenant = ctx.tenant();
    Tx& tx = ctx.tx();
    Row r = load_account(tx, tenant, ctx.param("id"));
    const std::string sealed = r.str("password_sealed");
    // Two failures are kept apart: nothing stored answers PASSWORD_NOT_SET, while a value that
    // cannot be opened answers PASSWORD_UNREADABLE and asks for the password to be entered again.
    if (sealed.empty()) svc::not_found("未保存游戏密码", "PASSWORD_NOT_SET");
    auto password = svc::open_secret(sealed);
    if (!password) svc::unprocessable("游戏密码无法解密，请重新填写", "PASSWORD_UNREADABLE");
    // The entry names the account number and never the password itself.
    ctx.oplog(fmt::format("查看游戏密码 {}", r.str("number")));
    return json::object{{"password", *password}};
}

}  // namespace

// Has to count days the same way as parse_day, because rebind_cooldown subtracts one from the
// other.
std::int64_t today() { return svc::business_day_number(svc::unix_seconds(svc::Clock::now())); }

ReadOptions read_options(Ctx& ctx) { return ReadOptions{ctx.can("account.cost"), today()}; }

// Ownership is tested before the void state, so a user who may not edit the account learns nothing
// about its status.
void require_editable(Ctx& ctx, const Row& r) {
    if (!ctx.identity().can_edit(r.str("created_by"), ctx.route_permission())) svc::forbidden("只能修改自己录入的账号");
    if (r.str("account_status") == kVoid) svc::conflict(kVoidRefusal, "ACCOUNT_VOID");
}

json::object detail_account(Ctx& ctx, const std::string& id) {
    Tx& tx = ctx.tx();
    CatalogCache cat(tx);
    Row r = load_account(tx, ctx.tenant(), id);
    auto listings = listings_of(tx, {id});
    // The index operator creates an empty vector for an account without listings, so the pointer
    // is valid in that case too. The map must outlive the call, since account_json reads through
    // the pointer.
    return account_json(r, cat, read_options(ctx), &listings[id]);
}

// The permission named on the PATCH route is also what require_editable hands to can_edit, so
// changing it here affects the ownership check as well.
void register_account_routes(svc::Area& a) {
    a.post("/game-accounts", create_account).perm("account.create").tenant().encrypted().idempotent();
    a.get("/game-accounts/{id}", get_account_detail).perm("account.view").tenant();
    a.patch("/game-accounts/{id}", update_account).perm("account.edit").tenant().encrypted().idempotent();
    a.post("/game-accounts/{id}/credentials/reveal", reveal_password).perm("account.credentials").tenant();
}

}  // namespace orv::accounts
