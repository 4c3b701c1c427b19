/*
 * Runs work items received as messages on a fixed set of worker threads and holds their results
 * until they are acknowledged or trimmed. An accepted item.run is journaled, then enters active
 * and the queue; a worker runs it through a built-in operation or a platform adapter, and finish
 * moves it from active to results. While connected, a ticker repeats progress and unacknowledged
 * results. One mutex guards the shared maps, and messages collected under it are sent after it is
 * released. For a new connection, resume supplies the list for hello and on_connected then relies
 * on what resume recorded.
 */
#include "work/engine.hpp"

#include "work/journal.hpp"
#include "work/pictures.hpp"
#include "work/redact.hpp"

#include "orv/platforms/adapter.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

namespace json = boost::json;
namespace pf = orv::platforms;
using Clock = std::chrono::steady_clock;

namespace orv::agent {
namespace {

// (item id as text, attempt). The service may send the id as a string or a number;
// both name the same item.
using Key = std::pair<std::string, std::int64_t>;

// Counts (login, version) pairs over all logins; beyond it the pair stored first is dropped.
constexpr std::size_t kSessionCacheSize = 512;
constexpr std::size_t kResumeBudget = 8u << 20;         // result bytes carried inside hello
constexpr auto kProgressGap = std::chrono::seconds(1);  // adapter reports are sent at most this often

// Turns 7 and "7" into the same text, so both give the same Key. Doubles, booleans and null give
// an empty string, as a missing value does.
std::string text_of(const json::value* v) {
    if (!v) return {};
    if (v->is_string()) return std::string(v->get_string());
    if (v->is_int64()) return std::to_string(v->get_int64());
    if (v->is_uint64()) return std::to_string(v->get_uint64());
    return {};
}

// A double is cut towards zero, so 2.9 gives 2. Text isn't parsed: "3" gives the fallback.
std::int64_t int_of(const json::value* v, std::int64_t fallback = 0) {
    if (!v) return fallback;
    if (v->is_int64()) return v->get_int64();
    if (v->is_uint64()) return static_cast<std::int64_t>(v->get_uint64());
    if (v->is_double()) return static_cast<std::int64_t>(v->get_double());
    return fallback;
}

bool valid_id(const json::value* v) { return v && (v->is_string() || v->is_int64() || v->is_uint64()); }

// Returns a copy, and an empty object for a missing or differently typed value, so callers can
// look up fields without checking first.
json::object object_of(const json::value* v) { return v && v->is_object() ? v->get_object() : json::object{}; }

pf::Failure failure(std::string kind, std::string message, bool retryable = false) {
    pf::Failure f;
    f.kind = std::move(kind);
    f.message = std::move(message);
    f.retryable = retryable;
    return f;
}

}  // namespace

// m guards the state from queue to stopping. opt isn't changed after the constructor, and the
// thread handles are touched just by the Engine constructor and destructor, so these are read
// without it.
struct Engine::Impl {
    // Shared by active, the queue and the worker running it. The request fields are filled in
    // before the item becomes visible to other threads and are only read afterwards.
    struct Item {
        json::value item_id;
        Key key;
        std::string op, platform, login_id;
        std::int64_t session_version = 0;
        json::object params, context;
        std::int64_t deadline_ms = 0;
        bool recheck = false;
        // Atomic because the running operation polls it without holding m.
        std::atomic<bool> cancelled{false};
        // Set under m when a worker takes the item and never reset. It decides who finishes a
        // cancelled item: the worker if true, cancel itself if false.
        bool running = false;
        // The adapter's latest report, empty until the first one; the ticker sends it again as a
        // sign of life.
        json::object progress;
        Clock::time_point last_progress{};  // the last item.progress sent (the start at first)
        Clock::time_point last_reported{};  // the last one carrying the adapter's own report
    };
    struct Pending {
        json::object msg;  // the item.result message
        Clock::time_point last_sent{};
    };

    EngineOptions opt;
    std::function<void(json::object)> send;
    Journal journal;
    PictureCache pictures;

