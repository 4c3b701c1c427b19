// Platform logins: one signable identity on a trading platform (a store of a
// tenant, or a sync account of the operator) with its sealed session. The id
// of a login is the id of the record that owns it. Every function works inside
// the caller's transaction; trail records are queued when it commits, and the
// owner's login machine is sent its new `targets` then.
//
// States: unverified -> connecting (a sign-in window is open on the login
// machine) -> verified (a session is stored) -> expired (the platform no
// longer accepts it). Clearing drops the session and goes back to unverified.
#pragma once

#include "core/db.hpp"

#include <boost/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orv::platforms_area {

namespace json = boost::json;

struct NewLogin {
    std::string id;        // the owning record's id
    std::string owner;     // "tenant:<id>" or "platform"
    std::string kind;      // store | sync
    std::string platform;  // pangxie | panzhi
    std::string identity;  // merchant | personal ("" when any)
    std::string title, subtitle;
    bool enabled = true;
    long long interval_seconds = 0;  // gap between two operations of this login (its lane)
};

struct LoginState {
    std::string id, owner, tenant_id, kind, platform, identity, title, subtitle;
    bool enabled = true;
    bool has_credentials = false;  // a login account and password are saved
    std::string external_user_id, nickname;
    std::string state;  // unverified | connecting | verified | expired
    std::string message;
    long long session_version = 0;
    long long interval_seconds = 0;
    std::string last_check_at, last_check_result;
    // The `targets` entry sent to the login machine.
    json::object target() const;
};

struct LoginSession {
    json::object session;  // {cookies: [...], userAgent, headers: {}}
    long long version = 0;
};

// What a login machine captured in its sign-in window.
struct Capture {
    json::array cookies;
    std::string user_agent;
    std::string external_user_id, identity, nickname;
    std::string platform;
    // The machine that captured it (for the owning area's hook).
    std::string device_id, user_id;
};

void create_login(svc::Tx& tx, const NewLogin& l);
// Title, subtitle, enabled flag and lane gap as the owning area keeps them.
void update_display(svc::Tx& tx, const std::string& id, const std::string& title, const std::string& subtitle,
                    std::optional<bool> enabled = std::nullopt,
                    std::optional<long long> interval_seconds = std::nullopt);
// Saved login account and password (sealed) for automatic re-login.
void set_credentials(svc::Tx& tx, const std::string& id, const std::string& account, const std::string& password);
void clear_credentials(svc::Tx& tx, const std::string& id);
struct Credentials {
    std::string account, password;
};
std::optional<Credentials> read_credentials(svc::Tx& tx, const std::string& id);
// Drops the session, sets unverified, trail "清除登录" (the owner's "disable").
void clear_login(svc::Tx& tx, const std::string& id, const std::string& operator_id = {});
// Removes the login and cancels its queued work.
void delete_login(svc::Tx& tx, const std::string& id);

// Stores a new session (sealed; version raised), sets verified and the platform
// user id; trail "登录保存" for the first session, else "登录更新". Returns the new version.
long long store_session(svc::Tx& tx, const std::string& id, const json::object& session,
                        const std::string& external_user_id, const std::string& nickname = {});
// A session the platform rotated during an operation: stored only when
// `based_on_version` is still current (trail "Cookie 刷新"). False when outdated.
bool refresh_session(svc::Tx& tx, const std::string& id, long long based_on_version, const json::array& cookies);
// The platform refused the session: expired, trail `event` ("登录失效" or "巡检失效").
void mark_expired(svc::Tx& tx, const std::string& id, const std::string& message = {},
                  const std::string& event = "登录失效");

std::optional<LoginState> read_login(svc::Tx& tx, const std::string& id);
std::vector<LoginState> list_logins(svc::Tx& tx, const std::string& owner);
// The session in clear (nullopt without one).
std::optional<LoginSession> open_session(svc::Tx& tx, const std::string& id);

// The login machine's sign-in window: `login.started` / `login.cancelled`.
// Both refuse (ApiError with a Chinese message) a login of another owner.
void start_connecting(svc::Tx& tx, const std::string& owner, const std::string& id);
void cancel_connecting(svc::Tx& tx, const std::string& owner, const std::string& id);
// Restores every login of `owner` left connecting (channel closed); and, with
// an empty owner, those connecting for longer than `older_than_seconds`.
int restore_connecting(svc::Tx& tx, const std::string& owner, long long older_than_seconds = 0);

// A capture from the owner's login machine. Refusals are ApiError (409) with a
// Chinese message and change nothing. Returns the login's new state.
std::string accept_capture(svc::Tx& tx, const std::string& owner, const std::string& id, const Capture& c);

// The owning area's say over a capture (per login kind): return a Chinese
// refusal to refuse it, nullopt to accept.
using CaptureHook = std::function<std::optional<std::string>(svc::Tx&, const LoginState&, const Capture&)>;
void on_capture(std::string kind, CaptureHook hook);

// Called after a commit that changed logins of an owner (the channel sends `targets`).
void on_logins_changed(std::function<void(const std::string& owner)> fn);
// Marks `owner` as changed in `tx` (used by this area's writers).
void logins_changed(svc::Tx& tx, const std::string& owner);

}  // namespace orv::platforms_area
