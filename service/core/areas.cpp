// Order of the areas: migrations follow what each area builds on.
#include "core/internal.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

namespace orv::svc {

// Orders the areas so that each comes after the areas it builds on. An area named core goes
// straight to the output; the others are held by name, each with the set of names it still waits
// for, until that set is empty. Both maps are sorted, so ties are settled by name.
std::vector<std::unique_ptr<Area>> order_areas(std::vector<std::unique_ptr<Area>> areas) {
    std::map<std::string, std::unique_ptr<Area>> by_name;
    std::vector<std::unique_ptr<Area>> out;
    for (auto& a : areas) {
        if (a->name() == "core")
            out.push_back(std::move(a));
        else
            by_name[a->name()] = std::move(a);
    }
    std::map<std::string, std::set<std::string>> waits;  // area -> areas it still waits for
    for (auto& [name, a] : by_name) {
        auto& w = waits[name];
        for (const auto& dep : a->builds_on()) {
            if (dep == "core") continue;
            if (!by_name.count(dep))
                throw std::runtime_error(fmt::format("area {} builds on unknown area {}", name, dep));
            w.insert(dep);
        }
    }
    // If b builds on a, a goes out first and leaves b's set, so b is ready next. A round with
    // nothing ready means a cycle.
    while (!waits.empty()) {
        auto ready = std::find_if(waits.begin(), waits.end(), [](auto& e) { return e.second.empty(); });
        if (ready == waits.end())
            throw std::runtime_error(
                fmt::format("areas build on each other in a cycle ({} ...)", waits.begin()->first));
        std::string name = ready->first;
        waits.erase(ready);
        for (auto& [other, w] : waits) w.erase(name);
        out.push_back(std::move(by_name[name]));
    }
    return out;
}

}  // namespace orv::svc
