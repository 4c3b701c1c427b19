/*
 * Decides whether a command may be called from a given window and origin, and with which scope.
 * from_json turns the resolved table into grants per command and a list of scopes, to which the
 * grants refer by position. check then looks the command up, denials first, and joins the scopes
 * of the matching allow grants. JSON of the wrong shape throws, while a refusal is the plain
 * result nullopt.
 */
#include "lib/acl.hpp"

#include <stdexcept>

namespace orv::host {

bool glob_match(std::string_view pattern, std::string_view text) {
    std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            // Remembers where the star stands and where its run starts; the run begins empty.
            star = p++;
            mark = t;
        } else if (star != std::string_view::npos) {
            // On a mismatch the last star takes one character more and matching resumes behind it.
            // With "a*c" and "abcc" the star grows from "" to "b" and then to "bc" before the end
            // fits.
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

namespace {

bool grant_matches(const Grant& g, std::string_view window, OriginKind origin) {
    return g.origin == origin && glob_match(g.window, window);
}

std::map<std::string, std::vector<Grant>, std::less<>> read_grants(const boost::json::value* v) {
    std::map<std::string, std::vector<Grant>, std::less<>> out;
    // An absent table means no entries, so without "allowed" every command is refused.
    if (!v) return out;
    for (const auto& [cmd, list] : v->as_object()) {
        auto& grants = out[std::string(cmd)];
        for (const auto& item : list.as_array()) {
            const auto& o = item.as_object();
            Grant g;
            std::string_view origin = o.at("origin").as_string();
            if (origin == "local")
                g.origin = OriginKind::Local;
            else if (origin == "remote")
                g.origin = OriginKind::Remote;
            else
                throw std::runtime_error("unknown origin kind in capability table");
            g.window = std::string(o.at("window").as_string());
            if (auto s = o.if_contains("scope"); s && !s->is_null())
                g.scope = static_cast<int>(s->to_number<std::int64_t>());
            grants.push_back(std::move(g));
        }
    }
    return out;
}

}  // namespace

std::optional<CommandScope> Acl::check(std::string_view command, std::string_view window, OriginKind origin) const {
    // One matching denial refuses the command whatever the allowed table says, so this has to come
    // first.
    if (auto d = denied.find(command); d != denied.end())
        for (const Grant& g : d->second)
            if (grant_matches(g, window, origin)) return std::nullopt;
    auto a = allowed.find(command);
    if (a == allowed.end()) return std::nullopt;
    std::optional<CommandScope> result;
    for (const Grant& g : a->second) {
        if (!grant_matches(g, window, origin)) continue;
        // Set on the first match even if the grant has no scope: an empty scope means allowed
        // without entries, which callers must tell apart from nullopt.
        if (!result) result.emplace();
        if (g.scope && *g.scope >= 0 && static_cast<std::size_t>(*g.scope) < scopes.size()) {
            const CommandScope& s = scopes[static_cast<std::size_t>(*g.scope)];
            result->allow.insert(result->allow.end(), s.allow.begin(), s.allow.end());
            result->deny.insert(result->deny.end(), s.deny.begin(), s.deny.end());
        }
    }
    return result;
}

Acl Acl::from_json(const boost::json::value& resolved) {
    const auto& o = resolved.as_object();
    Acl acl;
    acl.allowed = read_grants(o.if_contains("allowed"));
    acl.denied = read_grants(o.if_contains("denied"));
    if (auto s = o.if_contains("scopes"))
        for (const auto& item : s->as_array()) {
            CommandScope scope;
            for (const auto& v : item.at("allow").as_array()) scope.allow.push_back(v);
            for (const auto& v : item.at("deny").as_array()) scope.deny.push_back(v);
            acl.scopes.push_back(std::move(scope));
        }
    return acl;
}

}  // namespace orv::host