    mutable std::mutex m;
    // work_cv wakes workers for new items, idle_cv wakes wait_idle, and tick_cv cuts the ticker's
    // sleep short at shutdown.
    std::condition_variable work_cv, idle_cv, tick_cv;
    // Items no worker has taken yet. Each is in active as well, so removing one from here alone
    // doesn't finish it.
    std::deque<std::shared_ptr<Item>> queue;
    std::map<Key, std::shared_ptr<Item>> active;  // queued and running
    std::map<Key, Pending> results;               // finished, not yet acknowledged
    std::map<Key, json::value> interrupted;       // left unfinished by an earlier run
    // Keys that resume has listed for hello. on_connected drops exactly these, so an interrupted
    // item that wasn't listed stays for the next hello.
    std::set<Key> interrupted_reported;
    std::set<Key> resumed_done;  // results handed over inside the last hello
    std::map<std::pair<std::string, std::int64_t>, pf::Session> sessions;
    // Insertion order of the keys in sessions. Both must change together, or eviction would miss
    // entries.
    std::deque<std::pair<std::string, std::int64_t>> session_order;
    std::map<std::string, std::string> urls;  // platform code → base URL from welcome
    // connected gates sending of results and progress, draining refuses new items while held ones
    // go on, and stopping ends the threads and keeps late results out of the journal.
    bool connected = false, draining = false, stopping = false;
    std::vector<std::thread> workers;
    std::thread ticker;

    Impl(EngineOptions o, std::function<void(json::object)> s)
        : opt(std::move(o)),
          send(std::move(s)),
          journal(opt.data_dir / "work-journal.sqlite"),
          pictures(opt.data_dir / "pictures", opt.fetcher) {
        // 0 becomes 1, so there is at least one worker, and 100 becomes 32.
        opt.capacity = std::clamp(opt.capacity, 1, 32);
        load();
    }

    // What an earlier run left behind: finished results are sent again, unfinished
    // items are reported as interrupted.
    void load() {
        // Runs from the constructor before any thread exists, so it takes no lock. A row that has
        // no result, a lossy one or one that doesn't parse ends up in interrupted.
        for (auto& row : journal.load()) {
            Key key{row.item_id, row.attempt};
            json::value id(row.item_id);
            // The id goes back in the JSON type it came in. An id too large for stoll, such as
            // 18446744073709551615, throws and stays text.
            if (row.numeric_id) {
                try {
                    id = std::stoll(row.item_id);
                } catch (...) {
                }
            }
            if (!row.result.empty() && !row.lossy) {
                try {
                    results[key] = Pending{json::parse(row.result).as_object(), {}};
                    continue;
                } catch (...) {
                }
            }
            interrupted[key] = id;
        }
    }

    // Callers release m first, so a slow send doesn't block the other threads. Each message has
    // its own try, so one failure doesn't hold back the rest.
    void emit(std::vector<json::object>& out) {
        for (auto& msg : out) {
            try {
                send(std::move(msg));
            } catch (...) {
                // The channel decides what to do with a failed write; the result stays journaled.
            }
        }
        out.clear();
    }

    // The caller holds m. Storing version 5 of a login removes its versions 3 and 4 but leaves a
    // version 6 alone.
    void remember_session(const std::string& login, std::int64_t version, pf::Session s) {
        // A newer version makes the older ones useless: they leave memory at once.
        std::erase_if(sessions, [&](auto& e) { return e.first.first == login && e.first.second < version; });
        std::erase_if(session_order, [&](auto& k) { return k.first == login && k.second < version; });
        auto key = std::make_pair(login, version);
        // A known key keeps its place in the order and just gets the new session. Adding key
        // number 513 drops the one at the front.
        if (!sessions.contains(key)) {
            session_order.push_back(key);
            while (session_order.size() > kSessionCacheSize) {
                sessions.erase(session_order.front());
                session_order.pop_front();
            }
        }
        sessions[key] = std::move(s);
    }

    static json::object cancelled_result(const Item& it) {
        return json::object{{"t", "item.result"},        {"itemId", it.item_id}, {"attempt", it.key.second},
                            {"outcome", "cancelled"},    {"data", nullptr},      {"failure", nullptr},
                            {"exchanges", json::array{}}};
    }

