// The customer-service push: for tenants whose customer-service system is open,
// each change of an account's status is sent, signed, to the configured address.
//
// The event is written in the transaction of the change (the outbox), so a
// rolled-back change sends nothing and a crash loses nothing. One delivery
// worker per instance claims due events in small batches (never an event while
// an older one of the same account waits), sends each on a thread of its own,
// and records only the status and a short error class: the receiver's answer
// never reaches a log line or the workbench. Each attempt is signed with the
// secret current at that moment. See docs/cs-callback.md for the receiver's side.
#include "core/crypto.hpp"
#include "core/global_settings.hpp"
#include "core/internal.hpp"
#include "core/tenant_state.hpp"
#include "operator/operator.hpp"

#include <algorithm>
#include <condition_variable>
#include <future>
#include <iostream>
#include <mutex>
#include <thread>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#ifndef ORV_SERVICE_VERSION
// Used in the User-Agent header when the build defines no version.
#define ORV_SERVICE_VERSION "0"
#endif

namespace orv::operator_area {

using svc::Tx;

namespace {

constexpr const char* kEvent = "account.status_changed";
// Also the number of sends that one round runs in parallel, since each claimed event gets its own
// thread.
constexpr int kBatch = 16;
constexpr std::size_t kAnswerCap = 64 * 1024;

// ---- the outbox

void add_event(Tx& tx, const svc::AccountStateChange& ch) {
    auto t = tx.query_one(
        "SELECT code, binding_code, customer_service_open, enabled, deleted_at, purge_state FROM tenants WHERE id = ?",
        {ch.tenant_id});
    // Nothing is queued for a tenant that is missing, closed to customer service, disabled,
    // deleted or in any purge state.
    if (!t || !t->boolean(2) || !t->boolean(3) || !t->null(4) || !t->str(5).empty()) return;
    // Changes made while no address is configured are not queued, so setting one later does not
    // send them.
    if (svc::cs_callback_settings(tx).url.empty()) return;
    std::string id = svc::new_id();
    std::string at = ch.occurred_at.empty() ? svc::now_iso() : ch.occurred_at;
    json::object tenant{{"id", ch.tenant_id}, {"code", t->str(0)}, {"bindingCode", t->str(1)}};
    json::object account{{"id", ch.account_id},
                         {"number", ch.number},
                         {"gameId", ch.game_id},
                         {"gameName", ch.game_name},
                         {"status", ch.status},
                         {"accountStatus", ch.account_status},
                         {"previousStatus", ch.previous_status},
                         {"previousAccountStatus", ch.previous_account_status},
                         {"dataSource", ch.data_source}};
    // The event id is also the row's id, and the body is stored already serialised. A retry
    // therefore repeats the same id and the same bytes, and a receiver can recognise a repeat by
    // eventId.
    json::object body{{"eventId", id},
                      {"event", kEvent},
                      {"occurredAt", at},
                      {"tenant", std::move(tenant)},
                      {"account", std::move(account)}};
    std::string now = svc::now_iso();
    tx.exec(
        "INSERT INTO cs_callback_events (id, tenant_id, account_id, payload, created_at, state, attempts, "
        "next_attempt_at) VALUES (?, ?, ?, ?, ?, 'pending', 0, ?)",
        {id, ch.tenant_id, ch.account_id, json::serialize(body), now, now});
    wake_delivery(tx);
}

// ---- signing and sending

std::string hmac_hex(const std::string& key, const std::string& text) {
    // The buffer fits the largest digest OpenSSL produces; len then holds the real length, 32
    // bytes for SHA-256, which become 64 hex digits.
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
         text.size(), out, &len);
    return svc::to_hex(std::string_view(reinterpret_cast<const char*>(out), len));
}

// An empty error is the only mark of success. A status can come with an error, for example when
// the answer was a 500.
struct Outcome {
    int status = 0;     // HTTP status, 0 without an answer
    std::string error;  // "" on success, else a short class
};

// Returning fewer bytes than offered makes libcurl stop with CURLE_WRITE_ERROR. That is how an
// answer over the cap is cut off, and `send` does not count it as a failure.
std::size_t discard(char*, std::size_t size, std::size_t n, void* seen) {
    auto* total = static_cast<std::size_t*>(seen);
    *total += size * n;
    // Reading stops at the cap: the answer is thrown away anyway.
    return *total > kAnswerCap ? 0 : size * n;
}

Outcome send(const std::string& url, const std::string& body, const std::string& secret) {
    // The timestamp is part of the signed text, so the header must carry this very string. For
    // time 1700000000 and body `{}` the signed text is `1700000000.{}`.
    std::string ts = std::to_string(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    std::string signature = hmac_hex(secret, ts + "." + body);
    CURL* curl = curl_easy_init();
    if (!curl) return {0, "连接失败"};
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Content-Type: application/json; charset=utf-8");
    headers = curl_slist_append(headers, ("X-ORV-Timestamp: " + ts).c_str());
    headers = curl_slist_append(headers, ("X-ORV-Signature: " + signature).c_str());
    // The header without a value removes libcurl's own Expect header, so a larger body is not held
    // back waiting for a 100 Continue.
    headers = curl_slist_append(headers, "Expect:");
    std::string agent = std::string("orv-service/") + ORV_SERVICE_VERSION;
    std::size_t seen = 0;
    long timeout = svc::app().cfg.cs_callback_timeout_seconds;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect is not followed, so the signed body goes to the configured address alone; the 3xx
    // status is turned into an error below.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // Sends run on several threads, where libcurl must not use signals for its timeouts.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeout);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, timeout);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // libcurl keeps only the pointer, so body has to stay alive until the transfer ends. The
    // explicit size saves it from looking for a terminating zero.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &seen);
    CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    // The status has to be read before the handle is freed. It stays 0 when no answer arrived.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    Outcome out;
    out.status = static_cast<int>(status);
    // The order of the tests matters. A timeout is reported as such even if a status had already
    // arrived. A write error passes on to the status tests, so a 200 whose long answer was cut off
    // still counts as delivered.
    if (rc == CURLE_OPERATION_TIMEDOUT) {
        out.error = "超时";
    } else if (rc != CURLE_OK && rc != CURLE_WRITE_ERROR) {
        out.error = out.status ? fmt::format("HTTP {}", out.status) : "连接失败";
    } else if (out.status >= 300 && out.status < 400) {
        out.error = "不跟随重定向";
    } else if (out.status < 200 || out.status >= 300) {
        out.error = fmt::format("HTTP {}", out.status);
    }
    return out;
}

// ---- the worker

struct Claimed {
    std::string id, tenant_id, payload;
    // The count when the event was claimed, so it does not include the attempt about to be made.
    long long attempts = 0;
};

std::vector<Claimed> claim(svc::Database& db) {
    return db.write([&](Tx& tx) {
        std::string now = svc::now_iso();
        // The NOT EXISTS part keeps the changes of one account in order: a newer event waits while
        // an older one is pending, even if the older one is only waiting for its retry. Events of
        // other accounts go ahead. Equal creation times are ordered by id.
        std::string sql =
            "SELECT e.id, e.tenant_id, e.payload, e.attempts FROM cs_callback_events e WHERE e.state = 'pending' AND "
            "e.next_attempt_at <= ? AND e.claim_until < ? AND NOT EXISTS (SELECT 1 FROM cs_callback_events o WHERE "
            "o.account_id = e.account_id AND o.state = 'pending' AND (o.created_at < e.created_at OR (o.created_at = "
            "e.created_at AND o.id < e.id))) ORDER BY e.next_attempt_at, e.created_at LIMIT " +
            std::to_string(kBatch);
        // On PostgreSQL, instances claiming at the same time pass over each other's locked rows
        // instead of waiting for them.
        if (tx.backend() == svc::Backend::postgresql) sql += " FOR UPDATE OF e SKIP LOCKED";
        std::vector<Claimed> out;
        // The claim outlasts the send timeout by 30 seconds: a timeout of 10 gives 40. When an
        // instance dies after claiming, the event can be claimed again once this time has passed,
        // so an event may be sent more than once.
        auto until =
            svc::iso_utc(svc::Clock::now() + std::chrono::seconds(svc::app().cfg.cs_callback_timeout_seconds + 30));
        for (auto& r : tx.query(sql, {now, now})) {
            // The conditions are repeated in the update, and an event is taken only if exactly one
            // row changed.
            if (tx.exec("UPDATE cs_callback_events SET claimed_by = ?, claim_until = ? WHERE id = ? AND state = "
                        "'pending' AND claim_until < ?",
                        {svc::app().instance_id, until, r.str(0), now}) == 1)
                out.push_back({r.str(0), r.str(1), r.str(2), r.i64(3)});
        }
        return out;
    });
}

void finish(svc::Database& db, const Claimed& e, const std::string& state, const Outcome& o) {
    db.write([&](Tx& tx) {
        // The row is matched by claimed_by as well, so a result arriving after another instance
        // has taken the event over changes nothing.
        tx.exec(
            "UPDATE cs_callback_events SET state = ?, attempts = attempts + 1, last_status = ?, last_error = ?, "
            "finished_at = ?, claimed_by = '', claim_until = '' WHERE id = ? AND claimed_by = ?",
            {state, o.status, o.error, svc::now_iso(), e.id, svc::app().instance_id});
    });
}

void retry_later(svc::Database& db, const Claimed& e, const Outcome& o) {
    const auto& backoff = svc::app().cfg.cs_callback_backoff;
    auto attempt = static_cast<std::size_t>(e.attempts);  // attempts before this one
    // The list of delays also sets the number of attempts. With delays of 60 and 300 seconds, the
    // first failure waits 60, the second 300, and the third abandons the event. Until then it
    // stays pending and holds back newer events of its account.
    if (attempt >= backoff.size()) return finish(db, e, "abandoned", o);
    auto next = svc::iso_utc(svc::Clock::now() + std::chrono::seconds(backoff[attempt]));
    db.write([&](Tx& tx) {
        tx.exec(
            "UPDATE cs_callback_events SET attempts = attempts + 1, next_attempt_at = ?, last_status = ?, "
            "last_error = ?, claimed_by = '', claim_until = '' WHERE id = ? AND claimed_by = ?",
            {next, o.status, o.error, e.id, svc::app().instance_id});
    });
}

void attempt(svc::Database& db, const Claimed& e) {
    // Read at each attempt: the tenant's state, the address and the current secret.
    auto [send_it, url, secret] = db.read([&](Tx& tx) {
        auto cfg = svc::cs_callback_settings(tx);
        auto t = tx.query_one("SELECT customer_service_open FROM tenants WHERE id = ?", {e.tenant_id});
        bool ok = t && t->boolean(0) && svc::tenant_active(tx, e.tenant_id) && !cfg.url.empty() && !cfg.secret.empty();
        return std::tuple{ok, cfg.url, cfg.secret};
    });
    // An event whose tenant or settings no longer qualify is closed without being sent, and it is
    // not retried.
    if (!send_it) return finish(db, e, "dropped", {});
    // The read transaction has ended by now, so no database transaction stays open during the HTTP
    // call.
    auto o = send(url, e.payload, secret);
    if (o.error.empty())
        finish(db, e, "delivered", o);
    else
        retry_later(db, e, o);
}

// Sends one round of due events; true when a full batch was claimed (more may be due).
bool deliver_round(svc::Database& db) {
    auto batch = claim(db);
    std::vector<std::future<void>> running;
    for (auto& e : batch)
        running.push_back(std::async(std::launch::async, [&db, e] {
            // An exception must not leave the thread, since the futures are only waited for. The
            // event keeps its claim and becomes available again when the claim runs out.
            try {
                attempt(db, e);
            } catch (const std::exception& ex) {
                std::cerr << "customer-service push " << e.id << ": " << ex.what() << "\n";
            }
        }));
    for (auto& f : running) f.wait();
    return batch.size() == kBatch;
}

// One background thread alternates between delivery rounds and sleep. The mutex guards stop and
// woken, the two flags other threads set to end the sleep.
struct Worker {
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
    bool woken = false;
    std::thread th;
    // The thread starts in the constructor's body, after all members it uses have been
    // initialised.
    Worker() {
        th = std::thread([this] { run(); });
    }
    // Stop is read only around the wait, so a delivery round in progress finishes before join
    // returns.
    ~Worker() {
        {
            std::lock_guard lk(mu);
            stop = true;
        }
        cv.notify_all();
        if (th.joinable()) th.join();
    }
    // The flag is kept while the worker is busy, so a wake during a round makes the next wait
    // return at once.
    void wake() {
        {
            std::lock_guard lk(mu);
            woken = true;
        }
        cv.notify_all();
    }
    void run() {
        auto wait = std::chrono::milliseconds(5000);
        for (;;) {
            {
                std::unique_lock lk(mu);
                cv.wait_for(lk, wait, [&] { return stop || woken; });
                if (stop) return;
                // Cleared before the round starts: an event committed during the round sets it
                // again and is not missed.
                woken = false;
            }
            // Reset first, so that a missing database or an exception leads to the full 5 s sleep
            // and not to a short one left over from the previous pass.
            wait = std::chrono::milliseconds(5000);
            if (!svc::app().db) continue;
            try {
                auto& db = *svc::app().db;
                while (deliver_round(db)) {
                }
                // Sleep until the next retry is due, at most 5 s.
                auto next = db.read([](Tx& tx) {
                    return tx.query_one("SELECT MIN(next_attempt_at) FROM cs_callback_events WHERE state = 'pending'");
                });
                if (next && !next->null(0))
                    if (auto at = svc::parse_iso(next->str(0))) {
                        // The time left can be negative when the earliest event is due but claimed
                        // elsewhere or blocked by an older one. The lower bound then prevents a
                        // busy loop: -3000 ms becomes 100, 1200 stays and 60000 becomes 5000.
                        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*at - svc::Clock::now());
                        wait = std::clamp(left, std::chrono::milliseconds(100), std::chrono::milliseconds(5000));
                    }
            } catch (const std::exception& e) {
                std::cerr << "customer-service push: " << e.what() << "\n";
            }
        }
    }
};

Worker& worker() {
    // Created on first use, which also starts the thread; C++ guarantees a single initialisation
    // even with concurrent callers.
    static Worker w;
    return w;
}

}  // namespace

