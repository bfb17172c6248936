// g++ 12 takes the frames of some coroutines here for mismatched
// allocations; the frames are asio's own and match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "velkarond/host/enable.hpp"

#include <asio/ip/address.hpp>

#include "velkarond/environment/later.hpp"
#include "velkarond/environment/outside.hpp"
#include "velkarond/mailbox/keep_own_entry.hpp"
#include "velkarond/host/this_device.hpp"
#include "velkarond/host/warnings.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/socket_addr.hpp"
#include "velkarond/peers/local_ips.hpp"

namespace velkarond::host {

namespace table = velkaron_interface::table;

namespace {

// The address to suggest: the first local one that is not loopback.
std::string suggestion(std::uint16_t port) {
    for (const auto& ip : daemon::local_ips()) {
        if (ip.is_loopback()) continue;
        return socket_addr_text(socket_addr_of(ip, port, Ipv6Scope::Dropped));
    }
    // With no address but loopback there is nothing another device could dial, so a placeholder
    // stands in for it and just the port is real.
    return "<this device's address>:" + std::to_string(port);
}

// The ops of own_nodes as one account entry; none when nothing changes.
std::expected<void, Error> write_own(daemon::Daemon& hub, bool hosting, const std::vector<Endpoint>& endpoints) {
    auto nodes = own_nodes(hub, hosting, endpoints);
    if (!nodes) return std::unexpected(nodes.error());
    if (nodes->second.empty()) return {};
    if (auto written = hub.write_and_push(nodes->first, std::move(nodes->second)); !written)
        return std::unexpected(written.error());
    return {};
}

// 0.0.0.0 or :: (also as ::ffff:0.0.0.0): every address of a device at
// once, which no other device can dial.
bool unspecified(const Endpoint& endpoint) {
    const auto host = endpoint.host();
    // False means no objection here, so an endpoint without a host passes, and so does a host name
    // that is no IP literal: the check is about literals alone.
    if (!host) return false;
    std::error_code ec;
    auto ip = asio::ip::make_address(*host, ec);
    if (ec) return false;
    if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
    return ip.is_unspecified();
}

}  // namespace

Error not_an_address(const std::string& text) {
    return Error(text + " is not an address; it looks like 192.168.1.20:7171");
}

asio::awaitable<std::expected<table::HostReply, Error>> enable(daemon::Daemon& hub, std::vector<std::string> texts) {
    // A request without addresses is answered with an error that carries a command line to copy,
    // built from the listening port and the suggested address.
    if (texts.empty()) {
        const std::uint16_t port = listening_port(hub);
        co_return std::unexpected(Error(
            "give the address other devices reach this one at, with the port it listens on (" + std::to_string(port) +
            "): for this network, `velkaron host --address " + suggestion(port) +
            "`. For devices elsewhere, add the internet's address and the port your router forwards here as another "
            "`--address`."));
    }
    std::vector<Endpoint> endpoints;
    // Every text is parsed and checked before enable_at is called, so one bad address among
    // several leaves the account entry and the settings as they were.
    for (const auto& text : texts) {
        auto parsed = Endpoint::parse(text);
        if (!parsed) co_return std::unexpected(not_an_address(text));
        if (unspecified(*parsed)) {
            co_return std::unexpected(Error(text + " is no address another device can reach: give the one they reach "
                                                   "this device at, like 192.168.1.20:7171. Nothing was changed."));
        }
        endpoints.push_back(std::move(*parsed));
    }
    co_return co_await enable_at(hub, std::move(endpoints));
}

asio::awaitable<std::expected<table::HostReply, Error>> enable_at(daemon::Daemon& hub,
                                                                  std::vector<Endpoint> endpoints) {
    const std::uint16_t port = listening_port(hub);
    std::vector<bool> mine_list;
    // An endpoint without a host counts as not this device. The lookups may suspend, so they are
    // done before the permit is taken and hold up no outside pass.
    for (const auto& e : endpoints) {
        const auto host = e.host();
        mine_list.push_back(host ? co_await is_this_device(*host) : false);
    }
    // std::vector<bool> holds no contiguous bools for a span.
    const std::unique_ptr<bool[]> mine(new bool[mine_list.size() + 1]);
    for (std::size_t i = 0; i < mine_list.size(); ++i) mine[i] = mine_list[i];
    table::HostReply reply;
    reply.warnings = warnings(endpoints, std::span<const bool>(mine.get(), mine_list.size()), port);

    {
        // An outside pass under way would take the new grant for its own.
        auto permit = co_await hub.environment.outside_pass.acquire();
        if (!permit) co_return std::unexpected(Error("this service is stopping"));
        // Writing the entry comes first because it can fail: at an error the settings still have
        // their old values.
        if (auto written = write_own(hub, true, endpoints); !written) co_return std::unexpected(written.error());
        auto settings = hub.config();
        settings->host = true;
        settings->retention = "full";
    }
    // The handle on the settings and the permit are both released by now. What follows runs once
    // the settings are saved; an error here returns before this call allows restores or opens the
    // mailbox.
    if (auto saved = hub.save_config(); !saved) co_return std::unexpected(saved.error());
    hub.endpoint.set_allow_restore(true);
    mailbox::open(hub);
    hub.housekeeping();
    auto rows = hosts(hub);
    if (!rows) co_return std::unexpected(rows.error());
    reply.hosts = std::move(*rows);
    co_return reply;
}

asio::awaitable<std::expected<table::HostsReply, Error>> disable(daemon::Daemon& hub) {
    {
        auto permit = co_await hub.environment.outside_pass.acquire();
        if (!permit) co_return std::unexpected(Error("this service is stopping"));
        if (auto written = write_own(hub, false, {}); !written) co_return std::unexpected(written.error());
        // The retention that enable_at set to full stays as it is; the host flag alone is cleared.
        hub.config()->host = false;
        // A pass waiting for its turn would name the forgotten addresses
        // again, so they go before the turn is free.
        outside::forget(hub);
    }
    // The allowance and the mailbox are withdrawn after the save, in the order enable_at grants
    // them, so a failed save leaves both as they were.
    if (auto saved = hub.save_config(); !saved) co_return std::unexpected(saved.error());
    hub.endpoint.set_allow_restore(false);
    mailbox::close(hub);
    mailbox::keep_own_entry(hub);
    auto rows = hosts(hub);
    if (!rows) co_return std::unexpected(rows.error());
    table::HostsReply reply;
    reply.hosts = std::move(*rows);
    co_return reply;
}

}  // namespace velkarond::host
