// Attempt counters kept in the database (shared by every instance, kept over
// restarts): sign-in failures per name and per address, registrations per
// address. A slot is reserved by one atomic statement before the guarded work
// runs, so concurrent requests can never pass more than the limit; the work
// gives its slot back when it did not happen. Expired windows are swept by a
// leased job.
//
// Also here: holding an answer back (to slow an address down without
// refusing it), the checks every new password passes, and the end of a user's
// other sessions after a change of their own credentials.
#pragma once

#include "core/context.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace orv::svc {

// A granted slot: `window` names the counting window it was taken in (for
// release_attempt), `count` is the count including this slot.
struct AttemptSlot {
    std::string key;
    std::string window;
    long long count = 0;
};

// Counts one attempt under `key` when fewer than `limit` were counted in the
// current window; the window lasts `window` from its first attempt and is
// stretched to `window` after the attempt that reaches the limit (a lock
// always lasts the full window). Returns nothing when the limit is reached;
// `retry_after` then holds the time until the window ends.
std::optional<AttemptSlot> reserve_attempt(Tx& tx, const std::string& key, long long limit, std::chrono::seconds window,
                                           std::chrono::seconds* retry_after = nullptr);
// Gives a slot back (the attempt did not count), if its window is still current.
void release_attempt(Tx& tx, const AttemptSlot& slot);
// Forgets every attempt under `key`.
void clear_attempts(Tx& tx, const std::string& key);

// Holds the current request's answer back by `d` before it is written. The
// connection waits on a timer; no thread is held. Used to slow an address
// down without refusing it.
void delay_answer(std::chrono::milliseconds d);
// The delay asked for by the request just handled on this thread (and resets it).
std::chrono::milliseconds take_answer_delay();

// A new password: 8 to 72 bytes of UTF-8, not only white space. Throws 400.
void check_new_password(std::string_view password);

// Ends every session of `user_id` except `keep_session_id` (the one that made
// the change), in tx; identities are re-read at once on this instance and
// within a second on the others.
void end_other_sessions(Tx& tx, const std::string& user_id, const std::string& keep_session_id);

void register_attempt_counters(Area& a);

}  // namespace orv::svc
