// Attempt counters, answer pacing, new-password checks and the end of other
// sessions (see attempts.hpp).
#include "core/attempts.hpp"

#include "core/contract.gen.hpp"
#include "core/internal.hpp"

#include <algorithm>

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

// Code points that show nothing: ASCII and Unicode spaces, line and paragraph
// separators, zero-width space and the byte-order mark.
bool blank_code_point(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200B) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000 ||
           c == 0xFEFF;
}

bool only_blank(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto b = static_cast<unsigned char>(s[i]);
        std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
        if (len == 0 || i + len > s.size()) return false;
        char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
        for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        if (!blank_code_point(c)) return false;
        i += len;
    }
    return true;
}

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
                // At most one window: a request that waited for the row read the
                // clock before another stretched the window.
                *retry_after = std::min(window, std::chrono::ceil<std::chrono::seconds>(*ends - now));
    }
    return std::nullopt;
}

void release_attempt(Tx& tx, const AttemptSlot& slot) {
    tx.exec(
        "UPDATE attempt_counters SET attempts = attempts - 1 WHERE key = ? AND window_started_at = ? AND attempts > 0",
        {slot.key, slot.window});
}

void clear_attempts(Tx& tx, const std::string& key) { tx.exec("DELETE FROM attempt_counters WHERE key = ?", {key}); }

void delay_answer(std::chrono::milliseconds d) { t_answer_delay = std::max(t_answer_delay, d); }

std::chrono::milliseconds take_answer_delay() {
    auto d = t_answer_delay;
    t_answer_delay = std::chrono::milliseconds(0);
    return d;
}

void check_new_password(std::string_view password) {
    if (!password.empty() && only_blank(password)) bad_request("密码不能全为空白字符", "INVALID_PASSWORD");
    if (password.size() < contract::kPasswordBytesMin || password.size() > contract::kPasswordBytesMax)
        bad_request("密码需为 8–72 字节", "INVALID_PASSWORD");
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
