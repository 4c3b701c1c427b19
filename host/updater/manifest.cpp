/*
 * Turns the release JSON into a checked Manifest, picks one platform's package from it and fills
 * in endpoint addresses. parse_manifest checks everything up front, so the manifest it returns has
 * a version that parses and package entries with http(s) addresses. It fills either platforms or
 * package, never both, and choose_package relies on that when it reads package without a test. Bad
 * input ends in a ManifestError whose text names the field where one is known.
 */
#include "updater/manifest.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace orv::updater {
namespace json = boost::json;

// The more specific key comes first: "windows-x86_64-nsis" is tried before "windows-x86_64". The
// error text in choose_package counts on exactly two keys.
std::vector<std::string> Platform::keys() const {
    return {target + "-" + arch + "-" + bundle_type, target + "-" + arch};
}

Platform Platform::windows_nsis() { return {"windows", "x86_64", "nsis"}; }
Platform Platform::linux_binary() { return {"linux", "x86_64", "bin"}; }

Platform Platform::current() {
#ifdef _WIN32
    return windows_nsis();
#else
    return linux_binary();
#endif
}

namespace {

std::string value_text(const json::value& v) { return json::serialize(v); }

// A missing key and a JSON null both count as absent. A value of another type is an error, so a
// numeric version does not fall through to the next field.
std::optional<std::string> optional_text(const json::object& o, std::string_view key) {
    auto it = o.find(key);
    if (it == o.end() || it->value().is_null()) return std::nullopt;
    if (!it->value().is_string())
        throw ManifestError("invalid value for `" + std::string(key) + "`: expected a text, found " +
                            value_text(it->value()));
    return std::string(it->value().get_string());
}

// The prefix in "where" names the platform entry in error texts and is empty for the top-level
// fields. The signature only has to be a string here; its content is not looked at.
PackageRef package_ref(const json::object& o, const std::string& where) {
    PackageRef p;
    for (auto [key, out] : {std::pair{"url", &p.url}, std::pair{"signature", &p.signature}}) {
        auto it = o.find(key);
        if (it == o.end() || !it->value().is_string())
            throw ManifestError(where + "missing or invalid field `" + key + "`");
        *out = std::string(it->value().get_string());
    }
    if (!p.url.starts_with("https://") && !p.url.starts_with("http://"))
        throw ManifestError(where + "invalid value for `url`: not an http(s) address: " + p.url);
    return p;
}

// Reads exactly n decimal digits at pos. On false, out may be unset or half filled, so callers use
// it only after true.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

}  // namespace

std::optional<std::string> rfc3339_problem(std::string_view s) {
    int year, month, day, hour, minute, second;
    // Each length test stands before the index it protects. "2024-1" stops at the month, because
    // two digits from position 5 would need seven characters.
    if (!digits(s, 0, 4, year) || s.size() < 5 || s[4] != '-' || !digits(s, 5, 2, month) || s.size() < 8 ||
        s[7] != '-' || !digits(s, 8, 2, day))
        return "expected a date of the form YYYY-MM-DD at the start";
    if (month < 1 || month > 12) return "month out of range";
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // 2024 and 2000 are leap years and 1900 is not, so 2024-02-29 passes while 1900-02-29 is out
    // of range.
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    int max_day = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
    if (day < 1 || day > max_day) return "day out of range";
    if (s.size() < 11 || (s[10] != 'T' && s[10] != 't' && s[10] != ' ')) return "expected 'T' between date and time";
    if (!digits(s, 11, 2, hour) || s.size() < 14 || s[13] != ':' || !digits(s, 14, 2, minute) || s.size() < 17 ||
        s[16] != ':' || !digits(s, 17, 2, second))
        return "expected a time of the form HH:MM:SS";
    if (hour > 23) return "hour out of range";
    if (minute > 59) return "minute out of range";
    // 60 is allowed because RFC 3339 permits leap seconds.
    if (second > 60) return "second out of range";
    // "2024-02-29T12:30:00" is 19 characters long, so an optional fraction or the offset starts
    // here.
    std::size_t pos = 19;
    if (pos < s.size() && s[pos] == '.') {
        std::size_t start = ++pos;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
        if (pos == start) return "expected digits after the decimal point";
    }
    if (pos >= s.size()) return "missing time-zone offset";
    if (s[pos] == 'Z' || s[pos] == 'z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        int oh, om;
        if (!digits(s, pos + 1, 2, oh) || s.size() < pos + 4 || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om))
            return "expected a time-zone offset of the form +HH:MM";
        if (oh > 23 || om > 59) return "time-zone offset out of range";
        // An offset such as "+02:00" takes six characters including its sign; whatever follows it
        // is reported as trailing text.
        pos += 6;
    } else {
        return "missing time-zone offset";
    }
    if (pos != s.size()) return "unexpected trailing characters";
    return std::nullopt;
}

