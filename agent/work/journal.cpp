/*
 * Keeps accepted work items in one SQLite table, so that a restarted program can tell which items
 * finished and which did not. An item goes in through accept() without a result, finish() fills
 * the result in, and remove() or trim() takes the row out; load() reads back whatever is left.
 * Each public method takes the mutex, prepares its own short-lived statement and runs it to the
 * end. An SQLite error while preparing or stepping a statement becomes a std::runtime_error
 * starting with "journal: ".
 */
#include "work/journal.hpp"

#include <sqlite3.h>

#include <chrono>
#include <stdexcept>
#include <system_error>

namespace orv::agent {
namespace {

// Wall-clock time, because these values are stored and sorted together with rows from earlier
// runs; a steady clock means nothing across a reboot.
std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// One prepared statement, finalised on every path.
class Stmt {
public:
    // When preparing fails SQLite leaves stmt_ null, so the throw leaks nothing although the
    // destructor does not run for a half-built object.
    Stmt(sqlite3* db, const char* sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string("journal: ") + sqlite3_errmsg(db));
    }
    ~Stmt() { sqlite3_finalize(stmt_); }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    // Parameter numbers start at 1, unlike the column numbers of text() and integer(), which start
    // at 0. SQLITE_TRANSIENT makes SQLite copy the text, so a temporary string may be bound.
    Stmt& bind(int i, const std::string& v) {
        sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Stmt& bind(int i, std::int64_t v) {
        sqlite3_bind_int64(stmt_, i, v);
        return *this;
    }
    // True means a row is ready to read, false that the statement has finished. An INSERT, UPDATE
    // or DELETE takes effect only through this call and ends with false.
    bool step() {
        int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        throw std::runtime_error(std::string("journal: ") + sqlite3_errmsg(db_));
    }
    // A NULL column becomes an empty string, which is how an unfinished row gets its empty result
    // in load().
    std::string text(int col) const {
        auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
        return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col))) : std::string();
    }
    std::int64_t integer(int col) const { return sqlite3_column_int64(stmt_, col); }

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace

Journal::Journal(const std::filesystem::path& file) {
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        // SQLite usually hands out a handle even when opening fails, and the error text lives in
        // it. It must be read first and then closed here, as a throwing constructor never reaches
        // ~Journal().
        std::string msg = db_ ? sqlite3_errmsg(db_) : "cannot open";
        sqlite3_close(db_);
        db_ = nullptr;
        throw std::runtime_error("journal: " + msg);
    }
    // A statement that finds the database locked by another connection retries for up to 5 seconds
    // before it fails.
    sqlite3_busy_timeout(db_, 5000);
    // Every commit reaches the write-ahead log before the call returns, so a killed or
    // crashed program loses nothing; only a power cut may lose the last commits.
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=NORMAL");
    // The key is item and attempt together, so two attempts of one item have separate rows. A NULL
    // result marks a row as unfinished, and trim() relies on that.
    exec(
        "CREATE TABLE IF NOT EXISTS work_items ("
        " item_id TEXT NOT NULL, id_numeric INTEGER NOT NULL DEFAULT 0, attempt INTEGER NOT NULL,"
        " op TEXT NOT NULL, platform TEXT NOT NULL, login_id TEXT NOT NULL,"
        " params TEXT NOT NULL, context TEXT NOT NULL,"
        " result TEXT, lossy INTEGER NOT NULL DEFAULT 0,"
        " accepted_at INTEGER NOT NULL, finished_at INTEGER,"
        " PRIMARY KEY (item_id, attempt))");
    std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace, ec);
}

Journal::~Journal() {
    if (db_) sqlite3_close(db_);
}

void Journal::exec(const char* sql) const {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        // The text belongs to SQLite, so it is copied before sqlite3_free releases it.
        std::string msg = err ? err : "failed";
        sqlite3_free(err);
        throw std::runtime_error("journal: " + msg);
    }
}

