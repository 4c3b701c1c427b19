// orv-tasks-seed: creates platform tasks through the task engine, the way the
// service's own areas create them (no endpoint creates withdrawals, updates or
// publications yet). Tests and benchmarks run it beside a running service on the
// same database; the service's runners take the queued work within a moment.
//
//   orv-tasks-seed --database URL < seed.json
//
// seed.json:
//   { "listings": [{id?, tenantId, accountId, storeId, externalId?, externalCode?, listingPrice?,
//                   state?}],
//     "tasks": [{tenantId, type, createdBy?, createdByName?, createdByUsername?, scheduledAt?,
//                stores: [{storeId, items: [{accountId, listingId?, mode?, reason?, relist?}]}]}] }
// Prints {"listings": [id...], "tasks": [{id, code, items, skippedStores}]} on one line.
#include "core/internal.hpp"
#include "core/rows.hpp"
#include "platforms/platforms.hpp"
#include "tasks/engine.hpp"
#include "tasks/tasks.hpp"

#include <boost/json.hpp>

#include <iostream>
#include <iterator>
#include <string>

namespace {

namespace json = boost::json;
namespace svc = orv::svc;
namespace tk = orv::tasks_area;

std::string str(const json::object& o, std::string_view k, std::string fallback = {}) {
    auto* v = o.if_contains(k);
    return v && v->is_string() ? std::string(v->as_string()) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
    std::string url;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--database") url = argv[i + 1];
    if (url.empty()) {
        std::cerr << "usage: orv-tasks-seed --database URL < seed.json\n";
        return 2;
    }
    try {
        std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
        auto doc = json::parse(input).as_object();
        // The runners plan the items' first steps (the area is not started here).
        tk::register_runners();
        svc::Database db(url, 2);
        json::array listings, tasks;
        db.write([&](svc::Tx& tx) {
            if (auto* ls = doc.if_contains("listings"))
                for (auto& v : ls->as_array()) {
                    auto& l = v.as_object();
                    std::string id = str(l, "id", svc::new_id());
                    tx.exec(
                        "INSERT INTO account_listings (id, tenant_id, account_id, channel_id, external_id, "
                        "external_code, listing_price, state, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                        {id, str(l, "tenantId"), str(l, "accountId"), str(l, "storeId"), str(l, "externalId"),
                         str(l, "externalCode"), str(l, "listingPrice"), str(l, "state", "在售"), svc::now_iso()});
                    listings.push_back(json::string(id));
                }
            if (auto* ts = doc.if_contains("tasks"))
                for (auto& v : ts->as_array()) {
                    auto& t = v.as_object();
                    tk::NewTask n;
                    n.tenant_id = str(t, "tenantId");
                    n.type = str(t, "type");
                    n.created_by = str(t, "createdBy", "system");
                    n.created_by_name = str(t, "createdByName", n.created_by);
                    n.created_by_username = str(t, "createdByUsername");
                    if (auto at = str(t, "scheduledAt"); !at.empty()) n.scheduled_at = svc::parse_iso(at);
                    for (auto& sv : t.at("stores").as_array()) {
                        auto& s = sv.as_object();
                        tk::NewSubtask sub;
                        sub.store_id = str(s, "storeId");
                        if (auto* items = s.if_contains("items"))
                            for (auto& iv : items->as_array()) {
                                auto& i = iv.as_object();
                                tk::NewItem item;
                                item.account_id = str(i, "accountId");
                                item.listing_id = str(i, "listingId");
                                item.mode = str(i, "mode");
                                item.reason = str(i, "reason");
                                auto* rl = i.if_contains("relist");
                                item.relist = rl && rl->is_bool() && rl->as_bool();
                                sub.items.push_back(std::move(item));
                            }
                        n.stores.push_back(std::move(sub));
                    }
                    auto c = tk::create_task(tx, n);
                    json::array skipped;
                    for (auto& s : c.skipped_stores) skipped.push_back(json::string(s));
                    tasks.push_back(
                        json::object{{"id", c.id}, {"code", c.code}, {"items", c.items}, {"skippedStores", skipped}});
                }
        });
        std::cout << json::serialize(json::object{{"listings", listings}, {"tasks", tasks}}) << std::endl;
        std::cout.flush();
        std::_Exit(0);  // no background threads to wind down: the service runs the work
    } catch (const svc::ApiError& e) {
        std::cerr << "orv-tasks-seed: " << e.what() << "\n";
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "orv-tasks-seed: " << e.what() << "\n";
        return 1;
    }
}
