// The account list: filters, the page of rows and the totals of the filtered set.
#include "accounts/list_query.hpp"
#include "accounts/list_totals.hpp"
#include "accounts/routes.hpp"

#include "core/util.hpp"

namespace orv::accounts {

namespace {

using svc::Ctx;
using svc::Param;
using svc::Reply;
using svc::Row;
using svc::Tx;

// The fixed parameters copied from the request. A filter handled in build_list_query has no effect
// on this route until its key is listed here; attribute filters are the exception, as their names
// depend on the chosen game.
const char* const kFilterKeys[] = {"q",
                                   "gameId",
                                   "accountType",
                                   "serverId",
                                   "vendor",
                                   "accountStatus",
                                   "realNameStatus",
                                   "rebindCooldown",
                                   "minPrice",
                                   "maxPrice",
                                   "minCost",
                                   "maxCost",
                                   "minSalePrice",
                                   "maxSalePrice",
                                   "createdFrom",
                                   "createdTo",
                                   "createdBy",
                                   "hasScreenshot",
                                   "hasPhone",
                                   "recoveryStatus",
                                   "recoverySettleStatus",
                                   "recoveryEmployeeId",
                                   "recoveryChannelId",
                                   "tagId",
                                   "distributionTagId",
                                   "listingChannelId",
                                   "channelState",
                                   "codes",
                                   "codeChannel",
                                   "reviewResult",
                                   "dataIssue",
                                   "dataSource",
                                   "status",
                                   "statuses",
                                   "view",
                                   "sortBy",
                                   "sortOrder",
                                   "page",
                                   "pageSize"};

// Unwraps each variant into a database parameter, keeping the order that the marks in the WHERE
// text rely on.
std::vector<Param> to_params(const std::vector<Bind>& binds) {
    std::vector<Param> out;
    out.reserve(binds.size());
    for (const auto& b : binds) std::visit([&](const auto& x) { out.emplace_back(x); }, b);
    return out;
}

constexpr long long kMaxListPageSize = 100;

// Answers one page of accounts together with totals over the whole filtered set. The page and the
// totals use the same WHERE text and binds, so they describe the same filter.
Reply list_accounts(Ctx& ctx) {
    const std::string& tenant = ctx.tenant();
    Tx& tx = ctx.tx();
    Params params;
    for (const char* key : kFilterKeys)
        if (auto v = ctx.query(key)) params[key] = *v;
    // The recovery view asks for a further permission on top of the route's own. The value adds no
    // condition to the query.
    if (params.count("view") && params["view"] == "recovery") ctx.require("account.recovery-view");

    ListContext lc;
    lc.tenant_id = tenant;
    // This one flag governs the cost filters, the row output and the cost figures in the totals,
    // so they cannot disagree within a request.
    lc.has_cost = ctx.can("account.cost");
    lc.now_seconds = svc::unix_seconds(svc::Clock::now());
    // Derived from the moment just read, so the day and the seconds agree even when the request
    // runs across midnight.
    lc.today = svc::business_day_number(lc.now_seconds);
    CatalogCache cat(tx);
    // Attribute filters need a game. The id is trimmed here as build_list_query trims it, so the
    // definitions belong to the game being filtered.
    if (auto g = params.find("gameId"); g != params.end() && !trim(g->second).empty()) {
        for (const auto& [attr_id, def] : cat.definitions(trim(g->second))) {
            lc.attributes[attr_id] = AttributeFilterDef{def.value_type};
            // Parameter names are built from the catalogue's ids: an attribute `level` is looked
            // up as `attribute.level`, `attributeMin.level` and `attributeMax.level`. Other
            // attribute parameters in the request are not picked up.
            for (const char* prefix : {"attribute.", "attributeMin.", "attributeMax."})
                if (auto v = ctx.query(std::string(prefix) + attr_id)) params[std::string(prefix) + attr_id] = *v;
        }
    }
    // Paging follows the service's one convention (page and pageSize out of range are refused, not
    // clamped); the list words every refusal of its query alike.
    svc::Paging paging;
    try {
        paging = ctx.paging(kMaxListPageSize);
    } catch (const svc::ApiError&) {
        svc::bad_request("筛选条件无效", "INVALID_FILTER");
    }
    auto built = build_list_query(params, lc);
    // The std::get below relies on bad_request not returning, since it throws when the variant
    // holds the error.
    if (auto* err = std::get_if<ListQueryError>(&built)) svc::bad_request(err->message, "INVALID_FILTER");
    ListQuery& q = std::get<ListQuery>(built);
    // Pages count from 1: page 3 with 20 rows becomes LIMIT 20 OFFSET 40 in the query.
    q.page = static_cast<int>(paging.page);
    q.page_size = static_cast<int>(paging.page_size);
    const auto binds = to_params(q.binds);

    // An IN subquery passes no order on, so the outer query sorts again with the same ORDER BY.
    // The binds cover just the marks of `q.where`; a further mark in this statement would need its
    // own value in the right place.
    json::array items;
    // The page's ids first (often from an index alone), then their rows.
    std::vector<Row> rows =
        tx.query(std::string(kAccountSelect) + " WHERE a.id IN (SELECT a.id FROM game_accounts a WHERE " + q.where +
                     " ORDER BY " + q.order_by + " LIMIT " + std::to_string(q.page_size) + " OFFSET " +
                     std::to_string((q.page - 1) * q.page_size) + ") ORDER BY " + q.order_by,
                 binds);
    // The ids are gathered so that the listings of the whole page are read in one call, not row by
    // row.
    std::vector<std::string> ids;
    for (const auto& r : rows) ids.push_back(r.str("id"));
    auto listings = listings_of(tx, ids);
    const ReadOptions opt{lc.has_cost, lc.today};
    for (const auto& r : rows) items.push_back(account_json(r, cat, opt, &listings[r.str("id")]));

    // The totals depend on the filter and not on the page, so turning pages leaves them
    // unaffected; the rows are added to the same object.
    json::object answer = list_totals(tx, lc, q, binds);
    answer["items"] = std::move(items);
    return answer;
}

}  // namespace

// The views point at string literals, so they stay valid for the life of the program.
std::vector<std::string_view> list_filter_keys() { return {std::begin(kFilterKeys), std::end(kFilterKeys)}; }

void register_list_routes(svc::Area& a) { a.get("/game-accounts", list_accounts).perm("account.view").tenant(); }

}  // namespace orv::accounts
