// Login-machine log upload and the operator's view of it.
//
// The operator opens a time-limited upload window per tenant (10 to 40
// minutes); the tenant's active login machine is told at once over its channel
// and uploads its local log (NDJSON) while the window is open. The service
// checks every line, redacts it again (the machine already does), names the
// file itself and keeps files for 7 days. File names coming back from callers
// are only ever keys looked up per tenant, never paths.
#include "agents/logs.hpp"

#include "agents/agents.hpp"
#include "agents/channel.hpp"
#include "agents/presence.hpp"
#include "core/internal.hpp"  // storable_json
#include "core/rows.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <set>

namespace orv::agents {

using namespace orv::svc;

namespace {

// Checked against the raw body before any line is parsed; a body of exactly 8388608 bytes still
// passes.
constexpr std::size_t kMaxUploadBytes = 8u * 1024u * 1024u;
// Counts entries, not physical lines: blank lines in the upload do not use it up.
constexpr std::size_t kMaxUploadLines = 20000;
// Text limits are measured with utf8_length on the text as received, before redaction changes its
// length.
constexpr std::size_t kMaxTextChars = 4000;
constexpr std::size_t kMaxFields = 50;
constexpr std::size_t kMaxShortChars = 200;  // id, source, code, device name, field keys
constexpr std::size_t kMaxMatches = 500;
constexpr auto kRetention = std::chrono::hours(24 * 7);
constexpr const char* kHidden = "[已隐藏]";
constexpr const char* kFileGone = "日志文件不存在或已过期";

// ------------------------------------------------------------------ redaction

// Key words whose values never leave the machine in clear.
constexpr std::array<std::string_view, 9> kSecretWords{"cookie", "authorization", "token",   "password", "passwd",
                                                       "pwd",    "secret",        "session", "curl"};

// Works byte by byte, so the result has the same length as the input and an offset found in it is
// valid in the original; hide_inline_secrets relies on that. The cast to unsigned char is needed
// because std::tolower is undefined for negative values, which UTF-8 bytes give where char is
// signed.
std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return out;
}

// Matches a secret word anywhere in the key, whatever its case: "accessToken" and "sessionId"
// count, and so does a harmless "tokenCount".
bool secret_key(std::string_view key) {
    auto k = lower(key);
    return std::any_of(kSecretWords.begin(), kSecretWords.end(),
                       [&](std::string_view w) { return k.find(w) != std::string::npos; });
}

bool is_digit(char ch) { return ch >= '0' && ch <= '9'; }

// Mainland mobile numbers keep their first 3 and last 4 digits, 18-character ID numbers their
// first 6 and last 4; only whole digit runs count (a longer number is neither).
std::string mask_numbers(std::string_view s) {
    // Copies the text through one run of digits at a time. An 11-digit run that starts with 138
    // and ends with 5678 comes out as 138****5678.
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        if (!is_digit(s[i])) {
            out.push_back(s[i++]);
            continue;
        }
        // The whole run is measured before its length is judged, so a 20-digit order number that
        // happens to contain a mobile number is copied unchanged.
        std::size_t j = i;
        while (j < s.size() && is_digit(s[j])) ++j;
        std::size_t len = j - i;
        std::string_view run = s.substr(i, len);
        if (len == 11 && run[0] == '1' && run[1] >= '3' && run[1] <= '9') {
            out.append(run.substr(0, 3)).append("****").append(run.substr(7));
        } else if (len == 17 && j < s.size() && (s[j] == 'X' || s[j] == 'x') &&
                   (j + 1 >= s.size() || !std::isalnum(static_cast<unsigned char>(s[j + 1])))) {
            // For an ID ending in X the run is 17 digits: the first 6, eight stars, then the 3
            // digits from offset 14 and the X, which together make the last 4 characters.
            out.append(run.substr(0, 6)).append("********").append(run.substr(14)).push_back(s[j]);
            // The X was just written, so it is skipped here; otherwise the main loop would copy it
            // a second time.
            ++j;
        } else if (len == 18) {
            out.append(run.substr(0, 6)).append("********").append(run.substr(14));
        } else {
            out.append(run);
        }
        i = j;
    }
    return out;
}

