// Slow SQL and slow requests: the lists, the handling status, the retest that can
// never change data, and the deletion of records that cannot be retested.
#include "logs/logs.hpp"
#include "logs/query.hpp"

#include "core/internal.hpp"
#include "core/contract.gen.hpp"
#include "core/util.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include <cctype>
#include <chrono>
#include <future>
#include <mutex>
#include <set>

namespace orv::logs {

namespace {

using orv::contract::kLogResult;

// Describes one of the two record families, so that each handler below is written once and takes
// the Kind as a parameter. The table and column names are concatenated straight into SQL text, so
// they must stay constants and never come from a request.
struct Kind {
    std::string path;  // "slow-sql" | "slow-requests"
    std::string table;
    std::string name;  // in the operation log's texts: "慢 SQL " | "慢接口" (a Latin word is followed by a space)
    std::string keyword_column;
    // Selects the column layout in columns_of and item_of, the threshold in threshold_of and the
    // way retest runs the record again.
    bool sql;
    // Derived from the path: "slow-sql" gives "platform.slow-sql.view" here and
    // "platform.slow-sql.manage" below, so renaming a path also changes its permission keys.
    std::string view_key() const { return "platform." + path + ".view"; }
    std::string manage_key() const { return "platform." + path + ".manage"; }
};

const Kind kSql{"slow-sql", "slow_sql", "慢 SQL ", "sql_template", true};
const Kind kRequests{"slow-requests", "slow_requests", "慢接口", "path", false};

std::vector<std::string> words(const auto& list) { return contract::strings(list); }

// Both kinds get the same filters except for the keyword, which searches sql_template for SQL and
// path for requests. The from and to filters name no column of their own.
ListSpec spec_of(const Kind& k) {
    return ListSpec{
        .name = k.path,
        .table = k.table,
        .filters = {{"keyword", "关键词", FilterKind::contains, {k.keyword_column}},
                    {"handlingStatus",
                     "处理状态",
                     FilterKind::one_of,
                     {"handling_status"},
                     words(contract::kSlowLogHandlingStatus)},
                    {"minDurationMs", "最小耗时", FilterKind::at_least, {"duration_ms"}},
                    {"result", "结果", FilterKind::one_of, {"result"}, words(kLogResult)},
                    {"from", "开始时间", FilterKind::from, {}},
                    {"to", "结束时间", FilterKind::to, {}}},
    };
}

// Reads the row by position, so the indexes here must change together with the list in columns_of.
// Positions 0 to 5 are common to both kinds; from 6 on, SQL has one column and requests have
// three.
json::object item_of(const Kind& k, const Row& r) {
    // id, created_at, duration_ms, result, handling_status, last_test, then the kind's own columns
    json::object o{{"id", r.str(0)}, {"createdAt", r.str(1)}};
    if (k.sql) {
        o["sql"] = r.str(6);
    } else {
        o["method"] = r.str(6);
        o["path"] = r.str(7);
        o["status"] = r.i64(8);
    }
    o["durationMs"] = r.num(2);
    o["result"] = r.str(3);
    o["handlingStatus"] = r.str(4);
    // last_test holds the JSON text written by retest. A record without one, or with text that
    // does not parse to an object, is listed without lastTest instead of failing the whole page.
    if (auto t = r.str(5); !t.empty()) {
        boost::system::error_code ec;
        auto v = json::parse(t, ec);
        if (!ec && v.is_object()) o["lastTest"] = v;
    }
    return o;
}

// The column order is a contract with item_of and retest, which address sql_template or method as
// column 6 and path as column 7.
std::string columns_of(const Kind& k) {
    return std::string("id, created_at, duration_ms, result, handling_status, last_test, ") +
           (k.sql ? "sql_template" : "method, path, status");
}

// The limit in milliseconds. The list shows it and a retest is judged by it, so both follow the
// current configuration and not the value in force when the record was made.
double threshold_of(const Kind& k) { return k.sql ? svc::app().cfg.slow_sql_ms : svc::app().cfg.slow_request_ms; }

// The page and the total are built from the same spec and query, which keeps the count in step
// with the filters applied to the rows.
Reply list_slow(Ctx& c, const Kind& k) {
    auto spec = spec_of(k);
    auto q = read_query(c, spec);
    auto rows = read_page(c, spec, q, columns_of(k));
    json::array items;
    for (const auto& r : rows) items.push_back(item_of(k, r));
    auto out = svc::paged(std::move(items), count_rows(c.tx(), spec, q));
    out["enabled"] = true;  // both back-ends time every statement
    out["thresholdMs"] = threshold_of(k);
    out["retentionHours"] = svc::app().cfg.log_retention_hours;
    out["dropped"] = dropped_of(c.tx(), k.path);
    return out;
}

// Reads through db.read instead of the request's transaction c.tx(). The id is bound as a
// parameter; an id that matches nothing gives an empty optional, which retest turns into "not
// found".
std::optional<Row> find_record(svc::Database& db, const Kind& k, const std::string& id) {
    return db.read(
        [&](Tx& tx) { return tx.query_one("SELECT " + columns_of(k) + " FROM " + k.table + " WHERE id = ?", {id}); });
}

// Lets a user switch a record between pending and processed. The third state, unsupported, cannot
// be set here: only retest writes it, and delete_record depends on it.
Reply set_status(Ctx& c, const Kind& k) {
    c.require(k.view_key());
    const auto& body = c.body();
    const auto* v = body.if_contains("status");
    // A missing or non-string status becomes an empty string, which the comparison further down
    // then rejects with the same message as a wrong word.
    std::string status = v && v->is_string() ? std::string(v->as_string()) : std::string();
    for (const auto& [key, _] : body)
        if (key != "status") svc::bad_request("处理状态只能是 pending 或 processed");
    if (status != "pending" && status != "processed") svc::bad_request("处理状态只能是 pending 或 processed");
    std::string id = c.param("id");
    // The number of updated rows doubles as the existence check, so no separate SELECT is needed.
    if (c.tx().exec("UPDATE " + k.table + " SET handling_status = ? WHERE id = ?", {status, id}) == 0)
        svc::not_found("记录不存在");
    c.oplog(fmt::format("标记{}记录 {} 为{}", k.name, id, status == "processed" ? "已处理" : "待处理"));
    return Reply::no_content();
}

// Removes a record only while its handling status is unsupported. The status is read first so that
// an unknown id and a record in another state get different answers.
Reply delete_record(Ctx& c, const Kind& k) {
    c.require(k.view_key());
    std::string id = c.param("id");
    auto r = c.tx().query_one("SELECT handling_status FROM " + k.table + " WHERE id = ?", {id});
    if (!r) svc::not_found("记录不存在");
    if (r->str(0) != "unsupported") svc::conflict("只能删除无法复测的记录");
    c.tx().exec("DELETE FROM " + k.table + " WHERE id = ?", {id});
    c.oplog(fmt::format("删除{}记录 {}", k.name, id));
    return Reply::no_content();
}

// ------------------------------------------------------------------ retest

struct Outcome {
    // The run functions also use "ok" as an interim value for a completed run; retest_sql replaces
    // it with passed or slow before the outcome leaves.
    std::string result;  // passed | slow | failed | unsupported
    double ms = 0;
    std::string message, basis;
};

// One retest per record, two per instance.
std::mutex g_running_mu;
// Keys of the retests now running, as "slow-sql/<id>" or "slow-requests/<id>". The path prefix
// keeps equal ids from the two tables apart. Read and changed only under g_running_mu.
std::set<std::string> g_running;

// Holds a place in g_running for the lifetime of the object. When the constructor throws, the
// destructor does not run, so a rejected duplicate cannot erase the key that belongs to the retest
// already in progress.
struct RunningSlot {
    std::string key;
    RunningSlot(std::string k) : key(std::move(k)) {
        std::lock_guard lk(g_running_mu);
        // The duplicate check and the limit share one lock with the insert; otherwise two requests
        // could both pass the checks and start together.
        if (g_running.count(key)) svc::conflict("该记录正在复测");
        if (g_running.size() >= 2) svc::too_many("复测任务较多，请稍后再试");
        g_running.insert(key);
    }
    ~RunningSlot() {
        std::lock_guard lk(g_running_mu);
        g_running.erase(key);
    }
};

constexpr int kTimeoutSeconds = 10;
const char* const kSqlBasis = "只读事务执行模板";

std::string upper(std::string_view s) {
    std::string out(s);
    // The cast to unsigned char is required: toupper is undefined for negative values, which bytes
    // of UTF-8 text can be where char is signed.
    for (auto& ch : out) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return out;
}

// The statement without leading comments and blanks.
std::string_view strip_leading(std::string_view s) {
    for (;;) {
        std::size_t i = 0;
        while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
        s.remove_prefix(i);
        if (s.starts_with("--")) {
            auto nl = s.find('\n');
            s = nl == std::string_view::npos ? std::string_view() : s.substr(nl + 1);
        } else if (s.starts_with("/*")) {
            auto end = s.find("*/");
            s = end == std::string_view::npos ? std::string_view() : s.substr(end + 2);
        } else {
            return s;
        }
    }
}

// Finds the word only where no letter, digit or underscore touches it. In "UPDATED_AT" the D after
// UPDATE rules the match out, while "(UPDATE " matches. The search resumes one character further
// on, so a later whole word is still found after a rejected one.
bool has_word(const std::string& text_upper, std::string_view word) {
    for (auto pos = text_upper.find(word); pos != std::string::npos; pos = text_upper.find(word, pos + 1)) {
        auto ident = [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_'; };
        bool left = pos == 0 || !ident(text_upper[pos - 1]);
        bool right = pos + word.size() >= text_upper.size() || !ident(text_upper[pos + word.size()]);
        if (left && right) return true;
    }
    return false;
}

// Why a template cannot run again, or "" when it qualifies (the statement to run in `runnable`).
std::string sql_refusal(const std::string& tpl, std::string& runnable) {
    std::string body(strip_leading(tpl));
    std::string up = upper(body);
    bool select = has_word(up.substr(0, 6), "SELECT") || has_word(up.substr(0, 4), "WITH");
    if (!select) return "仅支持复测查询语句";
    // Only the template was stored, so there are no values to bind to its placeholders.
    if (body.find('?') != std::string::npos) return "模板含绑定参数，原参数未记录";
    // one statement: a ";" only at the end
    std::string trimmed = body;
    // Strips trailing blanks and semicolons together: "SELECT 1; ;" becomes "SELECT 1". A
    // semicolon that remains afterwards separates statements.
    while (!trimmed.empty() && (std::isspace(static_cast<unsigned char>(trimmed.back())) || trimmed.back() == ';'))
        trimmed.pop_back();
    if (trimmed.find(';') != std::string::npos) return "仅支持复测查询语句";
    // The leading word alone does not prove a read: PostgreSQL accepts WITH in front of a DELETE,
    // and SELECT ... INTO creates a table. The read-only connection or transaction in the run
    // functions is the second barrier.
    if (has_word(up, "INSERT") || has_word(up, "UPDATE") || has_word(up, "DELETE") || has_word(up, "MERGE") ||
        has_word(up, "INTO"))
        return "仅支持复测查询语句";
    runnable = trimmed;
    return {};
}

// Runs the statement on a separate read-only connection, so it neither borrows from the pool nor
// alters a shared connection's settings. Errors are returned as a failed outcome with a message.
Outcome run_sqlite(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    Outcome o;
    auto fail = [&](std::string msg) {
        o.result = "failed";
        o.message = std::move(msg);
        return o;
    };
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        std::string msg = db ? sqlite3_errmsg(db) : "无法打开数据库";
        // SQLite can hand back a handle even when opening fails, and it has to be closed; closing
        // a null handle does nothing. The message is copied first because it belongs to the
        // handle.
        sqlite3_close(db);
        return fail("执行失败：" + msg);
    }
    sqlite3_busy_timeout(db, 5000);
    sqlite3_exec(db, "PRAGMA query_only = 1", nullptr, nullptr, nullptr);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kTimeoutSeconds);
    // SQLite calls the handler about every 1000 virtual machine instructions, and a non-zero
    // return interrupts the statement. The handler keeps a pointer to deadline, so that variable
    // must outlive the execution.
    sqlite3_progress_handler(
        db, 1000,
        [](void* p) -> int {
            return std::chrono::steady_clock::now() > *static_cast<std::chrono::steady_clock::time_point*>(p) ? 1 : 0;
        },
        &deadline);
    sqlite3_stmt* st = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &st, &tail);
    // Timed like the recording: execution and reading the rows (the connection's opening and
    // the statement's preparation, which read the schema, are not).
    auto start = std::chrono::steady_clock::now();
    if (rc == SQLITE_OK && st) {
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            // Fetching each column as text makes SQLite produce the values, so the measured time
            // includes reading the row and not just stepping to it.
            for (int i = 0, n = sqlite3_column_count(st); i < n; ++i) (void)sqlite3_column_text(st, i);
        }
    }
    o.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // The error text is copied before finalize and close, since SQLite owns the buffer.
    std::string err = rc == SQLITE_DONE ? std::string() : sqlite3_errmsg(db);
    bool interrupted = rc == SQLITE_INTERRUPT;
    sqlite3_finalize(st);
    sqlite3_close(db);
    if (interrupted) return fail(fmt::format("执行超时（{} 秒）", kTimeoutSeconds));
    if (rc != SQLITE_DONE) return fail("执行失败：" + err);
    o.result = "ok";
    return o;
}

