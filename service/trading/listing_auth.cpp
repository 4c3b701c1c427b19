// Authorisation of a listing by QR code (螃蟹 verification, 盼之 "授权上号") and
// the re-check of a publication whose result did not come in time. The
// platform is called here and now through the store's login; scan-state reads
// are limited to one per listing every 2 s, shared by concurrent polls.
#include "core/picture.hpp"
#include "core/crypto.hpp"
#include "core/pictures.hpp"
#include "platforms/direct.hpp"
#include "platforms/logins.hpp"
#include "stores/stores.hpp"
#include "tasks/engine.hpp"
#include "trading/distrib.hpp"
#include "trading/trading.hpp"

#include <orv/base64.hpp>

#include <fmt/format.h>
#include <qrencode.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace orv::trading {

namespace {

namespace pa = orv::platforms_area;
namespace tasks = orv::tasks_area;

// A missing key, a value that is not a string and a non-object all give "", so {"status": 3} reads
// like no status. Callers can test for emptiness alone.
std::string text_of(const json::value& v, std::string_view k) {
    if (!v.is_object()) return {};
    auto* x = v.as_object().if_contains(k);
    if (!x || !x->is_string()) return {};
    return std::string(x->as_string());
}

// A QR picture of `text` as PNG bytes.
std::string qr_png(const std::string& text) {
    // Version 0 lets libqrencode pick the smallest symbol that fits. It returns null when the text
    // cannot be encoded, which becomes an empty result here. The unique_ptr frees the symbol on
    // every path.
    std::unique_ptr<QRcode, void (*)(QRcode*)> qr(QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_M), QRcode_free);
    if (!qr) return {};
    // Each module becomes a 6 by 6 pixel square with 4 light modules around the symbol. The
    // smallest symbol, 21 modules wide, gives (21 + 8) * 6 = 174 pixels a side.
    const unsigned scale = 6, margin = 4, n = static_cast<unsigned>(qr->width), size = (n + 2 * margin) * scale;
    svc::picture::Image img;
    img.width = img.height = size;
    img.channels = 3;
    // Everything starts white, margin included, so the loop only has to paint the dark modules.
    img.pixels.assign(static_cast<std::size_t>(size) * size * 3, 255);
    for (unsigned y = 0; y < n; ++y)
        for (unsigned x = 0; x < n; ++x) {
            // Only the lowest bit of a module byte tells dark from light; the other bits describe
            // the module's role in the symbol.
            if (!(qr->data[y * n + x] & 1)) continue;
            for (unsigned dy = 0; dy < scale; ++dy)
                for (unsigned dx = 0; dx < scale; ++dx) {
                    // Offset of a pixel in the packed RGB rows. For module (0, 0) in a 174 pixel
                    // picture the first one is row 24, column 24: (24 * 174 + 24) * 3 = 12600.
                    std::size_t at =
                        (static_cast<std::size_t>((y + margin) * scale + dy) * size + (x + margin) * scale + dx) * 3;
                    img.pixels[at] = img.pixels[at + 1] = img.pixels[at + 2] = 0;
                }
        }
    return svc::picture::encode(img, svc::picture::Format::png);
}

// The platform's code as a PNG data address: a picture checked by its bytes (a JPEG is
// re-encoded), or a text payload drawn as a QR picture. "" when neither.
std::string qr_data_url(const std::string& payload) {
    if (payload.empty()) return {};
    // The limit of 1 MiB applies to the decoded bytes, not to the longer base64 text.
    constexpr std::size_t kMaxPicture = 1 << 20;
    std::string body = payload;
    if (body.rfind("data:", 0) == 0) {
        auto comma = body.find(',');
        body = comma == std::string::npos ? std::string() : body.substr(comma + 1);
    }
    // A plain token can happen to be valid base64. It then decodes to bytes that are no picture
    // and goes on to be drawn as text below.
    if (auto bytes = orv::base64_decode(body); bytes && !bytes->empty() && bytes->size() <= kMaxPicture) {
        if (auto info = svc::decode_picture(*bytes)) {
            std::string png;
            // A PNG is passed on byte for byte. A recognised picture of a type other than PNG or
            // JPEG gives "" and is not drawn as text.
            if (info->type == svc::PictureType::png) {
                png = *bytes;
            } else if (info->type == svc::PictureType::jpeg) {
                // The picture header may be readable while the body is damaged, so a failing
                // conversion counts as no code and does not fail the request.
                try {
                    png = svc::picture::encode(svc::picture::decode(*bytes, svc::picture::Format::jpeg),
                                               svc::picture::Format::png);
                } catch (...) {
                    return {};
                }
            } else {
                return {};
            }
            return "data:image/png;base64," + orv::base64_encode(png);
        }
    }
    // A text payload (a scan address or token) is drawn here.
    if (payload.size() > 2048 || payload.find_first_of("\r\n") != std::string::npos) return {};
    // At most 2048 bytes arrive here, below the 2331 bytes that the largest symbol holds at error
    // correction level M.
    std::string png = qr_png(payload);
    return png.empty() ? std::string() : "data:image/png;base64," + orv::base64_encode(png);
}