// "password=abc", "\"token\": \"abc\"", "Cookie: a=b; c=d" in free text: the value after a
// secret key word and ':' or '=' is hidden (for cookies, to the end of the line).
std::string hide_inline_secrets(std::string_view s) {
    // Key words are looked for in the lower-case copy, while the output is cut from the original
    // so that its letter case survives. `copied` marks how far the original has been written out,
    // `pos` where the next search starts.
    std::string low = lower(s);
    std::string out;
    std::size_t copied = 0;
    std::size_t pos = 0;
    while (pos < s.size()) {
        // Takes the key word that occurs first from `pos` on. npos is the largest size_t, so a
        // word that is not found never wins the comparison.
        std::size_t best = std::string::npos;
        std::string_view word;
        for (auto w : kSecretWords) {
            auto at = low.find(w, pos);
            if (at < best) best = at, word = w;
        }
        if (best == std::string::npos) break;
        std::size_t k = best + word.size();
        // the rest of the key (set-cookie, access_token, passwordHash ...)
        while (k < s.size() && (std::isalnum(static_cast<unsigned char>(s[k])) || s[k] == '_' || s[k] == '-')) ++k;
        // Quotes, spaces and backslashes may stand between key and separator, which covers JSON
        // that was itself escaped inside a string, such as \"token\": \"abc\".
        std::size_t v = k;
        while (v < s.size() && (s[v] == '"' || s[v] == '\'' || s[v] == ' ' || s[v] == '\\')) ++v;
        // No separator means the word is only mentioned, as in "token expired"; the text stays and
        // the search goes on behind the word.
        if (v >= s.size() || (s[v] != ':' && s[v] != '=')) {
            pos = best + word.size();
            continue;
        }
        ++v;
        while (v < s.size() && (s[v] == ' ' || s[v] == '"' || s[v] == '\'' || s[v] == '\\')) ++v;
        std::size_t end = v;
        // A cookie value is a list such as a=b; c=d, so spaces and semicolons belong to it and
        // only a line break or a quote ends it.
        bool whole_line = word == "cookie";
        while (end < s.size()) {
            char ch = s[end];
            if (ch == '\n' || ch == '\r' || ch == '"' || ch == '\'') break;
            if (!whole_line && (ch == ' ' || ch == ',' || ch == ';' || ch == '&' || ch == '}' || ch == '\\')) break;
            ++end;
        }
        // An empty value, as in "password=", gets no marker; `copied` then stays put and the text
        // goes out with a later piece.
        if (end > v) {
            // Everything up to the value is kept, including the key, the separator and an opening
            // quote: "password=abc&x=1" becomes the key and "=", the marker, then "&x=1".
            out.append(s.substr(copied, v - copied)).append(kHidden);
            copied = end;
        }
        // Searching resumes behind the value. A key word inside a value already hidden must not be
        // found again, because `v` could then lie before `copied` and the length v - copied would
        // wrap around.
        pos = std::max(end, best + word.size());
    }
    out.append(s.substr(copied));
    return out;
}

// Secrets go first, with any digits they hold; the marker has no digits, so the number pass leaves
// it alone.
std::string redact_text(std::string_view s) { return mask_numbers(hide_inline_secrets(s)); }

// ------------------------------------------------------------------ lines

struct Entry {
    // Always text, even when the line gave an integer; upload() may add a suffix when the id
    // repeats.
    std::string id;
    // Milliseconds, as sent by the machine; required and never negative.
    long long at = 0;
    // After read_line the level is "error", "warn" or "info", and source, message and detail are
    // already redacted.
    std::string level, source, message, detail, code, device_name;
    // Flat: each value is stored as text, whatever scalar type the line used.
    json::object fields;
    std::string field_text;  // the values, one a line (for the search)
};

// Uses the same member names as entry_from_row, because upload() derives the stored file size from
// this form. A member added to one belongs in the other too.
json::object entry_json(const Entry& e) {
    json::object o;
    o["id"] = e.id;
    o["at"] = e.at;
    o["level"] = e.level;
    o["source"] = e.source;
    o["message"] = e.message;
    o["detail"] = e.detail;
    o["code"] = e.code;
    o["deviceName"] = e.device_name;
    o["fields"] = e.fields;
    return o;
}

