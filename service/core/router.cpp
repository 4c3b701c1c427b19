// Routes and areas: the route table (literal segments win over parameters) and
// the registry the areas add themselves to.
#include "core/internal.hpp"

#include <boost/url.hpp>

namespace orv::svc {

namespace {
// Empty segments are dropped, so "/a//b/" and "a/b" both give a, b, and "/" gives none. With
// string_view output the segments point into path, which must outlive them.
template <class Out>
void split_path(std::string_view path, Out& out) {
    std::size_t pos = 0;
    while (pos <= path.size()) {
        auto slash = path.find('/', pos);
        auto seg = path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
        if (!seg.empty()) out.emplace_back(seg);
        if (slash == std::string_view::npos) break;
        pos = slash + 1;
    }
}

}  // namespace

// The entry keeps the pointer, so the spec must outlive the router.
void Router::add(RouteSpec* spec) {
    Entry e{spec, {}};
    split_path(spec->pattern, e.segments);
    entries.push_back(std::move(e));
}

RouteSpec* Router::match(const std::string& method, const std::string& path, std::map<std::string, std::string>& params,
                         bool& method_mismatch) const {
    std::vector<std::string_view> segs;
    split_path(path, segs);
    const Entry* best = nullptr;
    std::vector<bool> best_rank;
    method_mismatch = false;
    for (const auto& e : entries) {
        if (e.segments.size() != segs.size()) continue;
        std::vector<bool> rank;  // true = literal at this position
        bool ok = true;
        for (std::size_t i = 0; i < segs.size(); ++i) {
            const auto& p = e.segments[i];
            // "{}" is too short to name a parameter and is compared as a literal.
            bool param = p.size() > 2 && p.front() == '{' && p.back() == '}';
            if (!param && p != segs[i]) {
                ok = false;
                break;
            }
            rank.push_back(!param);
        }
        if (!ok) continue;
        // HEAD falls back on GET routes. A path that fits under another method only raises the
        // flag, and the search goes on.
        if (e.spec->method != method && !(method == "HEAD" && e.spec->method == "GET")) {
            method_mismatch = true;
            continue;
        }
        // Ranks compare from the left: for /a/b, the pattern /a/{id} ranks {true, false} and beats
        // /{x}/b with {false, true}. On equal ranks the route added first stays.
        if (!best || rank > best_rank) {
            best = &e;
            best_rank = rank;
        }
    }
    if (!best) return nullptr;
    params.clear();
    for (std::size_t i = 0; i < segs.size(); ++i) {
        const auto& p = best->segments[i];
        if (p.size() > 2 && p.front() == '{' && p.back() == '}') {
            // Decoding after the split keeps an encoded slash (%2F) inside its parameter.
            // Malformed escapes leave the raw segment.
            auto decoded = boost::urls::make_pct_string_view(segs[i]);
            params[p.substr(1, p.size() - 2)] = decoded ? decoded->decode() : std::string(segs[i]);
        }
    }
    // Another entry may have set the flag before this match was found.
    method_mismatch = false;
    return best->spec;
}

// ------------------------------------------------------------------ area registry

std::vector<std::pair<std::string, AreaFn>>& registered_areas() {
    // A function-local static exists from its first use, so registrars in other source files can
    // run during static initialisation in whatever order.
    static std::vector<std::pair<std::string, AreaFn>> v;
    return v;
}

AreaRegistrar::AreaRegistrar(const char* name, AreaFn fn) { registered_areas().emplace_back(name, fn); }

RouteRef Area::add(std::string method, std::string pattern, Handler h) {
    auto spec = std::make_unique<RouteSpec>();
    spec->method = std::move(method);
    spec->pattern = std::move(pattern);
    spec->handler = std::move(h);
    // Specs are held by pointer, so their addresses stay valid as routes_ grows.
    routes_.push_back(std::move(spec));
    return RouteRef(*routes_.back());
}

}  // namespace orv::svc
