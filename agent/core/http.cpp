/*
 * Makes one blocking HTTP request per call with a fresh curl handle and returns status, body or
 * transport error in an HttpAnswer. token_allowed() decides, before any connection, whether a
 * bearer token may go to the address. answer_message() picks a readable text out of an answer.
 */
#include "core/http.hpp"

#include <boost/json.hpp>
#include <boost/url.hpp>
#include <curl/curl.h>

#include <mutex>

namespace orv::agent {

namespace {
// curl treats any return value other than the size it passed as a write error and aborts the
// transfer.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}
}  // namespace

HttpAnswer http_call(const std::string& method, const std::string& url, const std::string& body,
                     const std::string& content_type, const std::string& bearer, std::chrono::seconds timeout) {
    // Global initialisation has to happen once, even when the first calls come from several
    // threads.
    static std::once_flag init;
    std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    HttpAnswer a;
    if (!bearer.empty() && !token_allowed(url)) {
        a.error = "服务地址必须使用 https";
        return a;
    }
    CURL* c = curl_easy_init();
    if (!c) {
        a.error = "curl";
        return a;
    }
    curl_slist* headers = nullptr;
    if (!content_type.empty()) headers = curl_slist_append(headers, ("Content-Type: " + content_type).c_str());
    if (!bearer.empty()) headers = curl_slist_append(headers, ("Authorization: Bearer " + bearer).c_str());
    headers = curl_slist_append(headers, "Accept: application/json");
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    // curl keeps only the pointer, which is fine as `body` outlives the transfer. The explicit
    // size lets the body contain zero bytes.
    if (method != "GET") {
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(timeout.count()));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 10L);
    // Keeps curl from using signals for timeouts, which do not mix with threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // A redirect comes back as its 3xx status. The token check covered only the address given, so
    // the request must not move on to another.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_USERAGENT, "orv-agent");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &a.body);
    CURLcode rc = curl_easy_perform(c);
    // An HTTP error such as 404 is still CURLE_OK and is reported through `status`.
    if (rc == CURLE_OK) {
        long status = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        a.status = static_cast<int>(status);
    } else {
        a.error = curl_easy_strerror(rc);
    }
    // Freed only after the transfer, because the handle refers to the list rather than copying it.
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
    return a;
}

bool token_allowed(const std::string& url) {
    auto u = boost::urls::parse_uri(url);
    if (!u) return false;
    std::string scheme(u->scheme());
    if (scheme == "https" || scheme == "wss") return true;
    if (scheme != "http" && scheme != "ws") return false;
    std::string host(u->host());
    if (host == "localhost" || host == "[::1]" || host == "::1") return true;
    if (u->host_type() == boost::urls::host_type::ipv4) return host.rfind("127.", 0) == 0;
    if (u->host_type() == boost::urls::host_type::ipv6) return u->host_ipv6_address().is_loopback();
    return false;
}

// A body that is not JSON, or a missing or empty message, gives `fallback`.
std::string answer_message(const HttpAnswer& a, const std::string& fallback) {
    boost::system::error_code ec;
    auto v = boost::json::parse(a.body, ec);
    if (!ec && v.is_object())
        if (auto* m = v.as_object().if_contains("message"); m && m->is_string() && !m->as_string().empty())
            return std::string(m->as_string());
    return fallback;
}

}  // namespace orv::agent
