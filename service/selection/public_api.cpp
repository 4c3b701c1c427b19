// The public selection API, read by the buyers' site (outside this program):
// the page, its accounts, an account's detail, copying an account's code, and
// the pictures by address. No session, any origin, no cookie; each address has
// a budget per minute. Every call that reaches here is counted as a visit.
#include "core/crypto.hpp"
#include "core/internal.hpp"
#include "core/pictures.hpp"
#include "selection/selection.hpp"

#include <fmt/format.h>
#include <orv/base64.hpp>

#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

namespace orv::selection {

using svc::Ctx;
using svc::Reply;

namespace {

// One message for an unknown code, a closed page, a disabled tenant and maintenance, so the answer
// does not tell them apart.
constexpr std::string_view kPageMissing = "选号页不存在或未开放";
constexpr std::string_view kAccountMissing = "账号不存在或已下架";
// Put in front of the picture addresses in the answers. It has to agree with the routes in
// register_public, or those addresses would lead nowhere.
constexpr std::string_view kApi = "/api/v1/public/selection/pages/";

// ---- per-address budget (each instance counts its own)
struct Budget {
    // One mutex guards both maps. A slot holds the minute it belongs to and the calls made in that
    // minute.
    std::mutex mu;
    std::unordered_map<std::string, std::pair<std::int64_t, long long>> reads, copies;  // ip -> minute, count
};
Budget g_budget;

// Each handler calls this before it touches the database, so a refused call costs no query. The
// count belongs to a clock minute, not to the last sixty seconds. A limit of zero or less turns
// the budget off.
void spend(Ctx& c, bool copy) {
    long long limit = svc::app().cfg.selection_rate_limit;
    if (limit <= 0) return;
    // Copies have their own table and a tenth of the limit: 120 gives 12, while 5 would give 0 and
    // is raised to 1 so that copying stays possible.
    if (copy) limit = std::max(1LL, limit / 10);
    auto minute = std::chrono::duration_cast<std::chrono::minutes>(svc::Clock::now().time_since_epoch()).count();
    std::lock_guard lk(g_budget.mu);
    auto& table = copy ? g_budget.copies : g_budget.reads;
    // Entries are not removed one by one, so dropping the whole table is what bounds its memory;
    // the counts of the running minute start again.
    if (table.size() > 100'000) table.clear();
    auto& slot = table[c.ip()];
    // A new slot starts as minute 0, count 0, so a first call and a call in a later minute both
    // restart here. With a limit of 60 the 60th call passes and the 61st gets 429.
    if (slot.first != minute) slot = {minute, 0};
    if (++slot.second > limit) {
        c.set_header("Retry-After", "60");
        throw svc::ApiError(429, "TOO_MANY_REQUESTS", "请求过于频繁，请稍后再试");
    }
}

// Uses the visitor id sent by the site if it has 8 to 64 characters of the allowed set, otherwise
// address, browser and business day. The fallback thus changes from day to day, and its colon and
// bars are outside the allowed set, so a header value cannot equal it.
std::string visitor_of(Ctx& c, const std::string& tenant) {
    auto v = c.header("X-Orv-Visitor").value_or("");
    bool ok =
        v.size() >= 8 && v.size() <= 64 &&
        v.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-") == std::string::npos;
    if (!ok)
        v = "addr:" + c.ip() + "|" + c.header("User-Agent").value_or("") + "|" + svc::business_day(svc::Clock::now());
    // The tenant is part of the keyed input, so one visitor has different ids in different shops.
    // The visit gets only the hash, not the address or header.
    return svc::to_hex(svc::data_key().mac("selection-visitor", tenant + "|" + v).substr(0, 16));
}

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(svc::Clock::now().time_since_epoch()).count();
}

// What open_page hands to the handlers. The games and statuses here are already filtered and
// should be used in place of the raw lists in row.
struct Page {
    PageRow row;
    std::string entry_id;  // "" for the default link
    long long rate = 100;
    std::vector<std::string> games;  // shown, in catalogue order
    std::string entry_default_game;
    std::vector<std::string> statuses;
    std::string company_name, short_name, logo;
};

// Finds the page, refuses it if it is not open, and works out rate, games and statuses for the
// link used. With with_access false no entry is looked up, so the default link's values apply.
Page open_page(Ctx& c, bool with_access = true) {
    auto& tx = c.tx();
    auto row = load_page_by_code(tx, c.param("code"));
    if (!row || !row->enabled) svc::not_found(std::string(kPageMissing));
    auto t =
        tx.query_one("SELECT enabled, mode, company_name, company_short_name, company_logo FROM tenants WHERE id = ?",
                     {row->tenant});
    if (!t || !t->boolean(0) || t->str(1) == "maintenance") svc::not_found(std::string(kPageMissing));
    Page p;
    p.row = std::move(*row);
    p.company_name = t->str(2);
    p.short_name = t->str(3);
    p.logo = t->str(4);
    std::vector<std::string> entry_games;
    if (with_access) {
        // The query string comes first; the body is read only for a POST without it, which is the
        // copy call.
        std::string access = c.query("access").value_or("");
        if (access.empty() && c.method() == "POST") {
            if (auto* a = c.body().if_contains("access"); a && a->is_string()) access = std::string(a->as_string());
        }
        // A code that is too long, unknown or deleted is not an error: the page opens as the
        // default link, with rate 100 and the page's own games.
        if (!access.empty() && access.size() <= 32) {
            auto e = tx.query_one(
                "SELECT id, rate, game_ids, default_game_id FROM selection_entries "
                "WHERE tenant_id = ? AND access_code = ? AND deleted_at IS NULL",
                {p.row.tenant, access});
            if (e) {
                p.entry_id = e->str(0);
                p.rate = e->i64(1);
                entry_games = json_strings(e->str(2));
                p.entry_default_game = e->str(3);
            }
        }
    }
    // An entry's games replace the page's list instead of narrowing it.
    auto wanted = !entry_games.empty() ? entry_games : json_strings(p.row.game_ids);
    std::set<std::string> want(wanted.begin(), wanted.end());
    // An empty wish list means every enabled game. A list whose games are all disabled leaves
    // p.games empty instead, and then no accounts are shown. The catalogue order comes from this
    // query, not from the stored list.
    for (const auto& r : tx.query("SELECT id FROM games WHERE enabled = 1 ORDER BY name, id"))
        if (want.empty() || want.count(r.str(0))) p.games.push_back(r.str(0));
    // Only these three statuses can reach the public page, whatever the row holds, and 出售中 is
    // dropped as well when the page hides sold accounts.
    for (const auto& s : json_strings(p.row.statuses)) {
        if (s == "出售中" && p.row.sold_mode == "hide") continue;
        if (s == "待上架" || s == "已上架" || s == "出售中") p.statuses.push_back(s);
    }
    return p;
}

std::string image_address(const Page& p, std::string_view sha) {
    return sha.empty() ? "" : fmt::format("{}{}/images/{}", kApi, p.row.code, sha);
}

// Gives "?, ?, ?" for 3 and an empty string for 0. Callers test for an empty list beforehand,
// because IN () is not portable SQL.
std::string placeholders(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += i ? ", ?" : "?";
    return s;
}

// A contact is left out only when enabled is the boolean false; without the key it counts as
// enabled. The size of this filtered list is what contactIndex is reckoned by, so both must come
// from here.
json::array contacts_of(const Page& p) {
    json::array out;
    auto parsed = json::parse(p.row.contacts);
    for (const auto& c : parsed.as_array()) {
        const auto& o = c.as_object();
        if (o.contains("enabled") && o.at("enabled").is_bool() && !o.at("enabled").as_bool()) continue;
        out.push_back(json::object{{"name", o.at("name")},
                                   {"wechat", o.at("wechat")},
                                   {"qrCode", image_address(p, o.at("qrCode").as_string())}});
    }
    return out;
}

// Writes whole values without a decimal part: 12.0 becomes 12 and 12.5 stays 12.5.
std::string number_text(double d) {
    if (d == static_cast<double>(static_cast<long long>(d))) return std::to_string(static_cast<long long>(d));
    return fmt::format("{}", d);
}

// The accounts the page shows: WHERE fragment and its parameters (alias a).
std::pair<std::string, std::vector<svc::Param>> shown(const Page& p) {
    // Parameters are added in the order of their question marks: tenant, statuses, games. Callers
    // may only append conditions and parameters at the end, or the values would shift to the wrong
    // marks.
    std::vector<svc::Param> params{p.row.tenant};
    // The COALESCE is needed because comparing NULL with <> is not true in SQL, so accounts
    // without a recovery status would otherwise drop out.
    std::string where =
        "a.tenant_id = ? AND a.stocked_at IS NOT NULL AND a.account_status = '正常' "
        "AND COALESCE(a.recovery_status, '') <> '已退还'";
    // No status or no game must show nothing, not everything. The false condition keeps the query
    // valid, and it needs no parameter beyond the tenant.
    if (p.statuses.empty() || p.games.empty()) return {where + " AND 1 = 0", params};
    where += " AND a.status IN (" + placeholders(p.statuses.size()) + ")";
    for (const auto& s : p.statuses) params.emplace_back(s);
    where += " AND a.game_id IN (" + placeholders(p.games.size()) + ")";
    for (const auto& g : p.games) params.emplace_back(g);
    return {where, params};
}

// card_row reads these by index, so the order here and there must change together.
const char* const kCardCols = "a.id, a.game_id, a.product_title, a.selling_cents, a.status, a.number_seq";

struct CardRow {
    std::string id, game_id, title, status;
    std::optional<long long> cents;
    long long seq = 0;
};

// A missing price stays empty instead of becoming 0. The status is index 4, behind the price,
// though it comes earlier in the struct.
CardRow card_row(const svc::Row& r) {
    CardRow c{r.str(0), r.str(1), r.str(2), r.str(4), std::nullopt, r.i64(5)};
    if (!r.null(3)) c.cents = r.i64(3);
    return c;
}

// Game id to attribute ids. The stored order is kept, and it is the order in which a card lists
// its attributes.
std::map<std::string, std::vector<std::string>> card_attr_ids(const Page& p) {
    std::map<std::string, std::vector<std::string>> out;
    auto parsed = json::parse(p.row.card_attrs);
    for (const auto& kv : parsed.as_object())
        for (const auto& v : kv.value().as_array()) out[std::string(kv.key())].emplace_back(v.as_string());
    return out;
}

// account id -> attribute id -> value text
std::map<std::string, std::map<std::string, std::string>> attribute_values(svc::Tx& tx, const std::string& tenant,
                                                                           const std::vector<std::string>& ids) {
    // One query covers all the accounts of a page. An account without usable values has no key at
    // all, so callers look it up with find.
    std::map<std::string, std::map<std::string, std::string>> out;
    if (ids.empty()) return out;
    std::vector<svc::Param> params{tenant};
    for (const auto& id : ids) params.emplace_back(id);
    for (const auto& r : tx.query("SELECT account_id, attr_id, text_value, num_value FROM account_attribute_values "
                                  "WHERE tenant_id = ? AND account_id IN (" +
                                      placeholders(ids.size()) + ")",
                                  params)) {
        // Text takes precedence over a number. Empty results are skipped, so they leave no stray
        // separator when an attribute has several rows: two values 红 and 蓝 become 红、蓝.
        std::string v = !r.null(2) ? r.str(2) : !r.null(3) ? number_text(r.num(3)) : "";
        if (v.empty()) continue;
        auto& slot = out[r.str(0)][r.str(1)];
        slot = slot.empty() ? v : slot + "、" + v;
    }
    return out;
}

std::map<std::string, std::string> covers(svc::Tx& tx, const std::string& tenant, const std::vector<std::string>& ids) {
    std::map<std::string, std::string> out;
    if (ids.empty()) return out;
    std::vector<svc::Param> params{tenant};
    for (const auto& id : ids) params.emplace_back(id);
    // The descending order matters: later rows overwrite earlier ones in the map, so the cover
    // with the lowest sort_index remains. With indexes 2, 1 and 0 the one at 0 wins.
    for (const auto& r : tx.query("SELECT account_id, id FROM account_screenshots WHERE tenant_id = ? AND "
                                  "purpose = 'cover' AND listing_id = '' AND account_id IN (" +
                                      placeholders(ids.size()) + ") ORDER BY account_id, sort_index DESC",
                                  params))
        out[r.str(0)] = r.str(1);
    return out;
}

// Used for list and detail alike, so an account looks the same in both. The maps are loaded
// beforehand by the caller, which spares a query per card.
json::object card_json(const Page& p, const CardRow& a,
                       const std::map<std::string, std::vector<std::string>>& card_attrs,
                       const std::map<std::string, std::map<std::string, std::string>>& values,
                       const std::map<std::string, std::string>& cover_ids, std::size_t contact_count) {
    json::object o;
    o["id"] = a.id;
    o["gameId"] = a.game_id;
    o["title"] = a.title;
    auto cv = cover_ids.find(a.id);
    // An account without a cover of its own points to its game's cover, so the field is never
    // empty.
    o["cover"] = cv != cover_ids.end() ? fmt::format("{}{}/accounts/{}/images/{}", kApi, p.row.code, a.id, cv->second)
                                       : fmt::format("{}{}/games/{}/cover", kApi, p.row.code, a.game_id);
    // The key is left out altogether when prices are hidden, missing or not above zero; the client
    // has to expect that. The rate is the entry's, so the same account can cost differently under
    // different links.
    if (p.row.price_mode == "show" && a.cents && *a.cents > 0)
        o["price"] = std::to_string(buyer_price_yuan(*a.cents, p.rate));
    o["status"] = a.status == "出售中" ? "交易中" : "";
    json::array attrs;
    auto ca = card_attrs.find(a.game_id);
    auto vals = values.find(a.id);
    if (ca != card_attrs.end())
        for (const auto& id : ca->second) {
            // An attribute without a value is still listed with an empty one, so cards of one game
            // keep the same attributes in the same order.
            std::string v;
            if (vals != values.end())
                if (auto it = vals->second.find(id); it != vals->second.end()) v = it->second;
            attrs.push_back(json::object{{"id", id}, {"value", v}});
        }
    o["attrs"] = std::move(attrs);
    // Spreads accounts over the contacts by number: 17 with 3 contacts gives index 2. The choice
    // stays the same on every call until the number of contacts changes. The guard prevents a
    // division by zero.
    if (contact_count > 0) o["contactIndex"] = static_cast<long long>(a.seq % static_cast<long long>(contact_count));
    return o;
}

Reply get_page(Ctx& c) {
    spend(c, false);
    auto p = open_page(c);
    auto& tx = c.tx();
    json::object o;
    // The page's own shop name comes first, then the short company name, then the full one.
    o["shopName"] = !p.row.shop_name.empty() ? p.row.shop_name : !p.short_name.empty() ? p.short_name : p.company_name;
    // An https logo is passed on as it is, a data URL is replaced by the address served by
    // get_logo, which keeps the bytes out of this answer, and anything else gives no logo.
    o["logo"] = p.logo.starts_with("https://") ? p.logo
                : p.logo.starts_with("data:")  ? fmt::format("{}{}/logo", kApi, p.row.code)
                                               : "";
    o["bannerTitle"] = p.row.banner_title;
    o["bannerSubtitle"] = p.row.banner_subtitle;
    o["banner"] = image_address(p, p.row.banner_sha);
    if (p.row.notice.empty()) {
        o["notice"] = nullptr;
    } else {
        auto doc = json::parse(p.row.notice);
        // Stored pictures are named "sha256:" plus their digest; cutting off those seven
        // characters leaves what get_image looks up. Any other source becomes an empty string, so
        // the notice loads no picture from elsewhere.
        rewrite_notice_images(doc, [&](const std::string& src) {
            return src.starts_with("sha256:") ? image_address(p, std::string_view(src).substr(7)) : std::string();
        });
        o["notice"] = std::move(doc);
    }
    o["contacts"] = contacts_of(p);
    o["priceMode"] = p.row.price_mode;
    o["soldMode"] = p.row.sold_mode;
    auto card_attrs = card_attr_ids(p);
    std::map<std::string, json::object> game_json;
    if (!p.games.empty()) {
        std::vector<svc::Param> params;
        for (const auto& g : p.games) params.emplace_back(g);
        for (const auto& r : tx.query(
                 "SELECT id, name, icon_url FROM games WHERE id IN (" + placeholders(p.games.size()) + ")", params))
            game_json[r.str(0)] = json::object{
                {"id", r.str(0)},
                {"name", r.str(1)},
                {"icon", r.str(2).empty() ? "" : fmt::format("{}{}/games/{}/icon", kApi, p.row.code, r.str(0))}};
        std::map<std::string, std::tuple<std::string, std::string, std::string>> attr_info;
        // Only public, enabled attributes are loaded, so an id in the page's settings that has
        // since been hidden or disabled is left out of cardAttrs.
        for (const auto& r :
             tx.query("SELECT id, label, value_type, unit FROM attribute_definitions WHERE game_id IN (" +
                          placeholders(p.games.size()) + ") AND is_public = 1 AND enabled = 1",
                      params))
            attr_info[r.str(0)] = {r.str(1), r.str(2), r.str(3)};
        for (auto& [gid, g] : game_json) {
            json::array list;
            if (auto it = card_attrs.find(gid); it != card_attrs.end())
                for (const auto& id : it->second)
                    if (auto ai = attr_info.find(id); ai != attr_info.end())
                        list.push_back(json::object{{"id", id},
                                                    {"label", std::get<0>(ai->second)},
                                                    {"valueType", std::get<1>(ai->second)},
                                                    {"unit", std::get<2>(ai->second)}});
            g["cardAttrs"] = std::move(list);
        }
    }
    json::array games;
    // game_json is sorted by id, so the list is rebuilt from p.games to restore the catalogue
    // order.
    for (const auto& g : p.games)
        if (auto it = game_json.find(g); it != game_json.end()) games.push_back(it->second);
    o["games"] = std::move(games);
    std::string default_game = p.entry_default_game;
    // An entry's default counts only if the page shows that game. Otherwise it is the first game
    // in catalogue order with at least one visible account, so a buyer does not land on an empty
    // list; with no accounts at all it stays empty.
    if (default_game.empty() || std::find(p.games.begin(), p.games.end(), default_game) == p.games.end()) {
        default_game.clear();
        auto [where, params] = shown(p);
        auto first = tx.query("SELECT DISTINCT a.game_id FROM game_accounts a WHERE " + where, params);
        std::set<std::string> with;
        for (const auto& r : first) with.insert(r.str(0));
        for (const auto& g : p.games)
            if (with.count(g)) {
                default_game = g;
                break;
            }
    }
    o["defaultGameId"] = default_game;
    // Recorded last, so a call refused earlier by the budget or a closed page leaves no visit.
    record_visit({VisitKind::page, p.row.tenant, p.entry_id, "", visitor_of(c, p.row.tenant), "", "", now_ms()});
    return o;
}

// Builds one WHERE text and one parameter list step by step, starting from shown(). Each filter is
// joined with AND, so it can only narrow what the page shows anyway.
Reply list_accounts(Ctx& c) {
    spend(c, false);
    auto p = open_page(c);
    auto& tx = c.tx();
    auto paging = c.paging(30);
    auto game = c.query("gameId").value_or("");
    auto q = svc::trim(c.query("q").value_or(""));
    if (svc::utf8_length(q) > 50) svc::bad_request("搜索内容最多50字", "INVALID_QUERY");
    auto sort = c.query("sort").value_or("new");
    // The order is picked from fixed texts because a column cannot be bound as a parameter. For
    // both price orders the IS NULL term puts accounts without a price last, and the id settles
    // ties so that paging neither repeats nor skips equal rows.
    std::string order;
    if (sort == "new")
        order = "a.stocked_at DESC, a.id DESC";
    else if (sort == "price")
        order = "a.selling_cents IS NULL, a.selling_cents ASC, a.id";
    else if (sort == "-price")
        order = "a.selling_cents IS NULL, a.selling_cents DESC, a.id";
    else
        svc::bad_request("排序方式无效", "INVALID_QUERY");
    auto [where, params] = shown(p);
    if (!game.empty()) {
        where += " AND a.game_id = ?";
        params.emplace_back(game);
    }
    if (!q.empty()) {
        where += " AND a.product_title LIKE ? ESCAPE '\\'";
        params.emplace_back(svc::like_contains(q));
    }
    // attribute filters: attr.{id}=value or min~max, public attributes of the shown games only
    for (const auto& [k, v] : c.raw().query) {
        if (!k.starts_with("attr.")) continue;
        auto id = k.substr(5);
        auto def = tx.query_one("SELECT value_type FROM attribute_definitions WHERE id = ? AND is_public = 1", {id});
        if (!def) svc::bad_request("筛选属性无效", "INVALID_QUERY");
        auto tilde = v.find('~');
        // A tilde makes it a numeric range with both ends included, and either side may be left
        // open: 10~20, 10~ or ~20. Without one the text must match exactly.
        if (tilde != std::string::npos) {
            try {
                auto lo = v.substr(0, tilde), hi = v.substr(tilde + 1);
                std::string cond =
                    "SELECT 1 FROM account_attribute_values f WHERE f.account_id = a.id AND f.attr_id = ?";
                // Pushed in the order of the marks in cond: attribute id, then lower, then upper
                // bound. Text that stod cannot read throws and is answered as a bad request.
                params.emplace_back(id);
                if (!lo.empty()) {
                    cond += " AND f.num_value >= ?";
                    params.emplace_back(std::stod(lo));
                }
                if (!hi.empty()) {
                    cond += " AND f.num_value <= ?";
                    params.emplace_back(std::stod(hi));
                }
                where += " AND EXISTS (" + cond + ")";
            } catch (const std::exception&) {
                svc::bad_request("筛选范围无效", "INVALID_QUERY");
            }
        } else {
            where +=
                " AND EXISTS (SELECT 1 FROM account_attribute_values f WHERE f.account_id = a.id AND f.attr_id = ? "
                "AND f.text_value = ?)";
            params.emplace_back(id);
            params.emplace_back(v);
        }
    }
    auto total = tx.query_one("SELECT COUNT(*) FROM game_accounts a WHERE " + where, params)->i64(0);
    // The count has to run without LIMIT and OFFSET, so these two go into a copy of the
    // parameters.
    auto page_params = params;
    page_params.emplace_back(paging.limit());
    page_params.emplace_back(paging.offset());
    std::vector<CardRow> rows;
    for (const auto& r : tx.query(std::string("SELECT ") + kCardCols + " FROM game_accounts a WHERE " + where +
                                      " ORDER BY " + order + " LIMIT ? OFFSET ?",
                                  page_params))
        rows.push_back(card_row(r));
    std::vector<std::string> ids;
    for (const auto& r : rows) ids.push_back(r.id);
    auto values = attribute_values(tx, p.row.tenant, ids);
    auto cover_ids = covers(tx, p.row.tenant, ids);
    auto card_attrs = card_attr_ids(p);
    auto contact_count = contacts_of(p).size();
    json::array items;
    for (const auto& r : rows) items.push_back(card_json(p, r, card_attrs, values, cover_ids, contact_count));
    auto visitor = visitor_of(c, p.row.tenant);
    record_visit({VisitKind::list, p.row.tenant, p.entry_id, "", visitor, game, "", now_ms()});
    // A search is recorded a second time with its text, next to the plain list visit above;
    // counting all list visits therefore counts a search twice.
    if (!q.empty()) record_visit({VisitKind::list, p.row.tenant, p.entry_id, "", visitor, game, q, now_ms()});
    return json::object{{"items", std::move(items)}, {"total", total}};
}

// Goes through shown(), so an account that is off the page's games or statuses is answered exactly
// like one that does not exist. Detail, copying and account pictures all depend on this check.
CardRow shown_account(Ctx& c, const Page& p) {
    auto [where, params] = shown(p);
    params.emplace_back(c.param("accountId"));
    auto r = c.tx().query_one(
        std::string("SELECT ") + kCardCols + " FROM game_accounts a WHERE " + where + " AND a.id = ?", params);
    if (!r) svc::not_found(std::string(kAccountMissing));
    return card_row(*r);
}

Reply get_account(Ctx& c) {
    spend(c, false);
    auto p = open_page(c);
    auto& tx = c.tx();
    auto a = shown_account(c, p);
    std::vector<std::string> ids{a.id};
    auto values = attribute_values(tx, p.row.tenant, ids);
    auto o = card_json(p, a, card_attr_ids(p), values, covers(tx, p.row.tenant, ids), contacts_of(p).size());
    // The LEFT JOINs keep an account without a server or known type, and COALESCE then gives an
    // empty name. Type codes are matched together with the game, since a code alone does not
    // identify a type.
    auto d = tx.query_one(
        "SELECT COALESCE(s.name, ''), COALESCE(t.name, ''), a.product_description, a.introduction FROM game_accounts a "
        "LEFT JOIN game_servers s ON s.id = a.server_id "
        "LEFT JOIN game_account_types t ON t.game_id = a.game_id AND t.code = a.account_type "
        "WHERE a.id = ? AND a.tenant_id = ?",
        {a.id, p.row.tenant});
    o["serverName"] = d->str(0);
    o["accountTypeName"] = d->str(1);
    o["description"] = d->str(2);
    o["introduction"] = d->str(3);
    json::array attributes;
    auto vals = values.find(a.id);
    for (const auto& r :
         tx.query("SELECT id, label, unit FROM attribute_definitions WHERE game_id = ? AND is_public = 1 "
                  "AND enabled = 1 ORDER BY sort_order, id",
                  {a.game_id})) {
        // Without any values the list simply stays empty. Otherwise the definitions set the order,
        // and an attribute the account has no value for is skipped, unlike on the card.
        if (vals == values.end()) break;
        auto it = vals->second.find(r.str(0));
        if (it == vals->second.end()) continue;
        attributes.push_back(json::object{{"label", r.str(1)}, {"value", it->second}, {"unit", r.str(2)}});
    }
    o["attributes"] = std::move(attributes);
    json::array pictures;
    // Covers come first, then the detail pictures, each group by sort_index.
    for (const auto& r : tx.query("SELECT id FROM account_screenshots WHERE tenant_id = ? AND account_id = ? AND "
                                  "listing_id = '' AND purpose IN ('cover', 'product_detail') "
                                  "ORDER BY CASE purpose WHEN 'cover' THEN 0 ELSE 1 END, sort_index, id",
                                  {p.row.tenant, a.id}))
        pictures.emplace_back(fmt::format("{}{}/accounts/{}/images/{}", kApi, p.row.code, a.id, r.str(0)));
    o["pictures"] = std::move(pictures);
    record_visit(
        {VisitKind::detail, p.row.tenant, p.entry_id, a.id, visitor_of(c, p.row.tenant), a.game_id, "", now_ms()});
    return o;
}

// Gives one lasting code per account and entry. Copying again returns the same code and raises its
// count, while the same account copied through another entry gets a different code, so the code
// tells which link the buyer used. The default link has the empty entry id.
Reply copy_account(Ctx& c) {
    spend(c, true);
    auto p = open_page(c);
    auto& tx = c.tx();
    auto a = shown_account(c, p);
    auto now = svc::now_iso();
    std::string code;
    if (auto r =
            tx.query_one("SELECT code FROM selection_codes WHERE tenant_id = ? AND account_id = ? AND entry_id = ?",
                         {p.row.tenant, a.id, p.entry_id})) {
        code = r->str(0);
        tx.exec("UPDATE selection_codes SET copies = copies + 1, last_copied_at = ? WHERE tenant_id = ? AND code = ?",
                {now, p.row.tenant, code});
    } else {
        // The code only has to be unique within the tenant, and the lookups and updates here name
        // the tenant accordingly. The new row starts with one copy, for this very call.
        for (;;) {
            code = random_code(kSelectionCodeLength);
            if (!tx.query_one("SELECT 1 FROM selection_codes WHERE tenant_id = ? AND code = ?", {p.row.tenant, code}))
                break;
        }
        tx.exec(
            "INSERT INTO selection_codes (tenant_id, code, account_id, entry_id, copies, created_at, last_copied_at) "
            "VALUES (?, ?, ?, ?, 1, ?, ?)",
            {p.row.tenant, code, a.id, p.entry_id, now, now});
    }
    record_visit(
        {VisitKind::copy, p.row.tenant, p.entry_id, a.id, visitor_of(c, p.row.tenant), a.game_id, "", now_ms()});
    return json::object{{"selectionCode", code}};
}

// The type is taken from the bytes themselves, with a neutral type for data that is not a known
// picture. The tag is put in quotes because an HTTP ETag requires them, so callers pass it bare.
Reply picture(Ctx& c, std::string bytes, std::string etag) {
    auto info = svc::decode_picture(bytes);
    std::string type = info ? std::string(svc::picture_mime(info->type)) : "application/octet-stream";
    c.set_header("Cache-Control", "public, max-age=31536000, immutable");
    c.set_header("ETag", "\"" + etag + "\"");
    return Reply::bytes(std::move(bytes), type);
}

Reply get_image(Ctx& c) {
    spend(c, false);
    auto p = open_page(c, false);
    // The tenant is part of the lookup, so a page serves only pictures of its own shop even for a
    // digest that exists elsewhere. Text that cannot be decoded is answered like a missing
    // picture.
    auto r = c.tx().query_one("SELECT data FROM selection_images WHERE tenant_id = ? AND sha256 = ?",
                              {p.row.tenant, c.param("sha")});
    if (!r) svc::not_found("图片不存在");
    auto bytes = orv::base64_decode(r->str(0));
    if (!bytes) svc::not_found("图片不存在");
    return picture(c, std::move(*bytes), c.param("sha"));
}

Reply get_account_image(Ctx& c) {
    spend(c, false);
    auto p = open_page(c, false);
    auto a = shown_account(c, p);
    // The purposes and the empty listing_id match the queries in get_account and covers, which
    // hand out these addresses. The account id ties the picture to the account checked just above.
    auto r = c.tx().query_one(
        "SELECT data, sha256 FROM account_screenshots WHERE tenant_id = ? AND account_id = ? AND "
        "id = ? AND listing_id = '' AND purpose IN ('cover', 'product_detail')",
        {p.row.tenant, a.id, c.param("screenshotId")});
    if (!r) svc::not_found("图片不存在");
    auto bytes = orv::base64_decode(r->str(0));
    if (!bytes) svc::not_found("图片不存在");
    return picture(c, std::move(*bytes), r->str(1));
}

Reply data_url_picture(Ctx& c, const std::string& url) {
    auto comma = url.find(',');
    // The marker must stand before the comma. If it is missing, find returns npos, the largest
    // value, so the same comparison refuses that too.
    if (!url.starts_with("data:") || comma == std::string::npos || url.find(";base64") > comma)
        svc::not_found("图片不存在");
    auto bytes = orv::base64_decode(std::string_view(url).substr(comma + 1));
    // Unlike picture(), this refuses bytes that are not a picture, so a data URL of another kind
    // is not served.
    if (!bytes || !svc::decode_picture(*bytes)) svc::not_found("图片不存在");
    // Hashed before the bytes are moved into the call; in the argument list the order would not be
    // certain.
    auto etag = svc::sha256_hex(*bytes);
    return picture(c, std::move(*bytes), etag);
}

Reply get_game_cover(Ctx& c) {
    spend(c, false);
    // Called only for its refusal: a closed page must not serve game pictures either. The result
    // is not needed, as games belong to no tenant.
    open_page(c, false);
    auto r =
        c.tx().query_one("SELECT cover_url, icon_url FROM games WHERE id = ? AND enabled = 1", {c.param("gameId")});
    if (!r) svc::not_found("图片不存在");
    // The icon stands in when the cover is not a data URL; if neither is one, the answer is 404.
    return data_url_picture(c, r->str(0).starts_with("data:") ? r->str(0) : r->str(1));
}

Reply get_game_icon(Ctx& c) {
    spend(c, false);
    open_page(c, false);
    auto r = c.tx().query_one("SELECT icon_url FROM games WHERE id = ? AND enabled = 1", {c.param("gameId")});
    if (!r) svc::not_found("图片不存在");
    return data_url_picture(c, r->str(0));
}

// Serves only a logo stored as a data URL. For an https logo get_page gives out the address
// itself, and this route answers 404.
Reply get_logo(Ctx& c) {
    spend(c, false);
    auto p = open_page(c, false);
    return data_url_picture(c, p.logo);
}

}  // namespace

// The paths below base must match the addresses built with kApi in card_json, get_page,
// get_account and image_address. Copying is the only POST, and its reason for having no operation
// log is given with it.
void register_public(svc::Area& a) {
    const std::string why = "买家在公开选号页的操作";
    const std::string base = "/public/selection/pages/{code}";
    a.get(base, get_page).public_().any_origin();
    a.get(base + "/accounts", list_accounts).public_().any_origin();
    a.get(base + "/accounts/{accountId}", get_account).public_().any_origin();
    a.post(base + "/accounts/{accountId}/copy", copy_account).public_().any_origin().no_oplog(why);
    a.get(base + "/images/{sha}", get_image).public_().any_origin();
    a.get(base + "/accounts/{accountId}/images/{screenshotId}", get_account_image).public_().any_origin();
    a.get(base + "/games/{gameId}/cover", get_game_cover).public_().any_origin();
    a.get(base + "/games/{gameId}/icon", get_game_icon).public_().any_origin();
    a.get(base + "/logo", get_logo).public_().any_origin();
}

}  // namespace orv::selection
