// Attempt counters, answer pacing and the end of other sessions (see
// attempts.hpp).
#include "core/attempts.hpp"

#include "core/internal.hpp"


namespace orv::svc {

namespace {

thread_local std::chrono::milliseconds t_answer_delay{0};

// One statement, so that concurrent requests (threads of this instance or
// other instances on the same database) are counted one after the other: the
// row is locked by the upsert and the condition is evaluated on its latest
// value. An expired window starts again at one.
constexpr const char* kReserve =
    "INSERT INTO attempt_counters (key, attempts, window_started_at, window_ends_at) VALUES (?, 1, ?, ?) "
    "ON CONFLICT (key) DO UPDATE SET "
    "attempts = CASE WHEN attempt_counters.window_ends_at <= ? THEN 1 ELSE attempt_counters.attempts + 1 END, "
    "window_started_at = CASE WHEN attempt_counters.window_ends_at <= ? THEN excluded.window_started_at "
    "ELSE attempt_counters.window_started_at END, "
    "window_ends_at = CASE WHEN attempt_counters.window_ends_at <= ? OR attempt_counters.attempts + 1 >= ? "
    "THEN excluded.window_ends_at ELSE attempt_counters.window_ends_at END "
    "WHERE attempt_counters.window_ends_at <= ? OR attempt_counters.attempts < ? "
    "RETURNING attempts, window_started_at";

}  // namespace

std::optional<AttemptSlot> reserve_attempt(Tx& tx, const std::string& key, long long limit, std::chrono::seconds window,
                                           std::chrono::seconds* retry_after) {
    auto now = Clock::now();
    std::string at = iso_utc(now);
    if (limit > 0) {
        std::string ends = iso_utc(now + window);
        auto row = tx.query_one(kReserve, {key, at, ends, at, at, at, limit, at, limit});
        if (row) return AttemptSlot{key, row->str(1), row->i64(0)};
    }
    if (retry_after) {
        *retry_after = window;
        if (auto r = tx.query_one("SELECT window_ends_at FROM attempt_counters WHERE key = ?", {key}))
            if (auto ends = parse_iso(r->str(0)); ends && *ends > now)
                *retry_after = std::chrono::ceil<std::chrono::seconds>(*ends - now);
    }
    return std::nullopt;
}

void release_attempt(Tx& tx, const AttemptSlot& slot) {
    tx.exec("UPDATE attempt_counters SET attempts = attempts - 1 WHERE key = ? AND window_started_at = ? AND attempts > 0",
            {slot.key, slot.window});
}

void clear_attempts(Tx& tx, const std::string& key) { tx.exec("DELETE FROM attempt_counters WHERE key = ?", {key}); }

void delay_answer(std::chrono::milliseconds d) { t_answer_delay = std::max(t_answer_delay, d); }

std::chrono::milliseconds take_answer_delay() {
    auto d = t_answer_delay;
    t_answer_delay = std::chrono::milliseconds(0);
    return d;
}

void end_other_sessions(Tx& tx, const std::string& user_id, const std::string& keep_session_id) {
    auto gone = tx.query("SELECT id FROM sessions WHERE user_id = ? AND id <> ?", {user_id, keep_session_id});
    tx.exec("DELETE FROM sessions WHERE user_id = ? AND id <> ?", {user_id, keep_session_id});
    invalidate_identities(tx);
    std::vector<std::string> ids;
    for (auto& r : gone) ids.push_back(r.str(0));
    tx.after_commit([ids = std::move(ids)] {
        for (auto& id : ids) app().identity_cache.drop(id);
    });
}

void register_attempt_counters(Area& a) {
    a.migration("core-0003-attempt-counters", R"SQL(
CREATE TABLE attempt_counters (
  key TEXT PRIMARY KEY,
  attempts BIGINT NOT NULL,
  window_started_at TEXT NOT NULL,
  window_ends_at TEXT NOT NULL
);
CREATE INDEX attempt_counters_ends ON attempt_counters (window_ends_at)
)SQL");
    a.job("core.attempt-counters-sweep", std::chrono::minutes(5), [](Database& db) {
        db.write([](Tx& tx) { tx.exec("DELETE FROM attempt_counters WHERE window_ends_at < ?", {now_iso()}); });
    });
}

}  // namespace orv::svc
