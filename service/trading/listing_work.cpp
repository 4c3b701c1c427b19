// The listing work of the task engine: the item runners of "上架" (a new
// publication or a relist of the original product) and "翻新" (delist, wait,
// relist), the result hooks that keep the listing rows, the account's flow
// status and the listing's failure records, and the follow-up read of
// publications still under review.
#include "core/global_settings.hpp"
#include "core/rows.hpp"
#include "core/tenant_state.hpp"
#include "platforms/logins.hpp"
#include "stores/stores.hpp"
#include "tasks/engine.hpp"
#include "trading/distrib.hpp"
#include "trading/listing_store.hpp"
#include "workbench/activity.hpp"

#include <fmt/format.h>

namespace orv::trading {

namespace {

using svc::Tx;
namespace tasks = orv::tasks_area;
using tasks::ItemResult;
using tasks::ItemRunner;
using tasks::ItemView;
using tasks::StepOutcome;
using tasks::StepPlan;

// Reads one field of a platform reply as text. Strings and integers come back as text. A missing
// key, null, a fraction, a boolean, a nested value or a reply that is no object gives "", so
// callers treat "" as "the platform did not say".
std::string text_of(const json::value& v, std::string_view k) {
    if (!v.is_object()) return {};
    auto* x = v.as_object().if_contains(k);
    if (!x || x->is_null()) return {};
    if (x->is_string()) return std::string(x->as_string());
    if (x->is_int64()) return std::to_string(x->as_int64());
    if (x->is_uint64()) return std::to_string(x->as_uint64());
    return {};
}

// Reads the item's own memory between steps ("phase", "watchSince"). Anything but a string counts
// as not set.
std::string step_text(const ItemView& it, const char* k) {
    auto* v = it.step_state.if_contains(k);
    return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// Our word for the platform's state of a product.
std::string listing_word(const std::string& platform_state) {
    // Words without a case of their own pass through unchanged, so "待审核" or "已售出" land in the row
    // as the platform wrote them. Both refusal words fold into "审核被拒".
    if (platform_state == "在售") return "上架中";
    if (platform_state == "审核不通过" || platform_state == "发布失败") return "审核被拒";
    if (platform_state == "下架中") return "下架中";
    return platform_state;
}

// A copy of the row as it was when read. Later updates in the same transaction do not show in it,
// so the hooks below judge by the state before their own writes. An empty withdrawn_at stands for
// NULL.
struct ListingRow {
    std::string id, account_id, store_id, external_id, listing_price, state, withdrawn_at;
};

// The column order of the SELECT must match the field order of ListingRow, because the values are
// placed by position.
std::optional<ListingRow> listing(Tx& tx, const std::string& id) {
    auto r = tx.query_one(
        "SELECT id, account_id, store_id, external_id, listing_price, state, COALESCE(withdrawn_at, '') FROM "
        "account_listings WHERE id = ?",
        {id});
    if (!r) return std::nullopt;
    return ListingRow{r->str(0), r->str(1), r->str(2), r->str(3), r->str(4), r->str(5), r->str(6)};
}

// `set` is pasted into the statement, so it must be fixed SQL text with a ? for each outside
// value. `p` holds those values in the same order; the time and the id are appended after them and
// fill the last two placeholders. Each call raises the row's version by one.
void touch(Tx& tx, const std::string& listing_id, const std::string& set, std::vector<svc::Param> p) {
    std::string now = svc::now_iso();
    p.emplace_back(now);
    p.emplace_back(listing_id);
    tx.exec("UPDATE account_listings SET " + set + ", updated_at = ?, version = version + 1 WHERE id = ?", p);
}

// The platform's value for a catalogue key (account type or server), or "".
std::string platform_value(Tx& tx, const std::string& game_id, const std::string& platform, const char* kind,
                           const std::string& key) {
    // When several methods map the same key, the first by method name order wins.
    auto r = tx.query_one(
        "SELECT mapped_values FROM platform_value_mappings WHERE game_id = ? AND platform = ? AND kind = ? AND "
        "local_key = ? ORDER BY method LIMIT 1",
        {game_id, platform, std::string(kind), key});
    if (!r) return {};
    boost::system::error_code ec;
    auto v = json::parse(r->str(0), ec);
    // Unreadable JSON, a value that is no array and an empty array all end as "no mapping". The
    // publication then leaves the field out instead of failing.
    if (ec || !v.is_array() || v.as_array().empty()) return {};
    return text_of(v.as_array().front(), "value");
}

// The publication's product data, built when the item is handed out.
std::variant<StepPlan, StepOutcome> publish_plan(Tx& tx, const ItemView& it, const ListingRow& l) {
    // Returns either the step to run or an outcome that ends the item without calling the
    // platform: cancel when the account is gone, fail when the data cannot be published as it
    // stands.
    auto a = tx.query_one(
        "SELECT game_id, account_type, server_id, product_title, product_description, negotiable, number, "
        "login_account FROM game_accounts WHERE id = ?",
        {l.account_id});
    if (!a) return StepOutcome{StepOutcome::cancel, "账号不存在或已被删除"};
    std::string game = a->str(0), platform = it.platform;
    auto pg = tx.query_one(
        "SELECT platform_game_id, panzhi_game_id FROM platform_games WHERE game_id = ? AND status = 'adapted' ORDER BY "
        "id LIMIT 1",
        {game});
    // One platform has its game id in a column of its own; the others share platform_game_id. An
    // adapted row with an empty id fails just like a game with no adapted row.
    std::string game_pid = pg ? (platform == "panzhi" ? pg->str(1) : pg->str(0)) : std::string();
    if (game_pid.empty()) return StepOutcome{StepOutcome::fail, "游戏未适配"};
    auto price = svc::Money::parse(l.listing_price);
    // The stored price is text. Text that cannot be parsed and a price of zero or less both stop
    // here, before anything is sent.
    if (!price || price->cents() <= 0) return StepOutcome{StepOutcome::fail, "报价必须大于 0"};
    json::object p{{"gameId", game_pid},    {"title", a->str(3)},          {"description", a->str(4)},
                   {"price", price->str()}, {"negotiable", a->boolean(5)}, {"gameAccount", a->str(7)}};
    // The account number is the merchant code, unless an earlier product on this store already carries it.
    if (!tx.query_one("SELECT 1 FROM account_listings WHERE account_id = ? AND store_id = ? AND id <> ? AND "
                      "external_id <> '' LIMIT 1",
                      {l.account_id, l.store_id, l.id}))
        p["merchantCode"] = a->str(6);
    // An account type without a mapping is left out of the product data; it does not stop the
    // publication.
    if (!a->str(1).empty())
        if (auto v = platform_value(tx, game, platform, "accountTypes", a->str(1)); !v.empty()) p["accountType"] = v;
    json::array servers;
    // Walks from the account's server up through its parents and puts each value in front, so the
    // list runs from the root down. For server C under B under A the result is [A, B, C], or [A,
    // C] when B has no mapping. `guard` grows by one character per level and ends the walk after
    // 8, so a loop in the parent links cannot hang the transaction.
    for (std::string sid = a->str(2), guard; !sid.empty() && guard.size() < 8; guard += "x") {
        if (auto v = platform_value(tx, game, platform, "servers", sid); !v.empty())
            servers.insert(servers.begin(), json::value(v));
        auto parent = tx.query_one("SELECT parent_id FROM game_servers WHERE id = ?", {sid});
        sid = parent ? parent->str(0) : std::string();
    }
    if (!servers.empty()) p["serverIds"] = std::move(servers);
    json::object attrs;
    for (auto& r : tx.query(
             "SELECT d.code, v.text_value, v.num_value FROM account_attribute_values v JOIN attribute_definitions d ON "
             "d.id = v.attr_id WHERE v.account_id = ? AND d.enabled = 1",
             {l.account_id})) {
        // Text wins over the number, which is used only where the text is NULL. A text that is
        // empty but not NULL drops the attribute, even if a number is stored.
        std::string value = r.null(1) ? (r.null(2) ? std::string() : r.str(2)) : r.str(1);
        if (!value.empty()) attrs[r.str(0)] = value;
    }
    p["attrs"] = std::move(attrs);
    json::array pictures;
    for (auto& r :
         tx.query("SELECT mime_type, data FROM account_screenshots WHERE account_id = ? AND purpose IN ('cover', "
                  "'product_detail') ORDER BY CASE WHEN purpose = 'cover' THEN 0 ELSE 1 END, sort_index",
                  {l.account_id}))
        pictures.push_back(json::object{{"contentType", r.str(0)}, {"data", r.str(1)}});
    if (!pictures.empty()) p["pictures"] = std::move(pictures);
    // The step name "提交商品" is what apply compares with `it.step` to recognise this reply, so the
    // two must change together.
    return StepPlan{"product.publish", "提交商品", std::move(p), true, "上架"};
}

// Ten minutes. The timeout messages in apply_publication spell out the same figure, so a change
// here needs a change there.
constexpr long long kPublishWatchSeconds = 600;
// With one read every 20 seconds, the ten-minute watch comes to about 30 reads at most.
constexpr long long kPublishReadSeconds = 20;

// False as long as no "watchSince" was stored, which is the case on the first reply, so a fresh
// publication is given at least one wait.
bool watch_timed_out(const ItemView& it) {
    auto since = svc::parse_iso(step_text(it, "watchSince"));
    if (!since) return false;
    // The limit is derived through after_seconds, the engine's own way of counting waits, and not
    // taken from the constant directly. Whatever after_seconds makes of 600 also applies here.
    auto limit = tasks::after_seconds(kPublishWatchSeconds) - svc::Clock::now();
    return svc::Clock::now() - *since >= limit;
}

// The team feed hears of a product's first review result only.
void record_review(Tx& tx, const ItemView& it, const char* result, const std::string& reason) {
    // Reads the review result still stored in the row, so this must run before the update that
    // overwrites it. After that update the old and the new result would always look the same.
    auto prev = tx.query_one("SELECT review_result FROM account_listings WHERE id = ?", {it.listing_id});
    workbench::record_review_result(tx, it.tenant_id, it.account_id, it.store_id, prev ? prev->str(0) : "", result,
                                    reason);
}

// A product's state after a publication or a follow-up read: the listing row and the item's outcome.
StepOutcome apply_publication(Tx& tx, const ItemView& it, const json::value& d) {
    std::string state = text_of(d, "state"), step = text_of(d, "publishStep"), now = svc::now_iso();
    std::string review = text_of(d, "reviewResult");
    // The refusal is tested first, so it wins even when the same reply carries another state. It
    // ends the item as done, with the refusal kept in the row, because the platform did give its
    // answer.
    if (review == "审核不通过" || state == "审核不通过" || state == "发布失败") {
        record_review(tx, it, "审核被拒", text_of(d, "rejectReason"));
        touch(tx, it.listing_id,
              "state = '审核被拒', review_result = '审核被拒', reject_reason = ?, publish_step = '', publish_watch = "
              "NULL, result_at = ?",
              {text_of(d, "rejectReason"), now});
        return {StepOutcome::done, "审核被拒"};
    }
    if (state == "在售") {
        record_review(tx, it, "审核通过", "");
        touch(tx, it.listing_id,
              "state = '上架中', review_result = '审核通过', publish_step = '', publish_watch = NULL, result_at = ?, "
              "platform_message = ''",
              {now});
        // Comes after the row update so that the issues are derived from the listing's new state.
        derive_account_issues(tx, it.tenant_id, it.account_id);
        return {StepOutcome::done, "上架成功"};
    }
    // The item ends here although the review is still open. The row keeps the state "待审核", which
    // is what follow_up_reviews looks for when it queues later reads.
    if (state == "待审核") {
        touch(tx, it.listing_id, "state = '待审核', review_result = '待审核', publish_step = ''", {});
        return {StepOutcome::done, "已提交，等待平台审核"};
    }
    // 盼之: "待发布" with its step.
    if (step.empty() || step == "平台处理中") {
        // The watch ends as manual, not as failed: the product may still come through on the
        // platform. The row shows the timeout in publish_watch.
        if (watch_timed_out(it)) {
            touch(tx, it.listing_id, "state = ?, publish_step = ?, publish_watch = ?",
                  {listing_word(state), step,
                   json::serialize(json::object{{"status", "查询超时"}, {"message", "平台 10 分钟内未返回发布结果"}})});
            return {StepOutcome::manual, "平台 10 分钟内未返回发布结果"};
        }
        // "phase" = "watch" makes the next plan read the product again. "watchSince" is set on the
        // first wait only; writing it on each round would restart the ten minutes and the watch
        // would never time out.
        touch(tx, it.listing_id, "state = ?, publish_step = ?, publish_watch = ?",
              {listing_word(state), step, json::serialize(json::object{{"status", "查询中"}})});
        StepOutcome o{StepOutcome::wait, "平台处理中"};
        o.step_state = json::object{{"phase", "watch"}};
        if (step_text(it, "watchSince").empty()) o.step_state["watchSince"] = now;
        o.wait_seconds = kPublishReadSeconds;
        return o;
    }
    // A step that needs the dealer ("授权上号", "重新发布", ...).
    touch(tx, it.listing_id, "state = ?, publish_step = ?, publish_watch = NULL, platform_message = ?",
          {listing_word(state), step, text_of(d, "message")});
    // The dealer has to act, so no further read is queued here, and publish_watch was cleared
    // because nothing is being polled.
    return {StepOutcome::manual, "待处理：" + step};
}

// A task that is missing counts as not scheduled.
bool scheduled_task(Tx& tx, const std::string& task_id) {
    auto r = tx.query_one("SELECT scheduled_at FROM platform_tasks WHERE id = ?", {task_id});
    return r && !r->null(0);
}

// `plan` chooses the next step from the listing row and the stored phase; `apply` turns the
// platform's reply into row updates and an outcome. A wait outcome leads back to `plan`, so what
// must survive between rounds has to be in the row or in step_state.
ItemRunner publish_runner() {
    ItemRunner r;
    r.plan = [](Tx& tx, const ItemView& it) -> std::variant<StepPlan, StepOutcome> {
        // A copy, because `it` is const and the listing id may only be found out below. From here
        // on the listing is looked up through the copy.
        ItemView view = it;
        if (view.listing_id.empty() && view.mode == tasks::kModePublishNew) {
            // A new publication queued without its row (e.g. after a revoked sale): the row comes now.
            view.listing_id = create_store_listing(tx, it.tenant_id, it.account_id, it.store_id);
            if (view.listing_id.empty()) return StepOutcome{StepOutcome::fail, "账号不存在或店铺不可用"};
            // The new id is stored on the item at once. apply and the result hook work by the
            // item's listing_id, and a second hand-out would otherwise create another row.
            tx.exec("UPDATE platform_task_items SET listing_id = ? WHERE id = ?", {view.listing_id, it.id});
        }
        const ItemView& itv = view;
        auto l = listing(tx, itv.listing_id);
        if (!l) return StepOutcome{StepOutcome::cancel, "店铺记录已删除"};
        // A scheduled publication whose time came: the account is listed now.
        if (it.step.empty()) {
            // An empty step means the item has not run yet, so the account is marked as listed
            // once and not again on each follow-up read.
            set_account_listed(tx, it.tenant_id, l->account_id);
            if (scheduled_task(tx, it.task_id)) refresh_scheduled_listing(tx, it.tenant_id, l->account_id, it.task_id);
        }
        // The product id decides the path. Without one, a new publication is submitted. With one,
        // a new publication is only read, so a retry after the platform took the product does not
        // submit it twice. In relist mode the product is relisted, unless a watch is already
        // running.
        std::string pid = l->external_id;
        // A listing that already has its product is only read again (a resumed follow-up).
        if (!pid.empty() && (step_text(it, "phase") == "watch" || it.mode != tasks::kModeRelistOriginal))
            return StepPlan{"product.state", "回查", json::object{{"productId", pid}}, false, "回查发布结果"};
        if (it.mode == tasks::kModeRelistOriginal) {
            if (pid.empty()) return StepOutcome{StepOutcome::fail, "平台无原商品"};
            return StepPlan{"product.relist", "上架", json::object{{"productId", pid}}, true, "重新上架"};
        }
        // Checked after the relist branch on purpose: a relist normally starts from a withdrawn
        // row, while a new publication whose row was withdrawn in the meantime must not go out.
        if (!l->withdrawn_at.empty()) return StepOutcome{StepOutcome::cancel, "店铺记录已撤下"};
        return publish_plan(tx, it, *l);
    };
    // Tells three replies apart by `it.step`: the relist ("上架"), the submission ("提交商品") and, for
    // anything else, the follow-up read.
    r.apply = [](Tx& tx, const ItemView& it, const json::value& d) -> StepOutcome {
        std::string now = svc::now_iso();
        if (it.step == "上架") {
            std::string res = text_of(d, "result");
            if (res == "notFound") return {StepOutcome::fail, "平台无此商品"};
            // Clearing withdrawn_at makes the row a live listing again, and the errors of earlier
            // attempts go with it. A reply without a state is read as "在售" and stored as "上架中".
            // The result "already" takes the same path, so repeating a relist still ends as done.
            touch(tx, it.listing_id,
                  "withdrawn_at = NULL, withdraw_reason = '', reason = '', relist_error = '', delist_error = '', "
                  "listed_at = ?, state = ?",
                  {now, listing_word(text_of(d, "state").empty() ? std::string("在售") : text_of(d, "state"))});
            return {StepOutcome::done, res == "already" ? "商品已在售" : "上架成功"};
        }
        if (it.step == "提交商品") {
            // Without a product id nothing was accepted yet. The reply then falls through to the
            // follow-up branch and is judged by its state alone.
            std::string pid = text_of(d, "productId");
            if (!pid.empty()) {
                // The platform took the publication: the task's creator listed it, unless the system did.
                auto t = tx.query_one("SELECT created_by, scheduled_at FROM platform_tasks WHERE id = ?", {it.task_id});
                const bool scheduled = t && !t->null(1);
                const std::string creator = t ? t->str(0) : std::string();
                // The activity is credited to the system when the task was scheduled, has no
                // creator or was created by "system". Otherwise its creator is named as the actor.
                const bool system = scheduled || creator.empty() || creator == "system";
                workbench::record_activity(tx, {.tenant_id = it.tenant_id,
                                                .kind = workbench::kActivityListing,
                                                .actor_id = system ? std::string() : creator,
                                                .system = system,
                                                .account_id = it.account_id,
                                                .store_id = it.store_id,
                                                .detail = scheduled ? "预约上架" : ""});
            }
            // The product id is saved before the state is looked at. Even if the outcome is a wait
            // or manual, the next plan finds the id and reads the product instead of submitting it
            // again. Without a product code of its own, the id serves as the code.
            touch(tx, it.listing_id,
                  "external_id = ?, external_code = ?, external_url = ?, submitted_at = ?, listed_at = ?, push_error = "
                  "''",
                  {pid, text_of(d, "productCode").empty() ? pid : text_of(d, "productCode"), text_of(d, "url"), now,
                   now});
            StepOutcome o = apply_publication(tx, it, d);
            o.external_id = pid;
            return o;
        }
        // A follow-up read.
        StepOutcome o = apply_publication(tx, it, d);
        // The figures are stored once the watch has ended. Replies that lead to another wait leave
        // them and last_synced_at alone.
        if (o.kind == StepOutcome::done || o.kind == StepOutcome::manual) {
            auto num = [&](const char* k) -> long long {
                auto* v = d.is_object() ? d.as_object().if_contains(k) : nullptr;
                return v && v->is_number() ? v->to_number<long long>() : 0;
            };
            touch(tx, it.listing_id,
                  "platform_price = ?, platform_views = ?, platform_favorites = ?, last_synced_at = ?",
                  {text_of(d, "platformPrice"), num("views"), num("favourites"), now});
        }
        return o;
    };
    return r;
}

// Runs one item through up to three phases kept in step_state: no phase means delist,
// "delist-check" reads whether a slow delisting is through, and "relist" puts the same product
// back. apply sets the phase that the next plan acts on, so the names must match in both.
ItemRunner renovate_runner() {
    ItemRunner r;
    r.plan = [](Tx& tx, const ItemView& it) -> std::variant<StepPlan, StepOutcome> {
        auto l = listing(tx, it.listing_id);
        if (!l) return StepOutcome{StepOutcome::cancel, "店铺记录已删除"};
        if (l->external_id.empty()) return StepOutcome{StepOutcome::fail, "未关联平台商品编号"};
        json::object p{{"productId", l->external_id}};
        std::string phase = step_text(it, "phase");
        if (phase == "relist") {
            // The next account of the store waits the platform-wide gap on top of the store's interval.
            StepPlan plan{"product.relist", "上架", p, true, "翻新：重新上架"};
            // Read when the relist is planned, so a change of the setting also reaches items that
            // are already waiting.
            plan.extra_gap_seconds = svc::renovate_settings(tx).account_gap_seconds;
            return plan;
        }
        if (phase == "delist-check") return StepPlan{"product.state", "回查", p, false, "翻新：回查下架"};
        return StepPlan{"product.delist", "下架", p, true, "翻新：下架"};
    };
    r.apply = [](Tx& tx, const ItemView& it, const json::value& d) -> StepOutcome {
        std::string now = svc::now_iso();
        std::string state = text_of(d, "state"), res = text_of(d, "result");
        if (it.step == "上架") {
            if (res == "notFound") return {StepOutcome::fail, "平台无此商品"};
            // renovated_at starts the age count anew: renovate_stores picks listings by this time
            // first, so the product is not chosen again until renovate_after_days have passed.
            touch(tx, it.listing_id,
                  "withdrawn_at = NULL, withdraw_reason = '', reason = '', relist_error = '', listed_at = ?, "
                  "renovated_at = ?, state = ?",
                  {now, now, listing_word(state.empty() ? std::string("在售") : state)});
            return {StepOutcome::done, "翻新完成"};
        }
        if (res == "notFound") return {StepOutcome::fail, "平台无此商品"};
        // Reached from both the delisting and its check. A product sold in the meantime ends the
        // item here, before the relist phase is set, so it is not put back on sale.
        if (state == "已售出") return {StepOutcome::fail, "商品已售出"};
        // The delisting is still running on the platform. The row stays as it is, and the item
        // comes back as a read until the state changes.
        if (state == "下架中") {
            StepOutcome o{StepOutcome::wait, "平台处理中"};
            o.step_state = json::object{{"phase", "delist-check"}};
            return o;
        }
        // Withdrawn on the platform: the listing is withdrawn until its relist.
        touch(
            tx, it.listing_id,
            "state = '已下架', delist_error = '', withdrawn_at = ?, withdraw_reason = '翻新下架', reason = '翻新下架'",
            {now});
        // Each state not caught above counts as delisted. For example, a first reply "下架中" leads
        // to "delist-check", a later "已下架" leads here, and after delay_seconds the relist is
        // handed out. Until then the row is really withdrawn, so a failed relist leaves a
        // withdrawn listing behind.
        StepOutcome o{StepOutcome::wait, "已下架，等待重新上架"};
        o.step_state = json::object{{"phase", "relist"}};
        o.wait_seconds = svc::renovate_settings(tx).delay_seconds;
        return o;
    };
    return r;
}

// The newest failure record of the item, appended to the listing's (last 20 kept).
void record_failure(Tx& tx, const ItemResult& r) {
    auto f = tx.query_one(
        "SELECT attempt, at, step, message, request, http_status, response FROM platform_task_failures WHERE item_id = "
        "? ORDER BY at DESC, id DESC LIMIT 1",
        {r.item.id});
    json::object rec;
    // The stored failure has the request and the response, but it may not exist, for example when
    // a plan failed before any call. The record is then built from the result itself.
    if (f) {
        rec = json::object{{"attempt", f->i64(0)}, {"at", f->str(1)}, {"step", f->str(2)}, {"message", f->str(3)}};
        if (!f->str(4).empty()) rec["request"] = f->str(4);
        if (!f->null(5)) rec["httpStatus"] = f->i64(5);
        if (!f->str(6).empty()) rec["response"] = f->str(6);
    } else {
        rec = json::object{
            {"attempt", r.item.attempt}, {"at", svc::now_iso()}, {"step", r.item.step}, {"message", r.message}};
    }
    // Text that is not a JSON array is dropped and the list starts anew, so one damaged value
    // cannot block later failures. With 20 records stored, the new one makes 21 and the oldest
    // goes.
    auto cur = tx.query_one("SELECT failures FROM account_listings WHERE id = ?", {r.item.listing_id});
    json::array list;
    if (cur && !cur->str(0).empty()) {
        boost::system::error_code ec;
        auto v = json::parse(cur->str(0), ec);
        if (!ec && v.is_array()) list = v.as_array();
    }
    list.push_back(rec);
    while (list.size() > 20) list.erase(list.begin());
    // Leaves version and updated_at alone. The hooks that call this follow up with touch(), which
    // raises the version once for the whole change.
    tx.exec("UPDATE account_listings SET failures = ?, last_failure = ? WHERE id = ?",
            {json::serialize(list), json::serialize(rec), r.item.listing_id});
}

// Writes what a failed or cancelled publication means for the row. Successes need nothing here,
// because apply has already stored them.
void on_publish_result(Tx& tx, const ItemResult& r) {
    if (r.item.listing_id.empty()) return;
    auto l = listing(tx, r.item.listing_id);
    if (!l) return;
    std::string now = svc::now_iso();
    if (r.status == "失败") {
        record_failure(tx, r);
        // The message goes where the failure belongs: relist_error for a relist, push_error with
        // the state "推送失败" when no product exists yet, and sync_error when the product exists and
        // just reading it failed. In that last case the state stays untouched.
        if (r.item.mode == tasks::kModeRelistOriginal)
            touch(tx, l->id, "relist_error = ?", {r.message});
        else if (l->external_id.empty())
            touch(tx, l->id, "state = '推送失败', push_error = ?", {r.message});
        else
            touch(tx, l->id, "sync_error = ?", {r.message});
        return;
    }
    // A cancelled item withdraws its row only if nothing reached the platform: no product id, not
    // yet withdrawn, and still waiting or failed to push. Cancelling a follow-up read therefore
    // leaves a submitted product listed.
    if (r.status == "已取消" && l->external_id.empty() && l->withdrawn_at.empty() &&
        (l->state == "待推送" || l->state == "推送失败")) {
        withdraw_listing(tx, l->id, scheduled_task(tx, r.item.task_id) ? "取消预约" : "取消上架");
        refresh_scheduled_listing(tx, r.item.tenant_id, l->account_id);
        // Comes after the withdrawal and the refreshed schedule, so the account is settled on what
        // is left of its listings.
        settle_account_after_withdrawal(tx, r.item.tenant_id, l->account_id);
    }
}

void on_renovate_result(Tx& tx, const ItemResult& r) {
    if (r.item.listing_id.empty() || r.status != "失败") return;
    auto l = listing(tx, r.item.listing_id);
    if (!l) return;
    record_failure(tx, r);
    // A failure in the relist step comes after the product was taken down, so the account may now
    // be without a live listing. The planned withdrawal in between does not call
    // after_listing_withdrawn, which makes this the place where the account's status is corrected.
    // A failure before that point just records a delist error, with the row still live.
    if (r.item.step == "上架") {
        touch(tx, l->id, "relist_error = ?, state = '重新上架失败'", {r.message});
        after_listing_withdrawn(tx, r.item.tenant_id, l->account_id);
    } else
        touch(tx, l->id, "delist_error = ?, delist_failed_at = ?", {r.message, svc::now_iso()});
}

void on_delist_result(Tx& tx, const ItemResult& r) {
    if (r.item.listing_id.empty()) return;
    auto l = listing(tx, r.item.listing_id);
    if (!l) return;
    if (r.status == "成功") {
        // The withdrawal itself, its reason and the account's status follow the lifecycle's hook;
        // the listing keeps the platform's word for it.
        std::string word = r.message.find("售出") != std::string::npos ? "已出售" : "已下架";
        // The word is chosen by looking for "售出" in the result message: "商品已售出" gives "已出售", other
        // messages give "已下架". Rewording those messages changes the stored state. The order of the
        // characters also differs from the platform's own "已售出".
        touch(tx, l->id, "state = ?, delist_error = ''", {word});
    } else if (r.status == "失败") {
        record_failure(tx, r);
        touch(tx, l->id, "delist_error = ?, delist_failed_at = ?", {r.message, svc::now_iso()});
    }
}

// An issue a listing read found ("信息冲突" on the sale state, "撤下后在售"), once per listing and kind.
void raise_read_issue(Tx& tx, const ItemResult& r, const std::string& type, svc::Cells extra) {
    // Copies the store, product and withdrawal details into the issue, so it still shows what was
    // found after the listing has changed.
    auto l = tx.query_one(
        "SELECT store_id, store_name, channel_id, channel_name, external_id, external_code, platform_price, "
        "COALESCE(withdrawn_at, ''), withdraw_reason FROM account_listings WHERE id = ?",
        {r.item.listing_id});
    if (!l) return;
    // The key joins type, account, store and product, such as "撤下后在售|A1|S1|P9". The lookup does
    // not ask for the issue's status, so a closed issue also stops a second one. A new product id
    // makes a new key and can raise an issue again.
    std::string key = fmt::format("{}|{}|{}|{}", type, r.item.account_id, l->str(0), l->str(4));
    if (tx.query_one("SELECT 1 FROM account_issues WHERE tenant_id = ? AND dedup_key = ?", {r.item.tenant_id, key}))
        return;
    svc::Cells cells{
        {"tenant_id", r.item.tenant_id},
        {"type", type},
        {"status", "open"},
        {"account_id", r.item.account_id},
        {"store_id", l->str(0)},
        {"store_name", l->str(1)},
        {"channel", l->str(2)},
        {"channel_name", l->str(3)},
        {"external_id", l->str(4)},
        {"external_code", l->str(5)},
        {"platform_price", l->str(6)},
        {"platform_status", text_of(r.data, "state")},
        {"origin", "sync"},
        {"task_id", r.item.task_id},
        {"dedup_key", key},
        {"history",
         json::serialize(json::array{json::object{
             {"action", "发现"}, {"operator", "system"}, {"at", svc::now_iso()}, {"note", "读取商品状态"}}})}};
    if (!l->str(7).empty()) {
        cells.emplace_back("withdrawn_at", l->str(7));
        cells.emplace_back("withdraw_reason", l->str(8));
    }
    // `extra` carries columns that the list above does not set, such as the local and platform
    // values of a conflict.
    for (auto& c : extra) cells.push_back(std::move(c));
    svc::insert_row(tx, "account_issues", std::move(cells));
    derive_account_issues(tx, r.item.tenant_id, r.item.account_id);
}

// Judges a status read in this order: failure, reply without data, withdrawn row, then a product
// sold on the platform. A withdrawn row returns early, so a sale found on it raises its own kind
// of issue and does not take the other stores down.
void on_read_result(Tx& tx, const ItemResult& r) {
    if (r.item.listing_id.empty()) return;
    auto l = listing(tx, r.item.listing_id);
    if (!l) return;
    if (r.status == "失败") {
        record_failure(tx, r);
        touch(tx, l->id, "sync_error = ?", {r.message});
        return;
    }
    if (r.status != "成功" || !r.data.is_object()) return;
    std::string state = text_of(r.data, "state");
    touch(tx, l->id, "sync_error = '', publish_step = ?, platform_message = ?",
          {text_of(r.data, "publishStep"), text_of(r.data, "message")});
    if (state == "在售") {
        // COALESCE keeps the first time a result was seen; later reads of a product on sale do not
        // move it.
        tx.exec("UPDATE account_listings SET result_at = COALESCE(result_at, ?) WHERE id = ?", {svc::now_iso(), l->id});
        derive_account_issues(tx, r.item.tenant_id, l->account_id);
    }
    if (!l->withdrawn_at.empty()) {
        // A withdrawn row keeps its withdrawal; the read only refreshes the figures.
        tx.exec("UPDATE account_listings SET state = ? WHERE id = ?", {l->state, l->id});
        // The row is withdrawn here, yet the product is still on sale or was sold on the platform.
        // The two sides disagree, and someone has to look at it.
        if (state == "在售" || state == "已售出") raise_read_issue(tx, r, "撤下后在售", {});
        return;
    }
    if (state == "已售出") {
        auto a = tx.query_one("SELECT status FROM game_accounts WHERE id = ?", {l->account_id});
        // "已上架" means no sale is known locally, so the platform's sale is news. With any other
        // account status neither the issue nor the delistings are made.
        if (a && a->str(0) == "已上架") {
            raise_read_issue(tx, r, "信息冲突",
                             {{"field", "status"},
                              {"field_label", "销售状态"},
                              {"local_value", "已上架"},
                              {"source_value", "已售出"}});
            // Sold on the platform while only listed here: the other stores come off.
            std::vector<tasks::NewSubtask> subs;
            for (auto& o : tx.query(std::string("SELECT l.id, l.store_id, l.external_id FROM account_listings l WHERE "
                                                "l.account_id = ? AND l.id <> ? AND ") +
                                        kLiveListing,
                                    {l->account_id, l->id})) {
                // A listing without a product id has nothing to take off the platform, so it is
                // withdrawn on the spot. The others each become a delist subtask, and all of them
                // go into one system task.
                if (o.str(2).empty()) {
                    withdraw_listing(tx, o.str(0), "平台已售出，自动下架");
                    continue;
                }
                subs.push_back({o.str(1), {{l->account_id, o.str(0), tasks::kModeDelist, "平台已售出，自动下架"}}});
            }
            if (!subs.empty()) {
                tasks::NewTask t;
                t.tenant_id = r.item.tenant_id;
                t.type = "下架";
                t.created_by = "system";
                t.created_by_name = "system";
                t.stores = std::move(subs);
                tasks::create_task(tx, t);
            }
        }
    }
}

// A price update that failed on one store while another store of the account took it raises
// "改价未同步"; a later success on the listing closes it by itself.
void raise_price_issue(Tx& tx, const std::string& tenant, const std::string& item_id) {
    // The join needs the listing row, so an item whose listing is gone raises nothing. The item's
    // message becomes the fail reason and the listing's own price the target price.
    auto r = tx.query_one(
        "SELECT i.account_id, i.listing_id, i.message, l.store_id, l.store_name, l.channel_id, l.channel_name, "
        "l.external_id, l.external_code, l.platform_price, l.listing_price, i.task_id FROM platform_task_items i JOIN "
        "account_listings l ON l.id = i.listing_id WHERE i.id = ?",
        {item_id});
    if (!r) return;
    // The task id is part of the key, so each price update can raise its own issue for the same
    // store, but the same task cannot raise it twice.
    std::string key = fmt::format("改价未同步|{}|{}|{}", r->str(0), r->str(3), r->str(11));
    if (tx.query_one("SELECT 1 FROM account_issues WHERE tenant_id = ? AND dedup_key = ?", {tenant, key})) return;
    svc::insert_row(
        tx, "account_issues",
        {{"tenant_id", tenant},
         {"type", "改价未同步"},
         {"status", "open"},
         {"account_id", r->str(0)},
         {"store_id", r->str(3)},
         {"store_name", r->str(4)},
         {"channel", r->str(5)},
         {"channel_name", r->str(6)},
         {"external_id", r->str(7)},
         {"external_code", r->str(8)},
         {"platform_price", r->str(9)},
         {"target_price", r->str(10)},
         {"fail_reason", r->str(2)},
         {"origin", "sync"},
         {"task_id", r->str(11)},
         {"dedup_key", key},
         {"history", json::serialize(json::array{json::object{
                         {"action", "发现"}, {"operator", "system"}, {"at", svc::now_iso()}, {"note", ""}}})}});
    derive_account_issues(tx, tenant, r->str(0));
}

// Items of one task finish in any order, so both ends look for the other. If store B fails before
// store A succeeds, B raises nothing yet, and A's success then finds the failed sibling. If A
// succeeds first, B's failure finds that success. When every store fails, no issue is raised.
void on_update_result(Tx& tx, const ItemResult& r) {
    if (r.item.listing_id.empty()) return;
    const std::string tenant = r.item.tenant_id;
    if (r.status == "成功") {
        // Closes the store's open price issues whichever task raised them, since the latest update
        // went through.
        for (auto& x : tx.query("SELECT * FROM account_issues WHERE tenant_id = ? AND account_id = ? AND type = "
                                "'改价未同步' AND status = 'open' AND store_id = ?",
                                {tenant, r.item.account_id, r.item.store_id})) {
            // A history that cannot be read is replaced by a new list, so the closing entry can
            // still be added.
            auto history = json::value(json::array{});
            boost::system::error_code ec;
            auto h = json::parse(x.str("history"), ec);
            if (!ec && h.is_array()) history = h;
            history.as_array().push_back(
                json::object{{"action", "自动处理"}, {"operator", "system"}, {"at", svc::now_iso()}, {"note", ""}});
            tx.exec(
                "UPDATE account_issues SET status = 'resolved', resolution = 'auto', resolved_at = ?, history = ?, "
                "updated_at = ? WHERE id = ?",
                {svc::now_iso(), json::serialize(history), svc::now_iso(), x.str("id")});
        }
        // Failed siblings of this task now count as "not synchronised".
        for (auto& f : tx.query("SELECT id FROM platform_task_items WHERE task_id = ? AND account_id = ? AND id <> ? "
                                "AND status = '失败'",
                                {r.item.task_id, r.item.account_id, r.item.id}))
            raise_price_issue(tx, tenant, f.str(0));
        // Runs last, after issues were both closed and raised, so the account's state reflects the
        // two together.
        derive_account_issues(tx, tenant, r.item.account_id);
        return;
    }
    if (r.status != "失败") return;
    // Without a successful sibling the stores still agree on the old price, so the failure alone
    // is no "改价未同步".
    if (tx.query_one("SELECT 1 FROM platform_task_items WHERE task_id = ? AND account_id = ? AND id <> ? AND status = "
                     "'成功' LIMIT 1",
                     {r.item.task_id, r.item.account_id, r.item.id}))
        raise_price_issue(tx, tenant, r.item.id);
}

// Publications still under review for more than two minutes are read again by a system "同步" task.
void follow_up_reviews(svc::Database& db) {
    db.write([](Tx& tx) {
        // Compared with submitted_at, or with created_at where no submission time is stored. A run
        // at 10:03 takes publications submitted before 10:01.
        auto cutoff = svc::iso_utc(svc::Clock::now() - std::chrono::minutes(2));
        std::map<std::pair<std::string, std::string>, std::vector<tasks::NewItem>> by_store;
        for (
            auto& r : tx.query(
                std::string("SELECT l.tenant_id, l.store_id, l.account_id, l.id FROM account_listings l WHERE ") +
                    kLiveListing +
                    " AND l.state = '待审核' AND l.external_id <> '' AND l.store_id <> '' AND COALESCE(l.submitted_at, "
                    "l.created_at) < ? AND l.tenant_id NOT IN (" +
                    svc::kTenantsAtRestSql + ") LIMIT 2000",
                {cutoff})) {
            // A listing that still has an open item is skipped; otherwise each run would queue one
            // more read on top of a slow one.
            if (tasks::has_open_item(tx, r.str(3))) continue;
            by_store[{r.str(0), r.str(1)}].push_back({r.str(2), r.str(3), tasks::kModeState, ""});
        }
        // The first map collects listings by tenant and store, and this one turns them into a
        // single task per tenant with one entry per store.
        std::map<std::string, tasks::NewTask> by_tenant;
        for (auto& [key, items] : by_store) {
            auto& t = by_tenant[key.first];
            t.tenant_id = key.first;
            t.type = "同步";
            t.created_by = "system";
            t.created_by_name = "system";
            t.stores.push_back({key.second, items});
        }
        for (auto& [tenant, t] : by_tenant) tasks::create_task(tx, t);
    });
}

// Turns "09:30" into 570. A wrong length, a missing colon or text that is no number gives -1,
// which in_window skips. Hours are not limited, so "24:00" gives 1440 and works as the end of a
// day.
int minutes_of(const std::string& hhmm) {
    if (hhmm.size() != 5 || hhmm[2] != ':') return -1;
    try {
        return std::stoi(hhmm.substr(0, 2)) * 60 + std::stoi(hhmm.substr(3, 2));
    } catch (...) {
        return -1;
    }
}

bool in_window(const stores::Distribution& d, svc::Clock::time_point now) {
    // Minutes since midnight at a fixed UTC+8, whatever the server's time zone. 18:30 UTC gives
    // 150, which is 02:30 local time.
    long long local = (svc::unix_seconds(now) + 8 * 3600) % 86400 / 60;
    for (auto& w : d.renovate_windows) {
        int a = minutes_of(w.start), b = minutes_of(w.end);
        if (a < 0 || b < 0) continue;
        // The start is included and the end is not. A start later than the end means a window
        // across midnight: for 22:00 to 06:00 (1320 to 360), local minute 150 is inside because it
        // is below 360. Equal start and end match nothing.
        if (a <= b ? (local >= a && local < b) : (local >= a || local < b)) return true;
    }
    return false;
}

// Automatic renovation: for each store that asks for it, inside its windows and below its daily
// limit, the oldest live products of listed accounts get one "翻新" task per batch.
void renovate_stores(svc::Database& db) {
    // Taken once, so every store in the run is measured against the same moment.
    auto now = svc::Clock::now();
    auto stores_rows = db.read([](Tx& tx) {
        return tx.query(std::string("SELECT c.tenant_id, c.id FROM channel_accounts c JOIN tenants t ON t.id = "
                                    "c.tenant_id WHERE c.enabled = 1 AND ") +
                        svc::kTenantLiveSql + " ORDER BY c.tenant_id, c.id");
    });
    for (auto& sr : stores_rows) {
        // Each store gets its own write transaction. Counting today's items and creating the task
        // happen together in it, and one store that is not due just returns without affecting the
        // next.
        db.write([&](Tx& tx) {
            // Loaded again inside the transaction, because the store may have been changed or
            // switched off since the list was read.
            auto s = stores::find_store(tx, sr.str(0), sr.str(1));
            if (!s || !s->usable() || !s->distribution.renovate_enabled || s->connection_status != "verified") return;
            const auto& d = s->distribution;
            if (!in_window(d, now)) return;
            auto cfg = svc::renovate_settings(tx);
            std::string day_start = svc::iso_utc(*svc::business_day_start(svc::business_day(now)));
            // Counts items, not tasks, and does not ask who created them, so renovations started
            // by hand use up the daily limit as well.
            auto done = tx.query_one(
                "SELECT COUNT(*), MAX(t.created_at) FROM platform_task_items i JOIN platform_tasks t ON t.id = "
                "i.task_id WHERE i.store_id = ? AND t.type = '翻新' AND t.created_at >= ?",
                {s->id, day_start});
            long long today = done ? done->i64(0) : 0;
            if (today >= d.renovate_daily_limit) return;
            // The gap between batches is measured from system tasks alone: a renovation started by
            // hand does not delay the next automatic one. Without an earlier batch there is no gap
            // to keep.
            auto last = tx.query_one(
                "SELECT MAX(t.created_at) FROM platform_tasks t JOIN platform_subtasks st ON st.task_id = t.id WHERE "
                "st.store_id = ? AND t.type = '翻新' AND t.created_by = 'system'",
                {s->id});
            if (last && !last->null(0))
                if (auto at = svc::parse_iso(last->str(0));
                    at && now - *at < std::chrono::minutes(cfg.batch_gap_minutes))
                    return;
            // A listing is due once its last renovation, or else its listing or creation, is at
            // least renovate_after_days old.
            std::string cutoff = svc::iso_utc(now - std::chrono::hours(24 * d.renovate_after_days));
            std::string sql = std::string(
                                  "SELECT l.id, l.account_id FROM account_listings l JOIN game_accounts a ON a.id = "
                                  "l.account_id WHERE l.tenant_id = ? AND l.store_id = ? AND ") +
                              kLiveListing +
                              " AND l.external_id <> '' AND a.status = '已上架' AND a.account_status = '正常' AND "
                              "COALESCE(l.renovated_at, l.listed_at, l.created_at) <= ?";
            // The values must stay in the order of the placeholders: tenant, store and cutoff
            // first, then one per chosen game. An empty game list adds no filter, so all games
            // qualify.
            std::vector<svc::Param> p{s->tenant_id, s->id, cutoff};
            if (!d.renovate_game_ids.empty()) {
                sql += " AND a.game_id IN (";
                for (std::size_t i = 0; i < d.renovate_game_ids.size(); ++i) {
                    sql += i ? ", ?" : "?";
                    p.emplace_back(d.renovate_game_ids[i]);
                }
                sql += ")";
            }
            sql += " ORDER BY COALESCE(l.renovated_at, l.listed_at, l.created_at), l.id LIMIT 200";
            // A batch has at most 20 listings and never goes over what is left of the day. With a
            // limit of 50 and 45 items done, 5 are taken.
            long long room = std::min<long long>(20, d.renovate_daily_limit - today);
            std::vector<tasks::NewItem> items;
            for (auto& r : tx.query(sql, p)) {
                if (static_cast<long long>(items.size()) >= room) break;
                // Listings with open work are passed over without using up room. This is why the
                // query fetches up to 200 rows for a batch of 20 at most.
                if (tasks::has_open_item(tx, r.str(0))) continue;
                items.push_back({r.str(1), r.str(0), "renovate", ""});
            }
            if (items.empty()) return;
            tasks::NewTask t;
            t.tenant_id = s->tenant_id;
            t.type = "翻新";
            t.created_by = "system";
            t.created_by_name = "system";
            t.stores.push_back({s->id, std::move(items)});
            tasks::create_task(tx, t);
        });
    }
}

}  // namespace

void register_listing_work(svc::Area& a) {
    // The job wakes every minute, but the pace is set inside: the store's windows, the batch gap
    // and the daily limit decide whether a task is made.
    a.job("trading.auto-renovate", std::chrono::minutes(1), renovate_stores);
    tasks::register_item_runner("上架", publish_runner());
    tasks::register_item_runner("翻新", renovate_runner());
    tasks::on_item_result("上架", on_publish_result);
    tasks::on_item_result("翻新", on_renovate_result);
    // For "下架", "同步" and "更新商品" just the result hooks are added here, with no runner. The names
    // are the task types and must match the `type` given to create_task.
    tasks::on_item_result("下架", on_delist_result);
    tasks::on_item_result("同步", on_read_result);
    tasks::on_item_result("更新商品", on_update_result);
    a.job("trading.review-follow-up", std::chrono::minutes(10), follow_up_reviews);
}

}  // namespace orv::trading
