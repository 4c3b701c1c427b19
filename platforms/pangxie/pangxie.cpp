// 螃蟹: envelope {code, msg, data} on HTTP 200; code 0 is success, 1001 not signed in,
// 4290 risk control (and a 403 HTML verification page).
#include <algorithm>
#include <functional>

#include "orv/base64.hpp"
#include "base.hpp"
#include "platforms.hpp"
#include "text.hpp"

namespace orv::platforms {

namespace {

// Turns the operations of a game-account trading site into HTTP calls and its replies into JSON
// with field names shared between platforms. A call enters at dispatch with an operation name and
// parameters and goes out through the Conversation, which holds the cookies. The classify
// functions judge each reply first and leave data or a failure in an Outcome, so the failure has
// to be tested before the data is read. Small helpers rename fields between the two vocabularies,
// in both directions. Password login must obtain the session cookie before it asks for the user.
constexpr const char* kCode = "pangxie";

// The tests run from transport to business level, so the envelope is read only once the status and
// the JSON shape have held. Each way out leaves either data or a failure, and risk is set for the
// two forms of risk control.
Outcome classify(const HttpResponse& r) {
    Outcome o;
    auto type = lower(r.header("Content-Type"));
    // Must come before the status test, which would call this page malformed. Lowering the type
    // and matching its start lets Text/HTML; charset=utf-8 fit too. A 403 without the text 安全验证
    // falls through and ends as malformed.
    if (r.status == 403 && type.starts_with("text/html") && r.body.find("安全验证") != std::string::npos) {
        o.risk = true;
        o.biz_message = "请完成安全验证后继续访问";
        o.failure = risk_failure(r.status, {}, o.biz_message);
        return o;
    }
    if (r.status != 200) {
        o.failure = malformed(r);
        return o;
    }
    boost::system::error_code ec;
    auto v = json::parse(r.body, ec);
    // Valid JSON may still be an array or an object without code; ruling that out here keeps
    // get_object and env.at below from failing.
    if (ec || !v.is_object() || !v.get_object().contains("code")) {
        o.failure = malformed(r);
        return o;
    }
    auto& env = v.get_object();
    // The code is kept as text, so it is compared with strings here and in dispatch. A code not
    // listed below ends as a business failure that still carries it, which lets delist and relist
    // recognise 3002 to 3004.
    o.biz_code = text_of(env.at("code"));
    o.biz_message = param_text(env, "msg");
    if (o.biz_code == "0") {
        o.data = field(env, "data");
        return o;
    }
    // An empty msg is replaced by a fixed sentence in the business message, while the platform's
    // own text is passed on unchanged beside it.
    if (o.biz_code == "1001")
        o.failure = expired_failure(r.status, o.biz_code, o.biz_message);
    else if (o.biz_code == "4290")
        o.risk = true, o.failure = risk_failure(r.status, o.biz_code, o.biz_message);
    else
        o.failure = make_failure("business", o.biz_message.empty() ? "交易平台拒绝了该操作" : o.biz_message, r.status,
                                 o.biz_code, o.biz_message);
    return o;
}

// Pictures and templates: any 200 answer is the content.
Outcome classify_raw(const HttpResponse& r) {
    // The empty Outcome means no failure; callers take the bytes from o.http. For other statuses
    // classify gives risk control for the 403 verification page and malformed for the rest, since
    // it reads no envelope outside 200.
    if (r.status == 200) return {};
    return classify(r);
}

// The sign-in form answers HTML; refusals before the form is read come in the envelope.
Outcome classify_login(const HttpResponse& r) {
    if (lower(r.header("Content-Type")).starts_with("application/json")) return classify(r);
    return classify_login_form(r);
}

json::value product(const json::value& gv) {
    if (!gv.is_object()) return nullptr;
    auto& g = gv.get_object();
    json::value sold = nullptr;
    if (auto* order = g.if_contains("order"); order && order->is_object()) {
        auto& od = order->get_object();
        sold =
            json::object{{"orderNo", field(od, "orderNo")}, {"price", field(od, "price")}, {"at", field(od, "paidAt")}};
    }
    // sellerUrl and publishStep are constant empty strings here; they keep the set of keys equal
    // to the one the 盼之 adapter returns. Adding or dropping a key means doing so in both.
    return json::object{
        {"productId", text_of(field(g, "goodsId"))},
        {"productCode", field(g, "goodsSn")},
        {"merchantCode", field(g, "merchantCode")},
        {"gameId", text_of(field(g, "gameId"))},
        {"gameName", field(g, "gameName")},
        {"accountType", field(g, "accountType")},
        {"serverIds", field(g, "serverIds")},
        {"attrs", field(g, "attrs")},
        {"title", field(g, "title")},
        {"description", field(g, "description")},
        {"state", field(g, "status")},
        {"reviewResult", field(g, "auditStatus")},
        {"rejectReason", field(g, "rejectReason")},
        {"platformPrice", field(g, "price")},
        {"negotiable", field(g, "negotiable")},
        {"gameAccount", field(g, "gameAccount")},
        {"views", field(g, "views")},
        {"favourites", field(g, "favorites")},
        {"url", field(g, "url")},
        {"sellerUrl", ""},
        {"publishStep", ""},
        {"platformCanAuth", field(g, "canAuth")},
        {"imageCount", field(g, "imageCount")},
        {"firstListedAt", field(g, "firstOnSaleAt")},
        {"createdAt", field(g, "createdAt")},
        {"sold", sold},
    };
}

// Shared by auth.request and auth.status, so a caller that polls sees the same fields as in the
// first answer. A non-object gives null, not a failure.
json::value auth_object(const json::value& av) {
    if (!av.is_object()) return nullptr;
    auto& a = av.get_object();
    return json::object{{"authId", field(a, "authId")},  {"kind", field(a, "kind")},
                        {"status", field(a, "status")},  {"message", field(a, "message")},
                        {"app", field(a, "app")},        {"expiresAt", field(a, "expireAt")},
                        {"qrCode", field(a, "qrImage")}, {"productId", text_of(field(a, "goodsId"))}};
}

// The publish body from the common publish parameters.
std::optional<Failure> publish_body(const json::object& p, CallContext& ctx, json::object& body) {
    // Returns a failure or nothing and fills body in place. After a failure body may be half
    // filled, so product.publish and auth.request drop it.
    if (auto f = require(p, {"gameId", "title", "price"})) return f;
    body["gameId"] = param_text(p, "gameId");
    for (auto* k : {"accountType", "title", "description", "merchantCode", "gameAccount"})
        if (p.contains(k)) body[k] = param_text(p, k);
    body["price"] = param_text(p, "price");
    // serverIds and attrs pass through in the caller's own shape. negotiable is taken only as a
    // real bool: the text "true" is ignored, not converted.
    if (auto* v = p.if_contains("serverIds")) body["serverIds"] = *v;
    if (auto* v = p.if_contains("attrs")) body["attrs"] = *v;
    if (auto* v = p.if_contains("negotiable"); v && v->is_bool()) body["negotiable"] = *v;
    std::vector<PictureData> pics;
    if (auto f = load_pictures(p, ctx, pics)) return f;
    // Without pictures the images key is left out, not sent as an empty array. Otherwise the bytes
    // travel as base64, 4 characters for every 3 bytes, so the body grows by about a third.
    if (!pics.empty()) {
        json::array images;
        for (auto& pic : pics)
            images.push_back(json::object{{"contentType", pic.content_type}, {"data", orv::base64_encode(pic.bytes)}});
        body["images"] = std::move(images);
    }
    return std::nullopt;
}

// Adds no fields to BaseAdapter: cookies and session belong to the Conversation handed to each
// call, so this class keeps nothing about a signed-in user between calls.
class Pangxie : public BaseAdapter {
public:
    explicit Pangxie(std::string base) : BaseAdapter(kCode, std::move(base)) {}

