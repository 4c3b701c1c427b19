// 盼之: success is HTTP 200 {ok: true, result}; a failure is a non-2xx status with
// {ok: false, error: {code, message}}; 401 UNAUTHORIZED is "not signed in", 429
// TOO_MANY_REQUESTS is risk control.
#include <algorithm>
#include <functional>

#include "orv/base64.hpp"
#include "base.hpp"
#include "platforms.hpp"
#include "text.hpp"

namespace orv::platforms {

namespace {

// Answers the same operation names for a second trading site, whose interface is built on resource
// paths and HTTP statuses. dispatch handles short operations itself and passes longer ones to
// private helpers; each sends its requests through the Conversation, and classify decides between
// data and failure from the status and the envelope together. product, auth_object and the small
// lambdas in publish_config convert the site's field names and spellings to the common ones, and
// game_id converts the other way. After a password login the session cookie must be in the jar
// before the profile is requested.
constexpr const char* kCode = "panzhi";

// Parses the body before it looks at the status, because failures arrive in an envelope as well. A
// reply without an envelope is malformed whatever its status.
Outcome classify(const HttpResponse& r) {
    Outcome o;
    boost::system::error_code ec;
    auto v = json::parse(r.body, ec);
    bool envelope = !ec && v.is_object() && v.get_object().contains("ok");
    if (!envelope) {
        o.failure = malformed(r);
        return o;
    }
    auto& env = v.get_object();
    auto* okv = env.if_contains("ok");
    // Success needs both a 2xx status and ok being true. A 200 with ok false goes on to the error
    // object; is_bool must come first because get_bool expects a bool.
    if (r.status >= 200 && r.status < 300 && okv->is_bool() && okv->get_bool()) {
        o.data = field(env, "result");
        return o;
    }
    auto* err = object_at(v, "error");
    if (!err) {
        o.failure = malformed(r);
        return o;
    }
    o.biz_code = param_text(*err, "code");
    o.biz_message = param_text(*err, "message");
    // Status or code alone is enough, and the order decides overlaps: a 503 that carries
    // TOO_MANY_REQUESTS is risk control, not a server fault. Only what is left below 500 becomes
    // business, the kind that delist, relist and publish_config treat as an answer.
    if (r.status == 401 || o.biz_code == "UNAUTHORIZED")
        o.failure = expired_failure(r.status, o.biz_code, o.biz_message);
    else if (r.status == 429 || o.biz_code == "TOO_MANY_REQUESTS")
        o.risk = true, o.failure = risk_failure(r.status, o.biz_code, o.biz_message);
    else if (r.status >= 500)
        o.failure = make_failure("http", "交易平台服务异常（HTTP " + std::to_string(r.status) + "），请稍后重试",
                                 r.status, o.biz_code, o.biz_message, true);
    else
        o.failure = make_failure("business", o.biz_message.empty() ? "交易平台拒绝了该操作" : o.biz_message, r.status,
                                 o.biz_code, o.biz_message);
    return o;
}

// The sign-in form answers HTML; refusals before the form is read come in the envelope.
Outcome classify_login(const HttpResponse& r) {
    if (lower(r.header("Content-Type")).starts_with("application/json")) return classify(r);
    return classify_login_form(r);
}

// Gives null for a non-object, which product.find relies on when there is no record. productId and
// productCode are the same goodsNo here.
json::value product(const json::value& gv) {
    if (!gv.is_object()) return nullptr;
    auto& g = gv.get_object();
    json::value sold = nullptr;
    if (auto* order = g.if_contains("order"); order && order->is_object()) {
        auto& od = order->get_object();
        sold = json::object{
            {"orderNo", field(od, "orderNo")}, {"price", field(od, "dealPrice")}, {"at", field(od, "dealTime")}};
    }
    // Kept in a variable because reviewResult is derived from it: 发布失败 gives 审核不通过, 待发布 gives 待审核,
    // and another state such as 在售 gives 审核通过. imageCount is a constant 0, in line with
    // listingImages being false in info.
    auto state = param_text(g, "state");
    return json::object{
        {"productId", text_of(field(g, "goodsNo"))},
        {"productCode", text_of(field(g, "goodsNo"))},
        {"merchantCode", field(g, "outerCode")},
        {"gameId", text_of(field(g, "gameId"))},
        {"gameName", field(g, "gameName")},
        {"accountType", field(g, "accountType")},
        {"serverIds", field(g, "serverIds")},
        {"attrs", field(g, "attrs")},
        {"title", field(g, "goodsTitle")},
        {"description", field(g, "goodsDesc")},
        {"state", state},
        {"reviewResult", state == "发布失败" ? "审核不通过"
                         : state == "待发布" ? "待审核"
                                             : "审核通过"},
        {"rejectReason", field(g, "failReason")},
        {"platformPrice", field(g, "sellPrice")},
        {"negotiable", field(g, "bargain")},
        {"gameAccount", field(g, "accountName")},
        {"views", field(g, "viewCount")},
        {"favourites", field(g, "collectCount")},
        {"url", field(g, "detailUrl")},
        {"sellerUrl", field(g, "sellerUrl")},
        {"publishStep", field(g, "step")},
        {"platformCanAuth", field(g, "authAvailable")},
        {"imageCount", 0},
        {"firstListedAt", field(g, "onSaleTime")},
        {"createdAt", field(g, "createTime")},
        {"sold", sold},
    };
}

// kind is a constant because auth.request lets only login through. The rest is renamed so that
// auth.request, auth.status and auth.restart answer alike.
json::value auth_object(const json::value& av) {
    if (!av.is_object()) return nullptr;
    auto& a = av.get_object();
    return json::object{{"authId", field(a, "authNo")},    {"kind", "login"},
                        {"status", field(a, "authState")}, {"message", field(a, "remark")},
                        {"app", field(a, "appName")},      {"expiresAt", field(a, "expireTime")},
                        {"qrCode", field(a, "qrBase64")},  {"productId", text_of(field(a, "goodsNo"))}};
}

// Game ids are numbers on this platform.
json::value game_id(const std::string& id) {
    // Digits only become a number, the rest stays text: 20017 is sent as a number, A12 as a
    // string. Fewer than 18 digits always fit in a 64-bit integer, so stoll cannot overflow; the
    // empty test is needed because all_of is true for an empty range.
    if (!id.empty() && std::all_of(id.begin(), id.end(), ::isdigit) && id.size() < 18) return std::stoll(id);
    return json::string(id);
}

// Keeps no fields of its own; base_ comes from BaseAdapter and the cookies from the Conversation
// of each call.
class Panzhi : public BaseAdapter {
public:
    explicit Panzhi(std::string base) : BaseAdapter(kCode, std::move(base)) {}

