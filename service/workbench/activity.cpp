// The team feed: its one writer, GET /workbench/activities (newest first,
// backwards paging with an opaque cursor, the actors of the page) and the
// daily purge of old entries.
#include "workbench/activity.hpp"

#include "core/rows.hpp"
#include "stores/stores.hpp"
#include "workbench/workbench.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <set>

namespace orv::workbench {

using svc::Ctx;
using svc::Reply;
using svc::Tx;
namespace json = boost::json;

// Stores team events in one table and serves them newest first, one page at a time, until the
// purge removes them by age. Writers may leave out the account number, game or store name; these
// are looked up once and stored as text with the event, so later renames do not alter the feed. A
// system event is stored with no actor, and an event without a time gets the current one. Paging
// rests on the pair of time and id: the query sorts by it, and the cursor carries that of the last
// entry shown.
void record_activity(Tx& tx, const ActivityEvent& e) {
    std::string number = e.account_number, game = e.game, store = e.store;
    if (!e.account_id.empty() && (number.empty() || game.empty())) {
        if (auto r = tx.query_one(
                "SELECT a.number, COALESCE(g.name, '') FROM game_accounts a LEFT JOIN games g ON g.id = a.game_id "
                "WHERE a.id = ? AND a.tenant_id = ?",
                {e.account_id, e.tenant_id})) {
            if (number.empty()) number = r->str(0);
            if (game.empty()) game = r->str(1);
        }
    }
    if (store.empty() && !e.store_id.empty())
        if (auto s = stores::find_store(tx, e.tenant_id, e.store_id)) store = s->title();
    const std::string now = svc::now_iso();
    tx.exec(
        "INSERT INTO activity_events (id, tenant_id, kind, at, actor_id, system, account_id, account_number, "
        "game_name, store_name, count, detail, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {svc::new_id(), e.tenant_id, e.kind, e.at.empty() ? now : e.at, e.system ? std::string() : e.actor_id, e.system,
         e.account_id, number, game, store, e.count, e.detail, now});
}

void record_review_result(Tx& tx, const std::string& tenant_id, const std::string& account_id,
                          const std::string& store_id, const std::string& before, const std::string& after,
                          const std::string& reason) {
    // Only the step from a non-final state into a final one is recorded. A repeated result adds
    // nothing, and neither does a switch such as "审核被拒" to "审核通过".
    const bool final_before = before == "审核通过" || before == "审核被拒";
    if (final_before || (after != "审核通过" && after != "审核被拒")) return;
    const bool approved = after == "审核通过";
    // The account number, game and store name are left for record_activity to look up. The reason
    // is kept only for a rejection.
    record_activity(tx, {.tenant_id = tenant_id,
                         .kind = approved ? kActivityApproved : kActivityRejected,
                         .account_id = account_id,
                         .store_id = store_id,
                         .detail = approved ? std::string() : reason});
}

