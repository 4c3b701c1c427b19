/*
 * Moves pictures between the engine and the service: results go up as blobs, and pictures named by
 * an item come down. Both classes keep the service origin and device token they were built with,
 * so a new pairing needs new objects, which the session start makes. Failures are thrown as
 * runtime_error, with the connection error when the status is 0 and otherwise a message drawn from
 * the answer. The code is compiled only when the engine is part of the build.
 */
#include "core/service_files.hpp"

#if defined(ORV_AGENT_HAS_ENGINE)
#include "core/http.hpp"

#include <boost/json.hpp>

#include <stdexcept>

namespace orv::agent {

namespace {
class BlobUploader : public Uploader {
public:
    BlobUploader(std::string service, std::string token) : service_(std::move(service)), token_(std::move(token)) {}
    std::string upload(std::string_view bytes, std::string_view content_type) override {
        auto a = http_call("POST", service_ + "/api/v1/agent/blobs", std::string(bytes), std::string(content_type),
                           token_, std::chrono::seconds(120));
        boost::system::error_code ec;
        auto v = boost::json::parse(a.body, ec);
        // Success needs status 200 and a text blobId together. A 200 with anything else falls
        // through to the throw, so the engine is not handed an empty id.
        if (a.status == 200 && !ec && v.is_object())
            if (auto* id = v.as_object().if_contains("blobId"); id && id->is_string())
                return std::string(id->as_string());
        throw std::runtime_error(a.status == 0
                                     ? "图片上传失败：" + a.error
                                     : answer_message(a, "图片上传失败（HTTP " + std::to_string(a.status) + "）"));
    }

private:
    std::string service_, token_;
};

class PictureFetcher : public Fetcher {
public:
    PictureFetcher(std::string service, std::string token) : service_(std::move(service)), token_(std::move(token)) {}
    std::string fetch(std::string_view picture_id) override {
        // Keeps the permitted characters and then compares lengths: "ab/1" shrinks to "ab1", 3
        // against 4, and is refused rather than requested under another id. The cast is needed
        // because isalnum is undefined for negative char values.
        std::string id;
        for (char c : picture_id)  // ids are the service's own; anything else is not a path segment
            if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') id += c;
        if (id.empty() || id.size() != picture_id.size()) throw std::runtime_error("图片编号无效");
        auto a = http_call("GET", service_ + "/api/v1/agent/pictures/" + id, "", "", token_, std::chrono::seconds(120));
        // The body is moved out, which spares a copy of the whole picture.
        if (a.status == 200) return std::move(a.body);
        throw std::runtime_error(a.status == 0
                                     ? "图片下载失败：" + a.error
                                     : answer_message(a, "图片下载失败（HTTP " + std::to_string(a.status) + "）"));
    }

private:
    std::string service_, token_;
};
}  // namespace

std::shared_ptr<Uploader> make_blob_uploader(std::string service, std::string token) {
    return std::make_shared<BlobUploader>(std::move(service), std::move(token));
}

std::shared_ptr<Fetcher> make_picture_fetcher(std::string service, std::string token) {
    return std::make_shared<PictureFetcher>(std::move(service), std::move(token));
}

}  // namespace orv::agent
#endif