// Runs the statement in a transaction that is rolled back at the end. A database error becomes a
// failed outcome, which still carries the time spent.
Outcome run_postgres(svc::Database& db, const std::string& sql) {
    Outcome o;
    // Set once here so that the handler below has a starting point if an early step fails, and
    // again just before the query so that the setup is not timed.
    auto start = std::chrono::steady_clock::now();
    try {
        auto tx = db.begin(false);
        // PostgreSQL accepts this only before the transaction's first query, so it has to precede
        // the statement under test.
        tx->exec("SET TRANSACTION READ ONLY");
        // SET LOCAL ends with the transaction, so the timeout does not stick to the connection.
        // The value is in milliseconds: 10 seconds gives 10000.
        tx->exec(fmt::format("SET LOCAL statement_timeout = {}", kTimeoutSeconds * 1000));
        start = std::chrono::steady_clock::now();
        tx->each(sql, {}, [](const Row&) {});
        o.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        tx->rollback();
        o.result = "ok";
    } catch (const svc::DbError& e) {
        o.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        o.result = "failed";
        // SQLSTATE 57014 is query_canceled, the code PostgreSQL reports when statement_timeout
        // expires.
        o.message = e.sqlstate() == "57014" ? fmt::format("执行超时（{} 秒）", kTimeoutSeconds)
                                            : std::string("执行失败：") + e.what();
    } catch (const std::exception& e) {
        o.result = "failed";
        o.message = std::string("执行失败：") + e.what();
    }
    return o;
}

