// What the engine does for the stores area: "更新商品" tasks for repriced
// listings, the cancellation of a disabled store's items, and the check that a
// store is still referred to by tasks.
#include "stores/stores.hpp"
#include "tasks/engine.hpp"
#include "tasks/internal.hpp"
#include "tasks/tasks.hpp"

#include <map>

namespace orv::tasks_area {

void register_store_hooks() {
    stores::set_update_queuer([](svc::Tx& tx, const std::string& tenant_id, const std::string& actor,
                                 const std::string& creator, const std::vector<stores::Repriced>& listings) {
        NewTask t;
        t.tenant_id = tenant_id;
        t.type = "更新商品";
        t.created_by = actor.empty() ? "system" : actor;
        t.created_by_name = actor.empty() ? "system" : creator;
        std::map<std::string, std::size_t> by_store;
        for (auto& l : listings) {
            auto [it, fresh] = by_store.emplace(l.store_id, t.stores.size());
            if (fresh) t.stores.push_back({l.store_id, {}});
            t.stores[it->second].items.push_back({l.account_id, l.listing_id, kModeUpdate, "", false});
        }
        if (!t.stores.empty()) create_task(tx, t);
    });
    stores::on_store_disabled([](svc::Tx& tx, const stores::Store& s, const std::string&) {
        cancel_store_items(tx, s.id, "店铺已停用");
        // A synchronisation of the store stops after its current batch.
        for (auto& r : tx.query(
                 "SELECT t.id FROM platform_tasks t JOIN platform_subtasks s ON s.task_id = t.id WHERE s.store_id = ? "
                 "AND t.type = '同步账号' AND t.status IN ('排队', '执行中')",
                 {s.id})) {
            tx.exec("UPDATE platform_tasks SET cancel_requested = 1 WHERE id = ?", {r.str(0)});
            touch_task(tx, r.str(0));
            if (auto runner = runner_of_task("同步账号"); runner && runner->cancel) runner->cancel(tx, r.str(0));
        }
    });
    stores::on_store_in_use([](svc::Tx& tx, const stores::Store& s) {
        return tx.query_one("SELECT id FROM platform_subtasks WHERE store_id = ? LIMIT 1", {s.id}).has_value();
    });
}

}  // namespace orv::tasks_area