    Info info() const override {
        Info i;
        i.code = kCode;
        i.name = "螃蟹";
        i.icon = platform_icon(i.name, "#e8590c");
        i.identities = {"merchant", "personal"};
        i.login_url = base_.empty() ? "" : base_ + "/login";
        i.site_url = base_;
        if (auto h = host_of(base_); !h.empty()) i.cookie_hosts = {h};
        // Must agree with dispatch. gameList is false while catalog.games still answers, by
        // walking the directory pages; authRestart is false to match the unsupported answer of
        // auth.restart; import is served by product.import-submit and not by product.publish.
        i.capabilities = {
            {"directory", true},     {"gameList", false},     {"publishMethods", json::array{"import", "single"}},
            {"listingImages", true}, {"publishByScan", true}, {"scanVerify", true},
            {"authRestart", false},  {"template", true}};
        return i;
    }

protected:
    // Each branch returns, so a name that matches none reaches the unsupported answer at the end.
    // Required parameters are tested before the first request, so a call that lacks one costs no
    // traffic.
    Result dispatch(std::string_view op, const json::object& p, Conversation& c) override {
        if (op == "session.recognise" || op == "session.check") return who_am_i(op, c);
        if (op == "session.password-login") return password_login(p, c);
        if (op == "products.list") return list(p, c);
        if (op == "product.publish") {
            // An empty method counts as single. The test precedes publish_body so that a refused
            // method loads no pictures.
            if (auto m = param_text(p, "method"); !m.empty() && m != "single")
                return fail(make_failure("unsupported", "该发布方式请使用批量导入"));
            json::object body;
            if (auto f = publish_body(p, c.ctx(), body)) return fail(*f);
            json::value b = body;
            auto o = c.json_request("POST", "/api/goods/publish", classify, &b);
            if (o.failure) return fail(*o.failure);
            // Success without an object still counts as malformed, because there would be no
            // goodsId to hand back for later calls.
            auto* d = o.data.if_object();
            if (!d) return fail(malformed(o.http));
            return ok(json::object{{"productId", text_of(field(*d, "goodsId"))},
                                   {"productCode", field(*d, "goodsSn")},
                                   {"url", field(*d, "url")},
                                   {"state", field(*d, "status")},
                                   {"publishStep", field(*d, "publishStep")}});
        }
        if (op == "product.state") {
            if (auto f = require(p, {"productId"})) return fail(*f);
            auto o = c.request("GET", "/api/goods/detail?goodsId=" + url_encode(param_text(p, "productId")), classify);
            if (o.failure) return fail(*o.failure);
            return ok(product(o.data));
        }
        if (op == "product.find") {
            if (auto f = require(p, {"merchantCode"})) return fail(*f);
            auto o =
                c.request("GET", "/api/goods/find?merchantCode=" + url_encode(param_text(p, "merchantCode")), classify);
            if (o.failure) return fail(*o.failure);
            return ok(json::object{{"found", o.data.is_object()}, {"product", product(o.data)}});
        }
        if (op == "product.delist" || op == "product.relist") {
            if (auto f = require(p, {"productId"})) return fail(*f);
            bool delist = op == "product.delist";
            json::value b = json::object{{"goodsId", param_text(p, "productId")}};
            auto o = c.json_request("POST", delist ? "/api/goods/off-shelf" : "/api/goods/on-shelf", classify, &b);
            // Each direction accepts only its own code for goods already in the wanted state. 3002
            // on a delist gives the result already; 3002 on a relist stays a failure. Repeating a
            // call therefore does not turn into an error.
            std::string already = delist ? "3002" : "3003";
            if (o.failure && o.failure->kind == "business" && o.biz_code == already)
                return ok(json::object{{"productId", param_text(p, "productId")},
                                       {"result", "already"},
                                       {"state", delist ? "已下架" : "在售"}});
            // Missing goods are reported as a result too, so callers have to read result and not
            // only look for a failure.
            if (o.failure && o.failure->kind == "business" && o.biz_code == "3004")
                return ok(json::object{
                    {"productId", param_text(p, "productId")}, {"result", "notFound"}, {"state", nullptr}});
            if (o.failure) return fail(*o.failure);
            return ok(json::object{
                {"productId", param_text(p, "productId")}, {"result", "done"}, {"state", get(o.data, "status")}});
        }
        if (op == "product.update") {
            if (auto f = require(p, {"productId"})) return fail(*f);
            json::object body{{"goodsId", param_text(p, "productId")}};
            // New values may sit under changes or beside productId. Only the keys named below are
            // copied, so in the flat form other parameters stay out of the body.
            const json::object* ch =
                p.contains("changes") && p.at("changes").is_object() ? &p.at("changes").get_object() : &p;
            if (ch->contains("price")) body["price"] = param_text(*ch, "price");
            if (auto* v = ch->if_contains("negotiable"); v && v->is_bool()) body["negotiable"] = *v;
            if (ch->contains("notes")) body["remark"] = param_text(*ch, "notes");
            if (ch->contains("title")) body["title"] = param_text(*ch, "title");
            if (ch->contains("description")) body["description"] = param_text(*ch, "description");
            json::value b = body;
            auto o = c.json_request("POST", "/api/goods/update", classify, &b);
            if (o.failure) return fail(*o.failure);
            return ok(json::object{{"productId", param_text(p, "productId")}, {"platformPrice", get(o.data, "price")}});
        }
        if (op == "product.images") return images(p, c);
        if (op == "product.import-submit") return import_submit(p, c);
        if (op == "product.import-result") {
            if (auto f = require(p, {"batchId"})) return fail(*f);
            auto o =
                c.request("GET", "/api/goods/import/result?batchId=" + url_encode(param_text(p, "batchId")), classify);
            if (o.failure) return fail(*o.failure);
            auto* d = o.data.if_object();
            if (!d) return fail(malformed(o.http));
            json::array rows;
            // A missing rows array gives an empty list, so callers that poll should go by
            // finished, not by the number of rows.
            if (auto* list = array_at(o.data, "rows"))
                for (auto& rv : *list) {
                    if (!rv.is_object()) continue;
                    auto& row = rv.get_object();
                    rows.push_back(json::object{{"line", field(row, "line")},
                                                {"merchantCode", field(row, "merchantCode")},
                                                {"state", field(row, "result")},
                                                {"productId", text_of(field(row, "goodsId"))},
                                                {"message", field(row, "message")}});
                }
            return ok(json::object{
                {"batchId", field(*d, "batchId")}, {"finished", field(*d, "finished")}, {"rows", std::move(rows)}});
        }
        if (op == "catalog.directory") return directory(p, c);
        if (op == "catalog.games") return games(c);
        if (op == "catalog.template") {
            if (auto f = require(p, {"gameId"})) return fail(*f);
            // The reply is a file, so classify would call it malformed for not being JSON. Its
            // bytes are base64 encoded because a JSON string cannot hold arbitrary binary.
            auto o = c.request("GET", "/api/game/template?gameId=" + url_encode(param_text(p, "gameId")), classify_raw);
            if (o.failure) return fail(*o.failure);
            return ok(json::object{{"fileName", "template-" + param_text(p, "gameId") + ".xlsx"},
                                   {"contentType", o.http.header("Content-Type")},
                                   {"data", orv::base64_encode(o.http.body)}});
        }
        if (op == "catalog.publish-config") return publish_config(p, c);
        if (op == "auth.request") {
            auto kind = param_text(p, "kind");
            // Declared outside the branches so both kinds share one failure test and one answer.
            // An empty kind is refused, as there is no default.
            Outcome o;
            if (kind == "publish") {
                const json::object* data =
                    p.contains("product") && p.at("product").is_object() ? &p.at("product").get_object() : &p;
                json::object body;
                if (auto f = publish_body(*data, c.ctx(), body)) return fail(*f);
                json::value b = body;
                o = c.json_request("POST", "/api/auth/publish-scan", classify, &b);
            } else if (kind == "verify") {
                if (auto f = require(p, {"productId"})) return fail(*f);
                json::value b = json::object{{"goodsId", param_text(p, "productId")}};
                o = c.json_request("POST", "/api/auth/verify", classify, &b);
            } else {
                return fail(make_failure("unsupported", "螃蟹不支持该授权方式"));
            }
            if (o.failure) return fail(*o.failure);
            return ok(auth_object(o.data));
        }
        if (op == "auth.status") {
            if (auto f = require(p, {"authId"})) return fail(*f);
            auto o = c.request("GET", "/api/auth/status?authId=" + url_encode(param_text(p, "authId")), classify);
            if (o.failure) return fail(*o.failure);
            return ok(auth_object(o.data));
        }
        if (op == "auth.restart") return fail(make_failure("unsupported", "螃蟹不支持重新发起授权，请重新申请二维码"));
        return fail(make_failure("unsupported", "螃蟹不支持该操作：" + std::string(op)));
    }

private:
    // One request serves two operations. session.check answers with a state of valid, invalid or
    // unknown, session.recognise with signedIn and the user; for both, an expired session is a
    // result and not a failure.
    Result who_am_i(std::string_view op, Conversation& c) {
        auto o = c.request("GET", "/api/user/info", classify);
        bool check = op == "session.check";
        if (o.failure && o.failure->kind == "session-expired") {
            if (check)
                return ok(json::object{
                    {"state", "invalid"}, {"changed", c.jar().changed()}, {"message", o.failure->message}});
            return ok(json::object{{"signedIn", false}, {"externalUserId", ""}, {"nickname", ""}, {"identity", ""}});
        }
        if (o.failure) {
            // For a check, trouble such as risk control says nothing about the session, so it
            // becomes unknown and not invalid. A cancelled call stays a failure, as it found
            // nothing out.
            if (check && o.failure->kind != "cancelled")
                return ok(json::object{
                    {"state", "unknown"}, {"changed", c.jar().changed()}, {"message", o.failure->message}});
            return fail(*o.failure);
        }
        auto* d = o.data.if_object();
        if (!d) {
            if (check)
                return ok(json::object{
                    {"state", "unknown"}, {"changed", c.jar().changed()}, {"message", malformed(o.http).message}});
            return fail(malformed(o.http));
        }
        json::object who{{"externalUserId", text_of(field(*d, "userId"))},
                         {"nickname", field(*d, "nickName")},
                         {"identity", field(*d, "identity")}};
        if (check) {
            who["state"] = "valid";
            who["changed"] = c.jar().changed();
            return ok(std::move(who));
        }
        who["signedIn"] = true;
        return ok(std::move(who));
    }

