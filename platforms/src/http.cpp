/*
 * Performs one blocking HTTP exchange with libcurl and reports transport failures in the returned
 * HttpResponse. http_perform sets up a fresh handle; while curl_easy_perform runs, libcurl calls
 * on_body, on_header and on_progress, which write into the local response or read the cancel flag.
 * That flag is atomic because another thread may set it during the transfer. The request must
 * outlive the call, since its body and flag are handed over by pointer.
 */
#include "http.hpp"

#include <mutex>

#include <curl/curl.h>

#include "text.hpp"

namespace orv::platforms {

namespace {

void global_init() {
    static std::once_flag once;
    // Global setup has to finish before handles are used, so the first caller runs it and
    // concurrent callers wait in call_once.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Answers larger than this are refused (a platform answer is never that big).
constexpr std::size_t kMaxAnswer = 64 * 1024 * 1024;

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
    auto* body = static_cast<std::string*>(user);
    // A return value other than the offered byte count gives CURLE_WRITE_ERROR, which http_perform
    // reports as the size message.
    if (body->size() + size * n > kMaxAnswer) return 0;  // aborts the transfer
    body->append(data, size * n);
    return size * n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
    auto* r = static_cast<HttpResponse*>(user);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
        r->headers.clear();  // a new answer (after 100 Continue)
        return size * n;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos)
        r->headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    return size * n;
}

// A nonzero result makes libcurl stop with CURLE_ABORTED_BY_CALLBACK.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* flag = static_cast<const std::atomic<bool>*>(user);
    return flag && flag->load() ? 1 : 0;
}

}  // namespace

std::string HttpResponse::header(std::string_view name) const {
    for (auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return {};
}

std::vector<std::string> HttpResponse::all(std::string_view name) const {
    std::vector<std::string> out;
    for (auto& [k, v] : headers)
        if (iequals(k, name)) out.push_back(v);
    return out;
}

HttpResponse http_perform(const HttpRequest& req) {
    global_init();
    HttpResponse r;
    auto started = std::chrono::steady_clock::now();
    CURL* curl = curl_easy_init();
    if (!curl) {
        r.error_kind = "network";
        r.error = "curl_easy_init";
        return r;
    }
    curl_slist* headers = nullptr;
    for (auto& [k, v] : req.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
    // A name with nothing after the colon removes libcurl's own Expect header, so a large body is
    // not held back for a 100 Continue.
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // Keeps libcurl from using signals for timeouts, which would disturb a threaded program.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // The empty string offers the encodings this libcurl supports and decodes them, so kMaxAnswer
    // counts decoded bytes.
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
    // Zero would mean "no timeout" to libcurl, hence the floor of 1 ms.
    long ms = static_cast<long>(std::max<std::int64_t>(1, req.timeout.count()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, ms);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, std::min(ms, 10000L));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    if (req.method == "GET") {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.method.c_str());
        if (req.method != "HEAD" && (req.method != "DELETE" || !req.body.empty())) {
            // libcurl does not copy this buffer. The explicit size lets a body contain NUL bytes.
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, req.body.data());
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
        }
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &r);
    if (req.cancelled) {
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, req.cancelled);
    }
    char error[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (rc == CURLE_OK) {
        r.status = static_cast<int>(status);
    } else {
        // libcurl does not fill the buffer for every error, so the generic text stands in when it
        // is empty.
        r.error = error[0] ? error : curl_easy_strerror(rc);
        if (rc == CURLE_OPERATION_TIMEDOUT)
            r.error_kind = "timeout";
        else if (rc == CURLE_ABORTED_BY_CALLBACK)
            r.error_kind = "cancelled";
        else if (rc == CURLE_WRITE_ERROR)
            r.error_kind = "network", r.error = "answer larger than 64 MiB";
        else
            r.error_kind = "network";
        r.status = static_cast<int>(status);  // headers may have arrived before the failure
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    r.duration_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    return r;
}

}  // namespace orv::platforms
