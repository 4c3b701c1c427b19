// Reading command requests, dispatch with its refusals, channels and events.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <regex>

#include "lib/builtin_plugins.hpp"
#include "lib/config.hpp"
#include "lib/context.hpp"
#include "lib/events.hpp"
#include "lib/ipc.hpp"

using namespace orv::host;

namespace {

// Shared by valid_post, request and the Bridge's dispatcher, so a request passes the key check
// unless a test changes its key.
constexpr const char* kKey = "0123456789abcdefghij";

// The request the reader accepts, from which the tests break one thing at a time. The command name
// is percent-encoded in the address, with %3A for the colon and %7C for the bar. Host-Error holds
// the highest 32-bit value, so the upper limit is tested on the accepted side too.
HttpRequest valid_post() {
    return {"POST",
            "ipc://localhost/plugin%3Aapp%7Cversion",
            {{"Host-Invoke-Key", kKey},
             {"Origin", "ui://localhost"},
             {"Host-Callback", "12"},
             {"Host-Error", "4294967295"},
             {"Content-Type", "application/json"}},
            "{\"a\":1}"};
}

// Works on its own copy, so the caller's request stays whole. The name is compared exactly,
// including case, and a name that is not there changes nothing.
HttpRequest without(HttpRequest r, std::string_view name) {
    std::erase_if(r.headers, [&](const auto& h) { return h.first == name; });
    return r;
}
// Removes the old header before adding the new one, so the request does not carry the name twice.
// The header moves to the end of the list.
HttpRequest with(HttpRequest r, std::string_view name, std::string value) {
    r = without(std::move(r), name);
    r.headers.emplace_back(std::string(name), std::move(value));
    return r;
}

// answered tells a refusal from no answer at all, since ok is false in both cases. text() gives an
// empty string for a JSON body that is not a string.
struct Answer {
    bool answered = false;
    bool ok = false;
    Body body;
    std::string text() const { return body.json().is_string() ? std::string(body.json().get_string()) : ""; }
};

// The Responder writes through a reference, so the Answer must still exist when the answer
// arrives. The tests can rely on this because their commands answer before dispatch or invoke
// returns.
Responder recorder(Answer& a) {
    return Responder([&a](bool ok, Body b) {
        a.answered = true;
        a.ok = ok;
        a.body = std::move(b);
    });
}

// Stands in for the running program so that plugins can be initialized without a window or an
// event loop.
class FakeApp final : public AppHandle {
public:
    FakeApp() : config_(compiled_app_config()) {}
    const AppConfig& config() const override { return config_; }
    ResourceTable& resources() override { return resources_; }
    const std::vector<std::string>& args() const override { return args_; }
    std::string executable_path() const override { return "/bin/true"; }
    // Runs the function at once on the calling thread, so whatever a plugin posts has finished
    // before its call returns.
    void post(std::function<void()> fn) override { fn(); }
    // Throws instead of ending the process, so a plugin that asks to exit fails its test and the
    // others still run.
    [[noreturn]] void exit(int) override { throw std::logic_error("exit called"); }

private:
    AppConfig config_;
    ResourceTable resources_;
    std::vector<std::string> args_;
};

// A plugin that notes the commands reaching it. It answers them with a fixed text, except for
// unknown, where returning false tells the dispatcher that it has no such command.
class Recording final : public Plugin {
public:
    explicit Recording(std::string name, std::string answer = "done")
        : name_(std::move(name)), answer_(std::move(answer)) {}
    std::string name() const override { return name_; }
    bool invoke(Invoke& call) override {
        // Noted before the command is looked at, so calls shows what arrived even when the plugin
        // turns it down.
        calls.push_back(call.command());
        if (call.command() == "unknown") return false;
        call.resolve(boost::json::value(answer_));
        return true;
    }
    std::vector<std::string> calls;

private:
    std::string name_, answer_;
};

// Builds the parsed request directly, without going through read_command_request. By default it
// carries the right key and the dispatcher's own origin, so a test names just what it wants to be
// different.
CommandRequest request(std::string cmd, boost::json::value payload = boost::json::object{},
                       std::string origin = "ui://localhost") {
    CommandRequest r;
    r.cmd = std::move(cmd);
    r.invoke_key = kKey;
    r.origin = std::move(origin);
    r.payload = Body(std::move(payload));
    return r;
}

// A dispatcher with the compiled permission table and real plugins, but with the scripts and
// opened addresses collected in vectors. Its lambdas hold this, so a Bridge must not be copied or
// moved. The members' order matters as well: app, scripts and opened come before the dispatcher
// and are destroyed after its plugins.
struct Bridge {
    FakeApp app;
    std::vector<std::string> scripts;
    std::shared_ptr<ChannelHub> hub =
        std::make_shared<ChannelHub>([this](std::string s) { scripts.push_back(std::move(s)); });
    std::vector<std::pair<std::string, std::optional<std::string>>> opened;
    Dispatcher dispatcher{kKey, std::make_shared<const Acl>(compiled_acl()), "ui://localhost"};