    Result password_login(const json::object& p, Conversation& c) {
        if (auto f = require(p, {"account", "password"})) return fail(*f);
        // Encoding keeps a & or = in a password from splitting the form: a&b goes out as a%26b.
        std::string form =
            "account=" + url_encode(param_text(p, "account")) + "&password=" + url_encode(param_text(p, "password"));
        if (p.contains("captcha")) form += "&captcha=" + url_encode(param_text(p, "captcha"));
        auto o = c.request("POST", "/login", classify_login, form, "application/x-www-form-urlencoded");
        if (o.failure) return fail(*o.failure);
        // A reply without failure does not yet prove the sign-in; the jar must also hold px_sid,
        // or the login ends here as malformed.
        bool has_session = false;
        for (auto& ck : c.jar().cookies()) has_session |= ck.name == "px_sid";
        if (!has_session) return fail(malformed(o.http));
        auto who = c.request("GET", "/api/user/info", classify);
        if (who.failure) return fail(*who.failure);
        auto* d = who.data.if_object();
        if (!d) return fail(malformed(who.http));
        Result r = ok(json::object{{"session", to_json(c.session())},
                                   {"externalUserId", text_of(field(*d, "userId"))},
                                   {"nickname", field(*d, "nickName")},
                                   {"identity", field(*d, "identity")}});
        // Taken after the user request, so cookies changed by that reply are included. The same
        // session is also in the data, as JSON.
        r.rotated = c.session();
        return r;
    }

