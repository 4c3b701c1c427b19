#pragma once
#include <boost/json/value.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "updater/semver.hpp"

namespace orv::updater {

struct ManifestError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// What a build of the program runs on: the parts of the platform keys and
// of the endpoint variables.
struct Platform {
    std::string target;       // "windows", "linux"
    std::string arch;         // "x86_64"
    std::string bundle_type;  // the kind of package the program was installed from

    // Keys looked up in "platforms", in order.
    std::vector<std::string> keys() const;
    static Platform windows_nsis();
    static Platform linux_binary();
    static Platform current();
};

struct PackageRef {
    std::string url;
    std::string signature;
};

struct Manifest {
    std::string version;  // without leading "v"
    SemVer semver;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::optional<std::vector<std::pair<std::string, PackageRef>>> platforms;
    std::optional<PackageRef> package;  // top-level url + signature
    boost::json::value raw;
};

// Largest manifest body that is read at all.
inline constexpr std::size_t kMaxManifestBytes = 1 << 20;

// Parses and checks an update manifest. Throws ManifestError.
Manifest parse_manifest(std::string_view body);

// Checks an RFC 3339 date-time; returns the reason it is not one, or nullopt.
std::optional<std::string> rfc3339_problem(std::string_view text);

// The package for this platform: the first existing platform key, or
// `target` alone when given; top-level url/signature without "platforms".
PackageRef choose_package(const Manifest& m, const Platform& platform, const std::optional<std::string>& target);

// Replaces {{current_version}}, {{target}}, {{arch}}, {{bundle_type}} and
// their percent-encoded forms in an endpoint address.
std::string expand_endpoint(std::string url, const Platform& platform, std::string_view current_version);

}  // namespace orv::updater