    // Journals a finished result and queues it for sending. Called without the lock.
    void finish(const std::shared_ptr<Item>& it, json::object msg, std::vector<json::object>& out) {
        bool lossy = false;
        // The copy is for the disk. The full message stays in memory and is what gets sent; lossy
        // tells load not to send the stored copy as the result.
        auto copy = journal_copy(msg, lossy);
        {
            std::lock_guard lock(m);
            // The destructor sets cancelled on all held items. Without this check their cancelled
            // results would be journaled as finished, and the next start wouldn't report them as
            // interrupted.
            if (stopping) return;  // shutting down: the item stays unfinished in the journal
        }
        std::vector<Key> trimmed;
        bool full;
        {
            std::lock_guard lock(m);
            // Measured before this result is added: with a limit of 100 and 100 held, the new one
            // makes 101, so the journal is trimmed.
            full = results.size() >= opt.max_journal_results;
        }
        try {
            // Written before the result can be sent, so that a crash after sending still finds it
            // on disk.
            journal.finish(it->key.first, it->key.second, json::serialize(copy), lossy);
            if (full) trimmed = journal.trim(opt.max_journal_results);
        } catch (const std::exception&) {
            // The disk refused it: the result still goes out from memory; after a
            // restart the item reads as interrupted and the service checks it again.
        }
        // The move from active to results happens under one lock, so a repeated item.run can't
        // slip between the two and run the item twice.
        std::lock_guard lock(m);
        active.erase(it->key);
        for (auto& k : trimmed) results.erase(k);
        // Trimming may have dropped this very result; then it is neither kept nor sent.
        if (std::find(trimmed.begin(), trimmed.end(), it->key) == trimmed.end()) {
            auto& p = results[it->key];
            p.msg = std::move(msg);
            // Without a connection the result just waits in results, and on_connected sends it.
            if (connected) {
                p.last_sent = Clock::now();
                out.push_back(p.msg);
            }
        }
        idle_cv.notify_all();
    }

