// Scheduled work of the platforms area: session checks, automatic re-login,
// retention of the communication, risk-control and trail records. Each job
// holds a database lease (two instances never run one twice); SIGUSR1 runs
// them at once.
#include "core/global_settings.hpp"
#include "agents/channel.hpp"
#include "core/internal.hpp"
#include "platforms/logins.hpp"
#include "platforms/platforms.hpp"
#include "platforms/trail.hpp"
#include "platforms/work.hpp"

#include <algorithm>
#include <functional>
#include <mutex>

namespace orv::platforms_area {

namespace {

using svc::Tx;

// These tags tie a queued item to its handler in register_jobs and mark it for the monthly
// cleanup, so all three places must use the same value.
constexpr const char* kCheckOrigin = "session-check";
constexpr const char* kReloginOrigin = "session-relogin";

std::mutex g_minutes_mu;
std::function<int()> g_minutes;

// The command-line value wins and is in seconds; the reader and the stored setting are in minutes.
// The reader is copied under the lock and called outside it, so it may take its time or replace
// itself without a deadlock.
long long check_interval_seconds() {
    int flag = svc::app().cfg.session_check_interval;
    if (flag > 0) return flag;
    std::function<int()> reader;
    {
        std::lock_guard lk(g_minutes_mu);
        reader = g_minutes;
    }
    int minutes = 3;  // the store check setting's default
    try {
        // A reader's answer is held to 1..60: 0 becomes 1 and 90 becomes 60. If reading throws,
        // the 3 minutes above stay, giving 180 seconds.
        minutes = reader ? std::clamp(reader(), 1, 60)
                         : svc::app().db->read([](Tx& tx) { return svc::session_check_minutes(tx); });
    } catch (const std::exception&) {
    }
    return minutes * 60LL;
}

// Whether the owner's work can run now (its machine is online, or the service runs it).
bool runner_available(const std::string& owner) {
    // The platform owner's work needs an online machine even in direct mode, since the service's
    // own pool claims tenants' items.
    if (owner != kPlatformOwner && !agent_mode()) return true;
    return agents::active_peer(agents::Owner::from_key(owner)).has_value();
}

// Reads a string, integer or boolean as text. A missing key, null or any other type gives an empty
// string, which callers treat as "not given".
std::string text(const json::object& o, std::string_view k) {
    auto* v = o.if_contains(k);
    if (!v) return {};
    if (v->is_string()) return std::string(v->as_string());
    if (v->is_int64()) return std::to_string(v->as_int64());
    if (v->is_bool()) return v->as_bool() ? "true" : "false";
    return {};
}

// valid | invalid | unknown from a session.check result.
std::string check_verdict(const WorkResult& r) {
    // A failure counts as invalid just when the platform said the session expired. A network error
    // or timeout stays unknown, so a passing fault doesn't log a shop out.
    if (r.outcome == "failed") return text(r.failure, "kind") == "session-expired" ? "invalid" : "unknown";
    if (r.outcome != "ok") return "unknown";
    if (r.data.is_string()) return std::string(r.data.as_string());
    if (r.data.is_object()) {
        auto& d = r.data.as_object();
        // The keys are tried in order and a value that is no verdict is passed over: {"status":
        // "ok", "valid": true} finds nothing in this loop and gets "valid" from the boolean below.
        for (const char* k : {"status", "result", "state"}) {
            std::string v = text(d, k);
            if (v == "valid" || v == "invalid" || v == "unknown") return v;
        }
        if (auto* v = d.if_contains("valid"); v && v->is_bool()) return v->as_bool() ? "valid" : "invalid";
    }
    return "unknown";
}

// Runs when a check's result arrives. The login may have been deleted meanwhile, and then the
// result is dropped.
void session_check_done(Tx& tx, const WorkResult& r) {
    auto login = read_login(tx, r.login_id);
    if (!login) return;
    std::string verdict = check_verdict(r);
    // Replaces the time set when the check was queued, so the next interval counts from the
    // answer.
    tx.exec("UPDATE platform_logins SET last_check_at = ?, last_check_result = ? WHERE id = ?",
            {svc::now_iso(), verdict, r.login_id});
    TrailEvent e;
    e.tenant_id = login->tenant_id;
    e.login_id = login->id;
    e.store_name = login->title;
    e.platform = login->platform;
    e.work_id = r.work_id;
    if (verdict == "valid") {
        e.event = "巡检有效";
        write_trail(tx, std::move(e));
        // A valid check can bring newer cookies. They are saved against the version read at the
        // top of this function.
        if (r.data.is_object())
            if (auto* s = r.data.as_object().if_contains("session"); s && s->is_object())
                if (auto* c = s->as_object().if_contains("cookies"); c && c->is_array())
                    refresh_session(tx, login->id, login->session_version, c->as_array());
    } else if (verdict == "invalid") {
        e.event = "巡检失效";
        write_trail(tx, std::move(e));
        std::string message = text(r.failure, "message");
        if (message.empty() && r.data.is_object()) message = text(r.data.as_object(), "message");
        // The expired state also makes the login a candidate for run_relogins if it has saved
        // credentials.
        mark_expired(tx, login->id, message.empty() ? "登录已失效" : message);
    } else {
        // The state is left alone: an unknown answer is noted in the trail and the login is
        // checked again after the interval.
        e.event = "巡检未知";
        e.message = text(r.failure, "message");
        if (e.message.empty() && r.data.is_object()) e.message = text(r.data.as_object(), "message");
        write_trail(tx, std::move(e));
    }
}

// A usable session is stored and the login becomes verified again. In all other cases just the
// message changes, so an expired login stays expired and can be tried again later.
void relogin_done(Tx& tx, const WorkResult& r) {
    auto login = read_login(tx, r.login_id);
    if (!login) return;
    if (r.outcome == "ok" && r.data.is_object()) {
        auto& d = r.data.as_object();
        // The session may be nested under "session" or be the result object itself; either way
        // cookies must be present.
        const json::object* session = &d;
        if (auto* s = d.if_contains("session"); s && s->is_object()) session = &s->as_object();
        if (session->contains("cookies")) {
            std::string user = text(d, "externalUserId");
            // Compared when both ids are known. A different platform user must not overwrite the
            // session of the account this login is bound to.
            if (!login->external_user_id.empty() && !user.empty() && user != login->external_user_id) {
                tx.exec("UPDATE platform_logins SET message = ? WHERE id = ?",
                        {"登录的平台账号与已绑定的平台用户 ID 不一致", login->id});
                return;
            }
            store_session(tx, login->id, *session, user, text(d, "nickname"));
            return;
        }
    }
    // A challenge needs a person, so its message tells the user to sign in on the login machine
    // instead of repeating the platform's text.
    std::string message =
        text(r.failure, "kind") == "challenge" ? "平台要求人工验证，请在登录机重新登录" : text(r.failure, "message");
    tx.exec("UPDATE platform_logins SET message = ?, updated_at = ? WHERE id = ?",
            {message.empty() ? std::string("自动重新登录失败") : message, svc::now_iso(), login->id});
}

// A session.check per verified, enabled login that is due, when its owner's
// work can run now; never a second one while one is waiting.
void run_session_checks(svc::Database& db) {
    // Five seconds of slack for a job that ticks every 15: with a 180 second interval a login is
    // due after 175, so a run that comes slightly early doesn't put the check off by a whole tick.
    auto due =
        svc::iso_utc(svc::Clock::now() - std::chrono::seconds(check_interval_seconds()) + std::chrono::seconds(5));
    if (!db.read([&](Tx& tx) {
            return tx
                .query_one(
                    "SELECT id FROM platform_logins WHERE state = 'verified' AND enabled = 1 AND "
                    "(last_check_at IS NULL OR last_check_at < ?) LIMIT 1",
                    {due})
                .has_value();
        }))
        return;  // nothing due: no write transaction
    db.write([&](Tx& tx) {
        // Selected again inside the write transaction, because the rows may have changed since the
        // probe. Logins with a waiting or running check are left out here, not in the probe.
        auto rows = tx.query(
            "SELECT l.id, l.owner, l.platform, l.title, l.tenant_id FROM platform_logins l WHERE l.state = 'verified' "
            "AND l.enabled = 1 AND (l.last_check_at IS NULL OR l.last_check_at < ?) AND NOT EXISTS (SELECT 1 FROM "
            "platform_work w WHERE w.login_id = l.id AND w.op = 'session.check' AND w.state IN ('queued', 'leased'))",
            {due});
        // One lookup per owner and run, so many logins on one machine share the same answer.
        std::map<std::string, bool> available;
        for (auto& r : rows) {
            std::string owner = r.str(1);
            auto it = available.find(owner);
            if (it == available.end()) it = available.emplace(owner, runner_available(owner)).first;
            if (!it->second) continue;  // skipped while the machine is offline
            NewWork w;
            w.owner = owner;
            w.login_id = r.str(0);
            w.op = "session.check";
            w.platform = r.str(2);
            w.context = json::object{{"storeName", r.str(3)}};
            w.origin_kind = kCheckOrigin;
            w.origin_id = r.str(0);
            w.priority = -10;
            w.lane_gap_seconds = 0;
            enqueue(tx, w);
            // Stamped on queuing, so the login is not due again at once. A login skipped above
            // keeps its old time and is therefore checked in the first run after its machine
            // returns.
            tx.exec("UPDATE platform_logins SET last_check_at = ? WHERE id = ?", {svc::now_iso(), r.str(0)});
        }
    });
}

// One password sign-in per expired login with saved credentials, at most hourly.
void run_relogins(svc::Database& db) {
    auto hour_ago = svc::iso_utc(svc::Clock::now() - std::chrono::hours(1));
    // A cheap probe, looser than the query below: it ignores the enabled flag, the hourly limit
    // and waiting work, so the write transaction may still find nothing to do.
    if (!db.read([&](Tx& tx) {
            return tx
                .query_one("SELECT id FROM platform_logins WHERE state = 'expired' AND login_account <> '' LIMIT 1")
                .has_value();
        }))
        return;
    db.write([&](Tx& tx) {
        auto rows = tx.query(
            "SELECT l.id, l.owner, l.platform, l.title FROM platform_logins l WHERE l.state = 'expired' AND "
            "l.enabled = 1 AND l.login_account <> '' AND (l.last_relogin_at IS NULL OR l.last_relogin_at < ?) AND "
            "NOT EXISTS (SELECT 1 FROM platform_work w WHERE w.login_id = l.id AND w.op = 'session.password-login' "
            "AND w.state IN ('queued', 'leased'))",
            {hour_ago});
        for (auto& r : rows) {
            auto creds = read_credentials(tx, r.str(0));
            // Credentials that can't be opened leave last_relogin_at untouched, so a login
            // repaired later is picked up by the next run.
            if (!creds) continue;
            NewWork w;
            w.owner = r.str(1);
            w.login_id = r.str(0);
            w.op = "session.password-login";
            w.platform = r.str(2);
            // The account and password travel in secret_params, apart from the context that is
            // passed on with recorded exchanges.
            w.secret_params = json::object{{"account", creds->account}, {"password", creds->password}};
            w.context = json::object{{"storeName", r.str(3)}};
            w.origin_kind = kReloginOrigin;
            w.origin_id = r.str(0);
            w.lane_gap_seconds = 0;
            enqueue(tx, w);
            // Counted from queuing, whatever the outcome, so a wrong password isn't sent to the
            // platform every minute.
            tx.exec("UPDATE platform_logins SET last_relogin_at = ? WHERE id = ?", {svc::now_iso(), r.str(0)});
        }
    });
}

void run_retention(svc::Database& db) {
    // Communication, risk-control and trail records are deleted by the logs area's retention job.
    std::string work_cutoff = svc::iso_utc(svc::Clock::now() - std::chrono::hours(24 * 30));
    // Finished work of other kinds and origins is not touched here. The cutoff compares as text,
    // which works because ISO times in one format sort by date.
    db.write([&](Tx& tx) {
        // Finished work of the queue's own kinds (checks, re-logins, interactive calls) is kept a month.
        tx.exec(
            "DELETE FROM platform_work WHERE state IN ('done', 'failed', 'cancelled') AND finished_at < ? AND "
            "(kind = 'interactive' OR origin_kind IN (?, ?))",
            {work_cutoff, std::string(kCheckOrigin), std::string(kReloginOrigin)});
    });
}

}  // namespace

// An empty reader is allowed; the interval then comes from the database again.
void set_session_check_minutes(std::function<int()> reader) {
    std::lock_guard lk(g_minutes_mu);
    g_minutes = std::move(reader);
}

void register_jobs(svc::Area& a) {
    on_result(kCheckOrigin, session_check_done);
    on_result(kReloginOrigin, relogin_done);
    // The 15 seconds are how often due logins are looked for. How often one login is checked comes
    // from check_interval_seconds.
    a.job("platforms.session-check", std::chrono::seconds(15), run_session_checks);
    a.job("platforms.relogin", std::chrono::seconds(60), run_relogins);
    a.job("platforms.record-retention", std::chrono::seconds(600), run_retention);
}

}  // namespace orv::platforms_area
