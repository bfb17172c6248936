#pragma once
// Contacts as the account space records them, and the lookups every other
// part of contacts uses: this device's identity, a contact named by the
// user, a contact known by identity. None of them writes or waits; each
// takes the core lock once, briefly.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "interface/reference.hpp"
#include "space/account.hpp"
#include "velkarond/hub/error.hpp"

namespace velkarond::daemon {
class Daemon;
}  // namespace velkarond::daemon

namespace velkarond::contacts {

using Key32 = std::array<std::uint8_t, 32>;
using velkaron_interface::Ref;
using velkaron_space::account::ContactRecord;

// This account's identity id, or "this device does not belong to anyone".
std::expected<Key32, Error> identity(daemon::Daemon& hub);

// The one contact the reference names, among the contacts that carry no
// recovery target: by id (whole, or its first 8 bytes), or by name in any
// letter case, or by a name of the 16 hex digits of its first 8 bytes.
std::expected<ContactRecord, Error> find_ref(daemon::Daemon& hub, const Ref& r);
// The same over records in hand, in their order.
std::expected<ContactRecord, Error> find_in(std::span<const ContactRecord> records, const Ref& r);
// `find_ref` of a reference given as text (a leading NUL marks hex).
std::expected<ContactRecord, Error> find(daemon::Daemon& hub, std::string_view text);

// `find_ref`, refusing a refused contact; marks the person in use for
// rendezvous.
std::expected<ContactRecord, Error> listed_ref(daemon::Daemon& hub, const Ref& r);
std::expected<ContactRecord, Error> listed(daemon::Daemon& hub, std::string_view text);

// The reference as a client sends it: a name unchanged, an id as a NUL and
// its lower-case hex.
std::string held(const Ref& r);

struct Known {
    std::string name;
    Key32 relationship{};
    // Every record naming the person is trusted and none refused.
    bool connects = false;
};
// The first contact record with that identity, recovery contacts included.
std::optional<Known> known(daemon::Daemon& hub, const Key32& id);

}  // namespace velkarond::contacts