    // A finished item is answered from results, a held one is ignored and a draining engine
    // refuses. Otherwise the item is journaled first and queued second. A message without a usable
    // id is dropped without an answer.
    void on_run(const json::object& msg, std::vector<json::object>& out) {
        auto it = std::make_shared<Item>();
        const json::value* id = msg.if_contains("itemId");
        if (!valid_id(id)) return;
        it->item_id = *id;
        it->key = {text_of(id), int_of(msg.if_contains("attempt"))};
        it->op = text_of(msg.if_contains("op"));
        it->platform = text_of(msg.if_contains("platform"));
        it->params = object_of(msg.if_contains("params"));
        it->context = object_of(msg.if_contains("context"));
        it->deadline_ms = int_of(msg.if_contains("deadlineMs"));
        if (auto* r = msg.if_contains("recheck"); r && r->is_bool()) it->recheck = r->get_bool();
        auto login = object_of(msg.if_contains("login"));
        it->login_id = text_of(login.if_contains("id"));
        it->session_version = int_of(login.if_contains("sessionVersion"));

        {
            std::lock_guard lock(m);
            if (stopping) return;
            if (auto r = results.find(it->key); r != results.end()) {  // already done: say so again
                if (connected) {
                    r->second.last_sent = Clock::now();
                    out.push_back(r->second.msg);
                }
                return;
            }
            if (active.contains(it->key)) return;
            interrupted.erase(it->key);  // sent again as it stands: it runs now
            interrupted_reported.erase(it->key);
            // The refusal is neither journaled nor put in results, so it goes out once and isn't
            // repeated by the ticker.
            if (draining) {
                auto f = failure("network", "登录机正在退出，未执行该任务", true);
                out.push_back(json::object{{"t", "item.result"},
                                           {"itemId", it->item_id},
                                           {"attempt", it->key.second},
                                           {"outcome", "failed"},
                                           {"data", nullptr},
                                           {"failure", pf::to_json(f)},
                                           {"exchanges", json::array{}}});
                return;
            }
            // Stored before the item is queued, so the worker finds it. A session that can't be
            // read is skipped, and run_platform then reports it missing if the item needs one.
            if (auto* s = login.if_contains("session"); s && s->is_object() && !it->login_id.empty()) {
                try {
                    remember_session(it->login_id, it->session_version, pf::session_from_json(s->get_object()));
                } catch (...) {
                }
            }
        }

        // On disk before it starts, without the session and without secret values.
        json::value params = it->params, context = it->context;
        // Works on copies: it->params and it->context keep the real values, which the run needs.
        hide_secrets(params);
        hide_secrets(context);
        try {
            // numeric_id records the JSON type of the id, since the key holds it as text; load
            // uses it to restore a number.
            journal.accept(Journal::Row{.item_id = it->key.first,
                                        .numeric_id = !id->is_string(),
                                        .attempt = it->key.second,
                                        .op = it->op,
                                        .platform = it->platform,
                                        .login_id = it->login_id,
                                        .params = json::serialize(params),
                                        .context = json::serialize(context)});
        } catch (const std::exception&) {
            // Never run what could not be journaled: the service may queue it again.
            auto f = failure("network", "登录机无法写入本地记录，未执行该任务", true);
            out.push_back(json::object{{"t", "item.result"},
                                       {"itemId", it->item_id},
                                       {"attempt", it->key.second},
                                       {"outcome", "failed"},
                                       {"data", nullptr},
                                       {"failure", pf::to_json(f)},
                                       {"exchanges", json::array{}}});
            return;
        }

        // Collected under the lock and cancelled after it, because cancel locks m itself and
        // finish erases from active, which would break the loop. If attempt 2 arrives while 1 is
        // held, 1 is cancelled; a late attempt 1 doesn't cancel 2.
        std::vector<std::shared_ptr<Item>> superseded;
        {
            std::lock_guard lock(m);
            // Checked again because m was free during the journal write, when the same item could
            // have been queued by another call.
            if (active.contains(it->key)) return;
            // A newer attempt of the same item replaces an older one still held here.
            for (auto& [k, other] : active)
                if (k.first == it->key.first && k.second < it->key.second) superseded.push_back(other);
            active[it->key] = it;
            queue.push_back(it);
        }
        for (auto& old : superseded) cancel(old, out);
        work_cv.notify_one();
    }

    // A running item just gets the flag, and its worker delivers the outcome. A queued one is
    // taken out and finished here. One that is in neither state has already been handled, so
    // nothing is sent twice.
    void cancel(const std::shared_ptr<Item>& it, std::vector<json::object>& out) {
        {
            std::lock_guard lock(m);
            it->cancelled = true;
            if (it->running) return;  // the adapter stops between two requests
            auto q = std::find(queue.begin(), queue.end(), it);
            if (q == queue.end()) return;
            queue.erase(q);
        }
        // Outside the block above because finish takes m, which isn't recursive.
        finish(it, cancelled_result(*it), out);
    }

    void on_cancel(const json::object& msg, std::vector<json::object>& out) {
        auto* id = msg.if_contains("itemId");
        if (!valid_id(id)) return;
        auto* attempt = msg.if_contains("attempt");
        std::vector<std::shared_ptr<Item>> found;  // without an attempt: every attempt held
        {
            std::lock_guard lock(m);
            for (auto& [k, it] : active)
                if (k.first == text_of(id) && (!attempt || k.second == int_of(attempt))) found.push_back(it);
        }
        // m must be free here: cancel locks it and may erase from the map searched above.
        for (auto& it : found) cancel(it, out);
    }

