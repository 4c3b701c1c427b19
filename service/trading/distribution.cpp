// Distribution: the readiness check, the delist preview and POST
// "/game-accounts/distribute", which turns one request into one platform task
// with a sub-task per store and an item per account and store (or per live
// listing). Listing rows are created here for new publications; the item
// runners of listing_work.cpp carry them out.
#include "core/rows.hpp"
#include "platforms/logins.hpp"
#include "stores/stores.hpp"
#include "tasks/engine.hpp"
#include "trading/distrib.hpp"
#include "trading/listing_store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

namespace orv::trading {

namespace {

using svc::Ctx;
using svc::Reply;
using svc::Tx;
namespace tasks = orv::tasks_area;

// Upper bound on the ids of one request. read_ids compares it with the raw list, before blanks and
// duplicates are dropped, and the error message spells the number out as text, so both have to
// change together.
constexpr std::size_t kMaxAccounts = 1000;

// One entry per request action: `key` is what the request sends, `label` goes into messages and
// the operation log, and `task_type` becomes the type of the created task. Only "sync" has a label
// that differs from its task type.
struct Action {
    const char* key;
    const char* label;
    const char* task_type;
};
// The order matters: distribute_check takes entry 0 as the "list" action. The task type "上架" is
// also matched literally in the SQL of scheduled_on, publishing_on and refresh_scheduled_listing,
// so renaming it here alone would hide open publications from them.
constexpr Action kActions[] = {
    {"list", "上架", "上架"}, {"delist", "下架", "下架"}, {"renovate", "翻新", "翻新"}, {"sync", "同步状态", "同步"}};

// Returns a pointer into the static table, so it stays valid for the life of the program; an
// unknown key gives nullptr, which distribute turns into a bad request.
const Action* find_action(const std::string& key) {
    for (auto& a : kActions)
        if (key == a.key) return &a;
    return nullptr;
}

// The slice of a game account that the checks need. The eight strings of the first line are filled
// by position in load_account, so their order is tied to its SELECT list. The password itself is
// not loaded, only whether one is stored.
struct Account {
    std::string id, number, game_id, account_type, server_id, status, account_status, recovery_status;
    std::optional<long long> quote_cents;
    bool has_password = false, negotiable = true;
    std::string seller_phone, title;
};

// Looks the account up by id and tenant together, so an id of another tenant gives nullopt just as
// an unknown id does, and callers report both as "账号不存在".
std::optional<Account> load_account(Tx& tx, const std::string& tenant, const std::string& id) {
    auto r = tx.query_one(
        "SELECT id, number, game_id, account_type, server_id, status, account_status, COALESCE(recovery_status, ''), "
        "selling_cents, password_sealed IS NOT NULL AND password_sealed <> '', negotiable, seller_phone, product_title "
        "FROM game_accounts WHERE id = ? AND tenant_id = ?",
        {id, tenant});
    if (!r) return std::nullopt;
    Account a{r->str(0), r->str(1), r->str(2), r->str(3), r->str(4), r->str(5), r->str(6), r->str(7)};
    // A NULL price stays an empty optional instead of becoming 0, so that store_quote can tell "no
    // quote" from an amount.
    if (!r->null(8)) a.quote_cents = r->i64(8);
    a.has_password = r->boolean(9);
    a.negotiable = r->boolean(10);
    a.seller_phone = r->str(11);
    a.title = r->str(12);
    return a;
}

// canDistribute on the service: the reason an account cannot take the action, or "".
std::string refusal(const Account& a, const Action& act) {
    // The tests run from general to specific, and the first match gives the reason:
    // `account_status` blocks each action before the flow status is looked at. An account that is
    // both "问题号" and not listed is therefore refused as "问题号".
    std::string label = act.label;
    if (a.account_status == "问题号") return "问题号不能" + label;
    if (a.account_status == "作废号") return "作废号不能" + label;
    if (a.account_status != "正常") return fmt::format("账号当前为「{}」，不能{}", a.account_status, label);
    std::string key = act.key;
    if (key == "list") {
        if (a.recovery_status == "回收中") return "回收中的账号不能上架，请先完成回收";
        // "已上架" is accepted as well as "待上架", because an account already on one store may still be
        // published on others; distribute then skips the stores it is already on.
        if (a.status != "待上架" && a.status != "已上架")
            return fmt::format("账号当前为「{}」，不能{}", a.status, label);
        return {};
    }
    if (a.status != "已上架") return fmt::format("账号当前为「{}」，不能{}", a.status, label);
    return {};
}

// One gap in the readiness list. `store` is true when the gap can also be closed on the store's
// own record, which here applies to the contact phone alone; the flag is passed on to the client
// by fields_json.
struct Field {
    std::string label, hint;
    bool store = false;
};

// Tells whether a local value has at least one usable counterpart on the platform. Only the first
// row by `method` is read. The stored text must be a JSON array of objects with a string "value":
// [{"value":"不支持"},{"value":"12"}] gives true, while [{"value":"未配置"}], an empty array or text
// that does not parse gives false.
bool mapped(Tx& tx, const std::string& game_id, const std::string& platform, const char* kind, const std::string& key) {
    auto r = tx.query_one(
        "SELECT mapped_values FROM platform_value_mappings WHERE game_id = ? AND platform = ? AND kind = ? AND "
        "local_key = ? ORDER BY method LIMIT 1",
        {game_id, platform, std::string(kind), key});
    if (!r) return false;
    boost::system::error_code ec;
    auto v = json::parse(r->str(0), ec);
    if (ec || !v.is_array()) return false;
    for (auto& e : v.as_array()) {
        if (!e.is_object()) continue;
        auto* val = e.as_object().if_contains("value");
        if (!val || !val->is_string()) continue;
        std::string s(val->as_string());
        // The two words are placeholders stored in the place of a real value, so they count as no
        // mapping, just like an empty string.
        if (!s.empty() && s != "不支持" && s != "未配置") return true;
    }
    return false;
}

// An 'adapted' row is enough for most platforms, but "panzhi" also needs its own game id in that
// row; without it the game counts as not adapted there.
bool game_adapted(Tx& tx, const std::string& game_id, const std::string& platform) {
    auto r = tx.query_one(
        "SELECT panzhi_game_id FROM platform_games WHERE game_id = ? AND status = 'adapted' ORDER BY id LIMIT 1",
        {game_id});
    if (!r) return false;
    if (platform == "panzhi") return !r->str(0).empty();
    return true;
}

// What an account lacks for a publication on the store (the readiness list).
std::vector<Field> missing_fields(Tx& tx, const Account& a, const stores::Store& s) {
    std::vector<Field> out;
    const std::string& platform = s.channel_code;
    if (!game_adapted(tx, a.game_id, platform)) out.push_back({"游戏未适配", "平台后台尚未适配该游戏"});
    // An empty account type or server is not reported as a gap here; only a value that is set but
    // has no mapping on the platform is.
    if (!a.account_type.empty() && !mapped(tx, a.game_id, platform, "accountTypes", a.account_type))
        out.push_back({"账号类型", "该平台未配置此账号类型"});
    if (!a.server_id.empty() && !mapped(tx, a.game_id, platform, "servers", a.server_id))
        out.push_back({"区服", "该平台未配置此区服"});
    // An attribute counts as filled when it has a number or a non-empty text, so a stored 0
    // satisfies it while a row holding only '' does not. Disabled attributes are ignored.
    for (auto& r :
         tx.query("SELECT d.label FROM attribute_definitions d WHERE d.game_id = ? AND d.enabled = 1 AND "
                  "d.required_on_listing = 1 AND NOT EXISTS (SELECT 1 FROM account_attribute_values v WHERE "
                  "v.account_id = ? AND v.attr_id = d.id AND (v.num_value IS NOT NULL OR COALESCE(v.text_value, '') <> "
                  "'')) ORDER BY d.sort_order, d.id",
                  {a.game_id, a.id}))
        out.push_back({r.str(0), "上架必填"});
    if (!tx.query_one("SELECT 1 FROM account_screenshots WHERE account_id = ? AND purpose = 'cover' LIMIT 1", {a.id}))
        out.push_back({"首图", "上架需要首图"});
    if (svc::trim(a.title).empty()) out.push_back({"商品标题", "上架需要商品标题"});
    // Later code depends on this test: distribute dereferences the result of the same store_quote
    // call without checking it again, because an account without a quote for the store has already
    // been turned away here.
    if (!stores::store_quote(s.distribution, a.quote_cents))
        out.push_back({"报价", "报价为空，或按店铺分发设置算出的报价不大于 0"});
    if (platform == "panzhi") {
        if (!a.has_password) out.push_back({"游戏密码", "盼之上号需要游戏密码"});
        // The seller phone of the account comes first, and the store's phone is read only when
        // that is empty. The gap is reported only if both are missing.
        if (a.seller_phone.empty()) {
            auto p = tx.query_one("SELECT seller_phone FROM channel_accounts WHERE id = ?", {s.id});
            if (!p || p->str(0).empty())
                out.push_back({"联系手机号", "盼之批量发布必填，账号资料填了卖家手机时以账号为准", true});
        }
    }
    return out;
}

// Joins labels in order of first appearance and drops repeats, since an attribute may carry the
// same label as a built-in check: 区服, 首图, 区服 becomes "区服、首图". fields_json keeps the repeats.
std::string joined_labels(const std::vector<Field>& f) {
    std::string out;
    std::set<std::string> seen;
    for (auto& x : f) {
        if (!seen.insert(x.label).second) continue;
        if (!out.empty()) out += "、";
        out += x.label;
    }
    return out;
}

json::array fields_json(const std::vector<Field>& f) {
    json::array out;
    for (auto& x : f) out.push_back(json::object{{"label", x.label}, {"hint", x.hint}, {"store", x.store}});
    return out;
}

// Normalizes the ids for all three routes: blanks and repeats go and the request order stays, so
// ["a", "", "b", "a"] gives ["a", "b"]. Without this a repeated id would be handled twice in one
// request. A list with nothing but blanks is refused like an empty one.
std::vector<std::string> read_ids(const std::vector<std::string>& ids) {
    if (ids.empty()) svc::bad_request("请选择账号");
    if (ids.size() > kMaxAccounts) svc::bad_request("一次最多处理 1000 个账号");
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (auto& id : ids)
        if (!id.empty() && seen.insert(id).second) out.push_back(id);
    if (out.empty()) svc::bad_request("请选择账号");
    return out;
}

// Live listings of the account on a store ("listed": with a state that is not a failed push).
bool listed_on(Tx& tx, const std::string& account_id, const std::string& store_id) {
    return tx
        .query_one(std::string("SELECT 1 FROM account_listings l WHERE l.account_id = ? AND l.store_id = ? AND ") +
                       kLiveListing + " AND l.state NOT IN ('推送失败', '已删除', '待推送') LIMIT 1",
                   {account_id, store_id})
        .has_value();
}

// The earliest open scheduled publication of the account on the store.
std::optional<std::string> scheduled_on(Tx& tx, const std::string& account_id, const std::string& store_id) {
    // MIN without GROUP BY returns one row even when nothing matches, holding NULL, hence the null
    // test besides the test for a missing row. The condition on `work_id` leaves out queued items
    // that already have work attached.
    auto r = tx.query_one(
        "SELECT MIN(t.scheduled_at) FROM platform_task_items i JOIN platform_tasks t ON t.id = i.task_id WHERE "
        "i.account_id = ? AND i.store_id = ? AND t.type = '上架' AND t.scheduled_at IS NOT NULL AND i.status = '排队' "
        "AND i.work_id = ''",
        {account_id, store_id});
    if (!r || r->null(0)) return std::nullopt;
    return r->str(0);
}

// A pending (not yet scheduled-away) publication of the pair: a queued item of an open "上架".
bool publishing_on(Tx& tx, const std::string& account_id, const std::string& store_id) {
    return tx
        .query_one(
            "SELECT 1 FROM platform_task_items i JOIN platform_tasks t ON t.id = i.task_id WHERE i.account_id = ? "
            "AND i.store_id = ? AND t.type = '上架' AND i.status IN ('排队', '执行中', '等待平台', '待人工') LIMIT 1",
            {account_id, store_id})
        .has_value();
}

// Stores that take listings: enabled stores of enabled platforms.
std::vector<stores::Store> listing_stores(Tx& tx, const std::string& tenant) {
    std::vector<stores::Store> out;
    for (auto& s : stores::list_stores(tx, tenant))
        if (s.usable()) out.push_back(s);
    return out;
}

struct IdsBody {
    std::vector<std::string> accountIds;
};
BOOST_DESCRIBE_STRUCT(IdsBody, (), (accountIds))

Reply distribute_check(Ctx& c) {
    auto ids = read_ids(c.read<IdsBody>().accountIds);
    auto& tx = c.tx();
    const Action& act = kActions[0];
    std::vector<Account> accounts;
    json::array failures;
    for (auto& id : ids) {
        auto a = load_account(tx, c.tenant(), id);
        if (!a) {
            failures.push_back(json::object{{"accountId", id}, {"number", ""}, {"reason", "账号不存在"}});
            continue;
        }
        if (auto why = refusal(*a, act); !why.empty()) {
            failures.push_back(json::object{{"accountId", a->id}, {"number", a->number}, {"reason", why}});
            continue;
        }
        accounts.push_back(*a);
    }
    json::array items;
    for (auto& s : listing_stores(tx, c.tenant())) {
        json::array listed, scheduled, problems;
        std::optional<std::string> earliest;
        for (auto& a : accounts) {
            // The three tests are independent, so one account can appear in `listed`, `scheduled`
            // and `problems` of the same store.
            if (listed_on(tx, a.id, s.id)) listed.push_back(json::value(a.id));
            if (auto at = scheduled_on(tx, a.id, s.id)) {
                scheduled.push_back(json::value(a.id));
                // Keeps the earliest time over all accounts for this store. The values are
                // compared as text, which gives time order only while the column holds one
                // fixed-width format.
                if (!earliest || *at < *earliest) earliest = *at;
            }
            auto miss = missing_fields(tx, a, s);
            if (!miss.empty())
                problems.push_back(json::object{{"accountId", a.id},
                                                {"number", a.number},
                                                {"reason", "资料不全：" + joined_labels(miss)},
                                                {"fields", fields_json(miss)}});
        }
        json::object item{{"storeId", s.id}, {"listed", listed}, {"scheduled", scheduled}, {"problems", problems}};
        if (earliest) item["scheduledAt"] = *earliest;
        // The original product is looked up only when one account was asked for and it passed
        // refusal, matching distribute, which accepts `relistModes` for a single account only. The
        // test also guards the access to accounts[0].
        if (ids.size() == 1 && accounts.size() == 1) {
            auto o = usable_original(tx, c.tenant(), accounts[0].id, s.id);
            item["original"] = o.usable() ? json::object{{"code", o.code}} : json::object{{"reason", o.reason}};
        }
        items.push_back(std::move(item));
    }
    return json::object{{"items", std::move(items)}, {"failures", std::move(failures)}};
}

json::object store_head(const stores::Store& s) {
    return json::object{{"storeId", s.id},
                        {"channelCode", s.channel_code},
                        {"channelName", s.channel_name},
                        {"accountType", s.account_type},
                        {"externalUserId", s.external_user_id},
                        {"iconUrl", ""},
                        {"storeName", s.store_name},
                        {"notes", s.notes}};
}

// Groups the live listings by store, and leaves out stores without one. It walks list_stores
// without the usable() filter, so listings on a disabled store are shown as well.
Reply delist_preview(Ctx& c) {
    auto ids = read_ids(c.read<IdsBody>().accountIds);
    auto& tx = c.tx();
    std::set<std::string> accounts;
    json::array items;
    for (auto& s : stores::list_stores(tx, c.tenant())) {
        json::array listings;
        for (auto& id : ids)
            for (auto& r : tx.query(std::string("SELECT a.number, l.external_id, l.external_code, l.state, a.id FROM "
                                                "account_listings l JOIN game_accounts a ON a.id = l.account_id "
                                                "WHERE l.account_id = ? AND l.tenant_id = ? AND l.store_id = ? AND ") +
                                        kLiveListing + " ORDER BY l.created_at",
                                    {id, c.tenant(), s.id})) {
                listings.push_back(json::object{{"number", r.str(0)},
                                                {"externalId", r.str(1)},
                                                {"externalCode", r.str(2)},
                                                {"syncStatus", r.str(3)}});
                // A set, because an account with listings on two stores must count once in the
                // total: two accounts, one of them on two stores, give 3 listings but `accounts` =
                // 2.
                accounts.insert(r.str(4));
            }
        if (listings.empty()) continue;
        auto head = store_head(s);
        head["listings"] = std::move(listings);
        items.push_back(std::move(head));
    }
    return json::object{{"accounts", static_cast<long long>(accounts.size())}, {"items", std::move(items)}};
}

// The optional fields belong to the "list" action. For the other actions an absent or empty
// `storeIds` or `relistModes` is accepted, but `scheduledAt` must be absent altogether.
struct DistributeBody {
    std::string action;
    std::vector<std::string> accountIds;
    std::optional<std::vector<std::string>> storeIds;
    std::optional<std::string> scheduledAt;
    std::optional<json::object> relistModes;
    static svc::Rules body_rules() {
        return {{"action", {.label = "分发操作"}},
                {"accountIds", {.label = "账号"}},
                {"storeIds", {.label = "店铺"}},
                {"scheduledAt", {.label = "预约时间"}},
                {"relistModes", {.label = "上架方式"}}};
    }
};
BOOST_DESCRIBE_STRUCT(DistributeBody, (), (action, accountIds, storeIds, scheduledAt, relistModes))

long long schedule_min_lead_minutes(Tx&) { return kScheduleMinLeadMinutes; }

// Whole hours are shown as hours and the rest in minutes: 120 gives "2 小时", 90 gives "90 分钟".
std::string lead_text(long long minutes) {
    if (minutes % 60 == 0) return fmt::format("{} 小时", minutes / 60);
    return fmt::format("{} 分钟", minutes);
}

// An ISO instant with an explicit zone (Z or ±hh:mm).
bool has_offset(const std::string& s) {
    // 17 characters is the length of the shortest accepted form, "2030-01-01T10:00Z". The sign is
    // searched from the 'T' on, because the hyphens of the date would otherwise pass for an
    // offset.
    if (s.size() < 17 || s.find('T') == std::string::npos) return false;
    if (s.back() == 'Z' || s.back() == 'z') return true;
    auto t = s.find('T');
    auto p = s.find_first_of("+-", t);
    return p != std::string::npos && s.size() - p >= 3;
}

svc::Clock::time_point read_schedule(Tx& tx, const std::string& text) {
    // Text without a zone is refused before parsing, since its instant would be ambiguous. A
    // missing zone and an unparsable time end in the same message.
    auto at = has_offset(text) ? svc::parse_iso(text) : std::nullopt;
    if (!at) svc::bad_request("请选择预约时间");
    long long lead = schedule_min_lead_minutes(tx);
    auto now = svc::Clock::now();
    // One minute of tolerance lets a user pick exactly the minimum lead although time passes
    // before the request arrives. With a lead of 120 minutes, a time 119 minutes ahead is accepted
    // and one 118 minutes ahead is refused.
    if (*at < now + std::chrono::minutes(lead) - std::chrono::minutes(1))
        svc::bad_request("预约时间最早为 " + lead_text(lead) + "后");
    if (*at > now + std::chrono::hours(24 * 7)) svc::bad_request("预约时间最晚为 7 天内");
    return *at;
}

std::string display_name(Ctx& c) {
    const auto& id = c.identity();
    return id.display_name.empty() ? id.username : id.display_name;
}

// `partial` marks an account that was left out for some stores but got an item for at least one
// other, so the client can tell it from a complete refusal.
struct Failure {
    std::string number, reason;
    bool partial = false;
};

// `tasks` holds at most one entry, and stays empty when no task was created, for example when a
// delist was settled purely with local withdrawals.
json::object result_json(const std::optional<tasks::CreatedTask>& task, const std::vector<Failure>& failures) {
    json::array t, f;
    if (task && task->items > 0) t.push_back(json::object{{"total", task->items}});
    for (auto& x : failures)
        f.push_back(json::object{{"number", x.number}, {"reason", x.reason}, {"partial", x.partial}});
    return json::object{{"tasks", std::move(t)}, {"failures", std::move(f)}};
}

// A new listing row awaiting its first push.
std::string new_listing(Tx& tx, const std::string& tenant, const Account& a, const stores::Store& s,
                        const std::string& price) {
    std::string id = svc::new_id(), now = svc::now_iso();
    tx.exec(
        "INSERT INTO account_listings (id, tenant_id, account_id, channel_id, channel_name, store_name, store_id, "
        "kind, state, listing_price, created_at, updated_at, version) VALUES (?, ?, ?, ?, ?, ?, ?, 'store', '待推送', ?, "
        "?, ?, 1)",
        {id, tenant, a.id, s.channel_code, s.channel_name, s.title(), s.id, price, now, now});
    return id;
}

// Validates the whole request first, then builds the sub-tasks account by account, creates one
// task and finally updates the accounts. Problems of a single account are collected as failures,
// while problems of the request or a chosen store end it with an error.
Reply distribute(Ctx& c) {
    auto b = c.read<DistributeBody>();
    const Action* act = find_action(b.action);
    if (!act) svc::bad_request("不支持的分发操作");
    std::string key = act->key;
    // The route admits holders of either permission, so the exact one is demanded here, once the
    // action is known. Renovate and sync fall under the create permission.
    c.require(key == "delist" ? "account.listing-withdraw" : "account.listing-create");
    auto ids = read_ids(b.accountIds);
    auto& tx = c.tx();
    const std::string& tenant = c.tenant();

    std::vector<stores::Store> chosen;
    std::optional<svc::Clock::time_point> scheduled;
    if (key == "list") {
        if (!b.storeIds || b.storeIds->empty()) svc::bad_request("请至少选择一个店铺");
        std::set<std::string> seen;
        for (auto& sid : *b.storeIds) {
            if (!seen.insert(sid).second) continue;
            auto s = stores::find_store(tx, tenant, sid);
            if (!s) svc::conflict("店铺记录不存在");
            if (!s->usable()) svc::conflict(fmt::format("店铺「{}」已停用，不能上架", s->picker_name()));
            if (s->connection_status != "verified")
                svc::conflict(fmt::format("店铺「{}」未登录，请先登录店铺", s->picker_name()));
            chosen.push_back(*s);
        }
        if (b.scheduledAt) scheduled = read_schedule(tx, *b.scheduledAt);
        if (b.relistModes && !b.relistModes->empty()) {
            // The modes are keyed by store id alone, so with several accounts it would be unclear
            // whose old product is meant.
            if (ids.size() != 1) svc::bad_request("上架方式无效");
            for (auto& [sid, mode] : *b.relistModes) {
                // Each key must be one of the chosen stores and each value "original" or "new"; a
                // chosen store may be left out and then gets the default.
                bool known = std::any_of(chosen.begin(), chosen.end(), [&](auto& s) { return s.id == sid; });
                if (!known || !mode.is_string() || (mode.as_string() != "original" && mode.as_string() != "new"))
                    svc::bad_request("上架方式无效");
            }
        }
    } else if (b.scheduledAt || (b.storeIds && !b.storeIds->empty()) || (b.relistModes && !b.relistModes->empty())) {
        // Stores and times are refused instead of ignored, because these actions work on all live
        // listings of the account and a caller naming one store would otherwise touch the others
        // too.
        svc::bad_request(fmt::format("{}不需要选择店铺或时间", act->label));
    }

    std::vector<Failure> failures;
    std::map<std::string, tasks::NewSubtask> subtasks;  // by store id
    std::vector<std::string> store_order;
    // Finds or creates the sub-task of a store. The map is sorted by id, so `store_order`
    // remembers the order of first use for the task. The returned reference stays valid when more
    // stores are added, as std::map does not move its elements.
    auto subtask = [&](const std::string& store_id) -> tasks::NewSubtask& {
        auto it = subtasks.find(store_id);
        if (it != subtasks.end()) return it->second;
        store_order.push_back(store_id);
        return subtasks[store_id] = tasks::NewSubtask{store_id, {}, {}};
    };
    std::set<std::string> listed_accounts;  // accounts that turn "已上架" (list now)
    std::map<std::string, std::vector<std::string>> scheduled_names;
    std::vector<std::string> withdrawn_now;

    for (auto& id : ids) {
        auto a = load_account(tx, tenant, id);
        if (!a) {
            failures.push_back({"", "账号不存在"});
            continue;
        }
        if (auto why = refusal(*a, *act); !why.empty()) {
            failures.push_back({a->number, why});
            continue;
        }
        if (key == "list") {
            std::vector<std::string> incomplete;
            int went = 0;
            for (auto& s : chosen) {
                // An account already present or pending on all chosen stores therefore yields
                // neither an item nor a failure. The test also keeps a repeated request from
                // queuing a second publication.
                if (listed_on(tx, a->id, s.id) || publishing_on(tx, a->id, s.id)) continue;  // skipped silently
                auto miss = missing_fields(tx, *a, s);
                if (!miss.empty()) {
                    incomplete.push_back(s.picker_name() + "缺" + joined_labels(miss));
                    continue;
                }
                // Reusing the old product is the default, but only a wish: without an entry for
                // the store, an unusable original falls through to a new publication. An explicit
                // "original" that cannot be met ends the whole request with a conflict instead.
                std::string mode = "original";
                if (b.relistModes)
                    if (auto* m = b.relistModes->if_contains(s.id); m && m->is_string()) mode = m->as_string();
                auto original = usable_original(tx, tenant, a->id, s.id);
                if (b.relistModes && b.relistModes->contains(s.id) && mode == "original" && !original.usable())
                    svc::conflict(fmt::format("店铺「{}」的原商品不能直接上架：{}", s.picker_name(), original.reason));
                std::string price = stores::amount_text(*stores::store_quote(s.distribution, a->quote_cents));
                tasks::NewItem item;
                item.account_id = a->id;
                // Three cases in order: reuse the withdrawn product, retry the newest listing
                // whose push failed, or insert a new row. The retry also serves mode "new" and
                // prevents a second live row beside the failed one. The relisted row keeps its
                // `withdrawn_at` here; only the price and the old error change.
                if (mode == "original" && original.usable()) {
                    item.listing_id = original.listing_id;
                    item.mode = tasks::kModeRelistOriginal;
                    tx.exec("UPDATE account_listings SET listing_price = ?, relist_error = '' WHERE id = ?",
                            {price, original.listing_id});
                } else if (auto failed = tx.query_one(
                               "SELECT id FROM account_listings l WHERE l.account_id = ? AND l.store_id = ? AND "
                               "l.withdrawn_at IS NULL AND l.state = '推送失败' ORDER BY l.created_at DESC LIMIT 1",
                               {a->id, s.id})) {
                    item.listing_id = failed->str(0);
                    item.mode = tasks::kModePublishNew;
                    tx.exec(
                        "UPDATE account_listings SET state = '待推送', push_error = '', listing_price = ?, "
                        "updated_at = ?, version = version + 1 WHERE id = ?",
                        {price, svc::now_iso(), item.listing_id});
                } else {
                    item.listing_id = new_listing(tx, tenant, *a, s, price);
                    item.mode = tasks::kModePublishNew;
                }
                auto& sub = subtask(s.id);
                sub.items.push_back(item);
                // The store's listing delay: its publications start that much later.
                if (s.distribution.list_delay_minutes > 0)
                    sub.not_before = svc::Clock::now() + std::chrono::minutes(s.distribution.list_delay_minutes);
                // Counts the stores that got an item for this account; it only decides `partial`
                // below. With two stores, one queued and one lacking a cover, the failure is
                // reported with partial = true.
                went += 1;
                // A scheduled publication must not turn the account "已上架" yet; it only refreshes
                // the account's schedule note after the task exists. An immediate one marks the
                // account as listed in this same request.
                if (scheduled)
                    scheduled_names[a->id].push_back(s.picker_name());
                else
                    listed_accounts.insert(a->id);
            }
            if (!incomplete.empty()) {
                std::string reason = "资料不全：";
                for (std::size_t i = 0; i < incomplete.size(); ++i) reason += (i ? "；" : "") + incomplete[i];
                failures.push_back({a->number, reason, went > 0});
            }
            continue;
        }
        // delist, renovate, sync: the account's live listings.
        auto rows = tx.query(std::string("SELECT l.id, l.store_id, l.external_id FROM account_listings l WHERE "
                                         "l.account_id = ? AND l.tenant_id = ? AND ") +
                                 kLiveListing + " ORDER BY l.created_at",
                             {a->id, tenant});
        // Counts listings that were acted on, whether by a task item or by a local withdrawal, so
        // that an account where nothing applied is reported as a failure instead of passing
        // unnoticed.
        int n = 0;
        for (auto& r : rows) {
            std::string lid = r.str(0), sid = r.str(1), pid = r.str(2);
            if (key == "delist") {
                // Open items of the listing are cancelled before the delist item is added, so a
                // publication still in the queue does not put the product back. Doing it
                // afterwards could cancel the new delist item too.
                tasks::cancel_listing_items(tx, lid, "账号已下架");
                // Without an external id there is no product to take down on the platform, so the
                // row is withdrawn at once and no item is made. The account is remembered so its
                // status can be settled at the end.
                if (pid.empty()) {
                    withdraw_listing(tx, lid, "自动下架");
                    withdrawn_now.push_back(a->id);
                    n += 1;
                    continue;
                }
                subtask(sid).items.push_back({a->id, lid, tasks::kModeDelist, "自动下架"});
                n += 1;
            } else {
                // Renovate and sync address an existing platform product through a store, so a
                // listing lacking either id is passed over and not counted.
                if (pid.empty() || sid.empty()) continue;
                // Renovation is held back while other work on the listing is open; a sync is
                // queued regardless.
                if (key == "renovate" && tasks::has_open_item(tx, lid)) continue;
                subtask(sid).items.push_back({a->id, lid, key == "sync" ? tasks::kModeState : "renovate", ""});
                n += 1;
            }
        }
        if (n == 0) failures.push_back({a->number, fmt::format("没有可{}的店铺商品", act->label)});
    }

    std::optional<tasks::CreatedTask> created;
    // No sub-task means no task: this happens when each account failed or was skipped, or when a
    // delist found only listings without an external id.
    if (!subtasks.empty()) {
        tasks::NewTask t;
        t.tenant_id = tenant;
        t.type = act->task_type;
        t.created_by = c.identity().actor_id;
        t.created_by_name = display_name(c);
        t.created_by_username = c.identity().username;
        t.scheduled_at = scheduled;
        for (auto& sid : store_order) t.stores.push_back(subtasks[sid]);
        created = tasks::create_task(tx, t);
    }
    // These updates come after create_task because refresh_scheduled_listing rebuilds its note
    // from the stored task items. Accounts whose delist items still wait for the platform are not
    // settled here, only those with a local withdrawal.
    for (auto& id : listed_accounts) set_account_listed(tx, tenant, id);
    for (auto& [id, names] : scheduled_names) refresh_scheduled_listing(tx, tenant, id);
    for (auto& id : withdrawn_now) settle_account_after_withdrawal(tx, tenant, id);

    long long total = created ? created->items : 0;
    c.oplog(fmt::format("{}：{} 个账号，{} 条明细{}", act->label, ids.size(), total,
                        scheduled ? "，预约 " + svc::iso_utc(*scheduled) : std::string()));
    return result_json(created, failures);
}

}  // namespace

// ---- shared rules

Original usable_original(Tx& tx, const std::string& tenant_id, const std::string& account_id,
                         const std::string& store_id) {
    // Walks the withdrawn rows from newest to oldest and takes the first that has an external id
    // and no reason against it, so an older usable product wins over a newer unusable one. If none
    // fits, the result explains the newest row.
    Original o;
    auto rows = tx.query(
        "SELECT * FROM account_listings WHERE tenant_id = ? AND account_id = ? AND store_id = ? AND kind <> "
        "'selection' AND withdrawn_at IS NOT NULL ORDER BY withdrawn_at DESC, created_at DESC",
        {tenant_id, account_id, store_id});
    auto sale_status = [&](const svc::Row& l) {
        // The latest sale of the listing decides; a listing without a sale passes an empty status
        // on to original_unusable_reason.
        auto s = tx.query_one(
            "SELECT status FROM account_sales WHERE tenant_id = ? AND listing_id = ? ORDER BY created_at DESC LIMIT 1",
            {tenant_id, l.str("id")});
        return s ? s->str(0) : std::string();
    };
    for (auto& l : rows) {
        if (l.str("external_id").empty()) continue;
        if (original_unusable_reason(l, sale_status(l)).empty()) {
            o.listing_id = l.str("id");
            o.code = l.str("external_code").empty() ? l.str("external_id") : l.str("external_code");
            return o;
        }
    }
    if (rows.empty()) {
        o.reason = "平台无原商品";
        return o;
    }
    auto& newest = rows.front();
    // `code` is filled even when the product cannot be relisted, so callers must ask usable(),
    // which looks at `listing_id`, and not test the code.
    o.code = newest.str("external_code").empty() ? newest.str("external_id") : newest.str("external_code");
    o.reason = original_unusable_reason(newest, sale_status(newest));
    // Needed for a newest row that has no external id: the loop skipped it for that alone, so
    // original_unusable_reason may have nothing against it and the reason would stay empty.
    if (o.reason.empty()) o.reason = "平台无原商品";
    return o;
}

std::string create_store_listing(Tx& tx, const std::string& tenant_id, const std::string& account_id,
                                 const std::string& store_id) {
    auto a = load_account(tx, tenant_id, account_id);
    auto s = stores::find_store(tx, tenant_id, store_id);
    // A missing account or store returns an empty id and writes nothing. A missing quote does not
    // stop the insert; the row then gets an empty price.
    if (!a || !s) return {};
    auto quote = stores::store_quote(s->distribution, a->quote_cents);
    return new_listing(tx, tenant_id, *a, *s, quote ? stores::amount_text(*quote) : std::string());
}

bool set_account_listed(Tx& tx, const std::string& tenant_id, const std::string& account_id) {
    std::string now = svc::now_iso();
    // The old status in the WHERE clause makes the change happen once: an account already "已上架"
    // matches no row, keeps its first `listed_at` and version, and no state change is reported.
    // Setting `scheduled_listing` to NULL drops the note of a planned publication.
    if (tx.exec(
            "UPDATE game_accounts SET status = '已上架', listed_at = ?, scheduled_listing = NULL, version = version "
            "+ 1, updated_at = ? WHERE id = ? AND tenant_id = ? AND status = '待上架'",
            {now, now, account_id, tenant_id}) == 0)
        return false;
    account_state_changed(tx, tenant_id, account_id, {{"status", "状态", "待上架", "已上架"}}, "店铺上架", "上架到店铺",
                          system_identity());
    return true;
}

bool settle_account_after_withdrawal(Tx& tx, const std::string& tenant_id, const std::string& account_id) {
    after_listing_withdrawn(tx, tenant_id, account_id);
    return true;
}

// Rebuilds the note from scratch, so it can be called after any change to the scheduled items.
// Items at 09:00 on store A, 10:00 on B and 11:00 on A give at = 09:00 and stores [A, B]. With no
// rows the column becomes NULL. The version rises on each call, even when the note stays the same.
void refresh_scheduled_listing(Tx& tx, const std::string& tenant_id, const std::string& account_id,
                               const std::string& started_task_id) {
    // The times are sorted in SQL, which is why the front row below is the earliest. The default
    // empty `started_task_id` excludes no task with a non-empty id.
    auto rows = tx.query(
        "SELECT t.scheduled_at, i.store_id FROM platform_task_items i JOIN platform_tasks t ON t.id = i.task_id WHERE "
        "i.account_id = ? AND i.tenant_id = ? AND t.type = '上架' AND t.scheduled_at IS NOT NULL AND i.status = '排队' "
        "AND i.work_id = '' AND t.id <> ? ORDER BY t.scheduled_at",
        {account_id, tenant_id, started_task_id});
    json::value v = nullptr;
    if (!rows.empty()) {
        json::array names;
        std::set<std::string> seen;
        for (auto& r : rows) {
            if (!seen.insert(r.str(1)).second) continue;
            auto s = stores::find_store(tx, tenant_id, r.str(1));
            // A store that can no longer be found still appears, under its id, so the count of
            // planned stores stays right.
            names.push_back(json::value(s ? s->picker_name() : r.str(1)));
        }
        v = json::object{{"at", rows.front().str(0)}, {"stores", std::move(names)}};
    }
    tx.exec("UPDATE game_accounts SET scheduled_listing = ?, version = version + 1, updated_at = ? WHERE id = ?",
            {v.is_null() ? svc::Param(nullptr) : svc::Param(json::serialize(v)), svc::now_iso(), account_id});
}

void withdraw_listing(Tx& tx, const std::string& listing_id, const std::string& reason, const std::string& state) {
    std::string now = svc::now_iso();
    // COALESCE keeps the first withdrawal time when the listing was withdrawn before, which
    // matters because usable_original sorts by it. The reason and the state are overwritten on
    // each call. The account's own status is not touched, so the caller has to settle it
    // afterwards.
    tx.exec(
        "UPDATE account_listings SET withdrawn_at = COALESCE(withdrawn_at, ?), withdraw_reason = ?, reason = ?, "
        "state = ?, updated_at = ?, version = version + 1 WHERE id = ?",
        {now, reason, reason, state, now, listing_id});
}

void register_distribution(svc::Area& a) {
    a.post("/game-accounts/distribute-check", distribute_check)
        .perm("account.listing-create")
        .tenant()
        .no_oplog("a read of the readiness of a publication");
    a.post("/game-accounts/delist-preview", delist_preview)
        .perm("account.listing-withdraw")
        .tenant()
        .no_oplog("a read of the listings a delist would withdraw");
    // Either permission opens the route because one path serves all four actions; the handler then
    // narrows it by action. Removing its own check would let a holder of the create permission
    // withdraw listings.
    a.post("/game-accounts/distribute", distribute)
        .any({"account.listing-create", "account.listing-withdraw"})
        .tenant()
        .idempotent();
}

}  // namespace orv::trading
