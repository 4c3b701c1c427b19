// Core endpoints: status, JWE key, sign-in and sessions, identity, workspaces.
#include "core/attempts.hpp"
#include "core/internal.hpp"
#include "core/search.hpp"
#include "core/permissions.hpp"
#include "core/tenant_state.hpp"

#include <algorithm>
#include <climits>
#include <regex>

#include <fmt/format.h>

namespace orv::svc {

// Serves sign-in, sign-out, credential changes and workspace switching, and registers them with
// the other core routes. A sign-in takes a name attempt, verifies the password, picks a workspace
// and stores a session row under the hash of a random token; the token itself goes out in the
// cookie. Later handlers work on that row: switching workspace rewrites it, signing out or
// changing the password deletes it. They drop the cached identity only after the write, so that it
// is read again from the new state.
void register_nav_routes(Area& a);
void register_profile_routes(Area& a);

namespace {

// One letter plus 3 to 31 more characters gives 4 to 32 in all: "a.b1" passes, "abc" is too short
// and "1abc" starts with a digit. Sign-in does not apply this pattern; only the change of initial
// credentials does.
const std::regex kUsernameRe("^[A-Za-z][A-Za-z0-9_.-]{3,31}$");

bool valid_username(const std::string& u) { return std::regex_match(u, kUsernameRe); }

// Sign-in limits: ten failed attempts per name lock the name for 15 minutes
// (from the tenth). Failures per address are not refused: after the first 20
// within 15 minutes each further failure is answered 250 ms later per failure
// above 20, at most 3 s later.
constexpr long long kNameLimit = 10;
constexpr std::chrono::seconds kSignInWindow{15 * 60};
constexpr long long kAddressFreeFailures = 20;
constexpr std::chrono::milliseconds kAddressStep{250};
constexpr std::chrono::milliseconds kAddressMaxDelay{3000};

// Failure 21 waits 250 ms, failure 25 waits 1250 ms, and from failure 32 (12 × 250) the cap of
// 3000 ms holds. The early return also keeps counts below 20 from giving a negative delay.
std::chrono::milliseconds address_delay(long long failures) {
    if (failures <= kAddressFreeFailures) return std::chrono::milliseconds(0);
    return std::min<std::chrono::milliseconds>(kAddressMaxDelay, kAddressStep * (failures - kAddressFreeFailures));
}

// Takes one of the name's attempts before a password of the name is checked, or
// answers 429 with the time to wait.
void take_name_attempt(Ctx& c, const std::string& name_key, std::string_view what) {
    std::chrono::seconds retry{};
    // A granted slot converts to true and ends the function. Only a refusal fills retry, which the
    // lines below depend on.
    if (c.db().write([&](Tx& tx) { return reserve_attempt(tx, name_key, kNameLimit, kSignInWindow, &retry); })) return;
    c.set_header("Retry-After", std::to_string(retry.count()));
    // Minutes are rounded up, so 61 seconds reads as 2 minutes and 60 as 1, while the header
    // carries the exact seconds.
    too_many(fmt::format("{}次数过多，请 {} 分钟后再试", what, (retry.count() + 59) / 60));
}

Reply status(Ctx&) {
    json::object o;
    o["ok"] = true;
    o["serverTime"] = now_iso();
    o["startedAt"] = app().started_at;
    return o;
}

Reply public_keys(Ctx& c) {
    std::string body;
    {
        // The text is copied under the lock and the reply is built from the copy, so the mutex is
        // held no longer than the copy takes.
        std::lock_guard lk(app().jwe.mu);
        body = app().jwe.jwks_body;
    }
    return Reply::json_text(200, std::move(body));
}

// Prefers the platform workspace, then the first usable one in the order given. Options in
// maintenance are passed over, so a super administrator whose options are all in maintenance still
// gets the built-in platform entry, and anyone else gets 403.
WorkspaceOption default_workspace(const std::vector<WorkspaceOption>& opts, bool super) {
    std::vector<const WorkspaceOption*> usable;
    for (auto& o : opts)
        if (o.mode != "maintenance") usable.push_back(&o);
    for (auto* o : usable)
        if (o->workspace == "platform") return *o;
    if (!usable.empty()) return *usable.front();
    // Filled by position, so these values depend on the order of the fields in WorkspaceOption.
    if (super) return WorkspaceOption{"platform", "", "平台", "超级管理员", "平台管理", "normal", ""};
    throw ApiError(403, "NO_WORKSPACE", "账号所属租户已停用或正在维护，请联系所属租户或超级管理员");
}

// Passwords are taken exactly as typed: spaces in them count.
struct LoginBody {
    // All fields are optional so that an absent one reaches the handler, which answers with its
    // own code such as USERNAME_REQUIRED instead of the general message for a missing field.
    std::optional<std::string> username, password;
    std::optional<bool> rememberAccount;
    std::optional<std::string> client;
    static Rules body_rules() {
        return {{"username", {.label = "账号"}},
                {"password", {.label = "密码", .keep_spaces = true}},
                {"rememberAccount", {.label = "记住账号"}},
                {"client", {.label = "客户端类型", .keep_spaces = true}}};
    }
};
// The body reader sees only the members listed here. A member left out is not filled, and a body
// that carries its key is refused as having an unknown field.
BOOST_DESCRIBE_STRUCT(LoginBody, (), (username, password, rememberAccount, client))

Reply login(Ctx& c) {
    auto in = c.read<LoginBody>();
    std::string username = in.username.value_or("");
    std::string password = in.password.value_or("");
    bool remember = in.rememberAccount.value_or(false);
    std::string client = in.client.value_or("web");
    if (client != "desktop" && client != "web") bad_request("客户端类型无效", "INVALID_CLIENT");
    if (username.empty()) bad_request("请输入账号", "USERNAME_REQUIRED");
    if (password.empty()) bad_request("请输入密码", "PASSWORD_REQUIRED");
    // Measured in bytes and answered like a wrong password, before a slot is taken or a hash is
    // computed.
    if (username.size() > 64 || password.size() > 256) throw ApiError(401, "INVALID_CREDENTIALS", "账号或密码错误");

    // Count first, then verify: a slot of the name is taken before the password is
    // checked, so that however many attempts run at once, no more than the limit
    // are ever checked; a correct password gives the name a clean slate.
    const std::string name_key = "sign-in-name:" + username;
    take_name_attempt(c, name_key, "登录失败");
    auto row = c.db().read([&](Tx& tx) {
        return tx.query_one("SELECT id, password_hash, enabled, is_super_admin FROM users WHERE username = ?",
                            {username});
    });
    // An unknown name goes through a dummy verification and leaves ok false, so it ends in the
    // same 401 as a wrong password.
    bool ok = false;
    if (!row)
        password_dummy_verify(password);
    else
        ok = password_verify(row->str(1), password);
    if (!ok) {
        // The address is never shut out (many people may share it): its failures
        // only hold back the answers to its next failures.
        auto failures = c.db().write([&](Tx& tx) {
            // With LLONG_MAX as the limit this is a plain tally that does not refuse. Since the
            // limit is not reached, the window is not stretched either and runs 15 minutes from
            // the first failure.
            auto s = reserve_attempt(tx, "sign-in-address:" + c.ip(), LLONG_MAX, kSignInWindow);
            return s ? s->count : 0;
        });
        // Must come before the throw: the delay is kept per thread and is collected once the
        // request has been handled.
        delay_answer(address_delay(failures));
        throw ApiError(401, "INVALID_CREDENTIALS", "账号或密码错误");
    }
    // Checked after the password, so only a caller who knows it learns that the account is
    // disabled. The name's attempts are not cleared on this path, so such tries count towards the
    // limit.
    if (!row->boolean(2)) forbidden("账号已停用，请联系所属租户或超级管理员", "ACCOUNT_DISABLED");
    std::string user_id = row->str(0);
    bool super = row->boolean(3);

    std::string token = random_hex(32);
    std::string id_hash = sha256_hex(token);
    c.db().write([&](Tx& tx) {
        clear_attempts(tx, name_key);
        auto opts = workspace_options(tx, user_id);
        // Tells apart why there is nothing to enter. Somebody whose memberships are all in deleted
        // or purged tenants gets TENANT_DELETED; somebody with no membership, or with one in a
        // tenant that still exists, goes on to default_workspace and its NO_WORKSPACE.
        if (opts.empty() && !super &&
            !tx.query_one("SELECT 1 FROM memberships m JOIN tenants t ON t.id = m.tenant_id "
                          "WHERE m.user_id = ? AND t.deleted_at IS NULL AND t.purge_state = ''",
                          {user_id}) &&
            tx.query_one("SELECT 1 FROM memberships WHERE user_id = ?", {user_id}))
            throw ApiError(403, "TENANT_DELETED", "该租户已删除");
        auto ws = default_workspace(opts, super);
        auto now = Clock::now();
        std::string ua(utf8_prefix(c.header("User-Agent").value_or(""), 300));
        // An option without an actor id makes the user act under their own id. The session ends a
        // week after sign-in whatever remember says; the row only records that choice.
        tx.exec(
            "INSERT INTO sessions (id, user_id, workspace, tenant_id, actor_id, client, ip, user_agent, remember, "
            "created_at, last_seen_at, expires_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            {id_hash, user_id, ws.workspace, ws.tenant_id, ws.actor_id.empty() ? user_id : ws.actor_id, client, c.ip(),
             ua, remember, iso_utc(now), iso_utc(now), iso_utc(now + std::chrono::hours(24 * 7))});
    });
    // Set after the write has returned, so a sign-in that fails above hands out no cookie.
    c.set_header("Set-Cookie", session_cookie(*c.raw().req, token, false));
    return Reply::no_content();
}

Reply me(Ctx& c) {
    // Called for what it throws; the next line dereferences the request's identity and relies on
    // this check.
    c.identity();  // 401 / 403
    return Reply::json_text(200, c.raw().identity->me_json());
}

// Answers 204 with or without a session cookie, so signing out twice does no harm.
Reply logout(Ctx& c) {
    if (auto cookie = read_cookie(*c.raw().req, kSessionCookie)) {
        std::string id_hash = sha256_hex(*cookie);
        c.db().write([&](Tx& tx) { tx.exec("DELETE FROM sessions WHERE id = ?", {id_hash}); });
        // Dropped after the delete. In the other order a request in between could load the
        // identity again from the row still present.
        app().identity_cache.drop(id_hash);
    }
    c.set_header("Set-Cookie", session_cookie(*c.raw().req, "", true));
    return Reply::no_content();
}

struct InitialCredentialsBody {
    std::string username, password;
    static Rules body_rules() {
        return {{"username", {.label = "账号"}}, {"password", {.label = "密码", .keep_spaces = true}}};
    }
};
BOOST_DESCRIBE_STRUCT(InitialCredentialsBody, (), (username, password))

Reply change_initial(Ctx& c) {
    const auto& id = c.identity();
    auto [username, password] = c.read<InitialCredentialsBody>();
    if (!id.must_change_credentials) conflict("初始账号已修改，无需再次修改", "ALREADY_CHANGED");
    if (!valid_username(username))
        bad_request("账号需为 4–32 位，字母开头，可含字母、数字和 . _ -，区分大小写", "INVALID_USERNAME");
    // The comparison is case-sensitive, so changing "admin" to "Admin" counts as a new name.
    if (username == id.username) bad_request("请设置与初始账号不同的新账号", "USERNAME_UNCHANGED");
    check_new_password(password);
    std::string hash = password_hash(password);
    auto& tx = c.tx();
    if (tx.query_one("SELECT id FROM users WHERE username = ? AND id <> ?", {username, id.user_id}))
        conflict("登录账号已存在", "USERNAME_TAKEN");
    tx.exec(
        "UPDATE users SET username = ?, password_hash = ?, must_change_credentials = 0, updated_at = ? WHERE id = ?",
        {username, hash, now_iso(), id.user_id});
    // The new credentials end every other session of the user; this one stays.
    end_other_sessions(tx, id.user_id, c.session_id());
    bool platform = id.workspace == "platform";
    // The entry gives the new username as the actor's name, because id still holds the old one.
    write_oplog(tx, platform ? "platform" : "tenant", platform ? "" : id.tenant_id, id.actor_id, username,
                fmt::format("修改初始账号和密码 {}", username), "success", c.ip());
    return Reply::no_content();
}

// The signed-in user's own password. The current password is checked under the
// name's sign-in limit (a stolen session cannot guess it faster than a sign-in).
struct PasswordBody {
    std::optional<std::string> currentPassword, newPassword;
    static Rules body_rules() {
        return {{"currentPassword", {.label = "当前密码", .keep_spaces = true}},
                {"newPassword", {.label = "新密码", .keep_spaces = true}}};
    }
};
BOOST_DESCRIBE_STRUCT(PasswordBody, (), (currentPassword, newPassword))

// A person's own new password. Wrong current passwords are limited per user
// (five in 15 minutes) and answered 400, never 401 (that would sign the person
// out elsewhere). The change ends every session of the user, this one too.
constexpr long long kPasswordChangeLimit = 5;

Reply change_password(Ctx& c) {
    const auto& id = c.identity();
    auto in = c.read<PasswordBody>();
    std::string current = in.currentPassword.value_or("");
    std::string next = in.newPassword.value_or("");
    if (current.empty()) bad_request("请输入当前密码", "PASSWORD_REQUIRED");
    if (next.empty()) bad_request("请输入新密码", "PASSWORD_REQUIRED");
    // check_new_password uses one code for two failures, and the byte length decides which message
    // is shown. Three spaces are too short and get the length message; ten spaces have a valid
    // length, so the blank-password error is passed on. Three Chinese characters are 9 bytes in
    // UTF-8 and long enough.
    try {
        check_new_password(next);
    } catch (const ApiError& e) {
        if (e.code == "INVALID_PASSWORD" && (next.size() < 8 || next.size() > 72))
            bad_request("新密码需为8–72字节", "INVALID_PASSWORD");
        throw;
    }
    if (next == current) bad_request("新密码不能与当前密码相同", "PASSWORD_UNCHANGED");
    const std::string key = "password-change:" + id.user_id;
    std::optional<AttemptSlot> slot;
    std::chrono::seconds retry{};
    // Written through c.db() and not c.tx(), so the count is separate from the request's own
    // transaction and stands when a wrong password ends the request with an error.
    c.db().write([&](Tx& tx) { slot = reserve_attempt(tx, key, kPasswordChangeLimit, kSignInWindow, &retry); });
    if (!slot) {
        c.set_header("Retry-After", std::to_string(retry.count()));
        too_many("当前密码错误次数过多，请 15 分钟后再试");
    }
    auto stored =
        c.db().read([&](Tx& tx) { return tx.query_one("SELECT password_hash FROM users WHERE id = ?", {id.user_id}); });
    // A user row that has disappeared is answered like a wrong password, which also avoids reading
    // an empty result.
    if (!stored || !password_verify(stored->str(0), current)) bad_request("当前密码不正确", "WRONG_PASSWORD");
    std::string hash = password_hash(next);
    auto& tx = c.tx();
    // Cleared in the transaction that stores the new hash, so the count is reset only together
    // with the change.
    clear_attempts(tx, key);
    tx.exec("UPDATE users SET password_hash = ?, updated_at = ? WHERE id = ?", {hash, now_iso(), id.user_id});
    end_other_sessions(tx, id.user_id, "");
    c.set_header("Set-Cookie", session_cookie(*c.raw().req, "", true));
    c.oplog("修改登录密码");
    return Reply::no_content();
}

Reply workspaces(Ctx& c) {
    if (!c.signed_in()) unauthorized();
    const auto& st = *c.raw().identity;
    // Read from the database on each call, not from the cached identity. Workspaces in maintenance
    // are listed with their mode, although switch_tenant refuses to enter them.
    auto opts = c.db().read([&](Tx& tx) { return workspace_options(tx, st.identity.user_id); });
    json::array items;
    for (auto& o : opts) {
        json::object j;
        j["workspace"] = o.workspace;
        j["tenantId"] = o.tenant_id;
        j["tenantName"] = o.tenant_name;
        j["roleName"] = o.role_name;
        j["label"] = o.label;
        j["mode"] = o.mode;
        items.push_back(std::move(j));
    }
    json::object out;
    out["items"] = std::move(items);
    return out;
}

struct SwitchTenantBody {
    std::optional<std::string> tenantId;  // absent or empty: the platform workspace
    static Rules body_rules() { return {{"tenantId", {.label = "租户", .keep_spaces = true}}}; }
};
BOOST_DESCRIBE_STRUCT(SwitchTenantBody, (), (tenantId))

Reply switch_tenant(Ctx& c) {
    if (!c.signed_in()) unauthorized();
    std::string tenant_id = c.read<SwitchTenantBody>().tenantId.value_or("");
    const auto& st = *c.raw().identity;
    auto& tx = c.tx();
    // Read in the same transaction as the update below, so the right to enter is judged on current
    // data. chosen points into this vector, which must stay unchanged while it is used.
    auto opts = workspace_options(tx, st.identity.user_id);
    const WorkspaceOption* chosen = nullptr;
    for (auto& o : opts)
        if ((tenant_id.empty() && o.workspace == "platform") || (!tenant_id.empty() && o.tenant_id == tenant_id))
            chosen = &o;
    if (!chosen) {
        // The refusal is already settled here; the tenant's status only selects a more exact
        // message.
        if (!tenant_id.empty()) {
            auto s = tenant_status(tx, tenant_id);
            if (s && *s == TenantStatus::deleted) forbidden("该租户已删除", "TENANT_DELETED");
            if (s && *s == TenantStatus::disabled) forbidden("该租户已停用", "TENANT_DISABLED");
        }
        forbidden(tenant_id.empty() ? "没有平台工作区的权限" : "没有进入该租户的权限", "WORKSPACE_FORBIDDEN");
    }
    if (chosen->mode == "maintenance") forbidden("该租户正在维护中", "TENANT_MAINTENANCE");
    // Only the row changes. The token and its cookie stay the same, so the next request with them
    // is in the new workspace.
    tx.exec("UPDATE sessions SET workspace = ?, tenant_id = ?, actor_id = ? WHERE id = ?",
            {chosen->workspace, chosen->tenant_id, chosen->actor_id.empty() ? st.identity.user_id : chosen->actor_id,
             c.session_id()});
    // Waits for the commit, since an identity dropped earlier could be cached again from the old
    // row. The id is copied because the callback may outlive this scope.
    tx.after_commit([id = c.session_id()] { app().identity_cache.drop(id); });
    // An operator entering a tenant without being a member acts as its administrator: on record.
    if (chosen->workspace == "tenant" && chosen->actor_id.rfind("op-", 0) == 0 &&
        !(st.identity.workspace == "tenant" && st.identity.tenant_id == chosen->tenant_id)) {
        // Entering the tenant the session is already in does not get here and adds no entry. The
        // entry names the user's own id, not the "op-" actor id stored in the session.
        auto t = tx.query_one("SELECT name, code FROM tenants WHERE id = ?", {chosen->tenant_id});
        if (t)
            write_oplog(tx, "platform", chosen->tenant_id, st.identity.user_id,
                        st.identity.display_name.empty() ? st.identity.username : st.identity.display_name,
                        fmt::format("进入租户工作台 {}（{}）", t->str(0), t->str(1)), "success", c.ip());
    }
    return Reply::no_content();
}

}  // namespace