// Refuses, or runs the template on the matching back-end and compares the time with the threshold.
// A failed run keeps its own message.
Outcome retest_sql(Ctx& c, const std::string& tpl) {
    std::string runnable;
    if (auto why = sql_refusal(tpl, runnable); !why.empty()) return {"unsupported", 0, why, why};
    auto& db = c.db();
    // The retest's own statements are not recorded as slow SQL.
    svc::Database::set_untimed_thread(true);
    Outcome o;
    if (db.backend() == svc::Backend::sqlite) {
        // Drops the seven characters of "sqlite:", so "sqlite:/data/orv.db" becomes
        // "/data/orv.db".
        std::string path = db.url().substr(7);
        o = run_sqlite(path, runnable);
    } else {
        o = run_postgres(db, runnable);
    }
    svc::Database::set_untimed_thread(false);
    o.basis = kSqlBasis;
    if (o.result == "ok") {
        double limit = threshold_of(kSql);
        // Reaching the limit counts as slow: with a limit of 500 ms, 499.9 passes and 500.0 does
        // not.
        o.result = o.ms < limit ? "passed" : "slow";
        o.message =
            fmt::format("复测耗时 {:.2f} ms，{}阈值 {} ms", o.ms, o.result == "passed" ? "未超过" : "仍超过", limit);
    }
    return o;
}

