// The accounts group of the global search and the operator's accounts across
// tenants. Both look up `account_search_terms`: one row per searchable value of
// an account (number, the number's digits, login, UID, phones, the listings'
// external codes and ids), lower-cased, kept by triggers on game_accounts and
// account_listings whichever code writes them, so that a prefix search is one
// index range on both back-ends.
#include "accounts/routes.hpp"

#include "core/search.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <tuple>

namespace orv::accounts {

namespace {

using svc::Row;
using svc::Tx;

// The searchable values of an account row (alias R = NEW or OLD).
std::string account_terms(const char* r) {
    // Each SELECT gives one (term, field) pair, and the first one names the columns for the whole
    // union. An account numbered A00012 with number_seq 12 yields 'a00012' as number and '12' as
    // digits. Empty values come out too, so the callers filter with t.term <> ''. The field labels
    // must agree with kAccountFields and with the backfill.
    return fmt::format(
        "SELECT LOWER({0}.number) AS term, 'number' AS field UNION ALL "
        "SELECT CAST({0}.number_seq AS TEXT), 'digits' UNION ALL "
        "SELECT LOWER({0}.login_norm), 'login' UNION ALL "
        "SELECT LOWER({0}.uid), 'uid' UNION ALL "
        "SELECT LOWER({0}.bound_phone), 'boundPhone' UNION ALL "
        "SELECT LOWER({0}.seller_phone), 'sellerPhone'",
        r);
}

// The two lists divide an account's terms between the two source tables, so a trigger on one table
// can clear its own terms without losing the other's. A label produced by account_terms but
// missing here would survive an update as a stale term.
constexpr const char* kAccountFields = "('number', 'digits', 'login', 'uid', 'boundPhone', 'sellerPhone')";
constexpr const char* kListingFields = "('externalCode', 'externalId')";

// Every listing value of one account, again.
std::string listing_terms_of(const std::string& account_expr) {
    // Reads all of the account's listings again instead of removing the changed listing's values,
    // because two listings may share a code and the other one must stay findable. It works from
    // AFTER triggers, when the table already shows the new state. Callers must clear the old
    // listing terms first, since nothing in the table refuses duplicates, and must add the closing
    // semicolon.
    return fmt::format(
        "INSERT INTO account_search_terms (tenant_id, term, account_id, field) "
        "SELECT t.tenant_id, t.term, t.account_id, t.field FROM ("
        "SELECT tenant_id, LOWER(external_code) AS term, account_id, 'externalCode' AS field FROM account_listings "
        "WHERE account_id = {0} UNION ALL "
        "SELECT tenant_id, LOWER(external_id), account_id, 'externalId' FROM account_listings WHERE account_id = {0}"
        ") t WHERE t.term <> ''",
        account_expr);
}

// SQLite triggers handle one event each and cannot call a stored procedure, so the same statements
// are pasted into a trigger per event. Any change to the rules here has to be made in pg_schema as
// well, or the two back-ends will find different accounts.
std::string sqlite_schema() {
    std::string sql = R"SQL(
CREATE TABLE account_search_terms (
  tenant_id TEXT NOT NULL,
  term TEXT NOT NULL,
  account_id TEXT NOT NULL,
  field TEXT NOT NULL
);
CREATE INDEX account_search_terms_tenant ON account_search_terms (tenant_id, term, account_id);
CREATE INDEX account_search_terms_term ON account_search_terms (term);
CREATE INDEX account_search_terms_account ON account_search_terms (account_id);
)SQL";
    const std::string insert_new =
        "INSERT INTO account_search_terms (tenant_id, term, account_id, field) "
        "SELECT NEW.tenant_id, t.term, NEW.id, t.field FROM (" +
        account_terms("NEW") + ") t WHERE t.term <> '';";
    sql += "CREATE TRIGGER game_accounts_search_insert AFTER INSERT ON game_accounts BEGIN " + insert_new + " END;\n";
    // The column list holds everything account_terms reads, plus tenant_id, so updates to other
    // columns such as status leave the terms alone. A new searchable column must be added here, in
    // account_terms, in the field list, in the backfill and in the PostgreSQL trigger.
    sql +=
        "CREATE TRIGGER game_accounts_search_update AFTER UPDATE OF tenant_id, number, number_seq, login_norm, uid,"
        " bound_phone, seller_phone ON game_accounts BEGIN DELETE FROM account_search_terms WHERE account_id = "
        "OLD.id AND field IN " +
        std::string(kAccountFields) + "; " + insert_new + " END;\n";
    // No field filter here: the listing terms go together with the account's own.
    sql +=
        "CREATE TRIGGER game_accounts_search_delete AFTER DELETE ON game_accounts BEGIN DELETE FROM "
        "account_search_terms WHERE account_id = OLD.id; END;\n";
    // {0} is left in the text on purpose and filled in per trigger with the OLD or NEW account,
    // which is why fmt::runtime is needed below.
    const std::string listing_terms =
        std::string("DELETE FROM account_search_terms WHERE account_id = {0} AND field IN ") + kListingFields + "; ";
    // Each trigger clears the account's listing terms and builds them anew. Deletion has to use
    // OLD, as a deleted row has no NEW; after it, the rebuild finds just the remaining listings.
    for (const auto& [name, event, account] :
         {std::tuple<std::string, std::string, std::string>{"insert", "INSERT", "NEW.account_id"},
          {"update", "UPDATE OF account_id, tenant_id, external_code, external_id", "NEW.account_id"},
          {"delete", "DELETE", "OLD.account_id"}})
        sql += "CREATE TRIGGER account_listings_search_" + name + " AFTER " + event + " ON account_listings BEGIN " +
               fmt::format(fmt::runtime(listing_terms), account) + listing_terms_of(account) + "; END;\n";
    // A listing moved to another account leaves the first one's terms too.
    sql +=
        "CREATE TRIGGER account_listings_search_moved AFTER UPDATE OF account_id ON account_listings WHEN "
        "OLD.account_id <> NEW.account_id BEGIN " +
        fmt::format(fmt::runtime(listing_terms), "OLD.account_id") + listing_terms_of("OLD.account_id") + "; END;\n";
    return sql;
}

// The "C" collation makes PostgreSQL compare terms byte by byte, as SQLite does by default. The
// prefix search depends on it: under a language collation, texts starting with the prefix need not
// all lie between the prefix and its end mark, and the index range would miss some.
std::string pg_schema() {
    std::string sql = R"SQL(
CREATE TABLE account_search_terms (
  tenant_id TEXT NOT NULL,
  term TEXT COLLATE "C" NOT NULL,
  account_id TEXT NOT NULL,
  field TEXT NOT NULL
);
CREATE INDEX account_search_terms_tenant ON account_search_terms (tenant_id, term, account_id);
CREATE INDEX account_search_terms_term ON account_search_terms (term);
CREATE INDEX account_search_terms_account ON account_search_terms (account_id);
)SQL";
    // One function serves all three events: an insert skips the delete, a deletion skips the
    // insert, and an update runs both, replacing old terms with new. The returned NULL has no
    // effect on the row, because PostgreSQL ignores the result of an AFTER row trigger.
    sql +=
        "CREATE FUNCTION account_search_terms_of_account() RETURNS trigger LANGUAGE plpgsql AS $$\nBEGIN\n"
        "  IF TG_OP <> 'INSERT' THEN\n"
        "    DELETE FROM account_search_terms WHERE account_id = OLD.id AND field IN " +
        std::string(kAccountFields) +
        ";\n"
        "  END IF;\n"
        "  IF TG_OP <> 'DELETE' THEN\n"
        "    INSERT INTO account_search_terms (tenant_id, term, account_id, field) SELECT NEW.tenant_id, t.term, "
        "NEW.id, t.field FROM (" +
        account_terms("NEW") +
        ") t WHERE t.term <> '';\n"
        "  END IF;\n"
        "  RETURN NULL;\nEND $$;\n";
    sql +=
        "CREATE TRIGGER game_accounts_search AFTER INSERT OR DELETE OR UPDATE OF tenant_id, number, number_seq,"
        " login_norm, uid, bound_phone, seller_phone ON game_accounts FOR EACH ROW EXECUTE FUNCTION "
        "account_search_terms_of_account();\n";
    // The first block already rebuilds from the table's new state, so an update that keeps the
    // account needs nothing more. The second block is for an insert or a move: when a listing goes
    // from account X to Y, the first rebuilds X without it and the second rebuilds Y with it.
    sql +=
        "CREATE FUNCTION account_search_terms_of_listing() RETURNS trigger LANGUAGE plpgsql AS $$\nBEGIN\n"
        "  IF TG_OP <> 'INSERT' THEN\n"
        "    DELETE FROM account_search_terms WHERE account_id = OLD.account_id AND field IN " +
        std::string(kListingFields) + ";\n    " + listing_terms_of("OLD.account_id") +
        ";\n"
        "  END IF;\n"
        "  IF TG_OP <> 'DELETE' AND (TG_OP = 'INSERT' OR OLD.account_id <> NEW.account_id) THEN\n"
        "    DELETE FROM account_search_terms WHERE account_id = NEW.account_id AND field IN " +
        std::string(kListingFields) + ";\n    " + listing_terms_of("NEW.account_id") +
        ";\n"
        "  END IF;\n"
        "  RETURN NULL;\nEND $$;\n";
    sql +=
        "CREATE TRIGGER account_listings_search AFTER INSERT OR DELETE OR UPDATE OF account_id, tenant_id,"
        " external_code, external_id ON account_listings FOR EACH ROW EXECUTE FUNCTION "
        "account_search_terms_of_listing();\n";
    return sql;
}

