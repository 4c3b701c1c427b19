#pragma once
// Pairing with the user's own sign-in (POST /api/v1/agent/pair, encrypted like
// the workbench's sign-in) and unpairing (POST /api/v1/agent/unpair).
#include "core/device.hpp"

#include <boost/json.hpp>

#include <optional>
#include <string>

namespace orv::agent {

struct PairRequest {
    std::string service;  // origin, no trailing slash
    std::string username, password, device_name, os, version;
    std::optional<boost::json::object> workspace;  // {kind, tenantId}
};

struct PairOutcome {
    enum class Kind { Paired, Choose, Refused } kind = Kind::Refused;
    Device device;               // Paired
    boost::json::array choices;  // Choose: [{kind, tenantId, tenantName}]
    std::string message;         // Refused: the service's message, or the connection failure
};

PairOutcome pair(const PairRequest& request);

// Revokes the token on the service; empty string on success (or when the
// token was already invalid), else the reason.
std::string unpair(const Device& device);

}  // namespace orv::agent
