#include "core/db.hpp"

#include <soci/postgresql/soci-postgresql.h>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include <cctype>
#include <ctime>
#include <mutex>
#include <stdexcept>

#include <boost/url.hpp>

#include <fmt/format.h>

namespace orv::svc {

namespace {
thread_local bool g_untimed = false;

std::string tm_to_iso(const std::tm& t) {
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.000Z", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                       t.tm_min, t.tm_sec);
}

Row::Value read_value(const soci::row& r, std::size_t i) {
    if (r.get_indicator(i) == soci::i_null) return {};
    switch (r.get_properties(i).get_data_type()) {
        case soci::dt_string:
        case soci::dt_xml: return r.get<std::string>(i);
        case soci::dt_double: return r.get<double>(i);
        case soci::dt_integer: return static_cast<long long>(r.get<int>(i));
        case soci::dt_long_long: return r.get<long long>(i);
        case soci::dt_unsigned_long_long: return static_cast<long long>(r.get<unsigned long long>(i));
        case soci::dt_date: return tm_to_iso(r.get<std::tm>(i));
        default: return std::string();
    }
}

// Splits a script into statements at semicolons outside literals, dollar-quoted
// bodies ($$ ... $$) and the BEGIN ... END body of a CREATE TRIGGER.
std::vector<std::string> split_script(std::string_view sql) {
    std::vector<std::string> out;
    std::string cur;
    char quote = 0;
    bool dollar = false;
    // A CREATE TRIGGER statement ends only at the semicolon after its END.
    auto in_trigger_body = [&] {
        std::string head;  // upper case, white space collapsed
        for (char ch : cur) {
            if (std::isspace(static_cast<unsigned char>(ch))) {
                if (!head.empty() && head.back() != ' ') head += ' ';
            } else {
                head += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            }
        }
        if (!head.empty() && head.back() == ' ') head.pop_back();
        if (head.rfind("CREATE TRIGGER", 0) != 0) return false;
        return !(head.size() >= 4 && head.compare(head.size() - 4, 4, " END") == 0);
    };
    for (std::size_t i = 0; i < sql.size(); ++i) {
        char c = sql[i];
        if (dollar) {
            cur += c;
            if (c == '$' && i + 1 < sql.size() && sql[i + 1] == '$') {
                cur += '$';
                ++i;
                dollar = false;
            }
            continue;
        }
        if (quote) {
            cur += c;
            if (c == quote) quote = 0;
            continue;
        }
        if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
            while (i < sql.size() && sql[i] != '\n') ++i;
            cur += '\n';
            continue;
        }
        if (c == '$' && i + 1 < sql.size() && sql[i + 1] == '$') {
            cur += "$$";
            ++i;
            dollar = true;
            continue;
        }
        if (c == '\'' || c == '"') quote = c;
        if (c == ';' && !in_trigger_body()) {
            out.push_back(cur);
            cur.clear();
            continue;
        }
        cur += c;
    }
    out.push_back(cur);
    std::vector<std::string> res;
    for (auto& s : out) {
        bool blank = true;
        for (char c : s)
            if (!std::isspace(static_cast<unsigned char>(c))) blank = false;
        if (!blank) res.push_back(s);
    }
    return res;
}

struct Binder {
    std::vector<std::string> strs;
    std::vector<long long> ints;
    std::vector<double> dbls;
    std::vector<soci::indicator> inds;
    explicit Binder(std::size_t n) {
        strs.reserve(n);
        ints.reserve(n);
        dbls.reserve(n);
        inds.reserve(n);
    }
};

void bind_all(soci::statement& st, Binder& b, const std::vector<Param>& params) {
    for (const auto& p : params) {
        const auto& v = p.value();
        if (std::holds_alternative<std::monostate>(v)) {
            b.strs.emplace_back();
            b.inds.push_back(soci::i_null);
            st.exchange(soci::use(b.strs.back(), b.inds.back()));
        } else if (auto* i = std::get_if<long long>(&v)) {
            b.ints.push_back(*i);
            st.exchange(soci::use(b.ints.back()));
        } else if (auto* d = std::get_if<double>(&v)) {
            b.dbls.push_back(*d);
            st.exchange(soci::use(b.dbls.back()));
        } else {
            b.strs.push_back(std::get<std::string>(v));
            st.exchange(soci::use(b.strs.back()));
        }
    }
}

// A statement that runs once: on PostgreSQL it is parsed, bound and executed in
// one round trip, where a named prepared statement takes three (prepare,
// execute, deallocate). Every statement of ours runs once.
soci::statement one_shot(soci::session& s, const std::string& q, Binder& b, const std::vector<Param>& params,
                         soci::row* into) {
    soci::statement st(s);
    bind_all(st, b, params);
    if (into) st.exchange(soci::into(*into));
    st.alloc();
    st.prepare(q, soci::details::st_one_time_query);
    st.define_and_bind();
    return st;
}
// postgresql://user:pass@host:port/db?k=v  ->  "host='..' port='..' dbname='..' user='..' password='..' k='v'"
std::string pg_conninfo(const std::string& url) {
    auto r = boost::urls::parse_uri(url);
    if (!r) throw std::runtime_error("invalid PostgreSQL URL");
    auto quote = [](std::string v) {
        std::string out = "'";
        for (char c : v) {
            if (c == '\\' || c == '\'') out += '\\';
            out += c;
        }
        return out + "'";
    };
    std::string out;
    auto add = [&](const char* k, const std::string& v) {
        if (v.empty()) return;
        if (!out.empty()) out += ' ';
        out += std::string(k) + "=" + quote(v);
    };
    add("host", r->host_address());
    add("port", std::string(r->port()));
    std::string path = r->path();
    if (!path.empty() && path.front() == '/') path.erase(0, 1);
    add("dbname", path);
    add("user", r->user());
    add("password", r->password());
    bool timeout = false;
    for (auto p : r->params()) {
        if (p.key == "connect_timeout") timeout = true;
        add(std::string(p.key).c_str(), std::string(p.value));
    }
    // An unreachable server answers 503 within seconds, not after the system's TCP timeout.
    if (!timeout) add("connect_timeout", "5");
    return out;
}

std::string trim_copy(std::string s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    std::size_t i = 0;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    return s.substr(i);
}

std::string first_line(std::string_view m) {
    auto nl = m.find('\n');
    std::string out(m.substr(0, nl));
    // libpq's text after SOCI's own words ("Cannot execute query. Fatal error. ERROR:  ...").
    if (auto at = out.find("ERROR:"); at != std::string::npos) out.erase(0, at + 6);
    return trim_copy(out);
}

// PostgreSQL's data errors quote the offending value ("invalid input syntax for
// type bigint: "abc"", "value "7" is out of range ..."): keep the sentence, not the value.
std::string mask_quoted(std::string m) {
    if (auto colon = m.find(": "); colon != std::string::npos) m.erase(colon);
    std::string out;
    bool in = false;
    for (char c : m) {
        if (c == '"') {
            if (!in) out += '?';
            in = !in;
            continue;
        }
        if (!in) out += c;
    }
    return out;
}

// SQLSTATE classes that mean "the server cannot do work now": connection
// exceptions, operator intervention (shutdown, starting up), too many connections.
bool unavailable_state(std::string_view st) {
    return st.rfind("08", 0) == 0 || st == "57P01" || st == "57P02" || st == "57P03" || st == "53300";
}
}  // namespace

