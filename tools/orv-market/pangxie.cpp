// 螃蟹's routes: envelope {code, msg, data} on HTTP 200, numeric business codes.
#include "media.hpp"
#include "server.hpp"

#include <algorithm>

namespace orv::market {

namespace {

constexpr Platform P = Platform::pangxie;

// Code 0 marks success. Clients must read code and not the HTTP status, since fail answers with
// 200 too.
void ok(Call& c, json::value data) {
    c.reply_json(200, json::object{{"code", 0}, {"msg", "success"}, {"data", std::move(data)}});
}
void fail(Call& c, int code, std::string msg) {
    c.reply_json(200, json::object{{"code", code}, {"msg", std::move(msg)}, {"data", nullptr}});
}
// Names the offending field or parameter after a fixed prefix, under one code for all malformed
// input.
void bad(Call& c, const std::string& what) { fail(c, 2001, "参数错误：" + what); }

// Any review value other than the two verdicts is reported as still pending.
std::string audit_word(const Product& x) {
    if (x.review == "通过") return "审核通过";
    if (x.review == "不通过") return "审核不通过";
    return "待审核";
}

// The seller's full view of a product, used by the detail, find and list routes. A game that is no
// longer known gives an empty gameName instead of failing, and canAuth uses the same state test as
// the verify route.
json::object goods_json(Call& c, const Product& x) {
    const json::object* g = c.m.game(P, x.game_id);
    json::object o{{"goodsId", x.id},
                   {"goodsSn", x.code},
                   {"gameId", x.game_id},
                   {"gameName", g ? str_of(*g, "name") : ""},
                   {"accountType", x.account_type},
                   {"serverIds", x.server_ids},
                   {"attrs", x.attrs},
                   {"title", x.title},
                   {"description", x.description},
                   {"price", x.price},
                   {"negotiable", x.negotiable},
                   {"merchantCode", x.merchant_code},
                   {"gameAccount", x.game_account},
                   {"status", x.state},
                   {"auditStatus", audit_word(x)},
                   {"rejectReason", x.reject_reason},
                   {"views", x.views},
                   {"favorites", x.favorites},
                   {"url", c.base_url + "/goods/" + x.id},
                   {"firstOnSaleAt", x.first_listed ? json::value(Market::iso(*x.first_listed)) : json::value(nullptr)},
                   {"createdAt", Market::iso(x.created)},
                   {"canAuth", x.state == "待审核"},
                   {"imageCount", static_cast<std::int64_t>(x.images.size())}};
    // The order key is present either way, null until there is an order, so clients can read it
    // without checking that it exists.
    if (x.order)
        o["order"] =
            json::object{{"orderNo", x.order->no}, {"price", x.order->price}, {"paidAt", Market::iso(x.order->at)}};
    else
        o["order"] = nullptr;
    return o;
}

// The publish body in the shared product shape; false (after answering) when pictures are bad.
bool canonical_from(Call& c, const json::object& b, json::object& out, std::vector<Picture>& pics) {
    out = json::object{{"gameId", str_of(b, "gameId")},
                       {"accountType", str_of(b, "accountType")},
                       {"title", str_of(b, "title")},
                       {"description", str_of(b, "description")},
                       {"negotiable", bool_of(b, "negotiable")},
                       {"merchantCode", str_of(b, "merchantCode")},
                       {"gameAccount", str_of(b, "gameAccount")}};
    // The price is copied with whatever JSON type it has, and left out when absent; judging it is
    // left to check_publish, which checked calls next.
    if (auto it = b.find("price"); it != b.end()) out["price"] = it->value();
    // A serverIds or attrs value of the wrong type is dropped here, not refused, while a wrong
    // type for images ends the request.
    if (auto it = b.find("serverIds"); it != b.end() && it->value().is_array()) out["serverIds"] = it->value();
    if (auto it = b.find("attrs"); it != b.end() && it->value().is_object()) out["attrs"] = it->value();
    if (auto it = b.find("images"); it != b.end()) {
        // bad returns nothing, so the comma expression sends the answer and then yields false. The
        // caller must not reply again.
        if (!it->value().is_array()) return bad(c, "图片"), false;
        for (const auto& v : it->value().as_array()) {
            if (!v.is_object()) return bad(c, "图片"), false;
            auto bytes = base64_decode(str_of(v.as_object(), "data"));
            // A picture has to decode from base64 and also start like a PNG, JPEG or WebP file.
            // One that does not refuses the whole request.
            if (!bytes || picture_type(*bytes).empty()) return bad(c, "图片"), false;
            // Braced initialisers are evaluated left to right, so the type is read from the bytes
            // before they are moved away. Swapping the two would inspect an emptied string.
            pics.push_back({picture_type(*bytes), std::move(*bytes)});
        }
    }
    return true;
}

// Turns the result of check_publish into this platform's codes. Like canonical_from, it has
// already answered when it returns false; any kind other than 1, 2 or 3 passes.
bool checked(Call& c, const std::string& account, const json::object& canonical) {
    auto check = c.m.check_publish(P, account, canonical);
    if (check.kind == 3) return fail(c, 4004, "游戏不存在"), false;
    if (check.kind == 2) return fail(c, 2002, "商户编号已存在"), false;
    if (check.kind == 1) return bad(c, check.what), false;
    return true;
}

// Finds a product of the signed-in seller. Another seller's product gets the same answer as a
// missing one, so its existence is not revealed. On nullptr the reply is already set and callers
// just return.
Product* owned(Call& c, const Session& s, const std::string& id) {
    Product* x = c.m.product(P, id);
    if (!x || x->account != s.account) {
        fail(c, 3004, "商品不存在");
        return nullptr;
    }
    return x;
}

// Carries the QR picture inline as base64; the qr route serves the same bytes as a plain PNG.
json::object auth_json(Call& c, const AuthCode& a) {
    return json::object{{"authId", a.id},
                        {"kind", a.kind},
                        {"status", a.status},
                        {"message", a.message},
                        {"app", "螃蟹APP"},
                        {"expireAt", Market::iso(a.expires)},
                        {"qrImage", base64_encode(a.png)},
                        {"goodsId", a.product_id}};
}

// RFC 4180 records; a leading byte-order mark is dropped.
std::vector<std::vector<std::string>> parse_csv(std::string_view s) {
    if (s.substr(0, 3) == "\xEF\xBB\xBF") s.remove_prefix(3);
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> row;
    std::string field;
    // any records that the current record has begun, even if its field is still empty. A line
    // holding only "" therefore yields a row with one empty field, while a blank line yields no
    // row.
    bool quoted = false, any = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char ch = s[i];
        if (quoted) {
            // Inside quotes a doubled quote stands for one, and the extra step skips its partner.
            // The text "x, ""y""" becomes the single field x, "y". Commas and line breaks in
            // quotes are kept as data.
            if (ch == '"' && i + 1 < s.size() && s[i + 1] == '"') {
                field += '"';
                ++i;
            } else if (ch == '"') {
                quoted = false;
            } else {
                field += ch;
            }
            continue;
        }
        // A quote opens quoted mode even in the middle of a field, so ab"c"d reads as abcd.
        if (ch == '"') {
            quoted = any = true;
        } else if (ch == ',') {
            row.push_back(std::move(field));
            field.clear();
            any = true;
        } else if (ch == '\n' || ch == '\r') {
            // CRLF counts as one line break, and a lone CR or LF ends a record as well.
            if (ch == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
            if (any || !field.empty()) {
                row.push_back(std::move(field));
                rows.push_back(std::move(row));
            }
            // row and field may just have been moved from, so both are cleared before they are
            // filled again.
            row.clear();
            field.clear();
            any = false;
        } else {
            field += ch;
            any = true;
        }
    }
    // Stores a last record that has no line break after it. A quote left open also ends up here,
    // with the rest of the input in its field.
    if (any || !field.empty()) {
        row.push_back(std::move(field));
        rows.push_back(std::move(row));
    }
    return rows;
}

// Copies the server tree, keeping only id, name and children. Entries that are not objects are
// dropped, and children is an array at every level, empty for a leaf, so clients can walk the tree
// without type checks.
json::array server_nodes(const json::array& in) {
    json::array out;
    for (const auto& n : in) {
        if (!n.is_object()) continue;
        const auto& o = n.as_object();
        json::object node{{"id", str_of(o, "id")}, {"name", str_of(o, "name")}};
        auto ch = o.find("children");
        node["children"] =
            ch != o.end() && ch->value().is_array() ? server_nodes(ch->value().as_array()) : json::array{};
        out.push_back(std::move(node));
    }
    return out;
}

// One page of the seller's products for a tab, optionally narrowed to one game. Each tab stands
// for a set of states, and a missing or unknown tab is refused. A product in state 下架中 matches
// none of the tabs.
void list_goods(Call& c, const Session& s) {
    auto tab = c.q("tab");
    std::vector<std::string> states;
    if (tab == "on_sale")
        states = {"在售"};
    else if (tab == "auditing")
        states = {"待审核", "审核不通过"};
    else if (tab == "off_shelf")
        states = {"已下架"};
    else if (tab == "sold")
        states = {"已售出"};
    else
        return bad(c, "tab");
    auto game = c.q("gameId");
    auto page = c.page_arg("page", 1, 100000), size = c.page_arg("pageSize", 20, 100);
    std::vector<const Product*> hits;
    // Walks the products from back to front, so later entries are listed first.
    for (auto it = c.m.products.rbegin(); it != c.m.products.rend(); ++it)
        if (it->platform == P && it->account == s.account && (game.empty() || it->game_id == game) &&
            std::find(states.begin(), states.end(), it->state) != states.end())
            hits.push_back(&*it);
    json::array list;
    // Pages count from 1. With 45 hits and a size of 20, page 2 covers indexes 20 to 39, and pages
    // is (45 + 19) / 20 = 3. A page past the end gives an empty list with the same total.
    for (std::size_t i = (page - 1) * size; i < hits.size() && i < static_cast<std::size_t>(page * size); ++i)
        list.push_back(goods_json(c, *hits[i]));
    auto total = static_cast<std::int64_t>(hits.size());
    ok(c,
       json::object{
           {"list", list}, {"page", page}, {"pageSize", size}, {"total", total}, {"pages", (total + size - 1) / size}});
}

// Lists the platform's games in their configured order. Only merchants see the import details;
// other sellers get the same keys set to null, which keeps the shape of an entry constant.
void directory(Call& c, const Session& s) {
    const Seller* seller = c.m.find_seller(P, s.account);
    bool merchant = seller && seller->identity == "merchant";
    auto page = c.page_arg("page", 1, 100000), size = c.page_arg("pageSize", 20, 100);
    const auto& order = c.m.game_order[0];
    json::array list;
    for (std::size_t i = (page - 1) * size; i < order.size() && i < static_cast<std::size_t>(page * size); ++i) {
        // The lookup is dereferenced directly, so each id in game_order must have a game behind
        // it.
        const auto& g = *c.m.game(P, order[i]);
        json::object o{{"gameId", order[i]},
                       {"gameName", str_of(g, "name")},
                       {"icon", c.base_url + "/static/game-icons/" + order[i] + ".png"}};
        if (merchant) {
            // Both flags count as true when the game's entry does not set them.
            bool batch = bool_of(g, "batchImport", true);
            o["opened"] = bool_of(g, "opened", true);
            o["batchImport"] = batch;
            o["templateUrl"] =
                batch ? json::value(c.base_url + "/api/game/template?gameId=" + order[i]) : json::value(nullptr);
            auto date = str_of(g, "templateDate");
            // A date is shown only when import is on and a date is configured; otherwise the key
            // is null.
            o["templateDate"] = batch && !date.empty() ? json::value(date) : json::value(nullptr);
        } else {
            o["opened"] = o["batchImport"] = o["templateUrl"] = o["templateDate"] = nullptr;
        }
        list.push_back(std::move(o));
    }
    auto total = static_cast<std::int64_t>(order.size());
    ok(c,
       json::object{
           {"list", list}, {"page", page}, {"pageSize", size}, {"total", total}, {"pages", (total + size - 1) / size}});
}

// servers_for reads the query itself and reports a problem through bad, whose text is passed on to
// the client as the faulty parameter.
void servers(Call& c, const json::object& g) {
    auto answer = servers_for(g, c.query);
    if (!answer.bad.empty()) return bad(c, answer.bad);
    ok(c, json::object{{"servers", server_nodes(answer.servers)}});
}

}  // namespace

// A page request gets an HTML challenge with status 403, while an API call gets the usual envelope
// with its own code on HTTP 200. pangxie_routes uses only the second form.
void pangxie_risk(Call& c, bool page) {
    if (page)
        c.html(403,
               "<!doctype html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>安全验证</title></head>"
               "<body><h1>安全验证</h1><p>请完成安全验证后继续访问</p><div id=\"slider-captcha\"></div></body></html>");
    else
        fail(c, 4290, "访问过于频繁，请稍后再试");
}

void pangxie_refuse(Call& c, const std::string& message) { fail(c, 3999, message); }

// Answers the request in a fixed order: public pages first, then 404 for anything outside /api/,
// then authentication, then the API routes. Code below the authentication switch can rely on a
// valid session. A known path with the wrong method matches no branch and reaches the 404 at the
// end.
void pangxie_routes(Call& c) {
    auto& m = c.m;
    const std::string& path = c.path;
    const bool get = c.req.method() == http::verb::get, post = c.req.method() == http::verb::post;

    // Public: game icons, listing pictures, the product page.
    if (get && path.starts_with("/static/game-icons/") && path.ends_with(".png")) {
        // Cuts the 19 characters of the prefix and the 4 of ".png", so /static/game-icons/12.png
        // gives 12. The prefix ends in a slash and cannot overlap the suffix, so the length never
        // goes below zero.
        auto id = path.substr(19, path.size() - 19 - 4);
        if (!m.game(P, id)) return c.reply(404, "text/plain; charset=utf-8", "not found");
        return c.reply(200, "image/png", icon_png("pangxie-" + id));
    }
    if (get && path.starts_with("/goods/")) {
        auto rest = path.substr(7);
        auto slash = rest.find('/');
        // Without a slash, find returns npos and substr takes the whole rest as the id.
        Product* x = m.product(P, rest.substr(0, slash));
        if (!x) return c.reply(404, "text/plain; charset=utf-8", "not found");
        if (slash == std::string::npos)
            return c.html(200, "<!doctype html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>" +
                                   html_escape(x->title) + "</title></head><body><h1 id=\"goods-title\">" +
                                   html_escape(x->title) + "</h1><p id=\"goods-price\">" + x->price +
                                   "</p></body></html>");
        auto tail = rest.substr(slash);
        if (tail.starts_with("/images/")) {
            auto n = tail.substr(8);
            // At most three digits are accepted, which keeps std::stoi within range; the index is
            // then checked against the number of pictures. For /goods/7/images/0 the tail is
            // /images/0 and n is 0.
            if (!n.empty() && n.size() < 4 && std::all_of(n.begin(), n.end(), ::isdigit) &&
                static_cast<std::size_t>(std::stoi(n)) < x->images.size()) {
                const auto& pic = x->images[std::stoi(n)];
                return c.reply(200, pic.content_type, pic.bytes);
            }
        }
        return c.reply(404, "text/plain; charset=utf-8", "not found");
    }
    if (!path.starts_with("/api/")) return c.reply(404, "text/plain; charset=utf-8", "not found");

    Session* s = nullptr;
    // Only Auth::ok goes on, with s pointing at the session; the other two outcomes are answered
    // here.
    switch (authenticate(c, s)) {
        case Auth::none: return fail(c, 1001, "登录已过期，请重新登录");
        case Auth::risk: return pangxie_risk(c, false);
        case Auth::ok: break;
    }
    const Seller* seller = m.find_seller(P, s->account);

    if (get && path == "/api/user/info")
        return ok(c, json::object{
                         {"userId", seller->user_id}, {"nickName", seller->nickname}, {"identity", seller->identity}});

    if (post && path == "/api/goods/publish") {
        auto b = c.json_body();
        if (!b) return bad(c, "请求体");
        json::object canonical;
        std::vector<Picture> pics;
        // Both helpers answer on failure, and the short circuit stops the second from replying
        // after the first. Nothing is stored until both have passed, so a refused request leaves
        // no product behind.
        if (!canonical_from(c, *b, canonical, pics) || !checked(c, s->account, canonical)) return;
        auto& x = m.publish(P, s->account, canonical);
        x.images = std::move(pics);
        return ok(c, json::object{{"goodsId", x.id},
                                  {"goodsSn", x.code},
                                  {"url", c.base_url + "/goods/" + x.id},
                                  {"status", x.state},
                                  {"publishStep", ""}});
    }
    if (get && path == "/api/goods/detail") {
        Product* x = owned(c, *s, c.q("goodsId"));
        // Counted only for a product the seller owns; a failed lookup has already been answered by
        // owned.
        if (x) ++m.counters[0].by_product[x->id]["state"];
        if (x) ok(c, goods_json(c, *x));
        return;
    }
    if (get && path == "/api/goods/find") {
        auto code = c.q("merchantCode");
        if (code.empty()) return bad(c, "商户编号");
        // Searches from the back, so when several products share a merchant code, the last one
        // stored wins.
        for (auto it = m.products.rbegin(); it != m.products.rend(); ++it)
            if (it->platform == P && it->account == s->account && it->merchant_code == code)
                return ok(c, goods_json(c, *it));
        // No match is a success with null data, which lets a client tell "not published" from a
        // failed request.
        return ok(c, nullptr);
    }
    // The three changes share the body check, the ownership check and the rule that a sold product
    // stays as it is.
    if (post && (path == "/api/goods/off-shelf" || path == "/api/goods/on-shelf" || path == "/api/goods/update")) {
        auto b = c.json_body();
        if (!b) return bad(c, "请求体");
        Product* x = owned(c, *s, str_of(*b, "goodsId"));
        if (!x) return;
        // Counts the attempt before the state is examined, so calls refused below are included.
        ++m.counters[0].by_product[x->id][path == "/api/goods/off-shelf"  ? "delist"
                                          : path == "/api/goods/on-shelf" ? "relist"
                                                                          : "update"];
        if (x->state == "已售出") return fail(c, 3005, "商品已售出");
        if (path == "/api/goods/off-shelf") {
            if (x->state == "已下架") return fail(c, 3002, "商品已下架");
            // Repeating the call while a removal is pending succeeds and keeps the original due
            // time.
            if (x->state == "下架中") return ok(c, json::object{{"goodsId", x->id}, {"status", x->state}});
            // With a delay the product only enters 下架中 and delist_due is set in milliseconds: 5
            // seconds gives now + 5000. Without one it is off the shelf at once.
            if (auto d = m.settings[0].delist_delay_seconds; d > 0) {
                x->state = "下架中";
                x->delist_due = m.now() + d * 1000;
                return ok(c, json::object{{"goodsId", x->id}, {"status", x->state}});
            }
            x->state = "已下架";
            x->relisted_outside = false;
            return ok(c, json::object{{"goodsId", x->id}, {"status", x->state}});
        }
        // Applies to on-shelf and update only. The off-shelf branch has returned by now, so a
        // product under review can still be taken down.
        if (x->state == "待审核" || x->state == "审核不通过") return fail(c, 3006, "商品审核中，暂不能操作");
        if (path == "/api/goods/on-shelf") {
            if (x->state == "在售") return fail(c, 3003, "商品已在售");
            x->state = "在售";
            // Set once, so later relistings keep the date of the first sale listing.
            if (!x->first_listed) x->first_listed = m.now();
            return ok(c, json::object{{"goodsId", x->id}, {"status", x->state}});
        }
        // Only keys present in the body change the product. A price must parse and a title must
        // not be empty, while the description and remark may be.
        if (b->contains("price")) {
            auto price = money(&b->at("price"));
            if (!price) return bad(c, "价格");
            x->price = *price;
        }
        if (b->contains("title")) {
            auto t = str_of(*b, "title");
            if (t.empty()) return bad(c, "标题");
            x->title = t;
        }
        if (b->contains("description")) x->description = str_of(*b, "description");
        if (b->contains("remark")) x->remark = str_of(*b, "remark");
        if (b->contains("negotiable")) x->negotiable = bool_of(*b, "negotiable");
        return ok(c, json::object{{"goodsId", x->id}, {"price", x->price}});
    }
    if (get && path == "/api/goods/list") return list_goods(c, *s);
    if (get && path == "/api/goods/images") {
        Product* x = owned(c, *s, c.q("goodsId"));
        if (!x) return;
        json::array imgs;
        // The index in each URL is the position in x->images, which the public picture route above
        // looks up.
        for (std::size_t i = 0; i < x->images.size(); ++i)
            imgs.push_back(json::object{{"url", c.base_url + "/goods/" + x->id + "/images/" + std::to_string(i)},
                                        {"contentType", x->images[i].content_type}});
        return ok(c, json::object{{"images", imgs}});
    }
    if (post && path == "/api/goods/import") {
        // The game comes from the query because the body is the CSV file itself.
        const json::object* g = m.game(P, c.q("gameId"));
        if (!g) return fail(c, 4004, "游戏不存在");
        if (seller->identity != "merchant" || !bool_of(*g, "batchImport", true)) return bad(c, "该游戏不支持批量导入");
        auto rows = parse_csv(c.req.body());
        // The first record is the header, so at least two are needed for one product.
        if (rows.size() < 2) return bad(c, "导入文件没有商品行");
        ImportBatch b;
        b.id = "B" + std::to_string(m.next_batch++);
        b.platform = P;
        b.account = s->account;
        b.game_id = c.q("gameId");
        b.ready = m.now() + m.settings[0].import_delay_seconds * 1000;
        b.rows = std::move(rows);
        // Taken before b is moved into the list, and without the header: four records count as
        // three rows.
        auto n = static_cast<std::int64_t>(b.rows.size() - 1);
        m.batches.push_back(std::move(b));
        m.tick();
        // The id is read back from the stored batch, since b has been moved from.
        return ok(c, json::object{{"batchId", m.batches.back().id}, {"rows", n}});
    }
    if (get && path == "/api/goods/import/result") {
        // Meant for polling: until the batch is finished, rows is empty. Another seller's batch is
        // answered like an unknown id.
        for (const auto& b : m.batches)
            if (b.platform == P && b.account == s->account && b.id == c.q("batchId"))
                return ok(c, json::object{{"batchId", b.id},
                                          {"finished", b.finished},
                                          {"rows", b.finished ? b.results : json::array{}}});
        return bad(c, "batchId");
    }
    if (get && path == "/api/game/directory") return directory(c, *s);
    if (get && (path == "/api/game/template" || path == "/api/game/publish-config" || path == "/api/game/servers")) {
        const json::object* g = m.game(P, c.q("gameId"));
        if (!g) return fail(c, 4004, "游戏不存在");
        if (path == "/api/game/template") {
            c.reply(200, "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
                    template_xlsx(template_columns(*g)));
            // Added to c.res after c.reply, whose arguments cover only status, content type and
            // body.
            c.res.set(http::field::content_disposition, "attachment; filename=\"template-" + c.q("gameId") + ".xlsx\"");
            return;
        }
        if (path == "/api/game/servers") return servers(c, *g);
        // A game whose shots are missing or not an array is given an empty list.
        auto shots = g->find("shots");
        return ok(c, json::object{
                         {"gameId", c.q("gameId")},
                         {"fields", game_fields(*g)},
                         {"selectors", game_selectors(*g)},
                         {"shots", shots != g->end() && shots->value().is_array() ? shots->value() : json::array{}}});
    }
    if (post && path == "/api/auth/publish-scan") {
        auto b = c.json_body();
        if (!b) return bad(c, "请求体");
        json::object canonical;
        std::vector<Picture> pics;
        // Runs the same checks as a direct publish, but creates no product. The checked body is
        // kept on the new code as a.publish, and the client gets the code to show.
        if (!canonical_from(c, *b, canonical, pics) || !checked(c, s->account, canonical)) return;
        auto& a = m.new_code(P, "publish", s->account, "");
        a.publish = canonical;
        return ok(c, auth_json(c, a));
    }
    if (post && path == "/api/auth/verify") {
        auto b = c.json_body();
        if (!b) return bad(c, "请求体");
        Product* x = owned(c, *s, str_of(*b, "goodsId"));
        if (!x) return;
        // The same condition as canAuth in goods_json, so the flag tells a client when this call
        // is allowed.
        if (x->state != "待审核") return fail(c, 3007, "商品当前状态不能扫码验证");
        return ok(c, auth_json(c, m.new_code(P, "verify", s->account, x->id)));
    }
    if (get && (path == "/api/auth/status" || path == "/api/auth/qr")) {
        AuthCode* a = m.code(P, c.q("authId"));
        // A code issued to another account is answered like one that does not exist.
        if (!a || a->account != s->account) return fail(c, 5001, "授权单不存在");
        if (path == "/api/auth/qr") return c.reply(200, "image/png", a->png);
        return ok(c, auth_json(c, *a));
    }
    // Unlike the business failures above, an unknown route also sets the HTTP status to 404.
    c.reply_json(404, json::object{{"code", 404}, {"msg", "接口不存在"}, {"data", nullptr}});
}

}  // namespace orv::market