    void on_ack(const json::object& msg) {
        auto* id = msg.if_contains("itemId");
        if (!valid_id(id)) return;
        std::string item = text_of(id);
        std::lock_guard lock(m);
        if (auto* a = msg.if_contains("attempt")) {
            Key key{item, int_of(a)};
            // Returning here keeps the journal row of an item still in progress, which a restart
            // needs to report it.
            if (active.contains(key)) return;  // nothing to acknowledge yet
            results.erase(key);
            interrupted.erase(key);
            interrupted_reported.erase(key);
            forget(key);
        } else {
            std::erase_if(results, [&](auto& e) { return e.first.first == item; });
            std::erase_if(interrupted, [&](auto& e) { return e.first.first == item; });
            std::erase_if(interrupted_reported, [&](auto& k) { return k.first == item; });
            try {
                journal.remove_all_attempts(item);
            } catch (const std::exception&) {
            }
        }
        idle_cv.notify_all();
    }

    // Called with m held, after the key has left the maps in memory.
    void forget(const Key& key) {
        try {
            journal.remove(key.first, key.second);
        } catch (const std::exception&) {
            // Left in the journal: reported again after a restart, which the service ignores.
        }
    }

    void on_adapter_progress(Item& it, const json::object& progress) {
        std::vector<json::object> out;
        {
            std::lock_guard lock(m);
            // Stored even when it isn't sent, so the ticker's next message carries the newest
            // state. Of two reports 0.4 s and 1.1 s after the last one sent, the first is only
            // stored and the second goes out.
            it.progress = progress;
            auto now = Clock::now();
            if (connected && now - it.last_reported >= kProgressGap) {
                // Moving last_progress as well restarts the ticker's interval, so it doesn't
                // repeat this report straight away.
                it.last_progress = it.last_reported = now;
                out.push_back(progress_msg(it));
            }
        }
        emit(out);
    }

    // Reads it.progress, which the worker thread replaces under m, so callers hold m.
    static json::object progress_msg(const Item& it) {
        return json::object{
            {"t", "item.progress"}, {"itemId", it.item_id}, {"attempt", it.key.second}, {"progress", it.progress}};
    }