// The few store fields a platform call needs, with `platform` taken from the store's channel_code.
struct Store {
    std::string id, platform, name;
};

// Stops the action before any platform call when the store is gone or its login is not verified.
// `call` still checks for a stored session, since the status alone does not prove there is one.
Store store_of(Tx& tx, const std::string& tenant, const Row& l) {
    auto s = stores::find_store(tx, tenant, l.str("store_id"));
    if (!s) svc::conflict("店铺记录不存在");
    if (s->connection_status != "verified")
        svc::conflict(fmt::format("店铺「{}」未登录，请先登录店铺", s->picker_name()));
    return {s->id, s->channel_code, s->title()};
}

// One platform call with the store's stored login, 10 s at most.
pa::DirectOutcome call(Tx& tx, const std::string& tenant, const Store& s, const std::string& op, json::object params,
                       const std::string& note) {
    auto sess = pa::open_session(tx, s.id);
    if (!sess) svc::conflict(fmt::format("店铺「{}」未登录，请先登录店铺", s.name));
    pa::DirectCall c;
    c.platform = s.platform;
    c.op = op;
    c.tenant_id = tenant;
    c.login_id = s.id;
    c.store_name = s.name;
    c.params = std::move(params);
    c.session = sess->session;
    c.context = json::object{{"note", note}};
    c.timeout_seconds = 10;
    auto out = pa::run_direct(c);
    // Cookies the platform replaced during the call are written back, together with the version of
    // the session they came from. This happens before the caller looks at out.ok, so a refused
    // operation hands over its new cookies too.
    if (!out.rotated.empty())
        if (auto* cookies = out.rotated.if_contains("cookies"); cookies && cookies->is_array())
            pa::refresh_session(tx, s.id, sess->version, cookies->as_array());
    return out;
}

// Text that does not parse, or is not an object, reads as an empty object. Callers then see "" for
// each field and refuse through their normal checks.
json::object stored_auth(const Row& l) {
    boost::system::error_code ec;
    auto v = json::parse(l.str("auth"), ec);
    return !ec && v.is_object() ? v.as_object() : json::object{};
}

// Replaces the whole column, so anything to be kept from the old value must be copied into `auth`
// first. The row version goes up with each save.
void save_auth(Tx& tx, const std::string& listing_id, const json::object& auth) {
    tx.exec("UPDATE account_listings SET auth = ?, updated_at = ?, version = version + 1 WHERE id = ?",
            {json::serialize(auth), svc::now_iso(), listing_id});
}

// The listing's `auth` from the platform's answer.
json::object auth_from(const json::value& d, const std::string& kind, const std::string& platform) {
    std::string now = svc::now_iso();
    json::object a{
        {"kind", kind},
        {"status", text_of(d, "status")},
        {"authId", text_of(d, "authId")},
        {"qrPlatform", text_of(d, "app").empty() ? (platform == "panzhi" ? "盼之APP" : "螃蟹APP") : text_of(d, "app")},
        {"qrExpiresAt", text_of(d, "expiresAt")},
        {"message", text_of(d, "message")},
        {"updatedAt", now}};
    std::string qr = qr_data_url(text_of(d, "qrCode"));
    // Waiting for a scan makes no sense without a code to show, so 待扫码 with an unusable code is
    // turned into 授权失败 with a message. Other statuses may come without a code and are kept as they
    // are.
    if (qr.empty() && (a["status"] == "待扫码")) {
        a["status"] = "授权失败";
        a["message"] = "平台返回的二维码无法识别";
    } else if (!qr.empty()) {
        a["qrCode"] = qr;
    }
    return a;
}

