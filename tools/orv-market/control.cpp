// The control API tests and benchmarks use to arrange and inspect the stand-in.
#include "server.hpp"

#include <algorithm>

namespace orv::market {

namespace {

int idx(Platform p) { return p == Platform::pangxie ? 0 : 1; }

// Turns an unknown code into a 400, so callers can use the result without checking it.
Platform need_platform(std::string_view code) {
    auto p = parse_platform(code);
    if (!p) throw Refusal{400, "", "未知平台：" + std::string(code)};
    return *p;
}

// An empty body counts as an empty object, so calls whose fields all have defaults can be sent
// without one. A body that is present but yields no object is refused with 400.
json::object need_body(const Call& c) {
    if (c.req.body().empty()) return {};
    auto b = c.json_body();
    if (!b) throw Refusal{400, "", "请求体必须是 JSON 对象"};
    return *b;
}

// qr_text is a number in Settings but is reported as a boolean, so any nonzero value reads back as
// true.
json::object settings_json(Platform p, const Settings& s) {
    return json::object{{"platform", platform_code(p)},
                        {"challenge", s.challenge},
                        {"rotateEvery", s.rotate_every},
                        {"rotateGraceSeconds", s.rotate_grace_seconds},
                        {"idleSeconds", s.idle_seconds},
                        {"ratePerMinute", s.rate_per_minute},
                        {"reviewDelaySeconds", s.review_delay_seconds},
                        {"importDelaySeconds", s.import_delay_seconds},
                        {"authTtlSeconds", s.auth_ttl_seconds},
                        {"qrText", s.qr_text != 0},
                        {"delistDelaySeconds", s.delist_delay_seconds}};
}

json::object seller_json(const Seller& s) {
    return json::object{{"platform", platform_code(s.platform)},
                        {"account", s.account},
                        {"userId", s.user_id},
                        {"nickname", s.nickname},
                        {"identity", s.identity}};
}

// A rule stored without a platform shows null here rather than an empty code.
json::object fault_json(const FaultRule& f) {
    return json::object{
        {"id", f.id},         {"platform", f.platform ? json::value(platform_code(*f.platform)) : json::value(nullptr)},
        {"method", f.method}, {"pathPrefix", f.path_prefix},
        {"kind", f.kind},     {"count", f.count},
        {"ms", f.ms},         {"msMax", f.ms_max},
        {"status", f.status}};
}

// Each by_seller pair holds logins first and logouts second. by_product nests one level deeper,
// from product id to operation to count.
json::object counters_json(const Counters& c) {
    json::object by;
    for (const auto& [k, v] : c.by_route) by[k] = v;
    json::object sellers;
    for (const auto& [k, v] : c.by_seller) sellers[k] = json::object{{"logins", v.first}, {"logouts", v.second}};
    json::object products;
    for (const auto& [id, ops] : c.by_product) {
        json::object o;
        for (const auto& [op, n] : ops) o[op] = n;
        products[id] = std::move(o);
    }
    return json::object{{"requests", c.requests}, {"logins", c.logins}, {"loginFailures", c.login_failures},
                        {"logouts", c.logouts},   {"byRoute", by},      {"sellers", sellers},
                        {"byProduct", products}};
}

// One path segment lists or creates products, three (products, platform, id) read one, and a
// fourth names an action to run on it. The actions share the reply at the end, so each returns the
// product as it stands after the change.
void products_route(Call& c, const std::vector<std::string>& seg) {
    auto& m = c.m;
    const auto verb = c.req.method();
    if (seg.size() == 1) {
        if (verb == http::verb::get) {
            // The platform, account and state filters combine, and an empty one matches
            // everything.
            auto pf = c.q("platform");
            json::array out;
            for (const auto& x : m.products)
                if ((pf.empty() || pf == platform_code(x.platform)) &&
                    (c.q("account").empty() || c.q("account") == x.account) &&
                    (c.q("state").empty() || c.q("state") == x.state))
                    out.push_back(m.product_json(x));
            return c.reply_json(200, json::object{{"products", out}});
        }
        if (verb == http::verb::post) {
            auto b = need_body(c);
            auto p = need_platform(str_of(b, "platform"));
            auto account = str_of(b, "account");
            // The seller must already exist for that platform; creating products does not create
            // sellers.
            if (!m.find_seller(p, account)) throw Refusal{404, "", "卖家不存在：" + account};
            auto list = b.find("products");
            if (list == b.end() || !list->value().is_array()) throw Refusal{400, "", "products 必须是数组"};
            json::array out;
            // Entries are checked and created one at a time, so a refusal at the third entry comes
            // after the first two have been created.
            for (const auto& v : list->value().as_array()) {
                if (!v.is_object()) throw Refusal{400, "", "商品必须是对象"};
                if (!m.game(p, str_of(v.as_object(), "gameId")))
                    throw Refusal{400, "", "游戏不存在：" + str_of(v.as_object(), "gameId")};
                out.push_back(m.product_json(m.create_product(p, account, v.as_object())));
            }
            return c.reply_json(200, json::object{{"products", out}});
        }
    }
    // Also catches a single segment with a verb other than GET or POST, and it keeps the seg[1]
    // and seg[2] reads below in range.
    if (seg.size() < 3) throw Refusal{404, "", "not found"};
    Product* x = m.product(need_platform(seg[1]), seg[2]);
    if (!x) throw Refusal{404, "", "商品不存在"};
    if (seg.size() == 3 && verb == http::verb::get) return c.reply_json(200, m.product_json(*x));
    if (seg.size() != 4 || verb != http::verb::post) throw Refusal{404, "", "not found"};
    auto b = need_body(c);
    const auto& action = seg[3];
    if (action == "review") {
        // A review can be decided only while it is pending; a second decision gets 409.
        if (x->review != "待审核") throw Refusal{409, "", "商品不在审核中"};
        if (bool_of(b, "approve"))
            m.approve(*x);
        else
            m.reject(*x, str_of(b, "reason"));
    } else if (action == "sell") {
        if (x->state == "已售出") throw Refusal{409, "", "商品已售出"};
        auto pr = b.find("price");
        // Without a price in the body the product sells at its own price. A price that is given
        // must get through money, and an empty result is a 400.
        auto price = pr == b.end() ? std::optional<std::string>(x->price) : money(&pr->value());
        if (!price) throw Refusal{400, "", "价格格式不正确"};
        // The default order number joins a platform prefix and the counter, so with next_order at
        // 12 a pangxie sale becomes PXO12. The default is built before str_of runs, so the counter
        // advances even when the body supplies its own orderNo.
        x->order = Order{
            str_of(b, "orderNo", (x->platform == Platform::pangxie ? "PXO" : "PZO") + std::to_string(m.next_order++)),
            *price, m.now()};
        x->state = "已售出";
        x->step.clear();
    } else if (action == "relist-outside") {
        if (x->state == "已售出") throw Refusal{409, "", "商品已售出"};
        x->state = "在售";
        x->relisted_outside = true;
        // Set only the first time, so a product that was listed before keeps its original listing
        // time.
        if (!x->first_listed) x->first_listed = m.now();
    } else if (action == "step") {
        x->step = str_of(b, "step");
        // A non-empty step moves an unsold product to 待发布, except on pangxie, where the state
        // stays as it was. An empty step only clears the field.
        if (!x->step.empty() && x->state != "已售出") x->state = x->platform == Platform::pangxie ? x->state : "待发布";
    } else if (action == "views") {
        // Each count falls back to its current value, so either can be changed alone.
        x->views = int_of(b, "views", x->views);
        x->favorites = int_of(b, "favorites", x->favorites);
    } else {
        throw Refusal{404, "", "not found"};
    }
    c.reply_json(200, m.product_json(*x));
}

// A single segment lists codes. Four segments (auth, platform, code id, action) move one code on,
// standing in for the person who would scan and confirm it.
void auth_route(Call& c, const std::vector<std::string>& seg) {
    auto& m = c.m;
    if (seg.size() == 1 && c.req.method() == http::verb::get) {
        json::array out;
        for (const auto& a : m.codes)
            if (c.q("platform").empty() || c.q("platform") == platform_code(a.platform)) out.push_back(m.code_json(a));
        return c.reply_json(200, json::object{{"codes", out}});
    }
    if (seg.size() != 4 || c.req.method() != http::verb::post) throw Refusal{404, "", "not found"};
    auto p = need_platform(seg[1]);
    AuthCode* a = m.code(p, seg[2]);
    if (!a) throw Refusal{404, "", "授权码不存在"};
    auto b = need_body(c);
    const auto& action = seg[3];
    // Only a code waiting for a scan or in progress accepts an action. Succeed, fail and manual
    // all leave these two statuses, so any later action on the same code gets 409.
    bool open = a->status == "待扫码" || a->status == "授权中";
    if (!open) throw Refusal{409, "", "授权已结束：" + a->status};
    if (action == "scan") {
        a->status = "授权中";
        a->message.clear();
    } else if (action == "succeed") {
        a->status = "授权成功";
        a->message.clear();
        // A publish code with no product yet gets its product created here, at the moment
        // authorization succeeds.
        if (a->kind == "publish" && a->product_id.empty()) {
            // The publish data, account and id are copied, and the code is looked up again by id
            // afterwards, so nothing here depends on the pointer a staying valid across m.publish.
            auto publish = a->publish;
            auto account = a->account;
            auto id = a->id;
            auto& x = m.publish(p, account, publish);
            a = m.code(p, id);
            a->product_id = x.id;
        } else if (Product* x = m.product(p, a->product_id); x && (x->step == "待授权上号" || x->step == "授权上号")) {
            x->step.clear();
            if (x->review == "通过") m.approve(*x);
        }
    } else if (action == "fail") {
        a->status = "授权失败";
        // The body may give its own message; otherwise a fixed text is stored.
        a->message = str_of(b, "message", "授权失败");
    } else if (action == "manual") {
        a->status = "需人工处理";
        a->message = str_of(b, "message", "需要人工处理");
    } else {
        throw Refusal{404, "", "not found"};
    }
    c.reply_json(200, m.code_json(*a));
}

// Runs of slashes count as one separator and empty pieces are dropped, so /products//pangxie/42/
// gives products, pangxie, 42. Percent escapes are not decoded.
std::vector<std::string> segments(std::string_view path) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && path[i] == '/') ++i;
        auto j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        // After a trailing slash i and j both reach the end of the path, and this test keeps an
        // empty segment from being added.
        if (j > i) out.emplace_back(path.substr(i, j - i));
        i = j;
    }
    return out;
}

}  // namespace

