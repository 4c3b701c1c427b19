// Starts the stand-in marketplace (build/bin/orv-market) on free ports for the whole test
// program, and talks to its control API.
#pragma once

#include <csignal>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "http.hpp"
#include "orv/platforms/adapter.hpp"

namespace market {

namespace json = boost::json;
using orv::platforms::HttpRequest;
using orv::platforms::HttpResponse;

// The three addresses stay empty until Environment::SetUp has read them from the child's output,
// so the methods below work only after that.
struct Market {
    std::string pangxie, panzhi, control;
    pid_t pid = -1;

    // Any name other than "pangxie" gets the panzhi address, so a misspelt platform is not
    // reported.
    std::string url(std::string_view platform) const { return platform == "pangxie" ? pangxie : panzhi; }

    // A null body means that none is sent. Any status outside 200 to 299 throws with method, path,
    // status and reply text, so callers can use the result unchecked; an empty reply becomes JSON
    // null.
    json::value call(const std::string& method, const std::string& path, const json::value& body = nullptr) {
        HttpRequest r;
        r.method = method;
        r.url = control + path;
        r.headers = {{"Authorization", "Bearer orv-market"}, {"Content-Type", "application/json"}};
        if (!body.is_null()) r.body = json::serialize(body);
        auto resp = orv::platforms::http_perform(r);
        if (resp.status < 200 || resp.status >= 300)
            throw std::runtime_error("control " + method + " " + path + ": " + std::to_string(resp.status) + " " +
                                     resp.body);
        return resp.body.empty() ? json::value(nullptr) : json::parse(resp.body);
    }

    // A fresh session of a seller, as a form sign-in gives it.
    orv::platforms::Session session(const std::string& platform, const std::string& account) {
        // Each call posts for a new session, so tests need not share cookies. The domain and path
        // are filled in here because only name and value are taken from the reply.
        auto s = call("POST", "/sessions", json::object{{"platform", platform}, {"account", account}});
        orv::platforms::Session out;
        for (auto& c : s.at("cookies").as_array())
            out.cookies.push_back({.name = std::string(c.at("name").as_string()),
                                   .value = std::string(c.at("value").as_string()),
                                   .domain = "127.0.0.1",
                                   .path = "/"});
        return out;
    }

    // Useful as a before and after pair: an unchanged count shows that the code under test sent
    // nothing to that platform.
    std::size_t requests(const std::string& platform) {
        return call("GET", "/requests?platform=" + platform).at("requests").as_array().size();
    }

    void fault(json::object rule) { call("POST", "/faults", rule); }
};

// The function is inline, so its static is one object for the whole program and every test source
// that includes this header talks to the same child process.
inline Market& instance() {
    static Market m;
    return m;
}

class Environment : public ::testing::Environment {
public:
    void SetUp() override {
        auto& m = instance();
        // Carries the child's standard output back to the test program; out[0] is the reading end,
        // out[1] the writing end.
        int out[2];
        if (pipe(out) != 0) throw std::runtime_error("pipe");
        m.pid = fork();
        if (m.pid == 0) {
            // The writing end must become standard output before both original descriptors are
            // closed.
            dup2(out[1], STDOUT_FILENO);
            close(out[0]);
            close(out[1]);
            // Port 0 lets the system pick a free port for each listener, which is why the
            // addresses have to be read back from the child.
            execl(ORV_MARKET_BIN, "orv-market", "--listen", "pangxie=127.0.0.1:0", "--listen", "panzhi=127.0.0.1:0",
                  "--control", "127.0.0.1:0", static_cast<char*>(nullptr));
            // Reached only when execl fails. _exit skips the exit handlers and stdio buffers that
            // the child inherited from the test program.
            _exit(127);
        }
        // Without this the parent would itself hold a writing end, and fgets would never see end
        // of file if the child died early.
        close(out[1]);
        FILE* f = fdopen(out[0], "r");
        char line[512];
        while (fgets(line, sizeof line, f)) {
            std::string s(line);
            while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
            if (s == "ready") break;
            auto sp = s.find(' ');
            if (sp == std::string::npos) continue;
            auto name = s.substr(0, sp), url = s.substr(sp + 1);
            if (name == "pangxie")
                m.pangxie = url;
            else if (name == "panzhi")
                m.panzhi = url;
            else if (name == "control")
                m.control = url;
        }
        // Kept open until TearDown, since closing the reading end now would make later output of
        // the child fail with a broken pipe.
        pipe_ = f;
        // Also catches a failed execl: the child exits, the loop meets end of file and no control
        // address was set.
        if (m.control.empty()) FAIL() << "orv-market did not start (" ORV_MARKET_BIN ")";
    }
    void TearDown() override {
        auto& m = instance();
        if (m.pid > 0) {
            // The signal comes first, then the wait, which blocks until the child has ended and
            // leaves no zombie behind.
            kill(m.pid, SIGTERM);
            waitpid(m.pid, nullptr, 0);
        }
        if (pipe_) fclose(pipe_);
    }

private:
    FILE* pipe_ = nullptr;
};

}  // namespace market
