// g++ 12 takes the frames of some coroutines here for mismatched
// allocations; the frames are asio's own and match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "velkarond/control/group_handlers.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "velkarond/control/devices.hpp"
#include "velkarond/control/paged.hpp"
#include "velkarond/groups/groups.hpp"
#include "velkarond/hub/daemon.hpp"

namespace velkarond::control::typed {

namespace table = velkaron_interface::table;

namespace group_handlers {

// Nothing in this template ties R to the entry, so the caller must pass the table entry of the
// request it answers along with that request's own reply type.
template <class R>
Bytes body(const Request& entry, const R& reply) {
    return velkaron_interface::typed::reply_body(entry.name, reply);
}

// For operations that yield nothing but success or an error: success becomes the empty Done reply,
// and an error is translated into a Failure.
std::expected<Bytes, Failure> done(const Request& entry, const groups::Result<void>& outcome) {
    if (!outcome) return std::unexpected(Failure::of(outcome.error()));
    return body(entry, table::Done{});
}

// An absent list of references is taken as empty.
std::vector<groups::Ref> refs_of(const std::optional<std::vector<velkaron_interface::typed::Reference>>& given) {
    // One Ref for each reference given, in the same order and with duplicates kept. After this, a
    // list left out and an empty list look the same to the groups functions.
    std::vector<groups::Ref> out;
    if (given) {
        out.reserve(given->size());
        for (const auto& each : *given) out.push_back(ref_of(each));
    }
    return out;
}

// Group creation and rejoining share this reply shape; the entry tells them apart.
Bytes made(const Request& entry, std::string name, const groups::Key32& id) {
    table::GroupCreateReply reply;
    reply.group = id;
    reply.name = std::move(name);
    return body(entry, reply);
}

}  // namespace group_handlers

// Fetches all three lists whole and leaves it to the pager to cut them by `after` and `limit`.
// `more` starts out false, as the reply handed over is still complete.
Answer Handler<table::GroupsArgs>::answer(table::GroupsArgs args, const Hub& hub) {
    using R = table::GroupsReply;
    auto lists = groups::list(*hub);
    R reply;
    reply.groups = std::move(lists.groups);
    reply.offers = std::move(lists.offers);
    reply.rejoin = std::move(lists.rejoin);
    reply.more = false;
    // The strings are the names that go with the member pointers. `rejoin` spells out its list
    // type because that field is an optional vector, while the other two use the default.
    co_return paged::paged_lists(table::GROUPS, std::move(reply), args.after, args.limit,
                                 paged::Listed<R, table::Group>{&R::groups, "groups"},
                                 paged::Listed<R, table::Offer>{&R::offers, "offers"},
                                 paged::Listed<R, table::Rejoin, std::optional<std::vector<table::Rejoin>>>{
                                     &R::rejoin, "rejoin"});
}

// Only a missing name is refused here; an empty one goes on to groups::create, whose error would
// come back as the Failure. A `for_call` left out means false.
Answer Handler<table::GroupCreateArgs>::answer(table::GroupCreateArgs args, const Hub& hub) {
    if (!args.name) co_return std::unexpected(missing_argument("name"));
    const auto people = group_handlers::refs_of(args.people);
    auto created = groups::create(*hub, *args.name, people, args.for_call.value_or(false));
    if (!created) co_return std::unexpected(Failure::of(created.error()));
    // The reply carries the name and id that groups::create returned, not the name as it was
    // requested.
    co_return group_handlers::made(table::GROUP_CREATE, std::move(created->name), created->id);
}

// Finding and joining are separate steps, so a reference that matches nothing fails before the
// join is started. `args` is taken by value and lives in the coroutine frame across the co_await.
// `hub` is only a reference, so the caller must keep it alive until the answer is finished.
Answer Handler<table::GroupJoinArgs>::answer(table::GroupJoinArgs args, const Hub& hub) {
    if (!args.group) co_return std::unexpected(missing_argument("group"));
    auto found = groups::find_among(*hub, ref_of(*args.group), false);
    if (!found) co_return std::unexpected(Failure::of(found.error()));
    // The found entry is moved into the join and must not be used after this line.
    auto joined = co_await groups::join_found(hub, std::move(*found), args.reach);
    if (!joined) co_return std::unexpected(Failure::of(joined.error()));
    table::GroupJoinReply reply;
    reply.group = joined->group;
    reply.name = std::move(joined->name);
    reply.shared = joined->shared;
    reply.waiting = joined->waiting;
    co_return group_handlers::body(table::GROUP_JOIN, reply);
}

// groups::decline has already run by the time done() is called; done() only translates its
// outcome.
Answer Handler<table::GroupDeclineArgs>::answer(table::GroupDeclineArgs args, const Hub& hub) {
    if (!args.group) co_return std::unexpected(missing_argument("group"));
    co_return group_handlers::done(table::GROUP_DECLINE, groups::decline(*hub, ref_of(*args.group)));
}

// `admins` left out becomes an empty list and `anyway` left out becomes false, so leaving
// regardless has to be asked for explicitly.
Answer Handler<table::GroupLeaveArgs>::answer(table::GroupLeaveArgs args, const Hub& hub) {
    if (!args.group) co_return std::unexpected(missing_argument("group"));
    const auto admins = group_handlers::refs_of(args.admins);
    auto left = groups::leave(*hub, ref_of(*args.group), admins, args.anyway.value_or(false));
    if (!left) co_return std::unexpected(Failure::of(left.error()));
    // The result of groups::leave is encoded as it stands, so a change to its type changes the
    // reply.
    co_return group_handlers::body(table::GROUP_LEAVE, *left);
}

// Serves two requests, told apart by `host`. With a host and share false, that host is taken out
// of the group and only `taken_out` is set. Without a host, the group's sharing is set to `share`,
// and `shared` and `waiting` are set instead.
Answer Handler<table::GroupReachArgs>::answer(table::GroupReachArgs args, const Hub& hub) {
    // Required in both cases, so leaving it out is never read as false.
    if (!args.share) co_return std::unexpected(Failure("say whether to share: share"));
    table::GroupReachReply reply;
    if (args.host) {
        // Refused before anything is changed: share true together with a host would ask for two
        // opposite things.
        if (*args.share) co_return std::unexpected(Failure("a host is taken out with share false"));
        if (!args.group) co_return std::unexpected(missing_argument("group"));
        // The temporary made by ref_of lives until the whole co_await expression ends, so it
        // outlasts any suspension in the call.
        auto taken = co_await groups::no_host(*hub, ref_of(*args.group), std::move(*args.host));
        if (!taken) co_return std::unexpected(Failure::of(taken.error()));
        reply.taken_out = *taken;
        co_return group_handlers::body(table::GROUP_REACH_SET, reply);
    }
    if (!args.group) co_return std::unexpected(missing_argument("group"));
    auto set = co_await groups::set_reach(*hub, ref_of(*args.group), *args.share);
    if (!set) co_return std::unexpected(Failure::of(set.error()));
    reply.shared = set->shared;
    reply.waiting = set->waiting;
    co_return group_handlers::body(table::GROUP_REACH_SET, reply);
}

// The people left out become an empty list, which is handed on and not refused here. `shown` is
// passed as received.
Answer Handler<table::GroupAddArgs>::answer(table::GroupAddArgs args, const Hub& hub) {
    if (!args.group) co_return std::unexpected(missing_argument("group"));
    const auto people = group_handlers::refs_of(args.people);
    co_return group_handlers::done(table::GROUP_ADD, groups::add(*hub, ref_of(*args.group), people, args.shown));
}

// Both references must be present before the co_await, so an incomplete request changes nothing.
Answer Handler<table::GroupRemoveArgs>::answer(table::GroupRemoveArgs args, const Hub& hub) {
    if (!args.group) co_return std::unexpected(missing_argument("group"));
    if (!args.who) co_return std::unexpected(missing_argument("who"));
    auto taken = co_await groups::remove(hub, ref_of(*args.group), ref_of(*args.who));
    if (!taken) co_return std::unexpected(Failure::of(taken.error()));
    table::GroupRemoveReply reply;
    // `group` is the successor that groups::remove returned and not an echo of the group in the
    // request, so a client that goes on with the group should take the id from here.
    reply.group = taken->successor;
    reply.left_out = std::move(taken->left_out);
    reply.was = taken->was;
    co_return group_handlers::body(table::GROUP_REMOVE, reply);
}

// Collects the full member list first and pages it afterwards. The group's id and name are set
// beforehand and travel in the same reply.
Answer Handler<table::GroupMembersArgs>::answer(table::GroupMembersArgs args, const Hub& hub) {
    if (!args.group) co_return std::unexpected(missing_argument("group"));
    auto listed = groups::members(*hub, ref_of(*args.group));
    if (!listed) co_return std::unexpected(Failure::of(listed.error()));
    table::GroupMembersReply reply;
    reply.group = listed->group;
    reply.members = std::move(listed->members);
    reply.name = std::move(listed->name);
    reply.more = false;
    co_return paged::one_list(table::GROUP_MEMBERS, std::move(reply), &table::GroupMembersReply::members, "members",
                              args.after, args.limit);
}

// The three settings are passed as received. No default is filled in here, unlike `for_call` in
// group creation, where a missing value becomes false.
Answer Handler<table::GroupSetArgs>::answer(table::GroupSetArgs args, const Hub& hub) {
    if (!args.group) co_return std::unexpected(missing_argument("group"));
    co_return group_handlers::done(
        table::GROUP_SET, groups::set(*hub, ref_of(*args.group), args.name, args.introductions, args.for_call));
}

// `shown` and `introduce` also go on without defaults; only the group and the member are required.
Answer Handler<table::GroupMemberArgs>::answer(table::GroupMemberArgs args, const Hub& hub) {
    if (!args.group) co_return std::unexpected(missing_argument("group"));
    if (!args.who) co_return std::unexpected(missing_argument("who"));
    co_return group_handlers::done(table::GROUP_MEMBER, groups::set_member(*hub, ref_of(*args.group),
                                                                           ref_of(*args.who), args.shown,
                                                                           args.introduce));
}

// Checks only that a role is given. Whether its value is acceptable is left to groups::set_role,
// whose error comes back as the Failure.
Answer Handler<table::GroupRoleArgs>::answer(table::GroupRoleArgs args, const Hub& hub) {
    if (!args.group) co_return std::unexpected(missing_argument("group"));
    if (!args.who) co_return std::unexpected(missing_argument("who"));
    if (!args.role) co_return std::unexpected(missing_argument("role"));
    auto given = co_await groups::set_role(hub, ref_of(*args.group), ref_of(*args.who), std::move(*args.role));
    if (!given) co_return std::unexpected(Failure::of(given.error()));
    table::GroupRoleReply reply;
    // The id is taken from the result and not from the request, as in the answer to a removal.
    reply.group = given->group;
    reply.was = given->was;
    co_return group_handlers::body(table::GROUP_ROLE, reply);
}

Answer Handler<table::GroupPostAgainArgs>::answer(table::GroupPostAgainArgs args, const Hub& hub) {
    if (!args.group) co_return std::unexpected(missing_argument("group"));
    auto posted = groups::post_again(*hub, ref_of(*args.group));
    if (!posted) co_return std::unexpected(Failure::of(posted.error()));
    table::GroupPostAgainReply reply;
    reply.posted = *posted;
    co_return group_handlers::body(table::GROUP_POST_AGAIN, reply);
}

Answer Handler<table::GroupMovedSeenArgs>::answer(table::GroupMovedSeenArgs args, const Hub& hub) {
    if (!args.group) co_return std::unexpected(missing_argument("group"));
    co_return group_handlers::done(table::GROUP_MOVED_SEEN, groups::moved_seen(*hub, ref_of(*args.group)));
}

Answer Handler<table::GroupConfirmMoveArgs>::answer(table::GroupConfirmMoveArgs args, const Hub& hub) {
    if (!args.group) co_return std::unexpected(missing_argument("group"));
    // value_or on the moved optional takes the list out without copying it, and a list left out
    // becomes an empty one. `args.moves` and `args.to` must not be read after these two lines.
    const auto moves = std::move(args.moves).value_or(std::vector<groups::Bytes>{});
    const auto to = std::move(args.to).value_or(std::vector<groups::Bytes>{});
    auto kept = groups::confirm_move(*hub, ref_of(*args.group), moves, to);
    if (!kept) co_return std::unexpected(Failure::of(kept.error()));
    table::GroupConfirmMoveReply reply;
    reply.kept = *kept;
    co_return group_handlers::body(table::GROUP_CONFIRM_MOVE, reply);
}

// Encodes the result directly, like the answer to leaving, so the type groups::leaving returns is
// also the reply format.
Answer Handler<table::GroupLeavingArgs>::answer(table::GroupLeavingArgs args, const Hub& hub) {
    if (!args.group) co_return std::unexpected(missing_argument("group"));
    auto leaving = groups::leaving(*hub, ref_of(*args.group));
    if (!leaving) co_return std::unexpected(Failure::of(leaving.error()));
    co_return group_handlers::body(table::GROUP_LEAVING, *leaving);
}

Answer Handler<table::GroupRejoinArgs>::answer(table::GroupRejoinArgs args, const Hub& hub) {
    if (!args.group) co_return std::unexpected(missing_argument("group"));
    auto back = groups::rejoin(*hub, ref_of(*args.group));
    if (!back) co_return std::unexpected(Failure::of(back.error()));
    // Answers in the same shape as creating a group, with the name and id that groups::rejoin
    // returned.
    co_return group_handlers::made(table::GROUP_REJOIN, std::move(back->name), back->id);
}

}  // namespace velkarond::control::typed