// ---------------------------------------------------------------- Row

bool Row::null(std::size_t i) const { return std::holds_alternative<std::monostate>(cols.at(i)); }

std::string Row::str(std::size_t i) const {
    const auto& v = cols.at(i);
    if (auto* s = std::get_if<std::string>(&v)) return *s;
    if (auto* n = std::get_if<long long>(&v)) return std::to_string(*n);
    if (auto* d = std::get_if<double>(&v)) return fmt::format("{}", *d);
    return {};
}

std::optional<std::string> Row::opt_str(std::size_t i) const {
    if (null(i)) return std::nullopt;
    return str(i);
}

long long Row::i64(std::size_t i) const {
    const auto& v = cols.at(i);
    if (auto* n = std::get_if<long long>(&v)) return *n;
    if (auto* d = std::get_if<double>(&v)) return static_cast<long long>(*d);
    if (auto* s = std::get_if<std::string>(&v)) {
        if (*s == "t" || *s == "true") return 1;
        if (*s == "f" || *s == "false") return 0;
        try {
            return std::stoll(*s);
        } catch (...) {
            return 0;
        }
    }
    return 0;
}

double Row::num(std::size_t i) const {
    const auto& v = cols.at(i);
    if (auto* n = std::get_if<long long>(&v)) return static_cast<double>(*n);
    if (auto* d = std::get_if<double>(&v)) return *d;
    if (auto* s = std::get_if<std::string>(&v)) {
        try {
            return std::stod(*s);
        } catch (...) {
            return 0;
        }
    }
    return 0;
}

