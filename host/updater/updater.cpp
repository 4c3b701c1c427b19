/*
 * Finds a release to offer and fetches its package. check_for_update walks the endpoints until one
 * manifest parses, compares its version with the running one and fills an Update. download_update
 * takes that Update, reports progress to the event sink and returns the bytes only after
 * verify_package has accepted them. Failures travel as exceptions, while nullopt means there is
 * nothing to offer. Nothing is kept here between calls, so the caller holds the Update from check
 * to download.
 */
#include "updater/updater.hpp"

#include <boost/json.hpp>

#include "updater/minisign.hpp"

#ifndef ORV_UPDATER_COMPONENT_VERSION
#define ORV_UPDATER_COMPONENT_VERSION "0.0.0"
#endif

namespace orv::updater {
namespace json = boost::json;

namespace {

SemVer running_version(const Settings& s) {
    auto v = SemVer::parse(s.current_version);
    if (!v) throw UpdaterError("the running version is not a semantic version: " + s.current_version);
    return *v;
}

// Defaults for Accept and User-Agent are added only when the caller has not set them, so a
// caller's value replaces ours instead of being sent beside it.
HttpRequest make_request(const std::string& url, const RequestOptions& o, const char* accept, std::size_t max_body) {
    HttpRequest r;
    r.url = url;
    if (!has_header(o.headers, "Accept")) r.headers.emplace_back("Accept", accept);
    if (!has_header(o.headers, "User-Agent")) r.headers.emplace_back("User-Agent", user_agent());
    r.headers.insert(r.headers.end(), o.headers.begin(), o.headers.end());
    r.timeout = o.timeout;
    r.proxy = o.proxy;
    r.max_body = max_body;
    return r;
}

}  // namespace

std::string user_agent() { return std::string("orv-updater/") + ORV_UPDATER_COMPONENT_VERSION; }

void validate_settings(const Settings& s) {
    for (const auto& e : s.endpoints)
        if (!e.starts_with("https://")) throw UpdaterError(kInsecureEndpoint);
    running_version(s);
}

json::object Update::to_json(std::uint64_t rid) const {
    json::object o;
    o["rid"] = rid;
    o["currentVersion"] = current_version;
    o["version"] = version;
    o["date"] = date ? json::value(*date) : json::value(nullptr);
    o["body"] = body ? json::value(*body) : json::value(nullptr);
    o["rawJson"] = raw_json;
    return o;
}

std::optional<Update> check_for_update(const Settings& settings, HttpClient& http, const CheckOptions& options) {
    if (settings.endpoints.empty()) throw UpdaterError(kNoEndpoints);
    const SemVer current = running_version(settings);

    // Keeps the text of the latest exception, thrown only if no endpoint yields a manifest. A
    // plain bad status leaves it alone: a timeout followed by a 404 reports the timeout, while two
    // 404s report kNoValidRelease.
    std::optional<std::string> last_error;
    std::optional<Manifest> manifest;
    for (const auto& endpoint : settings.endpoints) {
        auto url = expand_endpoint(endpoint, settings.platform, settings.current_version);
        HttpResponse response;
        try {
            response = http.get(make_request(url, options, "application/json", kMaxManifestBytes), nullptr);
        } catch (const std::exception& e) {
            last_error = e.what();
            continue;
        }
        // 204 is a full answer, "no update": it ends the walk without asking the remaining
        // endpoints.
        if (response.status == 204) return std::nullopt;
        if (response.status < 200 || response.status >= 300) continue;
        try {
            manifest = parse_manifest(response.body);
            break;
        } catch (const std::exception& e) {
            last_error = e.what();
        }
    }
    if (!manifest) throw UpdaterError(last_error.value_or(kNoValidRelease));

    const auto order = compare(manifest->semver, current);
    // With 1.4.0 running, a manifest for 1.3.0 gives a negative order: nothing by default, an
    // offer with allow_downgrades. An equal version is never offered. The package is chosen only
    // after this test.
    if (settings.allow_downgrades ? order == 0 : order <= 0) return std::nullopt;

    Update u;
    u.package = choose_package(*manifest, settings.platform, options.target);
    u.current_version = settings.current_version;
    u.version = manifest->version;
    u.date = manifest->pub_date;
    u.body = manifest->notes;
    u.raw_json = std::move(manifest->raw);
    return u;
}

namespace {

struct ProgressListener : BodyListener {
    // Held by reference, so the sink must outlive the listener; download_update keeps both alive
    // for the whole request.
    const EventSink& events;
    explicit ProgressListener(const EventSink& e) : events(e) {}
    void started(std::optional<std::uint64_t> length) override {
        json::object data;
        data["contentLength"] = length ? json::value(*length) : json::value(nullptr);
        events(json::object{{"event", "Started"}, {"data", std::move(data)}});
    }
    void chunk(std::size_t length) override {
        events(json::object{{"event", "Progress"}, {"data", json::object{{"chunkLength", length}}}});
    }
};

}  // namespace

std::string download_update(const Settings& settings, HttpClient& http, const Update& update,
                            const RequestOptions& options, const EventSink& events) {
    ProgressListener listener(events);
    auto response = http.get(
        make_request(update.package.url, options, "application/octet-stream", settings.max_package_bytes), &listener);
    if (response.status < 200 || response.status >= 300)
        throw UpdaterError("Download request failed with status: " + status_text(response.status));
    // Finished means the transfer is complete, not that the package was accepted: verification
    // follows and can still throw.
    events(json::object{{"event", "Finished"}});
    verify_package(settings, update, response.body);
    // A member is not moved implicitly on return; without std::move the whole package would be
    // copied.
    return std::move(response.body);
}

void verify_package(const Settings& settings, const Update& update, std::string_view bytes) {
    // The signature check comes first because it yields the trusted comment, which is then
    // compared with the version the manifest announced.
    auto trusted = verify_minisign(bytes, settings.pubkey, update.package.signature);
    check_signed_version(trusted, update.version, settings.require_signed_version);
}

}  // namespace orv::updater
