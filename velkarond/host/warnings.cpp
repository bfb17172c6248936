/*
 * Builds the warning texts for a set of host endpoints without touching the network. One loop
 * gives the warnings that concern a single endpoint and gathers what the two later ones need: the
 * names, whether there was an IP address, and whether all were local. Those two judge the whole
 * set, so they come after the loop.
 */
#include "velkarond/host/warnings.hpp"

#include <asio/ip/address.hpp>

namespace velkarond::host {

namespace {

using velkaron_space::grant::Endpoint;

// None means the host is missing or is not a literal address; warnings then treats the endpoint as
// a possible name.
std::optional<asio::ip::address> ip_of(const Endpoint& e) {
    const auto host = e.host();
    if (!host) return std::nullopt;
    std::error_code ec;
    auto ip = asio::ip::make_address(*host, ec);
    if (ec) return std::nullopt;
    return ip;
}

bool v4_in(const asio::ip::address& ip, std::uint32_t net, int bits) {
    if (!ip.is_v4()) return false;
    const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    return (ip.to_v4().to_uint() & mask) == (net & mask);
}

bool private_v4(const asio::ip::address& ip) {
    return v4_in(ip, 0x0a000000, 8) || v4_in(ip, 0xc0a80000, 16) || v4_in(ip, 0xac100000, 12);
}

bool this_network_only(const asio::ip::address& ip) {
    if (ip.is_v4()) return private_v4(ip) || v4_in(ip, 0x7f000000, 8) || v4_in(ip, 0xa9fe0000, 16);
    const auto v6 = ip.to_v6();
    // Masking the lowest bit matches both fc and fd as first byte, the unique local range
    // fc00::/7.
    return v6.is_loopback() || (v6.to_bytes()[0] & 0xfe) == 0xfc;
}

}  // namespace

std::vector<std::string> warnings(std::span<const Endpoint> endpoints, std::span<const bool> mine,
                                  std::uint16_t port) {
    std::vector<std::string> out;
    const std::string listening = std::to_string(port);
    std::vector<std::string> names;
    bool any_ip = false;
    bool all_local = true;
    for (std::size_t i = 0; i < endpoints.size(); ++i) {
        const Endpoint& e = endpoints[i];
        const auto ip = ip_of(e);
        // Endpoints past the end of `mine` count as not this device's.
        const bool is_mine = i < mine.size() && mine[i];
        if (is_mine && e.port() != std::optional<std::uint16_t>(port)) {
            out.push_back("this device listens on port " + listening + ", so " + e.to_string() + " will not reach it.");
        } else if (ip && private_v4(*ip) && !is_mine) {
            out.push_back(e.to_string() + " is not an address of this device, so a restore will not reach it there.");
        }
        if (ip) {
            any_ip = true;
            if (!this_network_only(*ip)) all_local = false;
        } else {
            // A name may lead anywhere, so it rules out the local-only warning; that one and the
            // names warning never appear together.
            all_local = false;
            if (e.usable()) names.push_back(e.to_string());
        }
    }
    // One literal address among the endpoints is enough to hold this warning back.
    if (!names.empty() && !any_ip) {
        std::string joined;
        std::string given;
        for (const auto& n : names) {
            if (!joined.empty()) joined += ", ";
            joined += n;
            if (!given.empty()) given += ' ';
            given += "--address " + n;
        }
        out.push_back(joined + " " + (names.size() == 1 ? "is" : "are") +
                      " a name, and your devices and your contacts' look up no names, so they will"
                      " not find this host there; it goes on the recovery sheet as it is. Give the address"
                      " too, with the port " +
                      listening + ": `velkaron host " + given + " --address <address>:" + listening + "`.");
    }
    if (all_local) {
        out.push_back(
            "every address given is on this network only, so devices elsewhere, yours and your contacts', cannot "
            "reach this one. Give the address the internet sees too, with the port your router forwards here: "
            "`velkaron host --address <this network> --address <public address:port>`.");
    }
    return out;
}

}  // namespace velkarond::host
