// Storage: a pool of SOCI sessions on SQLite (WAL) or PostgreSQL, transactions,
// and one timing wrapper that every statement passes (slow-SQL log).
//
// SQL is written with `?` placeholders (converted for SOCI); never build SQL
// from user input. Keep statements portable between SQLite and PostgreSQL:
// TEXT, INTEGER/BIGINT (booleans as INTEGER 0/1), DOUBLE PRECISION,
// times as TEXT in UTC ISO-8601 with milliseconds (see time.hpp).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace soci {
class session;
}

namespace orv::svc {

enum class Backend { sqlite, postgresql };

// A failed statement. The message holds the back-end's error (with values it
// quotes masked), the statement with its literals masked and the positions of
// its parameters, never a bound value: it may be logged as it stands.
// `unavailable()`: the database could not be reached or refused work for now
// (connection lost, server shutting down or starting, SQLite busy); the
// request may be retried.
class DbError : public std::runtime_error {
public:
    DbError(const std::string& message, bool unavailable, std::string sqlstate = {})
        : std::runtime_error(message), unavailable_(unavailable), sqlstate_(std::move(sqlstate)) {}
    bool unavailable() const { return unavailable_; }
    const std::string& sqlstate() const { return sqlstate_; }

private:
    bool unavailable_;
    std::string sqlstate_;
};

// A bound parameter.
class Param {
public:
    using Storage = std::variant<std::monostate, long long, double, std::string>;
    Param() = default;
    Param(std::nullptr_t) {}
    Param(std::nullopt_t) {}
    Param(int v) : v_(static_cast<long long>(v)) {}
    Param(long v) : v_(static_cast<long long>(v)) {}
    Param(long long v) : v_(v) {}
    Param(unsigned v) : v_(static_cast<long long>(v)) {}
    Param(bool v) : v_(static_cast<long long>(v ? 1 : 0)) {}
    Param(double v) : v_(v) {}
    Param(std::string v) : v_(std::move(v)) {}
    Param(std::string_view v) : v_(std::string(v)) {}
    Param(const char* v) : v_(std::string(v)) {}
    template <class T>
    Param(const std::optional<T>& v) {
        if (v) *this = Param(*v);
    }
    const Storage& value() const { return v_; }

private:
    Storage v_;
};

// One result row; accessors convert leniently between the back-ends' types.
class Row {
public:
    using Value = std::variant<std::monostate, long long, double, std::string>;
    std::vector<Value> cols;
    std::shared_ptr<const std::vector<std::string>> names;

    std::size_t size() const { return cols.size(); }
    bool null(std::size_t i) const;
    std::string str(std::size_t i) const;  // "" for NULL
    long long i64(std::size_t i) const;    // 0 for NULL
    int i32(std::size_t i) const { return static_cast<int>(i64(i)); }
    bool boolean(std::size_t i) const { return i64(i) != 0; }
    double num(std::size_t i) const;
    std::optional<std::string> opt_str(std::size_t i) const;
    // int indexes (so that r.str(0) is not ambiguous)
    bool null(int i) const { return null(static_cast<std::size_t>(i)); }
    std::string str(int i) const { return str(static_cast<std::size_t>(i)); }
    long long i64(int i) const { return i64(static_cast<std::size_t>(i)); }
    int i32(int i) const { return i32(static_cast<std::size_t>(i)); }
    bool boolean(int i) const { return boolean(static_cast<std::size_t>(i)); }
    double num(int i) const { return num(static_cast<std::size_t>(i)); }
    std::optional<std::string> opt_str(int i) const { return opt_str(static_cast<std::size_t>(i)); }
    // by column name
    std::size_t index(std::string_view name) const;
    std::string str(std::string_view n) const { return str(index(n)); }
    std::string str(const char* n) const { return str(index(n)); }
    long long i64(std::string_view n) const { return i64(index(n)); }
    long long i64(const char* n) const { return i64(index(n)); }
    bool boolean(const char* n) const { return boolean(index(n)); }
    double num(const char* n) const { return num(index(n)); }
};

class Database;

// A transaction on one pooled connection. Commit explicitly; the destructor
// rolls back what was not committed.
class Tx {
public:
    Tx(const Tx&) = delete;
    Tx& operator=(const Tx&) = delete;
    ~Tx();

    Backend backend() const;
    bool is_write() const { return write_; }

