/*
 * Writes log entries as one JSON object per line into a file per local day, masking long numbers
 * and secret fields before anything reaches the disk. recent() and since() read the entries back
 * from those files, and prune() deletes files by age and then by total size. Day file names sort
 * in date order, which all three rely on. `mu_` guards the files and the settings; the entry
 * callback runs outside it.
 */
#include "core/local_log.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <fstream>
#include <random>

namespace orv::agent {

namespace json = boost::json;
namespace fs = std::filesystem;

// Masks 11-digit numbers starting with 13 to 19 and 18-character ones: 13800000000 becomes
// 138****0000, and 123456789012345678 becomes 123456********5678. Runs of other lengths are copied
// unchanged.
std::string mask_log_numbers(std::string_view text) {
    std::string out;
    std::size_t i = 0;
    auto digit = [&](std::size_t k) { return k < text.size() && std::isdigit(static_cast<unsigned char>(text[k])); };
    while (i < text.size()) {
        // A run counts only when no letter or digit stands before it, so digits inside an
        // identifier such as a13800000000 are left alone.
        if (!digit(i) || (i > 0 && std::isalnum(static_cast<unsigned char>(text[i - 1])))) {
            out += text[i++];
            continue;
        }
        std::size_t j = i;
        while (digit(j)) ++j;
        std::size_t len = j - i;
        // Seventeen digits plus X form an 18-character number whose last character is the X, so it
        // takes the same masking.
        if (len == 17 && j < text.size() && (text[j] == 'X' || text[j] == 'x')) {
            ++j;
            len = 18;
        }
        // The same rule at the far end: a letter right after the run leaves it unmasked.
        bool boundary = j >= text.size() || !std::isalnum(static_cast<unsigned char>(text[j]));
        std::string_view run = text.substr(i, j - i);
        if (boundary && len == 11 && run[0] == '1' && run[1] >= '3' && run[1] <= '9') {
            out += std::string(run.substr(0, 3)) + "****" + std::string(run.substr(7));
        } else if (boundary && len == 18) {
            out += std::string(run.substr(0, 6)) + "********" + std::string(run.substr(14));
        } else {
            out += run;
        }
        i = j;
    }
    return out;
}

// Matches parts of names regardless of case, so Set-Cookie and accessToken are both caught. A
// harmless key that contains one of the words is hidden too.
bool log_key_is_secret(std::string_view key) {
    std::string k;
    for (char c : key) k += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* s : {"cookie", "authorization", "token", "password", "passwd", "pwd", "secret", "session", "curl"})
        if (k.find(s) != std::string::npos) return true;
    return false;
}

json::value redact_log_value(const json::value& v) {
    switch (v.kind()) {
        case json::kind::string: return json::value(mask_log_numbers(v.as_string()));
        case json::kind::array: {
            json::array a;
            for (auto& x : v.as_array()) a.push_back(redact_log_value(x));
            return a;
        }
        case json::kind::object: {
            json::object o;
            // A secret key hides its whole value, nested objects included, without looking inside;
            // other values are redacted recursively.
            for (auto& [k, x] : v.as_object()) o[k] = log_key_is_secret(k) ? json::value(kHidden) : redact_log_value(x);
            return o;
        }
        default: return v;
    }
}

namespace {
std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Uses local time, so a file covers the user's calendar day. Year, month, day order makes the
// names sort by date.
std::string day_of(std::int64_t ms) {
    std::time_t t = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y%m%d", &tm);
    return buf;
}

bool is_log_file(const fs::path& p) {
    auto name = p.filename().string();
    return name.rfind("agent-", 0) == 0 && p.extension() == ".ndjson";
}

std::vector<json::object> read_entries(const fs::path& p) {
    std::vector<json::object> out;
    std::ifstream in(p);
    std::string line;
    while (std::getline(in, line)) {
        boost::system::error_code ec;
        auto v = json::parse(line, ec);
        // Blank or damaged lines, such as one cut off by a crash, are skipped and the rest of the
        // file is still read.
        if (!ec && v.is_object()) out.push_back(std::move(v.as_object()));
    }
    return out;
}

std::int64_t at_of(const json::object& e) {
    auto* a = e.if_contains("at");
    // An entry without an integer time counts as 0, so since() leaves it out for any `after_ms`
    // from 0 up.
    return a && a->is_int64() ? a->as_int64() : 0;
}
}  // namespace

LocalLog::LocalLog(fs::path dir, std::uintmax_t max_bytes, int keep_days)
    : dir_(std::move(dir)), max_bytes_(max_bytes), keep_days_(keep_days) {
    std::error_code ec;
    fs::create_directories(dir_, ec);
    std::mt19937_64 rng(std::random_device{}());
    static const char* d = "0123456789abcdef";
    // Six random hex digits begin every entry id, which keeps entries of different runs apart
    // where their sequence numbers repeat.
    for (int i = 0; i < 6; ++i) run_id_ += d[rng() % 16];
}

void LocalLog::set_device_name(std::string name) {
    std::lock_guard lk(mu_);
    device_name_ = std::move(name);
}