    // Operations the machine answers itself, without a platform: "agent.echo" waits
    // `waitMs` (cancellable) and answers `data`; the service uses it to check the pipeline.
    pf::Result run_builtin(Item& it) {
        pf::Result r;
        if (it.op != "agent.echo") {
            r.failure = failure("unsupported", "登录机不支持该操作");
            return r;
        }
        // Resolved in a copy, so the picture bytes don't stay in the item.
        json::value resolved = it.params;
        try {
            pictures.resolve(resolved);  // pictures named by id and hash come back with their bytes
        } catch (const std::exception& e) {
            r.failure = failure("invalid-input", e.what(), true);
            return r;
        }
        auto& params = resolved.as_object();
        // The system clock supplies the reported times, while the wait uses the steady clock, so a
        // change of the system time can't stretch or shorten it.
        auto started = std::chrono::system_clock::now();
        auto wait =
            std::chrono::milliseconds(std::clamp<std::int64_t>(int_of(params.if_contains("waitMs")), 0, 600000));
        // waitMs is held between 0 and 600000, ten minutes at most; a missing value gives 0 and
        // skips the loop.
        auto until = Clock::now() + wait;
        while (Clock::now() < until) {
            if (it.cancelled) {
                r.failure = failure("network", "已取消");
                return r;
            }
            // Short steps let a cancellation show within about 20 ms. The last step is cut to the
            // time left: a wait of 50 ms sleeps about 20, 20 and 10.
            std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(20), until - Clock::now()));
        }
        auto ms = [](auto t) {
            return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
        };
        json::object data{{"startedAtMs", ms(started)}, {"finishedAtMs", ms(std::chrono::system_clock::now())}};
        if (auto* d = params.if_contains("data")) data["data"] = *d;
        r.data = std::move(data);
        return r;
    }

    pf::Result run_platform(Item& it, pf::MemoryRecorder& recorder) {
        pf::Result r;
        std::string url;
        std::optional<pf::Session> session;
        {
            // The address and session are copied out under the lock so that the adapter can run
            // without it while other threads replace them.
            std::lock_guard lock(m);
            if (auto u = urls.find(it.platform); u != urls.end()) url = u->second;
            if (!it.login_id.empty()) {
                if (auto s = sessions.find({it.login_id, it.session_version}); s != sessions.end()) session = s->second;
            }
        }
        auto adapter = pf::make_adapter(it.platform, url);
        if (!adapter) {
            r.failure = failure("unsupported", fmt::format("登录机不支持该交易平台：{}", it.platform));
            return r;
        }
        // A login with a session version needs that session; signing in makes a new one.
        if (!it.login_id.empty() && it.session_version > 0 && !session && it.op != "session.password-login") {
            // Sessions aren't journaled, so one can be missing after a restart or an eviction. The
            // failure is retryable because a new item.run can bring the session along. With
            // version 0 the item runs without one.
            r.failure = failure("invalid-input", "登录机缺少该登录的会话，请重试", true);
            return r;
        }
        pf::CallContext ctx;
        // Points into the local copy, which lives until the adapter returns.
        if (session) ctx.session = &*session;
        // Counted from the start of the run, so time spent in the queue doesn't use it up. Zero or
        // less means no deadline is set.
        if (it.deadline_ms > 0) ctx.deadline = Clock::now() + std::chrono::milliseconds(it.deadline_ms);
        ctx.recorder = &recorder;
        try {
            // A context that can't be read leaves the default business data, and the item still
            // runs; the login id is filled in below.
            ctx.business = pf::business_from_json(it.context);
        } catch (...) {
        }
        if (ctx.business.login_id.empty()) ctx.business.login_id = it.login_id;
        ctx.cancelled = &it.cancelled;
        ctx.progress = [this, &it](const json::object& p) { on_adapter_progress(it, p); };
        ctx.pictures = [this](const json::object& ref) -> std::optional<std::pair<std::string, std::string>> {
            auto named = picture_ref(ref);
            if (!named) return std::nullopt;
            try {
                auto bytes = pictures.get(named->first, named->second);
                // Determined before the bytes are moved into the pair, as the type is derived from
                // them.
                auto type = picture_type(bytes);
                return std::pair(std::move(bytes), std::move(type));
            } catch (const std::exception&) {
                return std::nullopt;  // the adapter reports the picture as missing
            }
        };
        return adapter->run(it.op, it.params, ctx);
    }

    json::object run(Item& it) {
        // Declared outside the try so that exchanges recorded before an exception still reach the
        // result.
        pf::MemoryRecorder recorder;
        pf::Result r;
        try {
            if (it.op.starts_with("agent."))
                r = run_builtin(it);
            else
                r = run_platform(it, recorder);
        } catch (const std::exception& e) {
            // Starts from a fresh result so that nothing half filled is sent along with the
            // failure.
            r = pf::Result{};
            r.failure = failure("network", fmt::format("登录机执行出错：{}", e.what()), true);
        }
        // An item that completes despite a late cancel is still ok. The flag only turns a failure
        // into cancelled.
        const char* outcome = !r.failure ? "ok" : it.cancelled ? "cancelled" : "failed";
        json::array exchanges;
        for (auto& e : recorder.exchanges) exchanges.push_back(pf::to_json(e));
        json::object msg{{"t", "item.result"},
                         {"itemId", it.item_id},
                         {"attempt", it.key.second},
                         {"outcome", outcome},
                         {"data", r.data},
                         {"failure", r.failure ? json::value(pf::to_json(*r.failure)) : json::value(nullptr)},
                         {"exchanges", std::move(exchanges)}};
        if (r.rotated && !it.login_id.empty()) {
            json::array cookies;
            for (auto& c : r.rotated->cookies) cookies.push_back(pf::to_json(c));
            // Names the version the cookies grew out of. The number isn't raised here, so the
            // entry stored below replaces the session under the same key.
            msg["sessionUpdate"] =
                json::object{{"basedOnVersion", it.session_version}, {"cookies", std::move(cookies)}};
            // Released at the end of this block, before the upload below.
            std::lock_guard lock(m);
            // Later items of the same version go out with the platform's new cookies.
            remember_session(it.login_id, it.session_version, *r.rotated);
        }
        // The size is that of the whole message, but only data is searched for pictures to upload.
        if (opt.uploader && json::serialize(msg).size() > opt.max_result_bytes) {
            try {
                // Uploading changes a copy, so if it throws, the message still has its complete
                // data.
                json::value data = msg["data"];
                upload_pictures(data, *opt.uploader);
                msg["data"] = std::move(data);
            } catch (const std::exception&) {
                // Sent inline then; the channel takes frames up to its own limit.
            }
        }
        return msg;
    }

    void worker_loop() {
        for (;;) {
            std::shared_ptr<Item> it;
            {
                std::unique_lock lock(m);
                work_cv.wait(lock, [&] { return stopping || !queue.empty(); });
                // Checked before the queue, so queued items are left unrun at shutdown; their
                // journal rows remain unfinished for the next start.
                if (stopping) return;
                it = queue.front();
                queue.pop_front();
                // Set under the same lock as the removal from the queue, so cancel sees the item
                // either queued or running, never in between.
                it->running = true;
                // Counts as the first progress, so the ticker's first message comes a full
                // interval after the start.
                it->last_progress = Clock::now();
            }
            auto msg = run(*it);
            std::vector<json::object> out;
            finish(it, std::move(msg), out);
            emit(out);
        }
    }

    void ticker_loop() {
        // A quarter of the shorter interval, held between 10 ms and 1 s. Intervals of 2 s and 30 s
        // give 500 ms, which bounds how late a due message is noticed.
        auto step = std::clamp<Clock::duration>(std::min(opt.progress_interval, opt.resend_interval) / 4,
                                                std::chrono::milliseconds(10), std::chrono::seconds(1));
        std::unique_lock lock(m);
        while (!stopping) {
            // No predicate is needed: an early wake just compares the times again.
            tick_cv.wait_for(lock, step);
            if (stopping || !connected) continue;
            std::vector<json::object> out;
            auto now = Clock::now();
            for (auto& [k, it] : active) {
                // Queued items send no progress; they have no start time yet.
                if (it->running && now - it->last_progress >= opt.progress_interval) {
                    it->last_progress = now;
                    out.push_back(progress_msg(*it));
                }
            }
            for (auto& [k, p] : results) {
                if (now - p.last_sent >= opt.resend_interval) {
                    p.last_sent = now;
                    out.push_back(p.msg);
                }
            }
            if (out.empty()) continue;
            // Sending happens without the lock. The messages are copies, so the maps may change
            // meanwhile.
            lock.unlock();
            emit(out);
            lock.lock();
        }
    }
};