    // The game list is public: a signed-in seller is not needed to read it.
    bool session_optional(std::string_view op) const override { return op == "catalog.games"; }

    Info info() const override {
        Info i;
        i.code = kCode;
        i.name = "盼之";
        i.icon = platform_icon(i.name, "#1c7ed6");
        i.identities = {"merchant"};
        i.login_url = base_.empty() ? "" : base_ + "/login";
        i.site_url = base_;
        if (auto h = host_of(base_); !h.empty()) i.cookie_hosts = {h};
        // Has to match dispatch: the operations behind directory, listingImages and template are
        // refused there, while gameList and authRestart have a branch.
        i.capabilities = {{"directory", false},     {"gameList", true},       {"publishMethods", json::array{"single"}},
                          {"listingImages", false}, {"publishByScan", false}, {"scanVerify", false},
                          {"authRestart", true},    {"template", false}};
        return i;
    }

protected:
    // Parameters arrive under the common names and leave under the site's own, such as title as
    // goodsTitle. Goods and authorisations are addressed by an id in the path, so the id is
    // encoded; a slash in it would otherwise change the path.
    Result dispatch(std::string_view op, const json::object& p, Conversation& c) override {
        if (op == "session.recognise" || op == "session.check") return who_am_i(op, c);
        if (op == "session.password-login") return password_login(p, c);
        if (op == "products.list") return list(p, c);
        if (op == "product.publish") {
            if (auto m = param_text(p, "method"); !m.empty() && m != "single")
                return fail(make_failure("unsupported", "盼之只支持单个发布"));
            if (auto f = require(p, {"gameId", "title", "price"})) return fail(*f);
            json::object body{{"gameId", game_id(param_text(p, "gameId"))},
                              {"goodsTitle", param_text(p, "title")},
                              {"sellPrice", param_text(p, "price")}};
            if (p.contains("accountType")) body["accountType"] = param_text(p, "accountType");
            if (auto* v = p.if_contains("serverIds")) body["serverIds"] = *v;
            if (auto* v = p.if_contains("attrs")) body["attrs"] = *v;
            if (p.contains("description")) body["goodsDesc"] = param_text(p, "description");
            if (auto* v = p.if_contains("negotiable"); v && v->is_bool()) body["bargain"] = *v;
            if (p.contains("merchantCode")) body["outerCode"] = param_text(p, "merchantCode");
            if (p.contains("gameAccount")) body["accountName"] = param_text(p, "gameAccount");
            std::vector<PictureData> pics;
            if (auto f = load_pictures(p, c.ctx(), pics)) return fail(*f);
            // Pictures are plain base64 strings without a content type, unlike the objects the 螃蟹
            // adapter sends. Without pictures the key is left out.
            if (!pics.empty()) {
                json::array list;
                for (auto& pic : pics) list.push_back(json::string(orv::base64_encode(pic.bytes)));
                body["pictures"] = std::move(list);
            }
            json::value b = body;
            auto o = c.json_request("POST", "/api/v1/goods", classify, &b);
            if (o.failure) return fail(*o.failure);
            if (!o.data.is_object()) return fail(malformed(o.http));
            return ok(json::object{{"productId", text_of(get(o.data, "goodsNo"))},
                                   {"productCode", text_of(get(o.data, "goodsNo"))},
                                   {"url", get(o.data, "detailUrl")},
                                   {"sellerUrl", get(o.data, "sellerUrl")},
                                   {"state", get(o.data, "state")},
                                   {"publishStep", get(o.data, "step")}});
        }
        if (op == "product.state") {
            if (auto f = require(p, {"productId"})) return fail(*f);
            auto o = c.request("GET", "/api/v1/goods/" + url_encode(param_text(p, "productId")), classify);
            if (o.failure) return fail(*o.failure);
            return ok(product(o.data));
        }
        if (op == "product.find") {
            if (auto f = require(p, {"merchantCode"})) return fail(*f);
            auto o = c.request("GET", "/api/v1/goods?outerCode=" + url_encode(param_text(p, "merchantCode")), classify);
            if (o.failure) return fail(*o.failure);
            auto* records = array_at(o.data, "records");
            if (!records) return fail(malformed(o.http));
            // The search returns a list, and its first record is taken. An empty list means not
            // found, whereas a missing records array is a malformed reply.
            json::value first = records->empty() ? json::value(nullptr) : (*records)[0];
            return ok(json::object{{"found", first.is_object()}, {"product", product(first)}});
        }
        if (op == "product.delist" || op == "product.relist") {
            if (auto f = require(p, {"productId"})) return fail(*f);
            bool delist = op == "product.delist";
            auto id = param_text(p, "productId");
            auto o =
                c.request("POST", "/api/v1/goods/" + url_encode(id) + (delist ? "/off-shelf" : "/on-shelf"), classify);
            // Only the code for the asked direction counts as already: ALREADY_ON_SALE answers a
            // relist, but on a delist it stays a failure.
            std::string already = delist ? "ALREADY_OFF_SHELF" : "ALREADY_ON_SALE";
            if (o.failure && o.failure->kind == "business" && o.biz_code == already)
                return ok(
                    json::object{{"productId", id}, {"result", "already"}, {"state", delist ? "已下架" : "在售"}});
            if (o.failure && o.failure->kind == "business" && o.biz_code == "GOODS_NOT_FOUND")
                return ok(json::object{{"productId", id}, {"result", "notFound"}, {"state", nullptr}});
            if (o.failure) return fail(*o.failure);
            return ok(json::object{{"productId", id}, {"result", "done"}, {"state", get(o.data, "state")}});
        }
        if (op == "product.update") {
            if (auto f = require(p, {"productId"})) return fail(*f);
            auto id = param_text(p, "productId");
            // Takes the values from changes if that is an object, else from the parameters
            // themselves. Only the keys below are copied, so productId stays out of the body and
            // appears in the path alone.
            const json::object* ch =
                p.contains("changes") && p.at("changes").is_object() ? &p.at("changes").get_object() : &p;
            json::object body;
            if (ch->contains("price")) body["sellPrice"] = param_text(*ch, "price");
            if (auto* v = ch->if_contains("negotiable"); v && v->is_bool()) body["bargain"] = *v;
            if (ch->contains("notes")) body["remark"] = param_text(*ch, "notes");
            if (ch->contains("title")) body["goodsTitle"] = param_text(*ch, "title");
            if (ch->contains("description")) body["goodsDesc"] = param_text(*ch, "description");
            json::value b = body;
            auto o = c.json_request("PATCH", "/api/v1/goods/" + url_encode(id), classify, &b);
            if (o.failure) return fail(*o.failure);
            return ok(json::object{{"productId", id}, {"platformPrice", get(o.data, "sellPrice")}});
        }
        if (op == "catalog.games") {
            // One request and no page loop: the reply is taken as the whole list and has to be an
            // array.
            auto o = c.request("GET", "/api/v1/games", classify);
            if (o.failure) return fail(*o.failure);
            if (!o.data.is_array()) return fail(malformed(o.http));
            json::array out;
            for (auto& g : o.data.get_array())
                if (g.is_object())
                    out.push_back(json::object{{"id", text_of(get(g, "gameId"))}, {"name", get(g, "gameName")}});
            return ok(std::move(out));
        }
        if (op == "catalog.publish-config") return publish_config(p, c);
        if (op == "auth.request") {
            // An empty kind counts as login, the only one supported.
            if (auto k = param_text(p, "kind"); !k.empty() && k != "login")
                return fail(make_failure("unsupported", "盼之只支持授权上号"));
            if (auto f = require(p, {"productId"})) return fail(*f);
            auto o =
                c.request("POST", "/api/v1/goods/" + url_encode(param_text(p, "productId")) + "/authorize", classify);
            if (o.failure) return fail(*o.failure);
            return ok(auth_object(o.data));
        }
        if (op == "auth.status" || op == "auth.restart") {
            if (auto f = require(p, {"authId"})) return fail(*f);
            // Both operations share the path; a restart posts to /restart below it and answers
            // with the same shape as a status.
            auto path = "/api/v1/authorize/" + url_encode(param_text(p, "authId"));
            auto o =
                op == "auth.status" ? c.request("GET", path, classify) : c.request("POST", path + "/restart", classify);
            if (o.failure) return fail(*o.failure);
            return ok(auth_object(o.data));
        }
        // Operations known but not offered get a plain message; a name unknown here falls to the
        // last line, which adds the name. The prefix covers product.import-submit and
        // product.import-result.
        if (op == "catalog.directory" || op == "catalog.template" || op == "product.images" ||
            op.starts_with("product.import-"))
            return fail(make_failure("unsupported", "盼之不支持该操作"));
        return fail(make_failure("unsupported", "盼之不支持该操作：" + std::string(op)));
    }

private:
    // Answers recognition and check from one profile request. An expired session is a normal
    // result for both: invalid for a check, signedIn false otherwise.
    Result who_am_i(std::string_view op, Conversation& c) {
        auto o = c.request("GET", "/api/v1/member/profile", classify);
        bool check = op == "session.check";
        if (o.failure && o.failure->kind == "session-expired") {
            if (check)
                return ok(json::object{
                    {"state", "invalid"}, {"changed", c.jar().changed()}, {"message", o.failure->message}});
            return ok(json::object{{"signedIn", false}, {"externalUserId", ""}, {"nickname", ""}, {"identity", ""}});
        }
        // A failed request and a reply without an object are merged into one failure f. A check
        // turns it into unknown, since neither proves the session bad; a cancelled call is passed
        // up as a failure.
        if (o.failure || !o.data.is_object()) {
            auto f = o.failure ? *o.failure : malformed(o.http);
            if (check && f.kind != "cancelled")
                return ok(json::object{{"state", "unknown"}, {"changed", c.jar().changed()}, {"message", f.message}});
            return fail(f);
        }
        json::object who{{"externalUserId", text_of(get(o.data, "memberId"))},
                         {"nickname", get(o.data, "nickname")},
                         {"identity", get(o.data, "role")}};
        if (check) {
            who["state"] = "valid";
            who["changed"] = c.jar().changed();
        } else {
            who["signedIn"] = true;
        }
        return ok(std::move(who));
    }

