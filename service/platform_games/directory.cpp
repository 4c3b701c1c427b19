// The 螃蟹 game directory and the 盼之 game list: daily and on-demand syncs
// through the platform login machine, the entries' status machine
// (disabled -> enabled -> adapted), name matching, and the intake rule for the
// games that "enable" created.
#include "agents/channel.hpp"
#include "agents/presence.hpp"
#include "catalog/catalog.hpp"
#include "channels/channels.hpp"
#include "core/rows.hpp"
#include "platform_games/platform_games.hpp"
#include "platforms/logins.hpp"
#include "platforms/platforms.hpp"
#include "platforms/work.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

namespace orv::platform_games {

namespace pa = platforms_area;
using svc::bad_request;
using svc::Col;
using svc::Ctx;
using svc::Reply;
using svc::Tx;

namespace {

// Texts that end up in front of the operator: the two warnings are joined into the directory row's
// warning, kGone goes into an entry's error, and the remaining three either refuse a sync or
// become the directory row's error.
constexpr const char* kPersonalWarning = "个人身份的同步账号读不到商家开通状态与导入模板";
constexpr const char* kPartialWarning = "部分目录页读取失败，本次只更新了已读到的游戏";
constexpr const char* kGone = "螃蟹目录中已没有该游戏";
constexpr const char* kNoAccount = "请先在「交易平台」设置螃蟹同步账号";
constexpr const char* kNotSignedIn = "螃蟹同步账号未登录，请在平台登录机登录";
constexpr const char* kExpired = "螃蟹同步账号登录已失效，请在平台登录机重新登录";
constexpr int kPageSize = 100;

// Makes a text sort behave numerically. An ID of 1 to 20 digits is left-padded with zeros to 20
// characters, so "9" sorts before "10", where the bare strings would compare the other way round.
// Anything else gets a "~" prefix, which in byte order comes after the digits and puts such IDs
// last.
std::string sort_key(const std::string& platform_id) {
    bool digits = !platform_id.empty() && platform_id.size() <= 20 &&
                  std::all_of(platform_id.begin(), platform_id.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits) return std::string(20 - platform_id.size(), '0') + platform_id;
    return "~" + platform_id;
}

// Empty parts are skipped without leaving a separator, so callers can pass an unset warning
// straight in: {"", "a", "b"} gives "a；b" with "；" as the separator.
std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (auto& p : parts) {
        if (p.empty()) continue;
        if (!out.empty()) out += sep;
        out += p;
    }
    return out;
}

// One column list serves both the SELECT text (list()) and the conversion of a row (to_json),
// which keeps positions and fields in step. The JSON fields are read back in camel case, such as
// batchImport for batch_import. batch_import is optional because null means the platform did not
// tell.
const svc::Columns kEntry{{"id"},
                          {"name"},
                          {"icon_url"},
                          {"platform_game_id"},
                          {"opened", Col::boolean},
                          {"batch_import", Col::opt_integer},
                          {"template_url"},
                          {"template_updated_at"},
                          {"panzhi_game_id"},
                          {"panzhi_game_name"},
                          {"status"},
                          {"game_id"},
                          {"created_game", Col::boolean},
                          {"error"}};

// One row of platform_sync_state, keyed by kind: "directory" or "panzhi-list". Both kinds share
// the columns, but the page progress, totals and warnings are written on the directory row. There,
// games holds the number of directory pages reported by the last page that was read, not a number
// of games.
struct SyncRow {
    std::string run_id;
    bool running = false, daily = false, partial = false;
    long long count = 0, opened = 0, games = 0, failed = 0;
    std::string checked_at, error, warning, run_warning, last_daily;
};

// Creates the row on first use, so reading can write and needs a transaction that allows it. A
// fresh row is returned as the defaults: not running, zero counts, empty texts.
SyncRow read_state(Tx& tx, const std::string& kind) {
    SyncRow s;
    auto r = tx.query_one(
        "SELECT run_id, running, daily, partial, count, opened, games, failed, checked_at, error, warning, "
        "run_warning, last_daily FROM platform_sync_state WHERE kind = ?",
        {kind});
    if (!r) {
        tx.exec("INSERT INTO platform_sync_state (kind, updated_at) VALUES (?, ?)", {kind, svc::now_iso()});
        return s;
    }
    s.run_id = r->str(0);
    s.running = r->boolean(1);
    s.daily = r->boolean(2);
    s.partial = r->boolean(3);
    s.count = r->i64(4);
    s.opened = r->i64(5);
    s.games = r->i64(6);
    s.failed = r->i64(7);
    s.checked_at = r->str(8);
    s.error = r->str(9);
    s.warning = r->str(10);
    s.run_warning = r->str(11);
    s.last_daily = r->str(12);
    return s;
}

// Changes the given columns and leaves the others as they were, which is how old totals survive
// while a new sync runs. The keys of cells go into the SQL text unescaped, so they must be column
// names fixed in code; the values are bound.
void write_state(Tx& tx, const std::string& kind, const svc::Cells& cells) {
    // An UPDATE on a missing row would change nothing and lose the state without an error.
    read_state(tx, kind);  // the row exists
    std::string sets;
    std::vector<svc::Param> params;
    for (auto& [k, v] : cells) {
        sets += k + " = ?, ";
        params.push_back(v);
    }
    // updated_at closes the SET list, so the trailing comma after each cell is valid even when
    // cells is empty. The parameters follow the same order: cells, time, then kind.
    sets += "updated_at = ?";
    params.emplace_back(svc::now_iso());
    params.emplace_back(kind);
    tx.exec("UPDATE platform_sync_state SET " + sets + " WHERE kind = ?", params);
}

// False as well when there is no 螃蟹 sync account at all.
bool personal_account(Tx& tx) {
    auto r = tx.query_one("SELECT account_type FROM sync_accounts WHERE channel_code = 'pangxie'");
    return r && r->str(0) == "personal";
}

// ---- the sync's work

void enqueue_page(Tx& tx, const std::string& run_id, int page) {
    pa::NewWork w;
    w.owner = pa::kPlatformOwner;
    // The account is looked up again for each page, so a page is queued under the account that is
    // set at that moment.
    w.login_id = channels::sync_account_id(tx, "pangxie");
    w.op = "catalog.directory";
    w.platform = "pangxie";
    w.params = {{"page", page}, {"pageSize", kPageSize}};
    w.context = {{"note", "螃蟹游戏目录"}};
    w.origin_kind = kOriginDirectory;
    // The result handler gets its place in the sync back from this text alone: run "abc", page 3
    // becomes "abc:3". Changing the format means changing the split in on_directory_result too.
    w.origin_id = run_id + ":" + std::to_string(page);
    w.lane_gap_seconds = 0;
    pa::enqueue(tx, w);
}

// Starts a directory sync; the refusal text when it cannot run.
std::optional<std::string> start_directory(Tx& tx, bool daily) {
    std::string login = channels::sync_account_id(tx, "pangxie");
    if (login.empty()) return std::string(kNoAccount);
    if (!sync_signed_in(tx, "pangxie")) return std::string(kNotSignedIn);
    // A new run ID cuts off answers that belong to earlier runs, and last_seen_run later tells
    // which entries this run has read.
    std::string run = svc::new_id();
    // Progress fields are reset here, while count, opened, checked_at, error and warning keep the
    // previous sync's values until this one ends. The account type is judged now for the warning,
    // but again on each page for the merge.
    write_state(tx, "directory",
                {{"run_id", run},
                 {"running", true},
                 {"daily", daily},
                 {"partial", false},
                 {"games", 0LL},
                 {"run_warning", std::string(personal_account(tx) ? kPersonalWarning : "")}});
    // Just the first page is queued, since the number of pages is unknown until it answers. Each
    // result then queues the next page or ends the run, so one run has one page under way at a
    // time.
    enqueue_page(tx, run, 1);
    return std::nullopt;
}

// One directory page merged by 螃蟹 ID in a few statements: the page goes to
// the staging table, existing entries are updated from it and new ones
// inserted (a personal account keeps the last known `opened`; new entries false).
void merge_page(Tx& tx, const json::array& items, const std::string& run, bool personal) {
    // A directory item after cleaning. An unset opened means "not known from this account" and is
    // different from 0: the update keeps the stored value for it.
    struct Incoming {
        std::string pid, name, icon, template_url, template_date;
        std::optional<long long> opened, batch;
    };
    std::vector<Incoming> rows;
    std::set<std::string> seen;
    for (auto& v : items) {
        if (!v.is_object()) continue;
        auto& it = v.get_object();
        // Takes a string or a signed integer, so gameId 123 and "123" give the same ID. A missing,
        // null or otherwise typed value becomes empty.
        auto text = [&](const char* k) -> std::string {
            auto* x = it.if_contains(k);
            if (!x || x->is_null()) return {};
            if (x->is_string()) return std::string(x->get_string());
            if (x->is_int64()) return std::to_string(x->get_int64());
            return {};
        };
        // Keeps "missing or not a boolean" apart from false, which lets batch_import be stored as
        // null.
        auto flag = [&](const char* k) -> std::optional<long long> {
            auto* x = it.if_contains(k);
            if (!x || !x->is_bool()) return std::nullopt;
            return x->get_bool() ? 1 : 0;
        };
        Incoming r;
        r.pid = text("gameId");
        // Without an ID there is nothing to merge by. For a repeated ID the first item wins; the
        // update's subselects rely on one staged row per ID and run.
        if (r.pid.empty() || !seen.insert(r.pid).second) continue;
        r.name = svc::trim(text("name"));
        // An entry always has a name to show and match by; the ID stands in when the platform
        // sends a blank one.
        if (r.name.empty()) r.name = r.pid;
        r.icon = web_address(text("icon"));
        // For a personal account these four stay unset or empty. For the others a missing opened
        // counts as not opened, while a missing batchImport stays unknown.
        if (!personal) {
            r.opened = flag("opened").value_or(0);
            r.batch = flag("batchImport");
            r.template_url = web_address(text("templateUrl"));
            r.template_date = text("templateDate");
        }
        rows.push_back(std::move(r));
    }
    if (rows.empty()) return;
    // Removes rows staged earlier under this run, so that they cannot be merged together with this
    // page.
    tx.exec("DELETE FROM platform_games_incoming WHERE run_id = ?", {run});
    // Limits the size of a statement: 50 rows of ten values are 500 parameters. A page of 100
    // items takes two inserts, one of 120 would take three (50, 50, 20).
    constexpr std::size_t kChunk = 50;
    for (std::size_t i = 0; i < rows.size(); i += kChunk) {
        std::string sql =
            "INSERT INTO platform_games_incoming (run_id, platform_game_id, name, icon_url, opened, batch_import, "
            "template_url, template_updated_at, new_id, sort_key) VALUES ";
        std::vector<svc::Param> params;
        for (std::size_t k = i; k < std::min(rows.size(), i + kChunk); ++k) {
            auto& r = rows[k];
            sql += k == i ? "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)" : ", (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
            // The order must match the column list above. Every row gets a new_id in advance,
            // though it is used only if the game turns out to be new; this lets the later INSERT
            // ... SELECT run without a round trip per entry.
            for (svc::Param p : {svc::Param(run), svc::Param(r.pid), svc::Param(r.name), svc::Param(r.icon),
                                 svc::Param(r.opened), svc::Param(r.batch), svc::Param(r.template_url),
                                 svc::Param(r.template_date), svc::Param(svc::new_id()), svc::Param(sort_key(r.pid))})
                params.push_back(std::move(p));
        }
        tx.exec(sql, params);
    }
    std::string now = svc::now_iso();
    // A lookup of one staged column for the entry being updated. Each use brings its own
    // placeholder for the run ID.
    const char* pick =
        "(SELECT i.{} FROM platform_games_incoming i WHERE i.run_id = ? AND i.platform_game_id = "
        "platform_games.platform_game_id)";
    auto col = [&](const char* c) { return fmt::format(fmt::runtime(pick), c); };
    // Parameters in order: six run IDs for the six lookups, the run for last_seen_run, the time,
    // and the run for the filter. Only opened falls back to the stored value; the other columns
    // take what was staged, even null or empty. Clearing error lifts the "gone" mark from a game
    // that is listed again. Status, game link and sort_key are not touched.
    tx.exec("UPDATE platform_games SET name = " + col("name") + ", icon_url = " + col("icon_url") +
                ", opened = COALESCE(" + col("opened") + ", opened), batch_import = " + col("batch_import") +
                ", template_url = " + col("template_url") + ", template_updated_at = " + col("template_updated_at") +
                ", last_seen_run = ?, error = '', updated_at = ? WHERE platform_game_id IN (SELECT platform_game_id "
                "FROM platform_games_incoming WHERE run_id = ?)",
            {run, run, run, run, run, run, run, now, run});
    // Adds the IDs that have no entry yet. They start as disabled with rank 2, and an unknown
    // opened becomes 0 because there is no earlier value to keep. sort_key is set here and not in
    // the update, since it depends on the ID alone.
    tx.exec(
        "INSERT INTO platform_games (id, platform_game_id, name, icon_url, opened, batch_import, template_url, "
        "template_updated_at, last_seen_run, sort_key, status, status_rank, created_at, updated_at) SELECT i.new_id, "
        "i.platform_game_id, i.name, i.icon_url, COALESCE(i.opened, 0), i.batch_import, i.template_url, "
        "i.template_updated_at, ?, i.sort_key, 'disabled', 2, ?, ? FROM platform_games_incoming i WHERE i.run_id = ? "
        "AND NOT EXISTS (SELECT 1 FROM platform_games p WHERE p.platform_game_id = i.platform_game_id)",
        {run, now, now, run});
    tx.exec("DELETE FROM platform_games_incoming WHERE run_id = ?", {run});
}

void start_panzhi_list(Tx& tx, const std::string& run) {
    pa::NewWork w;
    w.owner = pa::kPlatformOwner;
    // An empty login is passed on when no 盼之 account is signed in, so a missing account does not
    // stop the list from being requested.
    w.login_id = sync_signed_in(tx, "panzhi") ? channels::sync_account_id(tx, "panzhi") : std::string();
    w.op = "catalog.games";
    w.platform = "panzhi";
    w.context = {{"note", "盼之游戏列表"}};
    w.origin_kind = kOriginPanzhiList;
    // The list carries the directory run's ID and its own state row, so a late answer from an
    // earlier run is recognised and dropped.
    w.origin_id = run;
    w.lane_gap_seconds = 0;
    write_state(tx, "panzhi-list", {{"run_id", run}, {"running", true}});
    pa::enqueue(tx, w);
}

// The directory part ended: the summary, then the 盼之 list (unless it failed).
void finish_directory(Tx& tx, const SyncRow& s, const std::string& error) {
    // A failed run keeps the totals, checked_at and warning of the last one that finished. The 盼之
    // list, whose result normally starts the daily configuration round, is not requested on this
    // path, so the round has to be started here.
    if (!error.empty()) {
        write_state(tx, "directory", {{"running", false}, {"error", error}});
        if (s.daily) start_config_round(tx);
        return;
    }
    // Entries not seen in this run are marked gone and no longer opened, but not deleted. This
    // holds only for a full read: after a failed page, the games on it also carry an older
    // last_seen_run and would be marked gone although they are still listed.
    if (!s.partial)
        tx.exec("UPDATE platform_games SET error = ?, opened = 0, updated_at = ? WHERE last_seen_run <> ?",
                {std::string(kGone), svc::now_iso(), s.run_id});
    // Counts what this run has read, not the whole table. SUM over no rows is null, which is why
    // it is tested below and stored as 0.
    auto counts = tx.query_one(
        "SELECT COUNT(*), SUM(CASE WHEN opened = 1 THEN 1 ELSE 0 END) FROM platform_games WHERE last_seen_run = ?",
        {s.run_id});
    // The personal-account warning was fixed when the run started; the partial one is known only
    // now. With neither, the joined text is empty and clears the old warning.
    std::vector<std::string> warnings{s.run_warning};
    if (s.partial) warnings.emplace_back(kPartialWarning);
    write_state(tx, "directory",
                {{"running", false},
                 {"count", counts->i64(0)},
                 {"opened", counts->null(1) ? 0LL : counts->i64(1)},
                 {"checked_at", svc::now_iso()},
                 {"error", std::string()},
                 {"warning", joined(warnings, "；")}});
    start_panzhi_list(tx, s.run_id);
}

// Drives the run page by page. A read page is merged and leads to the next page or the end. A
// later page that fails is skipped and the run goes on as partial. A cancelled job, an expired
// login or a failed first page ends the run with an error.
void on_directory_result(Tx& tx, const pa::WorkResult& r) {
    auto s = read_state(tx, "directory");
    // Splits at the last colon, because the page number is what follows it: "abc:3" gives run
    // "abc" and page 3.
    auto colon = r.origin_id.rfind(':');
    if (colon == std::string::npos) return;
    std::string run = r.origin_id.substr(0, colon);
    int page = std::atoi(r.origin_id.c_str() + colon + 1);
    if (!s.running || run != s.run_id) return;  // an outdated run
    if (r.outcome == "ok") {
        bool personal = personal_account(tx);
        // An answer that does not state its page count is taken as the last page, so the run ends
        // after it.
        long long pages = 1;
        if (auto* d = r.data.if_object()) {
            if (auto* items = d->if_contains("items"); items && items->is_array())
                merge_page(tx, items->get_array(), run, personal);
            if (auto* p = d->if_contains("pages"); p && p->is_int64()) pages = p->get_int64();
        }
        // Saved because a failing page brings no page count with it; the handler then relies on
        // the number from the last page that was read.
        write_state(tx, "directory", {{"games", pages}});
        if (page < pages) return enqueue_page(tx, run, page + 1);
        return finish_directory(tx, s, {});
    }
    std::string kind = r.failure.contains("kind") ? std::string(r.failure.at("kind").as_string()) : std::string();
    std::string message =
        r.failure.contains("message") ? std::string(r.failure.at("message").as_string()) : std::string("同步失败");
    // Cancellation and an expired login stop the run at any page. Queuing further pages would go
    // against the cancellation or use the same expired login.
    if (r.outcome == "cancelled") return finish_directory(tx, s, "同步已取消");
    if (kind == "session-expired") return finish_directory(tx, s, kExpired);
    // Without page 1 nothing is merged and the number of pages is unknown, so there is nothing to
    // continue with.
    if (page <= 1) return finish_directory(tx, s, message);
    // Set on the copy for a finish within this call, and in the table for the results of later
    // pages, which read the state anew.
    s.partial = true;
    write_state(tx, "directory", {{"partial", true}});
    // s.games comes from the last page that was read. If page 3 of 5 fails, page 4 is queued; if
    // page 5 fails, the run ends as partial.
    if (page < s.games) return enqueue_page(tx, run, page + 1);
    finish_directory(tx, s, {});
}

void on_panzhi_list_result(Tx& tx, const pa::WorkResult& r) {
    auto s = read_state(tx, "panzhi-list");
    // Also drops an answer that arrives after the sync was ended by other means, such as removal
    // of the account.
    if (!s.running || r.origin_id != s.run_id) return;
    auto dir = read_state(tx, "directory");
    // An "ok" answer that is not an array takes the failure branch and leaves the stored list as
    // it was.
    if (r.outcome == "ok" && r.data.is_array()) {
        std::string now = svc::now_iso();
        // The list is replaced as a whole within the transaction, so games that 盼之 no longer has
        // disappear. An empty array therefore empties the table.
        tx.exec("DELETE FROM panzhi_games");
        std::map<std::string, std::string> names;
        for (auto& g : r.data.get_array()) {
            if (!g.is_object()) continue;
            auto& o = g.get_object();
            std::string id;
            if (auto* v = o.if_contains("id"))
                id = v->is_string()  ? std::string(v->get_string())
                     : v->is_int64() ? std::to_string(v->get_int64())
                                     : std::string();
            std::string name =
                o.contains("name") && o.at("name").is_string() ? std::string(o.at("name").as_string()) : std::string();
            // The first item with an ID wins. One without a name is still stored, with an empty
            // name and the key derived from it.
            if (id.empty() || names.count(id)) continue;
            names[id] = name;
            // name_key is computed once here, so panzhi_matches can compare names without
            // normalising the whole list on each request.
            tx.exec("INSERT INTO panzhi_games (id, name, name_key, synced_at) VALUES (?, ?, ?, ?)",
                    {id, name, name_key(name), now});
        }
        // Entries hold a copy of the 盼之 name, which is brought up to date here. If the linked ID
        // is no longer listed, the name becomes empty but the link itself stays.
        for (auto& row :
             tx.query("SELECT id, panzhi_game_id, panzhi_game_name FROM platform_games WHERE panzhi_game_id <> ''")) {
            auto it = names.find(row.str(1));
            std::string name = it == names.end() ? std::string() : it->second;
            if (name != row.str(2))
                tx.exec("UPDATE platform_games SET panzhi_game_name = ? WHERE id = ?", {name, row.str(0)});
        }
        write_state(tx, "panzhi-list", {{"running", false}, {"checked_at", now}, {"error", std::string()}});
    } else {
        std::string message = r.failure.contains("message") ? std::string(r.failure.at("message").as_string())
                                                            : std::string("同步已取消");
        write_state(tx, "panzhi-list", {{"running", false}, {"error", message}});
        // The failure is repeated as a directory warning because answers show the directory row's
        // texts, not those of the 盼之 row. It is appended to dir.warning, so the warnings that
        // finish_directory stored are kept.
        write_state(tx, "directory", {{"warning", joined({dir.warning, "盼之游戏列表同步失败：" + message}, "；")}});
    }
    // The configuration round follows a daily sync whether or not the list could be read. The
    // daily flag is on the directory row, so a sync started by hand does not lead to a round.
    if (dir.daily) start_config_round(tx);
}

// A deleted sync account ends the syncs that waited for it.
void on_sync_account_removed(Tx& tx, const std::string& channel) {
    if (channel == "pangxie") {
        auto s = read_state(tx, "directory");
        // Clearing running is enough to end the sync: a page result that still comes in is ignored
        // by on_directory_result.
        if (s.running) write_state(tx, "directory", {{"running", false}, {"error", std::string("同步账号已删除")}});
    }
    auto p = read_state(tx, "panzhi-list");
    if (channel == "panzhi" && p.running) {
        // the list is read anonymously instead
        auto dir = read_state(tx, "directory");
        write_state(tx, "panzhi-list", {{"running", false}, {"error", std::string("同步账号已删除")}});
        write_state(tx, "directory",
                    {{"warning", joined({dir.warning, std::string("盼之游戏列表同步失败：同步账号已删除")}, "；")}});
    }
}

// ---- answers

struct Summary {
    bool syncing = false, queued = false;
    json::object obj;
};

// The answer's sync part from what the caller already read.
Summary summary_of(Tx& tx, const SyncRow& d, bool panzhi_running, long long enabled, long long adapted) {
    // The directory and the 盼之 list count as one sync. If either is running while the platform
    // agent is offline, it shows as queued and not as syncing. The agent is asked about only when
    // something is running.
    bool running = d.running || panzhi_running;
    bool queued = running && !platform_agent_online(tx);
    Summary s;
    s.syncing = running && !queued;
    s.queued = queued;
    s.obj["syncing"] = s.syncing;
    s.obj["sync"] = json::object{{"pangxie", json::object{{"count", d.count},
                                                          {"opened", d.opened},
                                                          {"checkedAt", d.checked_at},
                                                          {"error", d.error},
                                                          {"warning", d.warning}}}};
    s.obj["counts"] = json::object{{"enabled", enabled}, {"adapted", adapted}};
    return s;
}

Summary summary(Tx& tx) {
    auto d = read_state(tx, "directory");
    auto p = read_state(tx, "panzhi-list");
    // GROUP BY returns no row for a status without entries, so both counts must start at 0.
    long long enabled = 0, adapted = 0;
    for (auto& r :
         tx.query("SELECT status, COUNT(*) FROM platform_games WHERE status IN ('enabled', 'adapted') GROUP BY status"))
        (r.str(0) == "enabled" ? enabled : adapted) = r.i64(1);
    return summary_of(tx, d, p.running, enabled, adapted);
}

// Catalogue games by their same-name key.
std::map<std::string, std::pair<std::string, std::string>> games_by_name(Tx& tx) {
    std::map<std::string, std::pair<std::string, std::string>> out;
    // emplace keeps the first game for a key, so of several games with the same key the oldest
    // wins. enable_entry searches in the same order, so the game suggested in the list is the one
    // that enabling would link.
    for (auto& r : tx.query("SELECT id, name FROM games ORDER BY created_at, id"))
        out.emplace(same_name_key(r.str(1)), std::make_pair(r.str(0), r.str(1)));
    return out;
}

// Expects the entry as to_json made it: the stored game link, and batchImport still an integer or
// null. A disabled or unlinked entry gets zeros and no configs.
json::object readiness(Tx& tx, const json::object& e) {
    std::string game_id(e.at("gameId").as_string());
    long long types = 0, servers = 0, attributes = 0;
    json::array configs;
    if (!game_id.empty() && e.at("status").as_string() != "disabled") {
        types = tx.query_one("SELECT COUNT(*) FROM game_account_types WHERE game_id = ? AND enabled = 1", {game_id})
                    ->i64(0);
        servers = tx.query_one("SELECT COUNT(*) FROM game_servers WHERE game_id = ? AND enabled = 1 AND selectable = 1",
                               {game_id})
                      ->i64(0);
        attributes =
            tx.query_one("SELECT COUNT(*) FROM attribute_definitions WHERE game_id = ? AND enabled = 1", {game_id})
                ->i64(0);
        // Both null and 0 count as no batch import here; the difference matters only in the
        // answer.
        bool batch = e.at("batchImport").is_int64() && e.at("batchImport").as_int64() == 1;
        configs = ready_configs(tx, game_id, batch, std::string(e.at("templateUrl").as_string()),
                                std::string(e.at("panzhiGameId").as_string()));
    }
    return {{"accountTypes", types}, {"servers", servers}, {"attributes", attributes}, {"configs", std::move(configs)}};
}

json::object entry_json(Tx& tx, const svc::Row& r,
                        const std::map<std::string, std::pair<std::string, std::string>>& names) {
    auto e = kEntry.to_json(r);
    // batchImport: true, false or null
    json::value batch = nullptr;
    // null stays null in the answer, so "unknown" can be told from "no".
    if (e.at("batchImport").is_int64()) batch = e.at("batchImport").as_int64() == 1;
    std::string game_id(e.at("gameId").as_string());
    std::string game_name;
    if (!game_id.empty()) {
        // A linked entry shows its own game, even if another one now matches by name.
        if (auto g = tx.query_one("SELECT name FROM games WHERE id = ?", {game_id})) game_name = g->str(0);
    } else if (auto it = names.find(same_name_key(std::string(e.at("name").as_string()))); it != names.end()) {
        // No link is stored yet: the answer shows the catalogue game with the same name as a
        // suggestion. Nothing is written.
        game_id = it->second.first;
        game_name = it->second.second;
    }
    // Must come before the assignments below. Afterwards batchImport is a boolean and would no
    // longer pass the integer test in readiness, and gameId may be a mere suggestion by name.
    auto ready = readiness(tx, e);
    e["batchImport"] = batch;
    e["gameId"] = game_id;
    e["gameName"] = game_name;
    e["readiness"] = std::move(ready);
    // Used for the intake rule inside the service and not part of the answer.
    e.erase("createdGame");
    return e;
}

// The actions build their answer with this after updating, so it reflects what they just wrote in
// the same transaction.
json::object entry_by_id(Tx& tx, const std::string& id) {
    auto r = tx.query_one("SELECT " + kEntry.list() + " FROM platform_games WHERE id = ?", {id});
    if (!r) svc::not_found("目录中没有该游戏");
    return entry_json(tx, *r, games_by_name(tx));
}

Reply list_entries(Ctx& c) {
    auto& tx = c.tx();
    auto p = c.paging(100);
    // A condition that is true for all rows, so that each filter can simply append its own AND.
    std::string where = "1 = 1";
    std::vector<svc::Param> params;
    if (auto k = c.query("keyword"); k && !svc::trim(*k).empty()) {
        auto pattern = svc::like_contains(svc::trim(*k));
        where += " AND (name LIKE ? ESCAPE '\\' OR platform_game_id LIKE ? ESCAPE '\\')";
        params.emplace_back(pattern);
        params.emplace_back(pattern);
    }
    if (auto st = c.query("status"); st && !st->empty()) {
        // Accepts the stored codes and the Chinese labels, and maps both to the code in the table:
        // "待适配" and "enabled" filter alike.
        static const std::map<std::string, std::string> kStatus{{"disabled", "disabled"}, {"enabled", "enabled"},
                                                                {"adapted", "adapted"},   {"未启用", "disabled"},
                                                                {"待适配", "enabled"},    {"已适配", "adapted"}};
        auto it = kStatus.find(*st);
        if (it == kStatus.end()) bad_request("状态取值无效");
        where += " AND status = ?";
        params.emplace_back(it->second);
    }
    // An absent or empty value means no filter. "false" also finds rows where the column is null,
    // so batchImport=0 includes entries whose support is unknown. column goes into the SQL as is
    // and must be a fixed name.
    auto flag = [&](const char* key, const char* column) {
        auto v = c.query(key);
        if (!v || v->empty()) return;
        if (*v == "1" || *v == "true")
            where += std::string(" AND ") + column + " = 1";
        else if (*v == "0" || *v == "false")
            where += std::string(" AND (") + column + " = 0 OR " + column + " IS NULL)";
        else
            bad_request("筛选条件取值无效");
    };
    flag("opened", "opened");
    flag("batchImport", "batch_import");
    // The page's total, the status counts and the sync state in one round trip.
    auto head = tx.query_one(
        "SELECT (SELECT COUNT(*) FROM platform_games WHERE " + where +
            "), (SELECT COUNT(*) FROM platform_games WHERE status = 'enabled'), (SELECT COUNT(*) FROM platform_games "
            "WHERE status = 'adapted'), d.running, d.count, d.opened, d.checked_at, d.error, d.warning, (SELECT "
            "running FROM platform_sync_state WHERE kind = 'panzhi-list') FROM platform_sync_state d WHERE d.kind = "
            "'directory'",
        params);
    long long total = 0, enabled = 0, adapted = 0;
    bool panzhi_running = false;
    SyncRow d;
    if (head) {
        total = head->i64(0);
        enabled = head->i64(1);
        adapted = head->i64(2);
        d.running = head->boolean(3);
        d.count = head->i64(4);
        d.opened = head->i64(5);
        d.checked_at = head->str(6);
        d.error = head->str(7);
        d.warning = head->str(8);
        // The subselect is null when the 盼之 list has no state row yet; that counts as not running.
        panzhi_running = !head->null(9) && head->boolean(9);
    } else {
        // before the first sync: no state row yet
        total = tx.query_one("SELECT COUNT(*) FROM platform_games WHERE " + where, params)->i64(0);
    }
    // Added only after the count query, which uses the same where and parameters but has no
    // placeholders for limit and offset.
    params.emplace_back(p.limit());
    params.emplace_back(p.offset());
    // status_rank puts enabled entries (0) first, as they still wait for adapting, then adapted
    // (1), then disabled (2). Within a rank opened games lead, and sort_key orders them by numeric
    // ID.
    auto rows = tx.query("SELECT " + kEntry.list() + " FROM platform_games WHERE " + where +
                             " ORDER BY status_rank, opened DESC, sort_key LIMIT ? OFFSET ?",
                         params);
    std::map<std::string, std::pair<std::string, std::string>> names;
    if (!rows.empty()) names = games_by_name(tx);
    json::array items;
    for (auto& r : rows) items.push_back(entry_json(tx, r, names));
    json::object out = summary_of(tx, d, panzhi_running, enabled, adapted).obj;
    out["items"] = std::move(items);
    out["total"] = total;
    return out;
}

Reply sync_directory(Ctx& c) {
    auto& tx = c.tx();
    auto d = read_state(tx, "directory");
    auto p = read_state(tx, "panzhi-list");
    // A second request during either part starts nothing and gets the current state, so two runs
    // cannot overlap.
    if (d.running || p.running) {
        c.unchanged();
    } else {
        if (auto refusal = start_directory(tx, false)) svc::conflict(*refusal);
        c.oplog("同步螃蟹游戏目录");
    }
    // Read after the start, so the answer already shows the new run as syncing or queued.
    auto s = summary(tx);
    json::object out = std::move(s.obj);
    out["queued"] = s.queued;
    return out;
}

// ---- actions

struct PanzhiBody {
    std::optional<std::string> panzhiGameId;
    static svc::Rules body_rules() { return {{"panzhiGameId", {.label = "盼之游戏 ID", .max_chars = 32}}}; }
};
BOOST_DESCRIBE_STRUCT(PanzhiBody, (), (panzhiGameId))

std::string panzhi_id_of(Ctx& c) {
    auto b = c.read<PanzhiBody>();
    // A missing field and an empty string both mean "no 盼之 game"; the digit test below lets the
    // empty string pass.
    std::string id = b.panzhiGameId.value_or("");
    if (!std::all_of(id.begin(), id.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
        bad_request("盼之游戏 ID 只能是数字");
    return id;
}

// Returns an empty name for an ID that is not in the stored list. Such a link is accepted all the
// same, and a later list sync fills in the name if the ID turns up.
std::string panzhi_name(Tx& tx, const std::string& id) {
    if (id.empty()) return {};
    auto r = tx.query_one("SELECT name FROM panzhi_games WHERE id = ?", {id});
    return r ? r->str(0) : std::string();
}

struct EntryRow {
    std::string id, name, status, icon, game_id;
};

EntryRow load_entry(Tx& tx, const std::string& id) {
    auto r = tx.query_one("SELECT id, name, status, icon_url, game_id FROM platform_games WHERE id = ?", {id});
    if (!r) svc::not_found("目录中没有该游戏");
    return {r->str(0), r->str(1), r->str(2), r->str(3), r->str(4)};
}

void refuse_locked(Tx& tx) {
    if (catalog::catalog_locked(tx)) svc::conflict("游戏目录已锁定，不能修改", "CATALOG_LOCKED");
}

// Moves an entry from disabled to enabled and ties it to a catalogue game: an existing one with
// the same name key if there is one, otherwise a new one. The lock is checked before anything is
// written.
Reply enable_entry(Ctx& c) {
    auto& tx = c.tx();
    std::string pz = panzhi_id_of(c);
    auto e = load_entry(tx, c.param("id"));
    if (e.status != "disabled") svc::conflict("当前状态不能启用");
    refuse_locked(tx);
    std::string game_id;
    bool created = false;
    std::string key = same_name_key(e.name);
    // Oldest first, the same choice as games_by_name makes for the list.
    for (auto& r : tx.query("SELECT id, name FROM games ORDER BY created_at, id"))
        if (same_name_key(r.str(1)) == key) {
            game_id = r.str(0);
            break;
        }
    if (game_id.empty()) {
        game_id = catalog::create_game(tx, {.name = e.name, .icon_url = web_address(e.icon), .enabled = true});
        // Remembered on the entry because only games made here stay closed for intake until they
        // are adapted. A game that existed before is not held back by this rule.
        created = true;
    }
    // status_rank repeats the status as a number for sorting, so the two must be changed together.
    svc::update_row(tx, "platform_games", {{"id", e.id}},
                    {{"status", std::string("enabled")},
                     {"status_rank", 0LL},
                     {"game_id", game_id},
                     {"created_game", created},
                     {"panzhi_game_id", pz},
                     {"panzhi_game_name", panzhi_name(tx, pz)}},
                    "目录中没有该游戏");
    catalog::bump_catalog_version(tx);
    c.oplog(fmt::format("启用螃蟹游戏「{}」", e.name));
    return entry_by_id(tx, e.id);
}

Reply relink_panzhi(Ctx& c) {
    auto& tx = c.tx();
    std::string pz = panzhi_id_of(c);
    auto e = load_entry(tx, c.param("id"));
    // A disabled entry gets its 盼之 link while being enabled. Once past that, the link can be
    // changed in either status, and an empty ID removes it.
    if (e.status == "disabled") svc::conflict("请先启用该游戏");
    refuse_locked(tx);
    svc::update_row(tx, "platform_games", {{"id", e.id}},
                    {{"panzhi_game_id", pz}, {"panzhi_game_name", panzhi_name(tx, pz)}}, "目录中没有该游戏");
    c.oplog(fmt::format("修改「{}」的盼之游戏 {}", e.name, pz.empty() ? "（无）" : pz));
    return entry_by_id(tx, e.id);
}

Reply adapt_entry(Ctx& c) {
    auto& tx = c.tx();
    auto e = load_entry(tx, c.param("id"));
    if (e.status != "enabled") svc::conflict("当前状态不能标记已适配");
    refuse_locked(tx);
    // Uses the same readiness figures that the list shows, so the check and the display cannot
    // differ.
    auto entry = entry_by_id(tx, e.id);
    auto& ready = entry.at("readiness").as_object();
    // All gaps are gathered first, so the refusal names everything that is still to be done. The
    // number of attributes is shown in readiness but is not a condition here.
    std::vector<std::string> missing;
    if (ready.at("accountTypes").as_int64() == 0) missing.emplace_back("没有启用的账号类型");
    if (ready.at("configs").as_array().empty()) missing.emplace_back("没有导入或发布配置，请先同步配置");
    // No servers is a gap only if the game's snapshots list servers; a game without any can still
    // be adapted.
    if (ready.at("servers").as_int64() == 0 && snapshots_list_servers(tx, e.game_id))
        missing.emplace_back("没有可录号的区服");
    if (!missing.empty()) svc::conflict("「" + e.name + "」还不能标记已适配：" + joined(missing, "；"), "NOT_READY");
    svc::update_row(tx, "platform_games", {{"id", e.id}}, {{"status", std::string("adapted")}, {"status_rank", 1LL}},
                    "目录中没有该游戏");
    catalog::bump_catalog_version(tx);  // the game opens for intake
    c.oplog(fmt::format("标记已适配「{}」", e.name));
    return entry_by_id(tx, e.id);
}

// Suggests 盼之 games for an entry by comparing normalised names: equal keys, one key within the
// other, or a small edit distance. It changes no link; the choice goes through enable or relink.
Reply panzhi_matches(Ctx& c) {
    auto& tx = c.tx();
    auto e = load_entry(tx, c.param("id"));
    std::string key = name_key(e.name);
    struct Match {
        std::string id, name;
        bool exact;
        std::size_t distance;
    };
    std::vector<Match> found;
    for (auto& r : tx.query("SELECT id, name, name_key FROM panzhi_games")) {
        std::string k = r.str(2);
        // An empty key is found inside any string and would make every game a match.
        if (k.empty() || key.empty()) continue;
        if (k == key) {
            found.push_back({r.str(0), r.str(1), true, 0});
            continue;
        }
        bool contains = k.find(key) != std::string::npos || key.find(k) != std::string::npos;
        std::size_t d = edit_distance(k, key);
        // The edit distance counts only when both names have at least four characters. Two names
        // of two characters are at most two replacements apart, so without this limit unrelated
        // short names would match. Containment has no such limit.
        if (contains || (char_count(key) >= 4 && char_count(k) >= 4 && d <= 2))
            found.push_back({r.str(0), r.str(1), false, d});
    }
    // Exact matches first, then the closest. Name and ID settle ties, so the order does not depend
    // on the order of the rows.
    std::sort(found.begin(), found.end(), [](const Match& a, const Match& b) {
        if (a.exact != b.exact) return a.exact;
        if (a.distance != b.distance) return a.distance < b.distance;
        if (a.name != b.name) return a.name < b.name;
        return a.id < b.id;
    });
    // Cut after sorting, so the ten that remain are the best ones.
    if (found.size() > 10) found.resize(10);
    json::array items;
    for (auto& m : found) items.push_back(json::object{{"id", m.id}, {"name", m.name}, {"exact", m.exact}});
    // checked_at is set only by a successful list read. This lets the caller tell "no match" from
    // "the list has not been read yet".
    bool ready = !read_state(tx, "panzhi-list").checked_at.empty();
    return json::object{{"items", std::move(items)}, {"ready", ready}};
}

// The daily sync: once per business day from 04:00 Asia/Shanghai.
void daily_job(svc::Database& db) {
    auto now = svc::Clock::now();
    std::string day = svc::business_day(now);
    auto start = svc::business_day_start(day);
    if (!start || now < *start + std::chrono::hours(4)) return;
    db.write([&](Tx& tx) {
        auto s = read_state(tx, "directory");
        // Test and mark happen in one write transaction, so the job, which runs every minute,
        // starts at most one daily sync per business day.
        if (s.last_daily == day) return;
        // Marked before the outcome is known: if another sync is running or the start is refused,
        // the daily sync is not tried again that day.
        write_state(tx, "directory", {{"last_daily", day}});
        if (s.running || read_state(tx, "panzhi-list").running) return;
        if (auto refusal = start_directory(tx, true)) {
            // Nobody waits for an answer from the job, so the refusal is stored as the directory's
            // error. No page result will follow to start the configuration round, so it is started
            // here.
            write_state(tx, "directory", {{"error", *refusal}});
            start_config_round(tx);
        }
    });
}

}  // namespace

// Having an account is not enough: its login must exist and be in the state "verified".
bool sync_signed_in(Tx& tx, const std::string& platform) {
    std::string id = channels::sync_account_id(tx, platform);
    if (id.empty()) return false;
    auto l = pa::read_login(tx, id);
    return l && l->state == "verified";
}

// No known status counts as offline.
bool platform_agent_online(Tx& tx) {
    auto a = agents::agent_status(tx, agents::Owner::platform_owner());
    return a && a->at("online").as_bool();
}

// Several entries can point to one game, because enabling links by name. The oldest that is not
// disabled speaks for the game.
std::optional<Entry> entry_of_game(Tx& tx, const std::string& game_id) {
    auto r = tx.query_one(
        "SELECT id, platform_game_id, name, status, game_id, panzhi_game_id, created_game FROM platform_games "
        "WHERE game_id = ? AND status <> 'disabled' ORDER BY created_at LIMIT 1",
        {game_id});
    if (!r) return std::nullopt;
    return Entry{r->str(0), r->str(1), r->str(2), r->str(3), r->str(4), r->str(5), r->boolean(6)};
}

// Connects the pieces: the routes, the daily job, and the handlers by which finished work returns
// here. The origin kinds must be those set in enqueue_page and start_panzhi_list, or the syncs
// would never move on.
void register_directory(svc::Area& a) {
    a.get("/saas/platform-games", list_entries).perm("platform.catalog.view").platform();
    a.post("/saas/platform-games/actions/sync", sync_directory).perm("platform.catalog.manage").platform();
    a.get("/saas/platform-games/{id}/panzhi-matches", panzhi_matches).perm("platform.catalog.view").platform();
    a.post("/saas/platform-games/{id}/actions/enable", enable_entry).perm("platform.catalog.manage").platform();
    a.post("/saas/platform-games/{id}/actions/panzhi", relink_panzhi).perm("platform.catalog.manage").platform();
    a.post("/saas/platform-games/{id}/actions/adapt", adapt_entry).perm("platform.catalog.manage").platform();
    a.job("platform-games.daily", std::chrono::seconds(60), daily_job);
    pa::on_result(kOriginDirectory, on_directory_result);
    pa::on_result(kOriginPanzhiList, on_panzhi_list_result);
    channels::sync_account_removed_hooks().push_back(on_sync_account_removed);
    // Tells the catalogue which games are not yet open for intake: those created by enabling whose
    // entry is still "enabled". Once the entry becomes adapted, its game drops out of this query.
    catalog::set_closed_games_reader([](Tx& tx) {
        std::vector<std::string> out;
        for (auto& r : tx.query(
                 "SELECT game_id FROM platform_games WHERE created_game = 1 AND status = 'enabled' AND game_id <> ''"))
            out.push_back(r.str(0));
        return out;
    });
}

}  // namespace orv::platform_games
