// Communication and risk-control records: the lists (rows without headers and
// bodies), the filter options, and the details, whose sealed credentials only
// the super administrator's view opens, each such view audited in the
// operation log before the answer leaves.
#include "logs/logs.hpp"
#include "logs/platform_filters.hpp"
#include "logs/query.hpp"

#include "core/crypto.hpp"
#include "core/contract.gen.hpp"
#include "core/util.hpp"
#include "stores/stores.hpp"

#include <fmt/format.h>

#include <map>
#include <set>

namespace orv::logs {

namespace {

// Serves stored platform exchanges and risk records through two lists, two detail views and a set
// of filter options. The lists and details pass their rows to record_json, which reads columns by
// position, so the SELECT lists and its indexes must change together. For a detail, record_json
// opens the sealed values if the caller may see them, puts them back into headers and bodies and
// reports the names it revealed. detail() writes those names to the operation log before it
// returns the answer. The text below marks where a value was taken out of a stored body.
constexpr std::string_view kPlaceholder = "[已加密]";

// Built for each request because the accepted platform words are read from the database. The
// storeId filter works on the login_id column, the same one record_json returns as storeId.
ListSpec push_spec(Tx& tx) {
    return ListSpec{
        .name = "platform-push",
        .table = "platform_exchanges",
        .filters =
            {{"code", "编号", FilterKind::equal, {"account_number", "product_id"}},
             {"taskCode", "任务编号", FilterKind::equal, {"task_code"}},
             {"platform", "平台", FilterKind::one_of, {"platform"}, platform_words(tx)},
             {"operation", "类别", FilterKind::one_of, {"category"}, contract::strings(contract::kPushOperation)},
             {"result", "结果", FilterKind::one_of, {"result"}, contract::strings(contract::kLogResult)},
             {"tenantId", "租户", FilterKind::equal, {"tenant_id"}},
             {"storeId", "店铺", FilterKind::equal, {"login_id"}},
             {"from", "开始时间", FilterKind::from, {}},
             {"to", "结束时间", FilterKind::to, {}},
             {"keyword", "关键词", FilterKind::contains, {"note", "url"}}},
    };
}

// The note belongs to the linked exchange, so the keyword filter fetches it by subquery; the main
// query then names the risk table alone, and plain column names stay unambiguous. COALESCE turns a
// missing exchange into empty text.
ListSpec risk_spec(Tx& tx) {
    return ListSpec{
        .name = "platform-risk",
        .table = "platform_risk_records",
        // the note is the blocked exchange's
        .filters =
            {{"keyword",
              "关键词",
              FilterKind::contains,
              {"COALESCE((SELECT e.note FROM platform_exchanges e WHERE e.id = platform_risk_records.exchange_id), '')",
               "url"}},
             {"platform", "平台", FilterKind::one_of, {"platform"}, platform_words(tx)},
             {"tenantId", "租户 ID", FilterKind::equal, {"tenant_id"}},
             {"from", "开始时间", FilterKind::from, {}},
             {"to", "结束时间", FilterKind::to, {}}},
    };
}

// Columns shared by both record kinds, then the kind's own.
const char* const kPushColumns =
    "id, created_at, tenant_id, tenant_name, login_id, store_name, platform, method, path, url, status, biz_code, "
    "biz_message, relayed, agent_id, agent_name, request_headers, response_headers, request_body, response_body, "
    "request_base64, response_base64, secrets, category, task_code, account_number, product_id, note, duration_ms, "
    "result, error_message, request_size, response_size, request_truncated, response_truncated";
// Positions 0 to 22 match kPushColumns one for one, which lets record_json read both kinds with
// the same indexes. From 23 on the lists differ: 23 is the note here but the category there.
const char* const kRiskColumns =
    "r.id, r.created_at, r.tenant_id, COALESCE(t.name, ''), r.login_id, r.store_name, r.platform, r.method, "
    "COALESCE(e.path, ''), r.url, r.status, r.biz_code, r.biz_message, r.relayed, r.agent_id, r.agent_name, "
    "r.request_headers, r.response_headers, r.request_body, r.response_body, r.request_base64, r.response_base64, "
    "r.secrets, COALESCE(e.note, ''), COALESCE(e.duration_ms, 0), COALESCE(e.request_truncated, 0), "
    "COALESCE(e.response_truncated, 0)";
// Left joins keep a risk record whose exchange or tenant row no longer exists; the COALESCE calls
// in the column list then supply empty text or 0.
const char* const kRiskFrom =
    "platform_risk_records r LEFT JOIN platform_exchanges e ON e.id = r.exchange_id LEFT JOIN tenants t ON t.id = "
    "r.tenant_id";

// A stored header map (name -> values joined by "\n") as the wire's name -> list of values.
json::object header_map(const std::string& stored) {
    // Text that does not parse, or is not an object, gives an empty map, so a damaged header
    // column does not fail the whole detail.
    json::object out;
    boost::system::error_code ec;
    auto v = json::parse(stored, ec);
    if (ec || !v.is_object()) return out;
    for (const auto& [name, value] : v.as_object()) {
        json::array values;
        if (value.is_string()) {
            std::string_view s = value.as_string();
            // Splits at each line break and keeps empty parts: "a\nb" gives two values, and an
            // empty string gives one empty value. The last part has no break after it, so the exit
            // test comes after the append.
            for (std::size_t start = 0;;) {
                auto nl = s.find('\n', start);
                values.emplace_back(
                    s.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
                if (nl == std::string_view::npos) break;
                start = nl + 1;
            }
        } else if (value.is_array()) {
            values = value.as_array();
        }
        out[name] = std::move(values);
    }
    return out;
}

// The name a secret is shown under: "request.Cookie" -> "Cookie", "response.body.token" -> "token".
std::string field_name(std::string_view key) {
    // Works on prefixes, not on the last dot, so a name that itself contains dots stays whole.
    for (std::string_view p : {"request.", "response."})
        if (key.starts_with(p)) key.remove_prefix(p.size());
    if (key.starts_with("body.")) key.remove_prefix(5);
    return std::string(key);
}

// Puts the clear value of body field `key` where the placeholder stands (JSON "key": "[已加密]" or
// form key=[已加密]).
std::string reveal_body_field(std::string body, const std::string& key, const std::string& value) {
    // Serialised as a JSON string, with its quotes and escapes, because it replaces the
    // placeholder together with the quotes around it. A value containing a quote would otherwise
    // break the body.
    std::string json_value = json::serialize(json::value(value));
    std::string quoted = "\"" + key + "\"";
    // Goes on searching one character further, so repeated keys at any depth are handled. The body
    // is searched as text, not parsed, which also works for a truncated body that is no longer
    // valid JSON.
    for (std::size_t pos = body.find(quoted); pos != std::string::npos; pos = body.find(quoted, pos + 1)) {
        // Steps over the colon and blanks between key and value. i stays at most body.size(), the
        // largest position compare accepts without throwing.
        std::size_t i = pos + quoted.size();
        while (i < body.size() && (body[i] == ' ' || body[i] == ':' || body[i] == '\t')) ++i;
        std::string ph = "\"" + std::string(kPlaceholder) + "\"";
        // With key token and value abc, {"token": "[已加密]"} becomes {"token": "abc"}. A key
        // followed by anything other than the exact placeholder is left as it is.
        if (body.compare(i, ph.size(), ph) == 0) body.replace(i, ph.size(), json_value);
    }
    std::string form = key + "=" + std::string(kPlaceholder);
    for (std::size_t pos = body.find(form); pos != std::string::npos; pos = body.find(form, pos + 1)) {
        // The key must begin a form field: token matches in "a=1&token=..." but not inside
        // "access_token=...", where the character before it is an underscore.
        bool start = pos == 0 || body[pos - 1] == '&' || body[pos - 1] == '?';
        if (start) body.replace(pos + key.size() + 1, kPlaceholder.size(), value);
    }
    return body;
}

// The finished JSON together with the names of the values revealed in it. An empty list tells
// detail() that there is nothing to audit.
struct Detail {
    json::object o;
    std::vector<std::string> fields;  // decrypted
};

// The record as JSON; `full` with headers and bodies (and the credentials per the caller), else the
// list row's empty stand-ins.
Detail record_json(const Row& r, bool risk, bool full, bool decrypt) {
    // Columns 0 to 22 are read alike for both kinds, and risk picks the meaning of those after.
    // With full false the function returns before it touches headers, bodies or secrets; decrypt
    // matters for a full record alone.
    Detail d;
    auto& o = d.o;
    o["id"] = r.str(0);
    o["createdAt"] = r.str(1);
    o["tenantId"] = r.str(2);
    o["tenantName"] = r.str(3);
    o["storeId"] = r.str(4);
    o["storeName"] = r.str(5);
    o["platform"] = r.str(6);
    o["method"] = r.str(7);
    o["path"] = r.str(8);
    o["url"] = r.str(9);
    o["status"] = r.i64(10);
    o["bizCode"] = r.str(11);
    o["bizMessage"] = r.str(12);
    o["relayed"] = r.boolean(13);
    o["agentId"] = r.str(14);
    o["agentName"] = r.str(15);
    // This flag does more than describe the encoding: a non-empty request body that carries it is
    // treated below as sealed in one piece, not field by field.
    bool req_b64 = r.boolean(20);
    o["requestBodyBase64"] = req_b64;
    if (risk) {
        o["note"] = r.str(23);
        // The duration comes from the joined exchange and is reported just for relayed records;
        // others show 0.
        o["durationMs"] = r.boolean(13) ? r.i64(24) : 0;
        o["requestBodyTruncated"] = r.boolean(25);
        o["responseBodyTruncated"] = r.boolean(26);
    } else {
        o["operation"] = r.str(23);
        o["taskCode"] = r.str(24);
        o["accountNumber"] = r.str(25);
        o["productId"] = r.str(26);
        o["note"] = r.str(27);
        o["durationMs"] = r.i64(28);
        o["result"] = r.str(29);
        o["errorMessage"] = r.str(30);
        o["requestBodyTruncated"] = r.boolean(33);
        o["responseBodyTruncated"] = r.boolean(34);
    }
    o["decryptError"] = "";
    o["decryptedFields"] = json::array();
    // Rows of a list carry the same keys as a detail, with empty values, so a client can read both
    // with one shape.
    if (!full) {
        o["requestHeaders"] = json::object();
        o["responseHeaders"] = json::object();
        o["requestBody"] = "";
        o["responseBody"] = "";
        // Exchanges have stored sizes and can show them without their bodies. The risk columns
        // hold no sizes, so the list gives 0 and the detail measures the bodies itself.
        if (!risk) {
            o["requestBodySize"] = r.i64(31);
            o["responseBodySize"] = r.i64(32);
        } else {
            o["requestBodySize"] = 0;
            o["responseBodySize"] = 0;
        }
        return d;
    }
    std::string req_headers = r.str(16), resp_headers = r.str(17);
    std::string req_body = r.str(18), resp_body = r.str(19);
    std::string sealed = r.str(22);
    // Secrets come in two forms: single values in the secrets column, with placeholders left in
    // the text, and a whole request body stored sealed. Either one is enough to need decryption.
    bool sealed_body = req_b64 && !req_body.empty();
    bool has_secrets = !sealed.empty() || sealed_body;
    std::string error;
    // Set just when there is something to open, so a record without secrets shows no error to an
    // ordinary operator.
    if (has_secrets && !decrypt) error = "仅超级管理员可查看解密后的凭据";
    json::object reqh = header_map(req_headers), resph = header_map(resp_headers);
    if (has_secrets && decrypt) {
        // All or nothing: the secrets and the sealed body are both opened before any text is
        // changed. If either fails, the placeholders stay, the field list stays empty and the
        // answer carries an error in place of partly revealed data.
        std::map<std::string, std::string> secrets;
        bool ok = true;
        if (!sealed.empty()) {
            auto opened = svc::open_secret(sealed);
            boost::system::error_code ec;
            // When opening fails nothing is parsed and ec stays clear, so the next test has to
            // check opened as well as ec.
            json::value v = opened ? json::parse(*opened, ec) : json::value();
            if (!opened || ec || !v.is_object()) {
                ok = false;
            } else {
                // Entries that are not strings are passed over without failing the record.
                for (const auto& [k, val] : v.as_object())
                    if (val.is_string()) secrets[std::string(k)] = std::string(val.as_string());
            }
        }
        std::optional<std::string> clear_body;
        if (ok && sealed_body) {
            clear_body = svc::open_secret(req_body);
            if (!clear_body) ok = false;
        }
        if (!ok) {
            error = "凭据解密失败";
        } else {
            std::set<std::string> seen;
            // Lists each name once, in the order first revealed. A field found in both the request
            // and the response therefore appears a single time in the answer and in the audit
            // text.
            auto note = [&](const std::string& name) {
                if (seen.insert(name).second) d.fields.push_back(name);
            };
            for (const auto& [key, value] : secrets) {
                bool request = key.starts_with("request.");
                // 8 and 9 are the lengths of "request." and "response.". For "response.body.token"
                // the rest is "body.token", which selects the response body and the field token;
                // "request.Cookie" leaves Cookie and selects the request headers.
                std::string rest = key.substr(request ? 8 : key.starts_with("response.") ? 9 : 0);
                if (rest.starts_with("body.")) {
                    std::string field = rest.substr(5);
                    std::string& body = request ? req_body : resp_body;
                    std::string revealed = reveal_body_field(body, field, value);
                    // Comparing before and after shows whether the placeholder was found. A secret
                    // whose place is gone from the body, for example cut off by truncation, is not
                    // reported as revealed.
                    if (revealed != body) {
                        body = std::move(revealed);
                        note(field);
                    }
                } else {
                    json::object& headers = request ? reqh : resph;
                    // Replaces the value list of a header the record already has; a secret for an
                    // absent header adds nothing and is not reported. The name must match as
                    // stored, including its letter case.
                    if (auto* h = headers.if_contains(rest)) {
                        json::array values;
                        std::string_view s = value;
                        // The same line-break split as in header_map, so a header sent several
                        // times gets back one list entry per value.
                        for (std::size_t start = 0;;) {
                            auto nl = s.find('\n', start);
                            values.emplace_back(
                                s.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
                            if (nl == std::string_view::npos) break;
                            start = nl + 1;
                        }
                        *h = std::move(values);
                        note(field_name(key));
                    }
                }
            }
            // Done after the field loop because the opened text replaces the request body as a
            // whole, including anything the loop did to the sealed form.
            if (clear_body) {
                req_body = std::move(*clear_body);
                note("请求体");
            }
        }
    }
    // If the body was not opened, because the caller may not or because decryption failed, text
    // with the v1: mark is swapped for the placeholder, so the sealed text is not sent out.
    if (sealed_body && req_body.starts_with("v1:") && (error.size() || !decrypt)) req_body = std::string(kPlaceholder);
    o["requestHeaders"] = std::move(reqh);
    o["responseHeaders"] = std::move(resph);
    o["requestBody"] = req_body;
    o["responseBody"] = resp_body;
    // Counted in bytes of the text being returned, after any reveal or placeholder. The
    // placeholder itself counts 11: two brackets and three characters of three UTF-8 bytes each.
    if (risk) {
        o["requestBodySize"] = static_cast<std::int64_t>(req_body.size());
        o["responseBodySize"] = static_cast<std::int64_t>(resp_body.size());
    } else {
        o["requestBodySize"] = r.i64(31);
        o["responseBodySize"] = r.i64(32);
    }
    o["decryptError"] = error;
    json::array fields;
    for (const auto& f : d.fields) fields.emplace_back(f);
    o["decryptedFields"] = std::move(fields);
    return d;
}

// The same spec and parsed query go to the page and to the count, so the total follows the same
// filters as the rows.
Reply list_push(Ctx& c) {
    auto spec = push_spec(c.tx());
    auto q = read_query(c, spec);
    json::array items;
    for (const auto& r : read_page(c, spec, q, kPushColumns)) items.push_back(record_json(r, false, false, false).o);
    return svc::paged(std::move(items), count_rows(c.tx(), spec, q));
}

// Filtering, order and paging are settled on ids first, then each id is looked up with its joins,
// one query per row. The filters' unqualified column names would be ambiguous in the joined query.
Reply list_risk(Ctx& c) {
    auto spec = risk_spec(c.tx());
    auto q = read_query(c, spec);
    // The list reads through the record table alone; the joined facts come per row.
    auto rows = read_page(c, spec, q, "id");
    json::array items;
    for (const auto& k : rows) {
        auto r = c.tx().query_one(std::string("SELECT ") + kRiskColumns + " FROM " + kRiskFrom + " WHERE r.id = ?",
                                  {k.str(0)});
        // An id whose second query returns no row is left out of the page.
        if (r) items.push_back(record_json(*r, true, false, false).o);
    }
    return svc::paged(std::move(items), count_rows(c.tx(), spec, q));
}

Reply detail(Ctx& c, bool risk) {
    std::string id = c.param("id");
    auto r =
        risk ? c.tx().query_one(std::string("SELECT ") + kRiskColumns + " FROM " + kRiskFrom + " WHERE r.id = ?", {id})
             : c.tx().query_one(std::string("SELECT ") + kPushColumns + " FROM platform_exchanges WHERE id = ?", {id});
    // *r is read right after this, so not_found has to end the request rather than return.
    if (!r) svc::not_found(risk ? "风控记录不存在" : "通信记录不存在");
    // Others still get the record, with placeholders in place and decryptError giving the reason;
    // the view is not refused.
    bool super = c.identity().is_super_admin;
    auto d = record_json(*r, risk, true, super);
    // Follows what was really revealed, not who asks: a super administrator opening a record
    // without secrets, or one that failed to decrypt, writes no entry here. The names are joined
    // as in "Cookie、token"; the values stay out of the log.
    if (!d.fields.empty()) {
        std::string joined;
        for (const auto& f : d.fields) joined += (joined.empty() ? "" : "、") + f;
        // Committed before the answer leaves; a failed write ends the request with 500 and
        // nothing decrypted leaves.
        svc::commit_oplog(c, fmt::format("查看{}日志详情 {}（已解密：{}）", risk ? "风控" : "通信", id, joined));
    }
    return std::move(d.o);
}

// Tenants with a non-empty purge_state are left out, and so are their stores, because the second
// loop runs over the ids kept by the first.
Reply options(Ctx& c) {
    auto& tx = c.tx();
    json::array tenants, stores;
    std::vector<std::string> ids;
    for (const auto& r : tx.query("SELECT id, name FROM tenants WHERE purge_state = '' ORDER BY name, id")) {
        tenants.push_back(json::object{{"id", r.str(0)}, {"name", r.str(1)}});
        ids.push_back(r.str(0));
    }
    for (const auto& tenant : ids) {
        std::vector<std::pair<std::string, std::string>> own;
        // The title comes first in the pair, so the plain sort orders stores by title and uses the
        // id to settle equal titles. Stores are sorted within each tenant, and tenants keep the
        // order of the query.
        for (const auto& s : stores::list_stores(tx, tenant)) own.emplace_back(s.title(), s.id);
        std::sort(own.begin(), own.end());
        for (const auto& [name, id] : own)
            stores.push_back(json::object{{"id", id}, {"name", name}, {"tenantId", tenant}});
    }
    return json::object{{"tenants", std::move(tenants)}, {"stores", std::move(stores)}};
}

}  // namespace

// All five routes share one permission; seeing decrypted values depends on the further test in
// detail(). The two detail routes, whose answers can hold those values, are the ones marked
// no_replay.
void register_platform_logs(svc::Area& a) {
    const std::string view = "platform.operation-logs.view";
    a.get("/system-logs/platform-push", list_push).perm(view).platform();
    a.get("/system-logs/platform-push/options", options).perm(view).platform();
    a.get("/system-logs/platform-push/{id}", [](Ctx& c) { return detail(c, false); }).perm(view).platform().no_replay();
    a.get("/system-logs/platform-risk", list_risk).perm(view).platform();
    a.get("/system-logs/platform-risk/{id}", [](Ctx& c) { return detail(c, true); }).perm(view).platform().no_replay();
}

}  // namespace orv::logs
