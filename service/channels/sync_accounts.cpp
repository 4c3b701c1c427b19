// The operator's sync accounts: one per trading platform, each owning one
// platform login of kind `sync` (owner "platform") that holds the sealed
// sign-in name, password and session. The platform login machine signs it in;
// the directory and configuration syncs run on its lane.
#include "channels/channels.hpp"
#include "core/internal.hpp"
#include "core/rows.hpp"
#include "platforms/logins.hpp"
#include "platforms/platforms.hpp"

#include <fmt/format.h>

namespace orv::channels {

namespace pa = platforms_area;
using svc::bad_request;
using svc::Ctx;
using svc::Reply;

namespace {

using svc::Col;
// The order matters: other functions read the id at position 0 and the channel code at position 1
// of rows selected with this list.
const svc::Columns kAccount{{"id"}, {"channel_code"}, {"account_type"}, {"notes"}, {"enabled", Col::boolean}};

// Splits text into whole characters so that masking never cuts one in half. The lead byte gives
// the length: below 0x80 is one byte, 110xxxxx two, 1110xxxx three, anything else four. A
// character cut short at the end yields just the bytes that are left, because substr stops at the
// end of the text.
std::vector<std::string> utf8_chars(std::string_view s) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
        out.emplace_back(s.substr(i, n));
        i += n;
    }
    return out;
}

// Joins the account row with the platform login stored under the same id. The sign-in name leaves
// only in masked form and the password is not included. An account without a login reads as
// "unverified" with an empty external user id.
json::object to_json(svc::Tx& tx, const svc::Row& r) {
    auto out = kAccount.to_json(r);
    std::string id = r.str(0);
    auto login = pa::read_login(tx, id);
    auto cred = pa::read_credentials(tx, id);
    out["loginAccountMasked"] = cred ? mask_login_account(cred->account) : std::string();
    out["credentialBound"] = login && login->has_credentials;
    out["externalUserId"] = login ? login->external_user_id : std::string();
    out["connectionStatus"] = login ? login->state : std::string("unverified");
    return out;
}

// Relies on not_found leaving the function, since the row is dereferenced right after. The
// handlers use it both as the existence check and to build their answer.
json::object find_account(svc::Tx& tx, const std::string& id) {
    auto r = tx.query_one("SELECT " + kAccount.list() + " FROM sync_accounts WHERE id = ?", {id});
    if (!r) svc::not_found("同步账号不存在");
    return to_json(tx, *r);
}

struct NewAccount {
    std::string channelCode;
    std::optional<std::string> accountType, notes, loginAccount, password;
    static svc::Rules body_rules() {
        return {{"channelCode", {.label = "交易平台"}},
                {"accountType", {.label = "账号类型"}},
                {"notes", {.label = "备注", .max_chars = 1000}},
                {"loginAccount", {.label = "登录账号"}},
                {"password", {.label = "登录密码", .keep_spaces = true}}};
    }
};
// Boost.Describe exposes only the members listed here, so a new body field must be added to this
// list as well as to the struct.
BOOST_DESCRIBE_STRUCT(NewAccount, (), (channelCode, accountType, notes, loginAccount, password))

struct AccountChange {
    // Every field is optional because an absent one leaves the stored value alone.
    std::optional<std::string> channelCode, accountType, notes, loginAccount, password;
    static svc::Rules body_rules() {
        return {{"channelCode", {.label = "交易平台"}},
                {"accountType", {.label = "账号类型"}},
                {"notes", {.label = "备注", .max_chars = 1000}},
                {"loginAccount", {.label = "登录账号"}},
                {"password", {.label = "登录密码", .keep_spaces = true}}};
    }
};
BOOST_DESCRIBE_STRUCT(AccountChange, (), (channelCode, accountType, notes, loginAccount, password))

// The account type a body asks for on `channel` ("" for 盼之; nullopt when absent).
std::optional<std::string> account_type_of(const std::string& channel, const std::optional<std::string>& given) {
    // An empty string counts as absent, so an update cannot blank the type by sending "".
    if (!given || given->empty()) return std::nullopt;
    if (channel != "pangxie") bad_request("盼之同步账号不区分账号类型");
    if (*given != "merchant" && *given != "personal") bad_request("账号类型只能是商家身份或个人身份");
    return given;
}

