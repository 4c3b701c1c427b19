/*
 * Removes cost figures from a JSON answer by walking it recursively and changing it in place.
 * Objects drop members by key, while arrays drop whole elements judged by their own marker, key or
 * id; both then descend into what is left.
 */
#include "statistics/cost.hpp"

#include "core/contract.gen.hpp"

#include <algorithm>
#include <array>

namespace orv::statistics {

namespace json = boost::json;

namespace {

constexpr std::array<std::string_view, 3> kRecoveryOrderKeys{"recoveryUnsettled", "recoveryPaid", "recoveryPayable"};

bool marked(const json::object& o) {
    // Only a boolean true counts; a marker that is false or of another type does not condemn the
    // element.
    auto it = o.find(kCostDimension);
    return it != o.end() && it->value().is_bool() && it->value().get_bool();
}

bool cost_element(const json::value& v) {
    if (!v.is_object()) return false;
    const auto& o = v.get_object();
    if (marked(o)) return true;
    for (const char* name : {"key", "id"})
        if (auto it = o.find(name); it != o.end() && it->value().is_string() && is_cost_key(it->value().get_string()))
            return true;
    return false;
}

}  // namespace

bool is_cost_key(std::string_view key) {
    return contract::contains(contract::kStatisticsCostFieldKeys, key) ||
           std::find(kRecoveryOrderKeys.begin(), kRecoveryOrderKeys.end(), key) != kRecoveryOrderKeys.end();
}

void strip_cost(json::value& v, bool has_cost) {
    if (v.is_object()) {
        // Rebuilt rather than erased in place, which would reorder the members.
        auto& o = v.get_object();
        // Sharing the storage of o lets the closing move assignment take the members over instead
        // of copying them.
        json::object kept(o.storage());
        kept.reserve(o.size());
        for (auto& kv : o) {
            if (kv.key() == kCostDimension || (!has_cost && is_cost_key(kv.key()))) continue;
            strip_cost(kv.value(), has_cost);
            kept.emplace(kv.key(), std::move(kv.value()));
        }
        o = std::move(kept);
    } else if (v.is_array()) {
        auto& a = v.get_array();
        // Elements are dropped before the descent, which deletes the marker that cost_element
        // looks for.
        if (!has_cost)
            for (auto it = a.begin(); it != a.end();) it = cost_element(*it) ? a.erase(it) : std::next(it);
        for (auto& e : a) strip_cost(e, has_cost);
    }
}

}  // namespace orv::statistics
