// Idempotency-Key: a success is stored and replayed; the same key with another
// body is refused; a key in progress answers 409; a failed attempt releases it.
#include "core/internal.hpp"

#include <iostream>

namespace orv::svc {

namespace {

// Canonical JSON (sorted keys) for fingerprints.
void canonical(const json::value& v, std::string& out) {
    if (v.is_object()) {
        std::vector<std::pair<std::string, const json::value*>> kv;
        for (const auto& e : v.as_object()) kv.emplace_back(std::string(e.key()), &e.value());
        // Sorting makes the text independent of member order: {"b":1,"a":2} and {"a":2,"b":1} both
        // come out as {"a":2,"b":1}, so a client that reorders its fields still matches its first
        // attempt.
        std::sort(kv.begin(), kv.end(), [](auto& a, auto& b) { return a.first < b.first; });
        out += '{';
        bool first = true;
        for (auto& [k, val] : kv) {
            if (!first) out += ',';
            first = false;
            out += json::serialize(json::value(k));
            out += ':';
            canonical(*val, out);
        }
        out += '}';
    } else if (v.is_array()) {
        out += '[';
        bool first = true;
        // Elements keep their order, because [1,2] and [2,1] are different requests.
        for (const auto& e : v.as_array()) {
            if (!first) out += ',';
            first = false;
            canonical(e, out);
        }
        out += ']';
    } else {
        out += json::serialize(v);
    }
}

}  // namespace

// Returns a stored reply when this is a replay.
std::optional<HttpResponse> idempotency_begin(const HttpRequest& req, RequestData& rd, Ctx& ctx, IdemState& st) {
    auto key = ctx.header("Idempotency-Key");
    if (!key || key->empty()) return std::nullopt;
    if (!valid_idempotency_key(*key)) bad_request("请求标识无效", "INVALID_IDEMPOTENCY_KEY");
    const auto& id = ctx.identity();
    // The scope ties a key to one user in one tenant, for example "platform|u1" outside a tenant,
    // so equal keys from two users never meet.
    st.scope = (id.tenant_id.empty() ? "platform" : id.tenant_id) + "|" + id.user_id;
    st.key = *key;
    std::string canon;
    if (!trim(rd.body_text).empty()) canonical(ctx.body_value(), canon);
    // Method and path are hashed with the body, so a key reused on another route is refused even
    // when the body is the same. A blank body hashes as empty text and is never parsed.
    st.fingerprint = sha256_hex(rd.method + " " + rd.path + "\n" + canon);
    std::optional<HttpResponse> replay;
    // The lookup and the claim share one write callback, so the decision to insert rests on the
    // row just read.
    app().db->write([&](Tx& tx) {
        auto row = tx.query_one(
            "SELECT fingerprint, state, status, response, created_at FROM idempotency WHERE scope = ? AND key = ?",
            {st.scope, st.key});
        if (!row) {
            tx.exec(
                "INSERT INTO idempotency (scope, key, fingerprint, state, status, response, created_at) "
                "VALUES (?, ?, ?, 'in_progress', 0, '', ?)",
                {st.scope, st.key, st.fingerprint, now_iso()});
            // Marks this attempt as the owner of the row. Release and store do nothing without it,
            // so a replay cannot alter the stored answer.
            st.active = true;
            return;
        }
        if (row->str(1) == "in_progress") {
            // An attempt that never finished (the process ended while running it)
            // must not block the key for ever: after two minutes it is taken over.
            auto started = parse_iso(row->str(4));
            // A start time that cannot be parsed is not taken over and falls through to the
            // conflict. A takeover also replaces the fingerprint, so after two minutes the retry
            // may carry another body.
            if (started && Clock::now() - *started > std::chrono::minutes(2)) {
                tx.exec("UPDATE idempotency SET fingerprint = ?, created_at = ? WHERE scope = ? AND key = ?",
                        {st.fingerprint, now_iso(), st.scope, st.key});
                st.active = true;
                return;
            }
            conflict("请求正在处理中，请稍候", "REQUEST_IN_PROGRESS");
        }
        // Checked only for finished rows: while the first attempt runs, a different body gets the
        // conflict answer instead.
        if (row->str(0) != st.fingerprint) unprocessable("重复的请求标识，请刷新后重试", "IDEMPOTENCY_KEY_REUSED");
        int status = row->i32(2);
        std::string body = row->str(3);
        // An empty stored body is replayed as 204 whatever status was saved, since there is
        // nothing to send.
        if (status == 204 || body.empty()) {
            HttpResponse res{http::status::no_content, req.version()};
            res.set("X-Request-Id", rd.request_id);
            res.set("Idempotent-Replayed", "true");
            add_cors(req, res);
            res.prepare_payload();
            replay = std::move(res);
        } else {
            auto res = make_json(req, status, body, rd.request_id);
            res.set("Idempotent-Replayed", "true");
            replay = std::move(res);
        }
    });
    return replay;
}

void idempotency_release(IdemState& st) {
    if (!st.active) return;
    // Cleared before the database call, so a second release, or a store after it, does nothing
    // even when the delete fails.
    st.active = false;
    try {
        app().db->write([&](Tx& tx) {
            // The state condition keeps a finished answer from being deleted.
            tx.exec("DELETE FROM idempotency WHERE scope = ? AND key = ? AND state = 'in_progress'",
                    {st.scope, st.key});
        });
    } catch (const std::exception& e) {
        // The failure is logged and not passed on. The row then stays in progress, and the key
        // answers with the conflict until the two-minute takeover.
        std::cerr << "idempotency release failed: " << e.what() << "\n";
    }
}

void idempotency_store(IdemState& st, const Reply& reply) {
    if (!st.active) return;
    st.active = false;
    try {
        app().db->write([&](Tx& tx) {
            // Completes the row that idempotency_begin claimed; from here on the same key and
            // fingerprint replay this status and text.
            tx.exec("UPDATE idempotency SET state = 'done', status = ?, response = ? WHERE scope = ? AND key = ?",
                    {reply.status, reply.serialized(), st.scope, st.key});
        });
    } catch (const std::exception& e) {
        std::cerr << "idempotency store failed: " << e.what() << "\n";
    }
}

}  // namespace orv::svc