Engine::Engine(std::filesystem::path data_dir, int capacity, std::function<void(json::object)> send)
    : Engine(EngineOptions{.data_dir = std::move(data_dir), .capacity = capacity}, std::move(send)) {}

Engine::Engine(EngineOptions options, std::function<void(json::object)> send)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(send))) {
    // Threads start once Impl is complete, with the journal loaded and capacity already clamped.
    for (int i = 0; i < impl_->opt.capacity; ++i) impl_->workers.emplace_back([this] { impl_->worker_loop(); });
    impl_->ticker = std::thread([this] { impl_->ticker_loop(); });
}

Engine::~Engine() {
    {
        std::lock_guard lock(impl_->m);
        impl_->stopping = true;
        // Tells running operations to stop early, since the joins below wait for them. finish
        // discards their results because stopping is set.
        for (auto& [k, it] : impl_->active) it->cancelled = true;
    }
    impl_->work_cv.notify_all();
    impl_->tick_cv.notify_all();
    impl_->idle_cv.notify_all();
    for (auto& t : impl_->workers) t.join();
    impl_->ticker.join();
}

json::array Engine::resume() {
    std::lock_guard lock(impl_->m);
    // Starts a new record for this hello, so that on_connected doesn't skip results that travelled
    // in an earlier one.
    impl_->resumed_done.clear();
    json::array out;
    for (auto& [k, it] : impl_->active)
        out.push_back(json::object{{"itemId", it->item_id}, {"attempt", k.second}, {"state", "running"}});
    std::size_t budget = kResumeBudget;
    // Results are taken in key order and a large one doesn't end the search. Of 5, 4 and 2 MiB
    // against the budget of 8 MiB, the first leaves 3, the second doesn't fit and the third still
    // does.
    for (auto& [k, p] : impl_->results) {
        json::object entry{{"itemId", p.msg.at("itemId")}, {"attempt", k.second}};
        json::object result = p.msg;
        // The result is nested in an entry here, so it goes without its message type.
        result.erase("t");
        auto size = json::serialize(result).size();
        if (size <= budget) {
            budget -= size;
            impl_->resumed_done.insert(k);
            entry["state"] = "done";
            entry["result"] = std::move(result);
        } else {
            entry["state"] = "running";  // too much for hello: it follows as item.result after welcome
        }
        out.push_back(std::move(entry));
    }
    for (auto& [k, id] : impl_->interrupted) {
        out.push_back(json::object{{"itemId", id}, {"attempt", k.second}, {"state", "interrupted"}});
        impl_->interrupted_reported.insert(k);
    }
    return out;
}