void drop_pending_events(Tx& tx, const std::string& tenant_id) {
    // Runs in the caller's transaction, so the events stay pending if the tenant's change is
    // rolled back.
    tx.exec(
        "UPDATE cs_callback_events SET state = 'dropped', finished_at = ? WHERE tenant_id = ? AND state = 'pending'",
        {svc::now_iso(), tenant_id});
}

void drop_all_pending_events(Tx& tx) {
    tx.exec("UPDATE cs_callback_events SET state = 'dropped', finished_at = ? WHERE state = 'pending'",
            {svc::now_iso()});
}

void wake_delivery(Tx& tx) {
    // Waking before the commit could let the worker look too early and find nothing. Only this
    // instance's worker is woken; the others come across the event on their regular pass.
    tx.after_commit([] { worker().wake(); });
}

void register_cs_callback(svc::Area& a) {
    a.on_account_state(add_event);
    // Any tenant event other than enabling discards what is still waiting, so old changes are not
    // sent when the tenant returns.
    a.on_tenant_change([](Tx& tx, const std::string& tenant_id, svc::Area::TenantEvent ev) {
        if (ev != svc::Area::TenantEvent::enabled) drop_pending_events(tx, tenant_id);
    });
    // Every instance runs its own worker; this job starts it and sends what is due.
    a.job("operator.cs-callback", std::chrono::seconds(5), [](svc::Database& db) {
        worker();
        // This may overlap with the worker's own rounds; the claim time keeps the two from taking
        // the same event.
        while (deliver_round(db)) {
        }
    });
    a.job("operator.cs-callback-cleanup", std::chrono::hours(1), [](svc::Database& db) {
        auto cutoff = svc::iso_utc(svc::Clock::now() - std::chrono::hours(24 * 7));
        // Each batch is a transaction of its own, which lets other writers in between. With 2500
        // old events the passes delete 1000, 1000 and 500, and the short one ends the loop.
        // Pending events are kept whatever their age.
        for (;;) {
            long long n = db.write([&](Tx& tx) {
                return tx.exec(
                    "DELETE FROM cs_callback_events WHERE id IN (SELECT id FROM cs_callback_events WHERE state <> "
                    "'pending' AND finished_at < ? LIMIT 1000)",
                    {cutoff});
            });
            if (n < 1000) return;
        }
    });
}

}  // namespace orv::operator_area