    Result password_login(const json::object& p, Conversation& c) {
        if (auto f = require(p, {"account", "password"})) return fail(*f);
        std::string form =
            "account=" + url_encode(param_text(p, "account")) + "&password=" + url_encode(param_text(p, "password"));
        if (p.contains("captcha")) form += "&captcha=" + url_encode(param_text(p, "captcha"));
        auto o = c.request("POST", "/login", classify_login, form, "application/x-www-form-urlencoded");
        if (o.failure) return fail(*o.failure);
        // The form's reply alone is no proof, so pz_session must be in the jar; the profile
        // request below then uses it and shows that the session works.
        bool has_session = false;
        for (auto& ck : c.jar().cookies()) has_session |= ck.name == "pz_session";
        if (!has_session) return fail(malformed(o.http));
        auto who = c.request("GET", "/api/v1/member/profile", classify);
        if (who.failure) return fail(*who.failure);
        if (!who.data.is_object()) return fail(malformed(who.http));
        Result r = ok(json::object{{"session", to_json(c.session())},
                                   {"externalUserId", text_of(get(who.data, "memberId"))},
                                   {"nickname", get(who.data, "nickname")},
                                   {"identity", get(who.data, "role")}});
        // The session is taken after the profile request, so its cookies are the latest. It leaves
        // twice: as JSON in the data and as an object in rotated.
        r.rotated = c.session();
        return r;
    }

