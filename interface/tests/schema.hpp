/*
 * Declares record types and message tables from field lists written as macros. Each list takes a
 * macro F and applies it to rows of number, name, type and presence, and a VELKARON_ macro then
 * turns the list into a type. Nested records come first, because replies name them in record<> and
 * records<>, and the request, program and event tables come last, because their rows name the
 * argument, reply and event records. The reply lists here start at 2, while argument and nested
 * lists start at 1. The retired request 165 takes its two records from VELKARON_TABLE instead of
 * VELKARON_RECORD.
 */
#pragma once
// A small control schema for the codec's tests: nested records, paged replies of every cut,
// a boxed value, an epoch list, a 16-field record, retired rows, a stream request, a retired
// request and a request with a reference argument.

#include "interface/typed/ask.hpp"
#include "interface/typed/record.hpp"

namespace velkaron_interface::test_schema {



// A row reads number, name, type, presence. The number is the field's key in an encoded message,
// so renumbering a row changes the bytes, while gaps are allowed: TEST_HELLO_REPLY goes from 4 to
// 9. Reading fails when a required field is absent; an optional one may be left out, as `seen` may
// be here. A retired row keeps its number occupied and still names the type it had, as `public_`
// does in TEST_SPACE. Each row but the last ends in a backslash, so a row added at the end needs
// one on the row before it.
#define TEST_DEVICE(F)                  \
    F(1, id, bytes_n<8>, required)      \
    F(2, name, text, required)          \
    F(3, seen, uint, optional)          \
    F(4, online, boolean, required)
// The arguments are the type, an upper-case name, the label and the field list. The label is
// separate from the type's name and may hold a space, as "value field" and "deleted file" do.
// Device has to be declared above TEST_STATUS_REPLY's record, whose `devices` field is
// records<Device>. A record that holds its own type goes through boxed<>, as `inner` does in
// InspectValue, since a C++ class cannot contain itself by value.
VELKARON_NESTED(Device, DEVICE, "device", TEST_DEVICE)

#define TEST_SPACE(F)                   \
    F(1, id, bytes_n<32>, required)     \
    F(2, kinds, list<uint>, required)   \
    F(3, public_, boolean, retired)     \
    F(4, held, uint, required)
VELKARON_NESTED(SpaceShown, SPACE_SHOWN, "space", TEST_SPACE)

#define TEST_FETCH(F)                   \
    F(1, from, text, required)          \
    F(2, size, uint, optional)
VELKARON_NESTED(Fetch, FETCH, "fetch", TEST_FETCH)

#define TEST_VALUE_FIELD(F)             \
    F(1, name, text, required)          \
    F(2, value, value, required)
VELKARON_NESTED(ValueField, VALUE_FIELD, "value field", TEST_VALUE_FIELD)

#define TEST_VALUE(F)                         \
    F(1, kind, node_kind, required)           \
    F(2, value, value, optional)              \
    F(3, fields, records<ValueField>, optional) \
    F(4, inner, boxed<InspectValue>, optional)
VELKARON_NESTED(InspectValue, INSPECT_VALUE, "value", TEST_VALUE)

#define TEST_EPOCH(F)                   \
    F(1, entries, uint, required)       \
    F(2, started_by, text, optional)
VELKARON_NESTED(InspectEpoch, INSPECT_EPOCH, "epoch", TEST_EPOCH)

#define TEST_POLICY(F) F(1, rule, text, required)
VELKARON_SHAPE(Policy, POLICY, "policy", TEST_POLICY)

#define TEST_MESSAGE(F)                 \
    F(1, id, bytes_n<16>, required)     \
    F(2, body, text, required)
VELKARON_NESTED(Message, MESSAGE, "message", TEST_MESSAGE)

#define TEST_DELETED_FILE(F)            \
    F(1, id, bytes_n<16>, required)     \
    F(2, path, text, required)          \
    F(3, data, bytes, required)
VELKARON_NESTED(DeletedFile, DELETED_FILE, "deleted file", TEST_DELETED_FILE)

#define TEST_NODE(F)                         \
    F(1, id, bytes_n<16>, required)          \
    F(2, fields, list<list<uint>>, required)
VELKARON_NESTED(Node, NODE, "node", TEST_NODE)

// Sixteen fields: a head of two bytes.
#define TEST_WIDE(F)                                                                        \
    F(1, f1, uint, required) F(2, f2, uint, required) F(3, f3, uint, required)              \
    F(4, f4, uint, required) F(5, f5, uint, required) F(6, f6, uint, required)              \
    F(7, f7, uint, required) F(8, f8, uint, required) F(9, f9, uint, required)              \
    F(10, f10, uint, required) F(11, f11, uint, required) F(12, f12, uint, required)        \
    F(13, f13, uint, required) F(14, f14, uint, required) F(15, f15, uint, required)        \
    F(16, f16, text, optional)
VELKARON_NESTED(Wide, WIDE, "wide", TEST_WIDE)

#define TEST_NO_FIELDS(F)
VELKARON_RECORD(NoArgs, TEST_NO_FIELDS)
VELKARON_RECORD(Done, TEST_NO_FIELDS)
VELKARON_RECORD(HelloArgs, TEST_NO_FIELDS)
VELKARON_RECORD(WatchArgs, TEST_NO_FIELDS)
VELKARON_RECORD(InspectArgs, TEST_NO_FIELDS)

#define TEST_HELLO_REPLY(F)             \
    F(2, api, uint, required)           \
    F(3, version, text, required)       \
    F(4, alpha, uint, optional)         \
    F(9, zeta, uint, optional)
VELKARON_RECORD(HelloReply, TEST_HELLO_REPLY)

#define TEST_STATUS_ARGS(F)             \
    F(1, after, uint, optional)         \
    F(2, limit, uint, optional)
VELKARON_RECORD(StatusArgs, TEST_STATUS_ARGS)
VELKARON_RECORD(DeletedArgs, TEST_STATUS_ARGS)

#define TEST_STATUS_REPLY(F)                  \
    F(2, name, text, required)                \
    F(3, uptime_s, uint, required)            \
    F(4, devices, records<Device>, required)  \
    F(5, peers, list<text>, required)         \
    F(6, fetch, record<Fetch>, optional)      \
    F(7, spaces, records<SpaceShown>, required) \
    F(8, more, boolean, required)             \
    F(9, next, uint, optional)                \
    F(10, wide, record<Wide>, optional)
VELKARON_RECORD(StatusReply, TEST_STATUS_REPLY)

#define TEST_CONTACT_ARGS(F)            \
    F(1, who, ref, required)            \
    F(2, loud, boolean, optional)       \
    F(3, note, text, optional)
VELKARON_RECORD(ContactArgs, TEST_CONTACT_ARGS)

// A retired row may share its name with a carried one.
#define TEST_GROUP_ADD_ARGS(F)          \
    F(1, group, ref, optional)          \
    F(2, people, list<ref>, optional)   \
    F(3, history, boolean, retired)     \
    F(4, path, list<value>, optional)   \
    F(5, moves, list<bytes>, optional)  \
    F(6, group, text, retired)
VELKARON_RECORD(GroupAddArgs, TEST_GROUP_ADD_ARGS)

#define TEST_MESSAGES_ARGS(F)           \
    F(1, before, ref, optional)         \
    F(2, limit, uint, optional)
VELKARON_RECORD(MessagesArgs, TEST_MESSAGES_ARGS)

#define TEST_MESSAGES_REPLY(F)                 \
    F(2, messages, records<Message>, required) \
    F(3, more, boolean, required)              \
    F(4, next, bytes_n<16>, optional)          \
    F(5, seen, list<text>, required)
VELKARON_RECORD(MessagesReply, TEST_MESSAGES_REPLY)

#define TEST_WINDOW_ARGS(F)             \
    F(1, after, uint, optional)         \
    F(2, limit, uint, optional)
VELKARON_RECORD(WindowArgs, TEST_WINDOW_ARGS)

#define TEST_NODES_REPLY(F)             \
    F(2, nodes, records<Node>, required) \
    F(3, offset, uint, retired)         \
    F(4, more, boolean, required)       \
    F(5, next, uint, optional)
VELKARON_RECORD(NodesReply, TEST_NODES_REPLY)

#define TEST_INSPECT_REPLY(F)                    \
    F(2, value, record<InspectValue>, optional)  \
    F(3, epochs, epochs<InspectEpoch>, required) \
    F(4, policy, record<Policy>, retired)        \
    F(5, heads, list<bytes_n<32>>, required)
VELKARON_RECORD(InspectReply, TEST_INSPECT_REPLY)

#define TEST_DELETED_REPLY(F)                   \
    F(2, files, records<DeletedFile>, required) \
    F(3, more, boolean, required)               \
    F(4, next, uint, optional)
VELKARON_RECORD(DeletedReply, TEST_DELETED_REPLY)

#define TEST_KEEP_ARGS(F)               \
    F(1, id, text, optional)            \
    F(2, keep, boolean, optional)
VELKARON_TABLE(KeepArgs, TEST_KEEP_ARGS)
#define TEST_KEEP_REPLY(F)              \
    F(2, answered, uint, required)      \
    F(3, kept, boolean, required)
VELKARON_TABLE(KeepReply, TEST_KEEP_REPLY)

#define TEST_STORE_REPLY(F)             \
    F(2, holds, record<Fetch>, optional) \
    F(3, refusal, text, optional)       \
    F(4, store, text, optional)         \
    F(5, written_by, text, optional)
VELKARON_RECORD(StoreReply, TEST_STORE_REPLY)

#define TEST_CHANGED(F) F(1, seq, uint, required)
VELKARON_RECORD(Changed, TEST_CHANGED)

#define TEST_REQUESTS(R)                                                                    \
    R(1, "hello", HELLO, none, HelloArgs, HelloReply)                                       \
    R(2, "status", STATUS, paged, StatusArgs, StatusReply)                                  \
    R(3, "watch", WATCH, stream, WatchArgs, Done)                                           \
    R(30, "contact", CONTACT, none, ContactArgs, Done)                                      \
    R(34, "messages", MESSAGES, keyed("messages"), MessagesArgs, MessagesReply)             \
    R(72, "group-add", GROUP_ADD, none, GroupAddArgs, Done)                                 \
    R(165, "recover-keep-succession", RECOVER_KEEP_SUCCESSION, retired, KeepArgs, KeepReply) \
    R(204, "inspect", INSPECT, none, InspectArgs, InspectReply)                             \
    R(207, "inspect-nodes", INSPECT_NODES, paged, WindowArgs, NodesReply)                   \
    R(227, "deleted", DELETED, paged, DeletedArgs, DeletedReply)
VELKARON_REQUEST_TABLE(REQUESTS, TEST_REQUESTS)
VELKARON_REQUEST_ASKS(TEST_REQUESTS)

#define TEST_PROGRAM(R)                                         \
    R(1, "--store", PROGRAM_STORE, none, NoArgs, StoreReply)    \
    R(2, "--clear", PROGRAM_CLEAR, none, NoArgs, Done)
VELKARON_REQUEST_TABLE(PROGRAM, TEST_PROGRAM)

#define TEST_EVENTS(S) S(1, "changed", EVENT_CHANGED, Changed)
VELKARON_STREAM_TABLE(EVENTS, TEST_EVENTS)

}  // namespace velkaron_interface::test_schema