std::size_t Row::index(std::string_view name) const {
    if (names) {
        for (std::size_t i = 0; i < names->size(); ++i)
            if ((*names)[i] == name) return i;
    }
    throw std::out_of_range(fmt::format("no column {}", name));
}

// ---------------------------------------------------------------- Database

Database::Database(const std::string& url, std::size_t pool_size) : url_(url) {
    std::string conn;
    if (url.rfind("sqlite:", 0) == 0) {
        backend_ = Backend::sqlite;
        conn = "db=\"" + url.substr(7) + "\" timeout=10";
    } else if (url.rfind("postgresql://", 0) == 0 || url.rfind("postgres://", 0) == 0) {
        backend_ = Backend::postgresql;
        conn = pg_conninfo(url);
    } else {
        throw std::runtime_error("unsupported database URL (use sqlite:PATH or postgresql://...)");
    }
    if (pool_size == 0) pool_size = 1;
    if (backend_ == Backend::sqlite) {
        // SQLite's memory statistics put one process-wide lock around every allocation,
        // which makes concurrent readers queue on each other. Only possible before
        // SQLite's first use; later calls fail harmlessly.
        static std::once_flag once;
        std::call_once(once, [] { sqlite_api::sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
    }
    for (std::size_t i = 0; i < pool_size; ++i) {
        std::unique_ptr<soci::session> s;
        if (backend_ == Backend::sqlite) {
            s = std::make_unique<soci::session>(soci::sqlite3, conn);
            *s << "PRAGMA busy_timeout=10000";
            std::string mode;
            *s << "PRAGMA journal_mode=WAL", soci::into(mode);
            // FULL: a commit is on disk before it is reported, also across power loss.
            *s << "PRAGMA synchronous=FULL";
            *s << "PRAGMA foreign_keys=ON";
        } else {
            s = std::make_unique<soci::session>(soci::postgresql, conn);
            *s << "SET TIME ZONE 'UTC'";
        }
        pool_.push_back(std::move(s));
        busy_.push_back(false);
        broken_.push_back(0);
    }
}

Database::~Database() = default;

void Database::set_untimed_thread(bool on) { g_untimed = on; }

soci::session* Database::acquire(std::size_t& slot) {
    std::unique_lock lk(pool_mu_);
    pool_cv_.wait(lk, [&] {
        for (bool b : busy_)
            if (!b) return true;
        return false;
    });
    for (std::size_t i = 0; i < busy_.size(); ++i) {
        if (!busy_[i]) {
            busy_[i] = true;
            slot = i;
            return pool_[i].get();
        }
    }
    return nullptr;  // unreachable
}

void Database::release(std::size_t slot) {
    {
        std::lock_guard lk(pool_mu_);
        busy_[slot] = false;
    }
    pool_cv_.notify_one();
}

void Database::reconnect(std::size_t slot) {
    auto& s = *pool_[slot];
    try {
        s.reconnect();
        s << "SET TIME ZONE 'UTC'";
        broken_[slot] = 0;
    } catch (const soci::soci_error& e) {
        broken_[slot] = 1;
        throw DbError("database unavailable: " + first_line(e.get_error_message()), true);
    }
}

void Database::rethrow_failure(std::size_t slot, std::string_view sql, std::size_t params) {
    std::string message, state;
    bool unavailable = false;
    try {
        throw;
    } catch (const DbError&) {
        throw;
    } catch (const soci::postgresql_soci_error& e) {
        state = e.sqlstate();
        message = first_line(e.get_error_message());
        if (state.rfind("22", 0) == 0) message = mask_quoted(message);
        unavailable = unavailable_state(state);
    } catch (const soci::sqlite3_soci_error& e) {
        message = first_line(e.get_error_message());
        int rc = e.result() & 0xff;
        unavailable = rc == SQLITE_BUSY || rc == SQLITE_LOCKED;
    } catch (const soci::soci_error& e) {
        message = first_line(e.get_error_message());
    }
    // Anything else (std::bad_alloc, ...) carries no statement values: it left as it came.
    if (backend_ == Backend::postgresql) {
        auto* be = static_cast<soci::postgresql_session_backend*>(pool_[slot]->get_backend());
        if (be && (!be->conn_ || PQstatus(be->conn_) != CONNECTION_OK)) unavailable = true;
        if (unavailable) broken_[slot] = 1;
    }
    std::string text = message;
    if (!state.empty()) text += " [" + state + "]";
    if (!sql.empty()) {
        text += "; statement: " + normalise_sql(sql);
        if (params) text += fmt::format("; parameters ?1..?{} (values not logged)", params);
    }
    throw DbError(text, unavailable, state);
}

void Database::timed(std::string_view sql, double ms, bool ok) {
    if (g_untimed || !slow_sink_ || ms < slow_threshold_ms_) return;
    slow_sink_->slow_sql(normalise_sql(sql), ms, ok);
}

std::unique_ptr<Tx> Database::begin(bool write) { return std::unique_ptr<Tx>(new Tx(*this, write)); }

std::string Database::convert_placeholders(std::string_view sql, std::size_t* count) {
    std::string out;
    out.reserve(sql.size() + 16);
    std::size_t n = 0;
    char quote = 0;
    for (char c : sql) {
        if (quote) {
            out += c;
            if (c == quote) quote = 0;
            continue;
        }
        if (c == '\'' || c == '"') {
            quote = c;
            out += c;
        } else if (c == '?') {
            out += ":p" + std::to_string(++n);
        } else {
            out += c;
        }
    }
    if (count) *count = n;
    return out;
}

std::string Database::normalise_sql(std::string_view sql) {
    std::string out;
    std::size_t i = 0;
    auto ident = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    bool last_space = false;
    while (i < sql.size()) {
        char c = sql[i];
        if (c == '\'') {
            ++i;
            while (i < sql.size()) {
                if (sql[i] == '\'' && i + 1 < sql.size() && sql[i + 1] == '\'') {
                    i += 2;
                    continue;
                }
                if (sql[i] == '\'') break;
                ++i;
            }
            ++i;
            out += '?';
            last_space = false;
            continue;
        }
        if (std::isdigit(static_cast<unsigned char>(c)) && (out.empty() || !ident(out.back()))) {
            while (i < sql.size() && (std::isalnum(static_cast<unsigned char>(sql[i])) || sql[i] == '.')) ++i;
            out += '?';
            last_space = false;
            continue;
        }
        if (std::isspace(static_cast<unsigned char>(c))) {
            if (!last_space && !out.empty()) out += ' ';
            last_space = true;
            ++i;
            continue;
        }
        out += c;
        last_space = false;
        ++i;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// ---------------------------------------------------------------- Tx

Tx::Tx(Database& db, bool write) : db_(db), write_(write) {
    if (write && db.backend_ == Backend::sqlite) write_lock_ = std::unique_lock(db.sqlite_write_mu_);
    s_ = db.acquire(slot_);
    const char* sql = db.backend_ == Backend::sqlite ? (write ? "BEGIN IMMEDIATE" : "BEGIN") : "BEGIN";
    try {
        try {
            // A connection lost earlier is replaced before use.
            if (db.broken_[slot_]) db.reconnect(slot_);
            *s_ << sql;
        } catch (const soci::soci_error&) {
            // A pooled connection the server closed (restart) shows only now: open it again.
            if (db.backend_ != Backend::postgresql) throw;
            db.reconnect(slot_);
            *s_ << sql;
        }
        open_ = true;
    } catch (...) {
        try {
            db.rethrow_failure(slot_, sql, 0);
        } catch (...) {
            db.release(slot_);
            s_ = nullptr;
            throw;
        }
    }
}

Tx::~Tx() {
    if (open_) {
        try {
            *s_ << "ROLLBACK";
        } catch (...) {
        }
        open_ = false;
    }
    if (s_) db_.release(slot_);
}

Backend Tx::backend() const { return db_.backend_; }

void Tx::step(std::string_view sql, const std::vector<Param>& params, const std::function<void(Row&&)>& fn) {
    std::string q = Database::convert_placeholders(sql);
    Binder b(params.size());
    soci::row r;
    auto t0 = std::chrono::steady_clock::now();
    bool ok = false;
    try {
        soci::statement st = one_shot(*s_, q, b, params, &r);
        bool got = st.execute(true);
        std::shared_ptr<std::vector<std::string>> names;
        while (got) {
            if (!names) {
                names = std::make_shared<std::vector<std::string>>();
                for (std::size_t i = 0; i < r.size(); ++i) {
                    std::string n = r.get_properties(i).get_name();
                    for (auto& ch : n) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                    names->push_back(n);
                }
            }
            Row row;
            row.names = names;
            row.cols.reserve(r.size());
            for (std::size_t i = 0; i < r.size(); ++i) row.cols.push_back(read_value(r, i));
            fn(std::move(row));
            got = st.fetch();
        }
        ok = true;
    } catch (const DbError&) {
        throw;
    } catch (...) {
        auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        db_.timed(sql, ms, false);
        db_.rethrow_failure(slot_, sql, params.size());
    }
    auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    db_.timed(sql, ms, ok);
}

std::vector<Row> Tx::query(std::string_view sql, const std::vector<Param>& params) {
    std::vector<Row> out;
    step(sql, params, [&](Row&& row) { out.push_back(std::move(row)); });
    return out;
}

void Tx::each(std::string_view sql, const std::vector<Param>& params, const std::function<void(const Row&)>& fn) {
    if (db_.backend_ == Backend::sqlite) {
        step(sql, params, [&](Row&& row) { fn(row); });
        return;
    }
    const std::string cursor = "orv_each_" + std::to_string(++cursors_);
    exec("DECLARE " + cursor + " NO SCROLL CURSOR FOR " + std::string(sql), params);
    const std::string fetch = "FETCH 2000 FROM " + cursor;
    for (;;) {
        std::size_t got = 0;
        step(fetch, {}, [&](Row&& row) {
            ++got;
            fn(row);
        });
        if (got < 2000) break;
    }
    exec("CLOSE " + cursor);
}

std::optional<Row> Tx::query_one(std::string_view sql, const std::vector<Param>& params) {
    auto rows = query(sql, params);
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

long long Tx::exec(std::string_view sql, const std::vector<Param>& params) {
    std::string q = Database::convert_placeholders(sql);
    Binder b(params.size());
    auto t0 = std::chrono::steady_clock::now();
    long long affected = 0;
    try {
        soci::statement st = one_shot(*s_, q, b, params, nullptr);
        st.execute(true);
        affected = st.get_affected_rows();
    } catch (...) {
        auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        db_.timed(sql, ms, false);
        db_.rethrow_failure(slot_, sql, params.size());
    }
    auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    db_.timed(sql, ms, true);
    return affected;
}

void Tx::exec_script(std::string_view sql) {
    for (const auto& stmt : split_script(sql)) {
        try {
            *s_ << stmt;
        } catch (...) {
            db_.rethrow_failure(slot_, stmt, 0);
        }
    }
}

void Tx::commit() {
    if (!open_) return;
    try {
        *s_ << "COMMIT";
    } catch (...) {
        db_.rethrow_failure(slot_, "COMMIT", 0);
    }
    open_ = false;
    if (write_lock_.owns_lock()) write_lock_.unlock();
    auto fns = std::move(after_commit_);
    for (auto& f : fns) f();
}

void Tx::rollback() {
    if (!open_) return;
    open_ = false;
    try {
        *s_ << "ROLLBACK";
    } catch (...) {
    }
    if (write_lock_.owns_lock()) write_lock_.unlock();
}

}  // namespace orv::svc