// Limits count characters, not bytes: a name of 100 Chinese characters is 300 bytes and still
// passes. Both handlers call this before their first write.
void check_credentials(const std::optional<std::string>& account, const std::optional<std::string>& password) {
    if (account && svc::utf8_length(*account) > 100) bad_request("登录账号最多 100 个字符");
    if (password && svc::utf8_length(*password) > 200) bad_request("登录密码最多 200 个字符");
}

std::string title_of(const std::string& channel) { return pa::platform_name(channel) + "同步账号"; }

// Saves what the body gives; an absent (or empty) name or password keeps the saved one.
bool save_credentials(svc::Tx& tx, const std::string& id, const std::optional<std::string>& account,
                      const std::optional<std::string>& password) {
    // set_credentials takes both values at once, so the half the body leaves out is filled from
    // the saved pair. With "abc" saved as the name and only a new password "x" sent, the pair
    // written is "abc" and "x". If nothing was saved, the missing half is written empty. The
    // result tells whether anything was written.
    bool new_account = account && !account->empty();
    bool new_password = password && !password->empty();
    if (!new_account && !new_password) return false;
    auto saved = pa::read_credentials(tx, id);
    pa::set_credentials(tx, id,
                        new_account ? *account
                        : saved     ? saved->account
                                    : std::string(),
                        new_password ? *password
                        : saved      ? saved->password
                                     : std::string());
    return true;
}

Reply list_accounts(Ctx& c) {
    auto& tx = c.tx();
    json::array items;
    // The SQL order does not decide the final order; the loops below pick rows out by platform
    // code, and a row whose code is not in that list is left out.
    auto rows = tx.query("SELECT " + kAccount.list() + " FROM sync_accounts ORDER BY channel_code");
    // in the platform layer's order
    for (const char* code : pa::kPlatformCodes)
        for (auto& r : rows)
            if (r.str(1) == code) items.push_back(to_json(tx, r));
    return json::object{{"items", std::move(items)}};
}

Reply create_account(Ctx& c) {
    auto b = c.read<NewAccount>();
    const auto& ch = b.channelCode;
    if (ch != "pangxie" && ch != "panzhi") bad_request("该交易平台不支持同步账号");
    auto type = account_type_of(ch, b.accountType);
    // 螃蟹 accounts default to "merchant" when no type is given; 盼之 accounts store an empty type,
    // which capture_hook later takes as no identity to compare.
    std::string account_type = ch == "pangxie" ? type.value_or("merchant") : std::string();
    check_credentials(b.loginAccount, b.password);
    auto& tx = c.tx();
    std::string notes = b.notes.value_or("");
    // one per platform: the unique index answers 409 "该交易平台已有同步账号"
    std::string id =
        svc::insert_row(tx, "sync_accounts",
                        {{"channel_code", ch}, {"account_type", account_type}, {"notes", notes}, {"enabled", true}});
    // The login reuses the account's id, and that shared id is the only link between the two
    // records. The account row goes in first because the insert supplies the id, and a second
    // account for the platform is refused there before any login is made.
    pa::create_login(tx, {.id = id,
                          .owner = pa::kPlatformOwner,
                          .kind = "sync",
                          .platform = ch,
                          .identity = account_type,
                          .title = title_of(ch),
                          .subtitle = notes,
                          .enabled = true});
    // Credentials are kept under the login's id, so the login has to exist by now.
    save_credentials(tx, id, b.loginAccount, b.password);
    c.oplog(fmt::format("设置{}", title_of(ch)));
    return Reply::created(find_account(tx, id));
}

Reply update_account(Ctx& c) {
    auto b = c.read<AccountChange>();
    auto& tx = c.tx();
    // Answers 404 for an unknown id and supplies the current channel and type that the checks
    // below compare against.
    auto cur = find_account(tx, c.param("id"));
    std::string id = c.param("id");
    std::string ch(cur.at("channelCode").as_string());
    // Sending the unchanged platform is accepted, so a form may post all its fields back.
    if (b.channelCode && *b.channelCode != ch) bad_request("同步账号的交易平台不可修改");
    auto type = account_type_of(ch, b.accountType);
    check_credentials(b.loginAccount, b.password);
    svc::Cells set;
    if (b.notes) set.emplace_back("notes", *b.notes);
    // Only a real change of type counts. Sending "merchant" to a merchant account does not end its
    // session.
    bool retype = type && *type != std::string(cur.at("accountType").as_string());
    if (retype) set.emplace_back("account_type", *type);
    if (!set.empty()) svc::update_row(tx, "sync_accounts", {{"id", id}}, std::move(set), "同步账号不存在");
    // The login shows the notes as its subtitle, a second copy that must change together with the
    // account row.
    if (b.notes) pa::update_display(tx, id, title_of(ch), *b.notes);
    if (retype) {
        // Another identity reads another directory: the account signs in again.
        tx.exec("UPDATE platform_logins SET identity = ?, external_user_id = '' WHERE id = ?", {*type, id});
        // Runs after the identity is replaced, so the next sign-in is compared with the new type
        // by capture_hook.
        pa::clear_login(tx, id, c.identity().actor_id);
    }
    save_credentials(tx, id, b.loginAccount, b.password);
    c.oplog(fmt::format("修改{}", title_of(ch)));
    return find_account(tx, id);
}

