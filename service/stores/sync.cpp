// Inventory synchronisation ("同步账号"): a task of the task engine without
// items. Its runner reads the store's products page by page through the
// platform work queue (the store's lane, no gap: reads change nothing), stages
// them, then processes them in transactions of 200: products are matched to
// accounts, listings brought up to date, conflicts raised as account issues,
// and accounts sold on the platform withdrawn from the other stores. All state
// lives in the database (task progress, staging rows, processed flags).
#include "core/global_settings.hpp"
#include "core/internal.hpp"
#include "core/rows.hpp"
#include "core/tenant_state.hpp"
#include "platforms/logins.hpp"
#include "platforms/platforms.hpp"
#include "platforms/trail.hpp"
#include "platforms/work.hpp"
#include "stores/stores_area.hpp"
#include "tasks/engine.hpp"

#include <fmt/format.h>

#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace orv::stores {

namespace pa = orv::platforms_area;
namespace ta = orv::tasks_area;
using svc::Ctx;
using svc::Reply;
using svc::Tx;

namespace {

// Task type word. It selects the runner, marks new runs, and is what latest_sync_status and the
// resume job filter stored tasks by, so rows already written under this word are lost to them if
// it changes.
constexpr const char* kType = "同步账号";
// Origin kind put on each read request; results come back to on_read_result because register_sync
// registers the handler under the same word.
constexpr const char* kOrigin = "store-sync";
constexpr int kPageSize = 100;
// Products per write transaction. A cancel request is noticed only between two batches, so a
// larger value delays it and holds the transaction longer.
constexpr int kBatch = 200;
// Extra attempts per page. Tries count from 0, so a page that keeps failing with a retryable error
// is requested three times (tries 0, 1, 2).
constexpr int kReadRetries = 2;
// Cap on unmatched rows kept per run. Products beyond it still count in the summary and still get
// a trail entry.
constexpr std::size_t kUnmatchedMax = 500;

// The key goes to the platform in the request; the word goes into progress, staged rows and
// messages.
struct Tab {
    const char* key;
    const char* word;
};
// Read in this order. The index of a tab travels in the context of a queued read, so reordering
// the list would make a read still in the queue come back as another tab.
constexpr Tab kTabs[] = {{"onSale", "在售"}, {"inReview", "审核中"}, {"offShelf", "已下架"}, {"sold", "已售出"}};

// Numbers become text, so an id sent as 123 and one sent as "123" compare equal. A missing key,
// null, a boolean, an array or an object gives an empty string.
std::string text_of(const json::object& o, std::string_view k) {
    auto* v = o.if_contains(k);
    if (!v) return {};
    if (v->is_string()) return std::string(v->get_string());
    if (v->is_int64()) return std::to_string(v->get_int64());
    if (v->is_uint64()) return std::to_string(v->get_uint64());
    if (v->is_double()) return fmt::format("{}", v->get_double());
    return {};
}
// Doubles are cut towards zero, and strings are read up to the first character that is not part of
// the number ("12x" gives 12). A missing key or unreadable text gives 0, which callers take as
// "not set".
long long int_of(const json::object& o, std::string_view k) {
    auto* v = o.if_contains(k);
    if (!v) return 0;
    if (v->is_int64()) return v->get_int64();
    if (v->is_uint64()) return static_cast<long long>(v->get_uint64());
    if (v->is_double()) return static_cast<long long>(v->get_double());
    if (v->is_string()) try {
            return std::stoll(std::string(v->get_string()));
        } catch (...) {
        }
    return 0;
}
// Malformed text and JSON that is not an object both give an empty object, so readers of progress
// and summary fall back to 0 and empty strings instead of failing.
json::object parse_object(const std::string& s) {
    boost::system::error_code ec;
    auto v = json::parse(s, ec);
    return !ec && v.is_object() ? v.get_object() : json::object{};
}

// The listing's state word for the platform's product state.
std::string listing_state(const std::string& s) {
    // Words without a mapping, such as "审核中" and "已售出", pass through unchanged and become the
    // listing's state as they are.
    if (s == "在售") return "上架中";
    if (s == "审核不通过" || s == "发布失败") return "审核被拒";
    if (s == "已下架") return "已撤下";
    if (s == "下架中") return "待下架";
    return s;
}
// States that say nothing about a review give an empty result, and update_linked stores that over
// the earlier one.
std::string review_result(const std::string& s) {
    if (s == "在售" || s == "已售出") return "审核通过";
    if (s == "审核不通过" || s == "发布失败") return "审核被拒";
    return "";
}
bool sold(const std::string& s) { return s == "已售出"; }
bool on_sale(const std::string& s) { return s == "在售"; }

// Must produce the same form as game_accounts.login_norm, which it is compared with in SQL and in
// check_conflicts: "AbC12" becomes "abc12". The cast to unsigned char is needed because tolower is
// undefined for negative char values, which UTF-8 bytes can be.
std::string normalise_login(std::string_view s) {
    std::string out;
    for (char c : svc::trim(s)) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// A snapshot of the run. Changes to progress or summary here reach the database only through
// ta::set_progress and ta::set_summary.
struct TaskInfo {
    std::string id, tenant_id, code, status, started_by, created_by, created_by_name, store_id;
    json::object progress, summary;
};

// The store comes from the task's subtask row, so a task without a subtask gives nothing, just
// like an unknown id. start_sync puts exactly one store into each task.
std::optional<TaskInfo> task_info(Tx& tx, const std::string& task_id) {
    auto r = tx.query_one(
        "SELECT t.id, t.tenant_id, t.code, t.status, t.started_by, t.created_by, t.created_by_name, s.store_id, "
        "t.progress, t.summary FROM platform_tasks t JOIN platform_subtasks s ON s.task_id = t.id WHERE t.id = ?",
        {task_id});
    if (!r) return std::nullopt;
    // The braces fill the members in the order they are declared, so the column list and the
    // member list of TaskInfo have to change together.
    TaskInfo t{r->str(0), r->str(1), r->str(2), r->str(3), r->str(4), r->str(5), r->str(6), r->str(7)};
    t.progress = parse_object(r->str(8));
    t.summary = parse_object(r->str(9));
    return t;
}

// Written at the start of a run, so a retry counts from zero and readers find each counter
// present. The total is set later, by start_processing.
json::object zero_summary() {
    json::object s;
    for (auto k :
         {"done", "total", "created", "linked", "updated", "unchanged", "duplicate", "ignored", "failed", "images"})
        s[k] = 0;
    return s;
}

// A counter that is missing counts as 0.
void bump(json::object& s, const char* k, long long n = 1) { s[k] = int_of(s, k) + n; }

// ---- reading

void enqueue_read(Tx& tx, const TaskInfo& t, const Store& s, int tab, int page, int tries) {
    // Requests one page. The context comes back with the result and is where on_read_result learns
    // tab, page and attempt, since nothing else records which page was asked for.
    pa::NewWork w;
    w.owner = pa::tenant_owner(t.tenant_id);
    // The store's id doubles as the id of its login on the work queue.
    w.login_id = s.id;
    w.op = "products.list";
    w.platform = s.channel_code;
    w.params = {{"tab", kTabs[tab].key}, {"page", page}, {"pageSize", kPageSize}};
    w.context = {{"storeName", s.title()},
                 {"taskCode", t.code},
                 {"tab", tab},
                 {"page", page},
                 {"tries", tries},
                 {"note", fmt::format("读取「{}」第 {} 页", kTabs[tab].word, page)}};
    w.origin_kind = kOrigin;
    w.origin_id = t.id;
    w.lane_gap_seconds = 0;
    auto id = pa::enqueue(tx, w);
    // Remembers this request as the one the run waits for; on_read_result drops a result with any
    // other work id.
    ta::set_task_work(tx, t.id, id);
}

void start_processing(Tx& tx, const std::string& task_id);
void finish(Tx& tx, const TaskInfo& t, const std::string& status, const std::string& error);

// The refusals of a start (and of a retry, which skips the running check), in order.
long long interval_minutes(Tx& tx);
std::string latest_sync_status(Tx& tx, const std::string& store_id);
void check_can_sync(Tx& tx, const Store& store, bool check_running) {
    const Store* s = &store;
    if (s->channel_code != "pangxie" && s->channel_code != "panzhi") svc::conflict("该平台不支持同步账号");
    if (!s->enabled) svc::conflict("店铺已停用，不能同步");
    if (!s->channel_enabled) svc::conflict("平台已停用，不能同步");
    // Tested before the general login check, which would also refuse "expired" but with the
    // message for a store that never logged in.
    if (s->connection_status == "expired") svc::conflict("店铺登录已失效，请先在登录机重新登录");
    if (s->connection_status != "verified") svc::conflict("店铺未登录，请先在登录机登录");
    if (check_running) {
        auto st = latest_sync_status(tx, s->id);
        if (st == "排队" || st == "执行中") svc::conflict("该店铺正在同步，请在任务中心查看进度");
    }
    // An interval of 0 or less switches the limit off. A store that has never finished a sync, or
    // whose stored time cannot be parsed, passes as well.
    long long minutes = interval_minutes(tx);
    if (minutes > 0 && !s->last_synced_at.empty()) {
        auto last = svc::parse_iso(s->last_synced_at);
        if (last) {
            auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(svc::Clock::now() - *last).count();
            if (elapsed < minutes * 60) {
                // Rounds the remaining seconds up to whole minutes, so the user is never told to
                // wait 0 minutes. With a 30 minute interval and 1750 seconds gone, 50 seconds
                // remain and (50 + 59) / 60 gives 1.
                long long wait = (minutes * 60 - elapsed + 59) / 60;
                svc::conflict(fmt::format("每个店铺 {} 分钟内只能同步一次，请 {} 分钟后再试", minutes, wait));
            }
        }
    }
}

void start(Tx& tx, const std::string& task_id) {
    auto t = task_info(tx, task_id);
    if (!t) return;
    // Clears what an earlier attempt of the same task left behind. Otherwise a retry would process
    // old products next to the new ones, and old unmatched rows would use up the cap.
    tx.exec("DELETE FROM store_sync_products WHERE task_id = ?", {task_id});
    tx.exec("DELETE FROM store_sync_unmatched WHERE task_id = ?", {task_id});
    auto s = find_store(tx, t->tenant_id, t->store_id);
    if (!s) {
        ta::set_task_status(tx, task_id, "失败", "店铺不存在");
        return;
    }
    // A retry or a re-issue meets the same refusals as a start (the task is this run itself).
    check_can_sync(tx, *s, false);
    ta::set_summary(tx, task_id, zero_summary());
    ta::set_progress(tx, task_id,
                     {{"stage", "读取商品列表"}, {"tab", kTabs[0].word}, {"page", 1}, {"pages", 0}, {"fetched", 0}});
    // The status has to be "执行中" by the time the first result arrives, because on_read_result
    // ignores results of a task in any other status.
    ta::set_task_status(tx, task_id, "执行中");
    // First tab, first page, no attempt used yet. From here on each result requests the next page.
    enqueue_read(tx, *t, *s, 0, 1, 0);
}

// Appends one page to the staging table. The caller's seq is advanced, so numbering runs on across
// pages and tabs; process_batch relies on that order.
void stage_products(Tx& tx, const TaskInfo& t, const json::array& items, const std::string& tab_word, long long& seq) {
    for (const auto& v : items) {
        if (!v.is_object()) continue;
        const auto& p = v.get_object();
        std::string platform_game = text_of(p, "gameId");
        // A missing or unreadable price is stored as NULL, not 0, and later shows as an empty
        // price text.
        auto price = svc::Money::parse(text_of(p, "platformPrice"));
        tx.exec(
            "INSERT INTO store_sync_products (task_id, seq, product_id, code, merchant_code, platform_game, game_name, "
            "tab, title, status, price_cents, views, favorites, login, platform_account_type) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            {t.id, ++seq, text_of(p, "productId"), text_of(p, "productCode"), text_of(p, "merchantCode"), platform_game,
             text_of(p, "gameName"), tab_word, text_of(p, "title"), text_of(p, "state"),
             price ? svc::Param(price->cents()) : svc::Param(nullptr), int_of(p, "views"), int_of(p, "favourites"),
             text_of(p, "gameAccount"), text_of(p, "accountType")});
    }
}

// Drives the reading phase: each result stages its page and then asks for the next page, the next
// tab, or the start of processing. Failures either repeat the page, end the run, or go on with
// what was read so far.
void on_read_result(Tx& tx, const pa::WorkResult& r) {
    auto t = task_info(tx, r.origin_id);
    // Drops late results: the run may have ended, or a newer request may have replaced this one.
    // Without the work id check an old result would stage a page twice and start a second chain of
    // reads.
    if (!t || t->status != "执行中" || ta::task_work(tx, t->id) != r.work_id) return;
    // A read cancelled on the queue ends the run as cancelled too, even when nobody asked the task
    // itself to stop.
    if (ta::cancel_requested(tx, t->id) || r.outcome == "cancelled") {
        finish(tx, *t, "已取消", "");
        return;
    }
    auto s = find_store(tx, t->tenant_id, t->store_id);
    if (!s) {
        finish(tx, *t, "失败", "店铺不存在");
        return;
    }
    int tab = static_cast<int>(int_of(r.context, "tab"));
    int page = static_cast<int>(int_of(r.context, "page"));
    int tries = static_cast<int>(int_of(r.context, "tries"));
    long long fetched = int_of(t->progress, "fetched");
    if (r.outcome != "ok") {
        std::string kind = text_of(r.failure, "kind");
        // No retry here, since further reads need a login. The run fails even if pages were
        // already read, and finish discards them.
        if (kind == "session-expired") {
            pa::mark_expired(tx, s->id, text_of(r.failure, "message"));
            finish(tx, *t, "失败", "店铺登录已失效，请重新登录后重试");
            return;
        }
        // The flag may be absent or of another type; anything but a JSON true counts as not
        // retryable.
        bool retryable = r.failure.contains("retryable") && r.failure.at("retryable").is_bool() &&
                         r.failure.at("retryable").get_bool();
        if (retryable && tries < kReadRetries) {
            enqueue_read(tx, *t, *s, tab, page, tries + 1);
            return;
        }
        std::string error =
            fmt::format("读取全部游戏「{}」第 {} 页失败：{}", kTabs[tab].word, page, text_of(r.failure, "message"));
        // With nothing read there is nothing to process, so the run fails. Otherwise the products
        // read so far are still worth processing; the remaining pages and tabs are skipped.
        if (fetched == 0) {
            finish(tx, *t, "失败", error);
            return;
        }
        auto progress = t->progress;
        // start_processing keeps this key in the progress, and process_batch reads it at the end
        // to close the run as "部分失败" with this text.
        progress["readError"] = error;
        ta::set_progress(tx, t->id, progress);
        start_processing(tx, t->id);
        return;
    }
    // An answer that is not an object counts as one empty page, which moves the run on to the next
    // tab.
    const auto* data = r.data.if_object();
    json::array items;
    long long pages = 1;
    if (data) {
        if (auto* i = data->if_contains("items"); i && i->is_array()) items = i->get_array();
        pages = std::max<long long>(1, int_of(*data, "pages"));
    }
    // Continues the numbering from the rows already staged, so that no counter has to be kept in
    // memory between results.
    auto last = tx.query_one("SELECT COALESCE(MAX(seq), 0) FROM store_sync_products WHERE task_id = ?", {t->id});
    long long seq = last ? last->i64(0) : 0;
    stage_products(tx, *t, items, kTabs[tab].word, seq);
    fetched += static_cast<long long>(items.size());
    ta::set_progress(
        tx, t->id,
        {{"stage", "读取商品列表"}, {"tab", kTabs[tab].word}, {"page", page}, {"pages", pages}, {"fetched", fetched}});
    // An empty page ends the tab even if the platform announces more, which keeps a wrong page
    // count from causing endless reads. With 3 pages, page 1 leads to 2 and 2 to 3; page 3 leads
    // to page 1 of the next tab. Attempts start again at 0 for each new page.
    if (page < pages && !items.empty()) {
        enqueue_read(tx, *t, *s, tab, page + 1, 0);
    } else if (tab + 1 < static_cast<int>(std::size(kTabs))) {
        enqueue_read(tx, *t, *s, tab + 1, 1, 0);
    } else {
        start_processing(tx, t->id);
    }
}

// ---- processing

std::mutex g_mu;
// Ids of the runs this process is working on, guarded by g_mu. It keeps the thread from
// start_processing and the resume job from working on one run at the same time; other processes do
// not see it.
std::set<std::string> g_running;

bool process_batch(const std::string& task_id);

// Takes the id by value because it runs on a detached thread that outlives the caller.
void process_loop(std::string task_id) {
    {
        std::lock_guard lk(g_mu);
        // Another loop already has this run. Returning here leaves the entry alone, as the loop
        // that made it also removes it.
        if (!g_running.insert(task_id).second) return;
    }
    try {
        while (process_batch(task_id)) {
        }
    } catch (const std::exception& e) {
        // Only the batch that threw is rolled back. The task stays "执行中" in the processing stage,
        // so the resume job picks it up again from the first unprocessed product.
        std::cerr << "inventory sync " << task_id << ": " << e.what() << "\n";
    }
    std::lock_guard lk(g_mu);
    g_running.erase(task_id);
}

// Switches the run from reading to processing. The existing progress is extended, not replaced, so
// that a read error noted earlier survives to the end of the run.
void start_processing(Tx& tx, const std::string& task_id) {
    auto n = tx.query_one("SELECT COUNT(*) FROM store_sync_products WHERE task_id = ?", {task_id});
    auto t = task_info(tx, task_id);
    auto progress = t ? t->progress : json::object{};
    progress["stage"] = "处理商品";
    progress["done"] = 0;
    progress["total"] = n ? n->i64(0) : 0;
    ta::set_progress(tx, task_id, progress);
    auto summary = t ? t->summary : zero_summary();
    summary["total"] = n ? n->i64(0) : 0;
    ta::set_summary(tx, task_id, summary);
    // No read is awaited any more; with the id cleared, a late result no longer matches and is
    // dropped.
    ta::set_task_work(tx, task_id, "");
    // The thread uses its own transactions, so it may start only once this one is committed.
    // Started earlier, process_batch could still see the reading stage, return false and end the
    // loop at once. Nothing starts if the transaction is rolled back.
    tx.after_commit([task_id] { std::thread(process_loop, task_id).detach(); });
}

// One staged product. platform_game is the platform's own game id; game_id is the local one it
// maps to, empty when there is no mapping.
struct Product {
    long long seq = 0;
    std::string product_id, code, merchant_code, platform_game, game_id, game_name, tab, title, status, login,
        account_type;
    std::optional<long long> price_cents;
    long long views = 0, favorites = 0;
    std::string price_text() const { return price_cents ? amount_text(*price_cents) : std::string(); }
};

// A game's account type (code and name) that a platform's type word maps to, with the platform's label.
struct PlatformType {
    std::string code, name, platform_label;
};

// Shared by the products of one batch. It holds references to process_batch's locals and
// transaction, so it must not outlive the batch. touched collects accounts with an issue raised or
// renewed, for set_organize_types.
struct Context {
    Tx& tx;
    TaskInfo& task;
    Store& store;
    json::object& summary;
    std::set<std::string> touched;
    // Loaded from the table for each batch, so the cap holds for the whole run and across a
    // restart.
    std::size_t unmatched = 0;
    std::map<std::string, std::optional<PlatformType>> platform_types;  // game + platform word
};

// Writes one trail entry per outcome. Only the event "失败" is marked as a failure; ignored and
// duplicate products count as success.
void trail(Context& c, const Product& p, const std::string& event, const std::string& number,
           const std::string& message = {}) {
    pa::TrailEvent e;
    e.kind = "inventory";
    e.tenant_id = c.task.tenant_id;
    e.login_id = c.store.id;
    e.store_name = c.store.title();
    e.platform = c.store.channel_code;
    e.event = event;
    e.message = message;
    e.task_code = c.task.code;
    e.account_number = number;
    e.detail = {{"productId", p.product_id},
                {"code", p.code},
                {"title", p.title},
                {"status", p.status},
                {"price", p.price_text()},
                {"game", p.game_name},
                {"result", event == "失败" ? "failure" : "success"}};
    pa::write_trail(c.tx, std::move(e));
}

// One open issue per dedup key; a resolved one with the same key stays resolved.
void raise_issue(Context& c, const std::string& type, const std::string& account_id, const Product& p,
                 svc::Cells fields, const std::string& key_detail) {
    // The same finding gives the same key on each run, and a different value in key_detail makes a
    // new issue. A product without an account is identified by its own id, with the prefix "p:" to
    // tell it from an account id.
    std::string key =
        fmt::format("{}|{}|{}|{}", type, account_id.empty() ? "p:" + p.product_id : account_id, c.store.id, key_detail);
    auto& tx = c.tx;
    auto open = tx.query_one("SELECT id FROM account_issues WHERE tenant_id = ? AND dedup_key = ? AND status = 'open'",
                             {c.task.tenant_id, key});
    // Already known: only the run, its starter and the time are refreshed. The values recorded
    // when the issue was found stay.
    if (open) {
        tx.exec("UPDATE account_issues SET task_id = ?, started_by = ?, updated_at = ? WHERE id = ?",
                {c.task.id, c.task.started_by, svc::now_iso(), open->str(0)});
    } else {
        // No open issue but a row with this key: it was dealt with before. The early return also
        // leaves the account out of touched.
        if (tx.query_one("SELECT 1 FROM account_issues WHERE tenant_id = ? AND dedup_key = ?", {c.task.tenant_id, key}))
            return;
        // Keeps the product's data as seen now, since the staged row is deleted when the run ends.
        json::object source{{"code", p.code},
                            {"gameAccount", p.login},
                            {"price", p.price_text()},
                            {"title", p.title},
                            {"status", p.status}};
        svc::Cells cells{
            {"tenant_id", c.task.tenant_id},
            {"type", type},
            {"status", "open"},
            {"account_id", account_id},
            {"channel", c.store.channel_code},
            {"channel_name", c.store.channel_name},
            {"store_id", c.store.id},
            {"store_name", c.store.title()},
            {"external_id", p.product_id},
            {"external_code", p.code},
            {"source", json::serialize(source)},
            {"platform_status", p.status},
            {"game_id", p.game_id},
            {"game_name", p.game_name},
            {"platform_price", p.price_text()},
            {"origin", "sync"},
            {"task_id", c.task.id},
            {"started_by", c.task.started_by},
            {"dedup_key", key},
            {"history", json::serialize(json::array{json::object{{"action", "发现"},
                                                                 {"operator", c.task.created_by_name},
                                                                 {"at", svc::now_iso()},
                                                                 {"note", fmt::format("同步账号 {}", c.task.code)}}})}};
        // The columns that depend on the issue type come from the caller and are added to the
        // common ones, so they must not repeat a column listed above.
        for (auto& f : fields) cells.push_back(std::move(f));
        svc::insert_row(tx, "account_issues", std::move(cells));
    }
    if (!account_id.empty()) c.touched.insert(account_id);
}

void keep_unmatched(Context& c, const Product& p) {
    if (c.unmatched >= kUnmatchedMax) return;
    c.tx.exec(
        "INSERT INTO store_sync_unmatched (task_id, seq, product_id, code, merchant_code, game, title, status, price) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {c.task.id, p.seq, p.product_id, p.code, p.merchant_code, p.game_name, p.title, p.status, p.price_text()});
    ++c.unmatched;
}

struct Account {
    std::string id, number, game_id, status, account_status, login_norm, login, account_type;
    std::optional<long long> selling_cents;
};
std::optional<Account> load_account(Tx& tx, const std::string& tenant, const std::string& id) {
    auto r = tx.query_one(
        "SELECT id, number, game_id, status, account_status, login_norm, login_account, selling_cents, account_type "
        "FROM game_accounts WHERE tenant_id = ? AND id = ?",
        {tenant, id});
    if (!r) return std::nullopt;
    // Column 7, the selling price, is left out because it can be NULL. Column 8 therefore fills
    // the last text member, account_type.
    Account a{r->str(0), r->str(1), r->str(2), r->str(3), r->str(4), r->str(5), r->str(6), r->str(8)};
    // An account without a selling price stays without one instead of getting 0, so store_quote
    // can tell the two apart.
    if (!r->null(7)) a.selling_cents = r->i64(7);
    return a;
}

// The account type a platform's type word stands for in a game: the type whose mapping for this
// platform carries the word as value or label; nothing when no mapping names it.
std::optional<PlatformType> type_of_platform_word(Context& c, const std::string& game_id, const std::string& word) {
    // Answers come from the batch's cache when possible, and misses are cached too. The query's
    // order makes the first match the same each time when several mappings carry the word.
    auto key = game_id + '\n' + word;
    if (auto hit = c.platform_types.find(key); hit != c.platform_types.end()) return hit->second;
    std::optional<PlatformType> found;
    for (auto& r :
         c.tx.query("SELECT m.local_key, m.mapped_values, t.name FROM platform_value_mappings m JOIN "
                    "game_account_types t ON t.game_id = m.game_id AND t.code = m.local_key WHERE m.game_id = ? "
                    "AND m.platform = ? AND m.kind = 'accountTypes' ORDER BY m.method, m.local_key",
                    {game_id, c.store.channel_code})) {
        json::value values;
        try {
            values = json::parse(r.str(1));
        } catch (...) {
            // An unreadable mapping is skipped, so it does not make the product fail.
            continue;
        }
        if (!values.is_array()) continue;
        for (auto& v : values.as_array()) {
            if (!v.is_object()) continue;
            auto& o = v.as_object();
            auto text = [&](const char* k) {
                auto* x = o.if_contains(k);
                return x && x->is_string() ? std::string(x->as_string()) : std::string();
            };
            // The label may be empty when the word matched by value; check_conflicts then shows
            // the type's own name.
            if (text("value") == word || text("label") == word) found = PlatformType{r.str(0), r.str(2), text("label")};
            if (found) break;
        }
        if (found) break;
    }
    c.platform_types.emplace(key, found);
    return found;
}

std::string account_type_name(Tx& tx, const std::string& game_id, const std::string& code) {
    auto r = tx.query_one("SELECT name FROM game_account_types WHERE game_id = ? AND code = ?", {game_id, code});
    // Falls back to the code, so an issue still shows a local value when the type no longer
    // exists.
    return r ? r->str(0) : code;
}

// Conflicts between a linked account and its product.
void check_conflicts(Context& c, const Account& a, const Product& p) {
    // Compared in normalised form, so a difference in case is no conflict, while the issue shows
    // both logins as they were written. The key uses the normalised form as well, so another
    // spelling of the same login does not raise a second issue.
    if (!p.login.empty() && normalise_login(p.login) != a.login_norm)
        raise_issue(c, "信息冲突", a.id, p,
                    {{"field", "loginAccount"},
                     {"field_label", "游戏账号"},
                     {"local_value", a.login},
                     {"source_value", p.login}},
                    "loginAccount|" + normalise_login(p.login));
    // Both sides must have a type and the account a game. A platform word without a mapping raises
    // nothing, because there is no local type to compare it with.
    if (!p.account_type.empty() && !a.account_type.empty() && !a.game_id.empty())
        if (auto t = type_of_platform_word(c, a.game_id, p.account_type); t && t->code != a.account_type)
            raise_issue(c, "信息冲突", a.id, p,
                        {{"field", "accountType"},
                         {"field_label", "账号类型"},
                         {"local_value", account_type_name(c.tx, a.game_id, a.account_type)},
                         {"source_value", t->platform_label.empty() ? t->name : t->platform_label}},
                        "accountType|" + t->code);
    // Two cases conflict: sold on the platform while the account is neither "出售中" nor "已售出" here,
    // and on sale there while it is "已售出" or "作废号" here. Sold there and "出售中" here is accepted
    // without an issue.
    bool platform_sold = sold(p.status);
    if ((platform_sold && a.status != "出售中" && a.status != "已售出") ||
        (on_sale(p.status) && (a.status == "已售出" || a.account_status == "作废号"))) {
        // A voided account shows "作废号" as its local value even if it is also sold, since that is
        // the stronger reason against a sale.
        std::string local = a.account_status == "作废号" ? a.account_status : a.status;
        raise_issue(c, "信息冲突", a.id, p,
                    {{"field", "status"}, {"field_label", "状态"}, {"local_value", local}, {"source_value", p.status}},
                    "status|" + p.status);
    }
}

// Several stores of one platform have the account on sale.
void check_multi_store(Context& c, const Account& a, const Product& p) {
    // Runs after this product's listing has been written, so the result already includes its new
    // state. Withdrawn listings and those on other platforms do not count.
    auto rows = c.tx.query(
        "SELECT l.id, l.store_id, l.store_name, l.external_id FROM account_listings l JOIN channel_accounts s ON s.id = "
        "l.store_id WHERE l.tenant_id = ? AND l.account_id = ? AND l.withdrawn_at IS NULL AND l.state = '上架中' AND "
        "s.channel_code = ?",
        {c.task.tenant_id, a.id, c.store.channel_code});
    if (rows.size() < 2) return;
    json::array listings;
    std::string ids;
    for (auto& r : rows) {
        listings.push_back(json::object{
            {"listingId", r.str(0)}, {"storeId", r.str(1)}, {"storeName", r.str(2)}, {"productId", r.str(3)}});
        ids += r.str(1) + ",";
    }
    raise_issue(c, "多店在售", a.id, p, {{"listings", json::serialize(listings)}}, ids);
}

void touch_listing_account(Context& c, const std::string& account_id, long long seq) {
    // Notes the account on the staged row. withdraw_sold finds the accounts sold in this run
    // through it, so a product without this note has no effect on other stores.
    c.tx.exec("UPDATE store_sync_products SET account_id = ? WHERE task_id = ? AND seq = ?",
              {account_id, c.task.id, seq});
}

// (a): the product is already this store's listing.
bool update_linked(Context& c, const Product& p) {
    // Returns true when the product was dealt with here, and decide then stops. If the store has
    // several listings for the product, the newest one is used.
    auto l = c.tx.query_one(
        "SELECT id, account_id, state, review_result, platform_price, platform_views, platform_favorites, "
        "external_code, withdrawn_at, reason FROM account_listings WHERE tenant_id = ? AND store_id = ? AND external_id = ? "
        "ORDER BY created_at DESC LIMIT 1",
        {c.task.tenant_id, c.store.id, p.product_id});
    if (!l) return false;
    auto a = load_account(c.tx, c.task.tenant_id, l->str(1));
    std::string number = a ? a->number : std::string();
    // Withdrawn here but still on sale or sold on the platform: a person has to decide, so the
    // listing is left as it is. The staged row gets no account either, which keeps such a sale
    // from withdrawing the account elsewhere.
    if (!l->null(8) && (on_sale(p.status) || sold(p.status))) {
        raise_issue(c, "撤下后在售", l->str(1), p, {{"withdrawn_at", l->str(8)}, {"withdraw_reason", l->str(9)}},
                    p.product_id + "|" + p.status);
        bump(c.summary, "unchanged");
        trail(c, p, "未变化", number, "本地已撤下，平台仍在售");
        return true;
    }
    std::string state = listing_state(p.status), review = review_result(p.status), price = p.price_text();
    // Compared with the values before the update. An empty product code is no change, because the
    // update below keeps the stored code in that case.
    bool same = state == l->str(2) && review == l->str(3) && price == l->str(4) && p.views == l->i64(5) &&
                p.favorites == l->i64(6) && (p.code.empty() || p.code == l->str(7));
    // Also runs when nothing changed, to move last_synced_at forward.
    c.tx.exec(
        "UPDATE account_listings SET state = ?, review_result = ?, platform_price = ?, platform_views = ?, "
        "platform_favorites = ?, external_code = CASE WHEN ? = '' THEN external_code ELSE ? END, last_synced_at = ? "
        "WHERE id = ?",
        {state, review, price, p.views, p.favorites, p.code, p.code, svc::now_iso(), l->str(0)});
    bump(c.summary, same ? "unchanged" : "updated");
    trail(c, p, same ? "未变化" : "更新", number);
    // The listing is updated even if its account cannot be loaded; only the comparisons and the
    // note for withdraw_sold need the account.
    if (a) {
        check_conflicts(c, *a, p);
        check_multi_store(c, *a, p);
        touch_listing_account(c, a->id, p.seq);
    }
    return true;
}

void link_new(Context& c, const Account& a, const Product& p, const std::string& basis) {
    auto& tx = c.tx;
    // Another product of this store already holds the account: a duplicate.
    if (tx.query_one("SELECT 1 FROM account_listings WHERE tenant_id = ? AND store_id = ? AND account_id = ? AND "
                     "external_id <> '' AND withdrawn_at IS NULL",
                     {c.task.tenant_id, c.store.id, a.id})) {
        bump(c.summary, "duplicate");
        trail(c, p, "重复", a.number, "历史商品");
        return;
    }
    // The price this store should list at, from its distribution settings and the account's
    // selling price. Without a quote the listing price stays empty.
    auto quote = store_quote(c.store.distribution, a.selling_cents);
    const std::string now = svc::now_iso();
    tx.exec(
        "INSERT INTO account_listings (id, tenant_id, account_id, channel_id, channel_name, store_name, store_id, "
        "external_id, external_code, state, review_result, platform_price, listing_price, platform_views, "
        "platform_favorites, last_synced_at, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {svc::new_id(), c.task.tenant_id, a.id, c.store.channel_code, c.store.channel_name, c.store.title(), c.store.id,
         p.product_id, p.code, listing_state(p.status), review_result(p.status), p.price_text(),
         quote ? amount_text(*quote) : std::string(), p.views, p.favorites, now, now});
    std::string note = fmt::format("平台同步关联 {}·{} 商品 {}", c.store.channel_name, c.store.title(), p.code);
    // Gives the account a history entry for the new link, with the way it was matched as the
    // reason.
    tx.exec(
        "INSERT INTO account_changes (id, tenant_id, account_id, field, label, before_value, after_value, source, "
        "reason, operator_id, operator_name, created_at) VALUES (?, ?, ?, 'listings', '店铺上架', '', ?, '交易平台同步', ?, ?, ?, ?)",
        {svc::new_id(), c.task.tenant_id, a.id, note, basis, c.task.started_by, c.task.created_by_name, now});
    tx.exec("UPDATE game_accounts SET version = version + 1, updated_at = ? WHERE id = ?", {svc::now_iso(), a.id});
    bump(c.summary, "linked");
    trail(c, p, "新关联", a.number, basis);
    // Has to follow the insert: check_multi_store reads the listings from the table and would
    // otherwise miss the new one.
    check_conflicts(c, a, p);
    check_multi_store(c, a, p);
    touch_listing_account(c, a.id, p.seq);
}

void decide(Context& c, const Product& p) {
    // Looks for the product's place in a fixed order and stops at the first answer: this store's
    // listing, another store's listing, then an account to link. Matching accounts first could
    // link a product again that already has a listing.
    auto& tx = c.tx;
    const auto& tenant = c.task.tenant_id;
    if (!p.product_id.empty()) {
        if (update_linked(c, p)) return;
        // (b) a product of another store of the tenant.
        bool elsewhere = false;
        // (id is read too, so that the planner takes the (tenant, product) index rather than a covering scan)
        for (auto& r : tx.query("SELECT id, store_id FROM account_listings WHERE tenant_id = ? AND external_id = ?",
                                {tenant, p.product_id}))
            elsewhere = elsewhere || (!r.str(1).empty() && r.str(1) != c.store.id);
        // The product belongs to another store's listing, so it is only noted. Listings without a
        // store id do not count as another store.
        if (elsewhere) {
            bump(c.summary, "ignored");
            trail(c, p, "其他店铺", "");
            return;
        }
    }
    // (c) merchant code = account number; (d) game login within the game.
    std::optional<Account> by_code;
    bool code_other_game = false;
    if (!p.merchant_code.empty())
        if (auto r = tx.query_one("SELECT id FROM game_accounts WHERE tenant_id = ? AND number = ?",
                                  {tenant, p.merchant_code})) {
            by_code = load_account(tx, tenant, r->str(0));
            // The code names an account of a different game, which later blocks automatic linking.
            // A product whose game has no mapping cannot contradict the code.
            if (by_code && !p.game_id.empty() && by_code->game_id != p.game_id) code_other_game = true;
        }
    std::vector<std::string> by_login;
    // A login identifies an account only within a game, so both are needed. Voided and sold
    // accounts are left out here, but the merchant code match above does not exclude them.
    if (!p.game_id.empty() && !p.login.empty())
        for (auto& r :
             tx.query("SELECT id FROM game_accounts WHERE tenant_id = ? AND game_id = ? AND login_norm = ? AND "
                      "account_status <> '作废号' AND status <> '已售出' LIMIT 5",
                      {tenant, p.game_id, normalise_login(p.login)}))
            by_login.push_back(r.str(0));
    // A set, so an account found by both code and login counts once.
    std::set<std::string> candidates;
    if (by_code) candidates.insert(by_code->id);
    for (auto& id : by_login) candidates.insert(id);
    if (candidates.empty()) {
        bump(c.summary, "ignored");
        trail(c, p, "未匹配", "");
        keep_unmatched(c, p);
        return;
    }
    // Links only when there is no doubt. Code and login both giving A leave one candidate and
    // link; code giving A and login giving B leave two and raise an issue. A code from another
    // game raises one even with a single candidate.
    bool agree = !code_other_game && candidates.size() == 1 && by_login.size() <= 1;
    if (!agree) {
        json::array list;
        for (const auto& id : candidates) {
            std::string basis = by_code && by_code->id == id ? "商家编码" : "游戏账号";
            list.push_back(json::object{{"accountId", id}, {"basis", basis}});
        }
        // Raised without an account, so the key is built from the product id and there is one
        // issue per product and store.
        raise_issue(c, "待关联", "", p,
                    {{"candidates", json::serialize(list)},
                     {"basis", by_code ? "商家编码" : "游戏账号"},
                     {"reason", code_other_game ? "商家编码对应的账号属于其他游戏" : "有多个候选账号"}},
                    "candidates");
        bump(c.summary, "ignored");
        trail(c, p, "未匹配", "", "待关联");
        keep_unmatched(c, p);
        return;
    }
    // The merchant code takes precedence as the basis. Without it the single candidate came from
    // the login query in this same transaction, so loading it finds a row.
    auto a = by_code ? *by_code : *load_account(tx, tenant, *candidates.begin());
    link_new(c, a, p, by_code ? "商家编码" : "游戏账号");
}

// Rebuilds the list of issue types on each account from its open issues instead of adding to it,
// so types whose issues are closed drop out. Without open issues an empty array is stored.
void set_organize_types(Tx& tx, const std::string& tenant, const std::set<std::string>& accounts) {
    for (const auto& id : accounts) {
        json::array types;
        // The duplicate group the account belongs to counts too (keyed by game and login).
        for (auto& r :
             tx.query("SELECT DISTINCT x.type FROM account_issues x WHERE x.tenant_id = ? AND x.status = "
                      "'open' AND (x.account_id = ? OR x.group_key = (SELECT a.game_id || '|' || a.login_norm "
                      "FROM game_accounts a WHERE a.id = ? AND a.account_status <> '作废号')) ORDER BY x.type",
                      {tenant, id, id}))
            types.emplace_back(r.str(0));
        tx.exec("UPDATE game_accounts SET organize_types = ? WHERE tenant_id = ? AND id = ?",
                {json::serialize(types), tenant, id});
    }
}

bool process_batch(const std::string& task_id) {
    // One batch in one write transaction; true means there may be more. Results, counters and
    // processed flags are committed together, so after a crash the batch is repeated as a whole.
    return svc::app().db->write([&](Tx& tx) {
        auto t = task_info(tx, task_id);
        // Read afresh for each batch, because the run may have ended since the last one.
        if (!t || t->status != "执行中" || text_of(t->progress, "stage") != "处理商品") return false;
        if (ta::cancel_requested(tx, task_id)) {
            finish(tx, *t, "已取消", "");
            return false;
        }
        auto store = find_store(tx, t->tenant_id, t->store_id);
        if (!store) {
            finish(tx, *t, "失败", "店铺不存在");
            return false;
        }
        // The column holding the platform's game id depends on the platform and is one of two
        // fixed names, never input. The left join keeps products of unmapped games, with an empty
        // game_id.
        auto rows = tx.query(
            "SELECT p.seq, p.product_id, p.code, p.merchant_code, p.platform_game, COALESCE(g.game_id, ''), "
            "p.game_name, p.tab, p.title, p.status, p.price_cents, p.views, p.favorites, p.login, "
            "p.platform_account_type FROM store_sync_products p LEFT JOIN platform_games g ON " +
                std::string(store->channel_code == "panzhi" ? "g.panzhi_game_id" : "g.platform_game_id") +
                " = p.platform_game AND g.game_id <> '' WHERE p.task_id = ? AND p.processed = 0 ORDER BY p.seq LIMIT ?",
            {task_id, kBatch});
        // Nothing left to process. A run that staged no products at all ends here too, as "成功"
        // unless a read error was noted.
        if (rows.empty()) {
            auto read_error = text_of(t->progress, "readError");
            bool failed = int_of(t->summary, "failed") > 0;
            finish(tx, *t, failed || !read_error.empty() ? "部分失败" : "成功", read_error);
            return false;
        }
        auto unmatched = tx.query_one("SELECT COUNT(*) FROM store_sync_unmatched WHERE task_id = ?", {task_id});
        // Counts go straight into t->summary through the reference and are saved once after the
        // loop.
        Context c{tx, *t, *store, t->summary};
        c.unmatched = unmatched ? static_cast<std::size_t>(unmatched->i64(0)) : 0;
        long long last = 0;
        for (auto& r : rows) {
            Product p;
            p.seq = r.i64(0);
            p.product_id = r.str(1);
            p.code = r.str(2);
            p.merchant_code = r.str(3);
            p.platform_game = r.str(4);
            p.game_id = r.str(5);
            p.game_name = r.str(6);
            p.tab = r.str(7);
            p.title = r.str(8);
            p.status = r.str(9);
            if (!r.null(10)) p.price_cents = r.i64(10);
            p.views = r.i64(11);
            p.favorites = r.i64(12);
            p.login = r.str(13);
            p.account_type = r.str(14);
            last = p.seq;
            // Each product in its own savepoint: a product that fails leaves nothing half written.
            tx.exec("SAVEPOINT sync_product", {});
            try {
                // Thrown inside the try, so the product is counted and noted as failed like any
                // other error.
                if (p.product_id.empty()) throw std::runtime_error("商品缺少编号");
                decide(c, p);
                tx.exec("RELEASE SAVEPOINT sync_product", {});
            } catch (const std::exception& e) {
                // Rolling back to a savepoint does not remove it, so it is released as well. The
                // counter and the trail entry come afterwards, as a trail row written before the
                // rollback would be undone with the rest.
                tx.exec("ROLLBACK TO SAVEPOINT sync_product", {});
                tx.exec("RELEASE SAVEPOINT sync_product", {});
                bump(c.summary, "failed");
                trail(c, p, "失败", "", e.what());
            }
            // Counts failed products too, so done reaches the total even when some products fail.
            bump(c.summary, "done");
        }
        // Rows are taken in seq order, so everything up to the last one has been handled. Failed
        // products are flagged as well and are not tried again in this run.
        tx.exec("UPDATE store_sync_products SET processed = 1 WHERE task_id = ? AND seq <= ? AND processed = 0",
                {task_id, last});
        // After the loop, so an account with several issues is rebuilt once and from the batch's
        // final state.
        set_organize_types(tx, t->tenant_id, c.touched);
        ta::set_summary(tx, task_id, c.summary);
        auto progress = t->progress;
        progress["done"] = int_of(c.summary, "done");
        ta::set_progress(tx, task_id, progress);
        return true;
    });
}

// Accounts sold on the platform leave the other stores: listings with a
// product get a "下架" item (one task per run), those without are withdrawn.
void withdraw_sold(Tx& tx, const TaskInfo& t) {
    // The accounts sold here first (few), then their live listings on the other stores.
    std::vector<svc::Row> rows;
    // Needs the staged rows and their account ids, so it has to run before finish deletes them.
    for (auto& sold :
         tx.query("SELECT DISTINCT account_id FROM store_sync_products WHERE task_id = ? AND account_id <> '' "
                  "AND status = '已售出'",
                  {t.id}))
        for (auto& r :
             tx.query("SELECT id, account_id, store_id, external_id FROM account_listings WHERE tenant_id = ? "
                      "AND account_id = ? AND withdrawn_at IS NULL AND unlinked_at IS NULL",
                      {t.tenant_id, sold.str(0)}))
            if (r.str(2) != t.store_id) rows.push_back(r);
    const std::string reason = "同步账号：平台已卖出";
    ta::NewTask task;
    task.tenant_id = t.tenant_id;
    task.type = "下架";
    task.created_by = t.created_by;
    task.created_by_name = t.created_by_name;
    task.started_by = t.started_by;
    // Store id to position in task.stores. A position stays valid while the vector grows, which a
    // pointer would not. The first store gets 0, the second 1, and later listings of the first go
    // back to 0.
    std::map<std::string, std::size_t> by_store;
    std::set<std::string> seen;
    for (auto& r : rows) {
        if (!seen.insert(r.str(0)).second) continue;
        // There is no product on the platform to take down, so closing the listing here is enough.
        if (r.str(3).empty()) {
            tx.exec("UPDATE account_listings SET withdrawn_at = ?, reason = ?, state = '已撤下' WHERE id = ?",
                    {svc::now_iso(), reason, r.str(0)});
            continue;
        }
        auto [it, fresh] = by_store.emplace(r.str(2), task.stores.size());
        if (fresh) task.stores.push_back({r.str(2), {}});
        task.stores[it->second].items.push_back({r.str(1), r.str(0), ta::kModeDelist, reason, false});
    }
    // Without an item to take down, no task is created.
    if (!task.stores.empty()) ta::create_task(tx, task);
}

void finish(Tx& tx, const TaskInfo& t, const std::string& status, const std::string& error) {
    // Failed and cancelled runs neither withdraw anything nor set the sync time, so the waiting
    // interval does not hold up another attempt. A partly failed run does both.
    if (status == "成功" || status == "部分失败") {
        withdraw_sold(tx, t);
        tx.exec("UPDATE channel_accounts SET last_synced_at = ? WHERE id = ?", {svc::now_iso(), t.store_id});
    }
    // After withdraw_sold, which reads these rows. The unmatched rows stay for reading after the
    // run and are cleared when the same task starts again.
    tx.exec("DELETE FROM store_sync_products WHERE task_id = ?", {t.id});
    ta::set_task_work(tx, t.id, "");
    ta::set_task_status(tx, t.id, status, error);
}

void cancel(Tx& tx, const std::string& task_id) {
    // Reading: the queued page is cancelled and the run ends now; processing
    // stops between two batches (process_batch sees the request).
    auto t = task_info(tx, task_id);
    if (!t || text_of(t->progress, "stage") == "处理商品") return;
    // The work id has to be read before finish, which clears it.
    if (auto w = ta::task_work(tx, task_id); !w.empty()) pa::cancel(tx, w);
    finish(tx, *t, "已取消", "");
}

// ---- routes

long long interval_minutes(Tx& tx) { return svc::sync_interval_minutes(tx); }

// Looks at the newest sync task of the store. Empty means it never had one, which check_can_sync
// treats as not running.
std::string latest_sync_status(Tx& tx, const std::string& store_id) {
    auto r = tx.query_one(
        "SELECT t.status FROM platform_tasks t JOIN platform_subtasks s ON s.task_id = t.id WHERE s.store_id = ? AND "
        "t.type = ? ORDER BY t.created_seq DESC LIMIT 1",
        {store_id, kType});
    return r ? r->str(0) : std::string();
}

Reply list_sync_stores(Ctx& c) {
    auto& tx = c.tx();
    json::array items;
    for (const auto& s : list_stores(tx, c.tenant())) {
        // The same two platforms that check_can_sync accepts; a change to one has to be made in
        // the other.
        if (s.channel_code != "pangxie" && s.channel_code != "panzhi") continue;
        auto o = *store_json(tx, c.tenant(), s.id);
        o["syncStatus"] = latest_sync_status(tx, s.id);
        items.push_back(std::move(o));
    }
    return json::object{{"items", std::move(items)}};
}

Reply start_sync(Ctx& c) {
    auto& tx = c.tx();
    auto s = find_store(tx, c.tenant(), c.param("id"));
    // Relies on svc::not_found not returning, since s is dereferenced right after.
    if (!s) svc::not_found("店铺不存在");
    check_can_sync(tx, *s, true);
    const auto& who = c.identity();
    ta::NewTask t;
    t.tenant_id = c.tenant();
    t.type = kType;
    t.created_by = who.actor_id;
    t.created_by_name = who.display_name;
    t.started_by = who.actor_id;
    // A store with no items: the products are not known until the platform has been read.
    t.stores.push_back({s->id, {}});
    auto created = ta::create_task(tx, t);
    c.oplog(fmt::format("同步账号 {}（{}）", s->title(), s->channel_name));
    return json::object{{"id", created.id}, {"code", created.code}};
}

}  // namespace

