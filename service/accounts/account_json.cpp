// Reading accounts: the rows every answer selects and the GameAccount answer.
#include "accounts/account_store.hpp"
#include "accounts/fields.hpp"
#include "trading/listing_store.hpp"

#include <algorithm>

namespace orv::accounts {

namespace {

// SQL NULL and the empty string are treated alike: the key is left out, so clients never meet an
// empty optional field.
void put_opt_str(json::object& o, const char* key, const svc::Row& r, const char* col) {
    if (r.null(r.index(col))) return;
    std::string v = r.str(col);
    if (!v.empty()) o[key] = v;
}

}  // namespace

// The cover is the picture with the lowest sort_index, and cover_id is NULL for an account without
// one. The text ends right after the table alias a, so callers append their own WHERE using that
// alias.
const char* const kAccountSelect =
    "SELECT a.*, (SELECT s.id FROM account_screenshots s WHERE s.account_id = a.id AND s.purpose = 'cover'"
    " ORDER BY s.sort_index LIMIT 1) AS cover_id FROM game_accounts a";

// Builds the answer from one row selected with kAccountSelect, since cover_id is not a plain
// column. A null listings pointer is allowed and leaves the three channel arrays empty. Without
// opt.has_cost, amounts that would reveal the purchase price are removed here, so a new
// cost-related field needs the same treatment.
json::object account_json(const svc::Row& r, CatalogCache& cat, const ReadOptions& opt,
                          const std::vector<svc::Row>* listings) {
    json::object o;
    o["id"] = r.str("id");
    o["number"] = r.str("number");
    o["version"] = r.i64("version");
    o["createdBy"] = r.str("created_by");
    o["createdAt"] = r.str("created_at");
    o["updatedAt"] = r.str("updated_at");
    put_fields(o, r, cat, opt);
    o["status"] = r.str("status");
    o["accountStatus"] = r.str("account_status");
    put_opt_str(o, "problemReason", r, "problem_reason");
    put_opt_str(o, "voidReason", r, "void_reason");
    put_opt_str(o, "voidSource", r, "void_source");
    put_opt_str(o, "mergedInto", r, "merged_into");
    put_opt_str(o, "recoveryStatus", r, "recovery_status");
    put_opt_str(o, "recoverySettleStatus", r, "recovery_settle_status");
    // Text that does not parse, or parses to something other than an object, leaves the key out
    // instead of failing the whole answer.
    if (auto ro = parse_json(r.str("recovery_order")); ro && ro->is_object()) {
        json::object order = ro->get_object();
        if (!opt.has_cost) {
            // These amounts equal or derive from the purchase price.
            order.erase("payableAmount");
            order.erase("paidAmount");
            order.erase("unsettledAmount");
            // Only the amount goes; the settlement entries themselves stay, so their number and
            // other details remain visible.
            if (auto s = order.find("settlements"); s != order.end() && s->value().is_array())
                for (auto& x : s->value().get_array())
                    if (x.is_object()) x.get_object().erase("amount");
        }
        o["recoveryOrder"] = std::move(order);
    }
    put_opt_str(o, "listedAt", r, "listed_at");
    put_opt_str(o, "soldAt", r, "sold_at");
    // The re-binding cool-down follows from the re-binding date.
    const std::string rebind = r.str("rebind_at");
    // Three outcomes: a valid date gives both keys, an empty one gives 0 days and no end date, and
    // an unreadable one gives neither key.
    if (!rebind.empty()) {
        if (auto cd = rebind_cooldown(rebind, opt.today)) {
            o["rebindCooldownUntil"] = cd->until;
            o["rebindCooldownDays"] = cd->days;
        }
    } else {
        o["rebindCooldownDays"] = 0;
    }
    if (auto sale = parse_json(r.str("sale")); sale && sale->is_object()) {
        json::object s = sale->get_object();
        // Withheld for the same reason as the recovery amounts above.
        if (!opt.has_cost) s.erase("profit");
        o["sale"] = std::move(s);
    }
    put_opt_str(o, "saleListingId", r, "sale_listing_id");
    if (auto a = parse_json(r.str("after_sale_order")); a && a->is_object()) o["afterSaleOrder"] = a->get_object();
    // Platforms still carrying an account that is reserved for a buyer: derived from the listings.
    json::array pending;
    // Only this status can leave platforms pending; for any other the array is still written, but
    // empty.
    if (listings && r.str("status") == "出售中") {
        const std::string sale_listing = r.str("sale_listing_id");
        for (const auto& l : *listings) {
            // The listing through which the account is being sold is not waiting to be taken down,
            // and listings that are no longer live need no action.
            if (l.str("id") == sale_listing || !trading::is_live_listing(l)) continue;
            json::value code(l.str("channel_id"));
            // An account may have several live listings on one channel, which must be named once.
            // The linear search keeps the order of first appearance.
            if (std::find(pending.begin(), pending.end(), code) == pending.end()) pending.push_back(code);
        }
    }
    o["pendingDelistChannelIds"] = std::move(pending);
    if (auto s = parse_json(r.str("scheduled_listing")); s && s->is_object()) o["scheduledListing"] = s->get_object();
    json::array states, channel_ids;
    if (listings)
        for (const auto& l : *listings) {
            // Withdrawn listings and those of kind "selection" do not count as channel states.
            if (!l.str("withdrawn_at").empty() || l.str("kind") == "selection") continue;
            json::object st{
                {"channelId", l.str("channel_id")}, {"channelName", l.str("channel_name")}, {"state", l.str("state")}};
            // The optional texts are added only when filled, matching put_opt_str.
            if (!l.str("reason").empty()) st["reason"] = l.str("reason");
            if (!l.str("platform_price").empty()) st["platformPrice"] = l.str("platform_price");
            if (!l.str("listing_price").empty()) st["listingPrice"] = l.str("listing_price");
            states.push_back(std::move(st));
            // Pushed together with the state, so entry i of both arrays describes the same
            // listing. Unlike the pending list, repeats of a channel are kept.
            channel_ids.push_back(json::value(l.str("channel_id")));
        }
    o["channelStates"] = std::move(states);
    o["listingChannelIds"] = std::move(channel_ids);
    o["dataSource"] = r.str("data_source");
    put_opt_str(o, "syncSource", r, "sync_source");
    auto organize = parse_json(r.str("organize_types"));
    // The key is present in every answer; missing or malformed stored text becomes an empty array.
    o["organizeTypes"] = organize && organize->is_array() ? organize->get_array() : json::array();
    put_opt_str(o, "coverScreenshotId", r, "cover_id");
    return o;
}

// The tenant is part of the condition, so an id belonging to another tenant gets the same answer
// as one that does not exist. Later code relies on this call as the ownership check.
svc::Row load_account(svc::Tx& tx, const std::string& tenant_id, const std::string& id) {
    auto r = tx.query_one(std::string(kAccountSelect) + " WHERE a.id = ? AND a.tenant_id = ?", {id, tenant_id});
    if (!r) svc::not_found("账号不存在或已被删除");
    return *r;
}

// Groups the listings of many accounts with one query. Accounts without listings have no entry in
// the map. The query does not filter by tenant, so the ids must come from rows already checked, as
// detail_account does through load_account.
std::map<std::string, std::vector<svc::Row>> listings_of(svc::Tx& tx, const std::vector<std::string>& ids) {
    std::map<std::string, std::vector<svc::Row>> out;
    // An empty list would produce "IN ()", which is not valid standard SQL.
    if (ids.empty()) return out;
    std::string sql = "SELECT * FROM account_listings WHERE account_id IN (";
    std::vector<svc::Param> params;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        // Builds one placeholder per id, so three ids give "?, ?, ?", and the values travel as
        // parameters in the same order.
        sql += i ? ", ?" : "?";
        params.emplace_back(ids[i]);
    }
    // The id breaks ties between equal creation times, which keeps the order within each account
    // stable from one read to the next.
    sql += ") ORDER BY created_at, id";
    for (auto& r : tx.query(sql, params)) out[r.str("account_id")].push_back(std::move(r));
    return out;
}

}  // namespace orv::accounts
