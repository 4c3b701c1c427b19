// The engine's journal: one SQLite file in the data folder with a row per item the
// machine accepted. A row is written before the item starts and its result before the
// result is sent; the service's acknowledgement deletes it. The caller passes only
// redacted JSON: nothing secret is ever written here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

struct sqlite3;

namespace orv::agent {

class Journal {
public:
    struct Row {
        std::string item_id;      // the item id as text
        bool numeric_id = false;  // the service sent it as a number
        std::int64_t attempt = 0;
        std::string op, platform, login_id;
        std::string params, context;                    // redacted JSON text
        std::string result;                             // redacted item.result JSON text; empty while unfinished
        bool lossy = false;                             // the result lost values that only lived in memory
        std::int64_t accepted_at = 0, finished_at = 0;  // epoch ms
    };

    explicit Journal(const std::filesystem::path& file);
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    void accept(const Row& row);  // a new item (replaces an earlier row of the same key)
    void finish(const std::string& item_id, std::int64_t attempt, const std::string& result, bool lossy);
    void remove(const std::string& item_id, std::int64_t attempt);
    void remove_all_attempts(const std::string& item_id);
    std::vector<Row> load() const;  // every row, oldest first
    // Keeps at most `max_finished` finished rows, deleting the oldest; returns the keys removed.
    std::vector<std::pair<std::string, std::int64_t>> trim(std::size_t max_finished);

private:
    void exec(const char* sql) const;
    sqlite3* db_ = nullptr;
    mutable std::mutex mutex_;
};

}  // namespace orv::agent