    // Collects one page or, with allPages, those from the given page to the last. The first
    // failure ends the call, and nothing read so far is returned.
    Result list(const json::object& p, Conversation& c) {
        auto tab = tab_key(param_text(p, "tab"));
        static const std::map<std::string, std::string> tabs = {
            {"onSale", "ON_SALE"}, {"inReview", "IN_REVIEW"}, {"offShelf", "OFF_SHELF"}, {"sold", "SOLD"}};
        if (tab.empty()) return fail(make_failure("invalid-input", "商品状态分类不正确"));
        // Non-numeric text reads as 0: the page is then 1, and a size of 0 leaves pageSize out of
        // the query. Sizes above 100 are cut to 100.
        int page = std::max(1, std::atoi(param_text(p, "page").c_str()));
        int size = std::clamp(std::atoi(param_text(p, "pageSize").c_str()), 0, 100);
        bool all = p.contains("allPages") && p.at("allPages").is_bool() && p.at("allPages").get_bool();
        json::array items;
        json::value total = 0, pages = 0;
        while (true) {
            std::string q = "/api/v1/goods/page?state=" + tabs.at(tab) + "&pageNo=" + std::to_string(page);
            if (auto g = param_text(p, "gameId"); !g.empty()) q += "&gameId=" + url_encode(g);
            if (size > 0) q += "&pageSize=" + std::to_string(size);
            auto o = c.request("GET", q, classify);
            if (o.failure) return fail(*o.failure);
            if (!o.data.is_object()) return fail(malformed(o.http));
            if (auto* l = array_at(o.data, "records"))
                for (auto& g : *l) items.push_back(product(g));
            total = get(o.data, "totalCount");
            pages = get(o.data, "totalPages");
            // A totalPages that is no integer counts as 0, which ends the loop at once. With
            // allPages from page 1 of 3, the loop breaks when page is 3, so the returned page is
            // the last one read.
            std::int64_t n = pages.is_int64() ? pages.get_int64() : 0;
            c.report({{"stage", "list"},
                      {"gameId", param_text(p, "gameId")},
                      {"tab", tab},
                      {"page", page},
                      {"pages", n},
                      {"fetched", items.size()}});
            if (!all || page >= n) break;
            ++page;
        }
        return ok(json::object{{"items", std::move(items)}, {"page", page}, {"pages", pages}, {"total", total}});
    }

