// Pure rules of the task engine.
#include "tasks/rules.hpp"

#include "tasks/engine.hpp"

#include <fmt/format.h>

namespace orv::tasks_area {

// The result indexes Counts::n directly. The bound 7 therefore has to match both the size of that
// array and kItemStatuses.
int item_status_index(std::string_view status) {
    for (int i = 0; i < 7; ++i)
        if (status == kItemStatuses[i]) return i;
    return -1;
}

// Throws for an unknown status, because it must return a reference to a real counter. The
// read-only at() returns 0 instead.
long long& Counts::operator[](std::string_view status) {
    int i = item_status_index(status);
    if (i < 0) throw std::invalid_argument("unknown item status");
    return n[static_cast<std::size_t>(i)];
}

long long Counts::at(std::string_view status) const {
    int i = item_status_index(status);
    return i < 0 ? 0 : n[static_cast<std::size_t>(i)];
}

long long Counts::total() const {
    long long t = 0;
    for (auto v : n) t += v;
    return t;
}

boost::json::object Counts::to_json() const {
    boost::json::object o;
    for (int i = 0; i < 7; ++i) o[kItemStatuses[i]] = n[static_cast<std::size_t>(i)];
    return o;
}

// Starts from zeros and takes over only numeric values under known statuses. Anything else, such
// as a missing key or a value that is no object, leaves zeros.
Counts Counts::from_json(const boost::json::value& v) {
    Counts c;
    if (!v.is_object()) return c;
    for (int i = 0; i < 7; ++i)
        if (auto* x = v.as_object().if_contains(kItemStatuses[i]); x && x->is_number())
            c.n[static_cast<std::size_t>(i)] = x->to_number<long long>();
    return c;
}

Counts Counts::parse(std::string_view text) {
    boost::system::error_code ec;
    auto v = boost::json::parse(text, ec);
    return ec ? Counts{} : from_json(v);
}

bool is_final_item_status(std::string_view s) { return s == "成功" || s == "失败" || s == "待人工" || s == "已取消"; }
bool is_final_task_status(std::string_view s) { return s == "成功" || s == "部分失败" || s == "失败" || s == "已取消"; }

bool is_task_type(std::string_view type) {
    for (auto* t : kTaskTypes)
        if (type == t) return true;
    return false;
}

std::string roll_up(const Counts& c) {
    long long queued = c.at("排队"), running = c.at("执行中"), waiting = c.at("等待平台"), ok = c.at("成功"),
              failed = c.at("失败"), manual = c.at("待人工"), cancelled = c.at("已取消");
    // Cancelled items are left out, so 3 成功 beside 2 已取消 gives live 3 and ok 3, which is 成功.
    long long live = queued + running + waiting + ok + failed + manual;
    // A task without any items counts as 成功, not as 已取消.
    if (live == 0) return cancelled > 0 ? "已取消" : "成功";
    // For example, 2 排队 and 1 成功 give 执行中, although no item is running at that moment.
    if (running > 0 || (queued > 0 && waiting + ok + failed + manual > 0)) return "执行中";
    if (queued > 0) return "排队";
    if (waiting > 0) return "等待平台";
    // Nothing is queued, running or waiting from here on, so live is ok + failed + manual. Items
    // that are all 待人工 therefore give 失败.
    if (ok == live) return "成功";
    if (ok == 0) return "失败";
    return "部分失败";
}

// Four digits are the minimum width: 12345 is written in full, not cut.
std::string task_code(std::string_view day, long long seq) {
    std::string d;
    for (char ch : day)
        if (ch != '-') d += ch;
    return fmt::format("T{}-{:04}", d, seq);
}

std::optional<long long> retry_delay_seconds(long long failures) {
    if (failures == 1) return 30;
    if (failures == 2) return 120;
    return std::nullopt;
}

// n = 4 gives 300 and n = 5 gives 600. Zero and negative values also give 600.
long long requery_delay_seconds(long long n) {
    static constexpr long long kSteps[] = {30, 60, 120, 300};
    if (n >= 1 && n <= 4) return kSteps[n - 1];
    return 600;
}

// "a:3,b:" yields a with version 3 and b without one. A trailing comma leaves an empty last part
// without a colon, which rejects the whole text.
std::optional<std::vector<KnownPair>> parse_known(std::string_view text) {
    std::vector<KnownPair> out;
    if (text.empty()) return out;
    std::size_t pos = 0;
    for (;;) {
        auto comma = text.find(',', pos);
        auto part = text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
        auto colon = part.find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        auto id = part.substr(0, colon), ver = part.substr(colon + 1);
        if (id.empty() || id.size() > 64) return std::nullopt;
        for (char ch : id)
            if (!((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_' ||
                  ch == '-'))
                return std::nullopt;
        // Any 18 digits fit into a long long, whose largest value has 19, so the std::stoll below
        // cannot overflow.
        if (ver.size() > 18) return std::nullopt;
        for (char ch : ver)
            if (ch < '0' || ch > '9') return std::nullopt;
        KnownPair p{std::string(id), std::nullopt};
        if (!ver.empty()) p.version = std::stoll(std::string(ver));
        out.push_back(std::move(p));
        // Tested after the push, so 200 pairs pass and the 201st rejects the text.
        if (out.size() > 200) return std::nullopt;
        if (comma == std::string_view::npos) break;
        pos = comma + 1;
    }
    return out;
}

}  // namespace orv::tasks_area
