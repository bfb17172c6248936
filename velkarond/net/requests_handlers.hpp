#pragma once
// What the rendezvous and relay request server asks of rendezvous and of
// hosting, one interface each, with the presence tables the server fills.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>

#include "encoding/value.hpp"
#include "link/carrier.hpp"
#include "space/grant.hpp"
#include "velkarond/peers/kind.hpp"
#include "velkarond/peers/peer_session.hpp"

namespace velkarond::rendezvous {

using daemon::Key32;
using daemon::PeerKind;
using daemon::SessionRef;
using daemon::Token16;
using velkaron_encoding::value::Record;
using velkaron_encoding::value::Value;
using velkaron_link::carrier::SocketAddr;

// A device present here: its table key (its link key), its session and the
// addresses it reported.
struct Present {
    Key32 key{};
    SessionRef session;
    std::vector<SocketAddr> addresses;
};

// The two presence tables of the hub: this person's own devices, and the
// devices of people this device hosts. Each has its own lock, held for one
// change or walk and never across a wait.
class PresenceTables {
  public:
    // Replaces the device's earlier entry.
    void present_own(const Key32& key, SessionRef session, std::vector<SocketAddr> addresses);
    // Drops the entries of ended sessions and gives the others.
    std::vector<Present> own_live();
    void drop_own(const Key32& key);
    void present_hosted(const Key32& key, SessionRef session, const Key32& person,
                        std::vector<SocketAddr> addresses);
    // The hosted person's devices present, after dropping ended sessions.
    std::vector<Present> hosted_live(const Key32& person);
    // Every entry of the hosted person, as a hosting ends.
    void drop_hosted(const Key32& person);

  private:
    struct Hosted {
        SessionRef session;
        Key32 person{};
        std::vector<SocketAddr> addresses;
    };
    std::mutex own_mutex_;
    std::map<Key32, Present> own_;
    std::mutex hosted_mutex_;
    std::map<Key32, Hosted> hosted_;
};

// The handlers of rendezvous: finding sessions, connection attempts and
// relay channels. Each returns the reply record it builds.
class Handlers {
  public:
    virtual ~Handlers() = default;
    // The addresses of an address list field; none for an absent field or
    // one that is not a list.
    virtual std::vector<SocketAddr> read_addresses(const Value* field) = 0;
    virtual Record connect_among(const SessionRef& asker, std::vector<Present> present) = 0;
    virtual Record connect_contact(const SessionRef& asker, const Key32& contact) = 0;
    virtual Record connect(const SessionRef& asker) = 0;
    virtual asio::awaitable<Record> connect_holder_among(SessionRef asker, std::vector<Present> present,
                                                         Token16 token) = 0;
    virtual void incoming(const SessionRef& session, const Record& request) = 0;
    virtual void contact_incoming(const Key32& contact, const Record& request) = 0;
    virtual void heard_addresses(const Record& request) = 0;
    virtual void answered(const SessionRef& session, const Record& request) = 0;
    virtual std::optional<Token16> holder_token(const PeerKind& asker, const Record& request) = 0;
    virtual Record relay_holder(const SessionRef& asker, const Record& request) = 0;
    using Budget = std::shared_ptr<std::atomic<std::uint64_t>>;
    // `token`: the one the holder named, which the relay opens under.
    virtual Record relay_holder_to(const SessionRef& asker, SessionRef target, Budget budget,
                                   const Token16& token) = 0;
    virtual Record relay_to(const SessionRef& asker, SessionRef target, Budget budget) = 0;
    virtual Record open_relay(const SessionRef& asker, const Record& request) = 0;
};

}  // namespace velkarond::rendezvous

namespace velkarond::hosting {

using rendezvous::Key32;
using rendezvous::Present;
using rendezvous::Token16;

// The relay bytes one hosted person may still use today, shared by every
// relay opened for that person.
using Budget = rendezvous::Handlers::Budget;

// The stores kept for hosted people and their token index.
struct Hosted;

// One hosting this device serves: the grant naming this device in the
// host serving node `node` of the relationship space `space`.
struct Serving {
    Key32 person{};
    // The hosted person connects and the hosting has not ended.
    bool live = false;
    // The grant's services include rendezvous (service code 4).
    bool rendezvous = false;
    // The grant's link services, and the deposit limits of its quota (none
    // where it sets none).
    std::vector<std::uint64_t> services{};
    std::optional<std::uint64_t> waiting = std::nullopt;
    std::optional<std::uint64_t> daily = std::nullopt;
    // This device's mailbox for that person is open.
    bool mailbox_open = false;
    // The grant's quota, all three absent when it has none.
    velkaron_space::grant::Quota limits{};
    // Always set by hosting; doubles of the request server leave it out.
    std::optional<velkaron_space::grant::Grant> grant = std::nullopt;
    Key32 space{};
    std::array<std::uint8_t, 16> node{};
};

// One host device of this person: a valid grant of an accepted, not ended
// hosting offered by the host person `host`; `device` is the X25519 part of
// the grant's link key.
struct MyHost {
    Key32 host{};
    Key32 device{};
    // Always set by hosting; doubles of the request server leave it out.
    std::optional<velkaron_space::grant::Grant> grant = std::nullopt;
};

class Handlers {
  public:
    virtual ~Handlers() = default;
    virtual std::vector<Serving> serving() = 0;
    virtual std::vector<Present> present_of(const Key32& person) = 0;
    virtual std::optional<Serving> token_owner(const Token16& token) = 0;
    // None when the grant gives no relay allowance.
    virtual Budget relay_budget(const Key32& person, const Serving& hosting) = 0;
    virtual bool hosts_me(const Key32& person) = 0;
    // The hosts of this person, in the hosting service's order.
    virtual std::vector<MyHost> my_hosts() { return {}; }
    // A host's device says that an envelope waits for this person.
    virtual void told_waiting(const Key32& host, const Key32& peer_key) = 0;
    // Makes sure the person's store is among the hosted stores.
    virtual void open_store(const Key32& /*person*/) {}
    // The hosted stores under their lock, with the token index; none while
    // this device keeps none.
    virtual std::shared_ptr<Hosted> hosted() { return nullptr; }
};

}  // namespace velkarond::hosting
