/*
 * Holds the records for contacts, conversations, messages, invitations and introductions. Listings
 * of these mostly page by number, with a uint after answered by a uint next; messages differ,
 * going by a before reference and a 16-byte next, the size of a message id. Requests that read,
 * send or change messages carry both who and group as optional references, so the handler has to
 * settle which conversation is meant, and what to do when both or neither are given. SessionDevice
 * and ContactStatusReply borrow Unreadable and Router from daemon.hpp, so a change to those two
 * shows up here as well.
 */
#pragma once
// Contacts, conversations, messages, invitations and introductions.
// The records these requests are the first to use, then their argument and reply records.

#include "interface/table/daemon.hpp"
#include "interface/typed/record.hpp"

namespace velkaron_interface::table {

// Only how is required; by, group and via are optional one by one, so a reader must cope with any
// mix of them. The type of how is plain text and the row lists no permitted values, so the set of
// words in use has to be kept in step by the code that writes and reads it. Optional fields
// elsewhere in this header need the same care, above all optional booleans: ok in Step has three
// cases, true, false and absent, and treating absent as false would merge two of them.
#define VELKARON_ROWS_MET(F) \
    F(1, by, text, optional)    \
    F(2, group, text, optional) \
    F(3, how, text, required)   \
    F(4, via, text, optional)
// Met stands before Contact because Contact's met row holds one; that row is optional, so a
// contact can come without it. The same order runs through the header: KnownPath before
// SessionDevice, EndpointSeen before ReachSeen, Last and ContactReach before Conversation,
// Attachment and Reaction before Message. Contact and Conversation share many field names but not
// their numbers: name is 6 in Contact and 5 in Conversation, trusted is 14 and 12. Field numbers
// must therefore be looked up in the record at hand, and a row moved from one to the other needs a
// number that is free there.
VELKARON_NESTED(Met, MET, "met", VELKARON_ROWS_MET)

#define VELKARON_ROWS_CONTACT(F) \
    F(1, category, text, required)                    \
    F(2, connected, boolean, required)                \
    F(3, identity, bytes_n<8>, required)              \
    F(4, introductions, boolean, required)            \
    F(5, met, record<Met>, optional)                  \
    F(6, name, text, required)                        \
    F(7, nearby, boolean, required)                   \
    F(8, own, boolean, required)                      \
    F(9, picture, text, optional)                     \
    F(10, recovered, text, optional)                  \
    F(11, refused, boolean, required)                 \
    F(12, relayed, boolean, required)                 \
    F(13, suggested, text, optional)                  \
    F(14, trusted, boolean, required)                 \
    F(15, recovered_seen, uint, optional)             \
    F(16, recovered_new_guardians, boolean, optional) \
    F(17, recovered_delay, uint, optional)            \
    F(18, unreadable, text, optional)
VELKARON_NESTED(Contact, CONTACT, "contact", VELKARON_ROWS_CONTACT)

#define VELKARON_ROWS_GROUP_SHOWN(F) \
    F(1, group, bytes_n<32>, required) \
    F(2, name, text, required)         \
    F(3, what, list<text>, required)
VELKARON_NESTED(GroupShown, GROUP_SHOWN, "group shown", VELKARON_ROWS_GROUP_SHOWN)

#define VELKARON_ROWS_KNOWN_PATH(F) \
    F(1, addr, text, required)            \
    F(2, checking, boolean, required)     \
    F(3, confirmed_s_ago, uint, optional) \
    F(4, misses, uint, required)          \
    F(5, next_check_s, uint, required)    \
    F(6, probes, uint, required)          \
    F(7, wait_s, uint, required)
VELKARON_NESTED(KnownPath, KNOWN_PATH, "known path", VELKARON_ROWS_KNOWN_PATH)

#define VELKARON_ROWS_SESSION_DEVICE(F) \
    F(1, addr, text, optional)                      \
    F(2, bytes_received, uint, optional)            \
    F(3, bytes_sent, uint, optional)                \
    F(4, carrier, text, optional)                   \
    F(5, heard_ms_ago, uint, optional)              \
    F(6, kept_in_touch, boolean, required)          \
    F(7, key, bytes_n<8>, required)                 \
    F(8, online, boolean, required)                 \
    F(9, open_for_s, uint, optional)                \
    F(10, opened_by, text, optional)                \
    F(11, packets_dropped, uint, optional)          \
    F(12, packets_lost, uint, optional)             \
    F(13, route, text, optional)                    \
    F(14, rtt_ms, uint, optional)                   \
    F(15, they_see_you_at, text, optional)          \
    F(16, through, text, optional)                  \
    F(17, unreadable, record<Unreadable>, optional) \
    F(18, kept_alive_s, uint, optional)             \
    F(19, path, record<KnownPath>, optional)        \
    F(20, neighbour, boolean, required)
VELKARON_NESTED(SessionDevice, SESSION_DEVICE, "contact's device", VELKARON_ROWS_SESSION_DEVICE)

#define VELKARON_ROWS_NEARBY(F) \
    F(1, they_give_secret, boolean, required) \
    F(2, you_give_secret, boolean, required)
VELKARON_NESTED(Nearby, NEARBY, "nearby", VELKARON_ROWS_NEARBY)

#define VELKARON_ROWS_STEP(F) \
    F(1, at, uint, required)    \
    F(2, ok, boolean, optional) \
    F(3, text, text, required)
VELKARON_NESTED(Step, STEP, "step", VELKARON_ROWS_STEP)

#define VELKARON_ROWS_ENDPOINT_SEEN(F) \
    F(1, endpoint, text, required) \
    F(2, local, boolean, required) \
    F(3, tried, boolean, required) \
    F(4, why_not, text, optional)
VELKARON_NESTED(EndpointSeen, ENDPOINT_SEEN, "endpoint", VELKARON_ROWS_ENDPOINT_SEEN)

#define VELKARON_ROWS_REACH_SEEN(F) \
    F(1, device, bytes_n<8>, optional)               \
    F(2, endpoints, records<EndpointSeen>, required) \
    F(3, host, bytes_n<8>, required)                 \
    F(4, session, boolean, required)                 \
    F(5, this_device, boolean, required)
VELKARON_NESTED(ReachSeen, REACH_SEEN, "reach seen", VELKARON_ROWS_REACH_SEEN)

#define VELKARON_ROWS_CONTACT_REACH(F) \
    F(1, named, list<text>, required) \
    F(2, said_no, boolean, required)  \
    F(3, shared, boolean, required)   \
    F(4, waiting, boolean, required)
VELKARON_NESTED(ContactReach, CONTACT_REACH, "contact reach", VELKARON_ROWS_CONTACT_REACH)

#define VELKARON_ROWS_LAST(F) \
    F(1, from, text, optional)    \
    F(2, mine, boolean, required) \
    F(3, text, text, required)    \
    F(4, time, uint, optional)
VELKARON_NESTED(Last, LAST, "last message", VELKARON_ROWS_LAST)

#define VELKARON_ROWS_CONVERSATION(F) \
    F(1, connected, boolean, required)          \
    F(2, id, bytes_n<8>, required)              \
    F(3, introductions, boolean, required)      \
    F(4, last, record<Last>, optional)          \
    F(5, name, text, required)                  \
    F(6, nearby, boolean, required)             \
    F(7, own, boolean, required)                \
    F(8, picture, text, optional)               \
    F(9, reach, record<ContactReach>, required) \
    F(10, relayed, boolean, required)           \
    F(11, suggested, text, optional)            \
    F(12, trusted, boolean, required)           \
    F(13, unread, uint, required)
VELKARON_NESTED(Conversation, CONVERSATION, "conversation", VELKARON_ROWS_CONVERSATION)

#define VELKARON_ROWS_ATTACHMENT(F) \
    F(1, name, text, required) \
    F(2, size, uint, optional) \
    F(3, type, text, required)
VELKARON_NESTED(Attachment, ATTACHMENT, "attachment", VELKARON_ROWS_ATTACHMENT)

#define VELKARON_ROWS_REACTION(F) \
    F(1, count, uint, required)   \
    F(2, mine, boolean, required) \
    F(3, text, text, required)
VELKARON_NESTED(Reaction, REACTION, "reaction", VELKARON_ROWS_REACTION)

#define VELKARON_ROWS_MESSAGE(F) \
    F(1, attachments, records<Attachment>, required) \
    F(2, edited, boolean, required)                  \
    F(3, from, text, optional)                       \
    F(4, id, bytes_n<16>, required)                  \
    F(5, mine, boolean, required)                    \
    F(6, picture, text, optional)                    \
    F(7, reactions, records<Reaction>, required)     \
    F(8, read_by, uint, optional)                    \
    F(9, reply_to, bytes_n<16>, optional)            \
    F(10, state, text, optional)                     \
    F(11, text, text, required)                      \
    F(12, time, uint, optional)
VELKARON_NESTED(Message, MESSAGE, "message", VELKARON_ROWS_MESSAGE)

#define VELKARON_ROWS_INVITATION(F) \
    F(1, cancelled, boolean, required)   \
    F(2, expired, boolean, required)     \
    F(3, hosts_only, boolean, required)  \
    F(4, id, bytes_n<16>, required)      \
    F(5, made, uint, optional)           \
    F(6, name, text, optional)           \
    F(7, outstanding, boolean, required) \
    F(8, used, uint, required)           \
    F(9, uses, uint, required)           \
    F(10, meant_for, text, optional)
VELKARON_NESTED(Invitation, INVITATION, "invitation", VELKARON_ROWS_INVITATION)

#define VELKARON_ROWS_INTRODUCTION(F) \
    F(1, from, text, required)      \
    F(2, group, text, optional)     \
    F(3, id, bytes_n<16>, required) \
    F(4, kind, text, required)      \
    F(5, name, text, required)      \
    F(6, note, text, optional)
VELKARON_NESTED(Introduction, INTRODUCTION, "introduction", VELKARON_ROWS_INTRODUCTION)

#define VELKARON_ROWS_CONTACTS_ARGS(F) \
    F(1, all, boolean, optional) \
    F(2, after, uint, optional)  \
    F(3, limit, uint, optional)
VELKARON_RECORD(ContactsArgs, VELKARON_ROWS_CONTACTS_ARGS)

#define VELKARON_ROWS_CONTACTS_REPLY(F) \
    F(2, contacts, records<Contact>, required) \
    F(3, more, boolean, required)              \
    F(4, next, uint, optional)
VELKARON_RECORD(ContactsReply, VELKARON_ROWS_CONTACTS_REPLY)

#define VELKARON_ROWS_CONTACT_ARGS(F) \
    F(1, who, ref, optional)       \
    F(2, setting, text, optional)  \
    F(3, name, text, optional)     \
    F(4, picture, text, optional)  \
    F(5, category, text, optional) \
    F(6, host, text, optional)
VELKARON_RECORD(ContactArgs, VELKARON_ROWS_CONTACT_ARGS)

#define VELKARON_ROWS_CONTACT_REPLY(F) \
    F(2, category, text, optional)             \
    F(3, name, text, optional)                 \
    F(4, own, boolean, optional)               \
    F(5, picture, text, optional)              \
    F(6, reach, records<GroupShown>, optional) \
    F(7, suggested, text, optional)            \
    F(8, named, text, optional)
VELKARON_RECORD(ContactReply, VELKARON_ROWS_CONTACT_REPLY)

#define VELKARON_ROWS_CONTACT_STATUS_ARGS(F) \
    F(1, who, ref, optional)      \
    F(2, look, boolean, optional) \
    F(3, at, text, optional)      \
    F(4, after, uint, optional)   \
    F(5, limit, uint, optional)
VELKARON_RECORD(ContactStatusArgs, VELKARON_ROWS_CONTACT_STATUS_ARGS)

#define VELKARON_ROWS_CONTACT_STATUS_REPLY(F) \
    F(2, devices, records<SessionDevice>, required)  \
    F(3, direct_sessions, boolean, required)         \
    F(4, identity, bytes_n<8>, required)             \
    F(5, in_use_for_s, uint, optional)               \
    F(6, introductions, boolean, required)           \
    F(7, last_look, records<Step>, required)         \
    F(8, look_every_s, uint, required)               \
    F(9, looked_for, text, required)                 \
    F(10, looked_s_ago, uint, optional)              \
    F(11, looking, boolean, required)                \
    F(12, looking_since, uint, optional)             \
    F(13, looks_without_session, uint, required)     \
    F(14, name, text, required)                      \
    F(15, nearby, record<Nearby>, required)          \
    F(16, nearby_tries, records<Step>, required)     \
    F(17, own, boolean, required)                    \
    F(18, refused, boolean, required)                \
    F(19, router, record<Router>, required)          \
    F(20, sessions, records<Step>, required)         \
    F(21, suggested, text, optional)                 \
    F(22, their_reach, records<ReachSeen>, required) \
    F(23, trusted, boolean, required)                \
    F(24, your_reach, records<ReachSeen>, required)  \
    F(25, more, boolean, required)                   \
    F(26, next, uint, optional)
VELKARON_RECORD(ContactStatusReply, VELKARON_ROWS_CONTACT_STATUS_REPLY)

#define VELKARON_ROWS_CONVERSATIONS_ARGS(F) \
    F(1, after, uint, optional) \
    F(2, limit, uint, optional)
VELKARON_RECORD(ConversationsArgs, VELKARON_ROWS_CONVERSATIONS_ARGS)

#define VELKARON_ROWS_CONVERSATIONS_REPLY(F) \
    F(2, conversations, records<Conversation>, required) \
    F(3, more, boolean, required)                        \
    F(4, next, uint, optional)
VELKARON_RECORD(ConversationsReply, VELKARON_ROWS_CONVERSATIONS_REPLY)

#define VELKARON_ROWS_MESSAGES_ARGS(F) \
    F(1, who, ref, optional)    \
    F(2, group, ref, optional)  \
    F(3, before, ref, optional) \
    F(4, limit, uint, optional)
VELKARON_RECORD(MessagesArgs, VELKARON_ROWS_MESSAGES_ARGS)

#define VELKARON_ROWS_MESSAGES_REPLY(F) \
    F(2, group, bytes_n<32>, optional)         \
    F(3, messages, records<Message>, required) \
    F(4, name, text, optional)                 \
    F(5, more, boolean, required)              \
    F(6, next, bytes_n<16>, optional)
VELKARON_RECORD(MessagesReply, VELKARON_ROWS_MESSAGES_REPLY)

#define VELKARON_ROWS_SAY_ARGS(F) \
    F(1, who, ref, optional)           \
    F(2, text, text, optional)         \
    F(3, reply_to, ref, optional)      \
    F(4, attach, list<text>, optional) \
    F(5, group, ref, optional)
VELKARON_RECORD(SayArgs, VELKARON_ROWS_SAY_ARGS)

#define VELKARON_ROWS_SAY_REPLY(F) \
    F(2, reachable, boolean, optional)
VELKARON_RECORD(SayReply, VELKARON_ROWS_SAY_REPLY)

#define VELKARON_ROWS_SAVE_ATTACHMENT_ARGS(F) \
    F(1, who, ref, optional)    \
    F(2, id, ref, optional)     \
    F(3, index, uint, optional) \
    F(4, to, text, optional)    \
    F(5, group, ref, optional)
VELKARON_RECORD(SaveAttachmentArgs, VELKARON_ROWS_SAVE_ATTACHMENT_ARGS)

#define VELKARON_ROWS_SAVE_REPLY(F) \
    F(2, path, text, required) \
    F(3, size, uint, required)
VELKARON_RECORD(SaveReply, VELKARON_ROWS_SAVE_REPLY)

#define VELKARON_ROWS_EDIT_MESSAGE_ARGS(F) \
    F(1, who, ref, optional)   \
    F(2, id, ref, optional)    \
    F(3, text, text, optional) \
    F(4, group, ref, optional)
VELKARON_RECORD(EditMessageArgs, VELKARON_ROWS_EDIT_MESSAGE_ARGS)

#define VELKARON_ROWS_DELETE_MESSAGE_ARGS(F) \
    F(1, who, ref, optional)   \
    F(2, id, ref, optional)    \
    F(3, group, ref, optional)
VELKARON_RECORD(DeleteMessageArgs, VELKARON_ROWS_DELETE_MESSAGE_ARGS)

#define VELKARON_ROWS_REACT_ARGS(F) \
    F(1, who, ref, optional)   \
    F(2, id, ref, optional)    \
    F(3, text, text, optional) \
    F(4, group, ref, optional)
VELKARON_RECORD(ReactArgs, VELKARON_ROWS_REACT_ARGS)

#define VELKARON_ROWS_MARK_READ_ARGS(F) \
    F(1, who, ref, optional)   \
    F(2, group, ref, optional)
VELKARON_RECORD(MarkReadArgs, VELKARON_ROWS_MARK_READ_ARGS)

#define VELKARON_ROWS_MARK_READ_REPLY(F) \
    F(2, kept, boolean, required)   \
    F(3, marked, boolean, required) \
    F(4, why, text, optional)
VELKARON_RECORD(MarkReadReply, VELKARON_ROWS_MARK_READ_REPLY)

#define VELKARON_ROWS_READ_MARKERS_ARGS(F) \
    F(1, on, boolean, optional)
VELKARON_RECORD(ReadMarkersArgs, VELKARON_ROWS_READ_MARKERS_ARGS)

#define VELKARON_ROWS_READ_MARKERS_REPLY(F) \
    F(2, on, boolean, required)
VELKARON_RECORD(ReadMarkersReply, VELKARON_ROWS_READ_MARKERS_REPLY)

#define VELKARON_ROWS_INVITE_ARGS(F) \
    F(1, address, text, optional)             \
    F(2, name, text, optional)                \
    F(3, hosts_only, boolean, optional)       \
    F(4, no_introductions, boolean, optional) \
    F(5, meant_for, text, optional)
VELKARON_RECORD(InviteArgs, VELKARON_ROWS_INVITE_ARGS)

#define VELKARON_ROWS_INVITE_REPLY(F) \
    F(2, code, text, required)
VELKARON_RECORD(InviteReply, VELKARON_ROWS_INVITE_REPLY)

#define VELKARON_ROWS_ACCEPT_ARGS(F) \
    F(1, code, text, optional)                \
    F(2, name, text, optional)                \
    F(3, via, text, optional)                 \
    F(4, hosts_only, boolean, optional)       \
    F(5, no_introductions, boolean, optional) \
    F(6, for_, ref, optional)
VELKARON_RECORD(AcceptArgs, VELKARON_ROWS_ACCEPT_ARGS)

#define VELKARON_ROWS_ACCEPT_REPLY(F) \
    F(2, name, text, required)               \
    F(3, recovery_of, bytes_n<32>, optional) \
    F(4, again, boolean, optional)
VELKARON_RECORD(AcceptReply, VELKARON_ROWS_ACCEPT_REPLY)

#define VELKARON_ROWS_INVITATIONS_ARGS(F) \
    F(1, after, uint, optional) \
    F(2, limit, uint, optional)
VELKARON_RECORD(InvitationsArgs, VELKARON_ROWS_INVITATIONS_ARGS)

#define VELKARON_ROWS_INVITATIONS_REPLY(F) \
    F(2, invitations, records<Invitation>, required) \
    F(3, more, boolean, required)                    \
    F(4, next, uint, optional)
VELKARON_RECORD(InvitationsReply, VELKARON_ROWS_INVITATIONS_REPLY)

#define VELKARON_ROWS_CANCEL_INVITATION_ARGS(F) \
    F(1, id, ref, optional)
VELKARON_RECORD(CancelInvitationArgs, VELKARON_ROWS_CANCEL_INVITATION_ARGS)

#define VELKARON_ROWS_INTRODUCTIONS_ARGS(F) \
    F(1, after, uint, optional) \
    F(2, limit, uint, optional)
VELKARON_RECORD(IntroductionsArgs, VELKARON_ROWS_INTRODUCTIONS_ARGS)

#define VELKARON_ROWS_INTRODUCTIONS_REPLY(F) \
    F(2, introductions, records<Introduction>, required) \
    F(3, more, boolean, required)                        \
    F(4, next, uint, optional)
VELKARON_RECORD(IntroductionsReply, VELKARON_ROWS_INTRODUCTIONS_REPLY)

#define VELKARON_ROWS_INTRODUCE_ARGS(F) \
    F(1, who, ref, optional)   \
    F(2, to, ref, optional)    \
    F(3, note, text, optional)
VELKARON_RECORD(IntroduceArgs, VELKARON_ROWS_INTRODUCE_ARGS)

#define VELKARON_ROWS_INTRODUCTION_ACCEPT_ARGS(F) \
    F(1, id, ref, optional)
VELKARON_RECORD(IntroductionAcceptArgs, VELKARON_ROWS_INTRODUCTION_ACCEPT_ARGS)

#define VELKARON_ROWS_INTRODUCTION_ACCEPT_REPLY(F) \
    F(2, name, text, optional)               \
    F(3, recovery_of, bytes_n<32>, optional)
VELKARON_RECORD(IntroductionAcceptReply, VELKARON_ROWS_INTRODUCTION_ACCEPT_REPLY)

#define VELKARON_ROWS_INTRODUCTION_DECLINE_ARGS(F) \
    F(1, id, ref, optional)
VELKARON_RECORD(IntroductionDeclineArgs, VELKARON_ROWS_INTRODUCTION_DECLINE_ARGS)

}  // namespace velkaron_interface::table
