// The device token leaves the machine only over https or to a loopback address.
#include "work/transfer.hpp"

#include <gtest/gtest.h>

TEST(AgentWorkTransfer, TokenOnlyOverHttpsOrLoopback) {
    struct Case {
        const char* origin;
        bool allowed;
    };
    const Case cases[] = {
        {"https://orv.example.com", true},       {"http://127.0.0.1:8080", true},    {"http://127.8.0.1", true},
        {"http://localhost:8080/", true},        {"http://[::1]:8080", true},        {"http://orv.example.com", false},
        {"http://127.0.0.1.example.com", false}, {"http://user@10.0.0.1:80", false}, {"ftp://127.0.0.1", false},
    };
    for (auto& c : cases) EXPECT_EQ(orv::agent::may_carry_token(c.origin), c.allowed) << c.origin;

    // Refused before any connection is made (the host does not even resolve).
    orv::agent::ServiceTransfer plain("http://orv.invalid", "token");
    try {
        plain.fetch("p1");
        FAIL() << "fetched over plain http";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "服务地址不安全，登录机不会发送凭据");
    }
    EXPECT_THROW(plain.upload("x", "image/png"), std::runtime_error);
}
