// The three trail lists: task steps, inventory synchronisation decisions and
// store-session events, each with its own event words and filters.
#include "logs/logs.hpp"
#include "logs/platform_filters.hpp"
#include "logs/query.hpp"

#include "core/contract.gen.hpp"
#include "core/util.hpp"

namespace orv::logs {

namespace {

namespace contract = orv::contract;

// One trail list. All three share the trail_logs table and one handler, and differ in the stored
// kind and the filters offered.
struct TrailKind {
    std::string path;    // "task-steps" | "inventory-sync" | "store-sessions"
    // Can differ from the path: the list at "inventory-sync" reads rows whose kind is "inventory".
    // Contract lookups go by the path, SQL by this value.
    std::string stored;  // trail_logs.kind
    bool task;           // has the task fields
};

const TrailKind kTaskSteps{"task-steps", "task-steps", true};
const TrailKind kInventory{"inventory-sync", "inventory", true};
const TrailKind kSessions{"store-sessions", "session", false};

// Looks the event words up by path in the contract table; a path without an entry yields an empty
// list.
std::vector<std::string> events_of(const TrailKind& k) {
    for (const auto& t : contract::kTrailKinds)
        if (t.kind == k.path) return std::vector<std::string>(t.events, t.events + t.event_count);
    return {};
}

// Builds the filters for one kind. It needs the transaction because the accepted platform words
// are partly read from the database.
ListSpec spec_of(Tx& tx, const TrailKind& k) {
    // The fixed condition confines each query to one kind and supplies its own parameter, so the
    // lists cannot mix although they share a table.
    ListSpec s{.name = k.path, .table = "trail_logs", .fixed = "kind = ?", .fixed_params = {k.stored}};
    if (k.task) {
        s.filters.push_back({"taskCode", "任务编号", FilterKind::equal, {"task_code"}});
        s.filters.push_back({"code", "编号", FilterKind::equal, {"account_number", "product_id", "product_code"}});
    }
    if (k.path == "task-steps")
        s.filters.push_back(
            {"taskType", "任务类型", FilterKind::one_of, {"task_type"}, contract::strings(contract::kTrailTaskTypes)});
    s.filters.push_back(
        {"event", k.path == "inventory-sync" ? "判断" : "事件", FilterKind::one_of, {"event"}, events_of(k)});
    s.filters.push_back({"platform", "平台", FilterKind::one_of, {"platform"}, platform_words(tx)});
    s.filters.push_back({"result", "结果", FilterKind::one_of, {"result"}, contract::strings(contract::kLogResult)});
    s.filters.push_back({"tenantId", "租户", FilterKind::equal, {"tenant_id"}});
    s.filters.push_back({"storeId", "店铺", FilterKind::equal, {"login_id"}});
    s.filters.push_back({"from", "开始时间", FilterKind::from, {}});
    s.filters.push_back({"to", "结束时间", FilterKind::to, {}});
    if (k.path == "inventory-sync")
        s.filters.push_back({"keyword", "关键词", FilterKind::contains, {"message", "title"}});
    else
        s.filters.push_back({"keyword", "关键词", FilterKind::contains, {"message"}});
    return s;
}

// list_trail reads these by position, from id at 0 to detail at 15. Inserting a column shifts the
// indexes after it.
const char* const kColumns =
    "id, created_at, tenant_id, login_id, store_name, platform, task_code, task_type, account_number, product_id, "
    "product_code, title, event, result, message, detail";

// Turns a string or number member into text, so 12 and "12" both give "12". A missing member,
// null, a boolean, an array or an object gives an empty string.
std::string text_of(const json::object& o, std::string_view k) {
    auto* v = o.if_contains(k);
    if (!v) return {};
    if (v->is_string()) return std::string(v->as_string());
    if (v->is_int64()) return std::to_string(v->as_int64());
    if (v->is_uint64()) return std::to_string(v->as_uint64());
    if (v->is_double()) return svc::serialize_json(*v);
    return {};
}

Reply list_trail(Ctx& c, const TrailKind& k) {
    auto& tx = c.tx();
    auto spec = spec_of(tx, k);
    auto q = read_query(c, spec);
    auto rows = read_page(c, spec, q, kColumns);
    // Caches names for this page, so fifty rows of one tenant cost one lookup. A tenant that no
    // longer exists is cached as an empty name and is not queried again.
    std::map<std::string, std::string> tenant_names;
    json::array items;
    for (const auto& r : rows) {
        std::string tenant = r.str(2);
        if (!tenant.empty() && !tenant_names.count(tenant)) {
            auto t = tx.query_one("SELECT name FROM tenants WHERE id = ?", {tenant});
            tenant_names[tenant] = t ? t->str(0) : std::string();
        }
        json::object detail;
        boost::system::error_code ec;
        auto v = json::parse(r.str(15), ec);
        // Text that is not a JSON object leaves detail empty; the row is still listed, with blank
        // status, price, game and agentName.
        if (!ec && v.is_object()) detail = v.as_object();
        json::object o{{"id", r.str(0)},
                       {"createdAt", r.str(1)},
                       {"tenantId", tenant},
                       {"tenantName", tenant.empty() ? std::string() : tenant_names[tenant]},
                       {"storeId", r.str(3)},
                       {"storeName", r.str(4)},
                       {"platform", r.str(5)},
                       {"taskCode", r.str(6)},
                       {"taskType", r.str(7)},
                       {"accountNumber", r.str(8)},
                       {"productId", r.str(9)},
                       {"productCode", r.str(10)},
                       {"title", r.str(11)},
                       {"status", text_of(detail, "status")},
                       {"price", text_of(detail, "price")},
                       {"game", text_of(detail, "game")},
                       {"event", r.str(12)},
                       {"result", r.str(13)},
                       {"message", r.str(14)},
                       {"agentName", text_of(detail, "agentName")}};
        // Present only when the stored value is an integer; other types are left out, not
        // converted.
        if (auto* a = detail.if_contains("attempt"); a && (a->is_int64() || a->is_uint64()))
            o["attempt"] = a->to_number<std::int64_t>();
        // The move has to stay last, because text_of and the attempt check above read from detail.
        if (!detail.empty()) o["detail"] = std::move(detail);
        items.push_back(std::move(o));
    }
    auto out = svc::paged(std::move(items), count_rows(tx, spec, q));
    out["dropped"] = dropped_of(tx, k.path);
    return out;
}

}  // namespace

// Returns the contract's platform codes followed by codes found only in channels. The search
// before each append prevents duplicates, so a channel that repeats a contract code adds nothing.
std::vector<std::string> platform_words(Tx& tx) {
    auto words = contract::strings(contract::kPlatform);
    for (const auto& r : tx.query("SELECT code FROM channels"))
        if (std::find(words.begin(), words.end(), r.str(0)) == words.end()) words.push_back(r.str(0));
    return words;
}

void register_trails(svc::Area& a) {
    // The three lists share one view permission. Capturing the pointer is valid because the kinds
    // are namespace constants.
    for (const TrailKind* k : {&kTaskSteps, &kInventory, &kSessions})
        a.get("/system-logs/" + k->path, [k](Ctx& c) { return list_trail(c, *k); })
            .perm("platform.operation-logs.view")
            .platform();
}

}  // namespace orv::logs
