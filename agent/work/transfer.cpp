/*
 * Moves picture bytes between this machine and the service over HTTP with libcurl, sending the
 * device token only to origins that pass may_carry_token. Upload and fetch both test the stored
 * origin first, then give a full URL to perform, which makes one blocking request and returns
 * status and body as an Answer. A refused origin, a failed or timed-out connection and an
 * unaccepted status all leave as std::runtime_error; for a bad status, refusal picks the message
 * out of the response.
 */
#include "work/transfer.hpp"

#include <boost/json.hpp>
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <fmt/format.h>

#include <memory>
#include <stdexcept>

namespace orv::agent {
namespace {

std::string host_of(std::string_view origin) {
    auto scheme = origin.find("://");
    if (scheme == std::string_view::npos) return {};
    auto rest = origin.substr(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
    if (rest.starts_with("[")) return std::string(rest.substr(1, rest.find(']') - 1));
    return std::string(rest.substr(0, rest.find(':')));
}

std::string url_escape(std::string_view s) {
    std::string out;
    // Unsigned bytes keep isalnum within its valid range and give two hex digits for each byte of
    // UTF-8 text. A '/' becomes "%2F", so an id stays within one path segment.
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
            out.push_back(static_cast<char>(c));
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

struct Answer {
    long status = 0;
    std::string body, content_type;
};

// The service's refusal text, else a general one.
std::string refusal(const Answer& a) {
    boost::system::error_code ec;
    // The error_code overload does not throw on a body that isn't JSON, such as a proxy's HTML
    // page; that case falls through to the status text.
    auto v = boost::json::parse(a.body, ec);
    if (!ec && v.is_object())
        if (auto* m = v.get_object().if_contains("message"); m && m->is_string()) return std::string(m->get_string());
    return fmt::format("服务返回 HTTP {}", a.status);
}

}  // namespace

bool may_carry_token(std::string_view origin) {
    if (origin.starts_with("https://")) return true;
    if (!origin.starts_with("http://")) return false;
    auto host = host_of(origin);
    if (host == "localhost") return true;
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

ServiceTransfer::ServiceTransfer(std::string service, std::string device_token, std::chrono::milliseconds timeout)
    : service_(std::move(service)), token_(std::move(device_token)), timeout_(timeout) {
    while (!service_.empty() && service_.back() == '/') service_.pop_back();
}

namespace {

Answer perform(const std::string& url, const std::string& token, std::chrono::milliseconds timeout,
               const std::string* body, std::string_view content_type) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) throw std::runtime_error("无法连接服务");
    Answer a;
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, ("Authorization: Bearer " + token).c_str());
    if (body) headers = curl_slist_append(headers, fmt::format("Content-Type: {}", content_type).c_str());
    // libcurl keeps a pointer to this list rather than a copy, so the guard has to hold it until
    // the transfer is over, on the throwing paths too.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_guard(headers, curl_slist_free_all);
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    // A redirect comes back as a 3xx answer, which both callers reject; the token goes to no
    // address other than the one checked.
    curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    if (body) {
        curl_easy_setopt(curl.get(), CURLOPT_POST, 1L);
        // The body is not copied by libcurl and must outlive the request. The explicit size lets
        // it contain zero bytes, which would otherwise end it early.
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body->data());
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    }
    // The unary plus turns the lambda into a plain function pointer, which the variadic
    // curl_easy_setopt needs. Returning a count other than s * n would abort the transfer.
    curl_easy_setopt(
        curl.get(), CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* u) {
            static_cast<std::string*>(u)->append(p, s * n);
            return s * n;
        });
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &a.body);
    CURLcode rc = curl_easy_perform(curl.get());
    if (rc == CURLE_OPERATION_TIMEDOUT) throw std::runtime_error("服务响应超时");
    if (rc != CURLE_OK) throw std::runtime_error("无法连接服务");
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &a.status);
    return a;
}

}  // namespace

std::string ServiceTransfer::upload(std::string_view bytes, std::string_view content_type) {
    if (!may_carry_token(service_)) throw std::runtime_error("服务地址不安全，登录机不会发送凭据");
    std::string body(bytes);
    auto a = perform(service_ + "/api/v1/agent/blobs", token_, timeout_, &body, content_type);
    if (a.status < 200 || a.status >= 300) throw std::runtime_error(refusal(a));
    boost::system::error_code ec;
    auto v = boost::json::parse(a.body, ec);
    if (!ec && v.is_object())
        if (auto* id = v.get_object().if_contains("blobId"); id && id->is_string())
            return std::string(id->get_string());
    throw std::runtime_error("服务返回的内容无法识别");
}

std::string ServiceTransfer::fetch(std::string_view picture_id) {
    if (!may_carry_token(service_)) throw std::runtime_error("服务地址不安全，登录机不会发送凭据");
    auto a = perform(service_ + "/api/v1/agent/pictures/" + url_escape(picture_id), token_, timeout_, nullptr, {});
    if (a.status != 200) throw std::runtime_error(refusal(a));
    return std::move(a.body);
}

}  // namespace orv::agent
