// GET and PUT /company/selection: the settings of the tenant's public page.
// Pictures arrive as data URLs; each is checked, stored once per content hash
// in selection_images, and answered back as the same data URL.
#include "core/crypto.hpp"
#include "core/rows.hpp"
#include "selection/selection.hpp"

#include <orv/base64.hpp>

#include <fmt/format.h>

#include <map>
#include <set>

namespace orv::selection {

using svc::bad_request;
using svc::Ctx;
using svc::Reply;

namespace {

// Turns the stored page row into the JSON the settings screen edits, and a posted body back into
// that row. Both handlers finish in record(), so a save answers with what a following GET would
// return. put_settings checks the whole body first and collects the decoded pictures by hash in
// Pictures; it then writes the pictures, writes the row and deletes pictures the new settings no
// longer use. Stored settings hold hashes in place of pictures, and record() swaps them back. A
// PUT replaces everything: a field left out takes its default, not its stored value, and only the
// page code carries over.
const std::vector<std::string> kStatusOptions = contract::strings(contract::kSelectionStatusOption);
constexpr std::string_view kDefaultBannerTitle = "精选好号，放心选购";
constexpr std::string_view kDefaultBannerSubtitle = "账号均已人工验号，成交后协助换绑";
// Marks an image src in the stored notice as a content hash. banner_sha and a contact's qrCode
// hold the bare hash, as those fields can hold nothing else.
constexpr std::string_view kRef = "sha256:";
// 26 MiB, or 27,262,976 bytes, of request body. Base64 turns 3 bytes into 4 characters, so this
// leaves room for at most 19.5 MiB of decoded pictures across banner, QR codes and notice.
constexpr std::size_t kPutMaxBody = 26u * 1024u * 1024u;

// One contact as posted. The fields are optional so that put_settings can name the contact in its
// error; a missing name or wechat is refused there, while a missing enabled counts as true.
struct ContactBody {
    std::optional<bool> enabled;
    std::optional<std::string> name, wechat, qrCode;
    static constexpr bool allow_unknown = true;
    static svc::Rules body_rules() {
        svc::Rule qr;
        qr.label = "客服二维码";
        qr.keep_spaces = true;
        return {{"name", {.label = "称呼"}}, {"wechat", {.label = "微信号"}}, {"qrCode", qr}};
    }
};
// Boost.Describe knows just the members listed here, so a new field must be added to the list or
// reflection will not see it.
BOOST_DESCRIBE_STRUCT(ContactBody, (), (enabled, name, wechat, qrCode))

struct SettingsBody {
    // A body without this field switches the page off, since put_settings falls back to false.
    std::optional<bool> enabled;
    std::optional<std::string> shopName, bannerTitle, bannerSubtitle, banner;
    // Absent and null both mean no notice.
    std::optional<json::value> notice;
    std::optional<std::vector<ContactBody>> contacts;
    // Leaving out gameIds stores an empty list, but leaving out statuses ends in a 400, because at
    // least one status is required.
    std::optional<std::vector<std::string>> gameIds, statuses;
    std::optional<std::string> soldMode, priceMode;
    std::optional<json::object> cardAttrs;
    std::optional<bool> regenerateCode;
    static constexpr bool allow_unknown = true;  // the read-only parts of the GET answer may come back
    static svc::Rules body_rules() {
        svc::Rule banner;
        banner.label = "横幅图片";
        banner.keep_spaces = true;
        return {{"shopName", {.label = "店铺名称"}},
                {"bannerTitle", {.label = "主标题"}},
                {"bannerSubtitle", {.label = "副标题"}},
                {"banner", banner},
                {"notice", {.label = "公告"}},
                {"contacts", {.label = "客服"}},
                {"gameIds", {.label = "开放的游戏"}},
                {"statuses", {.label = "展示状态"}},
                {"soldMode", {.label = "出售中的号展示方式"}},
                {"priceMode", {.label = "价格展示方式"}},
                {"cardAttrs", {.label = "卡片属性"}}};
    }
};
BOOST_DESCRIBE_STRUCT(SettingsBody, (),
                      (enabled, shopName, bannerTitle, bannerSubtitle, banner, notice, contacts, gameIds, statuses,
                       soldMode, priceMode, cardAttrs, regenerateCode))

void at_most(const std::string& v, std::size_t n, const std::string& what) {
    // The limit is inclusive: with n = 20, 20 characters pass and 21 are refused. Byte size would
    // not do, as a Chinese character takes three bytes in UTF-8.
    if (svc::utf8_length(v) > n) bad_request(fmt::format("{}最多{}字", what, n));
}

struct GameInfo {
    std::string id, name;
    std::vector<std::pair<std::string, std::string>> attributes;  // public ones: id, label
};

// Reads games and attributes in two queries and joins them in memory, so a game without public
// attributes still appears, with an empty list.
std::vector<GameInfo> enabled_games(svc::Tx& tx) {
    std::vector<GameInfo> games;
    // Maps a game id to its position in the vector. Positions stay valid while push_back
    // reallocates; pointers would not.
    std::map<std::string, std::size_t> at;
    for (const auto& r : tx.query("SELECT id, name FROM games WHERE enabled = 1 ORDER BY name, id")) {
        at[r.str(0)] = games.size();
        games.push_back({r.str(0), r.str(1), {}});
    }
    // The order by sort_order within each game is the order in which attributes are appended and
    // later shown.
    for (const auto& r : tx.query("SELECT a.game_id, a.id, a.label FROM attribute_definitions a "
                                  "JOIN games g ON g.id = a.game_id AND g.enabled = 1 "
                                  "WHERE a.is_public = 1 AND a.enabled = 1 ORDER BY a.game_id, a.sort_order, a.id")) {
        auto it = at.find(r.str(0));
        if (it != at.end()) games[it->second].attributes.emplace_back(r.str(1), r.str(2));
    }
    return games;
}

// Rebuilds the data URL from a stored picture. The data column already holds base64, so it is
// joined on without encoding. An empty hash or a missing row gives an empty string, which the
// answer uses for no picture.
std::string image_data_url(svc::Tx& tx, const std::string& tenant, const std::string& sha) {
    if (sha.empty()) return "";
    auto r =
        tx.query_one("SELECT mime_type, data FROM selection_images WHERE tenant_id = ? AND sha256 = ?", {tenant, sha});
    if (!r) return "";
    return "data:" + r->str(0) + ";base64," + r->str(1);
}

// Builds the full answer for a tenant. Without a page row it fills in starting values and writes
// nothing, so reading the settings never creates a page.
json::object record(svc::Tx& tx, const std::string& tenant) {
    auto page = load_page(tx, tenant);
    json::object o;
    json::object card_attrs;
    if (page) {
        o["code"] = page->code;
        o["enabled"] = page->enabled;
        o["shopName"] = page->shop_name;
        o["bannerTitle"] = page->banner_title;
        o["bannerSubtitle"] = page->banner_subtitle;
        o["banner"] = image_data_url(tx, tenant, page->banner_sha);
        if (page->notice.empty()) {
            o["notice"] = nullptr;
        } else {
            auto doc = json::parse(page->notice);
            // A src of "sha256:ab12" is looked up as "ab12"; one without the prefix is passed
            // through unchanged.
            rewrite_notice_images(doc, [&](const std::string& src) {
                return src.starts_with(kRef) ? image_data_url(tx, tenant, src.substr(kRef.size())) : src;
            });
            o["notice"] = std::move(doc);
        }
        json::array contacts;
        auto parsed = json::parse(page->contacts);
        for (auto& c : parsed.as_array()) {
            auto& co = c.as_object();
            // as_string throws if the key is missing or not a string, so put_settings writes
            // qrCode for every contact, empty when there is no picture.
            co["qrCode"] = image_data_url(tx, tenant, std::string(co["qrCode"].as_string()));
            contacts.push_back(std::move(c));
        }
        o["contacts"] = std::move(contacts);
        o["gameIds"] = json::parse(page->game_ids);
        o["statuses"] = json::parse(page->statuses);
        o["soldMode"] = page->sold_mode;
        o["priceMode"] = page->price_mode;
        card_attrs = json::parse(page->card_attrs).as_object();
    } else {
        o["code"] = "";
        o["enabled"] = false;
        o["shopName"] = "";
        o["bannerTitle"] = "";
        o["bannerSubtitle"] = "";
        o["banner"] = "";
        o["notice"] = nullptr;
        o["contacts"] = json::array();
        o["gameIds"] = json::array();
        // Preselected until the first save. The column default is an empty list, which
        // put_settings would refuse.
        o["statuses"] = json::array{"已上架", "出售中"};
        o["soldMode"] = "grey";
        o["priceMode"] = "show";
    }
    // Copied rather than moved, because the loop below still looks up each game's choice in
    // card_attrs.
    o["cardAttrs"] = card_attrs;
    json::array games;
    for (const auto& g : enabled_games(tx)) {
        json::object go;
        go["id"] = g.id;
        go["name"] = g.name;
        auto* ca = card_attrs.if_contains(g.id);
        go["cardAttrs"] = ca ? *ca : json::array();
        json::array attrs;
        for (const auto& [id, label] : g.attributes) attrs.push_back(json::object{{"id", id}, {"label", label}});
        go["attributes"] = std::move(attrs);
        games.push_back(std::move(go));
    }
    o["games"] = std::move(games);
    json::array options;
    for (const auto& s : kStatusOptions) options.emplace_back(s);
    o["statusOptions"] = std::move(options);
    auto company = tx.query_one("SELECT company_name, company_short_name FROM tenants WHERE id = ?", {tenant});
    // The short name wins, then the full name, then an empty string if the tenant row is not
    // found.
    o["defaultShopName"] = company ? (company->str(1).empty() ? company->str(0) : company->str(1)) : "";
    o["defaultBannerTitle"] = kDefaultBannerTitle;
    o["defaultBannerSubtitle"] = kDefaultBannerSubtitle;
    return o;
}

// Draws codes until one is not in use by any tenant. With 32 characters and 12 places there are
// 2^60 codes, so a second round is very rare.
std::string unused_page_code(svc::Tx& tx) {
    for (;;) {
        auto code = random_code(kPageCodeLength);
        if (!tx.query_one("SELECT 1 FROM selection_pages WHERE code = ?", {code})) return code;
    }
}

Reply get_settings(Ctx& c) { return record(c.tx(), c.tenant()); }

// Pictures of one PUT, keyed by content hash. The same image used for two contacts is held once.
// Everything the settings refer to must pass through keep(), as put_settings both stores from this
// map and deletes whatever is not in it.
struct Pictures {
    std::map<std::string, DataPicture> by_sha;
    std::string keep(std::string_view url, PictureKind kind) {
        auto p = read_data_picture(url, kind);
        // Copied before p is moved into the map, since the hash serves as key and return value.
        auto sha = p.sha;
        by_sha.emplace(sha, std::move(p));
        return sha;
    }
};

// Validates everything before the first write, so a refused body has changed no rows.
Reply put_settings(Ctx& c) {
    auto b = c.read<SettingsBody>();
    auto& tx = c.tx();
    const auto& tenant = c.tenant();
    Pictures pics;

    auto shop_name = b.shopName.value_or("");
    auto title = b.bannerTitle.value_or("");
    auto subtitle = b.bannerSubtitle.value_or("");
    at_most(shop_name, 20, "店铺名称");
    at_most(title, 20, "主标题");
    at_most(subtitle, 40, "副标题");
    std::string banner_sha;
    if (b.banner && !b.banner->empty()) banner_sha = pics.keep(*b.banner, PictureKind::banner);

    std::optional<std::string> notice_text;
    if (b.notice && !b.notice->is_null()) {
        auto stats = check_notice(*b.notice);
        if (stats.chars > kNoticeMaxChars)
            bad_request(fmt::format("公告最多{}字，当前{}字", kNoticeMaxChars, stats.chars));
        if (stats.pictures > kNoticeMaxPictures) bad_request(fmt::format("公告最多{}张图片", kNoticeMaxPictures));
        // A notice with neither text nor pictures is treated like none, and notice_text stays
        // unset.
        if (!notice_empty(*b.notice)) {
            json::value doc = *b.notice;
            // Each src must be a data URL here, since keep() decodes it. That fits the GET answer,
            // which sends stored pictures back in that form. The rewrite works in place, hence the
            // copy.
            rewrite_notice_images(
                doc, [&](const std::string& src) { return std::string(kRef) + pics.keep(src, PictureKind::notice); });
            notice_text = json::serialize(doc);
        }
    }

    const auto contacts_in = b.contacts.value_or(std::vector<ContactBody>{});
    if (contacts_in.size() > kMaxContacts) bad_request(fmt::format("最多设置 {} 个客服", kMaxContacts));
    json::array contacts;
    for (std::size_t i = 0; i < contacts_in.size(); ++i) {
        const auto& ct = contacts_in[i];
        auto who = fmt::format("第{}个客服：", i + 1);
        auto name = ct.name.value_or("");
        auto wechat = ct.wechat.value_or("");
        if (name.empty()) bad_request(who + "请填写称呼");
        if (svc::utf8_length(name) > 10) bad_request(who + "称呼最多10字");
        if (wechat.empty()) bad_request(who + "请填写微信号");
        if (svc::utf8_length(wechat) > 30) bad_request(who + "微信号最多30字");
        std::string qr;
        if (ct.qrCode && !ct.qrCode->empty()) {
            // Picture errors know nothing of the contact, so they are raised again with the
            // prefix, for example "第2个客服：", and their original code.
            try {
                qr = pics.keep(*ct.qrCode, PictureKind::qr);
            } catch (const svc::ApiError& e) {
                bad_request(who + e.message, e.code);
            }
        }
        contacts.push_back(
            json::object{{"enabled", ct.enabled.value_or(true)}, {"name", name}, {"wechat", wechat}, {"qrCode", qr}});
    }

    auto games = enabled_games(tx);
    std::map<std::string, const GameInfo*> game_by_id;
    // Points into games, which must not be changed or resized from here on.
    for (const auto& g : games) game_by_id[g.id] = &g;
    std::vector<std::string> game_ids;
    for (const auto& id : b.gameIds.value_or(std::vector<std::string>{})) {
        // Unknown and disabled games are refused alike, as the map holds enabled ones. Repeated
        // ids collapse to their first position.
        if (!game_by_id.count(id)) bad_request("开放的游戏不存在");
        if (std::find(game_ids.begin(), game_ids.end(), id) == game_ids.end()) game_ids.push_back(id);
    }
    std::vector<std::string> statuses;
    for (const auto& s : b.statuses.value_or(std::vector<std::string>{})) {
        if (std::find(kStatusOptions.begin(), kStatusOptions.end(), s) == kStatusOptions.end())
            bad_request("展示状态无效");
        if (std::find(statuses.begin(), statuses.end(), s) == statuses.end()) statuses.push_back(s);
    }
    if (statuses.empty()) bad_request("至少选择一个展示状态");
    auto sold_mode = b.soldMode.value_or("grey");
    if (sold_mode != "grey" && sold_mode != "hide") bad_request("出售中的号展示方式无效");
    auto price_mode = b.priceMode.value_or("show");
    if (price_mode != "show" && price_mode != "hide") bad_request("价格展示方式无效");

    json::object card_attrs;
    // Keeps each game's chosen attributes, in order and without repeats: ["a","a","b"] becomes
    // ["a","b"]. An unknown game is refused once it lists an id, while an empty list is dropped
    // whatever the game.
    for (const auto& kv : b.cardAttrs.value_or(json::object{})) {
        if (!kv.value().is_array()) bad_request("卡片属性须为该游戏的公开属性");
        std::string game_id(kv.key());
        auto it = game_by_id.find(game_id);
        json::array ids;
        for (const auto& v : kv.value().as_array()) {
            if (!v.is_string()) bad_request("卡片属性须为该游戏的公开属性");
            std::string id(v.as_string());
            bool known = false;
            if (it != game_by_id.end())
                for (const auto& a : it->second->attributes) known = known || a.first == id;
            if (!known) bad_request("卡片属性须为该游戏的公开属性");
            if (std::find(ids.begin(), ids.end(), json::value(id)) == ids.end()) ids.emplace_back(id);
        }
        // Counted after repeats are removed.
        if (ids.size() > kMaxCardAttrs) bad_request(fmt::format("每个游戏最多选 {} 个", kMaxCardAttrs));
        if (!ids.empty()) card_attrs[game_id] = std::move(ids);
    }

    // Pictures first (stored once per content), then the record.
    auto now = svc::now_iso();
    // byte_size is the decoded size, while data holds the longer base64 text. A picture already
    // stored for the tenant keeps its row and created_at.
    for (const auto& [sha, p] : pics.by_sha) {
        tx.exec(
            "INSERT INTO selection_images (tenant_id, sha256, mime_type, byte_size, data, created_at) "
            "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (tenant_id, sha256) DO NOTHING",
            {tenant, sha, p.mime, static_cast<long long>(p.bytes.size()), orv::base64_encode(p.bytes), now});
    }
    auto before = load_page(tx, tenant);
    bool regenerate = b.regenerateCode.value_or(false);
    // An existing code is kept unless a new one is asked for, so links already handed out go on
    // matching. Regenerating overwrites it, and the old code no longer finds the page.
    std::string code = before && !regenerate ? before->code : unused_page_code(tx);
    svc::Cells values{{"code", code},
                      {"enabled", b.enabled.value_or(false)},
                      {"shop_name", shop_name},
                      {"banner_title", title},
                      {"banner_subtitle", subtitle},
                      {"banner_sha", banner_sha},
                      {"notice", notice_text},
                      {"contacts", json::serialize(contacts)},
                      {"game_ids", json_text(game_ids)},
                      {"statuses", json_text(statuses)},
                      {"sold_mode", sold_mode},
                      {"price_mode", price_mode},
                      {"card_attrs", json::serialize(card_attrs)},
                      {"updated_by", c.identity().actor_id}};
    // Each later save raises the version by one, 1 to 2 and so on. The first save leaves it out
    // and gets the column default of 1. entries_version is not touched here.
    if (before) {
        values.emplace_back("version", before->version + 1);
    } else {
        // Inserts a bare row so that the update below serves both a first and a later save.
        tx.exec("INSERT INTO selection_pages (tenant_id, code, created_at, updated_at) VALUES (?, ?, ?, ?)",
                {tenant, code, now, now});
    }
    svc::update_row(tx, "selection_pages", {{"tenant_id", tenant}}, values, "选号页不存在");
    // Pictures no longer referenced go.
    std::vector<svc::Param> keep{tenant};
    // Builds one placeholder per hash, "?, ?, ?" for three. The tenant comes first in keep because
    // its placeholder comes first in the statement.
    std::string in;
    for (const auto& [sha, p] : pics.by_sha) {
        in += in.empty() ? "?" : ", ?";
        keep.emplace_back(sha);
    }
    // With no pictures the NOT IN clause is left out, since an empty list is not valid in standard
    // SQL, and all of the tenant's pictures go.
    tx.exec("DELETE FROM selection_images WHERE tenant_id = ?" +
                (in.empty() ? std::string() : " AND sha256 NOT IN (" + in + ")"),
            keep);
    c.oplog(regenerate ? "重新生成选号页链接" : "保存选号页设置");
    // Read back through the same tx, so the answer carries a newly drawn code.
    return record(tx, tenant);
}

}  // namespace

// Reading needs company.view and saving needs company.manage. The larger body limit is set on PUT
// alone, the route that receives pictures.
void register_settings(svc::Area& a) {
    a.get("/company/selection", get_settings).perm("company.view").tenant();
    a.put("/company/selection", put_settings).perm("company.manage").tenant().max_body(kPutMaxBody);
}

}  // namespace orv::selection