// Being noreturn, it lets callers go on to use out.data directly after the check of out.ok. The
// platform's own message is preferred to the general one.
[[noreturn]] void platform_refused(const pa::DirectOutcome& out) {
    std::string msg = text_of(json::value(out.failure), "message");
    svc::conflict(msg.empty() ? "平台操作失败" : msg);
}

// The server-side twin of the interface's listingNeedsAuth, with the refusals.
std::string auth_kind(const Row& l) {
    // Gives "login" for panzhi and "verify" for other platforms, or ends the request with a
    // conflict. The kind goes to the platform in auth.request and is stored with the answer, where
    // later polls read it.
    const std::string platform = l.str("channel_id"), state = l.str("state"), step = l.str("publish_step");
    auto a = stored_auth(l);
    // A failed scan of kind "publish" is sent back to the task centre before the other checks, so
    // the user gets that hint and not the general refusal.
    if (a.contains("kind") && a["kind"] == "publish" && text_of(a, "status") == "授权失败")
        svc::conflict("扫码发布失败，请在任务中心重试上架");
    if (l.str("external_id").empty() || !l.str("withdrawn_at").empty()) svc::conflict("该店铺记录无需授权");
    if (platform == "panzhi") {
        // At panzhi the publish step decides. An empty step or 平台处理中 needs no scan, the two 授权上号
        // steps allow one, and any other step is named in the message as the thing to finish
        // first.
        if (state != "待发布" || step == "平台处理中" || step.empty()) svc::conflict("该店铺记录无需授权");
        if (step != "授权上号" && step != "待授权上号")
            svc::conflict(fmt::format("需先到盼之{}，完成后再获取二维码", step));
        return "login";
    }
    if (state != "待审核") svc::conflict("该店铺记录无需授权");
    return "verify";
}

// Reads of one listing's scan state: at most one every 2 s.
struct ReadGate {
    // Held for the whole scan-state read, platform call included, so polls of the same listing run
    // one after another. Polls of different listings do not wait for each other.
    std::mutex mu;
    std::chrono::steady_clock::time_point last{};
};
// Guards the map only and is released before a gate's own mutex is taken, so a slow platform call
// does not block lookups for other listings. The gates live in memory and apply per process.
std::mutex g_gates_mu;
std::map<std::string, std::shared_ptr<ReadGate>> g_gates;

// Returns the gate itself by shared pointer, so the caller can lock its mutex once the map lock is
// gone.
std::shared_ptr<ReadGate> gate(const std::string& listing_id) {
    std::lock_guard lk(g_gates_mu);
    auto& g = g_gates[listing_id];
    if (!g) g = std::make_shared<ReadGate>();
    if (g_gates.size() > 10'000) g_gates.clear(), g_gates[listing_id] = g;
    return g;
}

// Run after a successful scan: the listing stops being offered for authorisation, and its task
// items go on in the watch phase with the watch time starting now.
void auth_succeeded(Tx& tx, const Row& l) {
    tx.exec("UPDATE account_listings SET platform_can_auth = 0 WHERE id = ?", {l.str("id")});
    tasks::resume_listing_items(tx, l.str("id"), json::object{{"phase", "watch"}, {"watchSince", svc::now_iso()}});
}

}  // namespace

// Defined in listing_actions.cpp; the two declarations must stay the same.
json::object listing_answer(Tx& tx, const std::string& tenant, const std::string& listing_id);

