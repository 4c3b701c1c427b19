// The work engine as the channel client drives it: item messages in, progress and
// results out through `send`, the journal in a private data folder. Operations that need
// no platform ("agent.echo") make timing controllable; platform operations go through
// the real platform library.
#include "work/engine.hpp"
#include "work/pictures.hpp"
#include "work/redact.hpp"

#include "orv/base64.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>

namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orv::agent::Engine;
using orv::agent::EngineOptions;

namespace {

// A private folder for one test. It is declared before the engine in each test, so the engine is
// destroyed and its files are closed before the folder is removed.
struct TempDir {
    fs::path path;
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "orv-agent-work-XXXXXX").string();
        path = mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// An item id as text: the service sends strings, numbers work alike.
std::string id_of(const json::value& v) {
    return v.is_string() ? std::string(v.get_string()) : std::to_string(v.to_number<std::int64_t>());
}

// What the engine handed to the channel, in order.
class Outbox {
public:
    // The engine calls this from its own threads, hence the lock. The function keeps a pointer to
    // the Outbox, so the Outbox must outlive the engine; the tests declare it first.
    std::function<void(json::object)> sink() {
        return [this](json::object m) {
            std::lock_guard lock(m_);
            msgs_.push_back(std::move(m));
            cv_.notify_all();
        };
    }
    // Lets tests pass the id as a number; the comparison itself is on text, so it also finds
    // messages whose itemId is a string such as "2".
    std::vector<json::object> of(std::string_view kind, std::optional<std::int64_t> item = {}) {
        return of(kind, item ? std::optional(std::to_string(*item)) : std::nullopt);
    }
    std::vector<json::object> of(std::string_view kind, std::optional<std::string> item) {
        std::lock_guard lock(m_);
        std::vector<json::object> out;
        for (auto& m : msgs_)
            if (m.at("t").as_string() == kind && (!item || id_of(m.at("itemId")) == *item)) out.push_back(m);
        return out;
    }
    // Waits until `count` messages of that kind (for that item) arrived.
    bool wait(std::string_view kind, std::optional<std::int64_t> item, std::size_t count = 1,
              std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(m_);
        // Counts all matching messages since the Outbox was made, not just those arriving during
        // the wait. A message that came earlier satisfies it at once.
        return cv_.wait_for(lock, timeout, [&] {
            std::size_t n = 0;
            for (auto& m : msgs_)
                if (m.at("t").as_string() == kind && (!item || id_of(m.at("itemId")) == std::to_string(*item))) ++n;
            return n >= count;
        });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<json::object> msgs_;
};

// An echo item that runs for wait_ms and hands its own id back as data. Entries in extra overwrite
// the defaults by key, so {"attempt", 2} changes only the attempt, while {"params", ...} replaces
// the whole object and with it waitMs.
json::object run_msg(std::int64_t id, std::int64_t wait_ms, json::object extra = {}) {
    json::object m{
        {"t", "item.run"},           {"itemId", id},       {"attempt", 1},
        {"op", "agent.echo"},        {"platform", ""},     {"params", json::object{{"waitMs", wait_ms}, {"data", id}}},
        {"context", json::object{}}, {"deadlineMs", 60000}};
    for (auto& [k, v] : extra) m[k] = v;
    return m;
}

json::object cancel_msg(std::int64_t id, std::int64_t attempt = 1) {
    return {{"t", "item.cancel"}, {"itemId", id}, {"attempt", attempt}};
}
json::object ack_msg(std::int64_t id, std::int64_t attempt = 1) {
    return {{"t", "item.ack"}, {"itemId", id}, {"attempt", attempt}};
}

// itemId → state of a hello.resume list
std::map<std::string, std::string> states(const json::array& resume) {
    // Keyed by item id, so the order of the list does not matter to the comparisons; of two
    // entries for one item the later would win.
    std::map<std::string, std::string> out;
    for (auto& e : resume) out[id_of(e.at("itemId"))] = std::string(e.at("state").as_string());
    return out;
}
using States = std::map<std::string, std::string>;

// Takes in every regular file under the folder, so a write-ahead log lying beside the database is
// searched as well.
std::string read_all_files(const fs::path& dir) {
    std::string all;
    for (auto& f : fs::recursive_directory_iterator(dir)) {
        if (!f.is_regular_file()) continue;
        std::ifstream in(f.path(), std::ios::binary);
        all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return all;
}

}  // namespace

TEST(AgentWorkJournal, ResumeAfterCrashReportsDoneAndInterrupted) {
    TempDir dir;
    // A child process accepts three items, finishes one and dies without any clean-up
    // while the second runs and the third waits for a free worker.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        Outbox out;
        // Allocated and never deleted, so no destructor gets a chance to cancel or tidy up the
        // items.
        auto* engine = new Engine(dir.path, 1, out.sink());
        engine->on_connected();
        engine->handle(run_msg(1, 0));
        // Item 1 must be finished before the others are handed in. Exit code 2 tells the parent
        // that its result never came.
        if (!out.wait("item.result", 1)) _exit(2);
        // With a capacity of 1 this item holds the only worker for 30 seconds, so item 3 has to
        // wait behind it. Both ids are strings here, while item 1 has a number.
        engine->handle(run_msg(2, 30000, {{"itemId", "2"}}));
        engine->handle(run_msg(3, 0, {{"itemId", "3"}}));
        std::this_thread::sleep_for(100ms);
        // _exit skips destructors, so the child's copy of TempDir does not delete the folder the
        // parent is about to open.
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);

