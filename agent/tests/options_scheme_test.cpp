// Command line, scheme registration files and the single-instance lock.
#include "core/instance.hpp"
#include "core/options.hpp"
#include "core/scheme.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

using namespace orv::agent;
namespace fs = std::filesystem;

namespace {
// The returned lookup owns its copy of the map, so it stays valid after this call. A name that
// isn't in the map gives nullopt, like an unset variable.
EnvLookup env_of(std::map<std::string, std::string> vars) {
    return [vars](const char* name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

// A file that can't be opened reads as an empty string, so checks for absent text pass on it and
// checks for present text fail.
std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The process id separates test processes running side by side, since an unseeded rand() repeats
// the same sequence in each; rand() separates directories within one process. The destructor
// deletes the whole tree.
struct TempDir {
    fs::path path =
        fs::temp_directory_path() / ("orv-agent-t-" + std::to_string(::getpid()) + "-" + std::to_string(rand()));
    TempDir() { fs::create_directories(path); }
    ~TempDir() { fs::remove_all(path); }
};
}  // namespace

TEST(AgentOptions, DefaultsEnvironmentAndFlags) {
    auto env = env_of({{"HOME", "/home/u"}});
    auto o = parse_options({}, env);
    EXPECT_EQ(o.service, "http://127.0.0.1:8080");
    // HOME is used because XDG_DATA_HOME is unset; in env2 that variable replaces the .local/share
    // part.
    EXPECT_EQ(o.data_dir, fs::path("/home/u/.local/share/com.orv.agent"));
    EXPECT_EQ(o.capacity, 8);
    EXPECT_TRUE(o.error.empty());

    auto env2 =
        env_of({{"XDG_DATA_HOME", "/x"}, {"ORV_SERVICE_ORIGIN", "https://svc.example/"}, {"ORV_AGENT_CAPACITY", "3"}});
    o = parse_options({"--hidden", "--automation", "orvagent://open"}, env2);
    EXPECT_EQ(o.service, "https://svc.example");
    EXPECT_EQ(o.data_dir, fs::path("/x/com.orv.agent"));
    EXPECT_EQ(o.capacity, 3);
    EXPECT_TRUE(o.hidden && o.automation);
    EXPECT_EQ(o.address, "orvagent://open");

    // Covers both spellings, --service=value and --data value, and checks that the --data flag
    // wins over ORV_AGENT_DATA.
    o = parse_options({"--service=http://h:1", "--data", "/d", "--capacity", "16", "--register"},
                      env_of({{"ORV_AGENT_DATA", "/ignored"}}));
    EXPECT_EQ(o.service, "http://h:1");
    EXPECT_EQ(o.data_dir, fs::path("/d"));
    EXPECT_EQ(o.capacity, 16);
    EXPECT_TRUE(o.do_register);
    // ORV_AGENT_DATA is the directory itself: com.orv.agent isn't appended, unlike with
    // XDG_DATA_HOME.
    EXPECT_EQ(parse_options({}, env_of({{"ORV_AGENT_DATA", "/e"}})).data_dir, fs::path("/e"));
}

TEST(AgentOptions, RefusesBadArguments) {
    // 0 and 33 lie just outside the 1 to 32 that the engine clamps to, and 8x must not pass as 8.
    // The rest are an option without its value, an unknown option and an address of another
    // scheme.
    for (std::vector<std::string> args : {std::vector<std::string>{"--capacity", "0"},
                                          {"--capacity", "33"},
                                          {"--capacity", "8x"},
                                          {"--service"},
                                          {"--frobnicate"},
                                          {"http://x"}}) {
        SCOPED_TRACE(args.front());
        EXPECT_FALSE(parse_options(args, env_of({})).error.empty());
    }
}

TEST(AgentScheme, DesktopEntryQuotesThePath) {
    auto text = desktop_entry("/opt/my \"dir\"/orv-agent");
    // Inner quotes gain a backslash and the whole path is quoted, so a space can't split it. %u
    // stays outside the quotes, as the field the launcher replaces with the address.
    EXPECT_NE(text.find("Exec=\"/opt/my \\\"dir\\\"/orv-agent\" %u\n"), std::string::npos);
    EXPECT_NE(text.find("Name=Orvane登录机\n"), std::string::npos);
    EXPECT_NE(text.find("MimeType=x-scheme-handler/orvagent;\n"), std::string::npos);
}

TEST(AgentScheme, MimeappsDefaultIsSetAndRemovedKeepingTheRest) {
    struct Case {
        const char* what;
        std::string before, after_set, after_remove;
    };
    const std::string mine = "x-scheme-handler/orvagent=orv-agent.desktop";
    // Removal also takes the entry out of the [Added Associations] list, where
    // orv-agent.desktop;other.desktop; becomes other.desktop;, and it leaves an emptied [Default
    // Applications] header in place.
    std::vector<Case> cases = {
        {"empty file", "", "[Default Applications]\n" + mine + "\n", "[Default Applications]\n"},
        {"other defaults kept",
         "[Default Applications]\ntext/html=firefox.desktop\n[Added Associations]\nx-scheme-handler/orvagent=orv-agent.desktop;other.desktop;\n",
         "[Default Applications]\ntext/html=firefox.desktop\n" + mine +
             "\n[Added Associations]\nx-scheme-handler/orvagent=orv-agent.desktop;other.desktop;\n",
         "[Default Applications]\ntext/html=firefox.desktop\n[Added Associations]\nx-scheme-handler/orvagent=other.desktop;\n"},
        {"a previous handler replaced",
         "[Default Applications]\nx-scheme-handler/orvagent=old.desktop\na/b=c.desktop\n",
         "[Default Applications]\n" + mine + "\na/b=c.desktop\n", "[Default Applications]\na/b=c.desktop\n"},
        {"no default group yet", "[Added Associations]\na/b=c.desktop\n",
         "[Added Associations]\na/b=c.desktop\n\n[Default Applications]\n" + mine + "\n",
         "[Added Associations]\na/b=c.desktop\n\n[Default Applications]\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto set = mimeapps_set_default(c.before, kSchemeMime, kDesktopId);
        EXPECT_EQ(set, c.after_set);
        EXPECT_EQ(mimeapps_set_default(set, kSchemeMime, kDesktopId), set);  // idempotent
        // Removal starts from the text after setting, so a replaced handler such as old.desktop
        // doesn't come back.
        EXPECT_EQ(mimeapps_remove(set, kSchemeMime, kDesktopId), c.after_remove);
    }
}

TEST(AgentScheme, RegisterAndUnregisterWriteTheFiles) {
    TempDir t;
    auto files = scheme_files(
        env_of({{"XDG_DATA_HOME", (t.path / "data").string()}, {"XDG_CONFIG_HOME", (t.path / "cfg").string()}}));
    EXPECT_EQ(files.desktop_file, t.path / "data/applications/orv-agent.desktop");
    EXPECT_EQ(files.mimeapps, t.path / "cfg/mimeapps.list");
    // An empty string means success. ASSERT stops the test on an error, because the checks below
    // read the files this call writes.
    ASSERT_EQ(register_scheme(files, "/usr/bin/orv-agent"), "");
    EXPECT_NE(slurp(files.desktop_file).find("Exec=\"/usr/bin/orv-agent\" %u"), std::string::npos);
    EXPECT_NE(slurp(files.mimeapps).find("x-scheme-handler/orvagent=orv-agent.desktop"), std::string::npos);
    ASSERT_EQ(unregister_scheme(files), "");
    EXPECT_FALSE(fs::exists(files.desktop_file));
    EXPECT_EQ(slurp(files.mimeapps).find("orvagent"), std::string::npos);
}

TEST(AgentScheme, WindowsRegistryKeys) {
    auto keys = windows_scheme_keys("C:\\Program Files\\Orvane\\orv-agent.exe");
    ASSERT_EQ(keys.size(), 4u);
    std::map<std::pair<std::string, std::string>, std::string> by;
    // Indexed by key and value name so that the order of the list doesn't matter; an empty name is
    // the key's default value.
    for (auto& k : keys) by[{k.key, k.name}] = k.value;
    EXPECT_EQ((by[{"Software\\Classes\\orvagent", ""}]), "URL:Orvane登录机");
    // Windows recognises a URL scheme by the presence of this value, so its content isn't
    // compared.
    EXPECT_TRUE(by.count({"Software\\Classes\\orvagent", "URL Protocol"}));
    EXPECT_EQ((by[{"Software\\Classes\\orvagent\\shell\\open\\command", ""}]),
              "\"C:\\Program Files\\Orvane\\orv-agent.exe\" \"%1\"");
    EXPECT_EQ((by[{"Software\\Classes\\orvagent\\DefaultIcon", ""}]), "\"C:\\Program Files\\Orvane\\orv-agent.exe\",0");
}

TEST(AgentInstance, SecondStartForwardsAndAStaleSocketIsReplaced) {
    TempDir t;
    // a socket file left by a killed instance (nobody holds the lock)
    { std::ofstream(t.path / "orv-agent.sock") << "stale"; }
    std::mutex mu;
    std::vector<std::string> got;
    {
        SingleInstance first(t.path, "show");
        ASSERT_EQ(first.role(), SingleInstance::Role::Primary) << first.error();
        // Listening starts before the fork so that the second start finds a receiver. The callback
        // can run on another thread, hence the mutex around got.
        first.listen([&](const std::string& m) {
            std::lock_guard lk(mu);
            got.push_back(m);
        });
        struct stat st {};
        ASSERT_EQ(::stat(first.socket_path().c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        // another process, as a second start would be
        pid_t pid = ::fork();
        // The child reports its role as exit code 0 or 1. _exit skips the destructors of objects
        // copied by fork, among them t, which would delete the directory the parent still uses.
        if (pid == 0) {
            SingleInstance second(t.path, "show orvagent://open");
            ::_exit(second.role() == SingleInstance::Role::Forwarded ? 0 : 1);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        // The child can exit before the callback has run, so this polls up to 50 times 20 ms,
        // about one second.
        for (int i = 0; i < 50; ++i) {
            {
                std::lock_guard lk(mu);
                if (!got.empty()) break;
            }
            usleep(20000);
        }
    }
    // Just the child's message: the "show" given to the first instance must not be delivered to
    // itself.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], "show orvagent://open");
    // released: the next start is primary again
    SingleInstance again(t.path, "show");
    EXPECT_EQ(again.role(), SingleInstance::Role::Primary);
}
