// The engine running real platform operations against the stand-in marketplace
// (build/bin/orv-market, started on free ports for this suite).
#include "work/engine.hpp"
#include "work/pictures.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>

namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orv::agent::Engine;

namespace {

// Shared by the child's command line and the bearer header in call(), so the two sides agree on
// the control token.
const std::string kToken = "agent-work-tests";

// Owns the marketplace as a child process for as long as the object lives. The constructor blocks
// until the child has announced its listeners, so once ready() is true the URLs can be used at
// once.
class Market {
public:
    Market() {
        std::string bin = std::string(ORV_BINARY_DIR) + "/bin/orv-market";
        // A missing binary leaves urls_ empty and pid_ at -1: ready() is then false, the tests
        // skip, and the destructor has nothing to stop.
        if (!fs::exists(bin)) return;
        int fds[2];
        if (pipe(fds) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            // The child's stdout becomes the pipe's write end, which is how the ports picked for
            // ":0" get back to the parent.
            dup2(fds[1], STDOUT_FILENO);
            close(fds[0]);
            close(fds[1]);
            execl(bin.c_str(), bin.c_str(), "--listen", "pangxie=127.0.0.1:0", "--listen", "panzhi=127.0.0.1:0",
                  "--control", "127.0.0.1:0", "--control-token", kToken.c_str(), static_cast<char*>(nullptr));
            // Reached only if execl fails. _exit skips the exit handlers and stdio flushing
            // inherited from the test process; the parent then reads end of file and ready() stays
            // false.
            _exit(127);
        }
        // While the parent held its own copy of the write end, the loop below would never see end
        // of file if the child died early.
        close(fds[1]);
        FILE* out = fdopen(fds[0], "r");
        char line[512];
        while (out && std::fgets(line, sizeof line, out)) {
            std::string l(line);
            while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
            // The child keeps running with its stdout open, so reading past this line would block.
            if (l == "ready") break;
            auto space = l.find(' ');
            // Each announcement is a name, one space and a URL: "pangxie <url>" is stored under
            // "pangxie". Lines without a space are ignored.
            if (space != std::string::npos) urls_[l.substr(0, space)] = l.substr(space + 1);
        }
        if (out) std::fclose(out);
    }
    ~Market() {
        // The guard matters because kill(-1, ...) would signal every process this user may signal.
        // waitpid then reaps the child, so no zombie stays behind.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool ready() const { return urls_.contains("control") && urls_.contains("pangxie") && urls_.contains("panzhi"); }
    std::string url(const std::string& name) const { return urls_.at(name); }

    // Sends one blocking request to the control listener. A null body means no request body, a
    // status of 300 or more throws with the answer's text, and an empty answer comes back as JSON
    // null.
    json::value call(const std::string& method, const std::string& path, const json::value& body = nullptr) {
        CURL* curl = curl_easy_init();
        std::string answer, text = body.is_null() ? "" : json::serialize(body);
        std::string url = urls_.at("control") + path;
        curl_slist* headers = nullptr;
        // curl_slist_append copies the string, so the temporary may die at the end of the
        // statement.
        headers = curl_slist_append(headers, ("Authorization: Bearer " + kToken).c_str());
        headers = curl_slist_append(headers, "Content-Type: application/json");
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        // curl keeps only the pointer, so text has to outlive curl_easy_perform. This option alone
        // would make the request a POST; CURLOPT_CUSTOMREQUEST keeps the verb as given, for
        // example PUT.
        if (!body.is_null()) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, text.c_str());
        curl_easy_setopt(
            curl, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* u) {
                static_cast<std::string*>(u)->append(p, s * n);
                return s * n;
            });
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
        curl_easy_perform(curl);
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
        if (status >= 300) throw std::runtime_error(method + " " + path + ": " + answer);
        return answer.empty() ? json::value(nullptr) : json::parse(answer);
    }

private:
    pid_t pid_ = -1;
    std::map<std::string, std::string> urls_;
};

// Collects what the engine sends and lets the test thread wait for it. Messages are kept in order
// of arrival and are never removed, so one test can query them repeatedly.
class Outbox {
public:
    // The callback captures this, so the Outbox must outlive the engine that holds it.
    std::function<void(json::object)> sink() {
        return [this](json::object m) {
            std::lock_guard lock(m_);
            msgs_.push_back(std::move(m));
            cv_.notify_all();
        };
    }
    // Waits for the item's result, or returns nullopt on timeout. The predicate scans all stored
    // messages and runs before the first wait, so a result that arrived earlier is found too; with
    // several for one item, the latest wins.
    std::optional<json::object> result(const std::string& item, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(m_);
        std::optional<json::object> found;
        cv_.wait_for(lock, timeout, [&] {
            for (auto& m : msgs_)
                if (m.at("t").as_string() == "item.result" && m.at("itemId").as_string() == item) found = m;
            return found.has_value();
        });
        return found;
    }

