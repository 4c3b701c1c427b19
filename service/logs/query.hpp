// One list function for every log list: the list's declared filters
// (parameter -> columns and kind; anything else refused), instants in the one
// stored form, newest-first paging by keyset with page boundaries remembered
// per user, and live counting through the matching index.
#pragma once

#include "core/context.hpp"

#include <functional>
#include <string>
#include <vector>

namespace orv::logs {

namespace json = boost::json;
using svc::Ctx;
using svc::Param;
using svc::Reply;
using svc::Row;
using svc::Tx;

enum class FilterKind {
    equal,     // column = value (any of several columns when more are named)
    one_of,    // one of a fixed list of words, then equal
    at_least,  // a number >= 0; column >= value
    contains,  // LIKE '%value%' with %, _ and \ taken literally, over any of the columns
    from,      // created_at >= instant
    to,        // created_at <= instant
};

struct Filter {
    std::string param;
    std::string label;  // for "{label}的取值无效"
    FilterKind kind = FilterKind::equal;
    std::vector<std::string> columns;
    std::vector<std::string> words;  // one_of: the allowed values
};

struct ListSpec {
    std::string name;   // the list, for the remembered boundaries
    std::string table;  // newest first by (created_at, id)
    std::string fixed;  // a condition every row meets ("" for none), e.g. "kind = ?"
    std::vector<Param> fixed_params;
    std::vector<Filter> filters;
};

// The request's filters, checked and normalised.
struct ListQuery {
    std::vector<std::pair<std::string, std::string>> values;  // parameter -> normalised value, in declared order
    std::string where;                                        // conditions joined by AND ("1 = 1" when none)
    std::vector<Param> params;
    svc::Paging paging;
    std::string key;  // list, filters and page size: the boundaries' key
    // The normalised value of a parameter ("" when not given).
    std::string value(std::string_view param) const;
};

// Reads and checks the filters (400 INVALID_FILTER with the Chinese message) and the paging (page >= 1,
// pageSize 1..100).
ListQuery read_query(Ctx& c, const ListSpec& spec);

// One page of rows, newest first. `select` lists the columns (it must not name created_at or id
// last: they are appended to find the boundary). The page's boundary is remembered for the caller.
std::vector<Row> read_page(Ctx& c, const ListSpec& spec, const ListQuery& q, const std::string& select);

// COUNT(*) over the filtered rows.
long long count_rows(Tx& tx, const ListSpec& spec, const ListQuery& q);

// The same count restricted to created_at in [from, to) (either may be "" for open), for the
// operation log's live edges.
long long count_rows_between(Tx& tx, const ListSpec& spec, const ListQuery& q, const std::string& from,
                             const std::string& to_excl);

// The parsed instant in the stored form, or nullopt.
std::optional<std::string> normalise_instant(std::string_view s);

}  // namespace orv::logs
