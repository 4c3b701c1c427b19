// Notices that a game's account import template changed: the template's columns follow the
// fields and attributes required at intake, so a catalogue save that changes that set tells
// every user who imports accounts to download the template again.
#include "catalog/catalog.hpp"
#include "catalog/catalog_rules.hpp"
#include "catalog/import_template_notices.hpp"
#include "notifications/notifications.hpp"

#include <fmt/format.h>

namespace orv::catalog {

// Describes a game's intake requirements as text and notifies importers when that text changes.
// Take the signature before the save and hand it to notify_import_template_change afterwards in
// the same transaction, which computes it again and compares. Labels, value types and order are
// part of the text, so renaming or reordering a required attribute counts as a change.
std::string import_template_signature(svc::Tx& tx, const std::string& game_id) {
    auto r = tx.query_one("SELECT field_settings FROM games WHERE id = ?", {game_id});
    if (!r) return {};
    boost::system::error_code ec;
    auto stored = json::parse(r->str(std::size_t{0}), ec);
    std::string sig;
    for (const auto& k : required_fixed_fields(!ec && stored.is_object() ? &stored.as_object() : nullptr))
        sig += "f:" + k + "\n";
    for (const auto& d :
         tx.query("SELECT d.label, d.value_type FROM attribute_definitions d "
                  "LEFT JOIN attribute_groups g ON g.id = d.group_id "
                  "WHERE d.game_id = ? AND d.enabled = 1 AND d.required_on_intake = 1 AND d.value_type <> 'image' "
                  "AND (d.group_id = '' OR g.enabled = 1) ORDER BY d.sort_order, d.id",
                  {game_id}))
        sig += "a:" + d.str(std::size_t{0}) + ":" + d.str(std::size_t{1}) + "\n";
    return sig;
}

// A game that no longer exists gets no notice, as its name cannot be read. Otherwise each member
// holding "account.import" is notified once per enabled tenant, under that tenant's workspace. The
// coalesce key contains only the game id, so repeated changes to one game share it.
void notify_import_template_change(svc::Tx& tx, const std::string& game_id, const std::string& before) {
    if (import_template_signature(tx, game_id) == before) return;
    auto g = tx.query_one("SELECT name FROM games WHERE id = ?", {game_id});
    if (!g) return;
    const std::string game = g->str(std::size_t{0});
    for (const auto& t : tx.query("SELECT id FROM tenants WHERE enabled = 1 ORDER BY id"))
        for (const auto& user : notifications::members_with_key(tx, t.str(std::size_t{0}), "account.import")) {
            notifications::NoticeDraft d;
            d.user_id = user;
            d.workspace = t.str(std::size_t{0});
            d.kind = "import-template";
            d.title = game + "账号导入模板已更新";
            d.body = fmt::format("入库必填项有变化，请重新下载「{}」的导入模板后再导入。", game);
            d.coalesce_key = "import-template:" + game_id;
            notifications::notify(tx, d);
        }
}

}  // namespace orv::catalog
