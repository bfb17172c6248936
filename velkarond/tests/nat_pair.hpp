#pragma once
// Two LANs behind two NAT routers and a helper on one internet link, each a
// network namespace of the test's own, with daemons of one person inside:
//
//   lan a 10.1.0.2 -- 10.1.0.1 router a 203.0.113.1 --+
//                                                      +-- wan bridge -- 203.0.113.10 helper
//   lan b 10.2.0.2 -- 10.2.0.1 router b 203.0.113.2 --+
//
// Each router is a NAT of nat_rules.hpp on its internet link.
// Needs root, iproute2 and nftables; `available` says why not when they
// are missing, and the tests then skip.

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "contact/tests/netns.hpp"
#include "link/endpoint.hpp"
#include "velkarond/hub/socket_addr.hpp"
#include "velkarond/tests/fixture.hpp"
#include "velkarond/tests/nat_rules.hpp"
#ifndef NAT_PAIR_NETWORK_ONLY
#include "encoding/text.hpp"
#include "space/account.hpp"
#include "space/relationship.hpp"
#include "space/space.hpp"
#include "velkarond/store/applog.hpp"
#include "velkarond/store/holder.hpp"
#include "velkarond/tests/own_devices.hpp"
#endif

namespace {

namespace nat_pair {

using namespace std::chrono_literals;

using nat_rules::Nat;

inline constexpr const char* lan_a_ip = "10.1.0.2";
inline constexpr const char* lan_b_ip = "10.2.0.2";
inline constexpr const char* router_a_ip = "203.0.113.1";
inline constexpr const char* router_b_ip = "203.0.113.2";
inline constexpr const char* helper_ip = "203.0.113.10";
inline constexpr std::uint16_t port = 7171;

// Runs a command, its output dropped; whether it succeeded.
inline bool run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Empty when the pair can be built here, else why not.
inline std::string unavailable() {
    if (::geteuid() != 0) return "the NAT pair needs root";
    if (!run("ip -V")) return "the NAT pair needs iproute2";
    if (!run("nft --version")) return "the NAT pair needs nftables";
    return {};
}

// The namespaces, links, routes and router rules.
class Network {
  public:
    explicit Network(Nat nat) {
        if (error_ = unavailable(); !error_.empty()) return;
        wan_ = spaces_.make("w");
        router_a_ = spaces_.make("ra");
        router_b_ = spaces_.make("rb");
        lan_a_ = spaces_.make("la");
        lan_b_ = spaces_.make("lb");
        helper_ = spaces_.make("h");
        if (wan_.empty() || router_a_.empty() || router_b_.empty() || lan_a_.empty() || lan_b_.empty() ||
            helper_.empty()) {
            error_ = "could not make the namespaces";
            return;
        }
        step("ip -n " + wan_ + " link add br0 type bridge");
        step("ip -n " + wan_ + " link set br0 up");
        on_wan(router_a_, "wa", router_a_ip);
        on_wan(router_b_, "wb", router_b_ip);
        on_wan(helper_, "wh", helper_ip);
        behind(lan_a_, router_a_, "10.1.0");
        behind(lan_b_, router_b_, "10.2.0");
        rules(router_a_, nat);
        rules(router_b_, nat);
    }
    Network(const Network&) = delete;
    Network& operator=(const Network&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    const std::string& lan_a() const { return lan_a_; }
    const std::string& lan_b() const { return lan_b_; }
    const std::string& helper() const { return helper_; }
    const std::string& router_a() const { return router_a_; }
    const std::string& router_b() const { return router_b_; }

  private:
    void step(const std::string& command) {
        if (error_.empty() && !run(command)) error_ = "failed: " + command;
    }
    void on_wan(const std::string& space, const std::string& peer, const std::string& ip) {
        step("ip -n " + space + " link add wan type veth peer name " + peer + " netns " + wan_);
        step("ip -n " + wan_ + " link set " + peer + " master br0");
        step("ip -n " + wan_ + " link set " + peer + " up");
        step("ip -n " + space + " addr add " + ip + "/24 dev wan");
        step("ip -n " + space + " link set wan up");
    }
    void behind(const std::string& lan, const std::string& router, const std::string& net) {
        step("ip -n " + lan + " link add v0 type veth peer name lan netns " + router);
        step("ip -n " + lan + " addr add " + net + ".2/24 dev v0");
        step("ip -n " + lan + " link set v0 up");
        step("ip -n " + lan + " route add default via " + net + ".1");
        step("ip -n " + router + " addr add " + net + ".1/24 dev lan");
        step("ip -n " + router + " link set lan up");
        step("ip netns exec " + router + " sysctl -qw net.ipv4.ip_forward=1");
    }
    void rules(const std::string& router, Nat nat) {
        const std::string ruleset = nat_rules::ruleset(nat, "wan");
        const auto file = dir_ / (router + ".nft");
        std::ofstream(file) << ruleset;
        step("ip netns exec " + router + " nft -f " + file.string());
    }

    netns_test::Namespaces spaces_;
    TempDir dir_;
    std::string error_;
    std::string wan_, router_a_, router_b_, lan_a_, lan_b_, helper_;
};

using velkarond::SocketAddr;

inline SocketAddr at(const char* ip, std::uint16_t p = port) {
    return *velkarond::parse_socket_addr(std::string(ip) + ":" + std::to_string(p));
}

#ifndef NAT_PAIR_NETWORK_ONLY
using own_devices::Device;
using velkarond::daemon::Key32;

// A device made inside a namespace: its runtime's threads, and so every
// socket its hub opens, live there.
inline std::unique_ptr<Device> device_in(const std::string& space, const char* name) {
    netns_test::Inside inside(space);
    if (!inside.ok()) return nullptr;
    return std::make_unique<Device>(name);
}

// A person made on its first device with the others added, its log written
// into every data directory; the first device's keys write its spaces.
struct NatPerson {
    velkaron_identity::log::Created created;
    velkaron_identity::log::DeviceKeys first;
    const Key32& id() const { return created.log.id(); }
};

inline NatPerson make_person(const std::vector<Device*>& devices) {
    std::vector<velkaron_identity::log::DeviceKeys> keys;
    for (auto* d : devices) keys.push_back(d->make_keys());
    auto created = velkaron_identity::log::IdentityLog::create(keys.front());
    if (!created) std::abort();
    for (std::size_t i = 1; i < keys.size(); ++i) {
        if (!created->log.add_key(keys.front().signing,
                                  keys[i].request(created->log.id(), velkaron_identity::log::Power::Device),
                                  &created->identity_key)) {
            std::abort();
        }
    }
    const auto log = velkarond::core::log_bytes(created->log);
    for (auto* d : devices) d->write_identity(log);
    return NatPerson{std::move(*created), std::move(keys.front())};
}

// One identity made on the first device with the others added as devices,
// written into every data directory. Before any hub starts.
inline void make_identity(const std::vector<Device*>& devices) { (void)make_person(devices); }

// What one person's devices hold of a contact: the account naming the
// contact as trusted and connecting, and their relationship space, its
// genesis written by this person with the reach records given.
struct ContactSpaces {
    Key32 relationship{};
    std::vector<std::vector<std::uint8_t>> relationship_entries;
    Key32 account{};
    std::vector<std::vector<std::uint8_t>> account_entries;
};

inline ContactSpaces contact_spaces(const NatPerson& me, const NatPerson& contact,
                                    const std::vector<velkaron_space::relationship::Reach>& reach) {
    using velkaron_space::entry::NodeKind;
    using velkaron_space::space::Space;
    ContactSpaces out;
    const std::vector both{me.created.identity_key.public_key(), contact.created.identity_key.public_key()};
    auto ops = velkaron_space::relationship::genesis_ops(me.id(), contact.id());
    if (!reach.empty()) ops.push_back(velkaron_space::relationship::set_reach(me.id(), reach));
    auto relationship = Space::create_with(NodeKind::uint(3), me.created.log, me.first.signing, both, std::move(ops), 1);
    if (!relationship) std::abort();
    out.relationship = relationship->space.id();
    out.relationship_entries.push_back(relationship->genesis.encode());
    const std::vector mine{me.created.identity_key.public_key()};
    auto account = Space::create(NodeKind::uint(1), me.created.log, me.first.signing, mine, 1);
    if (!account) std::abort();
    auto named = account->space.write(
        me.created.log, me.first.signing,
        {velkaron_space::account::create_contact(contact.id(), "contact", out.relationship, true, true)}, 2);
    if (!named) std::abort();
    out.account = account->space.id();
    out.account_entries.push_back(account->genesis.encode());
    out.account_entries.push_back(named->encode());
    return out;
}

// Writes the contact's identity log and the spaces into the device's data
// directory, before its hub starts.
inline void hold_contact(Device& d, const NatPerson& contact, const ContactSpaces& spaces) {
    const auto& paths = d.paths();
    auto theirs = velkarond::applog::AppendLog::open(paths.others() / velkaron_encoding::text::hex(contact.id()));
    if (!theirs || !theirs->log.append_many(velkarond::core::log_bytes(contact.created.log))) std::abort();
    const std::pair<const Key32*, const std::vector<std::vector<std::uint8_t>>*> held[] = {
        {&spaces.account, &spaces.account_entries}, {&spaces.relationship, &spaces.relationship_entries}};
    for (const auto& [id, entries] : held) {
        auto log = velkarond::applog::AppendLog::open(velkarond::core::Holder::dir(paths, *id) / "entries.log");
        if (!log || !log->log.append_many(*entries)) std::abort();
    }
}

// Connects `from` to `to` at the address and hands the session to `from`'s
// hub; the link's error text on failure.
inline std::optional<std::string> dial(Device& from, Device& to, SocketAddr addr,
                                       std::chrono::milliseconds limit = 3000ms) {
    auto hub = from.hub();
    auto target = velkaron_link::endpoint::Target::make(addr, velkaron_link::carrier::CarrierKind::Udp,
                                                        to.hub()->keys->link->public_key());
    target.limit = std::chrono::duration_cast<velkaron_link::Duration>(limit);
    auto got = hub->runtime.block_on(hub->endpoint.connect(std::move(target)));
    if (!got) return got.error().display();
    hub->sessions->on_session(velkarond::daemon::link_session(std::move(*got)));
    return std::nullopt;
}

// The helper and the two devices behind the routers, all of one person,
// started on port 7171 of their addresses.
class Pair {
  public:
    explicit Pair(Nat nat) : net_(nat) {
        if (!net_.ok()) return;
        helper_ = device_in(net_.helper(), "helper");
        a_ = device_in(net_.lan_a(), "lan-a");
        b_ = device_in(net_.lan_b(), "lan-b");
        if (!helper_ || !a_ || !b_) {
            error_ = "could not enter the namespaces";
            return;
        }
        make_identity({helper_.get(), a_.get(), b_.get()});
    }
    ~Pair() {
        // The hubs end before their namespaces go.
        a_.reset();
        b_.reset();
        helper_.reset();
    }
    // Empty when the network and devices are there, else why not.
    std::string unavailable() const { return net_.ok() ? error_ : net_.error(); }

