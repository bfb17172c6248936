#pragma once
// Approvals: account-space nodes that let one program at one path see one
// space on the device that recorded them; the views made from them; and
// their listing and revoking for the control client.

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "interface/table/applications.hpp"
#include "interface/typed/values.hpp"
#include "space/space.hpp"
#include "velkarond/apps/state.hpp"

namespace velkarond::core {
struct Core;
}  // namespace velkarond::core
namespace velkarond::daemon {
class Daemon;
}  // namespace velkarond::daemon

namespace velkarond::apps {

inline constexpr std::uint64_t APPROVAL_KIND = 18;

struct Approval {
    std::string program;
    std::string name;
    std::array<std::uint8_t, 16> node{};
    Id device{};
    Id space{};
    bool change = false;
    bool revoked = false;
};

// A space a program may see now.
struct Visible {
    Id space{};
    Id root{};
    bool may_write = false;
};

// The account space's approvals, in the order of the root's children.
std::vector<Approval> approvals(const core::Core& core);
// Approvals made on this device for exactly this program, not revoked:
// space to may-change, ORed.
std::map<Id, bool> approved(daemon::Daemon& hub, std::string_view program);
std::vector<Visible> visible(daemon::Daemon& hub, std::string_view program);
// The spaces of an application this person takes part in, by name then id.
std::vector<std::pair<Id, std::string>> spaces_of_application(daemon::Daemon& hub, const Id& root);
std::expected<void, Error> record_approval(daemon::Daemon& hub, std::string_view program, std::string_view name,
                                           const Id& space, bool change);
// The name the account's space records give the space; empty when none.
std::string local_name(const core::Core& core, const Id& space);
std::pair<std::string, std::optional<Id>> covers(const core::Core& core, const Approval& approval);
std::vector<velkaron_interface::table::ApprovalShown> list_approvals(daemon::Daemon& hub);
std::expected<void, Error> revoke(daemon::Daemon& hub, const velkaron_interface::typed::Reference& id);

// The space's state when it is held here, open and whole; null otherwise.
const velkaron_space::space::Space* whole(const core::Core& core, const Id& space);

}  // namespace velkarond::apps