Reply delete_account(Ctx& c) {
    auto& tx = c.tx();
    // The channel code is read before the row goes, because the hooks and the log entry need it
    // afterwards.
    auto cur = find_account(tx, c.param("id"));
    std::string ch(cur.at("channelCode").as_string());
    pa::delete_login(tx, c.param("id"));
    tx.exec("DELETE FROM sync_accounts WHERE id = ?", {c.param("id")});
    // The hooks run in the same transaction with the row already deleted, so a hook that asks
    // sync_account_id for this channel gets an empty string.
    for (auto& fn : sync_account_removed_hooks()) fn(tx, ch);
    c.oplog(fmt::format("删除{}", title_of(ch)));
    return Reply::no_content();
}

// A sync account is signed in only by a platform login machine whose paired
// user may manage the trading platforms.
std::optional<std::string> capture_hook(svc::Tx& tx, const pa::LoginState& login, const pa::Capture& cap) {
    // A returned text refuses the sign-in; nullopt lets it through.
    if (login.owner != pa::kPlatformOwner) return "没有权限登录同步账号";
    // Builds a platform-workspace session for the paired user so that the rights are computed at
    // the moment of capture, not taken from when the machine was paired.
    svc::SessionData s;
    s.user_id = cap.user_id;
    s.workspace = "platform";
    s.actor_id = cap.user_id;
    auto st = svc::compute_identity(tx, s);
    if (!st || !st->user_enabled || !st->workspace_allowed || !st->identity.can("platform.channels.manage"))
        return "没有权限登录同步账号";
    // An empty login identity skips this comparison. A login set to "merchant" refuses a capture
    // that reports "personal".
    if (!login.identity.empty() && cap.identity != login.identity) return "登录的账号身份与设置的不一致";
    return std::nullopt;
}

}  // namespace

// Up to five characters, showing three in front and two behind would reveal the whole value, so
// only the first is shown: "abcde" becomes "a****", while "abcdef" becomes "abc****ef". An empty
// name stays empty, so no stars appear where nothing is saved.
std::string mask_login_account(const std::string& account) {
    auto chars = utf8_chars(account);
    if (chars.empty()) return {};
    if (chars.size() <= 5) return chars[0] + "****";
    return chars[0] + chars[1] + chars[2] + "****" + chars[chars.size() - 2] + chars.back();
}

// The list is created on first use, so another area can add its hook whatever the order of static
// initialisation. Callers get a reference and append to it directly.
std::vector<SyncAccountRemoved>& sync_account_removed_hooks() {
    static std::vector<SyncAccountRemoved> hooks;
    return hooks;
}

// At most one row can match, because the index on channel_code is unique.
std::string sync_account_id(svc::Tx& tx, const std::string& channel_code) {
    auto r = tx.query_one("SELECT id FROM sync_accounts WHERE channel_code = ?", {channel_code});
    return r ? r->str(0) : std::string();
}

void register_sync_accounts(svc::Area& a) {
    a.get("/saas/sync-accounts", list_accounts).perm("platform.channels.view").platform();
    // Creating and changing an account may carry a password, hence the encrypted bodies on these
    // two routes.
    a.post("/saas/sync-accounts", create_account).perm("platform.channels.manage").platform().encrypted();
    a.patch("/saas/sync-accounts/{id}", update_account).perm("platform.channels.manage").platform().encrypted();
    a.del("/saas/sync-accounts/{id}", delete_account).perm("platform.channels.manage").platform();
    // "sync" must match the kind that create_account gives its logins, or the check would not be
    // run for them.
    pa::on_capture("sync", capture_hook);
}

}  // namespace orv::channels