// Accepting a key that already exists replaces the whole row, which also clears its earlier result
// and finish time. An accepted_at of 0 means "now".
void Journal::accept(const Row& row) {
    std::lock_guard lock(mutex_);
    Stmt s(db_,
           "INSERT OR REPLACE INTO work_items (item_id, id_numeric, attempt, op, platform, login_id, params,"
           " context, result, lossy, accepted_at, finished_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, NULL, 0, ?, NULL)");
    s.bind(1, row.item_id).bind(2, std::int64_t{row.numeric_id ? 1 : 0}).bind(3, row.attempt).bind(4, row.op);
    s.bind(5, row.platform).bind(6, row.login_id).bind(7, row.params).bind(8, row.context);
    s.bind(9, row.accepted_at ? row.accepted_at : now_ms());
    s.step();
}

// If the row has been removed meanwhile, the UPDATE matches nothing and the call ends without an
// error or a new row.
void Journal::finish(const std::string& item_id, std::int64_t attempt, const std::string& result, bool lossy) {
    std::lock_guard lock(mutex_);
    Stmt s(db_, "UPDATE work_items SET result = ?, lossy = ?, finished_at = ? WHERE item_id = ? AND attempt = ?");
    s.bind(1, result).bind(2, std::int64_t{lossy ? 1 : 0}).bind(3, now_ms()).bind(4, item_id).bind(5, attempt);
    s.step();
}

void Journal::remove(const std::string& item_id, std::int64_t attempt) {
    std::lock_guard lock(mutex_);
    Stmt s(db_, "DELETE FROM work_items WHERE item_id = ? AND attempt = ?");
    s.bind(1, item_id).bind(2, attempt);
    s.step();
}

void Journal::remove_all_attempts(const std::string& item_id) {
    std::lock_guard lock(mutex_);
    Stmt s(db_, "DELETE FROM work_items WHERE item_id = ?");
    s.bind(1, item_id);
    s.step();
}

std::vector<Journal::Row> Journal::load() const {
    std::lock_guard lock(mutex_);
    Stmt s(db_,
           "SELECT item_id, attempt, op, platform, login_id, params, context, result, lossy, accepted_at,"
           " COALESCE(finished_at, 0), id_numeric FROM work_items ORDER BY accepted_at, rowid");
    std::vector<Row> rows;
    while (s.step()) {
        Row r;
        r.item_id = s.text(0);
        r.attempt = s.integer(1);
        r.op = s.text(2);
        r.platform = s.text(3);
        r.login_id = s.text(4);
        r.params = s.text(5);
        r.context = s.text(6);
        r.result = s.text(7);
        r.lossy = s.integer(8) != 0;
        r.accepted_at = s.integer(9);
        r.finished_at = s.integer(10);
        r.numeric_id = s.integer(11) != 0;
        rows.push_back(std::move(r));
    }
    return rows;
}

// Sorts finished rows newest first, skips max_finished of them and deletes the rest; LIMIT -1
// means no limit and is there because SQLite accepts OFFSET only after a LIMIT. With five finished
// rows and max_finished 3, the two oldest go. The rowid settles equal finish times, and unfinished
// rows are not touched.
std::vector<std::pair<std::string, std::int64_t>> Journal::trim(std::size_t max_finished) {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::string, std::int64_t>> gone;
    {
        // The inner block finalises this SELECT before the deletes start, so no row disappears
        // under an open cursor.
        Stmt s(db_,
               "SELECT item_id, attempt FROM work_items WHERE result IS NOT NULL"
               " ORDER BY finished_at DESC, rowid DESC LIMIT -1 OFFSET ?");
        s.bind(1, static_cast<std::int64_t>(max_finished));
        while (s.step()) gone.emplace_back(s.text(0), s.integer(1));
    }
    for (auto& [id, attempt] : gone) {
        Stmt d(db_, "DELETE FROM work_items WHERE item_id = ? AND attempt = ?");
        d.bind(1, id).bind(2, attempt);
        d.step();
    }
    return gone;
}

}  // namespace orv::agent
