// 盼之's routes: {ok, result} on success, HTTP status plus {ok:false, error:{code, message}} on failure.
#include "media.hpp"
#include "server.hpp"

#include <algorithm>

namespace orv::market {

namespace {

// This code reads the settings, counters and game_order tables with a literal index 1 rather than
// through P, so changing P alone would not move those lookups.
constexpr Platform P = Platform::panzhi;

void ok(Call& c, json::value result) { c.reply_json(200, json::object{{"ok", true}, {"result", std::move(result)}}); }
void err(Call& c, int http, std::string code, std::string message) {
    c.reply_json(http,
                 json::object{{"ok", false},
                              {"error", json::object{{"code", std::move(code)}, {"message", std::move(message)}}}});
}
void bad(Call& c, const std::string& what) { err(c, 400, "INVALID_ARGUMENT", "参数错误：" + what); }

// Ids of 1 to 15 characters go out as JSON numbers and others as strings, so "1024" becomes 1024
// while a 16-digit id keeps its quotes. Fifteen digits stay below 2^53, which clients that hold
// numbers as doubles can represent exactly. A short id must start with a number, because
// std::stoll throws otherwise.
json::value game_id_value(const std::string& id) {
    return id.empty() || id.size() > 15 ? json::value(id) : json::value(std::stoll(id));
}

json::object goods_json(Call& c, const Product& x) {
    // The game may be gone from the catalogue while the goods remain; gameName is then an empty
    // string and the record is still returned.
    const json::object* g = c.m.game(P, x.game_id);
    json::object o{{"goodsNo", x.id},
                   {"gameId", game_id_value(x.game_id)},
                   {"gameName", g ? str_of(*g, "name") : ""},
                   {"accountType", x.account_type},
                   {"serverIds", x.server_ids},
                   {"attrs", x.attrs},
                   {"goodsTitle", x.title},
                   {"goodsDesc", x.description},
                   {"sellPrice", x.price},
                   {"bargain", x.negotiable},
                   {"outerCode", x.merchant_code},
                   {"accountName", x.game_account},
                   {"state", x.state},
                   {"step", x.state == "待发布" ? x.step : ""},
                   {"failReason", x.reject_reason},
                   {"viewCount", x.views},
                   {"collectCount", x.favorites},
                   {"detailUrl", c.base_url + "/goods/" + x.id},
                   {"sellerUrl", c.base_url + "/account/sellerDetails?goodsNo=" + x.id},
                   {"onSaleTime", x.first_listed ? json::value(Market::iso(*x.first_listed)) : json::value(nullptr)},
                   {"createTime", Market::iso(x.created)},
                   {"authAvailable", x.state == "待发布" || x.state == "在售"}};
    // The order key is present in both cases, with null standing for goods that have no order, so
    // clients need not test for a missing key.
    if (x.order)
        o["order"] = json::object{
            {"orderNo", x.order->no}, {"dealPrice", x.order->price}, {"dealTime", Market::iso(x.order->at)}};
    else
        o["order"] = nullptr;
    return o;
}

json::object auth_json(const AuthCode& a, bool text = false) {
    return json::object{{"authNo", a.id},
                        {"goodsNo", a.product_id},
                        {"authState", a.status},
                        {"remark", a.message},
                        {"appName", "盼之APP"},
                        {"qrBase64", text ? "orvmarket://auth/" + a.id : base64_encode(a.png)},
                        {"expireTime", Market::iso(a.expires)}};
}

// Returns null only after it has already sent the 404, so the caller must simply return and not
// reply again. Goods of another account get the same answer as unknown ones, which keeps their
// existence hidden.
Product* owned(Call& c, const Session& s, const std::string& id) {
    Product* x = c.m.product(P, id);
    if (!x || x->account != s.account) {
        err(c, 404, "GOODS_NOT_FOUND", "商品不存在");
        return nullptr;
    }
    return x;
}

// Calls itself for each nested level, renaming id and name on the way down. Entries that are not
// objects are dropped, and a leaf gets an empty children array, so clients can walk the tree
// without checking for the key.
json::array server_nodes(const json::array& in) {
    json::array out;
    for (const auto& n : in) {
        if (!n.is_object()) continue;
        const auto& o = n.as_object();
        json::object node{{"serverId", str_of(o, "id")}, {"serverName", str_of(o, "name")}};
        auto ch = o.find("children");
        node["children"] =
            ch != o.end() && ch->value().is_array() ? server_nodes(ch->value().as_array()) : json::array{};
        out.push_back(std::move(node));
    }
    return out;
}

// The caller picks the output key names. An entry without a value uses its key instead, and
// anything other than an array yields an empty list rather than an error.
json::array renamed_options(const json::value& v, const char* value_key, const char* label_key) {
    json::array out;
    if (!v.is_array()) return out;
    for (const auto& o : v.as_array())
        if (o.is_object())
            out.push_back(json::object{{value_key, str_of(o.as_object(), "value", str_of(o.as_object(), "key"))},
                                       {label_key, str_of(o.as_object(), "label")}});
    return out;
}

// Fields and selectors are read with different strictness. Each field must be an object holding
// key, label, required, control, options and modes, since as_object and at throw otherwise;
// selectors and screenshot modes tolerate missing parts and produce empty lists.
void form(Call& c, const std::string& id, const json::object& g) {
    json::array attributes, selectors;
    for (const auto& f : game_fields(g)) {
        const auto& fo = f.as_object();
        attributes.push_back(json::object{{"attrKey", fo.at("key")},
                                          {"attrName", fo.at("label")},
                                          {"mandatory", fo.at("required")},
                                          {"inputType", fo.at("control")},
                                          {"values", renamed_options(fo.at("options"), "code", "name")},
                                          {"scenes", fo.at("modes")}});
    }
    for (const auto& s : game_selectors(g)) {
        if (!s.is_object()) continue;
        const auto& so = s.as_object();
        auto opts = so.find("options");
        selectors.push_back(json::object{
            {"selectorKey", str_of(so, "key")},
            {"selectorName", str_of(so, "label")},
            {"values", opts == so.end() ? json::array{} : renamed_options(opts->value(), "code", "name")}});
    }
    auto shots = g.find("shots");
    ok(c, json::object{
              {"gameId", game_id_value(id)},
              {"attributes", attributes},
              {"selectors", selectors},
              {"screenshotModes", shots == g.end() ? json::array{} : renamed_options(shots->value(), "code", "name")}});
}

// servers_for reads the query itself and names the offending parameter in bad; the server tree is
// used only when bad is empty.
void servers(Call& c, const json::object& g) {
    auto answer = servers_for(g, c.query);
    if (!answer.bad.empty()) return bad(c, answer.bad);
    ok(c, json::object{{"servers", server_nodes(answer.servers)}});
}

// Translates the request's field names into the canonical ones that check_publish and publish
// share. Everything that can be refused, pictures included, is examined before publish runs, so a
// rejected request creates no goods.
void publish(Call& c, const Session& s) {
    auto b = c.json_body();
    if (!b) return bad(c, "请求体");
    json::object canonical{{"gameId", str_of(*b, "gameId")},          {"accountType", str_of(*b, "accountType")},
                           {"title", str_of(*b, "goodsTitle")},       {"description", str_of(*b, "goodsDesc")},
                           {"negotiable", bool_of(*b, "bargain")},    {"merchantCode", str_of(*b, "outerCode")},
                           {"gameAccount", str_of(*b, "accountName")}};
    // sellPrice is passed on with whatever type it has, leaving the judgement to check_publish.
    // serverIds and attrs of the wrong type are dropped here, so the check sees them as absent.
    if (auto it = b->find("sellPrice"); it != b->end()) canonical["price"] = it->value();
    if (auto it = b->find("serverIds"); it != b->end() && it->value().is_array()) canonical["serverIds"] = it->value();
    if (auto it = b->find("attrs"); it != b->end() && it->value().is_object()) canonical["attrs"] = it->value();
    std::vector<Picture> pics;
    if (auto it = b->find("pictures"); it != b->end()) {
        if (!it->value().is_array()) return bad(c, "图片");
        for (const auto& v : it->value().as_array()) {
            // An entry that is not a string becomes an empty optional, so it is refused by the
            // same test as text that does not decode or bytes of no recognised picture type. One
            // bad picture refuses the whole request.
            auto bytes = v.is_string() ? base64_decode(v.as_string()) : std::nullopt;
            if (!bytes || picture_type(*bytes).empty()) return bad(c, "图片");
            // The order inside the braces matters: initialisers in a braced list run left to
            // right, so picture_type reads the bytes before they are moved away.
            pics.push_back({picture_type(*bytes), std::move(*bytes)});
        }
    }
    // Kind 3 is an unknown game, 2 a duplicate merchant code and 1 an invalid argument described
    // by what. Any other kind goes on to publish, so a new failure kind needs its own line here.
    auto check = c.m.check_publish(P, s.account, canonical);
    if (check.kind == 3) return err(c, 404, "GAME_NOT_FOUND", "游戏不存在");
    if (check.kind == 2) return err(c, 409, "DUPLICATE_OUTER_CODE", "商家编码重复");
    if (check.kind == 1) return bad(c, check.what);
    // Must stay a reference: the pictures are not part of canonical and are attached to the stored
    // product afterwards.
    auto& x = c.m.publish(P, s.account, canonical);
    x.images = std::move(pics);
    ok(c, json::object{{"goodsNo", x.id},
                       {"state", x.state},
                       {"step", x.step},
                       {"detailUrl", c.base_url + "/goods/" + x.id},
                       {"sellerUrl", c.base_url + "/account/sellerDetails?goodsNo=" + x.id}});
}

// The state parameter is required, and an empty or unknown value is a 400. One filter can cover
// several internal states: IN_REVIEW returns both goods still being published and goods whose
// publishing failed.
void list_goods(Call& c, const Session& s) {
    auto state = c.q("state");
    std::vector<std::string> states;
    if (state == "ON_SALE")
        states = {"在售"};
    else if (state == "IN_REVIEW")
        states = {"待发布", "发布失败"};
    else if (state == "OFF_SHELF")
        states = {"已下架"};
    else if (state == "SOLD")
        states = {"已售出"};
    else
        return bad(c, "state");
    auto game = c.q("gameId");
    auto page = c.page_arg("pageNo", 1, 100000), size = c.page_arg("pageSize", 20, 100);
    std::vector<const Product*> hits;
    // Walks the products from the back, so those stored last come first. All matches are collected
    // before paging because totalCount needs the full number.
    for (auto it = c.m.products.rbegin(); it != c.m.products.rend(); ++it)
        if (it->platform == P && it->account == s.account && (game.empty() || it->game_id == game) &&
            std::find(states.begin(), states.end(), it->state) != states.end())
            hits.push_back(&*it);
    json::array records;
    // With 45 hits and a page size of 20, page 2 covers indexes 20 to 39 and page 3 covers 40 to
    // 44. A page past the end returns empty records, not an error.
    for (std::size_t i = (page - 1) * size; i < hits.size() && i < static_cast<std::size_t>(page * size); ++i)
        records.push_back(goods_json(c, *hits[i]));
    // totalPages is a division rounded up: 45 hits at 20 per page give (45 + 19) / 20 = 3, and no
    // hits give 0.
    auto total = static_cast<std::int64_t>(hits.size());
    ok(c, json::object{{"records", records},
                       {"pageNo", page},
                       {"pageSize", size},
                       {"totalCount", total},
                       {"totalPages", (total + size - 1) / size}});
}

// The order of the checks sets which states allow which action. Sold goods refuse everything;
// authorize and off-shelf come next and so also work on goods still being published; on-shelf and
// update follow the in-process check. An action matching none of the named ones is treated as an
// update, so callers must filter action names first.
void goods_action(Call& c, const Session& s, Product& x, const std::string& action) {
    auto& m = c.m;
    if (x.state == "已售出") return err(c, 409, "GOODS_SOLD", "商品已售出");
    if (action == "authorize") {
        auto& a = m.new_code(P, "login", s.account, x.id);
        return ok(c, auth_json(a, c.m.settings[1].qr_text != 0));
    }
    if (action == "off-shelf") {
        if (x.state == "已下架") return err(c, 409, "ALREADY_OFF_SHELF", "商品已下架");
        // Repeating the request while delisting is pending succeeds without touching delist_due,
        // so retries do not postpone it.
        if (x.state == "下架中") return ok(c, json::object{{"goodsNo", x.id}, {"state", x.state}});
        // A positive delay only marks the goods as being delisted and records when that is due: 30
        // seconds adds 30000 to m.now(). Without a delay the goods go off the shelf at once below.
        if (auto d = m.settings[1].delist_delay_seconds; d > 0) {
            x.state = "下架中";
            x.delist_due = m.now() + d * 1000;
            return ok(c, json::object{{"goodsNo", x.id}, {"state", x.state}});
        }
        // Goods can arrive here in the middle of publishing, so the leftover step is cleared along
        // with the state change.
        x.state = "已下架";
        x.step.clear();
        x.relisted_outside = false;
        return ok(c, json::object{{"goodsNo", x.id}, {"state", x.state}});
    }
    // Neither relisting nor editing is possible until publishing has succeeded; failed goods are
    // refused here too.
    if (x.state == "待发布" || x.state == "发布失败") return err(c, 409, "GOODS_IN_PROCESS", "商品发布处理中");
    if (action == "on-shelf") {
        if (x.state == "在售") return err(c, 409, "ALREADY_ON_SALE", "商品已在售");
        x.state = "在售";
        // Set only once, so onSaleTime keeps showing the first listing after later relistings.
        if (!x.first_listed) x.first_listed = m.now();
        return ok(c, json::object{{"goodsNo", x.id}, {"state", x.state}});
    }
    // update (PATCH)
    auto b = c.json_body();
    if (!b) return bad(c, "请求体");
    // Only keys present in the body are changed; a missing key leaves its field as it was.
    if (b->contains("sellPrice")) {
        auto price = money(&b->at("sellPrice"));
        if (!price) return bad(c, "价格");
        x.price = *price;
    }
    // An empty title is refused, whereas the description and remark below accept an empty string,
    // which clears them.
    if (b->contains("goodsTitle")) {
        auto t = str_of(*b, "goodsTitle");
        if (t.empty()) return bad(c, "标题");
        x.title = t;
    }
    if (b->contains("goodsDesc")) x.description = str_of(*b, "goodsDesc");
    if (b->contains("remark")) x.remark = str_of(*b, "remark");
    if (b->contains("bargain")) x.negotiable = bool_of(*b, "bargain");
    // Returns the price now stored, even when the request did not change it.
    ok(c, json::object{{"goodsNo", x.id}, {"sellPrice", x.price}});
}

// The game list, readable without signing in.
void game_list(Call& c) {
    // Every id in game_order[1] must resolve to a game, because the lookup result is dereferenced
    // without a check.
    json::array list;
    for (const auto& id : c.m.game_order[1])
        list.push_back(json::object{{"gameId", game_id_value(id)}, {"gameName", str_of(*c.m.game(P, id), "name")}});
    ok(c, list);
}

// The session's account must have a seller record, since seller is dereferenced even for the error
// page. Unknown goods and goods of another account show the same 404 page.
void seller_details(Call& c, const Session& s) {
    const Seller* seller = c.m.find_seller(P, s.account);
    Product* x = c.m.product(P, c.q("goodsNo"));
    if (!x || x->account != s.account)
        return c.html(404, seller_page(P, *seller, "<p id=\"error\" class=\"error\">商品不存在</p>"));
    std::string extra = "<h2 id=\"goods-title\">" + html_escape(x->title) + "</h2><p>状态：<span id=\"goods-state\">" +
                        html_escape(x->state) + "</span></p><p>步骤：<span id=\"goods-step\">" +
                        html_escape(x->state == "待发布" ? x->step : "") + "</span></p>";
    // The button appears only when a step is waiting for the seller. With no step, or while the
    // platform is processing, there is nothing to confirm. Its form posts to the complete route in
    // panzhi_routes.
    if (x->state == "待发布" && !x->step.empty() && x->step != "平台处理中")
        extra +=
            "<form method=\"post\" action=\"/account/sellerDetails/complete\"><input type=\"hidden\" name=\"goodsNo\" value=\"" +
            html_escape(x->id) + "\"><button id=\"complete-step\" type=\"submit\">完成此步骤</button></form>";
    c.html(200, seller_page(P, *seller, extra));
}

}  // namespace

// Shared by the router, when authenticate reports risk, and by callers outside this namespace
// block, so both send the same 429.
void panzhi_risk(Call& c) { err(c, 429, "TOO_MANY_REQUESTS", "操作过于频繁，请稍后再试"); }

void panzhi_refuse(Call& c, const std::string& message) { err(c, 409, "BUSINESS_REFUSED", message); }

// Works from the top down: the public goods page, the path prefix filter, authentication, then the
// routes that need a session. The first match replies and returns, and whatever matches nothing
// reaches the final 404. A new route placed above the authenticate call would be public.
void panzhi_routes(Call& c) {
    auto& m = c.m;
    const std::string& path = c.path;
    const auto verb = c.req.method();
    const bool get = verb == http::verb::get, post = verb == http::verb::post;

    // Served before authentication, so any visitor can open it for goods of any owner and in any
    // state.
    if (get && path.starts_with("/goods/")) {
        Product* x = m.product(P, path.substr(7));
        if (!x) return c.reply(404, "text/plain; charset=utf-8", "not found");
        return c.html(200, "<!doctype html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>" +
                               html_escape(x->title) + "</title></head><body><h1 id=\"goods-title\">" +
                               html_escape(x->title) + "</h1><p id=\"goods-price\">" + x->price + "</p></body></html>");
    }
    // Also decides how a missing session is answered: pages redirect to the login form, API paths
    // get a JSON 401.
    const bool page = path.starts_with("/account/");
    if (!page && !path.starts_with("/api/v1/")) return c.reply(404, "text/plain; charset=utf-8", "not found");

    // Filled in by authenticate and dereferenced only after Auth::ok; the other two results return
    // from the switch.
    Session* s = nullptr;
    switch (authenticate(c, s)) {
        case Auth::none:
            if (get && path == "/api/v1/games") return game_list(c);  // public: no session needed
            if (page) return c.redirect("/login");
            return err(c, 401, "UNAUTHORIZED", "请先登录");
        case Auth::risk: return panzhi_risk(c);
        case Auth::ok: break;
    }
    const Seller* seller = m.find_seller(P, s->account);
    // The same list as in the signed-out case above, repeated because a signed-in caller leaves
    // the switch without passing that branch. A session flagged as risk gets the 429 even for this
    // list.
    if (get && path == "/api/v1/games") return game_list(c);

    if (get && path == "/account/sellerDetails") return seller_details(c, *s);
    if (post && path == "/account/sellerDetails/complete") {
        auto f = c.form();
        Product* x = m.product(P, f["goodsNo"]);
        // Goods that are unknown, belong to someone else, are not being published or are already
        // with the platform stay unchanged; the redirect below happens either way.
        if (x && x->account == s->account && x->state == "待发布" && x->step != "平台处理中") {
            x->step.clear();
            // Completing the step puts the goods on sale only if the stored review result is a
            // pass. With any other result they stay in publishing and wait on the platform, which
            // also removes the button from the seller page.
            if (x->review == "通过") {
                x->state = "在售";
                if (!x->first_listed) x->first_listed = m.now();
            } else {
                x->step = "平台处理中";
            }
        }
        return c.redirect("/account/sellerDetails?goodsNo=" + f["goodsNo"]);
    }
    if (get && path == "/api/v1/member/profile") {
        // Uses the same 15-character limit as game_id_value. A short user_id must hold a number,
        // because std::stoll throws on text without one.
        json::value id =
            seller->user_id.size() <= 15 ? json::value(std::stoll(seller->user_id)) : json::value(seller->user_id);
        return ok(c, json::object{{"memberId", id}, {"nickname", seller->nickname}, {"role", seller->identity}});
    }
    if (path == "/api/v1/goods") {
        if (post) return publish(c, *s);
        if (get) {
            // Looks goods up by merchant code and returns at most one record, the match stored
            // last. No match is still a success with empty records.
            auto code = c.q("outerCode");
            if (code.empty()) return bad(c, "outerCode");
            json::array records;
            for (auto it = m.products.rbegin(); it != m.products.rend(); ++it)
                if (it->platform == P && it->account == s->account && it->merchant_code == code) {
                    records.push_back(goods_json(c, *it));
                    break;
                }
            return ok(c, json::object{{"records", records}});
        }
    }
    // Must be tested before the prefix match below, which would otherwise take "page" as a goods
    // id.
    if (get && path == "/api/v1/goods/page") return list_goods(c, *s);
    if (path.starts_with("/api/v1/goods/")) {
        // 14 is the length of "/api/v1/goods/". The path /api/v1/goods/A1/off-shelf gives id "A1"
        // and action "off-shelf"; without a slash the whole rest is the id and the action is
        // empty.
        auto rest = path.substr(14);
        auto slash = rest.find('/');
        auto id = rest.substr(0, slash);
        auto action = slash == std::string::npos ? "" : rest.substr(slash + 1);
        // Only these pairs of verb and action are accepted, which is the filtering goods_action
        // relies on. Others fall through to the final 404 before the goods are even looked up.
        if ((get && action.empty()) || (verb == http::verb::patch && action.empty()) ||
            (post && (action == "off-shelf" || action == "on-shelf" || action == "authorize"))) {
            Product* x = owned(c, *s, id);
            if (!x) return;
            // Counted after the ownership check but before the action runs, so requests that
            // goods_action then refuses are counted as well, while those for unknown goods are
            // not.
            ++m.counters[1].by_product[x->id][get                     ? "state"
                                              : action == "off-shelf" ? "delist"
                                              : action == "on-shelf"  ? "relist"
                                              : action == "authorize" ? "authorize"
                                                                      : "update"];
            if (get) return ok(c, goods_json(c, *x));
            return goods_action(c, *s, *x, action.empty() ? "update" : action);
        }
    }
    if (get && path.starts_with("/api/v1/games/")) {
        auto rest = path.substr(14);
        auto slash = rest.find('/');
        auto id = rest.substr(0, slash);
        auto what = slash == std::string::npos ? "" : rest.substr(slash + 1);
        // The game is checked before the rest of the path, so an unknown game gives GAME_NOT_FOUND
        // even with a wrong suffix; a known game with a wrong suffix falls through to NOT_FOUND.
        const json::object* g = m.game(P, id);
        if (!g) return err(c, 404, "GAME_NOT_FOUND", "游戏不存在");
        if (what == "form") return form(c, id, *g);
        if (what == "servers") return servers(c, *g);
    }
    if (path.starts_with("/api/v1/authorize/")) {
        auto rest = path.substr(18);
        auto slash = rest.find('/');
        auto id = rest.substr(0, slash);
        auto action = slash == std::string::npos ? "" : rest.substr(slash + 1);
        // The result may be null and is tested only inside the branch below, where a code of
        // another account is answered like a missing one.
        AuthCode* a = m.code(P, id);
        if ((get && action.empty()) || (post && action == "restart")) {
            if (!a || a->account != s->account) return err(c, 404, "AUTH_NOT_FOUND", "授权记录不存在");
            if (get) return ok(c, auth_json(*a, c.m.settings[1].qr_text != 0));
            // Restarting retires a code that has not succeeded by marking it failed with a
            // message, so a client still polling it learns that it was replaced. A successful code
            // keeps its status, yet a new one is issued all the same.
            if (a->status != "授权成功") {
                a->status = "授权失败";
                a->message = "已重新发起";
            }
            // Copied out first so that the new_code call does not depend on a remaining valid
            // should the call add to the storage a points into.
            auto product_id = a->product_id;
            return ok(c, auth_json(m.new_code(P, "login", s->account, product_id), m.settings[1].qr_text != 0));
        }
    }
    err(c, 404, "NOT_FOUND", "接口不存在");
}

}  // namespace orv::market