    Bridge() {
        auto add = [&](std::unique_ptr<Plugin> p) {
            // Initialized first, since the pointer is empty once the dispatcher owns the plugin.
            p->initialize(app);
            dispatcher.register_plugin(std::move(p));
        };
        add(make_app_plugin("test"));
        add(make_resources_plugin());
        // Takes the place of the system launcher, so no test opens a browser. The empty string it
        // returns means success.
        add(make_opener_plugin([this](const std::string& url, const std::optional<std::string>& with) {
            opened.emplace_back(url, with);
            return std::string();
        }));
    }
    // For requests that must be answered: it expects dispatch to accept the request and the answer
    // to be there on return. A dropped request has to call dispatch itself.
    Answer call(const CommandRequest& r, std::string label = "main") {
        Answer a;
        EXPECT_TRUE(dispatcher.dispatch(r, Caller{label, hub}, recorder(a)));
        EXPECT_TRUE(a.answered);
        return a;
    }
};

}  // namespace

// ---- reading requests -------------------------------------------------------------------

TEST(CommandRequestReader, FirstFailureWinsInTheDocumentedOrder) {
    // Rows that lack two headers fix the order of the checks: key, origin, callback, error. 12a
    // must not be read as 12, and 4294967296 is one more than 32 bits hold. Bytes outside plain
    // printable text get a different message, must be a string, because they fail before the
    // number is read.
    struct Case {
        HttpRequest request;
        const char* text;
    } cases[] = {
        {without(valid_post(), "Host-Invoke-Key"), "missing Host-Invoke-Key header"},
        {without(without(valid_post(), "Host-Invoke-Key"), "Origin"), "missing Host-Invoke-Key header"},
        {without(valid_post(), "Origin"), "missing Origin header"},
        {without(without(valid_post(), "Origin"), "Host-Callback"), "missing Origin header"},
        {without(valid_post(), "Host-Callback"), "missing Host-Callback header"},
        {without(without(valid_post(), "Host-Callback"), "Host-Error"), "missing Host-Callback header"},
        {without(valid_post(), "Host-Error"), "missing Host-Error header"},
        {with(valid_post(), "Host-Callback", "12a"), "Host-Callback header value must be a numeric string"},
        {with(valid_post(), "Host-Callback", ""), "Host-Callback header value must be a numeric string"},
        {with(valid_post(), "Host-Error", "-1"), "Host-Error header value must be a numeric string"},
        {with(valid_post(), "Host-Error", "4294967296"), "Host-Error header value must be a numeric string"},
        {with(valid_post(), "Host-Callback", "\xC3\xA9"), "Host-Callback header value must be a string"},
        {with(valid_post(), "Host-Invoke-Key", "k\x01y"), "Host-Invoke-Key header value must be a string"},
        {with(valid_post(), "Origin", "not a url"), "Origin header is not a valid URL"},
        {with(valid_post(), "Origin", "null"), "Origin header is not a valid URL"},
        {with(valid_post(), "Content-Type", "text/plain"), "unknown content type"},
        {without(valid_post(), "Content-Type"), "unknown content type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto result = read_command_request(c.request);
        // A string in the variant is the refusal, a CommandRequest the success. Stopping here
        // keeps std::get from throwing on the wrong one.
        ASSERT_TRUE(std::holds_alternative<std::string>(result));
        EXPECT_EQ(std::get<std::string>(result), c.text);
    }
    HttpRequest bad_url = valid_post();
    bad_url.url = "ipc://local host/x y";
    EXPECT_EQ(std::get<std::string>(read_command_request(bad_url)), "invalid IPC request URL");
    HttpRequest bad_json = valid_post();
    bad_json.body = "{";
    // Just the refusal is checked here, not its wording.
    EXPECT_TRUE(std::holds_alternative<std::string>(read_command_request(bad_json)));
}

// The name comes out decoded and both ids as unsigned numbers, including the highest 32-bit one.
TEST(CommandRequestReader, ReadsNameIdsAndBody) {
    auto result = read_command_request(valid_post());
    ASSERT_TRUE(std::holds_alternative<CommandRequest>(result));
    const auto& r = std::get<CommandRequest>(result);
    EXPECT_EQ(r.cmd, "plugin:app|version");
    EXPECT_EQ(r.callback, 12u);
    EXPECT_EQ(r.error, 4294967295u);
    EXPECT_EQ(r.origin, "ui://localhost");
    EXPECT_EQ(r.payload.json().at("a"), 1);

    // An octet-stream body is kept as bytes and not parsed as JSON. The explicit length below
    // keeps its leading zero byte.
    HttpRequest raw = with(valid_post(), "Content-Type", "application/octet-stream");
    raw.body = std::string("\x00\x01\xFF", 3);
    // Kept in a variable because r2 refers into it.
    auto parsed = read_command_request(raw);
    const auto& r2 = std::get<CommandRequest>(parsed);
    EXPECT_TRUE(r2.payload.is_bytes());
    EXPECT_EQ(r2.payload.raw(), raw.body);
    // A parameter after the media type does not make the content type unknown.
    auto with_charset = read_command_request(with(valid_post(), "Content-Type", "application/json; charset=utf-8"));
    EXPECT_TRUE(std::holds_alternative<CommandRequest>(with_charset));
}

// GET and OPTIONS are answered by their method alone. POST yields no ready answer here, because
// its answer comes from the command it carries.
TEST(IpcScheme, MethodAnswersAndHeaders) {
    auto get = ipc_answer_for_method("GET");
    ASSERT_TRUE(get);
    EXPECT_EQ(get->status, 405);
    EXPECT_EQ(get->content_type, "text/plain");
    EXPECT_EQ(get->body, "only POST and OPTIONS are allowed");
    auto options = ipc_answer_for_method("OPTIONS");
    ASSERT_TRUE(options);
    EXPECT_EQ(options->status, 200);
    EXPECT_FALSE(ipc_answer_for_method("POST"));
    auto has = [](const HttpAnswer& a, std::string name, std::string value) {
        for (const auto& h : a.headers)
            if (h.first == name && h.second == value) return true;
        return false;
    };
    EXPECT_TRUE(has(*options, "Access-Control-Allow-Headers", "*"));
    // The page and the ipc scheme have different origins, so a browser engine hides the answer
    // from the page unless these headers allow it. Exposing Host-Response lets the page's script
    // tell success from error.
    for (const HttpAnswer& a : {*get, *options, ipc_command_answer(true, Body(boost::json::value(1)))}) {
        EXPECT_TRUE(has(a, "Access-Control-Allow-Origin", "*"));
        EXPECT_TRUE(has(a, "Access-Control-Expose-Headers", "Host-Response"));
    }
    auto ok = ipc_command_answer(true, Body(boost::json::value("x")));
    EXPECT_TRUE(has(ok, "Host-Response", "ok"));
    EXPECT_EQ(ok.content_type, "application/json");
    // A string result is sent as JSON text, with its quotes.
    EXPECT_EQ(ok.body, "\"x\"");
    // The outcome and the kind of body are independent: an error may carry bytes, and the content
    // type follows the body.
    auto err = ipc_command_answer(false, Body::bytes("ab"));
    EXPECT_TRUE(has(err, "Host-Response", "error"));
    EXPECT_EQ(err.content_type, "application/octet-stream");
}

// ---- dispatch -------------------------------------------------------------------------------

TEST(Dispatch, RefusalsAndNotFound) {
    Bridge b;
    auto tray = std::make_unique<Recording>("process");
    // The plain pointer is taken before ownership moves to the dispatcher. It stays usable because
    // the plugin lives as long as b.
    auto* process = tray.get();
    b.dispatcher.register_plugin(std::move(tray));
    // The permission table is asked before the plugins: process|exit is refused although its
    // plugin is registered, and an unknown plugin is reported as not allowed, not as not found.
    // The window label and the origin must both match the grant, and the http form of the local
    // origin counts as foreign to this dispatcher. Not found is left for granted commands that no
    // plugin here handles, as with tray and menu, and for the plain name x.
    struct Case {
        CommandRequest req;
        std::string label;
        const char* text;
    } cases[] = {
        {request("plugin:process|exit", boost::json::object{{"code", 3}}), "main",
         "Command plugin:process|exit not allowed by ACL"},
        {request("plugin:nosuch|thing"), "main", "Command plugin:nosuch|thing not allowed by ACL"},
        {request("plugin:window|set_title"), "main", "Command plugin:window|set_title not allowed by ACL"},
        {request("plugin:app|version"), "other", "Command plugin:app|version not allowed by ACL"},
        {request("plugin:app|version", {}, "https://evil.example"), "main",
         "Command plugin:app|version not allowed by ACL"},
        {request("plugin:app|version", {}, "http://ui.localhost"), "main",
         "Command plugin:app|version not allowed by ACL"},
        {request("x"), "main", "Command x not found"},
        {request("plugin:tray|new"), "main", "Command plugin:tray|new not found"},
        {request("plugin:menu|new"), "main", "Command plugin:menu|new not found"},
        {request("plugin:app|register_listener"), "main", "Command plugin:app|register_listener not found"},
        {request("plugin:__HOST_CHANNEL__|fetch", {}, "https://evil.example"), "main",
         "Command plugin:__HOST_CHANNEL__|fetch not allowed by ACL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Answer a = b.call(c.req, c.label);
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.text(), c.text);
    }
    EXPECT_TRUE(process->calls.empty());  // exit never reached the plugin
    // Shows that the same plugin can be reached, so the empty list above is due to the refusal and
    // not to a failed registration.
    Answer restart = b.call(request("plugin:process|restart"));
    EXPECT_TRUE(restart.ok);
    EXPECT_EQ(process->calls, std::vector<std::string>{"restart"});
}

// dispatch returns false and leaves the responder unused, so the sender learns nothing.
// Bridge::call does not fit here because it expects an answer.
TEST(Dispatch, WrongInvokeKeyIsDroppedWithoutAnswer) {
    Bridge b;
    CommandRequest r = request("plugin:app|version");
    // As long as the real key, so the content has to be compared and not just the length.
    r.invoke_key = "wrong-key-wrong-key!";
    Answer a;
    EXPECT_FALSE(b.dispatcher.dispatch(r, Caller{"main", b.hub}, recorder(a)));
    EXPECT_FALSE(a.answered);
}

TEST(Dispatch, AllowedCommandsReachTheirPlugin) {
    Bridge b;
    Answer v = b.call(request("plugin:app|version"));
    EXPECT_TRUE(v.ok);
    EXPECT_EQ(v.text(), "0.0.1-alpha.1");
    // No resource was opened, so the command passes the permission check and then fails inside the
    // plugin.
    Answer bad_rid = b.call(request("plugin:resources|close", boost::json::object{{"rid", 99}}));
    EXPECT_FALSE(bad_rid.ok);
}

// The second os plugin takes over the first one's place at index 0 and is not added at the end, so
// the count stays at two. Nothing is dispatched, so no permission table is needed.
TEST(Dispatch, RegisteringANameAgainReplacesThePluginInPlace) {
    Dispatcher d{kKey, nullptr, "ui://localhost"};
    d.register_plugin(std::make_unique<Recording>("os"));
    d.register_plugin(std::make_unique<Recording>("updater"));
    d.register_plugin(std::make_unique<Recording>("os", "second"));
    ASSERT_EQ(d.plugins().size(), 2u);
    EXPECT_EQ(d.plugins()[0]->name(), "os");
    EXPECT_EQ(d.plugins()[1]->name(), "updater");
}

// ---- capability table -------------------------------------------------------------------

TEST(CapabilityTable, ResolvesTo116LocalMainGrants) {
    // Pins the whole table, so that a permission added or lost shows up here. The per-plugin
    // numbers below add up to the same 116, which also catches a grant that moved from one plugin
    // to another.
    Acl acl = compiled_acl();
    EXPECT_EQ(acl.allowed.size(), 116u);
    EXPECT_TRUE(acl.denied.empty());
    std::map<std::string, int> per_plugin;
    for (const auto& [cmd, grants] : acl.allowed) {
        // One grant per command, for the local origin and the window main.
        ASSERT_EQ(grants.size(), 1u) << cmd;
        EXPECT_EQ(grants[0].origin, OriginKind::Local);
        EXPECT_EQ(grants[0].window, "main");
        // Opening an address is the one command that carries a scope.
        EXPECT_EQ(grants[0].scope.has_value(), cmd == "plugin:opener|open_url") << cmd;
        // plugin: takes up 7 characters. In plugin:os|version the bar stands at 9, so 9 - 7 = 2
        // characters give os.
        per_plugin[cmd.substr(7, cmd.find('|') - 7)]++;
    }
    std::map<std::string, int> expected{{"app", 8},       {"event", 4},   {"image", 5},   {"menu", 22},   {"path", 8},
                                        {"resources", 1}, {"tray", 12},   {"webview", 4}, {"window", 38}, {"opener", 2},
                                        {"os", 7},        {"process", 1}, {"updater", 4}};
    EXPECT_EQ(per_plugin, expected);
    // These two must stay out although other commands of the same plugins are granted.
    EXPECT_FALSE(acl.allowed.count("plugin:os|hostname"));
    EXPECT_FALSE(acl.allowed.count("plugin:opener|open_path"));
    auto scope = acl.check("plugin:opener|open_url", "main", OriginKind::Local);
    ASSERT_TRUE(scope);
    std::vector<std::string> urls;
    for (const auto& v : scope->allow) urls.emplace_back(v.at("url").as_string());
    // Sorted so that the order of the patterns does not matter to the comparison.
    std::sort(urls.begin(), urls.end());
    EXPECT_EQ(urls, (std::vector<std::string>{"http://*", "https://*", "mailto:*", "orvagent://*", "tel:*"}));
}

// The allowed schemes open and the others are refused with a text that repeats the address.
// Upper-case HTTPS is refused because the patterns are matched by case, and orvagentx shows that a
// scheme which merely begins like an allowed one does not match.
TEST(Opener, ScopeDecidesWhichAddressesOpen) {
    Bridge b;
    struct Case {
        const char* url;
        bool allowed;
    } cases[] = {
        {"https://example.com/path?q=1", true},
        {"http://127.0.0.1:8080/x", true},
        {"orvagent://open", true},
        {"mailto:someone@example.com", true},
        {"tel:+861234", true},
        {"ftp://example.com/file", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"HTTPS://example.com", false},
        {"orvagentx://open", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // Emptied for each address, so the checks below see what this one call opened.
        b.opened.clear();
        Answer a = b.call(request("plugin:opener|open_url", boost::json::object{{"url", c.url}}));
        EXPECT_EQ(a.ok, c.allowed);
        if (c.allowed) {
            ASSERT_EQ(b.opened.size(), 1u);
            EXPECT_EQ(b.opened[0].first, c.url);
        } else {
            EXPECT_EQ(a.text(), std::string("Not allowed to open url ") + c.url);
            // The scope is checked before the launcher is called, so a refused address leaves no
            // trace there.
            EXPECT_TRUE(b.opened.empty());
        }
    }
    Answer with = b.call(
        request("plugin:opener|open_url", boost::json::object{{"url", "https://x.example"}, {"with", "firefox"}}));
    EXPECT_TRUE(with.ok);
    // The program asked for is passed on to the launcher as its second argument.
    EXPECT_EQ(b.opened.back().second, std::optional<std::string>("firefox"));
    // This calls the real launcher. It reports a program it cannot find as text, so nothing is
    // started.
    EXPECT_EQ(system_url_launcher()("https://x.example", std::string("no-such-program-orv")),
              "unknown program no-such-program-orv");
}

// The blocked address also matches the allow pattern, yet is refused. A scope without patterns
// allows nothing.
TEST(Opener, DenyPatternsWin) {
    CommandScope scope;
    scope.allow.push_back(boost::json::object{{"url", "https://*"}});
    scope.deny.push_back(boost::json::object{{"url", "https://blocked.example/*"}});
    EXPECT_TRUE(url_in_scope(scope, "https://ok.example/a"));
    EXPECT_FALSE(url_in_scope(scope, "https://blocked.example/a"));
    EXPECT_FALSE(url_in_scope(CommandScope{}, "https://ok.example/a"));
}

// ---- channels -------------------------------------------------------------------------------

TEST(Channels, LargeMessagesGoThroughTheFetchCommandInIndexOrder) {
    Bridge b;
    // A channel argument is a fixed prefix followed by a decimal id. A text without a number after
    // it, or a bare number, gives no channel.
    auto channel = b.hub->channel_from_arg(boost::json::value("__CHANNEL__:42"));
    ASSERT_TRUE(channel);
    EXPECT_FALSE(b.hub->channel_from_arg(boost::json::value("__CHANNEL__:x")));
    EXPECT_FALSE(b.hub->channel_from_arg(boost::json::value(42)));

    // 9998 letters and two quotes make exactly 10,000.
    const std::string big(10000 - 2, 'x');  // 10,000 bytes of JSON text with its quotes
    // The four messages alternate between small and large, as JSON and as bytes. Small ones are
    // written into the script itself; large ones are stored, and the script carries just an id to
    // fetch them with. The index counts both kinds, so the page can restore the order when a fetch
    // comes back late.
    channel->send(Body(boost::json::object{{"event", "Started"}}));
    channel->send(Body(boost::json::value(big)));
    channel->send(Body::bytes("\x01\x02"));
    channel->send(Body::bytes(std::string(2000, '\x07')));
    channel->close();
    channel->send(Body(boost::json::value("after the end")));  // ignored
    // Four messages and the end mark, which takes the next index, 4. The send after close adds no
    // script.
    ASSERT_EQ(b.scripts.size(), 5u);

    EXPECT_EQ(b.scripts[0], "window.__HOST_INTERNALS__.runCallback(42, {message: {\"event\":\"Started\"}, index: 0})");
    EXPECT_EQ(b.scripts[2],
              "window.__HOST_INTERNALS__.runCallback(42, {message: new Uint8Array([1,2]).buffer, index: 2})");
    EXPECT_EQ(b.scripts[4], "window.__HOST_INTERNALS__.runCallback(42, {end: true, index: 4})");

    // The ids of stored messages are not fixed, so the first group reads the id from the script
    // and the second the index.
    std::regex fetch_re(
        "invoke\\('plugin:__HOST_CHANNEL__\\|fetch', null, \\{headers: \\{'Host-Channel-Id': '(\\d+)'\\}\\}\\)"
        ".*index: (\\d+)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(b.scripts[1], m, fetch_re));
    EXPECT_EQ(m[2], "1");
    // Copied out because the next search overwrites m.
    std::string stored_json = m[1];
    ASSERT_TRUE(std::regex_search(b.scripts[3], m, fetch_re));
    EXPECT_EQ(m[2], "3");
    std::string stored_bytes = m[1];
    EXPECT_EQ(b.hub->stored_count(), 2u);

    // request fills in no headers, so the id is set by hand under the lower-case name. Passing no
    // id tests the missing header.
    auto fetch = [&](std::optional<std::string> id) {
        CommandRequest r = request("plugin:__HOST_CHANNEL__|fetch", nullptr);
        if (id) r.headers["host-channel-id"] = *id;
        return b.call(r);
    };
    Answer first = fetch(stored_json);
    EXPECT_TRUE(first.ok);
    // Serialized again, the message has its full 10,000 bytes, so nothing was cut on the way
    // through the store.
    EXPECT_EQ(boost::json::serialize(first.body.json()).size(), 10000u);
    EXPECT_EQ(first.body.json().as_string(), big);
    Answer raw = fetch(stored_bytes);
    EXPECT_TRUE(raw.body.is_bytes());
    EXPECT_EQ(raw.body.raw().size(), 2000u);
    EXPECT_EQ(fetch(stored_json).text(), "data not found");  // one fetch per message
    EXPECT_EQ(fetch("junk").text(), "data not found");
    EXPECT_EQ(fetch(std::nullopt).text(), "missing channel id header");
    // Both messages were handed over, and the failed fetches left nothing behind.
    EXPECT_EQ(b.hub->stored_count(), 0u);
}

// Follows a channel from the command's arguments to the page's script.
TEST(Channels, CommandsReceiveTheirChannelArgument) {
    Bridge b;
    struct Streamer final : Plugin {
        // Takes the name updater because the permission table already grants updater|download.
        std::string name() const override { return "updater"; }
        bool invoke(Invoke& call) override {
            auto ch = call.channel("onEvent");
            // A missing argument gives no channel, so it has to be checked before use. Returning
            // true still counts the command as handled, with the rejection as its answer.
            if (!ch) {
                call.reject("no channel");
                return true;
            }
            ch->send(Body(boost::json::value("hello")));
            ch->close();
            call.resolve();
            return true;
        }
    };
    b.dispatcher.register_plugin(std::make_unique<Streamer>());
    Answer a =
        b.call(request("plugin:updater|download", boost::json::object{{"rid", 1}, {"onEvent", "__CHANNEL__:7"}}));
    EXPECT_TRUE(a.ok);
    // One script for the message and one for the end mark; the command's own result goes to the
    // responder.
    ASSERT_EQ(b.scripts.size(), 2u);
    EXPECT_EQ(b.scripts[0], "window.__HOST_INTERNALS__.runCallback(7, {message: \"hello\", index: 0})");
    // Without onEvent the command reaches the plugin and is rejected there.
    EXPECT_EQ(b.call(request("plugin:updater|download", boost::json::object{{"rid", 1}})).text(), "no channel");
}

// ---- events -----------------------------------------------------------------------------------

TEST(Events, NamesAreValidated) {
    for (const char* good : {"host://resize", "account-created", "a_b/c:d-1", "X9"})
        EXPECT_TRUE(valid_event_name(good)) << good;
    // Dots, spaces, question marks and letters outside ASCII are refused, and so is a newline at
    // the very end.
    for (const char* bad : {"bad name", "a.b", "事件", "a?b", "x\n"}) EXPECT_FALSE(valid_event_name(bad)) << bad;
    EXPECT_EQ(invalid_event_name_text("a.b"), "only alphanumeric, '-', '/', ':', '_' permitted for event names: a.b");

    std::vector<std::pair<std::string, std::string>> delivered;
    EventHub hub(
        [&](const std::string& label, std::string script) { delivered.emplace_back(label, std::move(script)); });
    EventPlugin plugin(hub);
    // Calls the plugin directly, without dispatcher, key or permission table. Each call gets its
    // own Answer, which the plugin fills before invoke returns.
    auto run = [&](std::string cmd, boost::json::object args) {
        Answer a;
        Invoke call("plugin:event|" + cmd, cmd, "main", Body(std::move(args)), {}, {}, recorder(a));
        EXPECT_TRUE(plugin.invoke(call));
        return a;
    };
    EXPECT_EQ(run("emit", {{"event", "a.b"}}).text(), invalid_event_name_text("a.b"));
    // Two listeners for the same event with different targets. The handler numbers 5 and 6 show in
    // the scripts which of them was reached, and the answer to listen is the id that unlisten
    // needs.
    Answer any = run("listen", {{"event", "ping"}, {"target", boost::json::object{{"kind", "Any"}}}, {"handler", 5}});
    Answer other = run(
        "listen",
        {{"event", "ping"}, {"target", boost::json::object{{"kind", "Window"}, {"label", "other"}}}, {"handler", 6}});
    ASSERT_TRUE(any.ok && other.ok);
    EXPECT_TRUE(
        run("emit_to",
            {{"event", "ping"}, {"target", boost::json::object{{"kind", "Window"}, {"label", "main"}}}, {"payload", 1}})
            .ok);
    ASSERT_EQ(delivered.size(), 1u);  // only the "Any" listener matches the target main
    EXPECT_NE(delivered[0].second.find("dispatch(5, "), std::string::npos);
    EXPECT_NE(delivered[0].second.find("\"payload\":1"), std::string::npos);
    // With the first listener gone, the next emit can reach just the labelled one, so the count
    // rises from one to two.
    run("unlisten", {{"event", "ping"}, {"eventId", any.body.json()}});
    run("emit", {{"event", "ping"}, {"payload", 2}});
    ASSERT_EQ(delivered.size(), 2u);  // the labelled listener gets an untargeted emit
    EXPECT_NE(delivered[1].second.find("dispatch(6, "), std::string::npos);
}

// ---- bad input ----------------------------------------------------------------------------

TEST(BadInput, MalformedRequestsAndArgumentsAreAnsweredNeverCrash) {
    Bridge b;
    EventHub events([](const std::string&, std::string) {});
    b.dispatcher.register_plugin(std::make_unique<EventPlugin>(events));
    // The fixed seed makes a failing round come back on the next run.
    std::mt19937 rng(11);
    // The length runs from 0 to max - 1, so max must not be 0. The bytes cover the full range,
    // including zero.
    auto random_text = [&](std::size_t max) {
        std::string s(rng() % max, '\0');
        for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
        return s;
    };
    // Requests of random bytes: every one is read or refused with a text.
    for (int i = 0; i < 2000; ++i) {
        HttpRequest r = valid_post();
        // i % 4 gives 500 rounds to each kind of damage: the body, the address, the value of one
        // header, and an extra header.
        switch (i % 4) {
            case 0: r.body = random_text(64); break;
            case 1: r.url = "ipc://localhost/" + random_text(24); break;
            case 2: r.headers[static_cast<std::size_t>(rng() % r.headers.size())].second = random_text(12); break;
            default: r.headers.emplace_back(random_text(8), random_text(8)); break;
        }
        auto result = read_command_request(r);
        // A request that happens to be readable is fine; a refusal without a text is not.
        if (auto* e = std::get_if<std::string>(&result)) {
            EXPECT_FALSE(e->empty());
        }
    }
    // Allowed commands with arguments of the wrong shape: each call is answered.
    const boost::json::value odd[] = {nullptr,
                                      1.5,
                                      -1,
                                      1e300,
                                      "text",
                                      boost::json::array{1, 2},
                                      boost::json::object{{"x", nullptr}},
                                      static_cast<std::uint64_t>(1) << 63};
    const char* commands[] = {"plugin:event|listen",
                              "plugin:event|unlisten",
                              "plugin:event|emit",
                              "plugin:event|emit_to",
                              "plugin:resources|close",
                              "plugin:opener|open_url",
                              "plugin:opener|reveal_item_in_dir",
                              "plugin:app|version"};
    // 8 commands, 8 values and 2 shapes make 128 calls. Each value is tried under the argument
    // names in turn with itself in all of them, and then as the entire payload.
    for (const char* cmd : commands)
        for (const auto& a : odd)
            for (const auto& payload :
                 {boost::json::value(boost::json::object{
                      {"event", a}, {"handler", a}, {"eventId", a}, {"rid", a}, {"url", a}, {"paths", a}}),
                  a}) {
                SCOPED_TRACE(std::string(cmd) + " " + boost::json::serialize(payload));
                // The result is not used: call itself checks that the request is accepted and
                // answered, whether with success or an error.
                b.call(request(cmd, payload));
            }
    // None of the values is an address within the scope, so the launcher must not have been
    // called.
    EXPECT_TRUE(b.opened.empty());
}
