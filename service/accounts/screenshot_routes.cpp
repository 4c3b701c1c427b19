// Screenshot routes: read, add (within the per-account cap), delete, reorder;
// and the sweep of attribute pictures no value refers to.
#include "accounts/routes.hpp"

#include "core/crypto.hpp"
#include "core/pictures.hpp"
#include "core/util.hpp"

#include <orv/base64.hpp>

#include <boost/describe.hpp>
#include <fmt/format.h>

#include <algorithm>

namespace orv::accounts {

namespace {

using svc::Ctx;
using svc::Reply;
using svc::Row;
using svc::Tx;

// Handles an account's pictures as rows of account_screenshots, with the image kept as the base64
// text that was uploaded. The three handlers that change something follow one path: load_account
// with the tenant, require_editable, the change itself, then write_changes and an oplog entry,
// with touch_account called on the way. Adding calls touch_account before it counts, because the
// count relies on the row being held. sort_index gives the order: adding appends after the highest
// or takes over a replaced picture's place, and reordering rewrites it from 0. The hourly sweep
// works outside any request and deletes through its own write transaction.
struct ScreenshotBody {
    std::string data;  // base64
    std::string mimeType;
    std::string purpose;
    static svc::Rules body_rules() {
        return {
            {"data", {.label = "图片数据"}}, {"mimeType", {.label = "图片类型"}}, {"purpose", {.label = "截图用途"}}};
    }
};
// Boost.Describe knows just the members listed here, so a field added to the struct must be added
// to this list too.
BOOST_DESCRIBE_STRUCT(ScreenshotBody, (), (data, mimeType, purpose))

struct OrderBody {
    std::vector<std::string> ids;
    static svc::Rules body_rules() { return {{"ids", {.label = "截图顺序"}}}; }
};
BOOST_DESCRIBE_STRUCT(OrderBody, (), (ids))

Reply get_screenshot(Ctx& ctx) {
    const std::string& tenant = ctx.tenant();
    // All three values must fit together, so a screenshot of another account or another tenant
    // gets the same not-found answer as a missing one.
    auto r = ctx.tx().query_one(
        "SELECT data, mime_type FROM account_screenshots WHERE id = ? AND account_id = ? AND tenant_id = ?",
        {ctx.param("screenshotId"), ctx.param("id"), tenant});
    if (!r) svc::not_found("截图不存在或已被删除");
    return json::object{{"data", r->str("data")}, {"mimeType", r->str("mime_type")}};
}

Reply add_screenshot(Ctx& ctx) {
    const std::string& tenant = ctx.tenant();
    Tx& tx = ctx.tx();
    const std::string id = ctx.param("id");
    Row r = load_account(tx, tenant, id);
    require_editable(ctx, r);
    // The binding goes by declaration order in ScreenshotBody. All three members are strings, so
    // swapping them there would still compile and mix up the values here.
    const auto [data, mime, purpose] = ctx.read<ScreenshotBody>();
    if (!is_uploadable_purpose(purpose)) svc::bad_request("不支持的截图用途");
    if (mime != "image/png" && mime != "image/jpeg" && mime != "image/webp")
        svc::bad_request("仅支持 PNG、JPEG 或 WebP 图片");
    // A length check before the decoding work. It is deliberately a little loose: for a limit of
    // 10 bytes the bound is (3 + 2) * 4 = 20 characters, while 10 bytes encode to 16. An image
    // within the limit is never refused here, and the exact check follows on the decoded size.
    if (data.size() > (kMaxImageBytes / 3 + 2) * 4)
        throw svc::ApiError(413, "IMAGE_TOO_LARGE", "图片过大，请裁剪后再上传");
    auto bytes = orv::base64_decode(data);
    if (!bytes || bytes->empty()) svc::bad_request("图片数据无效");
    if (bytes->size() > kMaxImageBytes) throw svc::ApiError(413, "IMAGE_TOO_LARGE", "图片过大，请裁剪后再上传");
    // The type is the client's claim, and it is stored and handed back by get_screenshot, so it is
    // held against the decoded bytes first.
    if (!image_signature_matches(mime, *bytes)) svc::bad_request(std::string(svc::kPictureRefused));

    // Raised first: the account's row is then held, so uploads to one account count one after another.
    touch_account(tx, id);
    // MAX over no rows gives one row holding NULL, hence the null test; the first picture gets 0.
    // The maximum is used rather than the count because deletions leave gaps: with 0, 1 and 4
    // present the next is 5, where a count would give 3 and sort the new picture before an old
    // one.
    auto next_index = [&] {
        auto m = tx.query_one("SELECT MAX(sort_index) FROM account_screenshots WHERE account_id = ?", {id});
        return m && !m->null(std::size_t{0}) ? m->i64(std::size_t{0}) + 1 : 0;
    };
    long long sort_index = 0;
    auto old = is_single_purpose(purpose)
                   ? tx.query(
                         "SELECT id, sort_index FROM account_screenshots WHERE account_id = ? AND purpose = ? "
                         "ORDER BY sort_index",
                         {id, purpose})
                   : std::vector<Row>{};
    if (!old.empty()) {
        // One picture per single purpose: the new one takes the old one's place.
        sort_index = old.front().i64(1);
        // Removes every picture of this purpose, not just the first, so the total cannot grow and
        // the cap needs no check on this branch.
        tx.exec("DELETE FROM account_screenshots WHERE account_id = ? AND purpose = ?", {id, purpose});
    } else {
        // Counts pictures of all purposes. One below the cap still passes, and the insert then
        // reaches it.
        auto n = tx.query_one("SELECT COUNT(*) FROM account_screenshots WHERE account_id = ?", {id});
        if (n && n->i64(std::size_t{0}) >= static_cast<long long>(contract::kScreenshotsPerAccountMax))
            svc::conflict(
                fmt::format("每个账号最多保存{}张截图，请先删除不需要的截图", contract::kScreenshotsPerAccountMax),
                "SCREENSHOT_LIMIT");
        sort_index = next_index();
    }
    const std::string shot = svc::new_id();
    // byte_size and sha256 describe the decoded image, not the longer base64 text in data.
    tx.exec(
        "INSERT INTO account_screenshots (id, tenant_id, account_id, purpose, listing_id, sort_index, mime_type,"
        " byte_size, sha256, data, created_by, created_at) VALUES (?, ?, ?, ?, '', ?, ?, ?, ?, ?, ?, ?)",
        {shot, tenant, id, purpose, sort_index, mime, static_cast<long long>(bytes->size()), svc::sha256_hex(*bytes),
         data, ctx.identity().actor_id, svc::now_iso()});
    write_changes(tx, tenant, id, {{"screenshots", field_label("screenshots"), "", purpose}}, "手工编辑", "添加截图",
                  ctx.identity());
    ctx.oplog(fmt::format("添加截图 {}", r.str("number")));
    return json::object{{"id", shot}};
}

Reply delete_screenshot(Ctx& ctx) {
    const std::string& tenant = ctx.tenant();
    Tx& tx = ctx.tx();
    const std::string id = ctx.param("id");
    Row r = load_account(tx, tenant, id);
    require_editable(ctx, r);
    auto s = tx.query_one("SELECT purpose FROM account_screenshots WHERE id = ? AND account_id = ?",
                          {ctx.param("screenshotId"), id});
    if (!s) svc::not_found("截图不存在或已被删除");
    if (is_generated_purpose(s->str("purpose"))) svc::conflict("业务流程生成，不可修改", "SCREENSHOT_GENERATED");
    // The other pictures keep their sort_index; next_index copes with the gap.
    tx.exec("DELETE FROM account_screenshots WHERE id = ?", {ctx.param("screenshotId")});
    touch_account(tx, id);
    write_changes(tx, tenant, id, {{"screenshots", field_label("screenshots"), s->str("purpose"), ""}}, "手工编辑",
                  "删除截图", ctx.identity());
    ctx.oplog(fmt::format("删除截图 {}", r.str("number")));
    return Reply::no_content();
}

Reply order_screenshots(Ctx& ctx) {
    const std::string& tenant = ctx.tenant();
    Tx& tx = ctx.tx();
    const std::string id = ctx.param("id");
    Row r = load_account(tx, tenant, id);
    require_editable(ctx, r);
    const auto ids = ctx.read<OrderBody>().ids;
    std::vector<std::string> current;
    for (const auto& s : tx.query("SELECT id FROM account_screenshots WHERE account_id = ?", {id}))
        current.push_back(s.str("id"));
    // Sorted copies are compared so that only membership counts, while ids keeps the requested
    // order. With a, b and c stored, the request c, a, b passes and gives c 0, a 1 and b 2; the
    // request c, a is a conflict, as is one naming a picture added or deleted meanwhile.
    std::vector<std::string> a = ids, b = current;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    if (a != b || std::adjacent_find(a.begin(), a.end()) != a.end())
        svc::conflict("截图已变化，请刷新后重试", "SCREENSHOTS_CHANGED");
    for (std::size_t i = 0; i < ids.size(); ++i)
        tx.exec("UPDATE account_screenshots SET sort_index = ? WHERE id = ?", {static_cast<long long>(i), ids[i]});
    touch_account(tx, id);
    write_changes(tx, tenant, id, {{"screenshots", field_label("screenshots"), "", "调整顺序"}}, "手工编辑",
                  "调整截图顺序", ctx.identity());
    ctx.oplog(fmt::format("调整截图顺序 {}", r.str("number")));
    return Reply::no_content();
}

// Attribute pictures uploaded but never saved into a value (the editor was
// closed, or the picture was removed in the form) are swept after a day.
void sweep_unreferenced_attribute_pictures(svc::Database& db) {
    // 86400 seconds is one day, and the factor 1000 turns seconds into milliseconds. The cutoff is
    // compared with created_at as text, which relies on both having the same ISO layout, where
    // text order is time order.
    const std::string cutoff = iso_utc_millis((svc::unix_seconds(svc::Clock::now()) - 86400) * 1000);
    // A picture counts as used when its id stands in double quotes in the account's
    // game_attributes JSON. The quotes keep an id from matching inside a longer string.
    db.write([&](Tx& tx) {
        for (const auto& r :
             tx.query("SELECT s.id, a.game_attributes FROM account_screenshots s JOIN game_accounts a ON "
                      "a.id = s.account_id WHERE s.purpose = 'attribute' AND s.created_at < ? LIMIT 1000",
                      {cutoff}))
            if (r.str("game_attributes").find("\"" + r.str("id") + "\"") == std::string::npos)
                tx.exec("DELETE FROM account_screenshots WHERE id = ?", {r.str("id")});
    });
}

}  // namespace

// Viewing and changing have separate permissions; the changing handlers also apply
// require_editable to the account itself.
void register_screenshot_routes(svc::Area& a) {
    a.get("/game-accounts/{id}/screenshots/{screenshotId}", get_screenshot).perm("account.view").tenant();
    a.post("/game-accounts/{id}/screenshots", add_screenshot).perm("account.screenshots").tenant();
    a.del("/game-accounts/{id}/screenshots/{screenshotId}", delete_screenshot).perm("account.screenshots").tenant();
    a.post("/game-accounts/{id}/screenshots/order", order_screenshots).perm("account.screenshots").tenant();
    a.job("accounts.attribute-picture-sweep", std::chrono::hours(1), sweep_unreferenced_attribute_pictures);
}

}  // namespace orv::accounts