// The platform's listing pictures of a 螃蟹 product, saved as platform_profile screenshots of the
// listing; a picture already saved for the listing (same SHA-256) is skipped.
json::object sync_listing_images(Ctx& c, const Row& l) {
    auto& tx = c.tx();
    const std::string tenant = c.tenant();
    if (l.str("channel_id") != "pangxie") svc::conflict("只有螃蟹商品可以同步上架图");
    if (l.str("external_id").empty()) svc::conflict("未关联平台商品编号");
    if (!l.str("withdrawn_at").empty()) svc::conflict("已下架，平台详情页不再展示上架图");
    const std::string state = l.str("state");
    // Only the three listed states go on to the platform. The message shows the current state, or
    // 未同步 when none is stored.
    if (state != "上架中" && state != "交易中" && state != "已出售")
        svc::conflict(fmt::format("平台状态为「{}」，上架中后才有上架图", state.empty() ? "未同步" : state));
    auto s = store_of(tx, tenant, l);
    auto out = call(tx, tenant, s, "product.images", json::object{{"productId", l.str("external_id")}}, "同步上架图");
    if (!out.ok) platform_refused(out);
    // Hashes are compared within this listing only, so the same picture may be stored again for
    // another listing of the account.
    std::set<std::string> known;
    for (auto& r : tx.query("SELECT sha256 FROM account_screenshots WHERE account_id = ? AND purpose = "
                            "'platform_profile' AND listing_id = ?",
                            {l.str("account_id"), l.str("id")}))
        known.insert(r.str(0));
    // The order number runs over all screenshots of the account, not just this listing's. With a
    // highest index of 4 the next is 5; with no screenshots COALESCE gives -1 + 1 = 0.
    auto next = tx.query_one("SELECT COALESCE(MAX(sort_index), -1) + 1 FROM account_screenshots WHERE account_id = ?",
                             {l.str("account_id")});
    long long sort = next ? next->i64(0) : 0;
    long long total = 0, saved = 0, failed = 0;
    const json::array* images = nullptr;
    if (out.data.is_object())
        if (auto* v = out.data.as_object().if_contains("images"); v && v->is_array()) images = &v->as_array();
    // A missing or malformed image list is treated as empty and ends in the 平台暂无上架图 message. The
    // conditional yields a temporary array that lives as long as the loop.
    for (const auto& iv : images ? *images : json::array{}) {
        total += 1;
        auto bytes = orv::base64_decode(text_of(iv, "data"));
        // Bad base64, more than 5 MiB or unrecognised bytes count as one failure, and the
        // remaining pictures are still saved. `info` being set also proves that `bytes` is, which
        // the lines below rely on.
        auto info = bytes && bytes->size() <= (5u << 20) ? svc::decode_picture(*bytes) : std::nullopt;
        if (!info) {
            failed += 1;
            continue;
        }
        std::string sha = svc::sha256_hex(*bytes);
        // Inserting while testing also catches a picture that occurs twice in the same answer.
        // Skipped ones appear in `total` only: 5 pictures with 1 broken and 2 known give saved 2
        // and failed 1.
        if (!known.insert(sha).second) continue;
        tx.exec(
            "INSERT INTO account_screenshots (id, tenant_id, account_id, purpose, listing_id, sort_index, mime_type, "
            "byte_size, sha256, data, created_by, created_at) VALUES (?, ?, ?, 'platform_profile', ?, ?, ?, ?, ?, ?, "
            "?, ?)",
            {svc::new_id(), tenant, l.str("account_id"), l.str("id"), sort++,
             std::string(svc::picture_mime(info->type)), static_cast<long long>(bytes->size()), sha,
             orv::base64_encode(*bytes), c.identity().actor_id, svc::now_iso()});
        saved += 1;
    }
    // The order of the cases matters: failures are reported even when nothing was saved, so
    // 上架图已是最新 appears only if every picture was already known.
    std::string message = total == 0   ? "平台暂无上架图"
                          : failed > 0 ? fmt::format("新保存 {} 张，{} 张失败", saved, failed)
                          : saved == 0 ? "上架图已是最新"
                                       : fmt::format("已保存 {} 张上架图", saved);
    if (saved > 0)
        c.oplog(fmt::format("同步上架图 {}：{} 张", l.str("external_id"), saved));
    else
        c.unchanged();
    return json::object{{"total", total}, {"saved", saved}, {"failed", failed}, {"message", message}};
}