Manifest parse_manifest(std::string_view body) {
    if (body.size() > kMaxManifestBytes) throw ManifestError("the release JSON is too large");
    boost::system::error_code ec;
    json::value raw = json::parse(body, ec);
    if (ec) throw ManifestError("the release JSON could not be parsed: " + ec.message());
    if (!raw.is_object()) throw ManifestError("the release JSON must be an object");
    const json::object& o = raw.get_object();

    Manifest m;
    auto version = optional_text(o, "version");
    // The "name" field stands in only when "version" is absent or null.
    if (!version) version = optional_text(o, "name");
    if (!version) throw ManifestError("missing field `version`");
    std::string_view v = *version;
    while (!v.empty() && v.front() == 'v') v.remove_prefix(1);
    auto semver = SemVer::parse(v);
    if (!semver) throw ManifestError("invalid value for `version`: not a semantic version: " + *version);
    // The version is stored without its leading "v" characters, so "v1.4.0" becomes "1.4.0". The
    // error above quotes the text as it was received.
    m.version = std::string(v);
    m.semver = std::move(*semver);

    m.notes = optional_text(o, "notes");
    m.pub_date = optional_text(o, "pub_date");
    if (m.pub_date) {
        if (auto problem = rfc3339_problem(*m.pub_date))
            throw ManifestError("invalid value for `pub_date`: " + *problem);
    }

    auto pit = o.find("platforms");
    if (pit != o.end() && !pit->value().is_null()) {
        if (!pit->value().is_object()) throw ManifestError("invalid value for `platforms`: expected an object");
        std::vector<std::pair<std::string, PackageRef>> list;
        // Every entry is checked, also those for other platforms, so one malformed entry rejects
        // the whole manifest.
        for (const auto& [key, entry] : pit->value().get_object()) {
            std::string where = "invalid value for `platforms." + std::string(key) + "`: ";
            if (!entry.is_object()) throw ManifestError(where + "expected an object");
            list.emplace_back(std::string(key), package_ref(entry.get_object(), where));
        }
        m.platforms = std::move(list);
    } else {
        m.package = package_ref(o, "");
    }
    // The move comes last because o and the iterators refer into raw.
    m.raw = std::move(raw);
    return m;
}

PackageRef choose_package(const Manifest& m, const Platform& platform, const std::optional<std::string>& target) {
    if (!m.platforms) return *m.package;
    auto find = [&](const std::string& key) -> const PackageRef* {
        for (const auto& [k, p] : *m.platforms)
            if (k == key) return &p;
        return nullptr;
    };
    // An explicit target is matched exactly and has no fallback to the platform's own keys.
    if (target) {
        if (auto p = find(*target)) return *p;
        throw ManifestError("The platform `" + *target + "` was not found in the response `platforms` object");
    }
    auto keys = platform.keys();
    for (const auto& key : keys)
        if (auto p = find(key)) return *p;
    throw ManifestError("None of the fallback platforms `" + keys[0] + "` or `" + keys[1] +
                        "` were found in the response `platforms` object");
}

std::string expand_endpoint(std::string url, const Platform& platform, std::string_view current_version) {
    const std::pair<std::string_view, std::string_view> vars[] = {
        {"current_version", current_version},
        {"target", platform.target},
        {"arch", platform.arch},
        {"bundle_type", platform.bundle_type},
    };
    auto replace_all = [&](const std::string& from, std::string_view to) {
        // The search goes on behind the inserted text, so a value that contains the placeholder
        // cannot make the loop endless. Values go in as they are, without percent-encoding:
        // "/{{target}}/{{current_version}}" becomes "/linux/1.2.3".
        for (std::size_t pos = url.find(from); pos != std::string::npos; pos = url.find(from, pos + to.size()))
            url.replace(pos, from.size(), to);
    };
    for (const auto& [name, value] : vars) {
        replace_all("{{" + std::string(name) + "}}", value);
        replace_all("%7B%7B" + std::string(name) + "%7D%7D", value);
        replace_all("%7b%7b" + std::string(name) + "%7d%7d", value);
    }
    return url;
}

}  // namespace orv::updater
