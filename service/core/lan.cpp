/*
 * Works out which host:port strings a phone on the local network can use to reach the service.
 * Configured hosts are returned unchanged; otherwise the interfaces that are up are listed,
 * narrowed to private IPv4 addresses, ordered with the default route's interface first, and paired
 * with a port whose listener accepts them. The phone listener's host and port are shared state
 * under phone_mu, set by one call and copied out by lan_hosts before the system lookups.
 */
#include "core/lan.hpp"

#include "core/internal.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>

namespace orv::svc {

namespace {

std::mutex phone_mu;
std::string phone_host;
unsigned short phone_port = 0;

bool private_ipv4(std::uint32_t a) {
    return (a >> 24) == 10 || (a >> 20) == (172u << 4 | 1u) || (a >> 16) == (192u << 8 | 168u);
}

bool container_bridge(const std::string& name) {
    for (const char* prefix : {"docker", "br-", "veth", "virbr"})
        if (name.rfind(prefix, 0) == 0) return true;
    return false;
}

// The interface of the default IPv4 route, from the kernel's routing table.
std::string default_route_interface() {
    std::ifstream in("/proc/net/route");
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream ss(line);
        std::string iface, dest;
        // A destination of all zeros marks a default route; the first one listed wins.
        if (ss >> iface >> dest && dest == "00000000") return iface;
    }
    return {};
}

std::vector<LanInterface> interfaces_up() {
    std::vector<LanInterface> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        // ifa_addr may be null for an interface without an address, so it is tested before it is
        // read.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
        char buf[INET_ADDRSTRLEN] = {};
        auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
        if (!inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) continue;
        out.push_back({i->ifa_name ? i->ifa_name : "", buf});
    }
    freeifaddrs(list);
    return out;
}

bool accepts(const std::string& listen_host, const std::string& address) {
    return listen_host == "0.0.0.0" || listen_host == "::" || listen_host == address;
}

}  // namespace

void set_phone_listener(const std::string& host, unsigned short port) {
    std::lock_guard lk(phone_mu);
    phone_host = host;
    phone_port = port;
}

std::vector<std::string> choose_lan_addresses(const std::vector<LanInterface>& up, const std::string& default_if) {
    std::vector<std::string> first, rest;
    for (const auto& i : up) {
        in_addr a{};
        if (inet_pton(AF_INET, i.address.c_str(), &a) != 1) continue;
        const std::uint32_t h = ntohl(a.s_addr);
        if (!private_ipv4(h) || container_bridge(i.name) || i.name == "lo") continue;
        auto& into = !default_if.empty() && i.name == default_if ? first : rest;
        // An address is kept once, even when two interfaces carry it.
        if (std::find(first.begin(), first.end(), i.address) == first.end() &&
            std::find(rest.begin(), rest.end(), i.address) == rest.end())
            into.push_back(i.address);
    }
    first.insert(first.end(), rest.begin(), rest.end());
    return first;
}

std::vector<std::string> lan_hosts() {
    const Config& cfg = app().cfg;
    if (!cfg.lan_hosts.empty()) return cfg.lan_hosts;
    std::string ph;
    unsigned short pp = 0;
    {
        std::lock_guard lk(phone_mu);
        ph = phone_host;
        pp = phone_port;
    }
    std::vector<std::string> out;
    for (const auto& address : choose_lan_addresses(interfaces_up(), default_route_interface())) {
        // The main port wins when both listeners accept the address; a phone port of 0 means that
        // listener is not considered.
        if (accepts(cfg.host, address))
            out.push_back(address + ":" + std::to_string(cfg.port));
        else if (pp != 0 && accepts(ph, address))
            out.push_back(address + ":" + std::to_string(pp));
    }
    return out;
}

}  // namespace orv::svc
