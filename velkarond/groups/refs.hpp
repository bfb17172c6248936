#pragma once
// Groups as the user names them: a group by name, id or id prefix, one of
// its members by name or id, and the one rule that names people in every
// group view. Everything reads the core under its lock and writes nothing.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "interface/reference.hpp"
#include "space/account.hpp"
#include "space/group.hpp"
#include "space/space.hpp"
#include "velkarond/hub/error.hpp"

namespace velkarond::daemon {
class Daemon;
}
namespace velkarond::core {
struct Core;
}

namespace velkarond::groups {

using Key32 = std::array<std::uint8_t, 32>;
using velkaron_interface::Ref;
using velkaron_space::account::ContactRecord;
using velkaron_space::group::Member;
using velkaron_space::space::Space;
template <class T>
using Result = std::expected<T, Error>;

// One group as the account sees it.
struct Found {
    std::string name;
    Key32 id{};
    bool joined = false;
    bool operator==(const Found&) const = default;
};

// A group space that moved on, and the end of its succession chain here.
struct MovedGroup {
    Key32 old{};
    Key32 current{};
    bool operator==(const MovedGroup&) const = default;
};

struct GroupTable {
    std::vector<Found> found;
    std::vector<MovedGroup> moved;
};

// The held space when it is open in full here (held, not light), else null.
const Space* full_space(const core::Core& core, const Key32& id);
// The same, only for a group space (kind 4).
const Space* group_space(const core::Core& core, const Key32& id);
// This device's identity, when it has one.
std::optional<Key32> me_of(const core::Core& core);

// One pass over the held spaces: the open group spaces this identity has
// not left, ascending by id; with `joined_only`, only joined ones (moved
// groups stay).
GroupTable table_of(const core::Core& core, const Key32& me, bool joined_only);
// The group the reference names in the table, the core locked.
Result<Found> resolve(const core::Core& core, const GroupTable& table, const Ref& r);

Result<Found> find_among(daemon::Daemon& hub, const Ref& r, bool joined_only);
Result<Found> pick(std::span<const Found> groups, std::string_view typed, std::span<const Key32> declined);
Result<Found> pick_ref(std::span<const Found> groups, const Ref& r);
// The joined group named; an ended group is refused.
Result<Found> joined_ref(daemon::Daemon& hub, const Ref& r);
Result<Found> joined(daemon::Daemon& hub, std::string_view typed);
Result<std::pair<Key32, std::string>> joined_group(daemon::Daemon& hub, std::string_view typed);
Result<std::pair<Key32, std::string>> joined_group_ref(daemon::Daemon& hub, const Ref& r);

// A group space held and open here that the account has not joined.
bool not_joined(daemon::Daemon& hub, const Key32& id);

// The member of the group the reference names.
Result<Key32> member_named_ref(std::span<const ContactRecord> contacts, const Space& space, const Ref& r);

// "You", else a contact's name unless refused, else the member node's
// shown name, else "Someone".
std::string name_of(const std::optional<Key32>& me, std::span<const ContactRecord> contacts,
                    std::span<const Member> members, const Key32& person);

// The text trimmed of Unicode white space at both ends.
std::string_view trimmed(std::string_view text) noexcept;
// The parts with `sep` between them.
std::string joined_by(std::span<const std::string> parts, std::string_view sep);
// What a write gave, without the entry ids.
Result<void> written(std::expected<std::vector<Key32>, Error> wrote);

}  // namespace velkarond::groups
