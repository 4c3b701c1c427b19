// Which addresses phones are given, and the phone listener's default.
#include "core/config.hpp"
#include "core/lan.hpp"

#include <gtest/gtest.h>

using namespace orv::svc;

TEST(LanAddresses, PrivateAddressesOfRealInterfacesDefaultRouteFirst) {
    const std::vector<LanInterface> up{
        {"lo", "127.0.0.1"},          {"docker0", "172.17.0.1"}, {"br-1a2b", "172.18.0.1"},
        {"veth12", "10.0.3.1"},       {"virbr0", "192.168.122.1"}, {"wlan0", "192.168.1.8"},
        {"eth0", "10.1.2.3"},         {"eth1", "169.254.10.1"},  {"eth2", "8.8.4.4"},
        {"tun0", "172.31.255.254"},   {"tun1", "172.32.0.1"},    {"eth0", "10.1.2.3"},
    };
    EXPECT_EQ(choose_lan_addresses(up, "eth0"), (std::vector<std::string>{"10.1.2.3", "192.168.1.8", "172.31.255.254"}));
    EXPECT_EQ(choose_lan_addresses(up, ""), (std::vector<std::string>{"192.168.1.8", "10.1.2.3", "172.31.255.254"}));
    // Loopback is left out even when it is named as the default route.
    EXPECT_TRUE(choose_lan_addresses({{"lo", "127.0.0.1"}}, "lo").empty());
}

TEST(LanAddresses, PhoneListenerDefaultsOnlyBesideLoopback) {
    // An empty host with port 0 stands for no phone listener. Otherwise the default port is the
    // main port plus one, so 9000 gives 9001, and an explicit --phone-listen wins over the
    // default.
    struct Case {
        std::vector<const char*> args;
        std::string host;
        unsigned short port;
    } cases[] = {
        {{}, "0.0.0.0", 8081},
        {{"--listen", "127.0.0.1:9000"}, "0.0.0.0", 9001},
        {{"--listen", "0.0.0.0:9000"}, "", 0},
        {{"--listen", "192.168.1.8:9000"}, "", 0},
        {{"--phone-listen", "off"}, "", 0},
        {{"--listen", "0.0.0.0:9000", "--phone-listen", "10.0.0.2:7000"}, "10.0.0.2", 7000},
    };
    for (const auto& c : cases) {
        std::vector<char*> argv{const_cast<char*>("orv-service")};
        // The casts only fit the char** parameter: these are string literals, so the parser must
        // not write to them.
        for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
        Config cfg;
        ASSERT_TRUE(parse_config(static_cast<int>(argv.size()), argv.data(), cfg));
        // back() on an empty vector is undefined, hence the test for the row without arguments.
        EXPECT_EQ(cfg.phone_host, c.host) << (c.args.empty() ? "" : c.args.back());
        EXPECT_EQ(cfg.phone_port, c.port);
    }
    std::vector<char*> bad{const_cast<char*>("orv-service"), const_cast<char*>("--phone-listen"),
                           const_cast<char*>("nowhere")};
    Config cfg;
    EXPECT_THROW(parse_config(3, bad.data(), cfg), ConfigError);
    std::vector<char*> hosts{const_cast<char*>("orv-service"), const_cast<char*>("--lan-host"),
                             const_cast<char*>("192.168.1.8:8081"), const_cast<char*>("--lan-host"),
                             const_cast<char*>("pc.lan")};
    Config h;
    parse_config(5, hosts.data(), h);
    // A repeated --lan-host adds to the list in the order given, with or without a port.
    EXPECT_EQ(h.lan_hosts, (std::vector<std::string>{"192.168.1.8:8081", "pc.lan"}));
}
