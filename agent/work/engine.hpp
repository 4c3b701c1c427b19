// The login machine's work engine: it takes the items the service hands out over the
// channel (item.run), journals them, runs them through the trading-platform adapters on
// its own worker pool and reports progress and results (item.progress, item.result).
// Results stay in the journal until the service acknowledges them (item.ack); after a
// restart the journal tells the service what happened to every item (hello.resume).
//
// Nothing secret reaches the disk: the journal holds neither the store session nor
// secret parameters (passwords, tokens, cookies), and results are journaled without the
// exchanges' secrets map and without session cookies. Those stay in memory only.
#pragma once

#include <boost/json.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace orv::agent {

// Sends picture bytes to the service (POST /api/v1/agent/blobs with the device token) and
// answers the blob id. Throws std::exception with a readable message on failure.
class Uploader {
public:
    virtual ~Uploader() = default;
    virtual std::string upload(std::string_view bytes, std::string_view content_type) = 0;
};

// Fetches a picture named by an item (GET /api/v1/agent/pictures/{id} with the device
// token) and answers its bytes. Throws std::exception with a readable message on failure.
class Fetcher {
public:
    virtual ~Fetcher() = default;
    virtual std::string fetch(std::string_view picture_id) = 0;
};

struct EngineOptions {
    std::filesystem::path data_dir;      // the journal and the picture cache live here
    int capacity = 8;                    // items run at the same time (1–32)
    std::shared_ptr<Uploader> uploader;  // optional; without it large results are sent inline
    std::shared_ptr<Fetcher> fetcher;    // optional; without it items naming pictures fail
    // A result message larger than this is sent with its pictures uploaded as blobs.
    std::size_t max_result_bytes = 4u << 20;
    // A running item reports item.progress at least this often.
    std::chrono::milliseconds progress_interval{20000};
    // An unacknowledged result is sent again after this long while connected.
    std::chrono::milliseconds resend_interval{30000};
    // At most this many finished, unacknowledged results are kept; the oldest go first.
    std::size_t max_journal_results = 2000;
};

class Engine {  // thread-safe; runs adapter operations on its own pool
public:
    // `send` is called from the engine's own threads (never while the engine holds a
    // lock); the caller hands the message to its channel thread. It is only called
    // between on_connected() and on_connection_lost().
    Engine(std::filesystem::path data_dir, int capacity, std::function<void(boost::json::object)> send);
    Engine(EngineOptions options, std::function<void(boost::json::object)> send);
    ~Engine();  // stops taking items, lets running ones see the cancellation flag, joins
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // For hello.resume: [{itemId, attempt, state "done" | "running" | "interrupted", result?}].
    // Items left unfinished by an earlier run of the program are "interrupted".
    boost::json::array resume();

    // item.run, item.cancel and item.ack; other kinds are ignored.
    void handle(const boost::json::object& msg);

    // welcome.platforms: [{code, name, baseUrl, loginUrl}]; adapters are made from these
    // addresses only. A platform missing here fails its items with the library's message.
    void set_platforms(const boost::json::array& welcome_platforms);

    void drain();                                       // no new items from now on; accepted ones still run and report
    bool wait_idle(std::chrono::milliseconds timeout);  // true once nothing runs or waits

    int in_flight() const;        // items accepted and not finished
    int pending_results() const;  // finished results not yet acknowledged

    void on_connection_lost();  // stop sending; results are kept in the journal
    void on_connected();        // after welcome: send every unacknowledged result again

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orv::agent