// Throws, which ends the whole upload. `line` is the 1-based physical line with blank ones
// counted, so it matches what an editor shows for the sent text.
[[noreturn]] void bad_line(std::size_t line, std::string_view what) {
    bad_request(fmt::format("第 {} 行{}", line, what), "INVALID_LOG_LINE");
}

// A missing or null member gives an empty text; another type or too many characters refuses the
// upload instead of being converted or cut.
std::string text_member(const json::object& o, std::string_view key, std::size_t line, std::size_t max_chars,
                        std::string_view label) {
    auto it = o.find(key);
    if (it == o.end() || it->value().is_null()) return {};
    if (!it->value().is_string()) bad_line(line, fmt::format("的 {} 必须是文字", label));
    std::string s(it->value().as_string());
    if (utf8_length(s) > max_chars) bad_line(line, fmt::format("的 {} 超过 {} 个字", label, max_chars));
    return s;
}

// One line of the upload, checked and redacted. `seq` is its position among the lines.
Entry read_line(std::string_view text, std::size_t line, std::size_t seq, const std::string& device_name) {
    // With an error code the parser reports bad JSON here instead of throwing, so the caller gets
    // the line number in the answer.
    boost::system::error_code ec;
    json::value v = json::parse(text, ec);
    if (ec || !v.is_object()) bad_line(line, "不是 JSON 对象");
    if (!storable_json(v)) bad_line(line, "含有无效字符");
    const auto& o = v.as_object();
    Entry e;
    // An integer id is turned into its decimal text, so 7 and "7" count as the same id when
    // upload() looks for repeats.
    if (auto it = o.find("id"); it != o.end() && !it->value().is_null()) {
        const auto& id = it->value();
        if (id.is_string())
            e.id = std::string(id.as_string());
        else if (id.is_int64())
            e.id = std::to_string(id.as_int64());
        else if (id.is_uint64())
            e.id = std::to_string(id.as_uint64());
        else
            bad_line(line, "的 id 必须是文字或整数");
        if (utf8_length(e.id) > kMaxShortChars) bad_line(line, "的 id 过长");
    }
    if (e.id.empty()) e.id = std::to_string(seq + 1);
    auto at = o.find("at");
    if (at == o.end() || at->value().is_null()) bad_line(line, "缺少 at");
    // Only integers pass: a quoted number, a fraction or a negative value ends in bad_line.
    if (at->value().is_int64() && at->value().as_int64() >= 0)
        e.at = at->value().as_int64();
    else if (at->value().is_uint64() && at->value().as_uint64() < (1ull << 53))
        e.at = static_cast<long long>(at->value().as_uint64());
    else
        bad_line(line, "的 at 必须是毫秒时间戳");
    auto level = text_member(o, "level", line, kMaxShortChars, "level");
    // The comparison is exact, so "Error", "debug" and a missing level all become "info" rather
    // than refusing the line.
    e.level = level == "error" || level == "warn" ? level : "info";
    e.source = redact_text(text_member(o, "source", line, kMaxShortChars, "source"));
    e.message = redact_text(text_member(o, "message", line, kMaxTextChars, "message"));
    e.detail = redact_text(text_member(o, "detail", line, kMaxTextChars, "detail"));
    // The code is what the operator searches by (a task code or account number): kept as it stands.
    e.code = text_member(o, "code", line, kMaxShortChars, "code");
    e.device_name = text_member(o, "deviceName", line, kMaxShortChars, "deviceName");
    if (e.device_name.empty()) e.device_name = device_name;
    if (auto f = o.find("fields"); f != o.end() && !f->value().is_null()) {
        if (!f->value().is_object()) bad_line(line, "的 fields 必须是对象");
        const auto& fields = f->value().as_object();
        if (fields.size() > kMaxFields) bad_line(line, fmt::format("的 fields 超过 {} 项", kMaxFields));
        // Each value is flattened to text: true becomes "true", 12 becomes "12", null becomes
        // empty. Arrays and objects are refused, so no nested value can slip past the redaction
        // below.
        for (const auto& [key, value] : fields) {
            if (utf8_length(key) > kMaxShortChars) bad_line(line, "的 fields 键名过长");
            std::string text;
            if (value.is_string())
                text = std::string(value.as_string());
            else if (value.is_null())
                text = "";
            else if (value.is_bool() || value.is_number())
                text = json::serialize(value);
            else
                bad_line(line, "的 fields 值必须是文字");
            if (utf8_length(text) > kMaxTextChars)
                bad_line(line, fmt::format("的 fields 值超过 {} 个字", kMaxTextChars));
            // The key is judged first, because a value on its own gives no hint: for the field
            // "token" with the value "abc", redact_text would find no key word and leave it in
            // clear.
            text = secret_key(key) ? std::string(kHidden) : redact_text(text);
            // The line feed keeps the end of one value from running into the start of the next in
            // a search. The text is added after redaction, so hidden values are not searchable
            // either.
            if (!e.field_text.empty()) e.field_text.push_back('\n');
            e.field_text += text;
            e.fields[key] = text;
        }
    }
    return e;
}

