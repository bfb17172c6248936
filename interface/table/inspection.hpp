/*
 * Lays out the records for requests 200 to 210, with the nested records first and the argument and
 * reply pairs after them. InspectOnReply hands out a 32-byte token, and requests 202 to 208 take
 * one back as their first argument; the debug tree and the speed test have no such field. Requests
 * 202 to 209 also share a paging shape: after and limit go in, while a required more and an
 * optional next come back. Stored content is shown through one recursive record, InspectValue,
 * which operations, entry headers and node fields all reuse, so a change to its rows reaches many
 * replies.
 */
#pragma once
// Inspection and diagnostics: the views of what the daemon stores, the debug tree and the
// speed test. The records these requests are the first to use, then their argument and reply
// records. The grant's token is a secret wherever it travels.

#include "interface/table/done.hpp"
#include "interface/typed/secrets.hpp"

namespace velkaron_interface::table {

// Numbers belong to one record and carry no meaning across records: after is number 2 in
// InspectArgs, 6 in InspectEntriesArgs and 7 in InspectNodesArgs, so paging code must go by each
// record's own rows. Retired rows stay listed and keep their numbers. InspectEntriesArgs holds 4
// and 5 as the retired offset and count and gives 6 and 7 to after and limit; reusing 4 would give
// one number two meanings. Row macros also ignore the namespace, so a list's name must differ from
// those in every header included alongside this one, or the preprocessor meets two conflicting
// definitions.
#define VELKARON_ROWS_INSPECT_DEVICE(F) \
    F(1, key, bytes_n<32>, required)         \
    F(2, link_x25519, bytes_n<32>, required) \
    F(3, name, text, optional)
// The second argument is a separate identifier and need not be the type's name in capitals:
// StoreShown goes with STORE, InspectEpoch with EPOCH and Weight with WEIGH. Renaming a type
// therefore does not settle what its identifier is, so check both. The types are ordered by use,
// with LinkKey before InspectKey and both InspectKey and EncryptionKey before InspectIdentity,
// because a row can only name a type already declared. InspectReply requires a device but leaves
// identity optional, so a reply can describe this device with no identity present.
VELKARON_NESTED(InspectDevice, INSPECT_DEVICE, "this device", VELKARON_ROWS_INSPECT_DEVICE)

#define VELKARON_ROWS_ENCRYPTION_KEY(F) \
    F(1, entry, bytes_n<32>, required) \
    F(2, len, uint, required)          \
    F(3, x25519, bytes_n<32>, required)
VELKARON_NESTED(EncryptionKey, ENCRYPTION_KEY, "encryption key", VELKARON_ROWS_ENCRYPTION_KEY)

#define VELKARON_ROWS_LINK_KEY(F) \
    F(1, len, uint, required) \
    F(2, x25519, bytes_n<32>, required)
VELKARON_NESTED(LinkKey, LINK_KEY, "link key", VELKARON_ROWS_LINK_KEY)

#define VELKARON_ROWS_INSPECT_KEY(F) \
    F(1, added_in, bytes_n<32>, required)    \
    F(2, key, bytes_n<32>, required)         \
    F(3, link_key, record<LinkKey>, optional) \
    F(4, name, text, optional)               \
    F(5, power, text, required)              \
    F(6, recovery_key, uint, optional)       \
    F(7, this_device, boolean, required)
VELKARON_NESTED(InspectKey, INSPECT_KEY, "key", VELKARON_ROWS_INSPECT_KEY)

#define VELKARON_ROWS_INSPECT_IDENTITY(F) \
    F(1, bytes, uint, required)                           \
    F(2, contested, boolean, required)                    \
    F(3, encryption_key, record<EncryptionKey>, optional) \
    F(4, encryption_keys_held, uint, required)            \
    F(5, entries, uint, required)                         \
    F(6, frozen, boolean, required)                       \
    F(7, heads, list<bytes_n<32>>, required)              \
    F(8, id, bytes_n<32>, required)                       \
    F(9, keys, records<InspectKey>, required)             \
    F(10, recovery_policies, uint, required)              \
    F(11, removed, list<bytes_n<32>>, required)
VELKARON_NESTED(InspectIdentity, INSPECT_IDENTITY, "identity", VELKARON_ROWS_INSPECT_IDENTITY)

#define VELKARON_ROWS_OTHER_LOG(F) \
    F(1, bytes, uint, required)      \
    F(2, entries, uint, required)    \
    F(3, id, bytes_n<32>, required)  \
    F(4, name, text, optional)
VELKARON_NESTED(OtherLog, OTHER_LOG, "other log", VELKARON_ROWS_OTHER_LOG)

#define VELKARON_ROWS_STORE_SHOWN(F) \
    F(1, bytes, uint, required) \
    F(2, objects, uint, required)
VELKARON_NESTED(StoreShown, STORE, "store", VELKARON_ROWS_STORE_SHOWN)

#define VELKARON_ROWS_ATTACHED_LOG(F) \
    F(1, bytes, uint, required)   \
    F(2, entries, uint, required) \
    F(3, id, bytes_n<32>, required)
VELKARON_NESTED(AttachedLog, ATTACHED_LOG, "attached log", VELKARON_ROWS_ATTACHED_LOG)

#define VELKARON_ROWS_SHAPE(F) \
    F(1, here, boolean, optional)  \
    F(2, id, bytes_n<32>, optional) \
    F(3, is, text, required)       \
    F(4, levels, uint, optional)   \
    F(5, size, uint, optional)
VELKARON_NESTED(Shape, SHAPE, "shape", VELKARON_ROWS_SHAPE)

// A value holds its fields, its items and the record its bytes encode: the fields meet the
// value through a list, the inner record through a box.
struct ValueField;
// Only t is required, so a reader has to check each other field for presence before using it; an
// InspectValue carrying nothing but t is well formed. The nesting has three routes: items holds
// further values directly, fields holds ValueField pairs of a numeric k and a value v, and inner
// holds a single value. For example, a value with one field numbered 3 has one ValueField whose k
// is 3 and whose v is another whole InspectValue, which may nest again. Code that walks this must
// recurse through all three. Row 10, also called v, has the type value, not InspectValue.
#define VELKARON_ROWS_INSPECT_VALUE(F) \
    F(1, cut, boolean, optional)                \
    F(2, fields, records<ValueField>, optional) \
    F(3, data, bytes, optional)                 \
    F(4, inner, boxed<InspectValue>, optional)  \
    F(5, items, records<InspectValue>, optional) \
    F(6, len, uint, optional)                   \
    F(7, n, uint, optional)                     \
    F(8, shape, record<Shape>, optional)        \
    F(9, t, text, required)                     \
    F(10, v, value, optional)                   \
    F(11, what, text, optional)                 \
    F(12, withheld, text, optional)
// ValueField is only forward declared at this point, and its own VELKARON_NESTED line completes it
// just below. The two cannot simply be swapped, because ValueField's row 2 names InspectValue as a
// record. Code that needs ValueField's size or members has to come after that completion. The
// forward declaration must keep the same name, the same namespace and the struct keyword's kind of
// type, or fields would refer to a different type that is never completed. InspectOp,
// IdentityEntry and NodeValue embed InspectValue, so they must stay below this line.
VELKARON_NESTED(InspectValue, VALUE, "value", VELKARON_ROWS_INSPECT_VALUE)

#define VELKARON_ROWS_VALUE_FIELD(F) \
    F(1, k, uint, required) \
    F(2, v, record<InspectValue>, required)
VELKARON_NESTED(ValueField, VALUE_FIELD, "value field", VELKARON_ROWS_VALUE_FIELD)

#define VELKARON_ROWS_INSPECT_OP(F) \
    F(1, bytes, uint, required)             \
    F(2, creates, bytes_n<16>, optional)    \
    F(3, index, uint, optional)             \
    F(4, kind, node_kind, optional)         \
    F(5, op, record<InspectValue>, required) \
    F(6, reach, boolean, optional)
VELKARON_NESTED(InspectOp, OP, "op", VELKARON_ROWS_INSPECT_OP)

#define VELKARON_ROWS_IDENTITY_ENTRY(F) \
    F(1, body, uint, required)                   \
    F(2, bytes, uint, required)                  \
    F(3, header, record<InspectValue>, required) \
    F(4, id, bytes_n<32>, required)              \
    F(5, in_effect, boolean, required)           \
    F(6, ops, records<InspectOp>, required)      \
    F(7, parents, list<bytes_n<32>>, required)   \
    F(8, signatures, uint, required)             \
    F(9, signer, bytes_n<32>, required)          \
    F(10, signer_power, text, optional)          \
    F(11, valid, boolean, required)
VELKARON_NESTED(IdentityEntry, IDENTITY_ENTRY, "identity entry", VELKARON_ROWS_IDENTITY_ENTRY)

#define VELKARON_ROWS_INSPECT_SPACE(F) \
    F(1, account, boolean, required)         \
    F(2, bytes, uint, required)              \
    F(3, entries, uint, optional)            \
    F(4, epochs, uint, optional)             \
    F(5, files, boolean, required)           \
    F(6, id, bytes_n<32>, required)          \
    F(7, label, text, optional)              \
    F(8, members, uint, optional)            \
    F(9, my_role, uint, optional)            \
    F(10, nodes, uint, optional)             \
    F(11, opened, boolean, required)         \
    F(12, pending, uint, required)           \
    F(13, profile, node_kind, optional)      \
    F(14, sealed, uint, required)            \
    F(15, successor, bytes_n<32>, optional)  \
    F(16, valid, uint, optional)
VELKARON_NESTED(InspectSpace, INSPECT_SPACE, "space held", VELKARON_ROWS_INSPECT_SPACE)

#define VELKARON_ROWS_STARTED_BY(F) \
    F(1, author, bytes_n<32>, required) \
    F(2, entry, bytes_n<32>, required)  \
    F(3, time, uint, optional)
VELKARON_NESTED(StartedBy, STARTED_BY, "started by", VELKARON_ROWS_STARTED_BY)

#define VELKARON_ROWS_INSPECT_EPOCH(F) \
    F(1, entries, uint, required)  \
    F(2, held, boolean, required)  \
    F(3, id, bytes_n<16>, required) \
    F(4, started_by, record<StartedBy>, optional)
VELKARON_NESTED(InspectEpoch, EPOCH, "epoch", VELKARON_ROWS_INSPECT_EPOCH)

#define VELKARON_ROWS_KIND_COUNT(F) \
    F(1, bytes, uint, required)     \
    F(2, conflicts, uint, required) \
    F(3, deleted, uint, required)   \
    F(4, kind, node_kind, required) \
    F(5, nodes, uint, required)
VELKARON_NESTED(KindCount, KIND_COUNT, "kind count", VELKARON_ROWS_KIND_COUNT)

#define VELKARON_ROWS_SPACE_MEMBER(F) \
    F(1, added_by, bytes_n<32>, optional)   \
    F(2, identity, bytes_n<32>, required)   \
    F(3, left, boolean, required)           \
    F(4, log_held, boolean, required)       \
    F(5, name, text, optional)              \
    F(6, reach_node, bytes_n<16>, required) \
    F(7, role, uint, required)
VELKARON_NESTED(SpaceMember, SPACE_MEMBER, "space member", VELKARON_ROWS_SPACE_MEMBER)

#define VELKARON_ROWS_NODE_VALUE(F) \
    F(1, entry, bytes_n<32>, required) \
    F(2, op, uint, required)           \
    F(3, v, record<InspectValue>, required)
VELKARON_NESTED(NodeValue, NODE_VALUE, "node value", VELKARON_ROWS_NODE_VALUE)

#define VELKARON_ROWS_NODE_FIELD(F) \
    F(1, conflict, boolean, required) \
    F(2, k, uint, required)           \
    F(3, values, records<NodeValue>, required)
VELKARON_NESTED(NodeField, NODE_FIELD, "node field", VELKARON_ROWS_NODE_FIELD)

#define VELKARON_ROWS_REACH_NODE(F) \
    F(1, bytes, uint, required)                \
    F(2, fields, records<NodeField>, required) \
    F(3, id, bytes_n<16>, required)            \
    F(4, identity, bytes_n<32>, optional)
VELKARON_NESTED(ReachNode, REACH_NODE, "reach node", VELKARON_ROWS_REACH_NODE)

#define VELKARON_ROWS_ROOT_SHOWN(F) \
    F(1, children, uint, required) \
    F(2, id, bytes_n<16>, required)
VELKARON_NESTED(RootShown, ROOT, "root", VELKARON_ROWS_ROOT_SHOWN)

#define VELKARON_ROWS_STATS_SHOWN(F) \
    F(1, appended, uint, required) \
    F(2, recomputed, uint, required)
VELKARON_NESTED(StatsShown, STATS, "stats", VELKARON_ROWS_STATS_SHOWN)

// Named only by a retired reply field; every row retired, so it reads as the empty value.
#define VELKARON_ROWS_POLICY_SHOWN(F) \
    F(1, history_shared, boolean, retired) \
    F(2, public_, boolean, retired)        \
    F(3, rotate_after, uint, retired)
VELKARON_NESTED(PolicyShown, POLICY, "policy", VELKARON_ROWS_POLICY_SHOWN)

#define VELKARON_ROWS_WEIGHED_OP(F) \
    F(1, bytes, uint, required)     \
    F(2, kind, node_kind, optional) \
    F(3, op, node_kind, optional)   \
    F(4, reach, boolean, optional)
VELKARON_NESTED(WeighedOp, WEIGHED_OP, "weighed op", VELKARON_ROWS_WEIGHED_OP)

#define VELKARON_ROWS_WEIGHT(F) \
    F(1, aead, uint, required)              \
    F(2, ciphertext, uint, required)        \
    F(3, fields, uint, optional)            \
    F(4, header, uint, required)            \
    F(5, ops, records<WeighedOp>, optional) \
    F(6, sealed, uint, required)            \
    F(7, signature, uint, optional)         \
    F(8, wraps, uint, required)
VELKARON_NESTED(Weight, WEIGH, "weight", VELKARON_ROWS_WEIGHT)

#define VELKARON_ROWS_INSPECT_ENTRY(F) \
    F(1, accepted, boolean, optional)        \
    F(2, author, bytes_n<32>, optional)      \
    F(3, author_ok, boolean, optional)       \
    F(4, bytes, uint, optional)              \
    F(5, entry, bytes_n<32>, optional)       \
    F(6, epoch, bytes_n<16>, optional)       \
    F(7, genesis, boolean, optional)         \
    F(8, open_key, boolean, optional)        \
    F(9, parents, list<bytes_n<32>>, optional) \
    F(10, position, uint, optional)          \
    F(11, sealed_id, bytes_n<32>, optional)  \
    F(12, signer, bytes_n<32>, optional)     \
    F(13, starts_epoch, boolean, optional)   \
    F(14, time, uint, optional)              \
    F(15, unwitnessed, boolean, optional)    \
    F(16, valid, boolean, optional)          \
    F(17, weigh, record<Weight>, required)   \
    F(18, wraps, uint, optional)
VELKARON_NESTED(InspectEntry, INSPECT_ENTRY, "entry", VELKARON_ROWS_INSPECT_ENTRY)

// The retired number 2 and the carried 3 share the name.
#define VELKARON_ROWS_SIGNATURE_SHOWN(F) \
    F(1, key, bytes_n<32>, required)  \
    F(2, signature, uint, retired)    \
    F(3, signature, bytes, required)
VELKARON_NESTED(SignatureShown, SIGNATURE, "signature", VELKARON_ROWS_SIGNATURE_SHOWN)

#define VELKARON_ROWS_NODE_BRIEF(F) \
    F(1, bytes, uint, required)              \
    F(2, children, uint, required)           \
    F(3, created, uint, optional)            \
    F(4, created_in, bytes_n<32>, required)  \
    F(5, creator, bytes_n<32>, required)     \
    F(6, delete_conflict, boolean, required) \
    F(7, deleted, boolean, required)         \
    F(8, fields, list<list<uint>>, required) \
    F(9, id, bytes_n<16>, required)          \
    F(10, kind, node_kind, required)         \
    F(11, name, text, required)              \
    F(12, parent, bytes_n<16>, required)     \
    F(13, position, uint, optional)
VELKARON_NESTED(NodeBrief, NODE_BRIEF, "node", VELKARON_ROWS_NODE_BRIEF)

#define VELKARON_ROWS_NODE_HISTORY(F) \
    F(1, accepted, boolean, required) \
    F(2, author, bytes_n<32>, required) \
    F(3, bytes, uint, required)       \
    F(4, entry, bytes_n<32>, required) \
    F(5, index, uint, required)       \
    F(6, op, uint, optional)          \
    F(7, time, uint, optional)        \
    F(8, valid, boolean, required)
VELKARON_NESTED(NodeHistory, NODE_HISTORY, "node history", VELKARON_ROWS_NODE_HISTORY)

#define VELKARON_ROWS_TREE_ITEM(F) \
    F(1, dirty, boolean, required)   \
    F(2, ino, uint, required)        \
    F(3, kind, text, required)       \
    F(4, local, boolean, required)   \
    F(5, node, bytes_n<6>, optional) \
    F(6, path, text, required)       \
    F(7, size, uint, required)
VELKARON_NESTED(TreeItem, TREE_ITEM, "tree item", VELKARON_ROWS_TREE_ITEM)

#define VELKARON_ROWS_STUCK_ITEM(F) \
    F(1, dirty, text, required)  \
    F(2, kind, text, required)   \
    F(3, opens, uint, required)  \
    F(4, path, text, required)   \
    F(5, staged, boolean, required)
VELKARON_NESTED(StuckItem, STUCK_ITEM, "stuck item", VELKARON_ROWS_STUCK_ITEM)

#define VELKARON_ROWS_UNSHOWN_NODE(F) \
    F(1, name, text, required) \
    F(2, node, bytes_n<6>, required)
VELKARON_NESTED(UnshownNode, UNSHOWN_NODE, "unshown node", VELKARON_ROWS_UNSHOWN_NODE)

// 200 inspect-on, 201 inspect-off.
#define VELKARON_ROWS_INSPECT_ON_ARGS(F) F(1, minutes, uint, optional)
VELKARON_RECORD(InspectOnArgs, VELKARON_ROWS_INSPECT_ON_ARGS)

#define VELKARON_ROWS_INSPECT_ON_REPLY(F) \
    F(2, token, secret_bytes_n<32>, required) \
    F(3, until, uint, required)
VELKARON_RECORD(InspectOnReply, VELKARON_ROWS_INSPECT_ON_REPLY)

VELKARON_RECORD(InspectOffArgs, VELKARON_NO_FIELDS)

#define VELKARON_ROWS_INSPECT_OFF_REPLY(F) F(2, was_on, boolean, required)
VELKARON_RECORD(InspectOffReply, VELKARON_ROWS_INSPECT_OFF_REPLY)

// 202 inspect: the overview.
#define VELKARON_ROWS_INSPECT_ARGS(F) \
    F(1, token, secret_ref, optional) \
    F(2, after, uint, optional)       \
    F(3, limit, uint, optional)
VELKARON_RECORD(InspectArgs, VELKARON_ROWS_INSPECT_ARGS)

#define VELKARON_ROWS_INSPECT_REPLY(F) \
    F(2, device, record<InspectDevice>, required)     \
    F(3, identity, record<InspectIdentity>, optional) \
    F(4, others, records<OtherLog>, required)         \
    F(5, spaces, records<InspectSpace>, required)     \
    F(6, store, record<StoreShown>, required)         \
    F(7, version, text, required)                     \
    F(8, more, boolean, required)                     \
    F(9, next, uint, optional)
VELKARON_RECORD(InspectReply, VELKARON_ROWS_INSPECT_REPLY)

// 203 inspect-identity: the log's own fields without `entry`, only `value` with it.
#define VELKARON_ROWS_INSPECT_IDENTITY_ARGS(F) \
    F(1, token, secret_ref, optional)  \
    F(2, who, ref, optional)           \
    F(3, entry, ref, optional)         \
    F(4, path, list<value>, optional)  \
    F(5, value_bytes, uint, optional)  \
    F(6, items, uint, optional)        \
    F(7, after, uint, optional)        \
    F(8, limit, uint, optional)
VELKARON_RECORD(InspectIdentityArgs, VELKARON_ROWS_INSPECT_IDENTITY_ARGS)

#define VELKARON_ROWS_INSPECT_IDENTITY_REPLY(F) \
    F(2, attached, records<AttachedLog>, optional) \
    F(3, entries, records<IdentityEntry>, optional) \
    F(4, id, bytes_n<32>, optional)                \
    F(5, stalled, list<bytes_n<32>>, optional)     \
    F(6, value, record<InspectValue>, optional)    \
    F(7, more, boolean, required)                  \
    F(8, next, uint, optional)
VELKARON_RECORD(InspectIdentityReply, VELKARON_ROWS_INSPECT_IDENTITY_REPLY)

// 204 inspect-space: what needs the space opened is optional.
#define VELKARON_ROWS_INSPECT_SPACE_ARGS(F) \
    F(1, token, secret_ref, optional) \
    F(2, space, ref, optional)        \
    F(3, value_bytes, uint, optional) \
    F(4, items, uint, optional)       \
    F(5, after, uint, optional)       \
    F(6, limit, uint, optional)
VELKARON_RECORD(InspectSpaceArgs, VELKARON_ROWS_INSPECT_SPACE_ARGS)

#define VELKARON_ROWS_INSPECT_SPACE_REPLY(F) \
    F(2, account, boolean, required)              \
    F(3, bytes, uint, required)                   \
    F(4, conflicts, uint, optional)               \
    F(5, created, uint, optional)                 \
    F(6, creator, bytes_n<32>, optional)          \
    F(7, current_epoch, bytes_n<16>, optional)    \
    F(8, entries, uint, optional)                 \
    F(9, epochs, epochs<InspectEpoch>, optional)  \
    F(10, files, boolean, required)               \
    F(11, heads, list<bytes_n<32>>, optional)     \
    F(12, id, bytes_n<32>, required)              \
    F(13, kinds, records<KindCount>, optional)    \
    F(14, label, text, optional)                  \
    F(15, members, records<SpaceMember>, optional) \
    F(16, my_role, uint, optional)                \
    F(17, nodes, uint, optional)                  \
    F(18, opened, boolean, required)              \
    F(19, owner, bytes_n<32>, optional)           \
    F(20, pending, uint, required)                \
    F(21, policy, record<PolicyShown>, retired)   \
    F(22, profile, node_kind, optional)           \
    F(23, reach, records<ReachNode>, optional)    \
    F(24, rejected, uint, optional)               \
    F(25, root, record<RootShown>, optional)      \
    F(26, sealed, uint, required)                 \
    F(27, stats, record<StatsShown>, optional)    \
    F(28, successor, bytes_n<32>, optional)       \
    F(29, unwitnessed, uint, optional)            \
    F(30, valid, uint, optional)                  \
    F(31, more, boolean, required)                \
    F(32, next, uint, optional)
VELKARON_RECORD(InspectSpaceReply, VELKARON_ROWS_INSPECT_SPACE_REPLY)

// 205 inspect-entries: the window comes from `after` and `limit` alone.
#define VELKARON_ROWS_INSPECT_ENTRIES_ARGS(F) \
    F(1, token, secret_ref, optional) \
    F(2, space, ref, optional)        \
    F(3, view, text, optional)        \
    F(4, offset, uint, retired)       \
    F(5, count, uint, retired)        \
    F(6, after, uint, optional)       \
    F(7, limit, uint, optional)
VELKARON_RECORD(InspectEntriesArgs, VELKARON_ROWS_INSPECT_ENTRIES_ARGS)

#define VELKARON_ROWS_INSPECT_ENTRIES_REPLY(F) \
    F(2, entries, records<InspectEntry>, required) \
    F(3, offset, uint, retired)                    \
    F(4, pending, uint, optional)                  \
    F(5, total, uint, required)                    \
    F(6, more, boolean, required)                  \
    F(7, next, uint, optional)
VELKARON_RECORD(InspectEntriesReply, VELKARON_ROWS_INSPECT_ENTRIES_REPLY)

// 206 inspect-entry: with a `path` only `value` is filled.
#define VELKARON_ROWS_INSPECT_ENTRY_ARGS(F) \
    F(1, token, secret_ref, optional) \
    F(2, space, ref, optional)        \
    F(3, entry, ref, optional)        \
    F(4, sealed_id, ref, optional)    \
    F(5, path, list<value>, optional) \
    F(6, value_bytes, uint, optional) \
    F(7, items, uint, optional)       \
    F(8, after, uint, optional)       \
    F(9, limit, uint, optional)
VELKARON_RECORD(InspectEntryArgs, VELKARON_ROWS_INSPECT_ENTRY_ARGS)

#define VELKARON_ROWS_INSPECT_ENTRY_REPLY(F) \
    F(2, accepted, boolean, optional)                \
    F(3, children, list<bytes_n<32>>, optional)      \
    F(4, entry, bytes_n<32>, optional)               \
    F(5, header, record<InspectValue>, optional)     \
    F(6, ops, records<InspectOp>, optional)          \
    F(7, position, uint, optional)                   \
    F(8, sealed, record<InspectValue>, optional)     \
    F(9, sealed_id, bytes_n<32>, optional)           \
    F(10, signatures, records<SignatureShown>, optional) \
    F(11, valid, boolean, optional)                  \
    F(12, weigh, record<Weight>, optional)           \
    F(13, value, record<InspectValue>, optional)     \
    F(14, more, boolean, required)                   \
    F(15, next, uint, optional)
VELKARON_RECORD(InspectEntryReply, VELKARON_ROWS_INSPECT_ENTRY_REPLY)

// 207 inspect-nodes.
#define VELKARON_ROWS_INSPECT_NODES_ARGS(F) \
    F(1, token, secret_ref, optional) \
    F(2, space, ref, optional)        \
    F(3, kind, node_kind, optional)   \
    F(4, parent, ref, optional)       \
    F(5, offset, uint, retired)       \
    F(6, count, uint, retired)        \
    F(7, after, uint, optional)       \
    F(8, limit, uint, optional)
VELKARON_RECORD(InspectNodesArgs, VELKARON_ROWS_INSPECT_NODES_ARGS)

#define VELKARON_ROWS_INSPECT_NODES_REPLY(F) \
    F(2, nodes, records<NodeBrief>, required) \
    F(3, offset, uint, retired)               \
    F(4, total, uint, required)               \
    F(5, more, boolean, required)             \
    F(6, next, uint, optional)
VELKARON_RECORD(InspectNodesReply, VELKARON_ROWS_INSPECT_NODES_REPLY)

// 208 inspect-node: with a `path` only `value` is filled.
#define VELKARON_ROWS_INSPECT_NODE_ARGS(F) \
    F(1, token, secret_ref, optional) \
    F(2, space, ref, optional)        \
    F(3, node, ref, optional)         \
    F(4, path, list<value>, optional) \
    F(5, value_bytes, uint, optional) \
    F(6, items, uint, optional)       \
    F(7, after, uint, optional)       \
    F(8, limit, uint, optional)
VELKARON_RECORD(InspectNodeArgs, VELKARON_ROWS_INSPECT_NODE_ARGS)

#define VELKARON_ROWS_INSPECT_NODE_REPLY(F) \
    F(2, bytes, uint, optional)                  \
    F(3, children, uint, optional)               \
    F(4, created, uint, optional)                \
    F(5, created_in, bytes_n<32>, optional)      \
    F(6, creator, bytes_n<32>, optional)         \
    F(7, delete_conflict, boolean, optional)     \
    F(8, deleted, boolean, optional)             \
    F(9, fields, list<list<uint>>, optional)     \
    F(10, history, records<NodeHistory>, optional) \
    F(11, id, bytes_n<16>, optional)             \
    F(12, kind, node_kind, optional)             \
    F(13, name, text, optional)                  \
    F(14, parent, bytes_n<16>, optional)         \
    F(15, position, uint, optional)              \
    F(16, special, text, optional)               \
    F(17, values, records<NodeField>, optional)  \
    F(18, value, record<InspectValue>, optional) \
    F(19, more, boolean, required)               \
    F(20, next, uint, optional)
VELKARON_RECORD(InspectNodeReply, VELKARON_ROWS_INSPECT_NODE_REPLY)

// 209 debug-tree: the mounted view's fields may be absent.
#define VELKARON_ROWS_DEBUG_TREE_ARGS(F) \
    F(1, after, uint, optional) \
    F(2, limit, uint, optional)
VELKARON_RECORD(DebugTreeArgs, VELKARON_ROWS_DEBUG_TREE_ARGS)

#define VELKARON_ROWS_DEBUG_TREE_REPLY(F) \
    F(2, deleted, uint, optional)              \
    F(3, epoch, bytes_n<16>, optional)         \
    F(4, heads, bytes_n<16>, required)         \
    F(5, items, records<TreeItem>, required)   \
    F(6, mounted, boolean, required)           \
    F(7, pending, boolean, optional)           \
    F(8, settle, uint, optional)               \
    F(9, state, bytes_n<8>, optional)          \
    F(10, stuck, records<StuckItem>, required) \
    F(11, unshown, records<UnshownNode>, required) \
    F(12, more, boolean, required)             \
    F(13, next, uint, optional)
VELKARON_RECORD(DebugTreeReply, VELKARON_ROWS_DEBUG_TREE_REPLY)

// 210 speedtest.
#define VELKARON_ROWS_SPEEDTEST_ARGS(F) F(1, device, ref, optional)
VELKARON_RECORD(SpeedtestArgs, VELKARON_ROWS_SPEEDTEST_ARGS)

#define VELKARON_ROWS_SPEEDTEST_REPLY(F) \
    F(2, device, text, required)        \
    F(3, ms, uint, required)            \
    F(4, receive, uint, required)       \
    F(5, received_bytes, uint, required) \
    F(6, rtt_median_us, uint, required) \
    F(7, rtt_min_us, uint, required)    \
    F(8, send, uint, required)          \
    F(9, sent_bytes, uint, required)
VELKARON_RECORD(SpeedtestReply, VELKARON_ROWS_SPEEDTEST_REPLY)

}  // namespace velkaron_interface::table
