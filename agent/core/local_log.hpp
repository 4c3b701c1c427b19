#pragma once
// The login machine's own log: NDJSON lines {id, at, level, source, message,
// detail, code, deviceName, fields}, one file per day, kept 7 days and at most
// 200 MB. Secrets are redacted before anything is written.
#include <boost/json.hpp>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace orv::agent {

// "13812345678" -> "138****5678"; 18-character ID numbers keep the first 6 and last 4.
std::string mask_log_numbers(std::string_view text);
// True for keys like cookie, set-cookie, authorization, token, password, passwd,
// pwd, secret, session, curl (any case, also inside a longer key).
bool log_key_is_secret(std::string_view key);
// A copy with secret keys' values replaced by "[已隐藏]" and numbers masked in every text.
boost::json::value redact_log_value(const boost::json::value& v);

inline constexpr const char* kHidden = "[已隐藏]";

class LocalLog {
public:
    explicit LocalLog(std::filesystem::path dir, std::uintmax_t max_bytes = 200ull << 20, int keep_days = 7);

    void set_device_name(std::string name);
    // Writes one entry (redacted) and answers it.
    boost::json::object write(const std::string& level, const std::string& source, const std::string& message,
                              const std::string& detail = "", const std::string& code = "",
                              const std::map<std::string, std::string>& fields = {});
    // Called (on the writer's thread) with every entry written.
    void on_entry(std::function<void(const boost::json::object&)> cb);

    // The last `n` entries of this run and the files before it, oldest first.
    std::vector<boost::json::object> recent(std::size_t n);
    // NDJSON of the entries with at > `after_ms` (the newest `max_lines` of them);
    // `last_at` gets the newest entry's time.
    std::string since(std::int64_t after_ms, std::size_t max_lines, std::int64_t* last_at);

    // Removes files older than the kept days, then the oldest while over the size.
    void prune(std::int64_t now_ms);

    const std::filesystem::path& dir() const { return dir_; }

private:
    std::vector<std::filesystem::path> files_oldest_first() const;
    std::filesystem::path dir_;
    std::uintmax_t max_bytes_;
    int keep_days_;
    std::mutex mu_;
    std::string device_name_;
    std::uint64_t seq_ = 0;
    std::string run_id_;
    std::function<void(const boost::json::object&)> cb_;
};

}  // namespace orv::agent
