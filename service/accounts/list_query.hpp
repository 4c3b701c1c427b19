// The inventory list query: turns the filter map of GET /game-accounts (and of
// the export and the by-tag batch scope) into one parameterised WHERE clause
// over `game_accounts a`, plus the allow-listed ORDER BY and paging.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace orv::accounts {

using Bind = std::variant<std::string, long long, double>;

struct AttributeFilterDef {
    std::string value_type;  // string number boolean option option_list datetime image
};

struct ListContext {
    std::string tenant_id;
    bool has_cost = false;
    std::int64_t today = 0;        // business day (days since 1970, UTC+8)
    std::int64_t now_seconds = 0;  // Unix seconds
    // Attribute definitions of the game named by `gameId` (empty without one).
    std::map<std::string, AttributeFilterDef> attributes;
};

struct ListQuery {
    std::string where;  // without the WHERE keyword
    std::vector<Bind> binds;
    std::string order_by;  // without ORDER BY
    int page = 1;          // set by the caller from the request's paging
    int page_size = 20;
};

struct ListQueryError {
    std::string message;  // "筛选条件无效"
};

using Params = std::map<std::string, std::string>;

// Builds the query; a malformed number or date gives an error.
std::variant<ListQuery, ListQueryError> build_list_query(const Params& params, const ListContext& ctx);

// "In stock": not void, not sold, recovery not returned (SQL over alias a).
inline constexpr const char* kInStockSql =
    "(a.account_status <> '作废号' AND a.status <> '已售出' AND COALESCE(a.recovery_status, '') <> '已退还')";
// "Effective stock" of the totals: not void and not sold.
inline constexpr const char* kEffectiveStockSql = "(a.account_status <> '作废号' AND a.status <> '已售出')";
// The list category of an account.
inline constexpr const char* kCategorySql =
    "CASE WHEN a.account_status IN ('问题号', '作废号') THEN a.account_status ELSE a.status END";

}  // namespace orv::accounts
