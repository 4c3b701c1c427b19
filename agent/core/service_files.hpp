#pragma once
// The engine's picture transport over the device routes of the service:
// POST /api/v1/agent/blobs (result pictures) and GET /api/v1/agent/pictures/{id}
// (pictures named by an item), both with the device token.
#include <memory>
#include <string>

#if defined(ORV_AGENT_HAS_ENGINE)
#include "work/engine.hpp"

namespace orv::agent {

std::shared_ptr<Uploader> make_blob_uploader(std::string service, std::string token);
std::shared_ptr<Fetcher> make_picture_fetcher(std::string service, std::string token);

}  // namespace orv::agent
#endif
