#pragma once
// Making groups and changing them: creating one with its first members,
// adding people, offering it to contacts, its name and settings, how a
// member is shown, and role names. Checks read under the core lock, which
// is let go before every write.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velkarond/groups/refs.hpp"

namespace velkarond::groups {

struct Created {
    std::string name;
    Key32 id{};
};
Result<Created> create(daemon::Daemon& hub, std::string_view name, std::span<const Ref> people, bool for_call);

// One offer node per contact, each written alone into that contact's
// relationship space; the first failure stops the loop.
Result<void> offer(daemon::Daemon& hub, const Key32& group, std::string_view name,
                   std::span<const ContactRecord> contacts);
// Offers the group to the contacts among the identities.
Result<void> offer_to(daemon::Daemon& hub, const Key32& group, std::span<const Key32> identities);

Result<void> add(daemon::Daemon& hub, const Ref& group, std::span<const Ref> people,
                 const std::optional<std::string>& shown);
Result<void> set(daemon::Daemon& hub, const Ref& group, const std::optional<std::string>& name,
                 std::optional<bool> introductions, std::optional<bool> for_call);

struct Renamed {
    enum class Outcome : std::uint8_t { Done, NotAdmin, Failed };
    Outcome outcome = Outcome::Done;
    std::optional<Error> error;
};
Renamed rename(daemon::Daemon& hub, const Key32& group, std::string_view name);

Result<void> set_member(daemon::Daemon& hub, const Ref& group, const Ref& member,
                        const std::optional<std::string>& shown, std::optional<bool> introduce);

Result<std::uint64_t> role_named(std::string_view text);

// The name a contact is given in a group: their suggested name, else theirs.
std::string shown_name(const ContactRecord& contact);

}  // namespace velkarond::groups