// The accounts already stored get their terms.
constexpr const char* kBackfill = R"SQL(
INSERT INTO account_search_terms (tenant_id, term, account_id, field)
SELECT t.tenant_id, t.term, t.id, t.field FROM (
  SELECT tenant_id, id, LOWER(number) AS term, 'number' AS field FROM game_accounts UNION ALL
  SELECT tenant_id, id, CAST(number_seq AS TEXT), 'digits' FROM game_accounts UNION ALL
  SELECT tenant_id, id, LOWER(login_norm), 'login' FROM game_accounts UNION ALL
  SELECT tenant_id, id, LOWER(uid), 'uid' FROM game_accounts UNION ALL
  SELECT tenant_id, id, LOWER(bound_phone), 'boundPhone' FROM game_accounts UNION ALL
  SELECT tenant_id, id, LOWER(seller_phone), 'sellerPhone' FROM game_accounts UNION ALL
  SELECT tenant_id, account_id, LOWER(external_code), 'externalCode' FROM account_listings UNION ALL
  SELECT tenant_id, account_id, LOWER(external_id), 'externalId' FROM account_listings
) t WHERE t.term <> '';
)SQL";

// Up to this many matched accounts all are ranked; beyond, the most recent ones are read in index order.
constexpr long long kFewMatches = 2000;

