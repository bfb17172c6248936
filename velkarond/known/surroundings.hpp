#pragma once
// What the known devices, the probes, the neighbours and the keepalives
// need of the hub and of rendezvous, behind one interface: the hub binds it
// to itself (start.cpp), tests bind fakes. Each call takes and releases the
// locks of what it reads; none is held across a wait.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "crypto/hybrid.hpp"
#include "link/error.hpp"
#include "velkarond/environment/networks.hpp"
#include "velkarond/known/path.hpp"
#include "velkarond/peers/peer_session.hpp"

namespace velkarond::known {

using velkaron_crypto::hybrid::HybridPublicKey;
using velkaron_link::LinkError;
using velkaron_link::carrier::CarrierKind;

// One device of a trusted contact.
struct Theirs {
    Key32 identity{};
    Key32 device{};
    HybridPublicKey key;
    // Its link key is named by the contact's reach records.
    bool endpoint = false;
    Key32 link() const { return key.x25519(); }
};

// The hub's direct IP session with a device.
struct Direct {
    std::optional<SocketAddr> udp;  // the remote address when it runs over UDP
    bool incoming = false;          // the peer opened it
};

// A session with a contact's device, as the keepalives see it.
class ContactSession {
  public:
    virtual ~ContactSession() = default;
    virtual Key32 peer_key() const = 0;
    virtual Key32 identity() const = 0;
    virtual std::optional<Duration> keepalive() const = 0;
    virtual void set_keepalive(std::optional<Duration> interval) = 0;
    virtual bool pinged_twice_within(Duration d) const = 0;
    // A packet from the peer was accepted within that time.
    virtual bool heard_within(Duration d) const = 0;
    virtual bool is_closed() const = 0;
    virtual void close(std::string reason) = 0;
};

// The secrets the probe keys come from, copied under the core lock.
struct ProbeSecrets {
    std::optional<Key32> discovery;  // the account's discovery secret
    std::optional<Key32> presence;   // the presence secret this account gives out
    std::vector<std::pair<Key32, Key32>> contacts;  // (identity, presence secret)
};

class Surroundings {
  public:
    virtual ~Surroundings() = default;

    virtual daemon::PeerClock& clock() = 0;
    virtual const Env& env() = 0;
    // Runs a task on the hub's runtime.
    virtual void spawn(std::function<asio::awaitable<void>()> task) = 0;

    // ---- the core ----
    virtual std::vector<Theirs> trusted() = 0;
    // The groups of the neighbour choice: per open space with more than two
    // present members, this identity among them, the device keys of the
    // given trusted devices whose person is present; empty lists left out.
    virtual std::vector<std::vector<Key32>> groups(const std::vector<Theirs>& trusted) = 0;
    virtual std::uint64_t state_version() = 0;
    virtual ProbeSecrets probe_secrets() = 0;
    // This device is its person's host.
    virtual bool own_host() = 0;

    // ---- the hub's sessions and peer book ----
    virtual std::optional<Direct> direct_ip(const Key32& link) = 0;
    virtual bool has_session(const Key32& link) = 0;
    // How long the hub's session with the device has been open.
    virtual std::optional<Duration> session_age(const Key32& link) = 0;
    virtual std::vector<std::shared_ptr<ContactSession>> contact_sessions() = 0;
    virtual std::vector<SocketAddr> known_addrs(const Key32& device) = 0;
    virtual bool book_add(const Key32& device, const SocketAddr& addr) = 0;
    virtual void save_book() = 0;
    virtual void on_session(daemon::SessionRef session) = 0;
    // An own device found by a probe answer: the hub dials it.
    virtual asio::awaitable<void> discovered(SocketAddr addr) = 0;
    virtual bool helps() = 0;
    // The link keys of the devices of hosted people present here.
    virtual std::set<Key32> hosted_present() = 0;
    virtual std::uint64_t change_counter() = 0;

    // ---- the link endpoint and the network ----
    virtual std::optional<SocketAddr> udp_addr() = 0;
    virtual std::vector<networks::Ipv4> local_v4() = 0;
    virtual std::optional<std::vector<networks::Subnet>> link_subnets() = 0;
    virtual void send_probe(std::span<const std::uint8_t> bytes, const SocketAddr& to) = 0;
    virtual asio::awaitable<std::expected<daemon::SessionRef, LinkError>> connect(
        SocketAddr addr, CarrierKind carrier, const HybridPublicKey& key, Duration limit) = 0;

    // ---- rendezvous ----
    virtual std::map<Key32, Mono> used_at() = 0;
    virtual bool in_use(const Key32& identity) = 0;
    // A step on the person's trail: mark 1 success, 2 note.
    virtual void step(const Key32& identity, std::uint8_t mark, std::string text) = 0;
    // A contact's device met on the local network at that address.
    virtual asio::awaitable<void> found_near(Key32 identity, SocketAddr addr) = 0;
};

}  // namespace velkarond::known