    // A snapshot that does not wait: call it after result() to see what was sent before that
    // result.
    std::vector<json::object> of(std::string_view kind) {
        std::lock_guard lock(m_);
        std::vector<json::object> out;
        for (auto& m : msgs_)
            if (m.at("t").as_string() == kind) out.push_back(m);
        return out;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<json::object> msgs_;
};

struct TempDir {
    fs::path path;
    TempDir() {
        // mkdtemp replaces the XXXXXX in place, so it needs a writable buffer, hence tmpl.data()
        // on a local string.
        std::string tmpl = (fs::temp_directory_path() / "orv-agent-market-XXXXXX").string();
        path = mkdtemp(tmpl.data());
    }
    ~TempDir() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// Joins the raw bytes of all regular files below dir, so a test can search everything the engine
// wrote with a single find().
std::string read_all_files(const fs::path& dir) {
    std::string all;
    for (auto& f : fs::recursive_directory_iterator(dir)) {
        if (!f.is_regular_file()) continue;
        std::ifstream in(f.path(), std::ios::binary);
        all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return all;
}

// Builds an item.run message for pangxie. The attempt is fixed at 1, and a later item.cancel has
// to name the same id and attempt.
json::object item(const std::string& id, const std::string& op, json::object login, json::object params = {}) {
    return {{"t", "item.run"},
            {"itemId", id},
            {"attempt", 1},
            {"op", op},
            {"platform", "pangxie"},
            {"login", std::move(login)},
            {"params", std::move(params)},
            {"context", json::object{{"taskCode", "T-1"}}},
            {"deadlineMs", 20000}};
}

// The program's side of pictures: the service's bytes by id, and the blobs it received.
struct ServicePictures : orv::agent::Fetcher, orv::agent::Uploader {
    // Guards both containers inside fetch and upload. The tests touch them without it, but only
    // before the item is handed over or after its result has arrived.
    std::mutex m;
    std::map<std::string, std::string> pictures;
    std::vector<std::string> blobs;
    std::string fetch(std::string_view id) override {
        std::lock_guard lock(m);
        auto p = pictures.find(std::string(id));
        if (p == pictures.end()) throw std::runtime_error("图片不存在");
        return p->second;
    }
    std::string upload(std::string_view bytes, std::string_view) override {
        std::lock_guard lock(m);
        blobs.emplace_back(bytes);
        // Numbered after the append, so the first upload is "blob-1".
        return "blob-" + std::to_string(blobs.size());
    }
};

// One marketplace process serves the whole suite, while each test gets its own engine, data
// directory and outbox. Tests hand messages to engine_->handle() and read the answers from out_;
// market_->call() prepares or inspects the platform's side.
class AgentWorkMarket : public ::testing::Test {
protected:
    static void SetUpTestSuite() { market_ = new Market(); }
    static void TearDownTestSuite() {
        delete market_;
        market_ = nullptr;
    }
    void SetUp() override {
        // GTEST_SKIP returns from SetUp and the test body does not run, so engine_ may stay null
        // here.
        if (!market_->ready()) GTEST_SKIP() << "orv-market is not built";
        // The process is shared between tests, so each one starts with a reset and then registers
        // its seller again.
        market_->call("POST", "/reset");
        market_->call("POST", "/sellers",
                      json::object{{"platform", "pangxie"}, {"account", "seller-a"}, {"password", password}});
        // One object plays both uploader and fetcher. The 2048-byte result limit is low enough for
        // the 4008-byte picture in the pictures test to exceed it.
        engine_ = std::make_unique<Engine>(orv::agent::EngineOptions{.data_dir = dir_.path,
                                                                     .capacity = 4,
                                                                     .uploader = service_,
                                                                     .fetcher = service_,
                                                                     .max_result_bytes = 2048},
                                           out_.sink());
        // The ports are chosen when the marketplace starts, so the engine has to be told the base
        // URLs at run time.
        engine_->set_platforms(json::array{json::object{{"code", "pangxie"}, {"baseUrl", market_->url("pangxie")}},
                                           json::object{{"code", "panzhi"}, {"baseUrl", market_->url("panzhi")}}});
        engine_->on_connected();
    }

    // A fresh session of seller-a, as the service would send it in item.run.
    json::object session() {
        auto s = market_->call("POST", "/sessions", json::object{{"platform", "pangxie"}, {"account", "seller-a"}});
        json::array cookies;
        // Only name and value are taken from the marketplace. The domain is set to the loopback
        // host it listens on, so that the cookies match the requests sent there.
        for (auto& c : s.at("cookies").as_array())
            cookies.push_back(
                json::object{{"name", c.at("name")}, {"value", c.at("value")}, {"domain", "127.0.0.1"}, {"path", "/"}});
        return {{"cookies", cookies}, {"userAgent", "agent-work-tests"}};
    }

    static inline Market* market_ = nullptr;
    const std::string password = "pw-9f8e7d6c";
    // Members are destroyed in reverse order: engine_ goes first, while the directory, the outbox
    // its sink points to and the pictures still exist.
    TempDir dir_;
    Outbox out_;
    std::shared_ptr<ServicePictures> service_ = std::make_shared<ServicePictures>();
    std::unique_ptr<Engine> engine_;
};

}  // namespace

TEST_F(AgentWorkMarket, PasswordLoginSendsTheSessionButJournalsNoSecret) {
    // The login carries no session, so the cookies in the result must come from the login itself.
    // Version 2 has to return as basedOnVersion.
    engine_->handle(item("w-1", "session.password-login", {{"id", "L1"}, {"sessionVersion", 2}},
                         {{"account", "seller-a"}, {"password", password}}));
    auto r = out_.result("w-1");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->at("outcome").as_string(), "ok") << json::serialize(*r);
    EXPECT_EQ(r->at("data").at("externalUserId").as_string(), "PX10001");
    ASSERT_TRUE(r->contains("sessionUpdate"));
    EXPECT_EQ(r->at("sessionUpdate").at("basedOnVersion").as_int64(), 2);

