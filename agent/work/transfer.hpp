// Pictures to and from the service over HTTP with the device token: the Uploader and
// Fetcher the program hands the engine.
#pragma once

#include "work/engine.hpp"

#include <chrono>
#include <string>
#include <string_view>

namespace orv::agent {

class ServiceTransfer : public Uploader, public Fetcher {
public:
    // `service` is the service origin ("https://host:port"); the token is only ever sent
    // over https, or over http to a loopback address.
    ServiceTransfer(std::string service, std::string device_token,
                    std::chrono::milliseconds timeout = std::chrono::seconds(60));
    std::string upload(std::string_view bytes, std::string_view content_type) override;  // POST /api/v1/agent/blobs
    std::string fetch(std::string_view picture_id) override;  // GET /api/v1/agent/pictures/{id}

private:
    std::string service_, token_;
    std::chrono::milliseconds timeout_;
};

// True for https, and for http to 127.0.0.0/8, ::1 or localhost.
bool may_carry_token(std::string_view origin);

}  // namespace orv::agent
