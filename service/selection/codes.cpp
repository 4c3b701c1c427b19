// Selection codes: the code a buyer copies from the public page (one per
// account and entry). Staff type it into a sale; it attributes the deal to the
// entry the buyer came through.
#include "core/search.hpp"
#include "selection/selection.hpp"

#include <fmt/format.h>

namespace orv::selection {

// Trims, applies the same folding as search, then raises ASCII letters, so case does not matter
// when staff type a code. The explicit a to z range leaves the bytes of multi-byte characters
// untouched.
std::string normalise_selection_code(std::string_view typed) {
    auto folded = svc::normalise_search_text(svc::trim(typed));
    for (auto& ch : folded)
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    return folded;
}

// Reports failure by an empty result and does not throw for an unknown code, which lets the search
// below try any text. The lookup is bound to the tenant, so another tenant's code is simply not
// found.
std::optional<ResolvedCode> find_selection_code(svc::Tx& tx, const std::string& tenant, std::string_view typed) {
    auto code = normalise_selection_code(typed);
    // The length is checked in bytes after normalising, which keeps long search text from reaching
    // the database.
    if (code.empty() || code.size() > 64) return std::nullopt;
    auto r = tx.query_one(
        "SELECT c.code, c.account_id, c.entry_id, e.name, e.deleted_at FROM selection_codes c "
        "LEFT JOIN selection_entries e ON e.id = c.entry_id AND e.tenant_id = c.tenant_id "
        "WHERE c.tenant_id = ? AND c.code = ?",
        {tenant, code});
    if (!r) return std::nullopt;
    ResolvedCode out{r->str(0), r->str(1), r->str(2), ""};
    // An empty entry id means the default entry. Otherwise a missing joined row (name is null) or
    // a set deleted_at gives the deleted name, so a code still resolves to its account after its
    // entry is gone.
    if (out.entry_id.empty())
        out.entry_name = kDefaultEntryName;
    else if (r->null(3) || !r->null(4))
        out.entry_name = kDeletedEntryName;
    else
        out.entry_name = r->str(3);
    return out;
}

// The throwing variant for callers that need a code. bad_request must not return, because the next
// line dereferences the result.
ResolvedCode resolve_selection_code(svc::Tx& tx, const std::string& tenant, std::string_view typed) {
    auto found = find_selection_code(tx, tenant, typed);
    if (!found) svc::bad_request("选号页编码不存在，请核对买家复制的编码", "SELECTION_CODE_UNKNOWN");
    return *found;
}

void register_codes(svc::Area&) {
    svc::register_search_group(
        {.id = "selection",
         .label = "选号",
         .order = 75,
         .permission = "selection.view",
         .min_chars = 1,
         .run = [](svc::SearchQuery& q) {
             svc::SearchResult out;
             const auto& tenant = q.who.tenant_id;
             for (const auto& r : q.tx.query("SELECT id, name FROM selection_entries WHERE tenant_id = ? AND "
                                             "deleted_at IS NULL AND LOWER(name) LIKE ? ESCAPE '\\' "
                                             "ORDER BY position, id",
                                             {tenant, svc::like_contains(q.normalised)})) {
                 // total counts every match, while items stops at the limit, so the caller can
                 // tell that there are more.
                 ++out.total;
                 if (out.items.size() < svc::kSearchItems)
                     out.items.push_back({r.str(0), r.str(1), "访问入口", "/selection/entries", r.str(1), ""});
             }
             // Passes the raw text, since the lookup does its own normalising. It runs after the
             // entry names, so a code match is listed only if they left room, though it is still
             // counted.
             if (auto code = find_selection_code(q.tx, tenant, q.text)) {
                 auto acc = q.tx.query_one("SELECT number FROM game_accounts WHERE id = ? AND tenant_id = ?",
                                           {code->account_id, tenant});
                 // A code whose account no longer exists adds neither an item nor to the total.
                 if (acc) {
                     ++out.total;
                     if (out.items.size() < svc::kSearchItems)
                         out.items.push_back(
                             {code->account_id, fmt::format("选号编码 {} · {}", code->code, acc->str(0)),
                              code->entry_name, "/accounts?accountId=" + code->account_id, code->code, ""});
                 }
             }
             return out;
         }});
}

}  // namespace orv::selection
