// Stock spans: built per account from its stock start and its state history, in the
// transaction of every change (state changes, creation, import, acquisition time), by the
// backfill job for accounts that have none yet, and all at once by `--rebuild-statistics`.
#include "statistics/holdings.hpp"

#include "accounts/account_store.hpp"
#include "core/tenant_state.hpp"
#include "core/util.hpp"
#include "statistics/statistics.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iostream>
#include <map>

namespace orv::statistics {

namespace {

// Ids bound in one IN list at most, so a long account list is read and deleted in several
// statements.
constexpr std::size_t kInChunk = 500;
// Rows in one INSERT at most. At five values a span row, a full statement binds 1000 parameters;
// the two-column account rows bind 400.
constexpr std::size_t kInsertChunk = 200;

// An account as it stands now. status and account_status are the current values, against which
// spans_of checks where the history ends; start is the first filled date of the three that
// account_of tries.
struct AccountState {
    std::string id, tenant_id, start, status, account_status;
};

// One history row of either status field. Both fields share one list in time order, because being
// in stock depends on the two together.
struct Change {
    bool account_status = false;  // else the flow status
    std::string before, after, at;
};

// kind points at kSpanStock or kSpanTransit, constants that outlive the span, so no copy of the
// text is held.
struct Span {
    const char* kind;
    std::string started, ended;  // ended "" while open
};

// The two conditions come from different fields: void is an account status, sold a flow status.
// Either one alone takes the account out of stock.
bool in_stock(const std::string& status, const std::string& account_status) {
    return account_status != "作废号" && status != "已售出";
}
// The account status is ignored, so an account voided while its flow status stays "出售中" ends its
// stock span but keeps its transit span open. The unnamed parameter keeps the signature like
// in_stock's.
bool on_sale(const std::string& status, const std::string&) { return status == "出售中"; }

// The account's spans from its stock start and its history, oldest change first. The
// state before the first change of a field is that change's "before" (its "after" for a
// creation row without one); when the history does not end in the account's current
// state (a write that kept no history), the current state holds from the last change on.
std::vector<Span> spans_of(const AccountState& a, const std::vector<Change>& changes) {
    // A field without any recorded change keeps these current values for the whole history. For a
    // field with changes, the loop below replaces them with the state before its first change, and
    // the flags stop later changes from doing so again.
    std::string status = a.status, account_status = a.account_status;
    bool seen_status = false, seen_account = false;
    for (const auto& c : changes) {
        if (!c.account_status && !seen_status) {
            status = c.before.empty() ? c.after : c.before;
            seen_status = true;
        }
        if (c.account_status && !seen_account) {
            account_status = c.before.empty() ? c.after : c.before;
            seen_account = true;
        }
    }
    std::vector<Span> out;
    std::optional<std::string> stock_from, sale_from;
    // Compares the state just set with the open spans and opens or closes them at this instant.
    // The two kinds run independently and may overlap: with a start on day 1, on sale from day 3
    // and sold on day 5, the result is stock [1, 5) and transit [3, 5). A step that changes
    // neither condition leaves both spans as they are.
    auto step = [&](const std::string& at) {
        const bool s = in_stock(status, account_status), t = on_sale(status, account_status);
        if (s && !stock_from) stock_from = at;
        if (!s && stock_from) {
            // A span that would end at the instant it began is dropped, as happens when several
            // changes carry the same time. The texts are compared as strings, which follows time
            // order as long as they share one ISO format.
            if (*stock_from < at) out.push_back({kSpanStock, *stock_from, at});
            stock_from.reset();
        }
        if (t && !sale_from) sale_from = at;
        if (!t && sale_from) {
            if (*sale_from < at) out.push_back({kSpanTransit, *sale_from, at});
            sale_from.reset();
        }
    };
    // Opens the spans that already hold at the stock start, before any change is applied.
    step(a.start);
    std::string last = a.start;
    for (const auto& c : changes) {
        // A change dated before the stock start counts at the start, so no span begins earlier
        // than that. With a start on the 5th, changes of the 2nd and 3rd both apply on the 5th,
        // and whatever they open and close between them has no length and disappears.
        const std::string at = std::max(c.at, a.start);
        (c.account_status ? account_status : status) = c.after;
        step(at);
        last = at;
    }
    // If the replay ends as sold but the account is now "出售中", the stock span closed at the last
    // change is followed by new stock and transit spans from that same instant. Without this the
    // open spans would contradict the account's row.
    if (status != a.status || account_status != a.account_status) {
        status = a.status;
        account_status = a.account_status;
        step(last);
    }
    // What is still open here lasts until now; build stores the empty end as NULL.
    if (stock_from) out.push_back({kSpanStock, *stock_from, ""});
    if (sale_from) out.push_back({kSpanTransit, *sale_from, ""});
    return out;
}

// For 3 this gives "?, ?, ?". For 0 it gives an empty text and so an empty list, which the chunk
// loops avoid by running only while ids remain.
std::string placeholders(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += i ? ", ?" : "?";
    return s;
}

// Reads a row by position, so the indexes must follow the order of kAccountColumns: 0 and 1 are
// the ids, 2 to 4 the dates, 5 and 6 the states.
AccountState account_of(const svc::Row& r) {
    AccountState a;
    a.id = r.str(0);
    a.tenant_id = r.str(1);
    // Stops at the first date that is filled: acquired_at, then stocked_at, then created_at.
    for (int i = 2; i <= 4 && a.start.empty(); ++i) a.start = r.str(i);
    a.status = r.str(5);
    a.account_status = r.str(6);
    return a;
}

// The a. prefix means that each query using this list must name game_accounts as a.
constexpr const char* kAccountColumns =
    "a.id, a.tenant_id, a.acquired_at, a.stocked_at, a.created_at, a.status, a.account_status";

// Rebuilds the spans of these accounts (rows of kAccountColumns) in one transaction.
void build(svc::Tx& tx, const std::vector<AccountState>& accounts, bool replace) {
    if (accounts.empty()) return;
    // Filled for all accounts before any span is written. An account without status changes gets
    // no entry here.
    std::map<std::string, std::vector<Change>> history;
    for (std::size_t at = 0; at < accounts.size(); at += kInChunk) {
        const std::size_t n = std::min(kInChunk, accounts.size() - at);
        std::vector<svc::Param> ids;
        for (std::size_t i = 0; i < n; ++i) ids.emplace_back(accounts[at + i].id);
        // spans_of needs the oldest change first; the id settles the order of changes made at the
        // same time.
        for (const auto& r : tx.query("SELECT account_id, field, before_value, after_value, created_at FROM "
                                      "account_changes WHERE account_id IN (" +
                                          placeholders(n) +
                                          ") AND field IN ('status', 'accountStatus') ORDER BY account_id, "
                                          "created_at, id",
                                      ids))
            history[r.str(0)].push_back({r.str(1) == "accountStatus", r.str(2), r.str(3), r.str(4)});
        // With replace the old rows go before the inserts below. refresh_many passes false because
        // it has already deleted them.
        if (replace) {
            tx.exec("DELETE FROM stat_spans WHERE account_id IN (" + placeholders(n) + ")", ids);
            tx.exec("DELETE FROM stat_span_accounts WHERE account_id IN (" + placeholders(n) + ")", ids);
        }
    }
    std::vector<svc::Param> rows;
    std::size_t pending = 0;
    // Writes the collected rows as one INSERT and starts over. With nothing pending it must
    // return, since VALUES without a row is not valid SQL.
    auto flush = [&] {
        if (!pending) return;
        std::string sql = "INSERT INTO stat_spans (tenant_id, account_id, kind, started_at, ended_at) VALUES ";
        for (std::size_t i = 0; i < pending; ++i) sql += i ? ", (?, ?, ?, ?, ?)" : "(?, ?, ?, ?, ?)";
        tx.exec(sql, rows);
        rows.clear();
        pending = 0;
    };
    // Lets the call below bind a reference for accounts without history instead of making a vector
    // each time.
    static const std::vector<Change> none;
    for (const auto& a : accounts) {
        auto it = history.find(a.id);
        for (auto& s : spans_of(a, it == history.end() ? none : it->second)) {
            // The five values must follow the column order of the INSERT in flush.
            rows.emplace_back(a.tenant_id);
            rows.emplace_back(a.id);
            rows.emplace_back(s.kind);
            rows.emplace_back(s.started);
            rows.push_back(s.ended.empty() ? svc::Param() : svc::Param(s.ended));
            if (++pending == kInsertChunk) flush();
        }
    }
    // Writes the last, partly filled chunk; for 450 spans the loop has written 400 and 50 remain.
    flush();
    // Each account is marked as built even if it has no span, such as one that was void from its
    // start. Without the mark backfill_spans would pick it again on every run.
    for (std::size_t at = 0; at < accounts.size(); at += kInsertChunk) {
        const std::size_t n = std::min(kInsertChunk, accounts.size() - at);
        std::string sql = "INSERT INTO stat_span_accounts (account_id, tenant_id) VALUES ";
        std::vector<svc::Param> p;
        for (std::size_t i = 0; i < n; ++i) {
            sql += i ? ", (?, ?)" : "(?, ?)";
            p.emplace_back(accounts[at + i].id);
            p.emplace_back(accounts[at + i].tenant_id);
        }
        tx.exec(sql + " ON CONFLICT (account_id) DO NOTHING", p);
    }
}

// Loads the accounts first, then deletes by the ids given rather than by the accounts found, and
// lets build insert the new spans. All of it runs in the caller's transaction, so the spans change
// together with the state that caused it.
void refresh_many(svc::Tx& tx, const std::vector<std::string>& ids) {
    std::vector<AccountState> accounts;
    for (std::size_t at = 0; at < ids.size(); at += kInChunk) {
        const std::size_t n = std::min(kInChunk, ids.size() - at);
        std::vector<svc::Param> p(ids.begin() + static_cast<std::ptrdiff_t>(at),
                                  ids.begin() + static_cast<std::ptrdiff_t>(at + n));
        for (const auto& r : tx.query(std::string("SELECT ") + kAccountColumns +
                                          " FROM game_accounts a WHERE a.id IN (" + placeholders(n) + ")",
                                      p))
            accounts.push_back(account_of(r));
    }
    // Accounts that no longer exist lose their spans too.
    for (std::size_t at = 0; at < ids.size(); at += kInChunk) {
        const std::size_t n = std::min(kInChunk, ids.size() - at);
        std::vector<svc::Param> p(ids.begin() + static_cast<std::ptrdiff_t>(at),
                                  ids.begin() + static_cast<std::ptrdiff_t>(at + n));
        tx.exec("DELETE FROM stat_spans WHERE account_id IN (" + placeholders(n) + ")", p);
        tx.exec("DELETE FROM stat_span_accounts WHERE account_id IN (" + placeholders(n) + ")", p);
    }
    build(tx, accounts, false);
}

}  // namespace

void refresh_spans(svc::Tx& tx, const std::string& account_id) { refresh_many(tx, {account_id}); }

long long rebuild_all_spans(svc::Database& db) {
    long long total = 0;
    std::string after;
    // In batches by account id, each in its own transaction.
    for (;;) {
        // Continues after the last id of the batch before. 12,000 accounts take batches of 5000,
        // 5000 and 2000, then an empty one that clears the leftovers and ends the loop.
        long long n = db.write([&](svc::Tx& tx) {
            std::vector<AccountState> accounts;
            for (const auto& r : tx.query(std::string("SELECT ") + kAccountColumns +
                                              " FROM game_accounts a WHERE a.id > ? ORDER BY a.id LIMIT 5000",
                                          {after}))
                accounts.push_back(account_of(r));
            if (accounts.empty()) {
                // Spans of accounts that are gone.
                tx.exec(
                    "DELETE FROM stat_spans WHERE NOT EXISTS (SELECT 1 FROM game_accounts a WHERE a.id = "
                    "stat_spans.account_id)");
                tx.exec(
                    "DELETE FROM stat_span_accounts WHERE NOT EXISTS (SELECT 1 FROM game_accounts a WHERE a.id = "
                    "stat_span_accounts.account_id)");
                return 0LL;
            }
            build(tx, accounts, true);
            after = accounts.back().id;
            return static_cast<long long>(accounts.size());
        });
        if (n == 0) break;
        total += n;
    }
    return total;
}

// The stat_span_accounts row, not the presence of spans, tells whether an account is built. build
// still replaces, so spans left without that row are not doubled.
long long backfill_spans(svc::Database& db, long long limit) {
    return db.write([&](svc::Tx& tx) {
        std::vector<AccountState> accounts;
        for (const auto& r : tx.query(std::string("SELECT ") + kAccountColumns +
                                          " FROM game_accounts a WHERE NOT EXISTS (SELECT 1 FROM stat_span_accounts d "
                                          "WHERE d.account_id = a.id) ORDER BY a.id LIMIT ?",
                                      {limit}))
            accounts.push_back(account_of(r));
        build(tx, accounts, true);
        return static_cast<long long>(accounts.size());
    });
}

void register_holdings(svc::Area& a) {
    // Every change of an account's flow or account status.
    a.on_account_state([](svc::Tx& tx, const svc::AccountStateChange& ch) { refresh_spans(tx, ch.account_id); });
    // The static makes the listener register once per process, however often this function runs.
    static const bool listening = [] {
        accounts::on_stock_start_written(
            [](svc::Tx& tx, const std::vector<std::string>& ids) { refresh_many(tx, ids); });
        return true;
    }();
    (void)listening;
    // Accounts written before the spans existed, or by a path that keeps no spans.
    a.job("statistics.span-backfill", std::chrono::seconds(60), [](svc::Database& db) {
        // A full batch means that more may wait, so it goes on at once instead of after the next
        // 60 seconds. Each batch is its own write, and the first short one ends the run.
        while (backfill_spans(db, 5000) == 5000) {
        }
    });
    a.command("rebuild-statistics", [](svc::Database& db) {
        const long long n = rebuild_all_spans(db);
        std::cout << "rebuilt the stock spans of " << n << " accounts" << std::endl;
        return 0;
    });
}

}  // namespace orv::statistics