    // Starts the three hubs; `before_run` sees each before its run.
    std::optional<std::string> start(const std::function<void(velkarond::daemon::Daemon&)>& before_run = {}) {
        const std::pair<Device*, const char*> all[] = {{helper_.get(), helper_ip}, {a_.get(), lan_a_ip},
                                                      {b_.get(), lan_b_ip}};
        for (const auto& [d, ip] : all) {
            auto started = d->start(std::string(ip) + ":" + std::to_string(port), before_run);
            if (!started) return started.error().message();
        }
        return std::nullopt;
    }
    // Both devices dial the helper: it then sees each at its router's mapped address.
    std::optional<std::string> join_helper() {
        if (auto e = dial(*a_, *helper_, at(helper_ip))) return "a to the helper: " + *e;
        if (auto e = dial(*b_, *helper_, at(helper_ip))) return "b to the helper: " + *e;
        return std::nullopt;
    }

    Device& helper() { return *helper_; }
    Device& a() { return *a_; }
    Device& b() { return *b_; }
    const Network& network() const { return net_; }

  private:
    Network net_;
    std::string error_;
    std::unique_ptr<Device> helper_, a_, b_;
};

#endif  // NAT_PAIR_NETWORK_ONLY

}  // namespace nat_pair

}  // namespace
