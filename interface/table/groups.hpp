/*
 * Declares the records for listing, creating, joining, changing and leaving groups, as tables of
 * numbered rows that are turned into types one after another. The nested records build on each
 * other, which fixes their order: RoleChange goes into GroupChange, then GroupChange, GroupReach
 * and CallEnded go into Group, and the last two into Offer as well. Argument rows are optional or
 * retired, never required, so the tables do not force a caller to name a group. Replies number
 * their rows from 2. GroupsReply has a single more and next for its groups, offers and rejoin
 * lists together, while GroupMembersReply pages its members with its own pair.
 */
#pragma once
// Groups.
// The records these requests are the first to use, then their argument and reply records.

#include "interface/table/contacts.hpp"
#include "interface/typed/record.hpp"

namespace velkaron_interface::table {

// A row's number has meaning only within its own table: name is 2 here, 11 in Group and 4 in
// Offer. Types differ between tables too, as to is text here, bytes_n<32> in GroupChange and
// list<bytes> in GroupConfirmMoveArgs, so read both from the table at hand. Retired rows stay
// listed and keep their number. In GroupReach, public_ holds 3 and named holds 10, so a further
// row there takes 11, not 3; in Group, public_ holds 13 and the next free number is 22.
// GroupCreateArgs keeps 4 for history in the same way.
#define VELKARON_ROWS_ROLE_CHANGE(F) \
    F(1, from, text, required) \
    F(2, name, text, required) \
    F(3, to, text, required)
// GroupChange needs this type declared first, since its required roles row is records<RoleChange>.
// Group then uses GroupChange in three ways: a required list in did_not_stand_changes, an optional
// single record in moved and an optional list in to_confirm. Last, also used by Group, has to come
// through the includes. GroupReachReply is not built from GroupReach: shared and waiting are
// required in the nested record but optional in the reply. GroupConfirmMoveArgs takes moves and to
// as list<bytes>, so unlike bytes_n<32> in confirm, the type states no length. The underscore in
// public_ is needed because public is a keyword.
VELKARON_NESTED(RoleChange, ROLE_CHANGE, "role change", VELKARON_ROWS_ROLE_CHANGE)

#define VELKARON_ROWS_GROUP_CHANGE(F) \
    F(1, at, uint, optional)                   \
    F(2, by, text, optional)                   \
    F(3, group, bytes_n<32>, optional)         \
    F(4, roles, records<RoleChange>, required) \
    F(5, seen, uint, optional)                 \
    F(6, taken_out, list<text>, required)      \
    F(7, device, text, optional)               \
    F(8, to, bytes_n<32>, optional)
VELKARON_NESTED(GroupChange, GROUP_CHANGE, "group change", VELKARON_ROWS_GROUP_CHANGE)

#define VELKARON_ROWS_GROUP_REACH(F) \
    F(1, added, list<text>, required) \
    F(2, ask, boolean, required)      \
    F(3, public_, boolean, retired)   \
    F(4, said_no, boolean, required)  \
    F(5, set, boolean, required)      \
    F(6, shared, boolean, required)   \
    F(7, waiting, boolean, required)  \
    F(8, what, list<text>, required)  \
    F(9, who, list<text>, required)   \
    F(10, named, list<text>, retired)
VELKARON_NESTED(GroupReach, GROUP_REACH, "group reach", VELKARON_ROWS_GROUP_REACH)

#define VELKARON_ROWS_CALL_ENDED(F) \
    F(1, group, bytes_n<32>, optional) \
    F(2, how, text, required)          \
    F(3, id, bytes_n<16>, required)    \
    F(4, name, text, required)         \
    F(5, who, bytes_n<8>, required)    \
    F(6, at, uint, optional)
VELKARON_NESTED(CallEnded, CALL_ENDED, "call ended", VELKARON_ROWS_CALL_ENDED)

#define VELKARON_ROWS_GROUP(F) \
    F(1, admin, boolean, required)                              \
    F(2, did_not_stand, list<bytes_n<32>>, required)            \
    F(3, did_not_stand_changes, records<GroupChange>, required) \
    F(4, ended, text, optional)                                 \
    F(5, group, bytes_n<32>, required)                          \
    F(6, held_back, uint, required)                             \
    F(7, introductions, boolean, required)                      \
    F(8, last, record<Last>, optional)                          \
    F(9, members, uint, required)                               \
    F(10, moved, record<GroupChange>, optional)                 \
    F(11, name, text, required)                                 \
    F(12, not_posted, uint, required)                           \
    F(13, public_, boolean, retired)                            \
    F(14, reach, record<GroupReach>, required)                  \
    F(15, role, text, optional)                                 \
    F(16, unread, uint, required)                               \
    F(17, was, bytes_n<32>, optional)                           \
    F(18, confirm, list<bytes_n<32>>, optional)                 \
    F(19, to_confirm, records<GroupChange>, optional)           \
    F(20, for_call, boolean, optional)                          \
    F(21, last_call, record<CallEnded>, optional)
VELKARON_NESTED(Group, GROUP, "group", VELKARON_ROWS_GROUP)

#define VELKARON_ROWS_OFFER(F) \
    F(1, from, text, required)                   \
    F(2, group, bytes_n<32>, required)           \
    F(3, members, uint, required)                \
    F(4, name, text, required)                   \
    F(5, public_, boolean, retired)              \
    F(6, reach, record<GroupReach>, required)    \
    F(7, for_call, boolean, optional)            \
    F(8, last_call, record<CallEnded>, optional)
VELKARON_NESTED(Offer, OFFER, "offer", VELKARON_ROWS_OFFER)

#define VELKARON_ROWS_REJOIN(F) \
    F(1, group, bytes_n<32>, required) \
    F(2, members, uint, required)      \
    F(3, name, text, required)
VELKARON_NESTED(Rejoin, REJOIN, "rejoin", VELKARON_ROWS_REJOIN)

#define VELKARON_ROWS_MEMBER(F) \
    F(1, contact, boolean, required)      \
    F(2, id, bytes_n<8>, required)        \
    F(3, introduce, boolean, required)    \
    F(4, left, boolean, required)         \
    F(5, name, text, required)            \
    F(6, own, boolean, optional)          \
    F(7, picture, text, optional)         \
    F(8, role, text, required)            \
    F(9, shown, text, optional)           \
    F(10, suggested, text, optional)      \
    F(11, taken_out, boolean, optional)   \
    F(12, you, boolean, required)         \
    F(13, reach, text, optional)          \
    F(14, reaches_you, boolean, optional) \
    F(15, through, text, optional)
VELKARON_NESTED(Member, MEMBER, "member", VELKARON_ROWS_MEMBER)

#define VELKARON_ROWS_RELAYED_FOR(F) \
    F(1, a, text, required)          \
    F(2, a_id, bytes_n<8>, required) \
    F(3, b, text, required)          \
    F(4, b_id, bytes_n<8>, required)
VELKARON_NESTED(RelayedFor, RELAYED_FOR, "relayed for", VELKARON_ROWS_RELAYED_FOR)

#define VELKARON_ROWS_GROUPS_ARGS(F) \
    F(1, after, uint, optional) \
    F(2, limit, uint, optional)
VELKARON_RECORD(GroupsArgs, VELKARON_ROWS_GROUPS_ARGS)

#define VELKARON_ROWS_GROUPS_REPLY(F) \
    F(2, groups, records<Group>, required)  \
    F(3, offers, records<Offer>, required)  \
    F(4, more, boolean, required)           \
    F(5, next, uint, optional)              \
    F(6, rejoin, records<Rejoin>, optional)
VELKARON_RECORD(GroupsReply, VELKARON_ROWS_GROUPS_REPLY)

#define VELKARON_ROWS_GROUP_CREATE_ARGS(F) \
    F(1, name, text, optional)        \
    F(2, people, list<ref>, optional) \
    F(3, for_call, boolean, optional) \
    F(4, history, boolean, retired)
VELKARON_RECORD(GroupCreateArgs, VELKARON_ROWS_GROUP_CREATE_ARGS)

#define VELKARON_ROWS_GROUP_CREATE_REPLY(F) \
    F(2, group, bytes_n<32>, required) \
    F(3, name, text, required)
VELKARON_RECORD(GroupCreateReply, VELKARON_ROWS_GROUP_CREATE_REPLY)

#define VELKARON_ROWS_GROUP_JOIN_ARGS(F) \
    F(1, group, ref, optional)     \
    F(2, reach, boolean, optional)
VELKARON_RECORD(GroupJoinArgs, VELKARON_ROWS_GROUP_JOIN_ARGS)

#define VELKARON_ROWS_GROUP_JOIN_REPLY(F) \
    F(2, group, bytes_n<32>, optional) \
    F(3, name, text, optional)         \
    F(4, shared, boolean, optional)    \
    F(5, waiting, boolean, optional)
VELKARON_RECORD(GroupJoinReply, VELKARON_ROWS_GROUP_JOIN_REPLY)

#define VELKARON_ROWS_GROUP_DECLINE_ARGS(F) \
    F(1, group, ref, optional)
VELKARON_RECORD(GroupDeclineArgs, VELKARON_ROWS_GROUP_DECLINE_ARGS)

#define VELKARON_ROWS_GROUP_LEAVE_ARGS(F) \
    F(1, group, ref, optional)        \
    F(2, admins, list<ref>, optional) \
    F(3, anyway, boolean, optional)
VELKARON_RECORD(GroupLeaveArgs, VELKARON_ROWS_GROUP_LEAVE_ARGS)

#define VELKARON_ROWS_GROUP_LEAVE_REPLY(F) \
    F(2, admins, list<text>, required)
VELKARON_RECORD(GroupLeaveReply, VELKARON_ROWS_GROUP_LEAVE_REPLY)

#define VELKARON_ROWS_GROUP_REACH_ARGS(F) \
    F(1, group, ref, optional)     \
    F(2, share, boolean, optional) \
    F(3, host, text, optional)
VELKARON_RECORD(GroupReachArgs, VELKARON_ROWS_GROUP_REACH_ARGS)

#define VELKARON_ROWS_GROUP_REACH_REPLY(F) \
    F(2, shared, boolean, optional)    \
    F(3, waiting, boolean, optional)   \
    F(4, taken_out, boolean, optional)
VELKARON_RECORD(GroupReachReply, VELKARON_ROWS_GROUP_REACH_REPLY)

#define VELKARON_ROWS_GROUP_ADD_ARGS(F) \
    F(1, group, ref, optional)        \
    F(2, people, list<ref>, optional) \
    F(3, shown, text, optional)
VELKARON_RECORD(GroupAddArgs, VELKARON_ROWS_GROUP_ADD_ARGS)

#define VELKARON_ROWS_GROUP_REMOVE_ARGS(F) \
    F(1, group, ref, optional) \
    F(2, who, ref, optional)
VELKARON_RECORD(GroupRemoveArgs, VELKARON_ROWS_GROUP_REMOVE_ARGS)

#define VELKARON_ROWS_GROUP_REMOVE_REPLY(F) \
    F(2, group, bytes_n<32>, required)          \
    F(3, left_out, list<bytes_n<32>>, required) \
    F(4, was, bytes_n<32>, required)
VELKARON_RECORD(GroupRemoveReply, VELKARON_ROWS_GROUP_REMOVE_REPLY)

#define VELKARON_ROWS_GROUP_MEMBERS_ARGS(F) \
    F(1, group, ref, optional)  \
    F(2, after, uint, optional) \
    F(3, limit, uint, optional)
VELKARON_RECORD(GroupMembersArgs, VELKARON_ROWS_GROUP_MEMBERS_ARGS)

#define VELKARON_ROWS_GROUP_MEMBERS_REPLY(F) \
    F(2, group, bytes_n<32>, required)       \
    F(3, members, records<Member>, required) \
    F(4, name, text, required)               \
    F(5, more, boolean, required)            \
    F(6, next, uint, optional)
VELKARON_RECORD(GroupMembersReply, VELKARON_ROWS_GROUP_MEMBERS_REPLY)

#define VELKARON_ROWS_GROUP_SET_ARGS(F) \
    F(1, group, ref, optional)             \
    F(2, name, text, optional)             \
    F(3, introductions, boolean, optional) \
    F(4, for_call, boolean, optional)
VELKARON_RECORD(GroupSetArgs, VELKARON_ROWS_GROUP_SET_ARGS)

#define VELKARON_ROWS_GROUP_MEMBER_ARGS(F) \
    F(1, group, ref, optional)         \
    F(2, who, ref, optional)           \
    F(3, shown, text, optional)        \
    F(4, introduce, boolean, optional)
VELKARON_RECORD(GroupMemberArgs, VELKARON_ROWS_GROUP_MEMBER_ARGS)

#define VELKARON_ROWS_GROUP_CONNECT_ARGS(F) \
    F(1, group, ref, optional) \
    F(2, who, ref, optional)   \
    F(3, note, text, optional)
VELKARON_RECORD(GroupConnectArgs, VELKARON_ROWS_GROUP_CONNECT_ARGS)

#define VELKARON_ROWS_GROUP_CONNECT_REPLY(F) \
    F(2, asked, boolean, optional)
VELKARON_RECORD(GroupConnectReply, VELKARON_ROWS_GROUP_CONNECT_REPLY)

#define VELKARON_ROWS_GROUP_ROLE_ARGS(F) \
    F(1, group, ref, optional) \
    F(2, who, ref, optional)   \
    F(3, role, text, optional)
VELKARON_RECORD(GroupRoleArgs, VELKARON_ROWS_GROUP_ROLE_ARGS)

#define VELKARON_ROWS_GROUP_ROLE_REPLY(F) \
    F(2, group, bytes_n<32>, required) \
    F(3, was, bytes_n<32>, optional)
VELKARON_RECORD(GroupRoleReply, VELKARON_ROWS_GROUP_ROLE_REPLY)

#define VELKARON_ROWS_GROUP_POST_AGAIN_ARGS(F) \
    F(1, group, ref, optional)
VELKARON_RECORD(GroupPostAgainArgs, VELKARON_ROWS_GROUP_POST_AGAIN_ARGS)

#define VELKARON_ROWS_GROUP_POST_AGAIN_REPLY(F) \
    F(2, posted, uint, required)
VELKARON_RECORD(GroupPostAgainReply, VELKARON_ROWS_GROUP_POST_AGAIN_REPLY)

#define VELKARON_ROWS_GROUP_MOVED_SEEN_ARGS(F) \
    F(1, group, ref, optional)
VELKARON_RECORD(GroupMovedSeenArgs, VELKARON_ROWS_GROUP_MOVED_SEEN_ARGS)

#define VELKARON_ROWS_GROUP_CONFIRM_MOVE_ARGS(F) \
    F(1, group, ref, optional)         \
    F(2, moves, list<bytes>, optional) \
    F(3, to, list<bytes>, optional)
VELKARON_RECORD(GroupConfirmMoveArgs, VELKARON_ROWS_GROUP_CONFIRM_MOVE_ARGS)

#define VELKARON_ROWS_GROUP_CONFIRM_MOVE_REPLY(F) \
    F(2, kept, uint, required)
VELKARON_RECORD(GroupConfirmMoveReply, VELKARON_ROWS_GROUP_CONFIRM_MOVE_REPLY)

#define VELKARON_ROWS_GROUP_LEAVING_ARGS(F) \
    F(1, group, ref, optional)
VELKARON_RECORD(GroupLeavingArgs, VELKARON_ROWS_GROUP_LEAVING_ARGS)

#define VELKARON_ROWS_GROUP_LEAVING_REPLY(F) \
    F(2, admins, list<text>, required)               \
    F(3, choose_admin, boolean, required)            \
    F(4, group, bytes_n<32>, required)               \
    F(5, name, text, required)                       \
    F(6, relayed_for, records<RelayedFor>, required)
VELKARON_RECORD(GroupLeavingReply, VELKARON_ROWS_GROUP_LEAVING_REPLY)

#define VELKARON_ROWS_GROUP_REJOIN_ARGS(F) \
    F(1, group, ref, optional)
VELKARON_RECORD(GroupRejoinArgs, VELKARON_ROWS_GROUP_REJOIN_ARGS)

}  // namespace velkaron_interface::table