std::string iso_ms(long long ms) { return iso_utc(Clock::time_point(std::chrono::milliseconds(ms))); }

// ------------------------------------------------------------------ lookups

struct TenantRow {
    std::string id, name;
};

// Called before anything is written, so that no window is opened for an unknown tenant; the name
// is used in the operation log.
TenantRow tenant_or_404(Tx& tx, const std::string& id) {
    auto r = tx.query_one("SELECT id, name FROM tenants WHERE id = ?", {id});
    if (!r) not_found("租户不存在");
    return {r->str(0), r->str(1)};
}

// Serves both as the SELECT list and as the row reader, so their order cannot drift apart. A third
// item renames the column in the answer: entry_count goes out as "count".
const Columns kFile{{"file"},
                    {"uploaded_at"},
                    {"device_name"},
                    {"from_at", Col::text, "from"},
                    {"to_at", Col::text, "to"},
                    {"entry_count", Col::integer, "count"},
                    {"size", Col::integer}};

// entry_from_row reads these by position, and list_files repeats them with a table prefix; a
// change of order or number has to be made in all three places.
constexpr const char* kEntryCols = "entry_id, at, level, source, message, detail, code, device_name, fields";

// `base` is the number of columns selected ahead of the entry's own: 0 in read_file, 1 in
// list_files, where the file name comes first.
json::object entry_from_row(const Row& r, std::size_t base = 0) {
    json::object o;
    o["id"] = r.str(base + 0);
    o["at"] = r.i64(base + 1);
    o["level"] = r.str(base + 2);
    o["source"] = r.str(base + 3);
    o["message"] = r.str(base + 4);
    o["detail"] = r.str(base + 5);
    o["code"] = r.str(base + 6);
    o["deviceName"] = r.str(base + 7);
    boost::system::error_code ec;
    auto fields = json::parse(r.str(base + 8), ec);
    // Stored fields that do not parse as an object are shown as empty, so that one such row does
    // not fail the whole answer.
    o["fields"] = !ec && fields.is_object() ? std::move(fields.as_object()) : json::object{};
    return o;
}

// Whether the tenant's upload window is open now.
bool window_open(Tx& tx, const std::string& tenant_id) {
    // The times are compared as text, which works because UTC stamps of one fixed format sort in
    // time order. No row, an empty log_until or a time equal to now all mean closed.
    auto r = tx.query_one("SELECT log_until FROM agents WHERE owner = ?", {Owner::tenant(tenant_id).key()});
    return r && !r->str(0).empty() && r->str(0) > now_iso();
}

// Without a time, `until` is sent as null, which is how stop_upload announces the end. serverTime
// goes along so that `until` can be judged without relying on the machine's own clock.
json::object window_message(const std::optional<std::string>& until) {
    json::object m;
    m["t"] = "logs.window";
    if (until)
        m["until"] = *until;
    else
        m["until"] = nullptr;
    m["serverTime"] = now_iso();
    return m;
}

// ------------------------------------------------------------------ handlers

