// The addresses a phone on the same network can reach this service at.
#pragma once

#include <string>
#include <vector>

namespace orv::svc {

// Called once the phone listener is bound (port 0: it is not open).
void set_phone_listener(const std::string& host, unsigned short port);

// "HOST:PORT" entries for phone links. --lan-host entries when given (as they
// stand); otherwise the machine's private IPv4 addresses on interfaces that are
// up (no loopback, link-local or container bridges), the default route's
// interface first, each with the port of a listener that accepts it. Empty when
// no listener is reachable from the LAN.
std::vector<std::string> lan_hosts();

struct LanInterface {
    std::string name;
    std::string address;  // dotted IPv4
};
// The pure selection behind lan_hosts: which interfaces qualify, in which order.
std::vector<std::string> choose_lan_addresses(const std::vector<LanInterface>& up, const std::string& default_route_if);

}  // namespace orv::svc
