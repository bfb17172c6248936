#pragma once
// Taking a member out of a group and changing a member's role. Taking out
// and lowering hand the group on to a successor whose members are those who
// stay; raising writes one `add` into the same space. Only the owner hands
// on, and only after this device has caught up with what its other devices
// may have changed.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "velkarond/groups/refs.hpp"
#include "velkarond/store/succession.hpp"

namespace velkarond::groups {

struct TakenOut {
    Key32 successor{};
    std::vector<Key32> left_out;
    Key32 was{};  // the group as the request named it
};
asio::awaitable<Result<TakenOut>> remove(std::shared_ptr<daemon::Daemon> hub, Ref group, Ref who);

struct RoleGiven {
    Key32 group{};             // the successor after a hand-on
    std::optional<Key32> was;  // present only after a hand-on
};
// The members who stay, read from the end of the group's chain.
using StayingOf = std::function<Result<core::Roles>(const Space&)>;
// Caught up with what other devices may have changed, the end of the
// group's chain handed on with the members `staying_of` reads from it, and
// what that wrote passed on: the successor and who was left out.
asio::awaitable<Result<std::pair<Key32, std::vector<Key32>>>> handed_on(std::shared_ptr<daemon::Daemon> hub,
                                                                         Key32 group, StayingOf staying_of);

asio::awaitable<Result<RoleGiven>> set_role(std::shared_ptr<daemon::Daemon> hub, Ref group, Ref who,
                                            std::string role);

}  // namespace velkarond::groups