void LocalLog::on_entry(std::function<void(const json::object&)> cb) {
    std::lock_guard lk(mu_);
    cb_ = std::move(cb);
}

json::object LocalLog::write(const std::string& level, const std::string& source, const std::string& message,
                             const std::string& detail, const std::string& code,
                             const std::map<std::string, std::string>& fields) {
    json::object f;
    for (auto& [k, v] : fields) f[k] = v;
    json::object e;
    std::function<void(const json::object&)> cb;
    {
        std::lock_guard lk(mu_);
        // Time and sequence number are taken under the lock that also covers the file write, so
        // this object's entries land in the file in id order.
        const std::int64_t at = now_ms();
        e["id"] = run_id_ + "-" + std::to_string(++seq_);
        e["at"] = at;
        // Any level other than error and warn is stored as info.
        e["level"] = level == "error" || level == "warn" ? level : "info";
        e["source"] = source;
        e["message"] = mask_log_numbers(message);
        e["detail"] = mask_log_numbers(detail);
        e["code"] = mask_log_numbers(code);
        e["deviceName"] = device_name_;
        e["fields"] = redact_log_value(f);
        // Opened anew for each entry, so the first one after midnight starts the next day's file.
        // The stream is destroyed before the lock is released, which flushes the line before
        // another call can read the file.
        std::ofstream out(dir_ / ("agent-" + day_of(at) + ".ndjson"), std::ios::app);
        out << json::serialize(e) << '\n';
        // Copied under the lock and called after it is released, so the callback may itself use
        // this log without blocking on `mu_`.
        cb = cb_;
    }
    if (cb) cb(e);
    return e;
}

// Call with `mu_` held, as recent(), since() and prune() do. A directory that cannot be read gives
// an empty list.
std::vector<fs::path> LocalLog::files_oldest_first() const {
    std::vector<fs::path> files;
    std::error_code ec;
    for (auto& entry : fs::directory_iterator(dir_, ec))
        if (entry.is_regular_file() && is_log_file(entry.path())) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

std::vector<json::object> LocalLog::recent(std::size_t n) {
    std::lock_guard lk(mu_);
    std::deque<json::object> out;
    auto files = files_oldest_first();
    // Walks from the newest file and entry backwards and stops at `n`, so older files are not
    // opened needlessly. Adding at the front returns the result oldest first.
    for (auto it = files.rbegin(); it != files.rend() && out.size() < n; ++it) {
        auto entries = read_entries(*it);
        for (auto e = entries.rbegin(); e != entries.rend() && out.size() < n; ++e) out.push_front(std::move(*e));
    }
    return {out.begin(), out.end()};
}

std::string LocalLog::since(std::int64_t after_ms, std::size_t max_lines, std::int64_t* last_at) {
    std::lock_guard lk(mu_);
    std::deque<json::object> picked;
    const std::string first_day = day_of(after_ms);
    for (auto& f : files_oldest_first()) {
        // Skips whole days before `after_ms`. That day's own file name is the compared text plus
        // an extension, so it sorts after it and is kept.
        if (f.filename().string() < "agent-" + first_day) continue;
        for (auto& e : read_entries(f)) {
            if (at_of(e) <= after_ms) continue;
            picked.push_back(std::move(e));
            // Drops the oldest pick, leaving the newest `max_lines` entries: with a limit of 2,
            // five matches yield the last two.
            if (picked.size() > max_lines) picked.pop_front();
        }
    }
    std::string out;
    for (auto& e : picked) {
        if (!out.empty()) out += '\n';
        out += json::serialize(e);
        // Only ever raised, so the caller must set it beforehand; it stays unchanged when nothing
        // is returned.
        if (last_at) *last_at = std::max(*last_at, at_of(e));
    }
    return out;
}

void LocalLog::prune(std::int64_t now) {
    std::lock_guard lk(mu_);
    // Today counts as one of the kept days: with 7, the cut-off lies 6 days back. The 64-bit
    // factor matters, as 29 days in milliseconds no longer fit in 32 bits.
    const std::string oldest_kept = "agent-" + day_of(now - std::int64_t(keep_days_ - 1) * 86400000) + ".ndjson";
    auto files = files_oldest_first();
    std::uintmax_t total = 0;
    std::vector<fs::path> kept;
    for (auto& f : files) {
        std::error_code ec;
        if (f.filename().string() < oldest_kept)
            fs::remove(f, ec);
        else
            kept.push_back(f);
    }
    for (auto& f : kept) {
        std::error_code ec;
        total += fs::file_size(f, ec);
    }
    for (auto& f : kept) {
        // Whole files go, oldest first, until the rest fits; a newest file that exceeds the limit
        // by itself is removed too.
        if (total <= max_bytes_) break;
        std::error_code ec;
        auto size = fs::file_size(f, ec);
        fs::remove(f, ec);
        // The minimum keeps the unsigned total from wrapping below zero when a size differs from
        // the one added earlier.
        total -= std::min(total, size);
    }
}

}  // namespace orv::agent