// One row per tenant with its login machine and upload window.
Reply list_agents(Ctx& c) {
    auto& tx = c.tx();
    auto tenants = tx.query("SELECT id, name FROM tenants ORDER BY name, id");
    // Open windows are fetched in one query and looked up by owner key in the loop below. An empty
    // log_until sorts before any time, so windows that were switched off drop out with the expired
    // ones.
    std::map<std::string, Row> windows;
    for (auto& r : tx.query("SELECT owner, log_until, log_enabled_by FROM agents WHERE log_until > ?", {now_iso()}))
        windows.emplace(r.str(0), r);
    json::array items;
    for (const auto& t : tenants) {
        json::object o;
        o["tenantId"] = t.str(0);
        o["tenantName"] = t.str(1);
        auto owner = Owner::tenant(t.str(0));
        if (auto status = agent_status(tx, owner)) {
            json::object agent;
            // Only these four members of the status are passed on; a tenant for which agent_status
            // gives nothing has no "agent" member at all.
            for (const char* key : {"online", "deviceName", "userName", "lastSeenAt"}) agent[key] = (*status)[key];
            o["agent"] = std::move(agent);
        }
        if (auto it = windows.find(owner.key()); it != windows.end()) {
            json::object w;
            w["until"] = it->second.str(1);
            w["enabledBy"] = it->second.str(2);
            // The member is left out when no window is open, so its presence alone tells the
            // state.
            o["logUpload"] = std::move(w);
        }
        items.push_back(std::move(o));
    }
    json::object out;
    out["items"] = std::move(items);
    out["required"] = agent_required();
    return out;
}

struct UploadWindow {
    // Kept as a raw JSON value so that start_upload can check type and range itself and answer
    // both with the same message.
    json::value minutes;
    static Rules body_rules() { return {{"minutes", {.label = "上报时长"}}}; }
};
BOOST_DESCRIBE_STRUCT(UploadWindow, (), (minutes))

Reply start_upload(Ctx& c) {
    auto b = c.read<UploadWindow>();
    // Stays 0 for any other type, such as "10" or 10.0, and 0 is refused below. The unsigned case
    // is compared with 40 before the cast, so a huge number cannot wrap into an allowed one.
    long long minutes = 0;
    if (b.minutes.is_int64())
        minutes = b.minutes.as_int64();
    else if (b.minutes.is_uint64())
        minutes = b.minutes.as_uint64() > 40 ? 0 : static_cast<long long>(b.minutes.as_uint64());
    if (minutes != 10 && minutes != 20 && minutes != 30 && minutes != 40)
        bad_request("上报时长只能是 10、20、30 或 40 分钟");
    auto tenant = tenant_or_404(c.tx(), c.param("tenantId"));
    const auto& id = c.identity();
    std::string by = id.display_name.empty() ? id.username : id.display_name;
    std::string until = iso_utc(Clock::now() + std::chrono::minutes(minutes));
    auto owner = Owner::tenant(tenant.id);
    // The tenant may have no `agents` row yet; if it has one, only these two columns change.
    // Opening again replaces the end instead of extending it: 40 minutes followed at once by 10
    // leaves 10.
    c.tx().exec(
        "INSERT INTO agents (owner, log_until, log_enabled_by) VALUES (?, ?, ?) "
        "ON CONFLICT (owner) DO UPDATE SET log_until = excluded.log_until, log_enabled_by = excluded.log_enabled_by",
        {owner.key(), until, by});
    c.oplog(fmt::format("开启租户登录机日志上报 {} {} 分钟", tenant.name, minutes));
    // Told once the window is committed, so that an upload it starts finds it open.
    c.tx().after_commit([owner, until] { send_to_owner(owner, window_message(until)); });
    return Reply::no_content();
}

Reply stop_upload(Ctx& c) {
    auto tenant = tenant_or_404(c.tx(), c.param("tenantId"));
    auto owner = Owner::tenant(tenant.id);
    // A tenant without a row is no error: nothing is updated, and the message and the empty answer
    // still go out. The empty text is what window_open reads as closed.
    c.tx().exec("UPDATE agents SET log_until = '', log_enabled_by = '' WHERE owner = ?", {owner.key()});
    c.oplog(fmt::format("关闭租户登录机日志上报 {}", tenant.name));
    // `owner` is captured by value, since the callback runs at commit, when the handler's locals
    // may be gone.
    c.tx().after_commit([owner] { send_to_owner(owner, window_message(std::nullopt)); });
    return Reply::no_content();
}