    // Reads one page, or with allPages every page from the given one on, into a single list. A
    // failure on one page fails the call and drops the items read before it.
    Result list(const json::object& p, Conversation& c) {
        auto tab = tab_key(param_text(p, "tab"));
        static const std::map<std::string, std::string> tabs = {
            {"onSale", "on_sale"}, {"inReview", "auditing"}, {"offShelf", "off_shelf"}, {"sold", "sold"}};
        // Must stand before tabs.at, which throws for a key that is not in the map, the empty one
        // included.
        if (tab.empty()) return fail(make_failure("invalid-input", "商品状态分类不正确"));
        // atoi gives 0 for empty or non-numeric text. Page 0 becomes 1, while size 0 means not
        // given and keeps pageSize out of the query; a size of 250 is cut to 100.
        int page = std::max(1, std::atoi(param_text(p, "page").c_str()));
        int size = std::clamp(std::atoi(param_text(p, "pageSize").c_str()), 0, 100);
        bool all = p.contains("allPages") && p.at("allPages").is_bool() && p.at("allPages").get_bool();
        json::array items;
        json::value total = 0, pages = 0;
        while (true) {
            std::string q = "/api/goods/list?tab=" + tabs.at(tab) + "&page=" + std::to_string(page);
            if (auto g = param_text(p, "gameId"); !g.empty()) q += "&gameId=" + url_encode(g);
            if (size > 0) q += "&pageSize=" + std::to_string(size);
            auto o = c.request("GET", q, classify);
            if (o.failure) return fail(*o.failure);
            auto* d = o.data.if_object();
            if (!d) return fail(malformed(o.http));
            if (auto* l = array_at(o.data, "list"))
                for (auto& g : *l) items.push_back(product(g));
            total = field(*d, "total");
            pages = field(*d, "pages");
            // A count that is not an integer becomes 0, so the loop stops after the current page
            // and cannot run on without a known end.
            std::int64_t n = pages.is_int64() ? pages.get_int64() : 0;
            c.report({{"stage", "list"},
                      {"gameId", param_text(p, "gameId")},
                      {"tab", tab},
                      {"page", page},
                      {"pages", n},
                      {"fetched", items.size()}});
            // Starting at page 2 of 4 with allPages, this reads 2, 3 and 4, and page is 4 in the
            // answer; pages and total are those of the last reply.
            if (!all || page >= n) break;
            ++page;
        }
        return ok(json::object{{"items", std::move(items)}, {"page", page}, {"pages", pages}, {"total", total}});
    }