// Extracts the "message" text from a JSON error body; a body of another shape gives an empty
// string.
std::string message_of(const std::string& body) {
    boost::system::error_code ec;
    auto v = json::parse(body, ec);
    if (!ec && v.is_object())
        if (auto* m = v.as_object().if_contains("message"); m && m->is_string()) return std::string(m->as_string());
    return {};
}

// Replays a recorded GET if its path is a literal route open to replay. The exact pattern
// comparison excludes a path that matched through a placeholder, and tenant, public and no_replay
// routes are refused.
Outcome retest_request(Ctx& c, const std::string& method, const std::string& path) {
    const std::string unsupported = "仅支持复测无路径参数的平台查询接口";
    std::map<std::string, std::string> params;
    bool mismatch = false;
    auto* spec = method == "GET" && path.find('{') == std::string::npos
                     ? svc::app().router.match("GET", path, params, mismatch)
                     : nullptr;
    if (!spec || spec->tenant_only || spec->no_replay || spec->is_public || spec->pattern != path)
        return {"unsupported", 0, unsupported, unsupported};
    // Replayed through the service's own pipeline with the caller's session (so the caller's rights
    // apply), without query string or body, on a thread of its own (the pipeline keeps per-thread
    // request state).
    const auto& orig = *c.raw().req;
    // The record's path lacks the "/api/v1" prefix, which is added back here. The number 11 means
    // HTTP/1.1.
    svc::HttpRequest req{svc::http::verb::get, "/api/v1" + path, 11};
    for (const char* h : {"Cookie", "Authorization", "Host", "User-Agent"})
        if (auto it = orig.find(h); it != orig.end()) req.set(h, it->value());
    req.set("Accept", "application/json");
    std::string ip = c.ip();
    auto start = std::chrono::steady_clock::now();
    // Calling get() at once blocks until the replay ends, which keeps the captured references
    // valid, and rethrows an exception from the other thread here.
    auto res = std::async(std::launch::async, [&] {
                   std::string route;
                   return svc::handle_request(req, ip, route);
               }).get();
    Outcome o;
    o.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    o.basis = fmt::format("以当前账号重放 GET {}（不含原查询参数）", path);
    int status = res.result_int();
    if (status >= 200 && status < 300) {
        double limit = threshold_of(kRequests);
        o.result = o.ms < limit ? "passed" : "slow";
        o.message =
            fmt::format("重放耗时 {:.2f} ms，{}阈值 {} ms", o.ms, o.result == "passed" ? "未超过" : "仍超过", limit);
    } else {
        o.result = "failed";
        o.message = fmt::format("重放返回 {}：{}", status, message_of(res.body()));
    }
    return o;
}

