/*
 * Turns version text into a SemVer and back, and ranks two of them. Parsing peels the text from
 * the right: build metadata after the first '+', then the pre-release after the first '-', then
 * exactly three numbers. Unfit text gives nullopt, not an exception. The ranking leans on what
 * parsing guarantees: numeric pre-release identifiers have no leading zeros.
 */
#include "updater/semver.hpp"

#include <charconv>

namespace orv::updater {
namespace {

bool is_numeric(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

bool is_ident_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

std::optional<std::uint64_t> parse_number(std::string_view s) {
    // Zero itself is allowed but a leading zero is not: "0" gives 0, "01" gives nullopt. A number
    // too large for 64 bits passes this test and is refused by the from_chars result below.
    if (!is_numeric(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<std::vector<std::string>> parse_idents(std::string_view s, bool pre) {
    std::vector<std::string> out;
    while (true) {
        auto dot = s.find('.');
        auto part = s.substr(0, dot);
        // Catches "", "a..b" and a trailing dot, since "a." leaves an empty rest for the next
        // round.
        if (part.empty()) return std::nullopt;
        for (char c : part)
            if (!is_ident_char(c)) return std::nullopt;
        if (pre && is_numeric(part) && part.size() > 1 && part[0] == '0') return std::nullopt;
        out.emplace_back(part);
        if (dot == std::string_view::npos) break;
        s.remove_prefix(dot + 1);
    }
    return out;
}

std::string join(const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) {
        if (!out.empty()) out += '.';
        out += s;
    }
    return out;
}

}  // namespace

std::optional<SemVer> SemVer::parse(std::string_view text) {
    SemVer v;
    // The '+' must be cut first because build identifiers may contain '-': "1.2.3-a-b+c-d" yields
    // build c-d, then pre-release a-b.
    auto plus = text.find('+');
    if (plus != std::string_view::npos) {
        auto b = parse_idents(text.substr(plus + 1), false);
        if (!b) return std::nullopt;
        v.build = std::move(*b);
        text = text.substr(0, plus);
    }
    auto dash = text.find('-');
    if (dash != std::string_view::npos) {
        auto p = parse_idents(text.substr(dash + 1), true);
        if (!p) return std::nullopt;
        v.pre = std::move(*p);
        text = text.substr(0, dash);
    }
    std::uint64_t* fields[3] = {&v.major, &v.minor, &v.patch};
    for (int i = 0; i < 3; ++i) {
        auto dot = text.find('.');
        if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
        auto n = parse_number(text.substr(0, dot));
        if (!n) return std::nullopt;
        *fields[i] = *n;
        if (i < 2) text.remove_prefix(dot + 1);
    }
    return v;
}

std::string SemVer::to_string() const {
    std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (!pre.empty()) s += "-" + join(pre);
    if (!build.empty()) s += "+" + join(build);
    return s;
}

std::strong_ordering compare(const SemVer& a, const SemVer& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    if (a.pre.empty() || b.pre.empty()) {
        // The release ranks above any of its pre-releases.
        if (a.pre.empty() && b.pre.empty()) return std::strong_ordering::equal;
        return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    }
    for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
        const auto& x = a.pre[i];
        const auto& y = b.pre[i];
        bool xn = is_numeric(x), yn = is_numeric(y);
        if (xn && yn) {
            // Without leading zeros the longer number is the larger, so 9 ranks below 10 with no
            // conversion that could overflow.
            if (x.size() != y.size()) return x.size() <=> y.size();
            if (auto c = x <=> y; c != 0) return c;
        } else if (xn != yn) {
            return xn ? std::strong_ordering::less : std::strong_ordering::greater;
        } else if (auto c = x.compare(y) <=> 0; c != 0) {
            return c;
        }
    }
    // When the shared identifiers are equal the longer list wins: alpha ranks below alpha.1.
    return a.pre.size() <=> b.pre.size();
}

}  // namespace orv::updater
