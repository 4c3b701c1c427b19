// Pictures from the phone: the desktop opens a short-lived upload link, a phone
// on the same network opens its public page and sends pictures, and the desktop
// polls for them and files them itself (the service never attaches a phone
// picture to an account).
//
// The link's token is 32 random bytes; only its SHA-256 is stored. Unknown,
// expired and closed tokens all answer 404, and an address that keeps trying
// unknown tokens is held off. The public calls never return a picture.
#include "accounts/routes.hpp"

#include "core/attempts.hpp"
#include "core/crypto.hpp"
#include "core/lan.hpp"
#include "core/util.hpp"

#include <orv/base64.hpp>

#include <boost/describe.hpp>
#include <fmt/format.h>

namespace orv::accounts {

namespace {

using svc::Ctx;
using svc::Reply;
using svc::Row;
using svc::Tx;

// Added once, to the creation time, to give `expires_at`. Neither uploads nor polls extend it, so
// a link opened at 10:00 ends at 10:30 however busy it is.
constexpr auto kLifetime = std::chrono::minutes(30);
constexpr long long kOpenLinksPerUser = 20;
constexpr long long kMaxPictures = 60;
constexpr long long kMaxTotalBytes = 150LL * 1024 * 1024;
// One poll hands over at most 8 pictures and about 24 MiB. The byte limit is measured on the
// stored base64 text, so it stands for roughly 18 MiB of picture, whereas `kMaxTotalBytes` counts
// decoded bytes.
constexpr std::size_t kPollPictures = 8;
constexpr std::size_t kPollBytes = 24u * 1024 * 1024;
// Public calls per address and minute; unknown tokens per address in ten minutes.
constexpr long long kCallsPerMinute = 120;
constexpr long long kUnknownTokens = 20;
constexpr auto kUnknownWindow = std::chrono::minutes(10);
constexpr const char* kBusy = "请求过于频繁，请稍后再试";
constexpr const char* kGone = "上传链接已失效";

// `received` is both the number of pictures taken and the `seq` of the latest one, and it does not
// fall when pictures are delivered or deleted. `delivered_upto` is the mark for polls without
// `after`. `bytes` sums the decoded sizes, not the length of `data`. Times are text and are
// compared as text, so all of them must come from the same fixed-width UTC format.
constexpr const char* kSchema = R"SQL(
CREATE TABLE phone_upload_sessions (
  id TEXT PRIMARY KEY,
  tenant_id TEXT NOT NULL,
  user_id TEXT NOT NULL,
  actor_id TEXT NOT NULL,
  token_hash TEXT NOT NULL,
  label TEXT NOT NULL,
  purpose TEXT NOT NULL,
  created_at TEXT NOT NULL,
  expires_at TEXT NOT NULL,
  closed_at TEXT,
  received BIGINT NOT NULL DEFAULT 0,
  delivered_upto BIGINT NOT NULL DEFAULT 0,
  bytes BIGINT NOT NULL DEFAULT 0
);
CREATE UNIQUE INDEX phone_upload_sessions_token ON phone_upload_sessions (token_hash);
CREATE INDEX phone_upload_sessions_user ON phone_upload_sessions (user_id, created_at);
CREATE INDEX phone_upload_sessions_expiry ON phone_upload_sessions (expires_at);
CREATE TABLE phone_upload_items (
  session_id TEXT NOT NULL,
  seq BIGINT NOT NULL,
  purpose TEXT NOT NULL,
  mime_type TEXT NOT NULL,
  byte_size BIGINT NOT NULL,
  data TEXT NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY (session_id, seq)
);
)SQL";

struct NewLink {
    std::string label, purpose;
    static svc::Rules body_rules() { return {{"label", {.label = "上传说明"}}, {"purpose", {.label = "截图用途"}}}; }
};
BOOST_DESCRIBE_STRUCT(NewLink, (), (label, purpose))

struct Picture {
    std::string data, mimeType, purpose;
    static svc::Rules body_rules() {
        return {{"data", {.label = "图片数据", .keep_spaces = true}},
                {"mimeType", {.label = "图片类型"}},
                {"purpose", {.label = "截图用途"}}};
    }
};
BOOST_DESCRIBE_STRUCT(Picture, (), (data, mimeType, purpose))

std::string token_hash(const std::string& token) { return svc::sha256_hex("phone-upload:" + token); }

Reply create_link(Ctx& ctx) {
    const std::string& tenant = ctx.tenant();
    const svc::Identity& who = ctx.identity();
    auto b = ctx.read<NewLink>();
    if (b.label.empty()) svc::bad_request("请填写上传说明");
    if (utf8_length(b.label) > 50) svc::bad_request("上传说明最多 50 个字");
    if (!is_user_slot_purpose(b.purpose)) svc::bad_request("不支持的截图用途");
    Tx& tx = ctx.tx();
    const auto now = svc::Clock::now();
    const std::string now_text = svc::iso_utc(now);
    // At most 20 open links per user: the oldest ones end.
    auto open = tx.query(
        "SELECT id FROM phone_upload_sessions WHERE user_id = ? AND closed_at IS NULL AND expires_at > ?"
        " ORDER BY created_at DESC, id DESC",
        {who.user_id, now_text});
    // The rows come newest first and the loop starts at index 19, so the 19 newest stay open and
    // the link inserted below makes 20. With 20 open links only the oldest is closed; with 19 or
    // fewer none is.
    for (std::size_t i = kOpenLinksPerUser - 1; i < open.size(); ++i)
        tx.exec("UPDATE phone_upload_sessions SET closed_at = ? WHERE id = ?", {now_text, open[i].str(0)});

    // The plain token leaves in this answer only. The row keeps just the hash, so a token the
    // desktop loses cannot be read back and a new link is needed.
    const std::string token = orv::base64url_encode(svc::random_bytes(32));
    const std::string id = svc::new_id();
    tx.exec(
        "INSERT INTO phone_upload_sessions (id, tenant_id, user_id, actor_id, token_hash, label, purpose, created_at,"
        " expires_at, received, delivered_upto, bytes) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 0, 0, 0)",
        {id, tenant, who.user_id, who.actor_id, token_hash(token), b.label, b.purpose, now_text,
         svc::iso_utc(now + kLifetime)});
    ctx.oplog(fmt::format("开启手机扫码上传（{}）", b.label));
    json::array hosts;
    for (auto& h : svc::lan_hosts()) hosts.emplace_back(h);
    return Reply::created(json::object{{"id", id}, {"token", token}, {"lanHosts", std::move(hosts)}});
}

// The caller's own open link (404 for anything else).
std::optional<Row> own_link(Tx& tx, Ctx& ctx, const std::string& id) {
    // Unknown, foreign, closed and expired links all give no row, so the caller cannot tell them
    // apart. `poll_link` reads the columns by position: 1 is `received`, 2 is `delivered_upto`.
    return tx.query_one(
        "SELECT id, received, delivered_upto FROM phone_upload_sessions WHERE id = ? AND tenant_id = ? AND user_id = ?"
        " AND closed_at IS NULL AND expires_at > ?",
        {id, ctx.tenant(), ctx.identity().user_id, svc::now_iso()});
}

// With `after` the desktop acknowledges what it has: pictures up to that number are deleted and
// the following ones sent, so repeating the same call returns the same pictures again. Without it
// the stored mark decides where to start and moves on, while the rows stay. Ten small pictures:
// `after=0` gives 1 to 8, `after=8` deletes those and gives 9 and 10.
Reply poll_link(Ctx& ctx) {
    const std::string id = ctx.param("id");
    std::optional<long long> after;
    if (auto a = ctx.query("after")) {
        try {
            std::size_t pos = 0;
            // `stoll` stops at the first character that is no digit, so "12ab" would read as 12;
            // comparing `pos` with the length refuses it. Empty and overflowing text throw by
            // themselves and end in the same 400.
            after = std::stoll(*a, &pos);
            if (pos != a->size() || *after < 0) throw std::invalid_argument("after");
        } catch (const std::exception&) {
            svc::bad_request("参数 after 无效");
        }
    }
    (void)ctx.tenant();
    (void)ctx.identity();
    // Delivery moves a mark (or drops what was acknowledged): a write even on GET.
    auto answer = ctx.db().write([&](Tx& tx) -> std::optional<json::object> {
        auto link = own_link(tx, ctx, id);
        if (!link) return std::nullopt;
        const long long from = after ? *after : link->i64(2);
        if (after) tx.exec("DELETE FROM phone_upload_items WHERE session_id = ? AND seq <= ?", {id, *after});
        json::array items;
        std::size_t bytes = 0;
        long long last = from;
        for (const auto& r : tx.query("SELECT seq, data, mime_type, purpose FROM phone_upload_items WHERE session_id = ?"
                                      " AND seq > ? ORDER BY seq LIMIT ?",
                                      {id, from, static_cast<long long>(kPollPictures)})) {
            const std::string data = r.str(1);
            // The first picture goes out whatever its size, or one above the limit would block
            // every later poll. The break comes before `last` is set, so a picture held back is
            // not marked as delivered. With texts of 10 MiB each, two go out and the third waits
            // for the next poll.
            if (!items.empty() && bytes + data.size() > kPollBytes) break;
            bytes += data.size();
            last = r.i64(0);
            items.push_back(json::object{
                {"seq", last}, {"data", data}, {"mimeType", r.str(2)}, {"purpose", r.str(3)}});
        }
        // An empty poll writes nothing, and the mark only moves forward. Polls with `after` leave
        // it alone, as the desktop keeps the position itself.
        if (!after && last > from)
            tx.exec("UPDATE phone_upload_sessions SET delivered_upto = ? WHERE id = ?", {last, id});
        // `received` counts since the link was opened, including pictures already delivered, so it
        // can be higher than the number of items here.
        return json::object{{"received", link->i64(1)}, {"items", std::move(items)}};
    });
    if (!answer) svc::not_found(kGone, "PHONE_UPLOAD_GONE");
    return *answer;
}

Reply close_link(Ctx& ctx) {
    const std::string id = ctx.param("id");
    Tx& tx = ctx.tx();
    // No check for closed or expired here: closing twice, or closing a link that is already swept,
    // answers 204 like the first time.
    auto own = tx.query_one("SELECT id FROM phone_upload_sessions WHERE id = ? AND tenant_id = ? AND user_id = ?",
                            {id, ctx.tenant(), ctx.identity().user_id});
    if (own) {
        // COALESCE keeps the first closing time when the call is repeated.
        tx.exec("UPDATE phone_upload_sessions SET closed_at = COALESCE(closed_at, ?) WHERE id = ?",
                {svc::now_iso(), id});
        // Pictures go at once, including those not yet polled, so the desktop must fetch what it
        // wants before it closes the link.
        tx.exec("DELETE FROM phone_upload_items WHERE session_id = ?", {id});
    }
    return Reply::no_content();
}

// Counts the public call of this address and finds the link of the token: its
// id, label and purpose, or nothing (the unknown token is counted too).
std::optional<Row> public_link(Ctx& ctx) {
    const std::string ip = ctx.ip();
    // Must go through the same `token_hash` as `create_link`, prefix included; a change on one
    // side would make every open link unknown.
    const std::string hash = token_hash(ctx.param("token"));
    enum class Outcome { busy, unknown, found };
    std::optional<Row> link;
    auto outcome = ctx.db().write([&](Tx& tx) {
        const std::string now = svc::now_iso();
        // Looked at before the token, so an address on hold gets the busy answer even for a valid
        // link, until the window ends. The key must equal the one counted below.
        auto held = tx.query_one("SELECT attempts, window_ends_at FROM attempt_counters WHERE key = ?",
                                 {"phone-upload-unknown:" + ip});
        if (held && held->i64(0) >= kUnknownTokens && held->str(1) > now) return Outcome::busy;
        // Reads and uploads share this counter. One page view and a full set of 60 pictures make
        // 61 calls, well within the 120 of a minute.
        if (!svc::reserve_attempt(tx, "phone-upload-calls:" + ip, kCallsPerMinute, std::chrono::minutes(1)))
            return Outcome::busy;
        link = tx.query_one(
            "SELECT id, label, purpose FROM phone_upload_sessions WHERE token_hash = ? AND closed_at IS NULL"
            " AND expires_at > ?",
            {hash, now});
        if (link) return Outcome::found;
        // The result is not needed: this call answers 404 either way, and the check at the top of
        // the transaction refuses later ones.
        svc::reserve_attempt(tx, "phone-upload-unknown:" + ip, kUnknownTokens,
                             std::chrono::duration_cast<std::chrono::seconds>(kUnknownWindow));
        return Outcome::unknown;
    });
    // Raised after the write has returned, not inside it, so that the error cannot take the
    // counted attempts back with it.
    if (outcome == Outcome::busy) svc::too_many(kBusy);
    if (outcome == Outcome::unknown) svc::not_found(kGone, "PHONE_UPLOAD_GONE");
    return link;
}

Reply public_read(Ctx& ctx) {
    auto link = public_link(ctx);
    return json::object{{"label", link->str(1)}, {"purpose", link->str(2)}};
}

Reply public_upload(Ctx& ctx) {
    // Comes before the body is read, so refused pictures count as calls too. The link is set here,
    // as each other outcome has already thrown.
    auto link = public_link(ctx);
    const std::string id = link->str(0);
    const auto [data, mime, purpose] = ctx.read<Picture>();
    // The purpose is the picture's own and need not equal that of the link.
    if (!is_user_slot_purpose(purpose)) svc::bad_request("不支持的截图用途");
    if (mime != "image/png" && mime != "image/jpeg" && mime != "image/webp")
        svc::bad_request("仅支持 PNG、JPEG 或 WebP 图片");
    // Bounds the text before it is decoded. Base64 takes 4 characters for 3 bytes; the 2 extra
    // groups cover rounding and padding. With a limit of 10 bytes this allows (3 + 2) * 4 = 20
    // characters, where 10 bytes need 16. As up to 15 bytes would fit, the exact size is checked
    // again after decoding.
    if (data.size() > (kMaxImageBytes / 3 + 2) * 4)
        throw svc::ApiError(413, "IMAGE_TOO_LARGE", "图片过大，请裁剪后再上传");
    auto bytes = orv::base64_decode(data);
    if (!bytes || bytes->empty()) svc::bad_request("图片数据无效");
    if (bytes->size() > kMaxImageBytes) throw svc::ApiError(413, "IMAGE_TOO_LARGE", "图片过大，请裁剪后再上传");
    if (!image_signature_matches(mime, *bytes)) svc::bad_request("图片内容与格式不符");

    // The count and the total are raised in one statement, so that concurrent
    // uploads take consecutive numbers and never pass the caps together.
    Tx& tx = ctx.tx();
    const long long size = static_cast<long long>(bytes->size());
    const std::string now = svc::now_iso();
    // The link is checked again because it may have been closed or have expired since
    // `public_link`, which ran in its own write. The returned `received` is this picture's number,
    // starting at 1.
    auto seq = tx.query_one(
        "UPDATE phone_upload_sessions SET received = received + 1, bytes = bytes + ? WHERE id = ? AND received < ?"
        " AND bytes + ? <= ? AND closed_at IS NULL AND expires_at > ? RETURNING received",
        {size, id, kMaxPictures, size, kMaxTotalBytes, now});
    if (!seq) {
        // The update does not say which condition failed. No open link means 404; a full count
        // comes next; what remains is the byte total, where a smaller picture may still fit.
        auto s = tx.query_one("SELECT received FROM phone_upload_sessions WHERE id = ? AND closed_at IS NULL"
                              " AND expires_at > ?",
                              {id, now});
        if (!s) svc::not_found(kGone, "PHONE_UPLOAD_GONE");
        if (s->i64(0) >= kMaxPictures)
            svc::conflict("本次最多上传 60 张图片，请在电脑上重新打开「手机扫码上传」", "PHONE_UPLOAD_FULL");
        svc::conflict("本次上传的图片总量已达上限", "PHONE_UPLOAD_FULL");
    }
    tx.exec(
        "INSERT INTO phone_upload_items (session_id, seq, purpose, mime_type, byte_size, data, created_at)"
        " VALUES (?, ?, ?, ?, ?, ?, ?)",
        {id, seq->i64(0), purpose, mime, size, data, now});
    return Reply::no_content();
}

// Ended links (closed or expired) and their pictures.
void sweep(svc::Database& db) {
    db.write([](Tx& tx) {
        const std::string now = svc::now_iso();
        // Pictures first, since they are found through the link rows. Both deletes use the same
        // `now`: with a later time in the second, a link expiring in between would lose its row
        // and leave its pictures behind.
        tx.exec(
            "DELETE FROM phone_upload_items WHERE session_id IN (SELECT id FROM phone_upload_sessions WHERE"
            " closed_at IS NOT NULL OR expires_at <= ?)",
            {now});
        tx.exec("DELETE FROM phone_upload_sessions WHERE closed_at IS NOT NULL OR expires_at <= ?", {now});
    });
}

}  // namespace

void register_phone_uploads(svc::Area& a) {
    a.migration("accounts-0007-phone-uploads", kSchema);
    a.post("/phone-uploads", create_link).perm("account.screenshots").tenant();
    a.get("/phone-uploads/{id}", poll_link).perm("account.screenshots").tenant();
    a.del("/phone-uploads/{id}", close_link)
        .perm("account.screenshots")
        .tenant()
        .no_oplog("ends the caller's own upload link; nothing of the business changes");
    a.get("/public/phone-uploads/{token}", public_read).public_().lan();
    a.post("/public/phone-uploads/{token}", public_upload)
        .public_()
        .lan()
        .no_oplog("a picture for the open dialog; the desktop files it through the screenshot calls");
    // The sweep only frees space. Lookups test `closed_at` and `expires_at` themselves, so an
    // ended link is refused even before the job has run.
    a.job("accounts.phone-upload-sweep", std::chrono::seconds(60), sweep);
}

}  // namespace orv::accounts