    std::vector<Row> query(std::string_view sql, const std::vector<Param>& params = {});
    std::optional<Row> query_one(std::string_view sql, const std::vector<Param>& params = {});
    // Streams the rows of a query to fn one at a time, for results too large to hold at once.
    // SQLite steps the statement; PostgreSQL reads through a cursor inside this transaction,
    // 2000 rows a fetch (its client library otherwise takes the whole result into memory).
    void each(std::string_view sql, const std::vector<Param>& params, const std::function<void(const Row&)>& fn);
    // Affected rows.
    long long exec(std::string_view sql, const std::vector<Param>& params = {});
    // Runs raw SQL (no parameters, may hold several statements on SQLite:
    // used by migrations).
    void exec_script(std::string_view sql);

    void commit();
    void rollback();
    bool open() const { return open_; }

    // Called after a successful commit (e.g. cache invalidation).
    void after_commit(std::function<void()> fn) { after_commit_.push_back(std::move(fn)); }

private:
    friend class Database;
    Tx(Database& db, bool write);
    Database& db_;
    soci::session* s_ = nullptr;
    std::size_t slot_ = 0;
    bool write_ = false;
    bool open_ = false;
    std::unique_lock<std::mutex> write_lock_;
    std::vector<std::function<void()>> after_commit_;
    int cursors_ = 0;
    void step(std::string_view sql, const std::vector<Param>& params, const std::function<void(Row&&)>& fn);
};

struct SlowSqlSink {
    virtual ~SlowSqlSink() = default;
    virtual void slow_sql(const std::string& sql_template, double duration_ms, bool ok) = 0;
};

class Database {
public:
    // url: "sqlite:/path/file.db" or "postgresql://..." (libpq URI).
    // Throws std::runtime_error when the database cannot be opened.
    Database(const std::string& url, std::size_t pool_size);
    ~Database();

    Backend backend() const { return backend_; }
    const std::string& url() const { return url_; }

    // Opens a transaction. Write transactions on SQLite are serialised in the
    // process and use BEGIN IMMEDIATE.
    std::unique_ptr<Tx> begin(bool write);

    // Runs fn in a write transaction and commits.
    template <class F>
    auto write(F&& fn) {
        auto tx = begin(true);
        if constexpr (std::is_void_v<decltype(fn(*tx))>) {
            fn(*tx);
            tx->commit();
        } else {
            auto r = fn(*tx);
            tx->commit();
            return r;
        }
    }
    template <class F>
    auto read(F&& fn) {
        auto tx = begin(false);
        if constexpr (std::is_void_v<decltype(fn(*tx))>) {
            fn(*tx);
            tx->commit();
        } else {
            auto r = fn(*tx);
            tx->commit();
            return r;
        }
    }

    // Slow-SQL reporting; statements slower than threshold go to the sink.
    void set_slow_sql(SlowSqlSink* sink, double threshold_ms) {
        slow_sink_ = sink;
        slow_threshold_ms_ = threshold_ms;
    }
    // Statements of the log writer itself are not timed (no recursion).
    static void set_untimed_thread(bool on);

    // Replaces inline literals of a statement with `?`.
    static std::string normalise_sql(std::string_view sql);
    // Converts `?` placeholders into SOCI's `:pN` form, skipping literals.
    static std::string convert_placeholders(std::string_view sql, std::size_t* count = nullptr);

private:
    friend class Tx;
    soci::session* acquire(std::size_t& slot);
    void release(std::size_t slot);
    // Opens the slot's connection again (PostgreSQL); throws DbError (unavailable).
    void reconnect(std::size_t slot);
    // Turns the exception being handled into a DbError; marks a lost connection
    // for replacement at its next use.
    [[noreturn]] void rethrow_failure(std::size_t slot, std::string_view sql, std::size_t params);
    void timed(std::string_view sql, double ms, bool ok);

    std::string url_;
    Backend backend_;
    std::vector<std::unique_ptr<soci::session>> pool_;
    std::vector<bool> busy_;
    std::vector<unsigned char> broken_;  // per slot, touched only by the slot's holder
    std::mutex pool_mu_;
    std::condition_variable pool_cv_;
    std::mutex sqlite_write_mu_;
    SlowSqlSink* slow_sink_ = nullptr;
    double slow_threshold_ms_ = 200;
};

}  // namespace orv::svc