    // Reads the list of addresses, then downloads one by one. A refused address or an oversized
    // picture leaves an entry with an error and empty data, so the others still arrive.
    Result images(const json::object& p, Conversation& c) {
        if (auto f = require(p, {"productId"})) return fail(*f);
        auto o = c.request("GET", "/api/goods/images?goodsId=" + url_encode(param_text(p, "productId")), classify);
        if (o.failure) return fail(*o.failure);
        // Pictures come only from the platform's own picture host, 30 at most, 5 MiB each.
        constexpr std::size_t kMaxPictures = 30, kMaxBytes = 5u << 20;
        const std::string host = host_of(c.base_url());
        json::array out;
        if (auto* list = array_at(o.data, "images"))
            for (auto& iv : *list) {
                if (!iv.is_object()) continue;
                if (out.size() >= kMaxPictures) break;
                auto url = param_text(iv.get_object(), "url");
                // Accepts addresses under the base, or https ones on the same host. The slash
                // matters: without it, a longer host name that merely begins like the base would
                // match.
                bool allowed = url.rfind(c.base_url() + "/", 0) == 0 ||
                               (!host.empty() && host_of(url) == host && url.rfind("https://", 0) == 0);
                if (!allowed) {
                    out.push_back(
                        json::object{{"contentType", ""}, {"data", ""}, {"error", "图片地址不在平台允许范围内"}});
                    continue;
                }
                // Unlike the two error entries, a failed download ends the whole call, so risk
                // control is not hidden among the pictures.
                auto pic = c.request("GET", url, classify_raw);
                if (pic.failure) return fail(*pic.failure);
                // 5u << 20 is 5242880 bytes, and a picture of exactly that size is kept. The test
                // can only follow the download, as the size is taken from the body.
                if (pic.http.body.size() > kMaxBytes) {
                    out.push_back(json::object{{"contentType", ""}, {"data", ""}, {"error", "图片超过 5 MiB"}});
                    continue;
                }
                auto type = pic.http.header("Content-Type");
                if (type.empty()) type = param_text(iv.get_object(), "contentType");
                out.push_back(json::object{{"contentType", type}, {"data", orv::base64_encode(pic.http.body)}});
            }
        return ok(json::object{{"productId", param_text(p, "productId")}, {"images", std::move(out)}});
    }