// The device's upload: NDJSON, one entry a line.
Reply upload(Ctx& c) {
    // The route is registered as public, so the device is identified here, before the body is
    // looked at.
    auto device = authenticate_device(c);
    // Files are stored under a tenant, and a platform machine has none.
    if (device.owner.platform()) forbidden("平台登录机不上报日志");
    auto body = c.raw_body();
    if (body.size() > kMaxUploadBytes) throw ApiError(413, "PAYLOAD_TOO_LARGE", "日志内容不能超过 8 MiB");
    auto& tx = c.tx();
    const std::string& tenant_id = device.owner.tenant_id;
    // Tested once, at the start: an upload that passes here is stored even if the window ends
    // while its lines are being read.
    if (!window_open(tx, tenant_id)) conflict("未开启日志上报", "LOG_UPLOAD_OFF");

    // All lines are read and checked before the first insert, so a bad line refuses the upload as
    // a whole.
    std::vector<Entry> entries;
    std::set<std::string> ids;
    std::size_t line = 0;
    std::size_t pos = 0;
    // Cuts the body at line feeds; the last line needs none, since then `pos` jumps to the end and
    // the loop stops.
    while (pos < body.size()) {
        auto nl = body.find('\n', pos);
        auto text = body.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? body.size() : nl + 1;
        // Counted before blank lines are skipped, so error messages give the real position while
        // entries.size() gives the position among entries.
        ++line;
        // Accepts CRLF line ends.
        if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
        if (trim(text).empty()) continue;
        if (entries.size() >= kMaxUploadLines) bad_request(fmt::format("单次最多上传 {} 行日志", kMaxUploadLines));
        auto e = read_line(text, line, entries.size(), device.device_name);
        if (!ids.insert(e.id).second) {  // ids stay unique within the file
            // The suffix is the entry's 1-based position: if the third entry repeats the id "a",
            // it is stored as "a#3".
            e.id += "#" + std::to_string(entries.size() + 1);
            ids.insert(e.id);
        }
        entries.push_back(std::move(e));
    }
    // Also guards the code below: front() needs an entry, and size() - 1 would wrap around on an
    // empty list.
    if (entries.empty()) bad_request("日志内容为空", "INVALID_LOG_LINE");

    // Lines need not come in time order, so the span is found by scanning rather than taken from
    // the first and last entry.
    long long from = entries.front().at, to = entries.front().at;
    // The size of the redacted entries as NDJSON, not of the body received. Two entries of 100 and
    // 120 bytes give 221, with one line feed between them.
    std::size_t size = 0;
    for (const auto& e : entries) {
        from = std::min(from, e.at);
        to = std::max(to, e.at);
        size += serialize_json(entry_json(e)).size();
    }
    size += entries.size() - 1;  // line feeds between the lines

    auto now = Clock::now();
    // Up to 8 letters and digits of the device id, so that nothing else from it gets into the file
    // name.
    std::string short_id;
    for (char ch : device.device_id)
        if (std::isalnum(static_cast<unsigned char>(ch)) && short_id.size() < 8) short_id.push_back(ch);
    // The counter runs per tenant and tells apart two uploads from one device within the same
    // second; names must be unique per tenant by the index on agent_log_files.
    auto n = next_sequence(tx, "agent-log-file:" + tenant_id);
    auto stamp = iso_utc(now);  // YYYY-MM-DDTHH:MM:SS.mmmZ
    // Offsets 0, 5 and 8 of the stamp give year, month and day, 11, 14 and 17 the time; the
    // milliseconds are dropped. The form is YYYYMMDD-HHMMSS-device-n.ndjson.
    std::string file = fmt::format("{}{}{}-{}{}{}-{}-{}.ndjson", stamp.substr(0, 4), stamp.substr(5, 2),
                                   stamp.substr(8, 2), stamp.substr(11, 2), stamp.substr(14, 2), stamp.substr(17, 2),
                                   short_id.empty() ? "device" : short_id, n);
    std::string file_id = new_id();
    tx.exec(
        "INSERT INTO agent_log_files (id, tenant_id, file, device_id, device_name, uploaded_at, from_at, to_at, "
        "entry_count, size) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {file_id, tenant_id, file, device.device_id, device.device_name, iso_utc(now), iso_ms(from), iso_ms(to),
         static_cast<long long>(entries.size()), static_cast<long long>(size)});

    // Rows go in groups because databases cap the bound parameters of one statement: 40 rows of 13
    // columns make 520. A full upload of 20000 entries takes 500 statements.
    constexpr std::size_t kBatch = 40;
    for (std::size_t start = 0; start < entries.size(); start += kBatch) {
        std::size_t end = std::min(entries.size(), start + kBatch);
        std::string sql =
            "INSERT INTO agent_log_entries (file_id, seq, tenant_id, entry_id, at, level, source, message, detail, "
            "code, device_name, fields, field_text) VALUES ";
        std::vector<Param> params;
        params.reserve((end - start) * 13);
        for (std::size_t i = start; i < end; ++i) {
            const auto& e = entries[i];
            if (i > start) sql += ", ";
            sql += "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
            // The order must match the column list above, and the number of values the 13
            // placeholders. `i` runs over the whole file, not the group, so seq is unique within
            // the file and keeps the upload order.
            params.insert(params.end(),
                          {Param(file_id), Param(static_cast<long long>(i)), Param(tenant_id), Param(e.id), Param(e.at),
                           Param(e.level), Param(e.source), Param(e.message), Param(e.detail), Param(e.code),
                           Param(e.device_name), Param(serialize_json(e.fields)), Param(e.field_text)});
        }
        tx.exec(sql, params);
    }
    json::object out;
    out["file"] = file;
    out["count"] = static_cast<long long>(entries.size());
    return out;
}

