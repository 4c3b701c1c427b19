// Pictures exchanged with the login machines (`agent_blobs`): what a machine
// uploads (POST /agent/blobs, pictures of a result too large for one message)
// and what items name for it to fetch (GET /agent/pictures/{id}, only pictures
// named by an item leased to that device). Unclaimed uploads are deleted after
// an hour.
#pragma once

#include "core/db.hpp"

#include <optional>
#include <string>

namespace orv::platforms_area {

struct Blob {
    std::string id, owner, content_type, sha256;
    std::string data;  // the bytes
};

// Stores a picture for `owner` (e.g. one the service hands to a machine); its id.
std::string store_blob(svc::Tx& tx, const std::string& owner, const std::string& bytes, const std::string& content_type,
                       bool claimed = true);
std::optional<Blob> read_blob(svc::Tx& tx, const std::string& id);
// Keeps an uploaded picture (a result referring to it was stored).
void claim_blob(svc::Tx& tx, const std::string& id);

}  // namespace orv::platforms_area