    // Sends the rows as one CSV upload. The answer holds no outcome per row; product.import-result
    // fetches that later with the batchId.
    Result import_submit(const json::object& p, Conversation& c) {
        if (auto f = require(p, {"gameId"})) return fail(*f);
        auto* cols = p.if_contains("columns");
        auto* rows = p.if_contains("rows");
        if (!cols || !cols->is_array() || !rows || !rows->is_array() || rows->get_array().empty())
            return fail(make_failure("invalid-input", "导入数据为空"));
        std::vector<std::string> header;
        for (auto& col : cols->get_array()) header.push_back(text_of(col));
        std::string csv = csv_line(header);
        for (auto& row : rows->get_array()) {
            std::vector<std::string> cells;
            // Array rows keep their own order, object rows follow the header: with the columns
            // title and price, {price: 30, title: A} becomes A, 30. Keys that are no column are
            // dropped.
            if (row.is_array()) {
                for (auto& cell : row.get_array()) cells.push_back(text_of(cell));
            } else if (row.is_object()) {
                for (auto& h : header) cells.push_back(param_text(row.get_object(), h));
            } else {
                // One bad row refuses the import before anything is sent, so no partial batch is
                // created.
                return fail(make_failure("invalid-input", "导入数据格式不正确"));
            }
            csv += csv_line(cells);
        }
        auto o = c.request("POST", "/api/goods/import?gameId=" + url_encode(param_text(p, "gameId")), classify, csv,
                           "text/csv; charset=utf-8");
        if (o.failure) return fail(*o.failure);
        auto* d = o.data.if_object();
        if (!d) return fail(malformed(o.http));
        return ok(json::object{{"batchId", field(*d, "batchId")}, {"rows", field(*d, "rows")}});
    }