// The tenant's files, newest first; with `code`, the files holding matches and at most 500
// matching entries, newest first.
Reply list_files(Ctx& c) {
    auto& tx = c.tx();
    auto tenant = tenant_or_404(tx, c.param("tenantId"));
    // A code of blanks only counts as none and gives the plain list, without a "matches" member.
    std::string code = c.query("code") ? trim(*c.query("code")) : std::string();
    json::object out;
    json::array items;
    if (code.empty()) {
        for (const auto& r :
             tx.query("SELECT " + kFile.list() +
                          " FROM agent_log_files WHERE tenant_id = ? ORDER BY uploaded_at DESC, file DESC",
                      {tenant.id}))
            items.push_back(kFile.to_json(r));
        out["items"] = std::move(items);
        return out;
    }
    // The text is only ever a bound parameter: an escaped LIKE pattern, or compared as it stands.
    // Letters match regardless of case on both back-ends (SQLite's LIKE ignores ASCII case,
    // PostgreSQL's does not).
    std::string pattern = lower(like_contains(code));
    // Holds five placeholders, filled by the code as typed and then the pattern four times; both
    // queries below bind them in that order. It expects the entries table under the alias e.
    const std::string match =
        "(e.code = ? OR LOWER(e.code) LIKE ? ESCAPE '\\' OR LOWER(e.message) LIKE ? ESCAPE '\\' "
        "OR LOWER(e.detail) LIKE ? ESCAPE '\\' OR LOWER(e.field_text) LIKE ? ESCAPE '\\')";
    std::vector<Param> params{tenant.id, code, pattern, pattern, pattern, pattern};
    // EXISTS lists a file once however many of its entries match. This list is not cut at 500, so
    // a file can appear here without any of its entries among the matches.
    for (const auto& r :
         tx.query("SELECT " + kFile.list() +
                      " FROM agent_log_files f WHERE f.tenant_id = ? AND EXISTS (SELECT 1 FROM agent_log_entries e "
                      "WHERE e.file_id = f.id AND e.tenant_id = ? AND " +
                      match + ") ORDER BY f.uploaded_at DESC, f.file DESC",
                  {tenant.id, tenant.id, code, pattern, pattern, pattern, pattern}))
        items.push_back(kFile.to_json(r));
    json::array matches;
    std::string cols;
    for (std::string_view col :
         {"entry_id", "at", "level", "source", "message", "detail", "code", "device_name", "fields"}) {
        if (!cols.empty()) cols += ", ";
        // The prefix is needed because the joined file table also has a device_name column, which
        // would otherwise be ambiguous.
        cols += "e.";
        cols += col;
    }
    // The file name is column 0, which is why the entry is read from column 1. Entries of the same
    // time are ordered by upload, then by position. The limit comes from a constant, so joining it
    // into the text brings in no caller input.
    for (const auto& r : tx.query("SELECT f.file, " + cols +
                                      " FROM agent_log_entries e JOIN agent_log_files f ON f.id = e.file_id "
                                      "WHERE e.tenant_id = ? AND " +
                                      match + " ORDER BY e.at DESC, f.uploaded_at DESC, e.seq DESC LIMIT " +
                                      std::to_string(kMaxMatches),
                                  params)) {
        json::object m;
        m["file"] = r.str(0);
        m["entry"] = entry_from_row(r, 1);
        matches.push_back(std::move(m));
    }
    out["items"] = std::move(items);
    out["matches"] = std::move(matches);
    return out;
}

