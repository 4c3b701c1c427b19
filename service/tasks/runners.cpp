// The item runners of the product operations: "同步" (read one product's state),
// "下架" (withdraw one product) and "更新商品" (push one product's price).
#include "core/rows.hpp"
#include "tasks/engine.hpp"
#include "tasks/internal.hpp"
#include "tasks/tasks.hpp"
#include "workbench/activity.hpp"

#include <fmt/format.h>

namespace orv::tasks_area {

namespace {

using svc::Tx;

// Numbers and booleans become text, so a product id sent as 123 reads the same as "123". A missing
// key, null, an array or an object gives empty text, and callers cannot tell these apart.
std::string text_of(const json::value& v, std::string_view k) {
    if (!v.is_object()) return {};
    auto* x = v.as_object().if_contains(k);
    if (!x || x->is_null()) return {};
    if (x->is_string()) return std::string(x->as_string());
    if (x->is_int64()) return std::to_string(x->as_int64());
    if (x->is_uint64()) return std::to_string(x->as_uint64());
    if (x->is_double()) return fmt::format("{}", x->as_double());
    if (x->is_bool()) return x->as_bool() ? "true" : "false";
    return {};
}

// True only for a real boolean true in the step state; a missing key or another type means the
// item is not waiting.
bool waiting(const ItemView& it) {
    auto* w = it.step_state.if_contains("waiting");
    return w && w->is_bool() && w->as_bool();
}

struct Listing {
    std::string id, external_id, external_code, listing_price, state;
};

// The item's listing; nullopt when the item names one that no longer exists.
std::optional<std::optional<Listing>> listing_of(Tx& tx, const ItemView& it) {
    // The outer optional tells whether the item can go on, the inner one whether it has a listing.
    // An item that never named a listing returns a filled outer and an empty inner value, so
    // callers test the outer for a reset and then still have to check the inner.
    if (it.listing_id.empty()) return std::optional<Listing>{};
    auto r = tx.query_one(
        "SELECT id, external_id, external_code, listing_price, state FROM account_listings WHERE id = ? AND "
        "tenant_id = ?",
        {it.listing_id, it.tenant_id});
    if (!r) return std::nullopt;
    return std::optional<Listing>(Listing{r->str(0), r->str(1), r->str(2), r->str(3), r->str(4)});
}

// Cancels the item of a listing that the operator's reset removed.
StepOutcome reset_outcome() { return {StepOutcome::cancel, "账号已复位"}; }

// The item's own number wins over the listing's. Empty means that neither has one, which each plan
// handles in its own way.
std::string product_id(const ItemView& it, const std::optional<Listing>& l) {
    if (!it.external_id.empty()) return it.external_id;
    return l ? l->external_id : std::string();
}

// The listing's store state for the platform's word of its product.
std::string listing_state(const std::string& platform_state) {
    if (platform_state == "在售") return "上架中";
    if (platform_state == "审核不通过" || platform_state == "发布失败") return "审核被拒";
    if (platform_state == "已下架") return "已撤下";
    if (platform_state == "下架中") return "待下架";
    return platform_state;  // 待审核, 待发布, 已售出
}

// The platform's product as the listing keeps it.
void store_product(Tx& tx, const ItemView& it, const json::value& p) {
    // Without a listing there is nothing to update, and the checks and reads below need p to be an
    // object.
    if (it.listing_id.empty() || !p.is_object()) return;
    std::string now = svc::now_iso();
    std::string review = text_of(p, "reviewResult");
    // The same wording listing_state uses for a rejection, so that state and review_result agree.
    if (review == "审核不通过") review = "审核被拒";
    std::vector<svc::Param> params{listing_state(text_of(p, "state")), review, text_of(p, "platformPrice"),
                                   text_of(p, "productCode"), now};
    // An empty product code keeps the stored one. The CASE tests the code and then writes it, so
    // it takes two placeholders.
    std::string set =
        "state = ?, review_result = ?, platform_price = ?, external_code = CASE WHEN ? = '' THEN "
        "external_code ELSE ? END, last_synced_at = ?";
    // Supplies the second placeholder. Position 4 lies between the code and the time, so the order
    // becomes state, review, price, code, code, time.
    params.insert(params.begin() + 4, text_of(p, "productCode"));
    // A missing or non-numeric counter is written as 0 and replaces the stored value.
    auto count = [&](std::string_view k) -> long long {
        auto* v = p.as_object().if_contains(k);
        return v && v->is_number() ? v->to_number<long long>() : 0;
    };
    set += ", platform_views = ?, platform_favorites = ?";
    params.emplace_back(count("views"));
    params.emplace_back(count("favourites"));
    params.push_back(it.listing_id);
    // Must come before the UPDATE, which overwrites review_result; the activity record needs the
    // old and the new result.
    auto before = tx.query_one("SELECT review_result FROM account_listings WHERE id = ?", {it.listing_id});
    tx.exec("UPDATE account_listings SET " + set + " WHERE id = ?", params);
    workbench::record_review_result(tx, it.tenant_id, it.account_id, it.store_id, before ? before->str(0) : "", review,
                                    text_of(p, "rejectReason"));
}

// Plans one read of the product and copies the answer into the listing. The product number in the
// answer is passed on in the outcome as the item's external_id.
ItemRunner state_runner() {
    ItemRunner r;
    r.plan = [](Tx& tx, const ItemView& it) -> std::variant<StepPlan, StepOutcome> {
        auto l = listing_of(tx, it);
        if (!l) return reset_outcome();
        std::string pid = product_id(it, *l);
        if (pid.empty()) return StepOutcome{StepOutcome::fail, "未关联平台商品编号"};
        return StepPlan{"product.state", "读取商品状态", json::object{{"productId", pid}}, false, "同步商品状态"};
    };
    r.apply = [](Tx& tx, const ItemView& it, const json::value& data) {
        store_product(tx, it, data);
        StepOutcome o{StepOutcome::done, "同步完成"};
        o.external_id = text_of(data, "productId");
        return o;
    };
    return r;
}

// Works in up to two phases. The first plan sends the withdrawal; if the platform answers 下架中,
// apply returns a wait outcome, and while the step state says waiting, plan only reads the
// product's state. The withdrawal is thus not sent again during the wait, and the same apply
// judges both kinds of answer.
ItemRunner delist_runner() {
    ItemRunner r;
    r.plan = [](Tx& tx, const ItemView& it) -> std::variant<StepPlan, StepOutcome> {
        auto l = listing_of(tx, it);
        if (!l) return reset_outcome();
        std::string pid = product_id(it, *l);
        // Without a product number there is nothing to withdraw on the platform, so the item
        // succeeds here, whereas the other two runners fail it.
        if (pid.empty()) return StepOutcome{StepOutcome::done, "平台无商品，直接撤下"};
        if (waiting(it))
            return StepPlan{"product.state", "回查", json::object{{"productId", pid}}, false, "回查下架结果"};
        return StepPlan{"product.delist", "下架商品", json::object{{"productId", pid}}, true, "下架"};
    };
    r.apply = [](Tx&, const ItemView& it, const json::value& data) {
        std::string state = text_of(data, "state");
        std::string result = text_of(data, "result");
        // Tested before the state: a product the platform does not have counts as withdrawn.
        if (result == "notFound") return StepOutcome{StepOutcome::done, "平台无此商品，直接撤下"};
        if (state == "下架中") return StepOutcome{StepOutcome::wait, "平台处理中"};
        if (state == "已下架") return StepOutcome{StepOutcome::done, result == "already" ? "商品已下架" : "下架成功"};
        if (state == "已售出") return StepOutcome{StepOutcome::fail, "商品已售出"};
        // On a re-query any other state ends the wait as a failure, for example 在售 gives
        // "平台未下架（在售）". In the answer to the withdrawal itself, such a state falls through to
        // success below.
        if (waiting(it)) return StepOutcome{StepOutcome::fail, fmt::format("平台未下架（{}）", state)};
        return StepOutcome{StepOutcome::done, "下架成功"};
    };
    return r;
}

// Takes the price from the listing each time it plans, not from the item. That is why apply can
// ask for another round and have the newer quote sent.
ItemRunner update_runner() {
    ItemRunner r;
    r.plan = [](Tx& tx, const ItemView& it) -> std::variant<StepPlan, StepOutcome> {
        auto l = listing_of(tx, it);
        if (!l) return reset_outcome();
        std::string pid = product_id(it, *l);
        if (pid.empty()) return StepOutcome{StepOutcome::fail, "未关联平台商品编号"};
        auto price = svc::Money::parse(*l ? (*l)->listing_price : std::string());
        // Missing, unreadable, zero and negative prices end here, before anything is sent to the
        // platform.
        if (!price || price->cents() <= 0) return StepOutcome{StepOutcome::fail, "报价必须大于 0"};
        return StepPlan{"product.update", "改价",
                        json::object{{"productId", pid}, {"changes", json::object{{"price", price->str()}}}}, true,
                        "改价"};
    };
    r.apply = [](Tx& tx, const ItemView& it, const json::value& data) {
        std::string price = text_of(data, "platformPrice");
        if (!it.listing_id.empty())
            tx.exec("UPDATE account_listings SET platform_price = ?, last_synced_at = ? WHERE id = ?",
                    {price, svc::now_iso(), it.listing_id});
        // A newer quote that arrived while this one ran goes out next.
        if (!it.listing_id.empty())
            if (auto l = tx.query_one("SELECT listing_price FROM account_listings WHERE id = ?", {it.listing_id})) {
                auto want = svc::Money::parse(l->str(0)), got = svc::Money::parse(price);
                // If 100 was sent and the quote has since become 120, the two differ and another
                // round follows. A quote that is not positive starts none, since plan would refuse
                // it.
                if (want && got && want->cents() > 0 && *want != *got)
                    return StepOutcome{StepOutcome::next, "报价已更新，继续改价"};
            }
        return StepOutcome{StepOutcome::done, "改价成功"};
    };
    return r;
}

}  // namespace

// The hook on 下架 results completes what delist_runner leaves open: that runner does not touch the
// listing itself.
void register_runners() {
    register_item_runner("同步", state_runner());
    register_item_runner("下架", delist_runner());
    register_item_runner("更新商品", update_runner());
    // A withdrawn product withdraws its listing.
    on_item_result("下架", [](Tx& tx, const ItemResult& r) {
        // Failed and cancelled items leave the listing as it is.
        if (r.status != "成功" || r.item.listing_id.empty()) return;
        std::string now = svc::now_iso();
        // COALESCE keeps the first withdrawal time when a listing is withdrawn again, and an empty
        // reason keeps the stored one. The reason is bound twice, once for the test and once for
        // the value.
        tx.exec(
            "UPDATE account_listings SET withdrawn_at = COALESCE(withdrawn_at, ?), reason = CASE WHEN ? = '' THEN "
            "reason ELSE ? END, state = '已撤下' WHERE id = ?",
            {now, r.item.reason, r.item.reason, r.item.listing_id});
    });
}

}  // namespace orv::tasks_area