    // Builds the form description from one request and then asks for the servers of each selector
    // combination. The lambdas below normalise the site's spelling; key and label texts are passed
    // on.
    Result publish_config(const json::object& p, Conversation& c) {
        if (auto f = require(p, {"gameId"})) return fail(*f);
        auto game = param_text(p, "gameId");
        // Limits how many server requests one call can cause: 200 unless comboCap is given, which
        // is held within 1 and 5000. A comboCap of 9000 gives 5000, and non-numeric text gives 1.
        std::size_t cap = 200;
        if (auto s = param_text(p, "comboCap"); !s.empty())
            cap = static_cast<std::size_t>(std::clamp(std::atoi(s.c_str()), 1, 5000));
        auto o = c.request("GET", "/api/v1/games/" + url_encode(game) + "/form", classify);
        if (o.failure) return fail(*o.failure);
        if (!o.data.is_object()) return fail(malformed(o.http));
        // Renames code and name to value and label. Anything but an array gives an empty array, so
        // a field without choices needs no special case.
        auto options = [](const json::value& v) {
            json::array out;
            if (v.is_array())
                for (auto& x : v.get_array())
                    if (x.is_object())
                        out.push_back(json::object{{"value", text_of(get(x, "code"))}, {"label", get(x, "name")}});
            return out;
        };
        // The two known modes are mapped and the rest only lowered, so SCAN comes out as scan and
        // a new mode is not lost.
        auto modes = [](const json::value& v) {
            json::array out;
            if (v.is_array())
                for (auto& x : v.get_array()) {
                    auto s = text_of(x);
                    out.push_back(json::string(s == "SINGLE" || s == "single"   ? "single"
                                               : s == "IMPORT" || s == "import" ? "import"
                                                                                : lower(s)));
                }
            return out;
        };
        // text and input are two spellings of one control and both come out as input; others are
        // just lowered, SELECT to select. The parameter is a copy because it is changed.
        auto control = [](std::string t) {
            t = lower(t);
            if (t == "text" || t == "input") return std::string("input");
            return t;
        };
        json::array fields, selectors, shots;
        if (auto* l = array_at(o.data, "attributes"))
            for (auto& f : *l)
                if (f.is_object())
                    fields.push_back(json::object{{"key", get(f, "attrKey")},
                                                  {"label", get(f, "attrName")},
                                                  {"required", get(f, "mandatory")},
                                                  {"control", control(text_of(get(f, "inputType")))},
                                                  {"options", options(get(f, "values"))},
                                                  {"modes", modes(get(f, "scenes"))}});
        std::vector<Selector> sel;
        if (auto* l = array_at(o.data, "selectors"))
            for (auto& s : *l) {
                if (!s.is_object()) continue;
                Selector x{text_of(get(s, "selectorKey")), {}};
                auto opts = options(get(s, "values"));
                // Values are taken from the converted options, so the ones tried in the server
                // requests are exactly those the caller is shown.
                for (auto& ov : opts) x.values.push_back(text_of(get(ov, "value")));
                selectors.push_back(
                    json::object{{"key", x.key}, {"label", get(s, "selectorName")}, {"options", std::move(opts)}});
                // Must follow the push above, which still reads x.key; after the move the content
                // of x can no longer be relied on.
                sel.push_back(std::move(x));
            }
        if (auto* l = array_at(o.data, "screenshotModes"))
            for (auto& s : *l)
                if (s.is_object())
                    shots.push_back(json::object{{"key", text_of(get(s, "code"))}, {"label", get(s, "name")}});
        bool truncated = false;
        auto combos = combinations(sel, cap, truncated);
        json::array servers, errors;
        // Captures itself by reference to recurse, so it must outlive every call; it is built
        // once, ahead of the loop. Server nodes without a children array get no children key.
        std::function<json::array(const json::array&)> walk = [&](const json::array& nodes) {
            json::array out;
            for (auto& n : nodes) {
                if (!n.is_object()) continue;
                json::object node{{"id", text_of(get(n, "serverId"))}, {"name", get(n, "serverName")}};
                if (auto* ch = array_at(n, "children")) node["children"] = walk(*ch);
                out.push_back(std::move(node));
            }
            return out;
        };
        std::size_t done = 0;
        for (auto& combo : combos) {
            std::string q = "/api/v1/games/" + url_encode(game) + "/servers";
            json::object values;
            // The first pair is joined with ? and later ones with &: two pairs give ?a=1&b=2. With
            // no pairs the path is left without a query.
            char sep = '?';
            for (auto& [k, v] : combo) q += sep + url_encode(k) + "=" + url_encode(v), sep = '&', values[k] = v;
            auto so = c.request("GET", q, classify);
            ++done;
            // Only a business refusal is tied to this combination and skipped over. An expired
            // session or risk control ends the whole call.
            if (so.failure && so.failure->kind == "business") {
                errors.push_back(json::object{{"combo", values}, {"message", so.failure->message}});
                continue;
            }
            if (so.failure) return fail(*so.failure);
            json::array tree;
            if (auto* l = array_at(so.data, "servers")) tree = walk(*l);
            servers.push_back(json::object{{"combo", values}, {"servers", std::move(tree)}});
            // Sent when done is a multiple of 20, so 60 combinations give at most three reports;
            // refused ones raise done but skip this step.
            if (done % 20 == 0)
                c.report({{"stage", "servers"}, {"gameId", game}, {"done", done}, {"total", combos.size()}});
        }
        // combos counts refused combinations too, so it equals the sizes of servers and errors
        // together.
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

// The sole entry point to the adapter; callers hold it as an Adapter, since Panzhi itself is
// hidden in the unnamed namespace.
std::unique_ptr<Adapter> make_panzhi(std::string base_url) { return std::make_unique<Panzhi>(std::move(base_url)); }

}  // namespace orv::platforms
