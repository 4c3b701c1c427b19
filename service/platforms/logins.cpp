// Platform logins and their sealed sessions.
#include "platforms/logins.hpp"

#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/rows.hpp"
#include "core/util.hpp"
#include "platforms/platforms.hpp"
#include "platforms/trail.hpp"

#include <map>
#include <mutex>

namespace orv::platforms_area {

namespace {

using svc::Tx;

// Guards both registries below. They are statics inside functions so that registration works at
// any point of start-up, whichever source file is initialised first.
std::mutex g_mu;
std::map<std::string, CaptureHook>& capture_hooks() {
    static std::map<std::string, CaptureHook> m;
    return m;
}
std::vector<std::function<void(const std::string&)>>& change_listeners() {
    static std::vector<std::function<void(const std::string&)>> v;
    return v;
}

// from_row reads these columns by position, so a change here needs the same change there; adding
// at the end keeps the other indexes valid.
const char* kSelect =
    "SELECT id, owner, tenant_id, kind, platform, identity, title, subtitle, enabled, login_account, "
    "external_user_id, nickname, state, message, session_version, interval_seconds, last_check_at, "
    "last_check_result FROM platform_logins";

LoginState from_row(const svc::Row& r) {
    LoginState s;
    s.id = r.str(0);
    s.owner = r.str(1);
    s.tenant_id = r.str(2);
    s.kind = r.str(3);
    s.platform = r.str(4);
    s.identity = r.str(5);
    s.title = r.str(6);
    s.subtitle = r.str(7);
    s.enabled = r.boolean(8);
    // Tells that credentials exist without opening them.
    s.has_credentials = !r.str(9).empty();
    s.external_user_id = r.str(10);
    s.nickname = r.str(11);
    s.state = r.str(12);
    s.message = r.str(13);
    s.session_version = r.i64(14);
    s.interval_seconds = r.i64(15);
    s.last_check_at = r.str(16);
    s.last_check_result = r.str(17);
    return s;
}

// For callers that can't go on without the login: a missing id ends the request with not found
// instead of an empty result.
LoginState need(Tx& tx, const std::string& id) {
    auto s = read_login(tx, id);
    if (!s) svc::not_found("登录不存在");
    return *s;
}

TrailEvent trail_of(const LoginState& s, std::string event, std::string message = {}) {
    TrailEvent e;
    e.tenant_id = s.tenant_id;
    e.login_id = s.id;
    e.store_name = s.title;
    e.platform = s.platform;
    e.event = std::move(event);
    e.message = std::move(message);
    return e;
}

void set_state(Tx& tx, const std::string& id, const svc::Cells& cells) {
    svc::update_row(tx, "platform_logins", {{"id", id}}, cells, "登录不存在");
}

}  // namespace

json::object LoginState::target() const {
    json::object o;
    o["id"] = id;
    o["kind"] = kind;
    o["platform"] = platform;
    o["platformName"] = platform_name(platform);
    o["title"] = title;
    o["subtitle"] = subtitle;
    o["identity"] = identity;
    o["state"] = state;
    o["externalUserId"] = external_user_id;
    o["enabled"] = enabled;
    return o;
}

// One hook per kind; registering the same kind again replaces the earlier hook, whereas change
// listeners add up.
void on_capture(std::string kind, CaptureHook hook) {
    std::lock_guard lk(g_mu);
    capture_hooks()[std::move(kind)] = std::move(hook);
}

void on_logins_changed(std::function<void(const std::string&)> fn) {
    std::lock_guard lk(g_mu);
    change_listeners().push_back(std::move(fn));
}

// Listeners run after the commit, so what they read back already includes the change.
void logins_changed(Tx& tx, const std::string& owner) {
    tx.after_commit([owner] {
        std::vector<std::function<void(const std::string&)>> fns;
        {
            std::lock_guard lk(g_mu);
            // Copied so that the lock is free while the listeners run; one of them may then
            // register another without blocking.
            fns = change_listeners();
        }
        // The change is already committed, so a failing listener is ignored and the remaining ones
        // still run.
        for (auto& f : fns) try {
                f(owner);
            } catch (...) {
            }
    });
}

// Checks the kind and platform before inserting. The login starts unverified, and its tenant is
// derived from the owner rather than passed in.
void create_login(Tx& tx, const NewLogin& l) {
    if (l.kind != "store" && l.kind != "sync") svc::bad_request("登录类型无效");
    if (platform_name(l.platform).empty()) svc::bad_request("交易平台无效");
    svc::insert_row(tx, "platform_logins",
                    {{"id", l.id},
                     {"owner", l.owner},
                     {"tenant_id", owner_tenant(l.owner)},
                     {"kind", l.kind},
                     {"platform", l.platform},
                     {"identity", l.identity},
                     {"title", l.title},
                     {"subtitle", l.subtitle},
                     {"enabled", l.enabled},
                     {"interval_seconds", l.interval_seconds},
                     {"state", "unverified"}});
    logins_changed(tx, l.owner);
}

void update_display(Tx& tx, const std::string& id, const std::string& title, const std::string& subtitle,
                    std::optional<bool> enabled, std::optional<long long> interval_seconds) {
    auto s = need(tx, id);
    svc::Cells set{{"title", title}, {"subtitle", subtitle}};
    // An absent option leaves its column as it is, so a title can be changed without switching the
    // login on or off.
    if (enabled) set.emplace_back("enabled", *enabled);
    if (interval_seconds) set.emplace_back("interval_seconds", *interval_seconds);
    set_state(tx, id, set);
    logins_changed(tx, s.owner);
}

void set_credentials(Tx& tx, const std::string& id, const std::string& account, const std::string& password) {
    need(tx, id);
    set_state(tx, id, {{"login_account", svc::seal_secret(account)}, {"login_password", svc::seal_secret(password)}});
}

// An empty account also takes the login out of the automatic re-login, which selects rows with
// login_account <> ''.
void clear_credentials(Tx& tx, const std::string& id) {
    need(tx, id);
    set_state(tx, id, {{"login_account", ""}, {"login_password", ""}});
}

// Empty when the login is unknown, has no saved account, or when either sealed value can't be
// opened; callers don't learn which.
std::optional<Credentials> read_credentials(Tx& tx, const std::string& id) {
    auto r = tx.query_one("SELECT login_account, login_password FROM platform_logins WHERE id = ?", {id});
    if (!r || r->str(0).empty()) return std::nullopt;
    auto a = svc::open_secret(r->str(0));
    auto p = svc::open_secret(r->str(1));
    if (!a || !p) return std::nullopt;
    return Credentials{*a, *p};
}

// Forgets the session but keeps external_user_id and session_version. A later capture must
// therefore still come from the same platform user, and versions go on rising instead of starting
// over.
void clear_login(Tx& tx, const std::string& id, const std::string& operator_id) {
    auto s = need(tx, id);
    set_state(tx, id,
              {{"session", ""},
               {"state", "unverified"},
               {"state_before", ""},
               {"connecting_since", nullptr},
               {"message", ""}});
    auto e = trail_of(s, "清除登录");
    e.operator_id = operator_id;
    write_trail(tx, std::move(e));
    logins_changed(tx, s.owner);
}

// Queued work is cancelled, leased work is not. A check or re-login still running then reports for
// a login that is gone, and its handler drops the result. Deleting an unknown id does nothing.
void delete_login(Tx& tx, const std::string& id) {
    auto s = read_login(tx, id);
    if (!s) return;
    tx.exec(
        "UPDATE platform_work SET state = 'cancelled', finished_at = ?, updated_at = ? "
        "WHERE login_id = ? AND state = 'queued'",
        {svc::now_iso(), svc::now_iso(), id});
    tx.exec("DELETE FROM platform_logins WHERE id = ?", {id});
    logins_changed(tx, s->owner);
}

// Replaces the whole session whatever the old version was, makes the login verified and ends a
// pending connection. Returns the new version.
long long store_session(Tx& tx, const std::string& id, const json::object& session, const std::string& external_user_id,
                        const std::string& nickname) {
    auto s = need(tx, id);
    // Decided from the row as it was before the update, to tell a first save from a renewal in the
    // trail.
    bool first = s.session_version == 0 && s.external_user_id.empty();
    long long version = s.session_version + 1;
    svc::Cells set{{"session", svc::seal_secret(json::serialize(session))},
                   {"session_version", version},
                   {"state", "verified"},
                   {"state_before", ""},
                   {"connecting_since", nullptr},
                   {"message", ""}};
    // Empty values are not written, so a sign-in that doesn't report the user id or nickname keeps
    // the known ones.
    if (!external_user_id.empty()) set.emplace_back("external_user_id", external_user_id);
    if (!nickname.empty()) set.emplace_back("nickname", nickname);
    set_state(tx, id, set);
    write_trail(tx, trail_of(s, first ? "登录保存" : "登录更新"));
    logins_changed(tx, s.owner);
    return version;
}

// Changes cookies only if nobody stored a session since the caller read its version. From version
// 4 the first refresh stores version 5; a second one also based on 4 returns false and changes
// nothing.
bool refresh_session(Tx& tx, const std::string& id, long long based_on_version, const json::array& cookies) {
    auto s = read_login(tx, id);
    if (!s || s->session_version != based_on_version) return false;
    auto current = open_session(tx, id);
    // Starts from the current session so that the user agent and headers survive, and falls back
    // to an empty object when it can't be read.
    json::object session = current ? current->session : json::object{};
    session["cookies"] = cookies;
    long long version = based_on_version + 1;
    // Conditional on the version read: a session stored meanwhile wins.
    if (tx.exec("UPDATE platform_logins SET session = ?, session_version = ?, updated_at = ? "
                "WHERE id = ? AND session_version = ?",
                {svc::seal_secret(json::serialize(session)), version, svc::now_iso(), id, based_on_version}) != 1)
        return false;
    write_trail(tx, trail_of(*s, "Cookie 刷新"));
    return true;
}

// May be called repeatedly: the message is updated each time, but the trail and the listeners hear
// just about the change into the expired state.
void mark_expired(Tx& tx, const std::string& id, const std::string& message, const std::string& event) {
    auto s = read_login(tx, id);
    if (!s) return;
    bool was = s->state == "expired";
    set_state(tx, id, {{"state", "expired"}, {"message", message}});
    if (!was) {
        write_trail(tx, trail_of(*s, event, message));
        logins_changed(tx, s->owner);
    }
}

std::optional<LoginState> read_login(Tx& tx, const std::string& id) {
    auto r = tx.query_one(std::string(kSelect) + " WHERE id = ?", {id});
    if (!r) return std::nullopt;
    return from_row(*r);
}

std::vector<LoginState> list_logins(Tx& tx, const std::string& owner) {
    std::vector<LoginState> out;
    for (auto& r : tx.query(std::string(kSelect) + " WHERE owner = ? ORDER BY kind, platform, title, id", {owner}))
        out.push_back(from_row(r));
    return out;
}

// The session and its version are read from the same row, so a later refresh based on that version
// refers to exactly these cookies. A missing, unopenable or malformed session is reported as none.
std::optional<LoginSession> open_session(Tx& tx, const std::string& id) {
    auto r = tx.query_one("SELECT session, session_version FROM platform_logins WHERE id = ?", {id});
    if (!r || r->str(0).empty()) return std::nullopt;
    auto plain = svc::open_secret(r->str(0));
    if (!plain) return std::nullopt;
    boost::system::error_code ec;
    // The error-code form keeps broken JSON from throwing.
    auto v = json::parse(*plain, ec);
    if (ec || !v.is_object()) return std::nullopt;
    return LoginSession{v.as_object(), r->i64(1)};
}

// Another owner's login is answered like a missing one, so its existence isn't revealed.
void start_connecting(Tx& tx, const std::string& owner, const std::string& id) {
    auto s = read_login(tx, id);
    if (!s || s->owner != owner) svc::not_found("登录不存在");
    if (!s->enabled) svc::conflict("该登录已停用，不能登录");
    // A repeated start just renews the time. Saving the state again would put "connecting" into
    // state_before, and cancelling could then no longer return to the real earlier state.
    if (s->state == "connecting") {
        set_state(tx, id, {{"connecting_since", svc::now_iso()}});
        return;
    }
    set_state(tx, id, {{"state", "connecting"}, {"state_before", s->state}, {"connecting_since", svc::now_iso()}});
    logins_changed(tx, owner);
}

void cancel_connecting(Tx& tx, const std::string& owner, const std::string& id) {
    auto s = read_login(tx, id);
    if (!s || s->owner != owner) svc::not_found("登录不存在");
    if (s->state != "connecting") return;
    auto r = tx.query_one("SELECT state_before FROM platform_logins WHERE id = ?", {id});
    // Without a remembered state the login falls back to unverified.
    std::string before = r && !r->str(0).empty() ? r->str(0) : "unverified";
    set_state(tx, id, {{"state", before}, {"state_before", ""}, {"connecting_since", nullptr}});
    logins_changed(tx, owner);
}

// With an owner, all of that owner's connecting logins are restored and the age is ignored.
// Without one, logins of every owner are restored if they started longer ago than the given age:
// with 600, those begun over ten minutes ago.
int restore_connecting(Tx& tx, const std::string& owner, long long older_than_seconds) {
    std::vector<svc::Row> rows;
    if (!owner.empty())
        rows = tx.query("SELECT id, owner, state_before FROM platform_logins WHERE owner = ? AND state = 'connecting'",
                        {owner});
    else
        rows = tx.query(
            "SELECT id, owner, state_before FROM platform_logins WHERE state = 'connecting' AND connecting_since < ?",
            {svc::iso_utc(svc::Clock::now() - std::chrono::seconds(older_than_seconds))});
    for (auto& r : rows) {
        std::string before = r.str(2).empty() ? "unverified" : r.str(2);
        // The state is tested again so that a login which has left "connecting" since the query
        // isn't set back.
        tx.exec(
            "UPDATE platform_logins SET state = ?, state_before = '', connecting_since = NULL, updated_at = ? "
            "WHERE id = ? AND state = 'connecting'",
            {before, svc::now_iso(), r.str(0)});
        logins_changed(tx, r.str(1));
    }
    return static_cast<int>(rows.size());
}

// Takes a session captured on a login machine. All checks come before the single write at the end,
// so a refused capture leaves the stored session as it was.
std::string accept_capture(Tx& tx, const std::string& owner, const std::string& id, const Capture& c) {
    auto s = read_login(tx, id);
    if (!s || s->owner != owner) svc::conflict("登录不存在或不属于本登录机所在的工作台");
    CaptureHook hook;
    {
        // Copied under the lock and called later without it, because the hook runs code of another
        // area with this transaction.
        std::lock_guard lk(g_mu);
        if (auto it = capture_hooks().find(s->kind); it != capture_hooks().end()) hook = it->second;
    }
    // A switched-off login: the owning area says why in its own words.
    if (!s->enabled) {
        // The hook may give a more exact reason. If it has no objection the capture is still
        // refused, with the general message below.
        if (hook)
            if (auto refusal = hook(tx, *s, c)) svc::conflict(*refusal);
        svc::conflict("该登录已停用，不能保存");
    }
    if (!c.platform.empty() && c.platform != s->platform) svc::conflict("登录的交易平台与设置的不一致");
    // Required because store_session binds the login to this id on the first capture, and the
    // comparison below relies on it from then on.
    if (c.external_user_id.empty()) svc::conflict("未识别到平台用户 ID，请重新登录");
    if (c.cookies.empty()) svc::conflict("未读取到登录信息，请重新登录");
    if (!s->external_user_id.empty() && s->external_user_id != c.external_user_id)
        svc::conflict("登录的平台账号与已绑定的平台用户 ID 不一致");
    // Compared when both sides know the identity; a capture without one passes.
    if (!s->identity.empty() && !c.identity.empty() && c.identity != s->identity)
        svc::conflict("登录的账号身份与设置的不一致");
    // Runs after the general checks, so for an enabled login the hook sees a capture with cookies,
    // a user id and a matching account.
    if (hook)
        if (auto refusal = hook(tx, *s, c)) svc::conflict(*refusal);
    json::object session;
    session["cookies"] = c.cookies;
    session["userAgent"] = c.user_agent;
    // Captured headers are not part of a capture here; the empty object keeps the session's
    // three-part shape.
    session["headers"] = json::object{};
    store_session(tx, id, session, c.external_user_id, c.nickname);
    return "verified";
}

}  // namespace orv::platforms_area