    // The exchanges travel with their secrets map; the cookie values are the new session's.
    std::string cookie;
    for (auto& c : r->at("sessionUpdate").at("cookies").as_array())
        if (c.at("name").as_string() == "px_sid") cookie = std::string(c.at("value").as_string());
    ASSERT_FALSE(cookie.empty());
    ASSERT_FALSE(r->at("exchanges").as_array().empty());
    bool secrets = false;
    // One exchange with a non-empty secrets map is enough; not every exchange has to carry one.
    for (auto& e : r->at("exchanges").as_array()) secrets |= !e.at("secrets").as_object().empty();
    EXPECT_TRUE(secrets);

    auto files = read_all_files(dir_.path);
    // Finding the account name proves that the search covers written data; without it, the two
    // absence checks below would also pass on an empty directory.
    EXPECT_NE(files.find("seller-a"), std::string::npos) << "the journal is where we look";
    EXPECT_EQ(files.find(password), std::string::npos);
    EXPECT_EQ(files.find(cookie), std::string::npos);
}

TEST_F(AgentWorkMarket, RotatedCookiesComeBackAndServeTheNextItem) {
    // Set before session() is called, so the session is created and used under these rotation
    // settings.
    market_->call("PUT", "/settings",
                  json::object{{"platform", "pangxie"}, {"rotateEvery", 1}, {"rotateGraceSeconds", 0}});
    auto s = session();
    std::string old_sid;
    for (auto& c : s.at("cookies").as_array())
        if (c.at("name").as_string() == "px_sid") old_sid = std::string(c.at("value").as_string());

    engine_->handle(item("w-1", "session.check", {{"id", "L2"}, {"sessionVersion", 4}, {"session", s}}));
    auto first = out_.result("w-1");
    ASSERT_TRUE(first);
    ASSERT_EQ(first->at("outcome").as_string(), "ok") << json::serialize(*first);
    EXPECT_EQ(first->at("data").at("state").as_string(), "valid");
    ASSERT_TRUE(first->contains("sessionUpdate")) << json::serialize(*first);
    EXPECT_EQ(first->at("sessionUpdate").at("basedOnVersion").as_int64(), 4);
    std::string new_sid;
    for (auto& c : first->at("sessionUpdate").at("cookies").as_array())
        if (c.at("name").as_string() == "px_sid") new_sid = std::string(c.at("value").as_string());
    EXPECT_FALSE(new_sid.empty());
    EXPECT_NE(new_sid, old_sid);

    // The old cookie is dead now; the next item of the same version (no session sent
    // again) still works because the machine keeps the rotated one.
    engine_->handle(item("w-2", "session.check", {{"id", "L2"}, {"sessionVersion", 4}}));
    auto second = out_.result("w-2");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->at("data").at("state").as_string(), "valid") << json::serialize(*second);
}

