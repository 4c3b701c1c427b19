// The store routes: the platform list, the tenant's stores (list, one,
// create, update, enable/disable, delete) and the store kind's capture rules.
#include "core/crypto.hpp"
#include "core/rows.hpp"
#include "platforms/logins.hpp"
#include "platforms/platforms.hpp"
#include "platforms/trail.hpp"
#include "stores/store_rules.hpp"
#include "stores/stores_area.hpp"

#include <fmt/format.h>

namespace orv::stores {

using svc::Ctx;
using svc::Reply;

namespace {

// Counted per tenant in create_store before the insert: the 1000th store is accepted, the next one
// is a conflict.
constexpr long long kStoreLimit = 1000;

// answer_of reads these columns by position, so a new column goes at the end or its indexes move
// too. A store and its login share one id. The LEFT JOIN keeps a store that has no login row,
// which then shows an empty platform user id and "unverified". Callers append their own WHERE and
// may use both aliases, c and l.
const char* kAnswerSelect =
    "SELECT c.id, c.channel_code, c.account_type, c.store_name, c.notes, c.enabled, c.seller_phone, c.contact_qq, "
    "c.contact_wechat, c.sub_account_id, c.distribution, c.login_account_masked, c.credential_bound, c.updated_at, "
    "COALESCE(l.external_user_id, ''), COALESCE(l.state, 'unverified') "
    "FROM channel_accounts c LEFT JOIN platform_logins l ON l.id = c.id";

// `channels` caches the platform objects by code for the caller: a list of 200 stores on two
// platforms calls channel_json twice, not 200 times.
json::object answer_of(svc::Tx& tx, const svc::Row& r, std::map<std::string, json::object>& channels) {
    std::string code = r.str(1);
    auto it = channels.find(code);
    if (it == channels.end()) it = channels.emplace(code, channel_json(tx, code)).first;
    const auto& ch = it->second;
    json::object o;
    o["id"] = r.str(0);
    o["channelCode"] = code;
    o["channelName"] = ch.at("name");
    o["iconUrl"] = ch.at("iconUrl");
    o["channelEnabled"] = ch.at("enabled");
    o["accountType"] = r.str(2);
    o["storeName"] = r.str(3);
    o["notes"] = r.str(4);
    o["externalUserId"] = r.str(14);
    o["loginAccountMasked"] = r.str(11);
    o["credentialBound"] = r.boolean(12);
    o["connectionStatus"] = r.str(15);
    o["enabled"] = r.boolean(5);
    o["updatedAt"] = r.str(13);
    o["sellerPhone"] = r.str(6);
    o["contactQq"] = r.str(7);
    o["contactWechat"] = r.str(8);
    o["subAccountId"] = r.str(9);
    // The error_code overload keeps a broken `distribution` text from throwing. It is read as a
    // JSON null instead, so one bad row does not fail the whole list.
    boost::system::error_code ec;
    auto d = json::parse(r.str(10), ec);
    o["distribution"] = distribution_from_json(ec ? json::value() : d).to_json();
    return o;
}

// Whatever is not "personal" reads as a merchant, the same default that create_store applies to
// the account type.
std::string identity_word(const std::string& type) { return type == "personal" ? "个人" : "商家"; }

std::string subtitle_of(const Store& s) {
    return fmt::format("{} · {}", s.channel_name, identity_word(s.account_type));
}

// The login id is the store's id. The store is passed in loaded form, so an event can still be
// built after its row is gone, as delete_store does.
platforms_area::TrailEvent trail_of(const Store& s, std::string event, const std::string& actor) {
    platforms_area::TrailEvent e;
    e.tenant_id = s.tenant_id;
    e.login_id = s.id;
    e.store_name = s.title();
    e.platform = s.channel_code;
    e.event = std::move(event);
    e.operator_id = actor;
    return e;
}

// Looks the path id up within the caller's tenant, so another tenant's store answers "not found"
// exactly like an unknown id.
Store need_store(Ctx& c) {
    auto s = find_store(c.tx(), c.tenant(), c.param("id"));
    if (!s) svc::not_found("店铺不存在");
    return *s;
}

// The first unknown id refuses the whole request. Callers run this before they write anything.
void check_games(svc::Tx& tx, const Distribution& d) {
    for (const auto& id : d.renovate_game_ids)
        if (!tx.query_one("SELECT 1 FROM games WHERE id = ?", {id})) svc::bad_request("指定翻新游戏：翻新游戏不存在");
}

// Saves typed credentials (an absent or empty value keeps the saved one). The
// platform login gets them once both a login account and a password are known;
// until then the one typed waits sealed on the store.
bool save_credentials(svc::Tx& tx, const std::string& id, const StoreFields& f) {
    // The result tells update_store whether credentials were written: false means that neither
    // value was typed and no row was touched.
    bool account = f.login_account && !f.login_account->empty();
    bool password = f.password && !f.password->empty();
    if (!account && !password) return false;
    auto saved = platforms_area::read_credentials(tx, id);
    auto pending =
        tx.query_one("SELECT login_account_sealed, login_password_sealed FROM channel_accounts WHERE id = ?", {id});
    // Column 0 is the account, 1 the password. A missing row, an empty cell and a secret that does
    // not open all give an empty string, which below means "not known yet".
    auto open = [&](int i) {
        if (!pending || pending->str(i).empty()) return std::string();
        auto plain = svc::open_secret(pending->str(i));
        return plain ? *plain : std::string();
    };
    // Each value is taken from the request first, then from the login's saved credentials, then
    // from the sealed copy on the store. Example: a password sent alone is sealed here; when the
    // account follows in a later request, the password is opened again, both are known, and the
    // pair goes to the login.
    std::string a = account ? *f.login_account : saved ? saved->account : open(0);
    std::string p = password ? *f.password : saved ? saved->password : open(1);
    svc::Cells set;
    if (!a.empty() && !p.empty()) {
        platforms_area::set_credentials(tx, id, a, p);
        // The login holds the pair now, so the waiting copies are emptied and no second, ageing
        // copy stays on the store.
        set.emplace_back("login_account_sealed", "");
        set.emplace_back("login_password_sealed", "");
    } else {
        set.emplace_back("login_account_sealed", a.empty() ? std::string() : svc::seal_secret(a));
        set.emplace_back("login_password_sealed", p.empty() ? std::string() : svc::seal_secret(p));
    }
    // Each of these columns follows only its own value typed in this call. Sending just a password
    // leaves the masked account as it was.
    if (account) set.emplace_back("login_account_masked", mask_login(a));
    if (password) set.emplace_back("credential_bound", true);
    // Matches on the id alone: both callers pass a store they have just created or found within
    // the tenant.
    svc::update_row(tx, "channel_accounts", {{"id", id}}, set, "店铺不存在");
    return true;
}

}  // namespace

std::optional<json::object> store_json(svc::Tx& tx, const std::string& tenant_id, const std::string& id) {
    auto r = tx.query_one(std::string(kAnswerSelect) + " WHERE c.tenant_id = ? AND c.id = ?", {tenant_id, id});
    if (!r) return std::nullopt;
    std::map<std::string, json::object> channels;
    return answer_of(tx, *r, channels);
}

// Creates a store and its login (unverified) in `tx`; returns the store.
Store create_store(Ctx& c, const StoreFields& f, const std::string& source) {
    auto& tx = c.tx();
    // Must come first, because the checks below dereference the channel code.
    if (!f.channel_code) svc::bad_request("平台：请选择平台");
    if (!channel_known(tx, *f.channel_code)) svc::bad_request("平台：不支持的平台");
    if (!channel_enabled(tx, *f.channel_code)) svc::bad_request("平台已停用，不能新增或启用店铺");
    // The default is applied before the identity check, so an absent account type is handled as a
    // merchant from here on.
    std::string type = f.account_type.value_or("merchant");
    if (type == "personal" && !offers_personal(*f.channel_code)) svc::bad_request("账号身份：该平台不支持个人身份");
    Distribution d = f.distribution.value_or(Distribution{});
    check_games(tx, d);
    // Counts disabled stores as well, since the query has no filter on `enabled`.
    auto n = tx.query_one("SELECT COUNT(*) FROM channel_accounts WHERE tenant_id = ?", {c.tenant()});
    if (n && n->i64(0) >= kStoreLimit) svc::conflict("店铺数量已达上限");
    // A personal store never keeps a sub-account, whatever the body says; update_store holds to
    // the same rule. Credentials are left out here because save_credentials needs the row to
    // exist.
    std::string id = svc::insert_row(tx, "channel_accounts",
                                     {{"tenant_id", c.tenant()},
                                      {"channel_code", *f.channel_code},
                                      {"account_type", type},
                                      {"store_name", f.store_name.value_or("")},
                                      {"notes", f.notes.value_or("")},
                                      {"enabled", f.enabled.value_or(true)},
                                      {"seller_phone", f.seller_phone.value_or("")},
                                      {"contact_qq", f.contact_qq.value_or("")},
                                      {"contact_wechat", f.contact_wechat.value_or("")},
                                      {"sub_account_id", type == "personal" ? "" : f.sub_account_id.value_or("")},
                                      {"distribution", json::serialize(d.to_json())},
                                      {"session_source", source},
                                      {"created_by", c.identity().actor_id}});
    // Read back to get what the insert did not have: the platform's name and its switch, which
    // title(), subtitle_of and usable() need.
    auto s = *find_store(tx, c.tenant(), id);
    platforms_area::NewLogin l;
    l.id = id;
    l.owner = platforms_area::tenant_owner(c.tenant());
    l.kind = "store";
    l.platform = s.channel_code;
    l.identity = s.account_type;
    l.title = s.title();
    l.subtitle = subtitle_of(s);
    // Needs the store's own switch as well as the platform's, so a store created with
    // enabled=false starts with a disabled login.
    l.enabled = s.usable();
    l.interval_seconds = d.interval_seconds;
    // Comes before save_credentials, which may hand the account and password to the login with
    // this id.
    platforms_area::create_login(tx, l);
    save_credentials(tx, id, f);
    platforms_area::write_trail(tx, trail_of(s, "新建店铺", c.identity().actor_id));
    return s;
}

namespace {

Reply list_platforms(Ctx& c) {
    auto& tx = c.tx();
    json::array items;
    for (const auto& code : channel_codes(tx)) items.push_back(channel_json(tx, code));
    return json::object{{"items", std::move(items)}};
}

Reply list_stores_route(Ctx& c) {
    auto& tx = c.tx();
    auto paging = c.paging(500);
    // The placeholders are positional, so each clause appended here must add its parameters in the
    // same order.
    std::string where = " WHERE c.tenant_id = ?";
    std::vector<svc::Param> params{c.tenant()};
    if (auto k = c.query("keyword"); k && !svc::trim(*k).empty()) {
        // One pattern is bound three times: store name, notes and platform user id. The ESCAPE
        // clause lets a typed % or _ match itself instead of acting as a wildcard.
        auto like = svc::like_contains(svc::trim(*k));
        where +=
            " AND (c.store_name LIKE ? ESCAPE '\\' OR c.notes LIKE ? ESCAPE '\\' OR "
            "COALESCE(l.external_user_id, '') LIKE ? ESCAPE '\\')";
        params.insert(params.end(), {like, like, like});
    }
    if (auto code = c.query("channelCode"); code && !code->empty()) {
        where += " AND c.channel_code = ?";
        params.emplace_back(*code);
    }
    // Uses the same join as the list because the keyword clause refers to `l`. It runs before the
    // LIMIT parameters are added, so the total covers all pages.
    auto total =
        tx.query_one("SELECT COUNT(*) FROM channel_accounts c LEFT JOIN platform_logins l ON l.id = c.id" + where,
                     params)
            ->i64(0);
    // Two platforms lead and the others share rank 2, ordered among themselves by creation time.
    // The id breaks ties, so rows do not shift between pages.
    std::string sql = std::string(kAnswerSelect) + where +
                      " ORDER BY CASE c.channel_code WHEN 'pangxie' THEN 0 WHEN 'panzhi' THEN 1 ELSE 2 END, "
                      "c.created_at, c.id";
    // Without paging in the request, the whole list is returned.
    if (paging.given) {
        sql += " LIMIT ? OFFSET ?";
        params.emplace_back(paging.limit());
        params.emplace_back(paging.offset());
    }
    json::array items;
    std::map<std::string, json::object> channels;
    for (auto& r : tx.query(sql, params)) items.push_back(answer_of(tx, r, channels));
    return svc::paged(std::move(items), total);
}

Reply get_store(Ctx& c) {
    auto o = store_json(c.tx(), c.tenant(), c.param("id"));
    if (!o) svc::not_found("店铺不存在");
    return *o;
}

Reply create_store_route(Ctx& c) {
    // A new store has no settings yet, so a partial `distribution` is laid over the defaults.
    auto f = read_store_fields(c.body(), Distribution{});
    auto s = create_store(c, f, "agent");
    c.oplog(fmt::format("新增店铺 {}（{}）", s.title(), s.channel_name));
    return Reply::created(*store_json(c.tx(), c.tenant(), s.id));
}

Reply update_store(Ctx& c) {
    auto& tx = c.tx();
    auto s = need_store(c);
    // The current settings are the base, so a partial `distribution` arrives here as the full
    // merged result and can be compared and stored as a whole.
    auto f = read_store_fields(c.body(), s.distribution);
    const std::string actor = c.identity().actor_id;
    // Sending the store's own platform again is accepted; only a different one is refused.
    if (f.channel_code && *f.channel_code != s.channel_code) svc::bad_request("创建后不可更换平台");
    // read_store_fields can check this only when the body also names the platform, which an update
    // may leave out.
    if (f.account_type && *f.account_type == "personal" && !offers_personal(s.channel_code))
        svc::bad_request("账号身份：该平台不支持个人身份");
    // Checks the merged list, so ids already stored on the store are looked up again even when the
    // body does not mention them.
    if (f.distribution) check_games(tx, *f.distribution);

    std::vector<std::string> changed;
    svc::Cells set;
    // Collects a cell and its log label only for a value that was sent and differs, so resending a
    // filled form unchanged writes nothing.
    auto text_field = [&](const std::optional<std::string>& v, const char* column, const std::string& current,
                          const char* label) {
        if (v && *v != current) {
            set.emplace_back(column, *v);
            changed.emplace_back(label);
        }
    };
    // Reads the columns that Store does not carry, to compare them with the body.
    auto row = tx.query_one(
        "SELECT seller_phone, contact_qq, contact_wechat, sub_account_id, distribution FROM channel_accounts WHERE id = ?",
        {s.id});
    std::string type = f.account_type.value_or(s.account_type);
    text_field(f.account_type, "account_type", s.account_type, "账号身份");
    text_field(f.store_name, "store_name", s.store_name, "店铺名称");
    text_field(f.notes, "notes", s.notes, "备注");
    text_field(f.seller_phone, "seller_phone", row->str(0), "联系手机号");
    text_field(f.contact_qq, "contact_qq", row->str(1), "联系 QQ");
    text_field(f.contact_wechat, "contact_wechat", row->str(2), "联系微信");
    // A personal store has its sub-account emptied even if the body sends one. Switching a store
    // with sub-account "ab" to personal therefore also logs that field as changed.
    std::optional<std::string> sub = f.sub_account_id;
    if (type == "personal") sub = std::string();
    text_field(sub, "sub_account_id", row->str(3), "默认子账号");
    bool distribution_changed = false;
    if (f.distribution) {
        // Both sides pass through to_json, so equal settings give equal text and the comparison is
        // not affected by how the client ordered its members.
        auto text = json::serialize(f.distribution->to_json());
        if (text != json::serialize(s.distribution.to_json())) {
            set.emplace_back("distribution", text);
            changed.emplace_back("分发设置");
            distribution_changed = true;
        }
    }
    // These mark a real change of the switch. enabled=true on a store that is already on sets
    // neither.
    bool enabling = f.enabled && *f.enabled && !s.enabled;
    bool disabling = f.enabled && !*f.enabled && s.enabled;
    // Only switching on is refused while the platform is off; other edits and switching off still
    // go through.
    if (enabling && !channel_enabled(tx, s.channel_code)) svc::bad_request("平台已停用，不能新增或启用店铺");
    if (f.enabled && *f.enabled != s.enabled) set.emplace_back("enabled", *f.enabled);

    // Runs its own update of the same row, apart from `set`, which is why the test below looks at
    // both.
    bool credentials = save_credentials(tx, s.id, f);
    if (credentials) changed.emplace_back("登录信息");
    // Nothing has been written at this point, so the request ends without a trail event, a log
    // entry or a call to the login.
    if (set.empty() && !credentials) {
        c.unchanged();
        return *store_json(tx, c.tenant(), s.id);
    }
    if (!set.empty())
        svc::update_row(tx, "channel_accounts", {{"id", s.id}, {"tenant_id", c.tenant()}}, set, "店铺不存在");
    // Read after both updates, so the login's display, the trail and the log use the new name and
    // switches.
    auto now = *find_store(tx, c.tenant(), s.id);

    // The saved login belongs to the old identity, which capture_rules would refuse for the new
    // one, so it is cleared and has to be made again.
    if (type != s.account_type) {
        tx.exec("UPDATE platform_logins SET identity = ? WHERE id = ?", {type, s.id});
        platforms_area::clear_login(tx, s.id, actor);
    }
    platforms_area::update_display(tx, s.id, now.title(), subtitle_of(now), now.usable(),
                                   now.distribution.interval_seconds);
    if (disabling) {
        // An identity change in the same request has already cleared the login, so this avoids
        // doing it twice. The hooks come last because they expect a cleared login.
        if (type == s.account_type) platforms_area::clear_login(tx, s.id, actor);
        platforms_area::write_trail(tx, trail_of(now, "停用", actor));
        run_disabled_hooks(tx, now, actor);
    }
    if (enabling) platforms_area::write_trail(tx, trail_of(now, "启用", actor));
    // Runs after the row is updated: reprice_store gets only ids, so the new settings must already
    // be stored.
    if (distribution_changed) {
        auto repriced = reprice_store(tx, c.tenant(), s.id);
        push_repriced(tx, c.tenant(), repriced, actor, c.identity().display_name);
    }
    std::string what = fmt::format("{}（{}）", now.title(), now.channel_name);
    // The switch is not part of `changed`, so a request that disables the store and renames it
    // leaves two log entries.
    if (enabling)
        c.oplog("启用店铺 " + what);
    else if (disabling)
        c.oplog("停用店铺 " + what);
    if (!changed.empty()) {
        std::string fields;
        for (const auto& x : changed) fields += (fields.empty() ? "" : "、") + x;
        c.oplog(fmt::format("修改店铺 {}：{}", what, fields));
    }
    return *store_json(tx, c.tenant(), s.id);
}

Reply delete_store(Ctx& c) {
    auto& tx = c.tx();
    auto s = need_store(c);
    // Disabling first means the login has been cleared and the disable hooks have run before the
    // row goes.
    if (s.enabled) svc::conflict("请先停用店铺");
    // There is no filter on the listing's state, so one withdrawn listing is enough to keep the
    // store from being deleted.
    bool listed =
        tx.query_one("SELECT 1 FROM account_listings WHERE tenant_id = ? AND store_id = ? LIMIT 1", {c.tenant(), s.id})
            .has_value();
    if (listed || store_in_use(tx, s)) svc::conflict("店铺有上架、任务或同步记录，只能停用");
    tx.exec("DELETE FROM channel_accounts WHERE id = ? AND tenant_id = ?", {s.id, c.tenant()});
    platforms_area::delete_login(tx, s.id);
    // Built from the copy loaded at the start, as the row no longer exists.
    platforms_area::write_trail(tx, trail_of(s, "删除店铺", c.identity().actor_id));
    c.oplog(fmt::format("删除店铺 {}（{}）", s.title(), s.channel_name));
    return Reply::no_content();
}

// The store rules over a session captured on the login machine or imported.
std::optional<std::string> capture_rules(svc::Tx& tx, const platforms_area::LoginState& l,
                                         const platforms_area::Capture& cap) {
    auto s = find_store(tx, l.tenant_id, l.id);
    if (!s) return std::nullopt;  // a login without a store record has only the platform layer's rules
    // A returned text refuses the capture; nullopt lets it pass.
    if (!s->enabled) return std::string("店铺已停用，不能登录");
    if (!s->channel_enabled) return std::string("平台已停用，不能登录");
    // A capture that could not tell the identity leaves it empty and skips this check.
    if (!cap.identity.empty() && cap.identity != s->account_type) return std::string("登录的账号身份与设置的不一致");
    // One platform account may back only one store per tenant, platform and identity. If store A
    // holds user 77 as a merchant, capturing 77 for merchant store B is refused. The last
    // condition leaves out the store itself, so logging in again to the same account passes.
    auto other = tx.query_one(
        "SELECT c.id FROM channel_accounts c JOIN platform_logins l ON l.id = c.id WHERE c.tenant_id = ? AND "
        "c.channel_code = ? AND c.account_type = ? AND l.external_user_id = ? AND c.id <> ?",
        {s->tenant_id, s->channel_code, s->account_type, cap.external_user_id, s->id});
    if (other) {
        auto o = find_store(tx, s->tenant_id, other->str(0));
        return fmt::format("该平台账号已接入为店铺「{}」", o ? o->title() : std::string());
    }
    return std::nullopt;
}

}  // namespace

void register_store_routes(svc::Area& a) {
    // The kind must equal the one create_store gives its logins.
    platforms_area::on_capture("store", capture_rules);
    a.get("/platforms", list_platforms)
        .any({"platforms.view", "account.view", "platform.catalog.view", "platform.operation-logs.view"});
    a.get("/channel-accounts", list_stores_route).perm("platforms.view").tenant();
    a.get("/channel-accounts/{id}", get_store).perm("platforms.view").tenant();
    // Create and update are the routes whose bodies can carry a login account and password, hence
    // `encrypted` on these two.
    a.post("/channel-accounts", create_store_route).perm("platforms.manage").tenant().encrypted();
    a.patch("/channel-accounts/{id}", update_store).perm("platforms.manage").tenant().encrypted();
    a.del("/channel-accounts/{id}", delete_store).perm("platforms.manage").tenant();
}

}  // namespace orv::stores
