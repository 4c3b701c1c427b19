// Pictures between the service and the platforms. Items name the pictures they need by
// id and hash ({"pictureId" | "blobId" | "id", "sha256"}, without "data"); the engine
// fetches each once (cached by hash in the data folder) when the adapter asks for it.
// Adapters answer pictures as {"contentType", "data" (Base64)}; a result too large for
// one frame carries them as {"blobId", "contentType", "sha256", "size"} instead, uploaded first.
#pragma once

#include "work/engine.hpp"

#include <boost/json.hpp>

#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>
#include <string>
#include <string_view>

namespace orv::agent {

std::string sha256_hex(std::string_view bytes);
// "image/png", "image/jpeg", "image/webp" by signature; empty for anything else.
std::string picture_type(std::string_view bytes);
// (id, sha256) of a picture reference; nullopt when the object is none.
std::optional<std::pair<std::string, std::string>> picture_ref(const boost::json::object& o);

class PictureCache {
public:
    PictureCache(std::filesystem::path dir, std::shared_ptr<Fetcher> fetcher);
    // The bytes of a picture, from the cache or fetched; throws with a Chinese message.
    std::string get(const std::string& id, const std::string& sha256);
    // Fills every picture reference in `params` (at any depth) with contentType and data;
    // throws like get().
    void resolve(boost::json::value& params);

private:
    static constexpr std::uintmax_t kMaxCacheBytes = 256u << 20;
    void prune();
    std::filesystem::path dir_;
    std::shared_ptr<Fetcher> fetcher_;
    std::mutex mutex_;
};

// Replaces every inline picture in `data` by an uploaded blob; throws with a Chinese message.
void upload_pictures(boost::json::value& data, Uploader& uploader);

}  // namespace orv::agent