namespace {

constexpr long long kPageSize = 20;
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Writes no padding. For "A" (65) the loop emits 65 >> 2 = 16, "Q", and the two bits left over are
// padded with zeros to 16 again, so the result is "QQ". High bits shifted out of val are already
// used, and the unsigned type makes losing them well defined.
std::string base64url(std::string_view in) {
    std::string out;
    unsigned val = 0;
    int bits = -6;
    for (unsigned char ch : in) {
        val = (val << 8) | ch;
        bits += 8;
        while (bits >= 0) {
            out.push_back(kAlphabet[(val >> bits) & 0x3F]);
            bits -= 6;
        }
    }
    if (bits > -6) out.push_back(kAlphabet[((val << 8) >> (bits + 8)) & 0x3F]);
    return out;
}

std::optional<std::string> unbase64url(std::string_view in) {
    std::string out;
    unsigned val = 0;
    int bits = -8;
    for (char ch : in) {
        const char* p = std::strchr(kAlphabet, ch);
        // strchr also matches the terminating zero of the alphabet, so a NUL character has to be
        // refused separately. Padding with "=" is refused too, as it is not in the alphabet.
        if (!p || ch == '\0') return std::nullopt;
        val = (val << 6) | static_cast<unsigned>(p - kAlphabet);
        bits += 6;
        // A byte is emitted once 8 bits are there: "QQ" gives 16 * 64 + 16 = 1040, and 1040 >> 4 =
        // 65, "A". The remaining bits are dropped.
        if (bits >= 0) {
            out.push_back(static_cast<char>((val >> bits) & 0xFF));
            bits -= 8;
        }
    }
    return out;
}

struct Cursor {
    std::string at, id;
};

std::string encode_cursor(const std::string& at, const std::string& id) { return base64url(at + "|" + id); }

Cursor decode_cursor(const std::string& text) {
    // This must not return, because the code after each check relies on it, for instance when it
    // dereferences raw.
    auto bad = [] { svc::bad_request("参数 cursor 格式不正确", "INVALID_QUERY"); };
    if (text.empty() || text.size() > 256) bad();
    auto raw = unbase64url(text);
    if (!raw) bad();
    // The split is at the first bar, so the time part must not contain one.
    auto bar = raw->find('|');
    if (bar == std::string::npos) bad();
    Cursor c{raw->substr(0, bar), raw->substr(bar + 1)};
    // The cursor comes back from the client, so both halves are checked before they reach the
    // query: a time that parses, and an id of 1 to 64 printable ASCII characters without spaces.
    if (!svc::parse_iso(c.at) || c.id.empty() || c.id.size() > 64) bad();
    for (unsigned char ch : c.id)
        if (ch < 0x21 || ch > 0x7e) bad();
    return c;
}

Reply list_activities(Ctx& c) {
    Tx& tx = c.tx();
    const std::string& tenant = c.tenant();
    std::string sql =
        "SELECT id, kind, at, actor_id, system, account_id, account_number, game_name, store_name, count, detail "
        "FROM activity_events WHERE tenant_id = ?";
    std::vector<svc::Param> params{tenant};
    if (auto text = c.query("cursor"); text && !text->empty()) {
        Cursor cur = decode_cursor(*text);
        // Must match the ORDER BY below. After a page ending at time T with id "m", the next one
        // takes everything older than T plus the entries at T with an id below "m", so entries
        // sharing a time are neither repeated nor skipped. Newer entries arriving in between do
        // not shift the pages.
        sql += " AND (at < ? OR (at = ? AND id < ?))";
        params.emplace_back(cur.at);
        params.emplace_back(cur.at);
        params.emplace_back(cur.id);
    } else if (text) {
        svc::bad_request("参数 cursor 格式不正确", "INVALID_QUERY");
    }
    // One row beyond the page shows whether more follow, without a separate count.
    sql += " ORDER BY at DESC, id DESC LIMIT " + std::to_string(kPageSize + 1);
    auto rows = tx.query(sql, params);
    const bool more = static_cast<long long>(rows.size()) > kPageSize;
    if (more) rows.pop_back();
    json::array items;
    std::set<std::string> actors;
    for (const auto& r : rows) {
        json::object o{{"id", r.str(0)}, {"kind", r.str(1)}, {"at", r.str(2)}, {"system", r.boolean(4)}};
        if (!r.str(3).empty()) {
            o["actorId"] = r.str(3);
            actors.insert(r.str(3));
        }
        if (!r.str(5).empty()) o["accountId"] = r.str(5);
        if (!r.str(6).empty()) o["accountNumber"] = r.str(6);
        if (!r.str(7).empty()) o["game"] = r.str(7);
        if (!r.str(8).empty()) o["store"] = r.str(8);
        if (!r.null(9)) o["count"] = r.i64(9);
        o["detail"] = r.str(10);
        items.push_back(std::move(o));
    }
    json::object out{{"items", std::move(items)}};
    // Taken after the extra row is removed, so that row opens the next page. The last page has no
    // nextCursor.
    if (more && !rows.empty()) out["nextCursor"] = encode_cursor(rows.back().str(2), rows.back().str(0));
    json::object map;
    // An empty set would produce "IN ()", so the lookup is skipped and actors is an empty object.
    if (!actors.empty()) {
        std::string marks;
        std::vector<svc::Param> p{tenant};
        for (const auto& a : actors) {
            // Only question marks go into the SQL text; the ids are bound after the tenant, in the
            // order of the placeholders. A page holds at most 20 distinct actors.
            marks += marks.empty() ? "?" : ", ?";
            p.emplace_back(a);
        }
        for (const auto& r : tx.query("SELECT m.actor_id, u.display_name, u.username, u.avatar FROM memberships m JOIN "
                                      "users u ON u.id = m.user_id WHERE m.tenant_id = ? AND m.actor_id IN (" +
                                          marks + ")",
                                      p))
            map[r.str(0)] = json::object{{"name", r.str(1).empty() ? r.str(2) : r.str(1)}, {"avatar", r.str(3)}};
        // A former employee keeps the name of the user record, when there is one.
        for (const auto& a : actors) {
            // Runs one query per actor without a membership in this tenant, and falls back to a
            // fixed name, so each actorId on the page has an entry in the map.
            if (map.contains(a)) continue;
            auto u = tx.query_one("SELECT display_name, username, avatar FROM users WHERE id = ?", {a});
            map[a] = u ? json::object{{"name", u->str(0).empty() ? u->str(1) : u->str(0)}, {"avatar", u->str(2)}}
                       : json::object{{"name", "已离职员工"}, {"avatar", ""}};
        }
    }
    out["actors"] = std::move(map);
    return out;
}

// Works by age alone, across all tenants.
void purge_activities(svc::Database& db) {
    const std::string cutoff =
        svc::iso_utc(svc::Clock::now() - std::chrono::hours(24) * static_cast<long long>(kActivityRetentionDays));
    // Batches keep each transaction short on a large feed.
    for (;;) {
        long long n = 0;
        db.write([&](Tx& tx) {
            n = tx.exec(
                "DELETE FROM activity_events WHERE id IN (SELECT id FROM activity_events WHERE at < ? LIMIT 5000)",
                {cutoff});
        });
        // A batch that is not full means nothing old is left: 12000 old entries go as 5000, 5000
        // and 2000. With exactly 10000, a third pass deletes 0 and ends the loop.
        if (n < 5000) break;
    }
}

}  // namespace

void register_activity(svc::Area& a) {
    a.get("/workbench/activities", list_activities).perm("dashboard.view").tenant();
    a.job("workbench.activity-purge", std::chrono::hours(24), purge_activities);
}

}  // namespace orv::workbench
