// Small text helpers of the platform layer (internal).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orv::platforms {

// The result is a view into the caller's buffer and must not outlive it.
inline std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// Changes ASCII letters only and ignores the locale, so the bytes of UTF-8 text stay as they are.
inline std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Empty pieces are kept: "a,,b" gives "a", "" and "b", and an empty input gives one empty piece.
// The pieces point into s.
inline std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        auto p = s.find(sep, start);
        out.push_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
        if (p == std::string_view::npos) break;
        start = p + 1;
    }
    return out;
}

inline bool iequals(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

}  // namespace orv::platforms
