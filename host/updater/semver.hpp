#pragma once
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv::updater {

// A semantic version (major.minor.patch[-pre][+build]).
struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre;    // pre-release identifiers
    std::vector<std::string> build;  // build metadata, ignored by precedence

    static std::optional<SemVer> parse(std::string_view text);
    std::string to_string() const;
};

// Precedence: build metadata does not count; a pre-release is lower than
// its release; identifiers compare numerically when both are numeric.
std::strong_ordering compare(const SemVer& a, const SemVer& b);
inline bool operator<(const SemVer& a, const SemVer& b) { return compare(a, b) < 0; }
inline bool operator>(const SemVer& a, const SemVer& b) { return compare(a, b) > 0; }

}  // namespace orv::updater