    {
        Outbox out;
        // The short resend interval lets the test see the repeated result within its 2 seconds;
        // the default is 30 seconds.
        Engine engine(EngineOptions{.data_dir = dir.path, .capacity = 2, .resend_interval = 100ms}, out.sink());
        auto resume = engine.resume();
        EXPECT_EQ(states(resume), (States{{"1", "done"}, {"2", "interrupted"}, {"3", "interrupted"}}));
        for (auto& e : resume)
            if (id_of(e.at("itemId")) == "1") {
                // The stored result comes back whole: the data is the id 1 that run_msg put into
                // the parameters.
                EXPECT_EQ(e.at("result").at("outcome").as_string(), "ok");
                EXPECT_EQ(e.at("result").at("data").at("data").as_int64(), 1);
            }
        EXPECT_EQ(engine.pending_results(), 1);
        // The result travelled in hello: after welcome it goes out again only while it
        // stays unacknowledged. The interrupted items are the service's to queue again
        // and leave the journal.
        engine.on_connected();
        EXPECT_TRUE(out.of("item.result", 1).empty());
        ASSERT_TRUE(out.wait("item.result", 1, 1, 2s));
        EXPECT_TRUE(out.of("item.result", 2).empty());
    }
    {
        Outbox out;
        Engine engine(dir.path, 2, out.sink());
        // A third start on the same folder. Items 2 and 3 are gone, and the result sent again
        // above is still there because nobody acknowledged it.
        EXPECT_EQ(states(engine.resume()), (States{{"1", "done"}}));
        // The item was run with the number 1 and is acknowledged with the text "1"; both name the
        // same item.
        engine.handle(json::object{{"t", "item.ack"}, {"itemId", "1"}, {"attempt", 1}});
        EXPECT_EQ(engine.pending_results(), 0);
    }
    Outbox out;
    // A fourth start shows that the acknowledgement removed the row from the disk, not only from
    // memory.
    Engine engine(dir.path, 2, out.sink());
    EXPECT_TRUE(engine.resume().empty());
}

TEST(AgentWorkJournal, RunningItemsAreReportedRunningAndKeepRunningWhileDisconnected) {
    TempDir dir;
    Outbox out;
    Engine engine(dir.path, 2, out.sink());
    engine.on_connected();
    engine.handle(run_msg(1, 400));
    // Gives the item time to start. It runs for 400 ms, so it is still going when the connection
    // is dropped at about 50 ms.
    std::this_thread::sleep_for(50ms);
    engine.on_connection_lost();
    EXPECT_EQ(states(engine.resume()), (States{{"1", "running"}}));
    ASSERT_TRUE(engine.wait_idle(5s));
    // Leaves a moment after the item has ended in which a wrongly sent result would show up.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(out.of("item.result").empty()) << "nothing is sent while disconnected";
    // The next hello carries the result; welcome does not send it a second time at once.
    auto resume = engine.resume();
    EXPECT_EQ(states(resume), (States{{"1", "done"}}));
    EXPECT_EQ(resume.at(0).at("result").at("outcome").as_string(), "ok");
    engine.on_connected();
    // Well below the default resend interval of 30 seconds, so a result seen here would have been
    // sent because of on_connected().
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(out.of("item.result").empty());
}

TEST(AgentWorkPool, NeverRunsMoreThanCapacity) {
    TempDir dir;
    Outbox out;
    Engine engine(dir.path, 2, out.sink());
    engine.on_connected();
    for (int i = 1; i <= 6; ++i) engine.handle(run_msg(i, 150));
    // Items waiting for a worker count as in flight too: only two of the six can be running. Each
    // takes 150 ms, so none has ended yet.
    EXPECT_EQ(engine.in_flight(), 6);
    ASSERT_TRUE(out.wait("item.result", std::nullopt, 6));
    // The peak is found by sweeping over start and end times. Two items from 0 to 150 and a third
    // from 150 to 300 give +1, +1, -1, -1, +1, so the count peaks at 2 and not 3.
    std::vector<std::pair<std::int64_t, int>> edges;  // (time, +1 start / -1 end)
    for (auto& r : out.of("item.result")) {
        ASSERT_EQ(r.at("outcome").as_string(), "ok");
        edges.emplace_back(r.at("data").at("startedAtMs").as_int64(), 1);
        edges.emplace_back(r.at("data").at("finishedAtMs").as_int64(), -1);
    }
    std::sort(edges.begin(), edges.end());  // an end sorts before a start at the same instant
    int running = 0, most = 0;
    for (auto& [t, d] : edges) most = std::max(most, running += d);
    // Equality checks both sides: more than 2 would break the limit, fewer would mean that the
    // second worker stayed idle.
    EXPECT_EQ(most, 2);
    EXPECT_EQ(engine.in_flight(), 0);
}

TEST(AgentWorkCancel, QueuedItemNeverRunsAndRunningItemStops) {
    TempDir dir;
    Outbox out;
    Engine engine(dir.path, 1, out.sink());
    engine.on_connected();
    // Occupies the only worker for 10 seconds, far longer than the waits below, so the results can
    // only come from the cancels.
    engine.handle(run_msg(1, 10000));
    engine.handle(run_msg(2, 0));
    std::this_thread::sleep_for(50ms);

    engine.handle(cancel_msg(2));  // waits behind item 1
    // One second is much less than the rest of item 1, so the cancelled item is reported without
    // waiting for its turn.
    ASSERT_TRUE(out.wait("item.result", 2, 1, 1s));
    auto queued = out.of("item.result", 2).front();
    EXPECT_EQ(queued.at("outcome").as_string(), "cancelled");
    EXPECT_TRUE(queued.at("data").is_null()) << "a cancelled queued item never runs";

    auto started = std::chrono::steady_clock::now();
    engine.handle(cancel_msg(1));
    ASSERT_TRUE(out.wait("item.result", 1, 1, 2s));
    // The running item reacts to the cancel while it is in its wait, and does not sit out the 10
    // seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_EQ(out.of("item.result", 1).front().at("outcome").as_string(), "cancelled");

    // A cancel of something unknown or already finished changes nothing.
    engine.handle(cancel_msg(2));
    engine.handle(cancel_msg(9));
    // The two cancelled results still wait for an acknowledgement; the late cancel and the one for
    // the unknown item 9 have added nothing.
    EXPECT_EQ(engine.pending_results(), 2);
}

TEST(AgentWorkCancel, NewerAttemptReplacesTheOlderOne) {
    TempDir dir;
    Outbox out;
    Engine engine(dir.path, 1, out.sink());
    engine.on_connected();
    engine.handle(run_msg(1, 10000));
    std::this_thread::sleep_for(50ms);
    // Attempt 2 needs the single worker that attempt 1 would hold for 10 seconds. It can finish
    // within 2 seconds only because its arrival cancels attempt 1.
    engine.handle(run_msg(1, 0, {{"attempt", 2}}));
    ASSERT_TRUE(out.wait("item.result", 1, 2, 2s));
    auto results = out.of("item.result", 1);
    // Results are matched by attempt number, so the test does not depend on which of the two is
    // sent first.
    std::map<std::string, std::string> by_attempt;
    for (auto& r : results) by_attempt[id_of(r.at("attempt"))] = std::string(r.at("outcome").as_string());
    EXPECT_EQ(by_attempt, (States{{"1", "cancelled"}, {"2", "ok"}}));
}

TEST(AgentWorkResults, ResentUntilAcknowledged) {
    TempDir dir;
    Outbox out;
    Engine engine(EngineOptions{.data_dir = dir.path, .capacity = 2, .resend_interval = 100ms}, out.sink());
    engine.on_connected();
    engine.handle(run_msg(1, 0));
    ASSERT_TRUE(out.wait("item.result", 1, 3, 3s)) << "an unacknowledged result goes out again";
    auto first = out.of("item.result", 1).front();

    // The service asking again for a finished item gets the same result, not a second run.
    engine.handle(run_msg(1, 0));
    auto again = out.of("item.result", 1).back();
    // The start time belongs to one run, so an equal value points to the stored result.
    EXPECT_EQ(again.at("data").at("startedAtMs"), first.at("data").at("startedAtMs"));

    engine.handle(ack_msg(1));
    EXPECT_EQ(engine.pending_results(), 0);
    auto count = out.of("item.result", 1).size();
    // More than three resend intervals of 100 ms, enough for a result that is still kept to go out
    // again.
    std::this_thread::sleep_for(350ms);
    EXPECT_EQ(out.of("item.result", 1).size(), count) << "nothing after the acknowledgement";
}

TEST(AgentWorkProgress, LongItemsReportProgressRegularly) {
    TempDir dir;
    Outbox out;
    Engine engine(EngineOptions{.data_dir = dir.path, .capacity = 1, .progress_interval = 100ms}, out.sink());
    engine.on_connected();
    // At an interval of 100 ms an item of 550 ms has room for about five reports. The test asks
    // for three, which leaves slack for a busy machine.
    engine.handle(run_msg(1, 550));
    engine.handle(run_msg(2, 0));
    ASSERT_TRUE(out.wait("item.result", 1));
    EXPECT_GE(out.of("item.progress", 1).size(), 3u);
    ASSERT_TRUE(out.wait("item.result", 2));
    // Item 2 spends about 550 ms in the queue but hardly any time running, so this also shows that
    // waiting items send no progress.
    EXPECT_TRUE(out.of("item.progress", 2).empty());
}

TEST(AgentWorkDrain, AcceptedItemsFinishAndNewOnesAreRefused) {
    TempDir dir;
    Outbox out;
    Engine engine(dir.path, 1, out.sink());
    engine.on_connected();
    engine.handle(run_msg(1, 200));
    engine.handle(run_msg(2, 0));
    // Item 1 is unfinished at this point and item 2 still waits for the only worker, so drain()
    // meets accepted work in both situations.
    engine.drain();
    engine.handle(run_msg(3, 0));
    ASSERT_TRUE(out.wait("item.result", 3, 1, 1s));
    auto refused = out.of("item.result", 3).front();
    EXPECT_EQ(refused.at("outcome").as_string(), "failed");
    // The refusal is marked retryable, which tells the service that the item itself was not at
    // fault.
    EXPECT_TRUE(refused.at("failure").at("retryable").as_bool());
    ASSERT_TRUE(engine.wait_idle(5s));
    for (int id : {1, 2}) ASSERT_TRUE(out.wait("item.result", id));
    for (int id : {1, 2}) EXPECT_EQ(out.of("item.result", id).front().at("outcome").as_string(), "ok");
    // The refused item 3 is missing here: it was answered at once and is not reported as something
    // the engine holds.
    EXPECT_EQ(states(engine.resume()), (States{{"1", "done"}, {"2", "done"}}));
}

TEST(AgentWorkSecrets, NeverWrittenToTheJournal) {
    TempDir dir;
    // One secret for each way in: the cookie in the login's session, the password in a parameter
    // and the token inside the data that is echoed back. The values are unusual enough that
    // finding one in the files cannot be chance.
    const std::string cookie = "cookie-value-7f3a9c", password = "pw-4b1e8d", token = "tok-92cc1a";
    {
        Outbox out;
        Engine engine(dir.path, 1, out.sink());
        engine.on_connected();
        json::object login{
            {"id", "store-7"},
            {"sessionVersion", 3},
            {"session",
             json::object{{"cookies", json::array{json::object{
                                          {"name", "sid"}, {"value", cookie}, {"domain", "127.0.0.1"}, {"path", "/"}}}},
                          {"userAgent", "agent-test"}}}};
        // The echo hands its data back as the result, so a secret is in the result too.
        json::object params{{"account", "visible-account-name"},
                            {"gamePassword", password},
                            {"data", json::object{{"accessToken", token}, {"title", "visible-title"}}}};
        // Replacing the parameters drops waitMs, so this item has no wait of its own.
        engine.handle(run_msg(1, 0, {{"login", login}, {"params", params}}));
        ASSERT_TRUE(out.wait("item.result", 1));
        auto sent = json::serialize(out.of("item.result", 1).front());
        EXPECT_NE(sent.find(token), std::string::npos) << "the service still gets the whole result";
    }
    // Read after the block has destroyed the engine, so that everything it writes while stopping
    // is included.
    auto files = read_all_files(dir.path);
    EXPECT_NE(files.find("visible-account-name"), std::string::npos) << "the journal is where we look";
    EXPECT_NE(files.find("visible-title"), std::string::npos);
    for (auto& secret : {cookie, password, token}) EXPECT_EQ(files.find(secret), std::string::npos) << secret;

    // A result that lost its secret values cannot be replayed: after a restart it is interrupted.
    Outbox out;
    Engine engine(dir.path, 1, out.sink());
    // The item did finish, but hide_secrets() had to replace accessToken in its data. The
    // journaled result is therefore lossy and is not offered as "done".
    EXPECT_EQ(states(engine.resume()), (States{{"1", "interrupted"}}));
}

TEST(AgentWorkSecrets, JournalCopyOfAResult) {
    json::object msg{{"t", "item.result"},
                     {"itemId", 5},
                     {"attempt", 1},
                     {"outcome", "ok"},
                     {"data", json::object{{"productId", "P1"}, {"session", json::object{{"cookies", json::array{}}}}}},
                     {"exchanges", json::array{json::object{{"url", "http://x/"},
                                                            {"requestHeaders", json::object{{"Cookie", "[已加密]"}}},
                                                            {"secrets", json::object{{"request.Cookie", "sid=1"}}}}}},
                     {"sessionUpdate", json::object{{"basedOnVersion", 2}, {"cookies", json::array{}}}}};
    bool lossy = false;
    auto copy = orv::agent::journal_copy(msg, lossy);
    EXPECT_TRUE(lossy);
    EXPECT_FALSE(copy.contains("sessionUpdate"));
    EXPECT_FALSE(copy.at("exchanges").at(0).as_object().contains("secrets"));
    EXPECT_EQ(copy.at("exchanges").at(0).at("url").as_string(), "http://x/");
    EXPECT_EQ(copy.at("data").at("productId").as_string(), "P1");
    // The key "session" hides the whole object below it, not just the cookies inside.
    EXPECT_EQ(copy.at("data").at("session").as_string(), orv::agent::kHidden);

    msg["data"] = json::object{{"productId", "P1"}};
    // lossy is still true from the first call, so this also checks that journal_copy() resets it.
    // The exchange secrets and sessionUpdate are still in the message and are removed again
    // without counting as a loss.
    orv::agent::journal_copy(msg, lossy);
    EXPECT_FALSE(lossy) << "only the data decides whether a result can be replayed";
}

TEST(AgentWorkPlatforms, RefusalsBeforeAnyRequest) {
    struct Case {
        const char* name;
        const char* platform;
        bool welcome;  // the platform's address came with welcome
        bool session;  // the item carries its session
        const char* kind;
        const char* message;
    };
    // Each case lacks exactly one thing the operation needs, and the expected kind and message
    // show which check answered.
    const Case cases[] = {
        {"no address from welcome", "pangxie", false, true, "unconfigured", "交易平台地址未配置"},
        {"unknown platform", "nowhere", true, true, "unsupported", "登录机不支持该交易平台：nowhere"},
        {"session never received", "panzhi", true, false, "invalid-input", "登录机缺少该登录的会话，请重试"},
    };
    TempDir dir;
    Outbox out;
    Engine engine(dir.path, 2, out.sink());
    engine.on_connected();
    std::int64_t id = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        engine.set_platforms(c.welcome
                                 ? json::array{json::object{{"code", c.platform}, {"baseUrl", "http://127.0.0.1:9"}}}
                                 : json::array{});
        // The three cases share the login id but use versions 1, 2 and 3, so the session sent in
        // an earlier case belongs to a different version than the one missing in the third.
        json::object login{{"id", "L1"}, {"sessionVersion", ++id}};
        if (c.session) login["session"] = json::object{{"cookies", json::array{}}, {"userAgent", "t"}};
        engine.handle(run_msg(id, 0, {{"op", "session.check"}, {"platform", c.platform}, {"login", login}}));
        ASSERT_TRUE(out.wait("item.result", id));
        auto r = out.of("item.result", id).front();
        EXPECT_EQ(r.at("outcome").as_string(), "failed");
        EXPECT_EQ(r.at("failure").at("kind").as_string(), c.kind);
        EXPECT_EQ(r.at("failure").at("message").as_string(), c.message);
    }
}

