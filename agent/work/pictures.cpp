/*
 * Moves pictures between JSON values, a disk cache and the service. On the way in,
 * PictureCache::resolve() walks the parameters, recognises references with picture_ref() and puts
 * in the bytes that get() reads from the cache or fetches. On the way out, upload_pictures() walks
 * a result and swaps inline Base64 for blob ids. Both change the value in place, so an exception
 * halfway leaves the pictures handled before it already replaced.
 */
#include "work/pictures.hpp"

#include "orv/base64.hpp"

#include <openssl/evp.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <vector>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace orv::agent {

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 15]);
    }
    return out;
}

// The length is checked before each comparison, so short or empty input simply gives an empty
// type. A WebP file has "RIFF" at offset 0 and "WEBP" at offset 8, with a size field between them
// that is not looked at.
std::string picture_type(std::string_view b) {
    if (b.size() >= 8 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return "image/png";
    if (b.size() >= 3 && b.substr(0, 3) == "\xff\xd8\xff") return "image/jpeg";
    if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return "image/webp";
    return {};
}

namespace {

// Lower case only, because get() compares the text with the output of sha256_hex(), which writes
// lower-case digits.
bool is_hex_digest(std::string_view s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace

PictureCache::PictureCache(std::filesystem::path dir, std::shared_ptr<Fetcher> fetcher)
    : dir_(std::move(dir)), fetcher_(std::move(fetcher)) {
    prune();
}

// Pictures unused for a week go, and the newest stay within the size cap.
void PictureCache::prune() {
    namespace fs = std::filesystem;
    // File errors go into ec and are not thrown, so a cache folder that does not exist yet just
    // gives an empty list.
    std::error_code ec;
    std::vector<std::pair<fs::file_time_type, fs::path>> files;
    for (auto& e : fs::directory_iterator(dir_, ec)) {
        if (!e.is_regular_file(ec)) continue;
        files.emplace_back(e.last_write_time(ec), e.path());
    }
    // Newest first, so the running total below reaches the cap at the older files. With 200, 100
    // and 10 MiB in that order and a cap of 256 MiB, the first stays; the totals 300 and 310
    // remove the other two.
    std::sort(files.begin(), files.end(), [](auto& a, auto& b) { return a.first > b.first; });
    auto week_ago = fs::file_time_type::clock::now() - std::chrono::hours(24 * 7);
    std::uintmax_t total = 0;
    for (auto& [when, path] : files) {
        total += fs::file_size(path, ec);
        // A ".part" file is a download whose rename never happened; get() does not read such
        // names, so it would only take up space.
        if (when < week_ago || total > kMaxCacheBytes || path.extension() == ".part") fs::remove(path, ec);
    }
}

std::string PictureCache::get(const std::string& id, const std::string& sha256) {
    // The hash becomes the file name below, so it has to be a plain digest before any path is
    // built from it.
    if (!is_hex_digest(sha256)) throw std::runtime_error("图片校验值无效");
    auto file = dir_ / sha256;
    {
        std::lock_guard lock(mutex_);
        std::ifstream in(file, std::ios::binary);
        if (in) {
            std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            // The content is hashed again on every read. A cut-off or damaged file therefore
            // counts as missing and is downloaded anew.
            if (sha256_hex(bytes) == sha256) {
                std::error_code ec;
                // Marks the picture as just used, since prune() goes by the modification time.
                std::filesystem::last_write_time(file, std::filesystem::file_time_type::clock::now(), ec);
                return bytes;
            }
        }
    }
    if (!fetcher_) throw std::runtime_error("登录机无法下载图片");
    std::string bytes;
    try {
        // The mutex is not held during the download, so a slow one does not block other pictures.
        // Two threads that miss the same picture may both fetch it.
        bytes = fetcher_->fetch(id);
    } catch (const std::exception& e) {
        throw std::runtime_error(fmt::format("图片下载失败：{}", e.what()));
    }
    if (sha256_hex(bytes) != sha256) throw std::runtime_error("下载的图片与校验值不一致");
    std::lock_guard lock(mutex_);
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    // Written under another name and then renamed, so the final name does not appear before
    // writing has ended. Caching is optional here: if the rename fails, the caller still gets the
    // bytes.
    auto tmp = file;
    tmp += ".part";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    std::filesystem::rename(tmp, file, ec);
    return bytes;
}

std::optional<std::pair<std::string, std::string>> picture_ref(const boost::json::object& o) {
    auto* sha = o.if_contains("sha256");
    // An object that already has "data" is no reference, so a second resolve() leaves filled
    // pictures alone.
    if (!sha || !sha->is_string() || o.contains("data")) return std::nullopt;
    for (auto* key : {"pictureId", "blobId", "id"}) {
        auto* id = o.if_contains(key);
        // The first key holding a string or an integer wins; a key with another type is passed
        // over and the next one is tried.
        if (!id) continue;
        if (id->is_string()) return std::pair(std::string(id->get_string()), std::string(sha->get_string()));
        if (id->is_int64()) return std::pair(std::to_string(id->get_int64()), std::string(sha->get_string()));
    }
    return std::nullopt;
}

void PictureCache::resolve(boost::json::value& v) {
    if (auto* o = v.if_object()) {
        if (auto ref = picture_ref(*o)) {
            std::string bytes = get(ref->first, ref->second);
            (*o)["contentType"] = picture_type(bytes);
            (*o)["data"] = orv::base64_encode(bytes);
            return;
        }
        for (auto& [k, child] : *o) resolve(child);
    } else if (auto* a = v.if_array()) {
        for (auto& e : *a) resolve(e);
    }
}

void upload_pictures(boost::json::value& v, Uploader& uploader) {
    if (auto* o = v.if_object()) {
        auto* b64 = o->if_contains("data");
        auto* type = o->if_contains("contentType");
        if (b64 && b64->is_string() && type && type->is_string() && type->get_string().starts_with("image/")) {
            auto decoded = orv::base64_decode(b64->get_string());
            if (!decoded) throw std::runtime_error("平台返回的图片无法解码");
            std::string bytes = std::move(*decoded);
            std::string id;
            try {
                id = uploader.upload(bytes, type->get_string());
            } catch (const std::exception& e) {
                throw std::runtime_error(fmt::format("图片上传失败：{}", e.what()));
            }
            // b64 and type point into this object, so the upload and decoding had to be finished
            // before the erase.
            o->erase("data");
            (*o)["blobId"] = id;
            (*o)["sha256"] = sha256_hex(bytes);
            (*o)["size"] = static_cast<std::int64_t>(bytes.size());
            return;
        }
        for (auto& [k, child] : *o) upload_pictures(child, uploader);
    } else if (auto* a = v.if_array()) {
        for (auto& e : *a) upload_pictures(e, uploader);
    }
}

}  // namespace orv::agent