// Branches are tried in order and each one that matches returns. A Refusal thrown here or in a
// helper is not caught in these functions, so the caller has to turn it into a response.
void control_routes(Call& c, const std::string& token) {
    auto& m = c.m;
    // Checked before the tick and before the path is read, so a request with the wrong token gets
    // 401 without reaching the market's state.
    if (c.header("Authorization") != "Bearer " + token)
        return c.reply_json(401, json::object{{"error", "unauthorized"}});
    m.tick();
    const auto verb = c.req.method();
    const bool get = verb == http::verb::get, post = verb == http::verb::post, put = verb == http::verb::put,
               del = verb == http::verb::delete_;
    auto seg = segments(c.path);
    if (seg.empty()) throw Refusal{404, "", "not found"};
    const auto& head = seg[0];

    if (post && head == "reset" && seg.size() == 1) {
        m.reset();
        return c.reply_json(200, json::object{});
    }
    if (post && head == "seed" && seg.size() == 1) {
        boost::system::error_code ec;
        // Parsed directly instead of through need_body, so an empty body is refused as invalid
        // JSON and is not taken as an empty object.
        auto doc = json::parse(c.req.body(), ec);
        if (ec) throw Refusal{400, "", "种子不是合法的 JSON"};
        m.apply_seed(doc);
        return c.reply_json(200, json::object{});
    }
    if (head == "sellers" && seg.size() == 1) {
        if (post) {
            auto b = need_body(c);
            json::array out;
            // The body is either an object with a sellers array or a single seller by itself; both
            // forms answer with an array.
            if (auto list = b.find("sellers"); list != b.end()) {
                if (!list->value().is_array()) throw Refusal{400, "", "sellers 必须是数组"};
                for (const auto& v : list->value().as_array()) {
                    if (!v.is_object()) throw Refusal{400, "", "卖家必须是对象"};
                    out.push_back(seller_json(m.add_seller(v.as_object())));
                }
            } else {
                out.push_back(seller_json(m.add_seller(b)));
            }
            return c.reply_json(200, json::object{{"sellers", out}});
        }
        if (get) {
            json::array out;
            for (const auto& s : m.sellers)
                if (c.q("platform").empty() || c.q("platform") == platform_code(s.platform))
                    out.push_back(seller_json(s));
            return c.reply_json(200, json::object{{"sellers", out}});
        }
    }
    if (head == "sessions") {
        if (post && seg.size() == 1) {
            auto b = need_body(c);
            auto p = need_platform(str_of(b, "platform"));
            const Seller* s = m.find_seller(p, str_of(b, "account"));
            if (!s) throw Refusal{404, "", "卖家不存在"};
            // Copied before open_session, so the reply does not read through s after the market
            // has changed.
            auto user_id = s->user_id;
            auto& session = m.open_session(p, s->account);
            std::string sc = session_cookie_name(p), tc = token_cookie_name(p);
            // The two cookies are returned one by one and also joined as a ready Cookie header
            // value, so the caller can use the session without a login request.
            return c.reply_json(
                200, json::object{{"cookies", json::array{json::object{{"name", sc}, {"value", session.cookie}},
                                                          json::object{{"name", tc}, {"value", session.token}}}},
                                  {"cookieHeader", sc + "=" + session.cookie + "; " + tc + "=" + session.token},
                                  {"userId", user_id},
                                  {"id", session.id}});
        }
        if (get && seg.size() == 1) {
            json::array out;
            for (const auto& s : m.sessions)
                if (c.q("platform").empty() || c.q("platform") == platform_code(s.platform))
                    out.push_back(json::object{{"platform", platform_code(s.platform)},
                                               {"account", s.account},
                                               {"id", s.id},
                                               {"cookie", s.cookie},
                                               {"requests", s.requests},
                                               {"lastSeenAt", Market::iso(s.last_seen)},
                                               {"expired", s.expired}});
            return c.reply_json(200, json::object{{"sessions", out}});
        }
        if (post && seg.size() == 2 && seg[1] == "expire") {
            auto b = need_body(c);
            // The three filters combine and an empty one matches everything, so with none given
            // every open session expires. A cookie also matches a session's old_cookie, so a
            // session can still be found by that value.
            auto pf = str_of(b, "platform"), account = str_of(b, "account"), cookie = str_of(b, "cookie");
            // The result is not needed; the call makes an unknown code fail with 400 instead of
            // matching no session.
            if (!pf.empty()) need_platform(pf);
            std::int64_t n = 0;
            for (auto& s : m.sessions)
                if (!s.expired && (pf.empty() || pf == platform_code(s.platform)) &&
                    (account.empty() || account == s.account) &&
                    (cookie.empty() || cookie == s.cookie || cookie == s.old_cookie)) {
                    s.expired = true;
                    ++n;
                }
            return c.reply_json(200, json::object{{"expired", n}});
        }
    }
    if (head == "settings" && seg.size() == 1) {
        if (put) {
            auto b = need_body(c);
            // Checked before the seed is applied, so an unknown platform is refused before any
            // setting is touched.
            need_platform(str_of(b, "platform"));
            // Wrapping the body as a one-element settings list sends it through the same code as a
            // full seed.
            json::object doc{{"settings", json::array{b}}};
            m.apply_seed(doc);
            auto p = need_platform(str_of(b, "platform"));
            // Replies with the settings as stored, not with the body that was sent.
            return c.reply_json(200, settings_json(p, m.settings[idx(p)]));
        }
        // Slots 0 and 1 are written out here and must stay in step with idx.
        if (get)
            return c.reply_json(
                200, json::object{{"settings", json::array{settings_json(Platform::pangxie, m.settings[0]),
                                                           settings_json(Platform::panzhi, m.settings[1])}}});
    }
    if (head == "clock" && seg.size() == 1 && (get || put)) {
        // The offset is set, not added to, so leaving out offsetMs puts it back to 0.
        if (put) m.offset_ms = int_of(need_body(c), "offsetMs", 0);
        // The tick at the top ran before the offset changed, so another is needed for the reply to
        // follow the new one.
        m.tick();
        return c.reply_json(200, json::object{{"offsetMs", m.offset_ms}, {"now", Market::iso(m.now())}});
    }
    if (head == "games") {
        if (put && seg.size() == 1) {
            auto b = need_body(c);
            auto p = need_platform(str_of(b, "platform"));
            auto list = b.find("games");
            if (list == b.end() || !list->value().is_array()) throw Refusal{400, "", "games 必须是数组"};
            // This replaces the platform's whole directory. The map and the order list are cleared
            // together because listing looks up each ordered id in the map; the array check above
            // comes first, so a body without a games array leaves the old directory in place.
            m.games[idx(p)].clear();
            m.game_order[idx(p)].clear();
            for (const auto& g : list->value().as_array()) {
                if (!g.is_object()) throw Refusal{400, "", "游戏必须是对象"};
                m.put_game(p, g.as_object());
            }
            return c.reply_json(200, json::object{{"games", static_cast<std::int64_t>(m.game_order[idx(p)].size())}});
        }
        if (put && seg.size() == 3) {
            auto b = need_body(c);
            // The id in the path overrides any id in the body.
            b["id"] = seg[2];
            m.put_game(need_platform(seg[1]), b);
            return c.reply_json(200, json::object{});
        }
        // A directory of any size: `count` games "{prefix}{n}" with ids from `firstId` (digits),
        // every third one not opened, every even one with batch import; added to the list.
        if (post && seg.size() == 3 && seg[2] == "generate") {
            auto b = need_body(c);
            auto p = need_platform(seg[1]);
            auto count = int_of(b, "count", 0);
            if (count < 1 || count > 100000) throw Refusal{400, "", "count 须为 1–100000"};
            auto first = int_of(b, "firstId", 100000);
            auto prefix = str_of(b, "prefix", "游戏");
            for (std::int64_t i = 0; i < count; ++i) {
                // The flags follow from the id, not from the position in the batch. With the
                // default firstId and a count of 3, 100000 is opened with batch import, 100001 is
                // opened without it, and 100002 is not opened but has batch import.
                auto id = first + i;
                m.put_game(p, json::object{{"id", std::to_string(id)},
                                           {"name", prefix + std::to_string(id)},
                                           {"opened", id % 3 != 0},
                                           {"batchImport", id % 2 == 0},
                                           {"templateDate", "2026-12-01"}});
            }
            // This is the size of the whole directory, including games that were there before the
            // call.
            return c.reply_json(200, json::object{{"games", static_cast<std::int64_t>(m.game_order[idx(p)].size())}});
        }
        if (get && seg.size() == 2) {
            auto p = need_platform(seg[1]);
            json::array out;
            // The lookup is dereferenced without a check, so every id in game_order must have an
            // entry in games.
            for (const auto& id : m.game_order[idx(p)]) out.push_back(*m.game(p, id));
            return c.reply_json(200, json::object{{"games", out}});
        }
    }
    if (head == "products") return products_route(c, seg);
    if (head == "auth") return auth_route(c, seg);
    if (head == "faults" && seg.size() == 1) {
        if (post) {
            auto b = need_body(c);
            FaultRule f;
            // The id is taken before the rule is validated, so a refused rule still uses up a
            // number.
            f.id = m.next_fault++;
            // An empty platform leaves the field unset, while an unknown one is a 400.
            if (auto pf = str_of(b, "platform"); !pf.empty()) f.platform = need_platform(pf);
            f.method = str_of(b, "method");
            // Stored in upper case, so post and POST give the same rule. The cast to unsigned char
            // is needed because toupper is undefined for negative values.
            for (auto& ch : f.method) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            f.path_prefix = str_of(b, "pathPrefix");
            f.kind = str_of(b, "kind");
            static const std::vector<std::string> kinds{"delay",     "status", "reset",     "slow-body",
                                                        "malformed", "risk",   "risk-page", "business"};
            // The kind must match one of these names exactly, including case.
            if (std::find(kinds.begin(), kinds.end(), f.kind) == kinds.end())
                throw Refusal{400, "", "未知的故障类型：" + f.kind};
            // Negative numbers become 0 here and in the two delays below, whereas a status out of
            // range is refused.
            f.count = std::max<std::int64_t>(0, int_of(b, "count", 0));
            f.ms = std::max<std::int64_t>(0, int_of(b, "ms", 0));
            f.ms_max = std::max<std::int64_t>(0, int_of(b, "msMax", 0));
            f.status = static_cast<int>(int_of(b, "status", 500));
            if (f.status < 100 || f.status > 599) throw Refusal{400, "", "状态码不合法"};
            f.message = str_of(b, "message");
            // Only business rules get a default message; the other kinds keep an empty one.
            if (f.kind == "business" && f.message.empty()) f.message = "平台拒绝了该操作";
            m.faults.push_back(f);
            return c.reply_json(200, json::object{{"id", f.id}});
        }
        if (get) {
            json::array out;
            for (const auto& f : m.faults) out.push_back(fault_json(f));
            return c.reply_json(200, json::object{{"faults", out}});
        }
        if (del) {
            m.faults.clear();
            return c.reply_json(200, json::object{});
        }
    }
    if (get && head == "counters" && seg.size() == 1)
        return c.reply_json(
            200, json::object{{"pangxie", counters_json(m.counters[0])}, {"panzhi", counters_json(m.counters[1])}});
    if (head == "requests" && seg.size() == 1) {
        if (get) {
            auto pf = c.q("platform");
            std::int64_t since = 0;
            // At most 17 digits are accepted, which always fit in 64 bits, so stoll cannot
            // overflow. Any other text leaves since at 0.
            if (auto s = c.q("since"); !s.empty() && s.size() < 18 && std::all_of(s.begin(), s.end(), ::isdigit))
                since = std::stoll(s);
            json::array out;
            // The comparison is strict, so a caller that passes the last seq it saw gets only
            // newer requests. A request logged without a session shows null.
            for (const auto& r : m.log)
                if (r.seq > since && (pf.empty() || pf == platform_code(r.platform)))
                    out.push_back(
                        json::object{{"seq", r.seq},
                                     {"platform", platform_code(r.platform)},
                                     {"method", r.method},
                                     {"path", r.path},
                                     {"query", r.query},
                                     {"headers", r.headers},
                                     {"session", r.session.empty() ? json::value(nullptr) : json::value(r.session)},
                                     {"status", r.status}});
            return c.reply_json(200, json::object{{"requests", out}});
        }
        if (del) {
            m.log.clear();
            return c.reply_json(200, json::object{});
        }
    }
    // Reached also when the first segment is known but the verb or segment count fits no branch,
    // so an unsupported verb gives 404 rather than 405.
    throw Refusal{404, "", "not found"};
}

}  // namespace orv::market