// The highest code point: appended to a prefix, it bounds every text that starts with it.
const std::string kPrefixEnd = "\xF4\x8F\xBF\xBF";

// Empty text is not a number here, and only ASCII digits count.
bool all_digits(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The prefix condition over `s`, and its binds. A digits-only query also meets the
// number's digits with its own leading zeros dropped ("00012" finds A00012 as "12").
struct Match {
    // The placeholders in where and the entries of binds run in the same order, so a query that
    // uses where twice must bind them twice. exact_digits stays empty unless dropping leading
    // zeros changed the query.
    std::string where;
    std::vector<svc::Param> binds;
    std::string exact, exact_digits;
};
Match match_of(const std::string& q) {
    Match m;
    m.exact = q;
    // A half-open range instead of LIKE, so the index on term applies and wildcard characters in
    // the query have no meaning: 'ab' takes in 'ab' and 'abc' but not 'ac'.
    m.where = "(s.term >= ? AND s.term < ?)";
    m.binds = {q, q + kPrefixEnd};
    if (all_digits(q)) {
        // For "000" no other digit is found, so min turns npos into the length, the rest is empty
        // and no second range is added; an empty prefix would match every account. For "12"
        // nothing is stripped, and the first range already covers the digits terms. "00012" gets a
        // second range from "12".
        std::string stripped = q.substr(std::min(q.find_first_not_of('0'), q.size()));
        if (!stripped.empty() && stripped != q) {
            m.exact_digits = stripped;
            m.where = "(" + m.where + " OR (s.field = 'digits' AND s.term >= ? AND s.term < ?))";
            m.binds.emplace_back(stripped);
            m.binds.emplace_back(stripped + kPrefixEnd);
        }
    }
    return m;
}

// Distinct accounts matched (and of one tenant unless `tenant` is empty), the
// exact matches first, then the most recently updated.
svc::SearchResult find_accounts(svc::SearchQuery& q, const std::string& tenant,
                                const std::function<svc::SearchItem(const Row&, CatalogCache&)>& item) {
    const Match m = match_of(q.normalised);
    std::vector<svc::Param> binds;
    std::string where = m.where;
    // The tenant condition is put in front, so its bind has to precede those of the match.
    if (!tenant.empty()) {
        where = "s.tenant_id = ? AND " + where;
        binds.emplace_back(tenant);
    }
    binds.insert(binds.end(), m.binds.begin(), m.binds.end());
    svc::SearchResult r;
    // DISTINCT because one account can match through several terms, for instance its number and a
    // listing code.
    if (auto n =
            q.tx.query_one("SELECT COUNT(DISTINCT s.account_id) FROM account_search_terms s WHERE " + where, binds))
        r.total = n->i64(0);
    if (r.total == 0) return r;
    CatalogCache cat(q.tx);
    const std::string columns = "a.id, a.number, a.game_id, a.account_type, a.server_id, a.status, a.tenant_id";
    const long long limit = static_cast<long long>(svc::kSearchItems);
    if (r.total <= kFewMatches) {
        // Few matches: all of them are ranked at once.
        std::vector<svc::Param> page{m.exact, m.exact_digits.empty() ? m.exact : m.exact_digits};
        page.insert(page.end(), binds.begin(), binds.end());
        page.emplace_back(limit);
        // MIN over the 0 and 1 flags puts an account among the exact matches as soon as one of its
        // terms is exact: searching 'a12', an account with both 'a12' and 'a123' gets 0 and one
        // with only 'a123' gets 1.
        for (
            const auto& row : q.tx.query(
                "SELECT " + columns +
                    ", m.term FROM (SELECT s.account_id, MIN(CASE WHEN s.term = ? OR (s.field = "
                    "'digits' AND s.term = ?) THEN 0 ELSE 1 END) AS exact, MIN(s.term) AS term FROM account_search_terms s"
                    " WHERE " +
                    where +
                    " GROUP BY s.account_id) m JOIN game_accounts a ON a.id = m.account_id"
                    " ORDER BY m.exact, a.updated_at DESC, a.id LIMIT ?",
                page))
            r.items.push_back(item(row, cat));
        return r;
    }
    // Many matches (a short prefix): the exact ones first, then the accounts in the order of the
    // updated_at index until enough match, instead of ranking every match.
    std::set<std::string> seen;
    // Shared by the queries below: an account found as an exact match is not listed again by the
    // later one. The size is tested before the insertion, so seen holds exactly the accounts that
    // were added.
    auto take = [&](const std::vector<Row>& rows) {
        for (const auto& row : rows)
            if (r.items.size() < svc::kSearchItems && seen.insert(row.str(0)).second) r.items.push_back(item(row, cat));
    };
    {
        std::string exact =
            "(s.term = ?" + std::string(m.exact_digits.empty() ? "" : " OR (s.field = 'digits' AND s.term = ?)") + ")";
        // The few accounts with the exact term are found first, then read and ordered.
        std::vector<svc::Param> p{m.exact};
        // The first bind is the selected text, which stands before the subquery in the statement;
        // it fills the matched-term column that account_item reads. The inner limit bounds how
        // many term rows are taken before the accounts are sorted.
        if (!tenant.empty()) p.emplace_back(tenant);
        p.emplace_back(m.exact);
        if (!m.exact_digits.empty()) p.emplace_back(m.exact_digits);
        p.emplace_back(limit * 10);
        p.emplace_back(limit);
        take(q.tx.query("SELECT " + columns +
                            ", CAST(? AS TEXT) FROM game_accounts a WHERE a.id IN (SELECT s.account_id FROM "
                            "account_search_terms s WHERE " +
                            std::string(tenant.empty() ? "" : "s.tenant_id = ? AND ") + exact +
                            " LIMIT ?) ORDER BY a.updated_at DESC, a.id LIMIT ?",
                        p));
    }
    if (r.items.size() < svc::kSearchItems) {
        std::vector<svc::Param> p = m.binds;
        if (!tenant.empty()) {
            // m.where occurs twice, in the selected term and in EXISTS, so its binds go in on both
            // sides of the tenant.
            p.emplace_back(tenant);
            p.insert(p.end(), m.binds.begin(), m.binds.end());
            // Twice the limit, because some rows may already have been taken as exact matches.
            // Were the limit 5, at most 4 would be present here, and 10 rows leave at least 6 new
            // ones if that many accounts match.
            p.emplace_back(limit * 2);
            take(q.tx.query("SELECT " + columns +
                                ", (SELECT MIN(s.term) FROM account_search_terms s WHERE s.account_id"
                                " = a.id AND " +
                                m.where +
                                ") FROM game_accounts a WHERE a.tenant_id = ? AND EXISTS (SELECT"
                                " 1 FROM account_search_terms s WHERE s.account_id = a.id AND " +
                                m.where +
                                ")"
                                " ORDER BY a.updated_at DESC, a.id LIMIT ?",
                            p));
        } else {
            // Across tenants no index orders by time: the matches come in the order of their terms.
            p.emplace_back(limit * 4);
            // This join gives a row per matching term, not per account, so an account may come up
            // several times; the wider limit leaves room for the repeats that take drops.
            take(q.tx.query("SELECT " + columns +
                                ", s.term FROM account_search_terms s JOIN game_accounts a ON a.id = "
                                "s.account_id WHERE " +
                                m.where + " ORDER BY s.term, s.account_id LIMIT ?",
                            p));
        }
    }
    return r;
}

// An unknown game gives an empty name, not an error.
std::string game_name(CatalogCache& cat, const std::string& id) {
    const json::object* g = cat.game(id);
    return g ? str_of(*g, "name") : std::string();
}

// "{number} · {game}", with what tells the account apart and its flow status.
svc::SearchItem account_item(const Row& r, CatalogCache& cat, const std::string& path) {
    // Columns are read by position: 0 to 6 follow the columns text in find_accounts and 7 is the
    // matched term. A change there has to be carried over here and to the callers that read the id
    // and tenant.
    const std::string number = r.str(1);
    std::string kind = cat.account_type_name(r.str(2), r.str(3));
    // The server path is the fallback for an account without a named type.
    if (kind.empty() && !r.str(4).empty()) kind = cat.server_path(r.str(4));
    const std::string status = r.str(5);
    std::string match = r.str(7);
    // Terms are stored lower-cased, so a match on the number is shown in its original spelling. A
    // term of digits only gives way to the number as well: '12' is shown as A00012.
    if (match == svc::normalise_search_text(number) || all_digits(match)) match = number;
    return {r.str(0),
            number + " · " + game_name(cat, r.str(2)),
            kind.empty() ? status : kind + " · " + status,
            path,
            match,
            "user-round"};
}

svc::SearchResult tenant_accounts(svc::SearchQuery& q) {
    return find_accounts(q, q.who.tenant_id, [](const Row& r, CatalogCache& cat) {
        return account_item(r, cat, "/accounts?accountId=" + svc::encode_query_value(r.str(0)));
    });
}

svc::SearchResult all_accounts(svc::SearchQuery& q) {
    // Remembers each tenant's name and code for the length of one search, so several accounts of a
    // tenant cost one lookup. A tenant that is not found is remembered too, as two empty strings.
    std::map<std::string, std::pair<std::string, std::string>> tenants;
    // The empty tenant tells find_accounts to search without a tenant condition.
    auto r = find_accounts(q, "", [&](const Row& row, CatalogCache& cat) {
        auto item = account_item(row, cat,
                                 "/platform-accounts?tenantId=" + svc::encode_query_value(row.str(6)) +
                                     "&number=" + svc::encode_query_value(row.str(1)));
        const std::string tenant = row.str(6);
        if (!tenants.count(tenant)) {
            auto t = q.tx.query_one("SELECT name, code FROM tenants WHERE id = ?", {tenant});
            tenants[tenant] = t ? std::pair{t->str(0), t->str(1)} : std::pair{std::string(), std::string()};
        }
        const auto& [name, code] = tenants[tenant];
        item.description = name + "（" + code + "）";
        return item;
    });
    return r;
}

}  // namespace

void register_search(svc::Area& a) {
    // The backfill runs last in both texts, since it needs the new table; rows written afterwards
    // are picked up by the triggers. It reads game_accounts and account_listings, so the schema's
    // first migration must have run before.
    a.migration("accounts-0008-search-terms", sqlite_schema() + kBackfill, pg_schema() + kBackfill);
    svc::register_search_group({"accounts", "账号", 10, "account.view", 2, tenant_accounts});
    // The search across tenants has its own permission, apart from the account.view that the
    // tenant's group asks for.
    svc::register_platform_search({"accounts", "platform.accounts.view", 2, all_accounts});
}

}  // namespace orv::accounts
