// Pictures exchanged with the login machines.
#include "platforms/blobs.hpp"

#include "agents/channel.hpp"
#include "core/context.hpp"
#include "core/crypto.hpp"
#include "core/pictures.hpp"
#include "core/rows.hpp"
#include "platforms/platforms.hpp"

#include <orv/base64.hpp>

namespace orv::platforms_area {

namespace {

using svc::Ctx;
using svc::Reply;
using svc::Tx;

// The limit is on the raw bytes. The base64 text that store_blob writes is about a third longer,
// so 8 MiB takes roughly 10.7 MiB in the row.
constexpr std::size_t kMaxBlobBytes = 8u * 1024u * 1024u;

// The picture is stored unclaimed under the device's owner. Unless claim_blob is called for the
// returned id, the retention job deletes it after an hour.
Reply upload(Ctx& c) {
    auto device = agents::authenticate_device(c);
    auto body = c.raw_body();
    if (body.empty()) svc::bad_request("图片内容不能为空");
    if (body.size() > kMaxBlobBytes) throw svc::ApiError(413, "PAYLOAD_TOO_LARGE", "图片不能超过 8 MiB");
    auto info = svc::decode_picture(body);
    if (!info) svc::bad_request(std::string(svc::kPictureRefused), "PICTURE_INVALID");
    std::string bytes(body);
    // The stored type comes from the decoded picture, not from what the request declared.
    std::string type(svc::picture_mime(info->type));
    std::string id = store_blob(c.tx(), device.owner.key(), bytes, type, false);
    return json::object{{"blobId", id},
                        {"contentType", type},
                        {"sha256", svc::sha256_hex(bytes)},
                        {"size", static_cast<std::int64_t>(bytes.size())}};
}

// The id is searched as a quoted string inside the params text, so "a1" does not match an item
// that names "a12". like_escape keeps wildcard characters in the id literal.
Reply picture(Ctx& c) {
    auto device = agents::authenticate_device(c);
    const std::string& id = c.param("id");
    auto& tx = c.tx();
    // Only a picture that an item leased to this device names.
    auto named = tx.query_one(
        "SELECT id FROM platform_work WHERE state = 'leased' AND lease_holder = ? AND params LIKE ? ESCAPE '\\' "
        "LIMIT 1",
        {device.device_id, "%\"" + svc::like_escape(id) + "\"%"});
    // The lease and the owner must both fit. Either mismatch gets the same answer as a missing
    // picture, so a device can't tell which it was.
    auto blob = named ? read_blob(tx, id) : std::nullopt;
    if (!blob || blob->owner != device.owner.key()) svc::not_found("图片不存在或已过期");
    // Seven days. A long cache life suits these rows because claiming one changes its flag and
    // timestamp, not its bytes.
    c.set_header("Cache-Control", "private, max-age=604800, immutable");
    return Reply::bytes(std::move(blob->data), blob->content_type);
}

}  // namespace

std::string store_blob(Tx& tx, const std::string& owner, const std::string& bytes, const std::string& content_type,
                       bool claimed) {
    // size and sha256 describe the raw bytes; data holds their base64 form because the column is
    // TEXT.
    return svc::insert_row(tx, "agent_blobs",
                           {{"owner", owner},
                            {"content_type", content_type},
                            {"size", static_cast<long long>(bytes.size())},
                            {"sha256", svc::sha256_hex(bytes)},
                            {"data", orv::base64_encode(bytes)},
                            {"claimed", claimed}});
}

// Empty both for an unknown id and for data that is not valid base64.
std::optional<Blob> read_blob(Tx& tx, const std::string& id) {
    auto r = tx.query_one("SELECT id, owner, content_type, sha256, data FROM agent_blobs WHERE id = ?", {id});
    if (!r) return std::nullopt;
    auto bytes = orv::base64_decode(r->str(4));
    if (!bytes) return std::nullopt;
    return Blob{r->str(0), r->str(1), r->str(2), r->str(3), std::move(*bytes)};
}

void claim_blob(Tx& tx, const std::string& id) {
    tx.exec("UPDATE agent_blobs SET claimed = 1, updated_at = ? WHERE id = ?", {svc::now_iso(), id});
}

void register_blobs(svc::Area& a) {
    a.migration("platforms-0002-agent-blobs", R"SQL(
CREATE TABLE agent_blobs (
  id TEXT PRIMARY KEY,
  owner TEXT NOT NULL,
  content_type TEXT NOT NULL,
  size BIGINT NOT NULL,
  sha256 TEXT NOT NULL,
  data TEXT NOT NULL,
  claimed INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX agent_blobs_unclaimed ON agent_blobs (claimed, created_at)
)SQL");
    a.post("/agent/blobs", upload)
        .public_()
        .raw_body("image/png,image/jpeg,image/webp,application/octet-stream")
        .no_oplog("the login machine's own upload of a result's pictures");
    a.get("/agent/pictures/{id}", picture).public_();
    // With a run every ten minutes and a cutoff of one hour, an unclaimed picture normally lives
    // between 60 and 70 minutes. The index on (claimed, created_at) serves this query.
    a.job("platforms.blob-retention", std::chrono::seconds(600), [](svc::Database& db) {
        db.write([](Tx& tx) {
            tx.exec("DELETE FROM agent_blobs WHERE claimed = 0 AND created_at < ?",
                    {svc::iso_utc(svc::Clock::now() - std::chrono::hours(1))});
        });
    });
}

}  // namespace orv::platforms_area
