#pragma once
// Taking a member out of a group and changing a member's role. Taking out
// and lowering hand the group on to a successor whose members are those who
// stay; raising writes one `add` into the same space. Only the owner hands
// on, and only after this device has caught up with what its other devices
// may have changed.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "velkarond/groups/refs.hpp"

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
asio::awaitable<Result<RoleGiven>> set_role(std::shared_ptr<daemon::Daemon> hub, Ref group, Ref who,
                                            std::string role);

}  // namespace velkarond::groups