    // Also called by games with parameters it builds itself, so page and pageSize may arrive as
    // numbers as well as text.
    Result directory(const json::object& p, Conversation& c) {
        int page = std::max(1, std::atoi(param_text(p, "page").c_str()));
        std::string q = "/api/game/directory?page=" + std::to_string(page);
        if (auto s = param_text(p, "pageSize"); !s.empty()) q += "&pageSize=" + url_encode(s);
        auto o = c.request("GET", q, classify);
        if (o.failure) return fail(*o.failure);
        auto* d = o.data.if_object();
        if (!d) return fail(malformed(o.http));
        json::array items;
        if (auto* l = array_at(o.data, "list"))
            for (auto& gv : *l) {
                if (!gv.is_object()) continue;
                auto& g = gv.get_object();
                items.push_back(json::object{{"gameId", text_of(field(g, "gameId"))},
                                             {"name", field(g, "gameName")},
                                             {"icon", field(g, "icon")},
                                             {"opened", field(g, "opened")},
                                             {"batchImport", field(g, "batchImport")},
                                             {"templateUrl", field(g, "templateUrl")},
                                             {"templateDate", field(g, "templateDate")}});
            }
        return ok(json::object{{"items", std::move(items)},
                               {"page", field(*d, "page")},
                               {"pages", field(*d, "pages")},
                               {"total", field(*d, "total")}});
    }

    Result games(Conversation& c) {
        json::array out;
        for (int page = 1;; ++page) {
            json::object p{{"page", page}, {"pageSize", 100}};
            auto r = directory(p, c);
            if (r.failure) return r;
            for (auto& item : r.data.at("items").get_array())
                out.push_back(json::object{{"id", item.at("gameId")}, {"name", item.at("name")}});
            // With a count of 3, pages 1, 2 and 3 are read. A count that is not an integer ends
            // the walk with the page at hand.
            auto& pages = r.data.at("pages");
            if (!pages.is_int64() || page >= pages.get_int64()) break;
        }
        return ok(std::move(out));
    }

