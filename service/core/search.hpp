// The global search (the header's quick search, Ctrl+K): each area adds its
// group through this registry, and GET /search runs the groups the caller may
// see in one read transaction. The operator's GET /saas/search runs the
// platform parts the same way.
//
//   svc::register_search_group({.id = "stores", .label = "店铺", .order = 30, .permission = "platforms.view",
//                               .min_chars = 1, .run = [](svc::SearchQuery& q) { ... return result; }});
#pragma once

#include "core/context.hpp"

#include <functional>
#include <string>
#include <vector>

namespace orv::svc {

struct SearchItem {
    std::string id, label, description, path, match, icon;  // empty ones are left out of the answer
};

struct SearchResult {
    std::vector<SearchItem> items;  // at most kSearchItems
    long long total = 0;            // every match, not only the items
};

inline constexpr std::size_t kSearchItems = 5;

struct SearchQuery {
    Tx& tx;
    const Identity& who;
    std::string text;        // trimmed, as typed
    std::string normalised;  // lower-cased, full-width ASCII folded to half-width
};

using SearchRun = std::function<SearchResult(SearchQuery&)>;

struct SearchGroup {
    std::string id;  // accounts after-sale organization pricing recovery reports sales selection stores tasks
    std::string label;
    int order = 0;           // groups are answered in this order
    std::string permission;  // the group runs only for callers holding it
    std::size_t min_chars = 1;
    SearchRun run;
    bool omit_empty = false;  // a group every user runs (their own records) is left out when it finds nothing
};
// Register while the areas register (from an ORV_REGISTER_AREA function).
void register_search_group(SearchGroup g);

// The operator's parts of GET /saas/search: `tenants` and `accounts`.
struct PlatformSearch {
    std::string id;
    std::string permission;
    std::size_t min_chars = 1;
    SearchRun run;
};
void register_platform_search(PlatformSearch p);

// Lower-case ASCII, full-width ASCII (U+FF01..U+FF5E) and the ideographic space folded to half-width.
std::string normalise_search_text(std::string_view s);

// A value for a path's query string ("/tenants?keyword=" + ...).
std::string encode_query_value(std::string_view s);

void register_search_routes(Area& a);

}  // namespace orv::svc