void register_sync(svc::Area& a) {
    ta::register_task_runner(kType, {start, cancel});
    pa::on_result(kOrigin, on_read_result);
    // Progress messages of single reads are ignored; the task's progress is set from the finished
    // pages instead.
    pa::on_progress(kOrigin, [](Tx&, const std::string&, const std::string&, const json::value&) {});
    a.get("/account-sync/stores", list_sync_stores).perm("platforms.sync").tenant();
    a.post("/account-sync/stores/{id}/sync", start_sync).perm("platforms.sync").tenant();
    // A run whose processing lost its thread (restart, another instance) goes on.
    a.job("stores.sync-resume", std::chrono::seconds(30), [](svc::Database& db) {
        auto ids = db.read([](Tx& tx) {
            std::vector<std::string> out;
            for (auto& r :
                 tx.query(std::string("SELECT id, progress FROM platform_tasks WHERE type = ? AND status = '执行中' "
                                      "AND tenant_id NOT IN (") +
                              svc::kTenantsAtRestSql + ")",
                          {kType}))
                if (text_of(parse_object(r.str(1)), "stage") == "处理商品") out.push_back(r.str(0));
            return out;
        });
        // Runs on the job itself, one run after the other. For a run that already has a loop in
        // this process the call returns at once.
        for (auto& id : ids) process_loop(id);
    });
}

}  // namespace orv::stores
