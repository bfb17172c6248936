// g++ 12 takes the frames of some coroutines here for mismatched
// allocations; the frames are asio's own and match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "velkarond/groups/handing_on.hpp"

#include <functional>
#include <utility>

#include "velkarond/contacts/records.hpp"
#include "velkarond/following/following.hpp"
#include "velkarond/groups/joining.hpp"
#include "velkarond/groups/making.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/net/serve.hpp"
#include "velkarond/store/core.hpp"
#include "velkarond/store/queries.hpp"
#include "velkarond/store/succession.hpp"

namespace velkarond::groups {

namespace handing_on_detail {

// The group, this user and the member named, read in one hold of the core.
struct Named {
    Found group;
    Key32 me{};
    Key32 member{};
    // May be empty, and an empty owner equals nobody, so the owner checks in remove and set_role
    // then refuse.
    std::optional<Key32> owner;
    // Kept apart from the role so that set_role can tell someone who left from someone who was not
    // a member.
    bool left = false;
    // None when the person has no role in the group, which differs from role 0, a reader.
    std::optional<std::uint64_t> role;
    std::optional<std::uint64_t> my_role;
};

// The joined group and the identity are read before the core is held; all that depends on the
// space then comes from a single hold. It is a snapshot: after a co_await the group may have
// changed.
Result<Named> named_in(daemon::Daemon& hub, const Ref& group, const Ref& who) {
    auto found = joined_ref(hub, group);
    if (!found) return std::unexpected(found.error());
    const auto me = contacts::identity(hub);
    if (!me) return std::unexpected(me.error());
    auto core = hub.core();
    const auto records = core->contacts();
    const Space* space = core::open_in(core->holders, found->id);
    if (!space) return std::unexpected(Error("that group is not open yet"));
    auto member = member_named_ref(records, *space, who);
    if (!member) return std::unexpected(member.error());
    return Named{.group = std::move(*found),
                 .me = *me,
                 .member = *member,
                 .owner = space->owner(),
                 .left = space->has_left(*member),
                 .role = space->role_of(*member),
                 .my_role = space->role_of(*me)};
}

// H1 to H3: a persona's instance hands nothing on; with other devices of
// this identity, one member must have been reconciled with; then the core
// follows what came in.
asio::awaitable<Result<void>> caught_up(std::shared_ptr<daemon::Daemon> hub, Key32 group) {
    {
        // The block releases the config before the first co_await, so it is not held while the
        // coroutine is suspended.
        auto config = hub->config();
        if (config->this_run.helper || config->this_run.persona) {
            co_return std::unexpected(Error("a persona's service succeeds nothing"));
        }
    }
    // Reconciling is tried either way, but its failure stops the hand-on only when the identity
    // has other devices. A sole device with no peer in touch goes on.
    const bool others = following::has_other_devices(*hub);
    const bool reconciled = co_await following::reconcile_with_peers(hub, group);
    if (others && !reconciled) {
        co_return std::unexpected(Error("nobody who holds it is in touch, so this device cannot check that another "
                                        "of yours has not changed it already: try again when one is"));
    }
    // Has to run before hand_on, which asks for the current end of the chain and would otherwise
    // start from an older space.
    following::follow(hub);
    co_return Result<void>{};
}

// The hand-on from the end of the group's chain as it is after catching
// up, in one hold of the core.
Result<core::Succeeded> hand_on(daemon::Daemon& hub, const Key32& group, const StayingOf& staying_of) {
    if (!hub.net || !hub.net->objects) return std::unexpected(Error("this device's object store is not open"));
    auto core = hub.core();
    // Catching up may have brought in a successor. If the caller named A and another device has
    // already moved it to B, the hand-on starts from B.
    const Key32 current = core->current(group);
    const Space* space = core::open_in(core->holders, current);
    if (!space) return std::unexpected(Error("that space is not open here"));
    // The callback decides on the space actually being handed on, not on the one the caller looked
    // at earlier. It runs with the core held, so it must not take it again, and an error from it
    // ends the call before succeed writes anything.
    auto members = staying_of(*space);
    if (!members) return std::unexpected(members.error());
    return core->succeed(*hub.net->objects, current, *members);
}

// H4: what the hand-on wrote goes to the peers, then the views wake.
void pushed(daemon::Daemon& hub, core::Succeeded done) {
    // Looked up from the successor itself, because the space handed on may be a later one than the
    // caller named. The old entries belong to that space and are pushed under its id.
    std::optional<Key32> predecessor;
    {
        auto core = hub.core();
        if (const Space* successor = core::open_in(core->holders, done.successor))
            predecessor = core::predecessor_of(*successor);
    }
    // The old space's entries are pushed before the successor's, and the account's last. The
    // pushes come after the block above has let go of the core.
    if (predecessor) hub.push(*predecessor, std::move(done.old_entries));
    hub.push(done.successor, std::move(done.new_entries));
    // Present only when the hand-on wrote to the account as well: a space id and the entries for
    // it.
    if (done.account) hub.push(done.account->first, std::move(done.account->second));
    hub.bump();
}

}  // namespace handing_on_detail

// The path shared by remove and set_role: catch up, hand on, then push. Nothing is written by the
// hand-on if catching up fails, and there is no suspension between hand_on and the pushes.
asio::awaitable<Result<std::pair<Key32, std::vector<Key32>>>> handed_on(std::shared_ptr<daemon::Daemon> hub,
                                                                         Key32 group, StayingOf staying_of) {
    namespace detail = handing_on_detail;
    if (auto ready = co_await detail::caught_up(hub, group); !ready) co_return std::unexpected(ready.error());
    auto done = detail::hand_on(*hub, group, staying_of);
    if (!done) co_return std::unexpected(done.error());
    // Copied out before `done` is moved into pushed on the next line.
    std::pair out{done->successor, done->left_out};
    detail::pushed(*hub, std::move(*done));
    co_return out;
}

// Taking someone out is not an entry in the group: it makes a successor whose members are the old
// ones without that person. The checks here give early, clear refusals; the callback decides again
// on the space as it is after catching up.
asio::awaitable<Result<TakenOut>> remove(std::shared_ptr<daemon::Daemon> hub, Ref group, Ref who) {
    namespace detail = handing_on_detail;
    auto named = detail::named_in(*hub, group, who);
    if (!named) co_return std::unexpected(named.error());
    const std::string& name = named->group.name;
    if (named->member == named->me) co_return std::unexpected(Error("to leave " + name + ", leave it"));
    if (named->owner != named->me) {
        co_return std::unexpected(Error("only the owner of " + name + " can take someone out of it"));
    }
    const std::string shown = who.text();
    const Key32 member = named->member;
    // The callback refers to locals of this coroutine. They stay alive because handed_on is
    // awaited right here.
    auto done = co_await handed_on(hub, named->group.id, [&](const Space& space) -> Result<core::Roles> {
        // The person may have gone while the device caught up, for example when another device of
        // the owner took them out first. Refusing here avoids a successor that changes nothing.
        if (!space.role_of(member)) return std::unexpected(Error(shown + " is not in " + name + " any more"));
        return staying(space, member, std::nullopt, 0);
    });
    if (!done) co_return std::unexpected(done.error());
    // `was` is the group as the user named it; if the chain moved during catching up, it is not
    // the direct predecessor of `successor`.
    TakenOut out{.successor = done->first, .left_out = std::move(done->second), .was = named->group.id};
    co_return out;
}

// Raising and lowering take different paths. From role 1 to 2 is one entry in the same group, open
// to admins; from 2 to 1 hands the group on to a successor, which only the owner may do.
asio::awaitable<Result<RoleGiven>> set_role(std::shared_ptr<daemon::Daemon> hub, Ref group, Ref who,
                                            std::string role) {
    namespace detail = handing_on_detail;
    const auto asked = role_named(role);
    if (!asked) co_return std::unexpected(asked.error());
    auto named = detail::named_in(*hub, group, who);
    if (!named) co_return std::unexpected(named.error());
    const std::string& name = named->group.name;
    const std::string shown = who.text();
    if (named->left) {
        co_return std::unexpected(Error(shown + " has left " + name +
                                        ": a role is not given to someone who left. They come back by being added "
                                        "again, or by rejoining"));
    }
    if (named->member == named->me) co_return std::unexpected(Error("you cannot change your own role"));
    if (!named->role) co_return std::unexpected(Error(shown + " is not in " + name));
    // Nothing to change, so it succeeds without a write and before any check of the asker's own
    // role. An empty `was` says that the group kept its id.
    if (*asked == *named->role) co_return RoleGiven{.group = named->group.id, .was = std::nullopt};
    if (*asked > *named->role) {
        // Having no role counts as 0, so only roles 2 and 3 pass.
        if (named->my_role.value_or(0) < 2) {
            co_return std::unexpected(Error("only an admin of " + name + " can give someone a role"));
        }
        // The member is already in the group; adding them again with the higher number is how the
        // role is raised.
        const auto op = core::SpaceOp::add_member(named->member, static_cast<std::uint32_t>(*asked));
        // The write raises the change counter itself.
        if (auto wrote = hub->write_and_push(named->group.id, {op}); !wrote) co_return std::unexpected(wrote.error());
        co_return RoleGiven{.group = named->group.id, .was = std::nullopt};
    }
    if (named->owner != named->me) {
        co_return std::unexpected(Error("only the owner of " + name + " can lower someone's role"));
    }
    const Key32 member = named->member;
    const std::uint64_t lower = *asked;
    auto done = co_await handed_on(hub, named->group.id, [&](const Space& space) -> Result<core::Roles> {
        // Takes nobody out, hence the empty first choice, and names the member whose role becomes
        // `lower`; remove passes the two the other way round.
        return staying(space, std::nullopt, member, lower);
    });
    if (!done) co_return std::unexpected(done.error());
    // `was` is set here because the group now goes on under a new id, and the caller needs both.
    RoleGiven out{.group = done->first, .was = named->group.id};
    co_return out;
}

}  // namespace velkarond::groups