TEST_F(AgentWorkMarket, CancelStopsARunningRequest) {
    // Holds back one matching answer for 5000 ms, which leaves the item waiting in the middle of a
    // request.
    market_->call(
        "POST", "/faults",
        json::object{
            {"platform", "pangxie"}, {"pathPrefix", "/api/user/info"}, {"kind", "delay"}, {"ms", 5000}, {"count", 1}});
    engine_->handle(item("w-1", "session.recognise", {{"id", "L3"}, {"sessionVersion", 1}, {"session", session()}}));
    // Gives the item time to get its request under way, so that the cancel meets a running one.
    std::this_thread::sleep_for(300ms);
    auto started = std::chrono::steady_clock::now();
    engine_->handle(json::object{{"t", "item.cancel"}, {"itemId", "w-1"}, {"attempt", 1}});
    // About 4.7 s of the delay remain at this point, so an engine that sat it out would miss the 4
    // s wait as well as the 2 s limit.
    auto r = out_.result("w-1", 4s);
    ASSERT_TRUE(r);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_EQ(r->at("outcome").as_string(), "cancelled") << json::serialize(*r);
}

TEST_F(AgentWorkMarket, PicturesGoToThePlatformAndComeBackAsBlobs) {
    market_->call("PUT", "/games/pangxie/101", json::object{{"id", "101"}, {"name", "星海远征"}});
    // A picture of the service, named by id and hash in the item.
    std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(4000, 'q');
    service_->pictures["pic-9"] = png;
    json::array pictures{json::object{{"pictureId", "pic-9"}, {"sha256", orv::agent::sha256_hex(png)}}};
    auto s = session();
    engine_->handle(item("w-1", "product.publish", {{"id", "L4"}, {"sessionVersion", 1}, {"session", s}},
                         {{"gameId", "101"}, {"title", "测试账号"}, {"price", "128"}, {"pictures", pictures}}));
    auto published = out_.result("w-1");
    ASSERT_TRUE(published);
    ASSERT_EQ(published->at("outcome").as_string(), "ok") << json::serialize(*published);
    std::string product(published->at("data").at("productId").as_string());
    auto on_platform = market_->call("GET", "/products/pangxie/" + product);
    EXPECT_EQ(on_platform.at("imageCount").as_int64(), 1);

    // Reading them back makes a result larger than a frame: the pictures go up as blobs first.
    engine_->handle(item("w-2", "product.images", {{"id", "L4"}, {"sessionVersion", 1}}, {{"productId", product}}));
    auto images = out_.result("w-2");
    ASSERT_TRUE(images);
    ASSERT_EQ(images->at("outcome").as_string(), "ok") << json::serialize(*images);
    auto& first = images->at("data").at("images").at(0).as_object();
    // Publishing only fetched the picture, so this is the test's first upload. The result carries
    // the blob's id in place of the inline data.
    EXPECT_EQ(first.at("blobId").as_string(), "blob-1");
    EXPECT_FALSE(first.contains("data"));
    ASSERT_EQ(service_->blobs.size(), 1u);
    EXPECT_EQ(service_->blobs.front(), png);
}

TEST_F(AgentWorkMarket, AdapterProgressIsReportedAsItComes) {
    market_->call("PUT", "/games/pangxie/101", json::object{{"id", "101"}, {"name", "星海远征"}});
    json::array products;
    // With a page size of 1, three products spread the listing over several pages, and the result
    // must still hold all 3.
    for (int i = 0; i < 3; ++i)
        products.push_back(json::object{{"gameId", "101"}, {"title", "账号" + std::to_string(i)}});
    market_->call("POST", "/products",
                  json::object{{"platform", "pangxie"}, {"account", "seller-a"}, {"products", products}});
    engine_->handle(item("w-1", "products.list", {{"id", "L5"}, {"sessionVersion", 1}, {"session", session()}},
                         {{"tab", "onSale"}, {"pageSize", 1}, {"allPages", true}}));
    auto r = out_.result("w-1");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->at("outcome").as_string(), "ok") << json::serialize(*r);
    EXPECT_EQ(r->at("data").at("items").as_array().size(), 3u);
    // Progress sent before the result is already stored by now, so no wait is needed. The test
    // asks for at least one report and checks the first, not one per page.
    auto progress = out_.of("item.progress");
    ASSERT_FALSE(progress.empty()) << "the first page's report goes out at once";
    EXPECT_EQ(progress.front().at("itemId").as_string(), "w-1");
    EXPECT_EQ(progress.front().at("progress").at("stage").as_string(), "list");
}