Reply read_file(Ctx& c) {
    auto& tx = c.tx();
    // Looked up by tenant and name together: another tenant's file name, an unknown tenant and an
    // expired file all get the same answer.
    auto f = tx.query_one("SELECT id, file FROM agent_log_files WHERE tenant_id = ? AND file = ?",
                          {c.param("tenantId"), c.param("file")});
    if (!f) not_found(kFileGone);
    json::array items;
    for (const auto& r :
         tx.query(std::string("SELECT ") + kEntryCols + " FROM agent_log_entries WHERE file_id = ? ORDER BY seq",
                  {f->str(0)}))
        items.push_back(entry_from_row(r));
    json::object out;
    out["file"] = f->str(1);
    out["items"] = std::move(items);
    return out;
}

// Files uploaded more than 7 days ago go, with their entries.
void retention(Database& db) {
    // Fixed once for the run, so files uploaded meanwhile cannot fall under it and keep the loop
    // going.
    std::string cutoff = iso_utc(Clock::now() - kRetention);
    for (;;) {
        // Takes up to 100 files a round until none is left: 250 old files need rounds of 100, 100
        // and 50, then an empty one that ends the loop. Each round relies on the previous one
        // having deleted its files.
        auto ids = db.read([&](Tx& tx) {
            return tx.query("SELECT id FROM agent_log_files WHERE uploaded_at < ? ORDER BY uploaded_at LIMIT 100",
                            {cutoff});
        });
        if (ids.empty()) return;
        // Each file gets its own write transaction, which keeps them short; if one fails, the
        // files already deleted stay deleted and a later run finds the rest.
        for (const auto& r : ids)
            db.write([&](Tx& tx) {
                // The tables have no foreign key, so nothing removes the entries by itself; both
                // deletes share the transaction, so no entries are left without their file.
                tx.exec("DELETE FROM agent_log_entries WHERE file_id = ?", {r.str(0)});
                tx.exec("DELETE FROM agent_log_files WHERE id = ?", {r.str(0)});
            });
    }
}

}  // namespace

void register_logs(svc::Area& a) {
    // The tables these routes and the job work on are registered together with them.
    register_log_schema(a);
    // Looking needs the view permission, opening and closing a window the manage permission; the
    // machine's own upload route is the one outside this scheme.
    a.get("/saas/tenant-tasks/agents", list_agents).perm("platform.tasks.view").platform();
    a.post("/saas/tenant-tasks/{tenantId}/log-upload", start_upload).perm("platform.tasks.manage").platform();
    a.del("/saas/tenant-tasks/{tenantId}/log-upload", stop_upload).perm("platform.tasks.manage").platform();
    a.get("/saas/tenant-tasks/{tenantId}/logs", list_files).perm("platform.tasks.view").platform();
    a.get("/saas/tenant-tasks/{tenantId}/logs/{file}", read_file).perm("platform.tasks.view").platform();
    a.post("/agent/logs", upload)
        .public_()
        .raw_body("application/x-ndjson")
        .no_oplog("the login machine's own upload; switching it on and off is logged");
    // Runs hourly, so a file can outlive its 7 days until the next run.
    a.job("agents.log-retention", std::chrono::seconds(3600), retention);
}

}  // namespace orv::agents

ORV_AGENTS_PART(logs, orv::agents::register_logs);