json::object listing_auth_action(Ctx& c, const Row& l, const std::string& action) {
    auto& tx = c.tx();
    const std::string tenant = c.tenant(), id = l.str("id");
    if (action == "publish-recheck") {
        boost::system::error_code ec;
        auto w = json::parse(l.str("publish_watch"), ec);
        // Only a watch that ended in 查询超时 on a listing not yet withdrawn can be restarted.
        // Unreadable JSON is refused the same way.
        if (ec || !w.is_object() || text_of(w, "status") != "查询超时" || !l.str("withdrawn_at").empty())
            svc::conflict("该店铺记录没有待查询的发布结果");
        // Overwriting the status with 查询中 makes a repeated request fail the check above until a
        // timeout is recorded again.
        tx.exec("UPDATE account_listings SET publish_watch = ?, updated_at = ?, version = version + 1 WHERE id = ?",
                {json::serialize(json::object{{"status", "查询中"}}), svc::now_iso(), id});
        tasks::resume_listing_items(tx, id, json::object{{"phase", "watch"}, {"watchSince", svc::now_iso()}});
        c.oplog(fmt::format("重新查询发布结果 {}", l.str("external_id")));
        return listing_answer(tx, tenant, id);
    }
    if (action == "auth-restart") {
        if (l.str("channel_id") != "panzhi") svc::conflict("只有盼之商品可以重新获取二维码");
        auto cur = stored_auth(l);
        // A restart refers to the earlier authorisation by its authId, so there must have been
        // one. The new answer is stored with kind "login", the only kind auth_kind gives for
        // panzhi.
        if (text_of(cur, "authId").empty()) svc::conflict("该店铺记录没有可重新获取的二维码");
        auto s = store_of(tx, tenant, l);
        auto out =
            call(tx, tenant, s, "auth.restart", json::object{{"authId", text_of(cur, "authId")}}, "重新获取二维码");
        if (!out.ok) platform_refused(out);
        save_auth(tx, id, auth_from(out.data, "login", s.platform));
        c.oplog(fmt::format("重新获取授权二维码 {}", l.str("external_id")));
        return listing_answer(tx, tenant, id);
    }
    if (action == "auth") {
        // Settled first, so a listing that needs no authorisation is refused without calling the
        // platform. A refusal by the platform comes before save_auth and leaves the stored state
        // untouched.
        std::string kind = auth_kind(l);
        auto s = store_of(tx, tenant, l);
        auto out = call(tx, tenant, s, "auth.request",
                        json::object{{"kind", kind}, {"productId", l.str("external_id")}}, "获取授权二维码");
        if (!out.ok) platform_refused(out);
        save_auth(tx, id, auth_from(out.data, kind, s.platform));
        c.oplog(fmt::format("获取授权二维码 {}", l.str("external_id")));
        return listing_answer(tx, tenant, id);
    }
    // auth-status
    c.unchanged();
    auto cur = stored_auth(l);
    std::string auth_id = text_of(cur, "authId");
    if (auth_id.empty()) svc::conflict("该店铺记录没有进行中的授权");
    std::string status = text_of(cur, "status");
    // These two states are final for polling and are answered from the stored row, without the
    // gate or the platform.
    if (status == "授权成功" || status == "需人工处理") return listing_answer(tx, tenant, id);
    auto g = gate(id);
    // Held until the function returns. `g` is declared before the lock, so the mutex outlives its
    // unlocking.
    std::lock_guard lk(g->mu);
    auto now = std::chrono::steady_clock::now();
    if (now - g->last < std::chrono::seconds(2)) return listing_answer(tx, tenant, id);
    // Noted before the call, so a failed read uses up the interval too. After a read at 10.0 s, a
    // poll at 11.5 s gets the stored row and one at 12.0 s reads again.
    g->last = now;
    auto s = store_of(tx, tenant, l);
    std::string kind = text_of(cur, "kind");
    auto out = call(tx, tenant, s, "auth.status", json::object{{"authId", auth_id}}, "读取扫码状态");
    // A failed read is not reported as an error; the caller gets the last stored state and can
    // poll again.
    if (!out.ok) return listing_answer(tx, tenant, id);
    auto next = auth_from(out.data, kind, s.platform);
    // An expired 螃蟹 code is renewed at the next read; a 盼之 one waits for a restart.
    if (text_of(next, "status") == "授权失败" && text_of(next, "message") == "二维码已过期" &&
        s.platform == "pangxie") {
        auto again = call(tx, tenant, s, "auth.request",
                          json::object{{"kind", kind}, {"productId", l.str("external_id")}}, "重新获取授权二维码");
        if (again.ok) next = auth_from(again.data, kind, s.platform);
    }
    // save_auth replaces the whole value, so without this copy a status answer that carries no
    // code would wipe the picture the user is scanning.
    if (!next.contains("qrCode") && cur.contains("qrCode")) next["qrCode"] = cur["qrCode"];
    save_auth(tx, id, next);
    if (text_of(next, "status") == "授权成功") auth_succeeded(tx, l);
    return listing_answer(tx, tenant, id);
}

}  // namespace orv::trading