void register_core_routes(Area& a) {
    a.get("/auth/status", status).public_();
    a.get("/common/jwe/public_keys", public_keys).public_();
    // Adds the migration of the attempt_counters table, which login and change_password need, and
    // its sweep job.
    register_attempt_counters(a);
    a.post("/auth/login", login)
        .public_()
        .encrypted()
        .no_oplog("signing in opens a session; sessions are listed per user");
    a.get("/auth/me", me).gate_exempt();
    a.post("/auth/logout", logout).public_().no_oplog("ends the caller's own session");
    a.post("/auth/change-initial-credentials", change_initial).gate_exempt().encrypted().any_workspace();
    a.post("/auth/password", change_password).encrypted().any_workspace();
    a.get("/auth/workspaces", workspaces).gate_exempt().any_workspace();
    a.post("/auth/tenant", switch_tenant).any_workspace().no_oplog("changes the session's workspace only");
    register_nav_routes(a);
    register_profile_routes(a);
    register_search_routes(a);
    a.keep_on_purge("operation_logs");
    // A purged tenant's rows keyed by text that holds its id.
    a.on_tenant_purge([](Tx& tx, const std::string& id) {
        // Each table holds the tenant id in a different place: anywhere in a sequence name, at the
        // start of an idempotency scope before a bar, and at the end of a page identity after
        // "|tenant|". A change to how these keys are built must be matched here. The sum of
        // removed rows is returned.
        long long n = tx.exec("DELETE FROM sequences WHERE name LIKE ?", {"%" + id + "%"});
        n += tx.exec("DELETE FROM idempotency WHERE scope LIKE ?", {id + "|%"});
        n += tx.exec("DELETE FROM recent_pages WHERE identity LIKE ?", {"%|tenant|" + id});
        return n;
    });
}

}  // namespace orv::svc