    // Reads the publish form once, then the server tree once for each combination of selector
    // values, because those values are part of the servers query.
    Result publish_config(const json::object& p, Conversation& c) {
        if (auto f = require(p, {"gameId"})) return fail(*f);
        auto game = param_text(p, "gameId");
        // Each combination costs a request, so the cap limits the traffic of one call. comboCap is
        // held within 1 to 5000; 0 or non-numeric text gives 1.
        std::size_t cap = 200;
        if (auto s = param_text(p, "comboCap"); !s.empty())
            cap = static_cast<std::size_t>(std::clamp(std::atoi(s.c_str()), 1, 5000));
        auto o = c.request("GET", "/api/game/publish-config?gameId=" + url_encode(game), classify);
        if (o.failure) return fail(*o.failure);
        auto* d = o.data.if_object();
        if (!d) return fail(malformed(o.http));
        json::array fields, selectors, shots;
        if (auto* l = array_at(o.data, "fields"))
            for (auto& fv : *l) {
                if (!fv.is_object()) continue;
                auto& f = fv.get_object();
                fields.push_back(json::object{{"key", field(f, "key")},
                                              {"label", field(f, "label")},
                                              {"required", field(f, "required")},
                                              {"control", field(f, "control")},
                                              {"options", field(f, "options")},
                                              {"modes", field(f, "modes")}});
            }
        // sel feeds combinations and holds only keys and values; selectors goes to the caller and
        // keeps labels and options.
        std::vector<Selector> sel;
        if (auto* l = array_at(o.data, "selectors"))
            for (auto& sv : *l) {
                if (!sv.is_object()) continue;
                auto& s = sv.get_object();
                Selector x{param_text(s, "key"), {}};
                if (auto* opts = array_at(sv, "options"))
                    for (auto& ov : *opts)
                        if (ov.is_object()) x.values.push_back(param_text(ov.get_object(), "value"));
                selectors.push_back(json::object{
                    {"key", field(s, "key")}, {"label", field(s, "label")}, {"options", field(s, "options")}});
                sel.push_back(std::move(x));
            }
        if (auto* l = array_at(o.data, "shots"))
            for (auto& sv : *l)
                if (sv.is_object())
                    shots.push_back(json::object{{"key", field(sv.get_object(), "key")},
                                                 {"label", field(sv.get_object(), "label")}});
        bool truncated = false;
        auto combos = combinations(sel, cap, truncated);
        json::array servers, errors;
        std::size_t done = 0;
        for (auto& combo : combos) {
            std::string q = "/api/game/servers?gameId=" + url_encode(game);
            json::object values;
            for (auto& [k, v] : combo) q += "&" + url_encode(k) + "=" + url_encode(v), values[k] = v;
            auto so = c.request("GET", q, classify);
            ++done;
            // A business refusal concerns this combination alone, so it is noted and the loop goes
            // on. Other kinds, such as an expired session, end the call and drop the trees read so
            // far.
            if (so.failure && so.failure->kind == "business") {
                errors.push_back(json::object{{"combo", values}, {"message", so.failure->message}});
                continue;
            }
            if (so.failure) return fail(*so.failure);
            json::array tree;
            // std::function lets the lambda call itself by name, which an auto variable could not
            // do in its own initializer. Nodes get children only where the platform sent an array,
            // so leaves lack the key.
            std::function<json::array(const json::array&)> walk = [&](const json::array& nodes) {
                json::array out;
                for (auto& nv : nodes) {
                    if (!nv.is_object()) continue;
                    auto& n = nv.get_object();
                    json::object node{{"id", text_of(field(n, "id"))}, {"name", field(n, "name")}};
                    if (auto* ch = n.if_contains("children"); ch && ch->is_array())
                        node["children"] = walk(ch->get_array());
                    out.push_back(std::move(node));
                }
                return out;
            };
            if (auto* l = array_at(so.data, "servers")) tree = walk(*l);
            servers.push_back(json::object{{"combo", values}, {"servers", std::move(tree)}});
            // 45 combinations give reports at 20 and 40. A refused one counts in done but has left
            // the loop body before this point.
            if (done % 20 == 0)
                c.report({{"stage", "servers"}, {"gameId", game}, {"done", done}, {"total", combos.size()}});
        }
        // Each combination lands in either servers or errors, so their sizes add up to combos.
        return ok(json::object{{"gameId", game},
                               {"fields", std::move(fields)},
                               {"selectors", std::move(selectors)},
                               {"servers", std::move(servers)},
                               {"shots", std::move(shots)},
                               {"combos", combos.size()},
                               {"truncated", truncated},
                               {"errors", std::move(errors)}});
    }
};

}  // namespace

// The only name with external linkage: the rest sits in the unnamed namespace, so the 盼之 adapter
// can have its own classify and product without a clash.
std::unique_ptr<Adapter> make_pangxie(std::string base_url) { return std::make_unique<Pangxie>(std::move(base_url)); }

}  // namespace orv::platforms
