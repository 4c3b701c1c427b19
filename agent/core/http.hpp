#pragma once
// Plain HTTP calls of the login machine to the service (pairing, unpairing,
// log upload), through libcurl with TLS verification.
#include <chrono>
#include <string>

namespace orv::agent {

struct HttpAnswer {
    int status = 0;  // 0: no answer
    std::string body;
    std::string error;  // transport error when status is 0
};

HttpAnswer http_call(const std::string& method, const std::string& url, const std::string& body = "",
                     const std::string& content_type = "", const std::string& bearer = "",
                     std::chrono::seconds timeout = std::chrono::seconds(20));

// A device token may travel to https addresses and to plain http on loopback only.
bool token_allowed(const std::string& url);

// The service's Chinese message of an error answer, else `fallback`.
std::string answer_message(const HttpAnswer& a, const std::string& fallback);

}  // namespace orv::agent