namespace {

// 308 bytes: the 8-byte PNG signature, which is all picture_type() looks at, and 300 filler bytes
// that make the picture exceed the small result limit used below.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(300, 'p');

struct CountingFetcher : orv::agent::Fetcher {
    std::atomic<int> calls{0};
    std::string fetch(std::string_view id) override {
        // Counted before the id is checked, so a fetch that fails is in the total as well.
        ++calls;
        if (id != "pic-1") throw std::runtime_error("404");
        return kPng;
    }
};

struct KeepingUploader : orv::agent::Uploader {
    std::mutex m;
    std::vector<std::string> uploads;
    std::string upload(std::string_view bytes, std::string_view type) override {
        std::lock_guard lock(m);
        uploads.emplace_back(bytes);
        // Ids count up from "blob-1" in the order of the uploads.
        return "blob-" + std::to_string(uploads.size());
    }
};

}  // namespace

TEST(AgentWorkPictures, FetchedOnceByHashAndUploadedWhenTheResultIsLarge) {
    TempDir dir;
    Outbox out;
    auto fetcher = std::make_shared<CountingFetcher>();
    auto uploader = std::make_shared<KeepingUploader>();
    // One worker makes the items run one after the other: item 1 has filled the cache before item
    // 2 looks, and the first blob is item 1's. As Base64 the picture takes 412 characters, well
    // over the limit of 200, so the result has to go out with an upload.
    Engine engine(
        EngineOptions{
            .data_dir = dir.path, .capacity = 1, .uploader = uploader, .fetcher = fetcher, .max_result_bytes = 200},
        out.sink());
    engine.on_connected();
    auto sha = orv::agent::sha256_hex(kPng);
    auto with_picture = [&](std::int64_t id, std::string pic, std::string hash) {
        json::object params{{"data", json::object{{"picture", json::object{{"pictureId", pic}, {"sha256", hash}}}}}};
        engine.handle(run_msg(id, 0, {{"params", params}}));
    };
    with_picture(1, "pic-1", sha);
    with_picture(2, "pic-1", sha);
    // 64 times 'a' is a well-formed digest, so the item gets past the hash check and fails only in
    // the fetcher.
    with_picture(3, "pic-2", std::string(64, 'a'));
    ASSERT_TRUE(out.wait("item.result", std::nullopt, 3));

    // One call for pic-1 and one for the failing pic-2.
    EXPECT_EQ(fetcher->calls.load(), 2) << "the second item uses the cached copy";
    auto picture = out.of("item.result", 1).front().at("data").at("data").at("picture").as_object();
    EXPECT_EQ(picture.at("blobId").as_string(), "blob-1");
    EXPECT_EQ(picture.at("sha256").as_string(), sha);
    EXPECT_FALSE(picture.contains("data")) << "the large result carries the blob id only";
    ASSERT_FALSE(uploader->uploads.empty());
    // The uploader receives the decoded bytes, not the Base64 text.
    EXPECT_EQ(uploader->uploads.front(), kPng);

    auto failed = out.of("item.result", 3).front();
    EXPECT_EQ(failed.at("outcome").as_string(), "failed");
    EXPECT_EQ(failed.at("failure").at("message").as_string(), "图片下载失败：404");
}

TEST(AgentWorkJournal, KeepsOnlyTheNewestUnacknowledgedResults) {
    TempDir dir;
    {
        Outbox out;
        Engine engine(EngineOptions{.data_dir = dir.path, .capacity = 1, .max_journal_results = 3}, out.sink());
        // on_connected() is never called, so the results just pile up. Waiting for idle after each
        // item fixes the order in which they finish, and with it which ones are the oldest.
        for (int i = 1; i <= 5; ++i) {
            engine.handle(run_msg(i, 0));
            ASSERT_TRUE(engine.wait_idle(5s));
        }
        EXPECT_EQ(engine.pending_results(), 3);
    }
    Outbox out;
    Engine engine(EngineOptions{.data_dir = dir.path, .capacity = 1, .max_journal_results = 3}, out.sink());
    // The same limit holds on disk: with five results and room for three, items 1 and 2 were
    // dropped, and a restart does not bring them back.
    EXPECT_EQ(states(engine.resume()), (States{{"3", "done"}, {"4", "done"}, {"5", "done"}}));
}