// Messages without a text type and unknown kinds are ignored. Replies are gathered in out and sent
// after the handlers have released the lock.
void Engine::handle(const json::object& msg) {
    auto* t = msg.if_contains("t");
    if (!t || !t->is_string()) return;
    std::string_view kind = t->get_string();
    std::vector<json::object> out;
    if (kind == "item.run")
        impl_->on_run(msg, out);
    else if (kind == "item.cancel")
        impl_->on_cancel(msg, out);
    else if (kind == "item.ack")
        impl_->on_ack(msg);
    impl_->emit(out);
}

void Engine::set_platforms(const json::array& welcome_platforms) {
    // Built apart and swapped in whole, so platforms missing from the new list disappear. Items
    // already running keep the address they copied.
    std::map<std::string, std::string> urls;
    for (auto& p : welcome_platforms) {
        if (!p.is_object()) continue;
        auto code = text_of(p.get_object().if_contains("code"));
        if (!code.empty()) urls[code] = text_of(p.get_object().if_contains("baseUrl"));
    }
    std::lock_guard lock(impl_->m);
    impl_->urls = std::move(urls);
}

// Items already queued or running still finish; on_run refuses new ones from here on. Combine it
// with wait_idle to let the work run out.
void Engine::drain() {
    std::lock_guard lock(impl_->m);
    impl_->draining = true;
}

// True once nothing is queued or running, false if the timeout passes first. Unacknowledged
// results don't count, so some may still be unsent.
bool Engine::wait_idle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->m);
    return impl_->idle_cv.wait_for(lock, timeout, [&] { return impl_->active.empty(); });
}

int Engine::in_flight() const {
    std::lock_guard lock(impl_->m);
    return static_cast<int>(impl_->active.size());
}

// Includes results already sent but not yet acknowledged.
int Engine::pending_results() const {
    std::lock_guard lock(impl_->m);
    return static_cast<int>(impl_->results.size());
}

// Work goes on without a connection; results gather until on_connected sends them.
void Engine::on_connection_lost() {
    std::lock_guard lock(impl_->m);
    impl_->connected = false;
}

// Expects resume to have supplied the hello of this connection, since both record sets used here
// are filled there.
void Engine::on_connected() {
    std::vector<json::object> out;
    {
        std::lock_guard lock(impl_->m);
        impl_->connected = true;
        // The service has heard about these in hello and queues them again itself.
        for (auto& k : impl_->interrupted_reported) {
            impl_->interrupted.erase(k);
            impl_->forget(k);
        }
        impl_->interrupted_reported.clear();
        // Results that travelled in hello are sent again only if they stay unacknowledged.
        auto now = Clock::now();
        for (auto& [k, p] : impl_->results) {
            // Stamped for all results, so the ticker waits a full resend interval before repeating
            // any of them.
            p.last_sent = now;
            // Sends those left out of hello for lack of budget and those finished after resume
            // ran.
            if (!impl_->resumed_done.contains(k)) out.push_back(p.msg);
        }
        impl_->resumed_done.clear();
    }
    impl_->emit(out);
}

}  // namespace orv::agent
