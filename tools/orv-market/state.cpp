/*
 * Keeps the whole marketplace in memory and moves it forward on request. reset() empties it and
 * replays the seed through apply_seed(), which builds sellers, games and products with the same
 * methods that serve later calls. Delayed effects are stored as due times on the market's own
 * clock, now(), and take effect when tick() next runs. Nothing here takes a lock: callers such as
 * serve() hold the market's mutex. JSON input is read through str_of(), int_of(), bool_of() and
 * money(), which turn loose values into one form or a default.
 */
#include "state.hpp"

#include "media.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <random>

namespace orv::market {

namespace {

int idx(Platform p) { return p == Platform::pangxie ? 0 : 1; }

// Gives two characters per byte, so random_hex(16) is 32 characters long. The generator is per
// thread and needs no lock.
std::string random_hex(std::size_t bytes) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    std::string out;
    for (std::size_t i = 0; i < bytes; ++i) out += fmt::format("{:02x}", static_cast<unsigned>(rng() & 0xff));
    return out;
}

// False for empty text, signs, spaces and decimal points. Length is not limited here.
bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Walks the game's server tree one level per id, each id being looked up only among the children
// of the one before. With node "1" holding child "12", the path {"1","12"} passes, {"12"} fails,
// and {"1"} passes too, since a path may end above a leaf. An empty path passes only when the game
// has no servers.
bool server_path_ok(const json::object& game, const std::vector<std::string>& ids) {
    const json::array* level = nullptr;
    if (auto it = game.find("servers"); it != game.end() && it->value().is_array()) level = &it->value().as_array();
    if (ids.empty()) return !level || level->empty();
    for (const auto& id : ids) {
        if (!level) return false;
        // Stays null at a leaf, so a further id in the path fails on the next round.
        const json::array* next = nullptr;
        bool found = false;
        for (const auto& node : *level) {
            if (!node.is_object()) continue;
            const auto& n = node.as_object();
            if (str_of(n, "id") == id) {
                found = true;
                if (auto c = n.find("children"); c != n.end() && c->value().is_array()) next = &c->value().as_array();
                break;
            }
        }
        if (!found) return false;
        level = next;
    }
    return true;
}

namespace {

std::vector<std::string> split(std::string_view s, char sep) {
    std::vector<std::string> out;
    // Without this an empty cell would give one empty element, and server_path_ok() would look
    // that up as an id instead of seeing that no server was chosen. "1/12" gives {"1","12"}, and
    // "1/" gives {"1",""}.
    if (s.empty()) return out;
    std::size_t start = 0;
    for (;;) {
        auto pos = s.find(sep, start);
        out.emplace_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
        if (pos == std::string_view::npos) break;
        start = pos + 1;
    }
    return out;
}

}  // namespace

const char* platform_code(Platform p) { return p == Platform::pangxie ? "pangxie" : "panzhi"; }

// Matches exactly, including case; callers in this file turn nullopt into a Refusal.
std::optional<Platform> parse_platform(std::string_view code) {
    if (code == "pangxie") return Platform::pangxie;
    if (code == "panzhi") return Platform::panzhi;
    return std::nullopt;
}

// Integers and booleans become text, so an id given as 12 or "12" compares equal. Null counts as
// absent, and fractions, arrays and objects give `def`. A present but empty string is returned as
// "", not as `def`.
std::string str_of(const json::object& o, std::string_view key, std::string def) {
    auto it = o.find(key);
    if (it == o.end() || it->value().is_null()) return def;
    const auto& v = it->value();
    if (v.is_string()) return std::string(v.as_string());
    if (v.is_int64()) return std::to_string(v.as_int64());
    if (v.is_uint64()) return std::to_string(v.as_uint64());
    if (v.is_bool()) return v.as_bool() ? "true" : "false";
    return def;
}

// Accepts digit strings as well as numbers: "30" gives 30, 3.9 is cut to 3, and "-5" or "abc"
// gives `def`.
std::int64_t int_of(const json::object& o, std::string_view key, std::int64_t def) {
    auto it = o.find(key);
    if (it == o.end()) return def;
    const auto& v = it->value();
    if (v.is_int64()) return v.as_int64();
    if (v.is_uint64()) return static_cast<std::int64_t>(v.as_uint64());
    if (v.is_double()) return static_cast<std::int64_t>(v.as_double());
    if (v.is_string() && all_digits(v.as_string())) return std::stoll(std::string(v.as_string()));
    return def;
}

// Does not convert: 1 and "true" are not booleans and give `def`.
bool bool_of(const json::object& o, std::string_view key, bool def) {
    auto it = o.find(key);
    if (it == o.end() || !it->value().is_bool()) return def;
    return it->value().as_bool();
}

// Brings a price to text with exactly two decimals, and gives nullopt for anything that is not a
// positive amount. "007.5" becomes "7.50", 12 becomes "12.00" and the number 19.999 is rounded to
// "20.00". A string with three decimals is refused, not rounded.
std::optional<std::string> money(const json::value* v) {
    if (!v) return std::nullopt;
    std::string text;
    if (v->is_string()) {
        text = std::string(v->as_string());
    } else if (v->is_int64() || v->is_uint64()) {
        text = json::serialize(*v);
    } else if (v->is_double()) {
        text = fmt::format("{:.2f}", v->as_double());
    } else {
        return std::nullopt;
    }
    auto dot = text.find('.');
    std::string whole = text.substr(0, dot), frac = dot == std::string::npos ? "" : text.substr(dot + 1);
    // The nine-digit limit applies before leading zeros are removed, so "0000000001" is refused.
    // "5." passes as "5.00", while ".5" fails for want of a whole part, and a minus sign fails the
    // digit test.
    if (!all_digits(whole) || whole.size() > 9 || frac.size() > 2 || (!frac.empty() && !all_digits(frac)))
        return std::nullopt;
    while (whole.size() > 1 && whole[0] == '0') whole.erase(0, 1);
    while (frac.size() < 2) frac += '0';
    // Tested after padding, so "0", "0.0" and "000.00" are all caught by the one comparison.
    if (whole == "0" && frac == "00") return std::nullopt;
    return whole + "." + frac;
}

// Wall clock in milliseconds plus offset_ms. Due times and expiries are compared with this value,
// so raising the offset makes them fall due without waiting.
std::int64_t Market::now() const {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count() + offset_ms;
}

// Formats in UTC with gmtime_r, which fills a local struct and so is usable from several threads.
// 1500 gives "1970-01-01T00:00:01.500Z".
std::string Market::iso(std::int64_t ms) {
    std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
}

// The stored seed itself is kept, so each reset can replay it; a null seed leaves an empty market.
void Market::reset() {
    offset_ms = 0;
    sellers.clear();
    sessions.clear();
    for (int i = 0; i < 2; ++i) {
        games[i].clear();
        game_order[i].clear();
        settings[i] = Settings{};
        counters[i] = Counters{};
    }
    products.clear();
    product_index.clear();
    codes.clear();
    batches.clear();
    faults.clear();
    log.clear();
    next_session = 1;
    // Ids start over as well, so replaying the same seed hands out the same product numbers, the
    // first being 1000001 on pangxie and 80000001 on panzhi.
    next_product[0] = 1000001;
    next_product[1] = 80000001;
    next_code[0] = next_code[1] = 1;
    next_batch = next_fault = next_order = 1;  // the request log's sequence keeps counting
    next_user[0] = 10001;
    next_user[1] = 20001;
    if (!seed.is_null()) apply_seed(seed);
}

// Sections are optional and are applied on top of what is already there. Entries take effect as
// they are read, so a Refusal part-way keeps the ones before it. Sellers must come before
// products, because each product's account is looked up.
void Market::apply_seed(const json::value& doc) {
    if (!doc.is_object()) throw Refusal{400, "", "种子必须是 JSON 对象"};
    const auto& o = doc.as_object();
    // Absent gives nullptr, which skips the section; a value of the wrong type is refused.
    auto array_at = [&](std::string_view key) -> const json::array* {
        auto it = o.find(key);
        if (it == o.end()) return nullptr;
        if (!it->value().is_array()) throw Refusal{400, "", std::string(key) + " 必须是数组"};
        return &it->value().as_array();
    };
    if (auto a = array_at("settings")) {
        for (const auto& s : *a) {
            if (!s.is_object()) throw Refusal{400, "", "settings 的元素必须是对象"};
            auto p = parse_platform(str_of(s.as_object(), "platform"));
            if (!p) throw Refusal{400, "", "未知平台"};
            auto& st = settings[idx(*p)];
            const auto& so = s.as_object();
            if (so.contains("challenge")) st.challenge = str_of(so, "challenge");
            // The current value is passed as the default, so a key that is left out, or cannot be
            // read as a number, keeps its setting.
            st.rotate_every = int_of(so, "rotateEvery", st.rotate_every);
            st.rotate_grace_seconds = int_of(so, "rotateGraceSeconds", st.rotate_grace_seconds);
            st.idle_seconds = int_of(so, "idleSeconds", st.idle_seconds);
            st.rate_per_minute = int_of(so, "ratePerMinute", st.rate_per_minute);
            st.review_delay_seconds = int_of(so, "reviewDelaySeconds", st.review_delay_seconds);
            st.import_delay_seconds = int_of(so, "importDelaySeconds", st.import_delay_seconds);
            st.auth_ttl_seconds = int_of(so, "authTtlSeconds", st.auth_ttl_seconds);
            if (so.contains("qrText"))
                st.qr_text = so.at("qrText").is_bool() ? so.at("qrText").as_bool() : int_of(so, "qrText", 0);
            st.delist_delay_seconds = int_of(so, "delistDelaySeconds", st.delist_delay_seconds);
        }
    }
    if (auto a = array_at("sellers"))
        for (const auto& s : *a) {
            if (!s.is_object()) throw Refusal{400, "", "sellers 的元素必须是对象"};
            add_seller(s.as_object());
        }
    if (auto it = o.find("games"); it != o.end()) {
        if (!it->value().is_object()) throw Refusal{400, "", "games 必须是对象"};
        for (const auto& [code, list] : it->value().as_object()) {
            auto p = parse_platform(code);
            if (!p || !list.is_array()) throw Refusal{400, "", "games 的键必须是平台代码，值是数组"};
            for (const auto& g : list.as_array()) {
                if (!g.is_object()) throw Refusal{400, "", "游戏必须是对象"};
                put_game(*p, g.as_object());
            }
        }
    }
    if (auto a = array_at("products"))
        for (const auto& s : *a) {
            if (!s.is_object()) throw Refusal{400, "", "products 的元素必须是对象"};
            const auto& so = s.as_object();
            auto p = parse_platform(str_of(so, "platform"));
            if (!p) throw Refusal{400, "", "未知平台"};
            auto account = str_of(so, "account");
            if (!find_seller(*p, account)) throw Refusal{404, "", "卖家不存在：" + account};
            // Goes straight to create_product() without check_publish(), so a seed can place a
            // product in any state, including sold.
            create_product(*p, account, so);
        }
}

// Accounts are unique per platform, so the same name may exist on both. The seller is appended
// only after the last check, so a refused body adds none.
Seller& Market::add_seller(const json::object& body) {
    auto p = parse_platform(str_of(body, "platform"));
    if (!p) throw Refusal{400, "", "未知平台"};
    Seller s;
    s.platform = *p;
    s.account = str_of(body, "account");
    s.password = str_of(body, "password");
    if (s.account.empty() || s.password.empty()) throw Refusal{400, "", "账号和密码不能为空"};
    if (find_seller(*p, s.account)) throw Refusal{409, "", "卖家已存在：" + s.account};
    s.user_id = str_of(body, "userId");
    if (s.user_id.empty()) {
        // Generated numbers are counted per platform: the first after a reset are "PX10001" on
        // pangxie and "20001" on panzhi.
        auto n = next_user[idx(*p)]++;
        s.user_id = *p == Platform::pangxie ? "PX" + std::to_string(n) : std::to_string(n);
    } else if (*p == Platform::panzhi && !all_digits(s.user_id)) {
        throw Refusal{400, "", "盼之的用户编号只能是数字"};
    }
    s.nickname = str_of(body, "nickname", s.account);
    s.identity = str_of(body, "identity", "merchant");
    // "merchant" passes on both platforms, "personal" only on pangxie.
    if (s.identity != "merchant" && (s.identity != "personal" || *p == Platform::panzhi))
        throw Refusal{400, "", "身份只能是 merchant 或 personal（盼之只有 merchant）"};
    sellers.push_back(std::move(s));
    return sellers.back();
}

const Seller* Market::find_seller(Platform p, std::string_view account) const {
    for (const auto& s : sellers)
        if (s.platform == p && s.account == account) return &s;
    return nullptr;
}

// Existing sessions are left open, so one account can be signed in several times. The account is
// not checked here; that is up to the caller.
Session& Market::open_session(Platform p, const std::string& account) {
    Session s;
    s.id = "S" + std::to_string(next_session++);
    s.platform = p;
    s.account = account;
    s.cookie = random_hex(16);
    s.token = random_hex(12);
    s.last_seen = now();
    sessions.push_back(std::move(s));
    return sessions.back();
}

// Finds a session by its current cookie or, within the grace time, by the one before. last_seen is
// not updated here; authenticate() does that after the lookup.
Session* Market::session_by_cookie(Platform p, std::string_view value) {
    if (value.empty()) return nullptr;
    auto t = now();
    for (auto& s : sessions) {
        if (s.platform != p || s.expired) continue;
        bool current = s.cookie == value;
        bool old = !s.old_cookie.empty() && s.old_cookie == value && t <= s.old_until;
        if (!current && !old) continue;
        auto idle = settings[idx(p)].idle_seconds;
        // Idle time is checked only when the cookie is used. With idle_seconds 600, a gap of
        // 600000 ms still passes and one more millisecond expires the session. The flag makes that
        // lasting, so later lookups skip it. A setting of 0 turns the check off.
        if (idle > 0 && t - s.last_seen > idle * 1000) {
            s.expired = true;
            return nullptr;
        }
        return &s;
    }
    return nullptr;
}

void Market::put_game(Platform p, json::object game) {
    auto id = str_of(game, "id");
    if (id.empty() || str_of(game, "name").empty()) throw Refusal{400, "", "游戏需要 id 和 name"};
    if (p == Platform::panzhi && !all_digits(id)) throw Refusal{400, "", "盼之的游戏编号只能是数字"};
    // Stores the id as text even if it came as a number, so that it equals the map key.
    game["id"] = id;
    auto& list = game_order[idx(p)];
    // The map holds the game and game_order its place in listings. Replacing a game leaves its
    // place unchanged, and the check stops the id from being listed twice.
    if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
    games[idx(p)][id] = std::move(game);
}

const json::object* Market::game(Platform p, std::string_view id) const {
    auto& m = games[idx(p)];
    auto it = m.find(std::string(id));
    return it == m.end() ? nullptr : &it->second;
}

Product* Market::product(Platform p, std::string_view id) {
    // The key joins platform and id, such as "pangxie:1000001", and maps to a position in
    // `products`. That holds only while products are appended and never removed or reordered
    // singly.
    auto it = product_index.find(std::string(platform_code(p)) + ":" + std::string(id));
    return it == product_index.end() ? nullptr : &products[it->second];
}

// Builds a product from whatever fields are present and fills in the rest without refusing
// anything. Callers that need rules must apply check_publish() or their own checks first.
Product& Market::create_product(Platform p, const std::string& account, const json::object& c) {
    Product x;
    x.platform = p;
    auto n = next_product[idx(p)]++;
    x.id = std::to_string(n);
    x.code = p == Platform::pangxie ? "SN" + x.id : x.id;
    x.account = account;
    x.game_id = str_of(c, "gameId");
    x.account_type = str_of(c, "accountType");
    if (auto it = c.find("serverIds"); it != c.end() && it->value().is_array()) x.server_ids = it->value().as_array();
    if (auto it = c.find("attrs"); it != c.end() && it->value().is_object()) x.attrs = it->value().as_object();
    x.title = str_of(c, "title");
    x.description = str_of(c, "description");
    auto price_it = c.find("price");
    // A missing or unreadable price becomes "100.00" here, whereas check_publish() reports it as
    // an error.
    x.price = money(price_it == c.end() ? nullptr : &price_it->value()).value_or("100.00");
    x.negotiable = bool_of(c, "negotiable");
    x.merchant_code = str_of(c, "merchantCode");
    x.game_account = str_of(c, "gameAccount");
    x.views = int_of(c, "views");
    x.favorites = int_of(c, "favorites");
    x.created = now();
    auto default_state = "在售";
    x.state = str_of(c, "state", default_state);
    x.step = str_of(c, "step");
    // A product that is or was on sale must have passed review, so those three states default to
    // approved and the others to waiting. An explicit "review" overrides this.
    x.review = str_of(c, "review", x.state == "在售" || x.state == "已下架" || x.state == "已售出" ? "通过" : "待审核");
    x.reject_reason = str_of(c, "rejectReason");
    if (x.state == "在售" || x.state == "已下架" || x.state == "已售出") x.first_listed = x.created;
    // At most 20 images, whatever number is asked for. Each gets its own text, such as
    // "1000001-0", to be drawn from.
    for (std::int64_t i = 0, k = int_of(c, "imageCount"); i < k && i < 20; ++i)
        x.images.push_back({"image/png", icon_png(x.id + "-" + std::to_string(i))});
    // A product created as sold needs an order to go with its state; it takes the product's price
    // and creation time, with a number like "PXO1000001".
    if (x.state == "已售出") x.order = Order{(p == Platform::pangxie ? "PXO" : "PZO") + x.id, x.price, x.created};
    // Must come before push_back: the size at this point is the position the new product will get.
    product_index[std::string(platform_code(p)) + ":" + x.id] = products.size();
    products.push_back(std::move(x));
    return products.back();
}

// Optional parts are written as null instead of being left out, so the set of keys is the same for
// each product. Images appear only as a count.
json::object Market::product_json(const Product& x) const {
    json::object o;
    o["platform"] = platform_code(x.platform);
    o["id"] = x.id;
    o["code"] = x.code;
    o["account"] = x.account;
    o["gameId"] = x.game_id;
    o["accountType"] = x.account_type;
    o["serverIds"] = x.server_ids;
    o["attrs"] = x.attrs;
    o["title"] = x.title;
    o["description"] = x.description;
    o["price"] = x.price;
    o["negotiable"] = x.negotiable;
    o["merchantCode"] = x.merchant_code;
    o["gameAccount"] = x.game_account;
    o["remark"] = x.remark;
    o["state"] = x.state;
    o["step"] = x.step;
    o["review"] = x.review;
    o["rejectReason"] = x.reject_reason;
    o["views"] = x.views;
    o["favorites"] = x.favorites;
    o["imageCount"] = static_cast<std::int64_t>(x.images.size());
    o["firstListedAt"] = x.first_listed ? json::value(iso(*x.first_listed)) : json::value(nullptr);
    o["createdAt"] = iso(x.created);
    if (x.order)
        o["order"] = json::object{{"orderNo", x.order->no}, {"price", x.order->price}, {"at", iso(x.order->at)}};
    else
        o["order"] = nullptr;
    o["relistedOutside"] = x.relisted_outside;
    return o;
}

// Rewrites the game's field definitions so that each result has all six keys with usable types.
// Callers rely on that when they take "modes" as an array without checking. A field without a
// label shows its key, and one without modes applies to both single publishing and import.
json::array game_fields(const json::object& game) {
    json::array out;
    auto it = game.find("fields");
    if (it == game.end() || !it->value().is_array()) return out;
    for (const auto& f : it->value().as_array()) {
        if (!f.is_object()) continue;
        const auto& fo = f.as_object();
        json::object o{{"key", str_of(fo, "key")},
                       {"label", str_of(fo, "label", str_of(fo, "key"))},
                       {"required", bool_of(fo, "required")},
                       {"control", str_of(fo, "control", "input")}};
        auto opt = fo.find("options");
        o["options"] = opt != fo.end() && opt->value().is_array() ? opt->value() : json::array{};
        auto modes = fo.find("modes");
        o["modes"] = modes != fo.end() && modes->value().is_array() ? modes->value() : json::array{"single", "import"};
        out.push_back(std::move(o));
    }
    return out;
}

json::array game_selectors(const json::object& game) {
    auto it = game.find("selectors");
    return it != game.end() && it->value().is_array() ? it->value().as_array() : json::array{};
}

// Answers with a server list or with a message. The chosen values are joined in the order of the
// game's selectors, for example "os=ios&zone=1", and the seed has to spell its combinations in
// that same order. A failing combination wins over serversByCombo, which wins over the plain
// "servers" list.
ServerAnswer servers_for(const json::object& g, const std::map<std::string, std::string>& values) {
    std::string combo;
    for (const auto& sel : game_selectors(g)) {
        if (!sel.is_object()) continue;
        const auto& so = sel.as_object();
        auto key = str_of(so, "key");
        auto it = values.find(key);
        bool known = false;
        if (it != values.end())
            if (auto opts = so.find("options"); opts != so.end() && opts->value().is_array())
                for (const auto& o : opts->value().as_array())
                    if (o.is_object() && str_of(o.as_object(), "value") == it->second) known = true;
        // The first selector with no value, or with one that is not among its options, ends the
        // search, and its label tells the caller what is still to be chosen.
        if (!known) return {{}, str_of(so, "label", key)};
        combo += (combo.empty() ? "" : "&") + key + "=" + it->second;
    }
    if (auto f = g.find("failingCombos"); f != g.end() && f->value().is_array())
        for (const auto& v : f->value().as_array())
            if (v.is_string() && v.as_string() == combo) return {{}, "该组合暂无区服"};
    if (auto by = g.find("serversByCombo"); by != g.end() && by->value().is_object()) {
        const auto& m = by->value().as_object();
        // A combination that is not listed is no error; it falls through to the general list
        // below.
        if (auto hit = m.find(combo); hit != m.end())
            return {hit->value().is_array() ? hit->value().as_array() : json::array{}, ""};
    }
    if (auto s = g.find("servers"); s != g.end() && s->value().is_array()) return {s->value().as_array(), ""};
    return {};
}

std::vector<std::string> template_columns(const json::object& game) {
    // tick() finds import cells by these exact names, so renaming a column here means renaming it
    // there.
    std::vector<std::string> cols{"商户编号", "游戏账号", "标题", "描述", "价格", "可议价", "账号类型", "区服"};
    for (const auto& f : game_fields(game)) {
        const auto& fo = f.as_object();
        bool import = false;
        for (const auto& m : fo.at("modes").as_array())
            if (m.is_string() && m.as_string() == "import") import = true;
        if (import) cols.push_back(str_of(fo, "label"));
    }
    return cols;
}

// Reports the first problem found: 3 for an unknown game, 1 with the name of the field at fault, 2
// for a merchant code already in use, and an empty Check when all is well. It changes nothing, and
// publish() does not call it, so callers must do so first.
Market::Check Market::check_publish(Platform p, const std::string& account, const json::object& c) const {
    const json::object* g = game(p, str_of(c, "gameId"));
    if (!g) return {3, ""};
    if (str_of(c, "title").empty()) return {1, "标题"};
    // size() counts bytes, so in UTF-8 the limit is 300 Latin letters or 100 Chinese characters.
    if (str_of(c, "title").size() > 300) return {1, "标题过长"};
    auto price = c.find("price");
    if (!money(price == c.end() ? nullptr : &price->value())) return {1, "价格"};
    json::object attrs;
    if (auto a = c.find("attrs"); a != c.end() && a->value().is_object()) attrs = a->value().as_object();
    for (const auto& f : game_fields(*g)) {
        const auto& fo = f.as_object();
        bool single = false;
        for (const auto& m : fo.at("modes").as_array())
            if (m.is_string() && m.as_string() == "single") single = true;
        // Only fields offered for single publishing can block here; a field meant for import alone
        // is passed over.
        if (single && bool_of(fo, "required") && str_of(attrs, str_of(fo, "key")).empty())
            return {1, str_of(fo, "label")};
    }
    std::vector<std::string> ids;
    if (auto s = c.find("serverIds"); s != c.end() && s->value().is_array())
        for (const auto& v : s->value().as_array())
            if (v.is_string()) ids.emplace_back(v.as_string());
    if (!server_path_ok(*g, ids)) return {1, "区服"};
    auto code = str_of(c, "merchantCode");
    // An empty code is never a duplicate. Otherwise products of the same account count in whatever
    // state they are, sold ones included.
    if (!code.empty())
        for (const auto& x : products)
            if (x.platform == p && x.account == account && x.merchant_code == code) return {2, ""};
    return {};
}

Product& Market::publish(Platform p, const std::string& account, json::object c) {
    // Overwrites state, step and review, so a caller's body cannot list a product without review.
    // The step set for panzhi is the one that approve() clears.
    c["state"] = p == Platform::pangxie ? "待审核" : "待发布";
    c["step"] = p == Platform::pangxie ? "" : "平台处理中";
    c["review"] = "待审核";
    auto& x = create_product(p, account, c);
    auto delay = settings[p == Platform::pangxie ? 0 : 1].review_delay_seconds;
    // With a delay of 30 the review falls due 30000 ms after creation. With 0 no time is set, and
    // tick() leaves the product waiting until something else decides.
    if (delay > 0) x.review_due = x.created + delay * 1000;
    return x;
}

// Passing review is not always enough to go on sale: on panzhi any step other than the processing
// one keeps the product in its present state, though its review is recorded as passed.
void Market::approve(Product& x) {
    x.review = "通过";
    x.reject_reason.clear();
    x.review_due = 0;
    // Has to precede the next test, or the platform's own processing step would count as a
    // blocking one.
    if (x.platform == Platform::panzhi && x.step == "平台处理中") x.step.clear();
    if (x.platform == Platform::panzhi && !x.step.empty()) return;  // a blocking step remains
    x.state = "在售";
    // Set once, so a later approval keeps the original listing time.
    if (!x.first_listed) x.first_listed = now();
}

void Market::reject(Product& x, std::string reason) {
    x.review = "不通过";
    // Zero means that no review is scheduled, so the decision made here is not revisited by
    // tick().
    x.review_due = 0;
    x.reject_reason = reason.empty() ? "信息不符合发布规范" : std::move(reason);
    x.state = x.platform == Platform::pangxie ? "审核不通过" : "发布失败";
    x.step.clear();
}

AuthCode& Market::new_code(Platform p, std::string kind, std::string account, std::string product_id) {
    AuthCode c;
    c.platform = p;
    // The prefix and separate counters keep the platforms apart: the first codes after a reset are
    // "A1" and "Z1".
    c.id = (p == Platform::pangxie ? "A" : "Z") + std::to_string(next_code[idx(p)]++);
    c.kind = std::move(kind);
    c.account = std::move(account);
    c.product_id = std::move(product_id);
    c.status = "待扫码";
    c.created = now();
    c.expires = c.created + settings[idx(p)].auth_ttl_seconds * 1000;
    c.png = qr_png(c.id);
    codes.push_back(std::move(c));
    return codes.back();
}

// Finds a code whatever its status, so an expired one can still be reported as such.
AuthCode* Market::code(Platform p, std::string_view id) {
    for (auto& c : codes)
        if (c.platform == p && c.id == id) return &c;
    return nullptr;
}

json::object Market::code_json(const AuthCode& c) const {
    return json::object{{"platform", platform_code(c.platform)},
                        {"id", c.id},
                        {"kind", c.kind},
                        {"account", c.account},
                        {"productId", c.product_id},
                        {"status", c.status},
                        {"message", c.message},
                        {"createdAt", iso(c.created)},
                        {"expiresAt", iso(c.expires)}};
}

// Applies everything that has fallen due by one common time `t`. serve() calls it before logging a
// platform request and again before routing it, so routes see current state. Products are handled
// before batches, so the product loop is over by the time an import appends new ones; their
// reviews wait for a later tick.
void Market::tick() {
    auto t = now();
    for (auto& x : products) {
        // The review must still be waiting, so a decision taken earlier is not overturned.
        if (x.review_due && t >= x.review_due && x.review == "待审核") approve(x);
        if (x.delist_due && t >= x.delist_due) {
            // Cleared even if the product has left the delisting state meanwhile, so an outdated
            // timer cannot hit a later delisting.
            x.delist_due = 0;
            if (x.state == "下架中") x.state = "已下架";
        }
    }
    for (auto& c : codes)
        if (c.status == "待扫码" && t > c.expires) {
            c.status = "授权失败";
            c.message = "二维码已过期";
        }
    for (auto& b : batches) {
        if (b.finished || t < b.ready) continue;
        // Set before the rows are read, so a batch is processed once, even when it is empty or the
        // game is unknown.
        b.finished = true;
        const json::object* g = game(b.platform, b.game_id);
        if (b.rows.empty()) continue;
        const auto& header = b.rows.front();
        // Looks a cell up by header name, so columns may come in any order. A missing column or a
        // short row reads as empty.
        auto col = [&](const std::vector<std::string>& row, std::string_view name) -> std::string {
            for (std::size_t i = 0; i < header.size(); ++i)
                if (header[i] == name) return i < row.size() ? row[i] : "";
            return "";
        };
        std::vector<std::string> seen_codes;
        for (std::size_t line = 1; line < b.rows.size(); ++line) {
            const auto& row = b.rows[line];
            auto code = col(row, "商户编号");
            json::object r{{"line", static_cast<std::int64_t>(line + 1)}, {"merchantCode", code}, {"goodsId", ""}};
            auto fail = [&](std::string msg) {
                r["result"] = "导入失败";
                r["message"] = std::move(msg);
            };
            json::string price_text(col(row, "价格"));
            // Wrapped as a JSON value so that imports follow the same price rules as publishing.
            json::value price_v(price_text);
            auto price = money(&price_v);
            auto servers = split(col(row, "区服"), '/');
            // A code counts as taken if an earlier row of this batch used it or if the account
            // already has a product with it.
            bool dup = !code.empty() && (std::find(seen_codes.begin(), seen_codes.end(), code) != seen_codes.end() ||
                                         std::any_of(products.begin(), products.end(), [&](const Product& x) {
                                             return x.platform == b.platform && x.account == b.account &&
                                                    x.merchant_code == code;
                                         }));
            std::string missing;
            json::object attrs;
            if (g)
                if (auto f = g->find("fields"); f != g->end() && f->value().is_array())
                    for (const auto& fv : f->value().as_array()) {
                        if (!fv.is_object()) continue;
                        const auto& fo = fv.as_object();
                        auto label = str_of(fo, "label");
                        auto value = col(row, label);
                        // Only the first missing field is kept, since a row reports one message.
                        if (value.empty() && bool_of(fo, "required") && missing.empty()) missing = label;
                        // Cells are found under the field's label but stored under its key, the
                        // form in which product attributes are read.
                        if (!value.empty()) attrs[str_of(fo, "key")] = value;
                    }
            // The order of these tests decides the message when a row has several faults. A failed
            // row does not stop the ones after it.
            if (col(row, "标题").empty()) {
                fail("标题不能为空");
            } else if (!price) {
                fail("价格格式不正确");
            } else if (dup) {
                fail("商户编号已存在");
            } else if (!missing.empty()) {
                fail("缺少必填项：" + missing);
            } else if (!g || !server_path_ok(*g, servers)) {
                fail("区服不存在");
            } else {
                json::array sids;
                for (auto& s : servers) sids.emplace_back(s);
                json::object c{{"gameId", b.game_id},       {"accountType", col(row, "账号类型")},
                               {"serverIds", sids},         {"attrs", attrs},
                               {"title", col(row, "标题")}, {"description", col(row, "描述")},
                               {"price", *price},           {"negotiable", col(row, "可议价") == "是"},
                               {"merchantCode", code},      {"gameAccount", col(row, "游戏账号")},
                               {"state", "待审核"},         {"review", "待审核"}};
                auto& x = create_product(b.platform, b.account, c);
                auto delay = settings[idx(b.platform)].review_delay_seconds;
                // Counted from the tick's own time, so all rows of a batch fall due together.
                if (delay > 0) x.review_due = t + delay * 1000;
                r["goodsId"] = x.id;
                r["result"] = "导入成功";
                r["message"] = "";
            }
            // Recorded for failed rows as well: if the first row with code M1 fails on its price,
            // a second row with M1 is still refused as a duplicate.
            if (!code.empty()) seen_codes.push_back(code);
            b.results.push_back(std::move(r));
        }
    }
}

// Takes at most one delay and one other fault per request, the earliest matching rule of each
// sort. An empty platform, method or prefix matches everything, and a prefix is plain text, so
// "/api" also matches "/apix".
Market::Faults Market::take_faults(Platform p, std::string_view method, std::string_view path) {
    Faults out;
    for (auto it = faults.begin(); it != faults.end();) {
        bool matches = (!it->platform || *it->platform == p) && (it->method.empty() || it->method == method) &&
                       (it->path_prefix.empty() || path.substr(0, it->path_prefix.size()) == it->path_prefix);
        auto& slot = it->kind == "delay" ? out.delay : out.other;
        // A matching rule whose slot is already filled keeps its count for a later request.
        if (!matches || slot) {
            ++it;
            continue;
        }
        slot = *it;
        // A count of 2 serves two requests, and the rule is then erased; a count of 0 never runs
        // down. The rule was copied into the slot first, so erasing it here does not affect the
        // caller.
        if (it->count > 0 && --it->count == 0)
            it = faults.erase(it);
        else
            ++it;
    }
    return out;
}

// Turns each 3 bytes into 4 characters and pads the tail with '='. "M" (77) gives "TQ==": 77 >> 2
// is 19, which is T, and its low two bits shifted up by four give 16, which is Q.
std::string base64_encode(std::string_view in) {
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        // Without the cast a byte above 127 could be negative as a char, and its sign bits would
        // spill over the neighbouring bytes.
        unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                     static_cast<unsigned char>(in[i + 2]);
        out += t[v >> 18];
        out += t[(v >> 12) & 63];
        out += t[(v >> 6) & 63];
        out += t[v & 63];
    }
    if (i < in.size()) {
        unsigned v = static_cast<unsigned char>(in[i]) << 16;
        if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
        out += t[v >> 18];
        out += t[(v >> 12) & 63];
        out += i + 1 < in.size() ? t[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Takes the standard and the URL-safe alphabet, with or without padding, and skips spaces and line
// breaks. Any other character gives nullopt; empty input gives an empty string.
std::optional<std::string> base64_decode(std::string_view in) {
    auto val = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+' || c == '-') return 62;
        if (c == '/' || c == '_') return 63;
        return -1;
    };
    // Drops the header of a data URL, up to and including its comma.
    if (auto comma = in.find(','); in.substr(0, 5) == "data:" && comma != std::string_view::npos)
        in.remove_prefix(comma + 1);
    std::string out;
    unsigned acc = 0;
    int bits = 0;
    for (char c : in) {
        if (c == '=' || c == '\n' || c == '\r' || c == ' ') continue;
        int v = val(c);
        if (v < 0) return std::nullopt;
        // Older bits run off the top of the unsigned value, which is harmless because only the
        // lowest `bits` are still needed. For "TQ" acc is 19 * 64 + 16 = 1232 with 12 bits;
        // shifting right by 4 gives 77, "M", and the 4 bits left over are dropped.
        acc = (acc << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xff);
        }
    }
    return out;
}

}  // namespace orv::market