// Runs the record again, stores the outcome in last_test and reports it. Failed and slow runs are
// normal replies, not HTTP errors.
Reply retest(Ctx& c, const Kind& k) {
    c.require(k.view_key());
    std::string id = c.param("id");
    auto row = find_record(c.db(), k, id);
    if (!row) svc::not_found("记录不存在");
    Outcome o;
    {
        // The inner block frees the slot as soon as the run ends, also when it throws, before the
        // result is stored.
        RunningSlot slot(k.path + "/" + id);
        o = k.sql ? retest_sql(c, row->str(6)) : retest_request(c, row->str(6), row->str(7));
    }
    std::string at = svc::now_iso();
    json::object last{
        {"result", o.result}, {"durationMs", o.ms}, {"at", at}, {"message", o.message}, {"basis", o.basis}};
    // A pass marks the record processed and a refusal marks it unsupported, which opens it to
    // deletion. Slow and failed leave the present handling status untouched.
    std::string status = o.result == "passed" ? "processed" : o.result == "unsupported" ? "unsupported" : "";
    std::string sql =
        "UPDATE " + k.table + " SET last_test = ?" + (status.empty() ? "" : ", handling_status = ?") + " WHERE id = ?";
    // The parameters must follow the order of the placeholders: last_test, then the optional
    // status, then the id.
    std::vector<Param> params{svc::serialize_json(last)};
    if (!status.empty()) params.emplace_back(status);
    params.emplace_back(id);
    // The record may have been deleted while the retest was running, so its existence is checked
    // again through the update count.
    if (c.tx().exec(sql, params) == 0) svc::not_found("记录不存在");
    std::string label;
    for (const auto& w : contract::kSlowLogRetestResult)
        if (w.value == o.result) label = std::string(w.label);
    c.oplog(fmt::format("复测{}记录 {}：{}", k.name, id, label));
    return json::object{{"result", o.result}, {"durationMs", o.ms}, {"message", o.message}};
}

}  // namespace

void register_slow_logs(svc::Area& a) {
    // The handlers capture the pointer, not the loop's copy of a Kind; this works because kSql and
    // kRequests are namespace constants that outlive the routes.
    for (const Kind* k : {&kSql, &kRequests}) {
        std::string base = "/system-logs/" + k->path;
        a.get(base, [k](Ctx& c) { return list_slow(c, *k); }).perm(k->view_key()).platform();
        a.patch(base + "/{id}/status", [k](Ctx& c) { return set_status(c, *k); }).perm(k->manage_key()).platform();
        a.post(base + "/{id}/retest", [k](Ctx& c) { return retest(c, *k); }).perm(k->manage_key()).platform();
        a.del(base + "/{id}", [k](Ctx& c) { return delete_record(c, *k); }).perm(k->manage_key()).platform();
    }
}

}  // namespace orv::logs
