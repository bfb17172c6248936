#pragma once
// What the sessions ask of the core: who a peer is, whom to dial, and the
// taking-in of received entries. Each call takes and releases the core
// lock itself. The hub's core is one implementation; tests use fakes.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "crypto/hybrid.hpp"
#include "identity/log.hpp"
#include "link/path.hpp"
#include "velkarond/hub/error.hpp"
#include "velkarond/peers/kind.hpp"
#include "velkarond/store/holder.hpp"

namespace velkarond::daemon {

using IdentityRef = std::shared_ptr<const velkaron_identity::log::IdentityState>;
using velkaron_crypto::hybrid::HybridPublicKey;
using Bytes = std::vector<std::uint8_t>;

// A device to dial: its device key and link key.
struct DialDevice {
    Key32 device{};
    HybridPublicKey link;
};

struct DialContact {
    Key32 person{};
    bool trusted = false;
    bool refused = false;
    // The devices of the person's current state that have a link key; none
    // when the core does not hold the person's log.
    std::optional<std::vector<DialDevice>> devices;
};

struct DialView {
    bool identity = false;
    // The own identity's other devices that have a link key, in state order.
    std::vector<DialDevice> own;
    std::vector<DialContact> contacts;
};

// The own identity's state and the states of the people who may connect.
struct States {
    std::optional<IdentityRef> own;
    std::vector<IdentityRef> connectable;
};

// Where received objects come from.
struct Source {
    enum class Kind : std::uint8_t { Plain, Joining, OtherPerson };
    Kind kind = Kind::Plain;
    Key32 id{};  // the identity joined, or the other person
};

// What the core did with received objects, for the follow-ups.
struct TakenIn {
    enum class Log : std::uint8_t { Nothing, Other, Own, Joining, Space };
    Log log = Log::Nothing;
    core::Ingested ingested;
    bool changed = false;    // an identity log changed
    bool installed = false;  // the identity being joined was installed
    bool account = false;    // the space was the account space
    Key32 person{};          // the other person
    States states;           // taken with the other person's log, in the same hold
};

class Roster {
  public:
    virtual ~Roster() = default;
    // The own identity's device, not this one, whose link key is that one.
    virtual std::optional<Key32> own_device(const Key32& link_fingerprint) = 0;
    // The person connects (contact records all joined, none refused) and
    // their log has the device with that link key.
    virtual bool contact_device(const Key32& person, const Key32& device,
                                const Key32& link_fingerprint) = 0;
    // The same for a session whose peer's whole link key was not known at
    // its handshake (an invitation's): the log's link key for the device has
    // the X25519 key the handshake authenticated.
    virtual bool contact_device_at(const Key32& person, const Key32& device, const Key32& peer_key) = 0;
    // The person is this device's own identity, or refused.
    virtual bool self_or_refused(const Key32& person) = 0;
    virtual States states() = 0;
    virtual DialView dial_view() = 0;
    // The same, shared: one that has not changed since the last call may be
    // handed out again, the same pointer, so a caller can tell it unchanged.
    virtual std::shared_ptr<const DialView> shared_dial_view() {
        return std::make_shared<const DialView>(dial_view());
    }
    // The device is in the own identity's current state.
    virtual bool is_own(const Key32& device) = 0;
    // Endpoints of hosting grants whose host is that device: the own
    // account's, then those recorded for contacts.
    virtual std::vector<velkaron_link::carrier::SocketAddr> host_addresses(const Key32& device) = 0;
    // The device keys of those people's current states, people whose log
    // is not held adding nothing.
    virtual std::vector<Key32> devices_of(std::span<const Key32> people) = 0;
    // The person is a member (not left) of the space behind the label.
    virtual bool shares(const Key32& person, const Key32& label) = 0;
    // The person gave this device the space under the label to hold.
    virtual bool held_given(const Key32& person, const Key32& label) {
        (void)person;
        (void)label;
        return false;
    }
    // Reads and opens a space's received objects before they are taken in,
    // holding the core lock only to copy the keys they are opened with;
    // nothing for other labels.
    virtual core::Checked check(const Key32& label, std::span<const Bytes> objects, const Source& source) {
        (void)label, (void)objects, (void)source;
        return {};
    }
    // Takes received objects in under one hold of the core lock, with what
    // check found of them.
    virtual std::expected<TakenIn, Error> take_in(const Key32& label, std::span<const Bytes> objects,
                                                  core::Checked checked, const Source& source) = 0;
};

}  // namespace velkarond::daemon

namespace velkarond::core {
struct Core;
}

namespace velkarond::daemon {

template <class T>
class Locked;

// The roster of a hub's core, reached through the hub's core lock.
std::shared_ptr<Roster> core_roster(std::function<std::optional<Locked<core::Core>>()> core);

}  // namespace velkarond::daemon
