// The built interface served from --ui, with a history fallback to index.html.
#include "core/internal.hpp"

#include <boost/url.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace orv::svc {

namespace fs = std::filesystem;

namespace {

// Answers GET and HEAD requests with files from the configured interface folder. serve_static
// decodes the path, resolves it against the folder, and serves the file if it lies inside and can
// be read. Otherwise it serves index.html from the folder's root, so a client-side route still
// loads the application; 404 is left for a missing folder setting, another method or an unreadable
// index.html. The file served picks the content type, while the decoded request path also takes
// part in picking the caching headers.
std::string mime_for(const fs::path& p) {
    static const std::map<std::string, std::string> m = {{".html", "text/html; charset=utf-8"},
                                                         {".js", "text/javascript; charset=utf-8"},
                                                         {".mjs", "text/javascript; charset=utf-8"},
                                                         {".css", "text/css; charset=utf-8"},
                                                         {".json", "application/json"},
                                                         {".svg", "image/svg+xml"},
                                                         {".png", "image/png"},
                                                         {".jpg", "image/jpeg"},
                                                         {".jpeg", "image/jpeg"},
                                                         {".gif", "image/gif"},
                                                         {".webp", "image/webp"},
                                                         {".ico", "image/x-icon"},
                                                         {".woff", "font/woff"},
                                                         {".woff2", "font/woff2"},
                                                         {".ttf", "font/ttf"},
                                                         {".txt", "text/plain; charset=utf-8"},
                                                         {".map", "application/json"},
                                                         {".wasm", "application/wasm"},
                                                         {".webmanifest", "application/manifest+json"}};
    // The lookup is case-sensitive: "a.PNG" gets application/octet-stream, and nosniff then keeps
    // the browser from guessing a type.
    auto it = m.find(p.extension().string());
    return it == m.end() ? "application/octet-stream" : it->second;
}

// Leaves `out` untouched when the file cannot be opened. An empty file counts as success with an
// empty body.
bool read_file(const fs::path& p, std::string& out) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    return true;
}

}  // namespace

HttpResponse serve_static(const HttpRequest& req, const std::string& path, const std::string& request_id) {
    const auto& ui = app().cfg.ui_dir;
    if (ui.empty() || (req.method() != http::verb::get && req.method() != http::verb::head))
        return error_response(req, 404, "NOT_FOUND", "请求的页面不存在", request_id);
    // Decoding comes before the folder check, so "%2e%2e" is judged as "..".
    std::string decoded = boost::urls::pct_string_view(path).decode();
    fs::path root = fs::weakly_canonical(fs::path(ui));
    // relative_path() drops the leading slash; joining an absolute path would replace root
    // altogether. Canonicalising resolves ".." and symbolic links before the comparison.
    fs::path target = fs::weakly_canonical(root / fs::path(decoded).relative_path());
    // stay inside the folder
    auto rel = target.lexically_relative(root);
    // Compares the whole first component: "../x" is outside, a file named "..x" is not.
    bool inside = !rel.empty() && *rel.begin() != "..";
    std::string body;
    fs::path served;
    std::error_code ec;
    if (inside && fs::is_regular_file(target, ec) && read_file(target, body)) {
        served = target;
    } else if (read_file(root / "index.html", body)) {
        served = root / "index.html";  // history fallback
    } else {
        return error_response(req, 404, "NOT_FOUND", "请求的页面不存在", request_id);
    }
    HttpResponse res{http::status::ok, req.version()};
    res.set(http::field::content_type, mime_for(served));
    res.set("X-Request-Id", request_id);
    res.set("X-Content-Type-Options", "nosniff");
    // The upload prefix is tested first because such a path may be served index.html, which would
    // otherwise get no-cache. index.html comes before /assets/ so that the fallback for a missing
    // asset is not cached as immutable for a year.
    if (decoded.rfind("/m/upload/", 0) == 0) {
        // The phone page: its address carries the upload token.
        res.set(http::field::cache_control, "no-store");
        res.set("Referrer-Policy", "no-referrer");
    } else if (served.filename() == "index.html")
        res.set(http::field::cache_control, "no-cache");
    else if (decoded.rfind("/assets/", 0) == 0)
        res.set(http::field::cache_control, "public, max-age=31536000, immutable");
    else
        res.set(http::field::cache_control, "no-cache");
    if (req.method() == http::verb::head) {
        // HEAD announces the size GET would send but carries no body; prepare_payload would
        // announce 0 here.
        res.content_length(body.size());
    } else {
        res.body() = std::move(body);
        res.prepare_payload();
    }
    return res;
}

}  // namespace orv::svc
