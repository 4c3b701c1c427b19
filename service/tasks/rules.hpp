// Pure rules of the task engine: the task status roll-up over item counts,
// the task code, retry back-off and the change feed's `known` parameter.
#pragma once

#include <boost/json.hpp>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv::tasks_area {

// Item counts by status, in the order of kItemStatuses.
struct Counts {
    std::array<long long, 7> n{};
    long long& operator[](std::string_view status);
    long long at(std::string_view status) const;
    long long total() const;
    boost::json::object to_json() const;
    static Counts from_json(const boost::json::value& v);
    static Counts parse(std::string_view text);
};

// Index of an item status in kItemStatuses, -1 when unknown.
int item_status_index(std::string_view status);
bool is_final_item_status(std::string_view status);  // 成功, 失败, 待人工, 已取消
bool is_final_task_status(std::string_view status);  // 成功, 部分失败, 失败, 已取消
bool is_task_type(std::string_view type);

// The status of a task (or sub-task) from its items' counts:
// 1. every item cancelled: 已取消; 2. any running, or queued beside items that left the
// queue (cancelled ones apart): 执行中; 3. all remaining queued: 排队; 4. any waiting for
// the platform: 等待平台; 5. all final: 成功 when every item not cancelled succeeded, 失败
// when none did, else 部分失败 (待人工 counts as not succeeded).
std::string roll_up(const Counts& c);

// "T" + business day yyyyMMdd + "-" + four digits: "T20261217-0001".
std::string task_code(std::string_view business_day /* YYYY-MM-DD */, long long seq);

// Seconds until the next attempt after the n-th transient failure (1-based): 30, 120;
// nullopt when no retry is left.
std::optional<long long> retry_delay_seconds(long long failures);
// Seconds until the n-th re-query (1-based) of an item waiting for the platform:
// 30, 60, 120, 300, then 600.
long long requery_delay_seconds(long long n);

// One "id:version" pair of the change feed's `known` (version empty when unknown).
struct KnownPair {
    std::string id;
    std::optional<long long> version;
};
// Parses "id:version,id:version"; nullopt for more than 200 pairs or a malformed one
// (id [A-Za-z0-9_-]{1,64}, version digits or empty). An empty text is no pairs.
std::optional<std::vector<KnownPair>> parse_known(std::string_view text);

}  // namespace orv::tasks_area
