/*
 * Carries the daemon's status, the setup of an identity, the list of devices and the pairing of
 * new ones. StatusReply gathers most of the nested records into one answer, and also has more and
 * next, matching the after and limit of StatusArgs. Setup takes two steps: SetupBeginReply gives
 * words and a list of numbers to ask, and SetupFinishArgs brings back answers. In pairing,
 * PairShowReply gives a code and addresses, PairTypeArgs has fields for a code and a place, and
 * PairStatusReply reports a state. Setup words, answers and the words for removing or pairing a
 * device are secret_text and not text; keep that type when editing them.
 */
#pragma once
// The daemon, the person's devices, pairing and the program's own answers.
// The records these requests are the first to use, then their argument and reply records.

#include "interface/table/done.hpp"
#include "interface/typed/secrets.hpp"

namespace velkaron_interface::table {

// The counters channels_in, recognized, seen and windows are required, so zero is sent as a value
// and not shown by absence. By contrast available and too_old are optional booleans, where absent
// is a third case beside true and false, while on is required and has just two. A psm of zero and
// no psm are likewise different. The next free number is 13: a row added after too_old takes it,
// and the too_old line then needs a trailing backslash, or the macro ends there and the new row is
// left outside it.
#define VELKARON_ROWS_BLUETOOTH_SHOWN(F) \
    F(1, available, boolean, optional) \
    F(2, channels_in, uint, required)  \
    F(3, error, text, optional)        \
    F(4, mode, text, required)         \
    F(5, on, boolean, required)        \
    F(6, psm, uint, optional)          \
    F(7, radio, text, optional)        \
    F(8, recognized, uint, required)   \
    F(9, seen, uint, required)         \
    F(10, why_not, text, optional)     \
    F(11, windows, uint, required)     \
    F(12, too_old, boolean, optional)
// Declared ahead of StatusReply, which holds one as its required field 2. Other nested records
// form longer chains that fix their order: Holder before Copies, Fetch and Unreadable before
// Device, OnlyHere before OldVersions, Sparing before Redial, Network before Router. Like-named
// fields don't share numbers between a request and its reply: ConditionsArgs has plugged_in as 1
// and metered as 2, while ConditionsReply has metered as 3 and plugged_in as 4. PairShowArgs keeps
// its retired admin row, so number 1 stays taken and device remains 2; giving 1 to a new field
// would clash with the row still listed.
VELKARON_NESTED(BluetoothShown, BLUETOOTH_SHOWN, "bluetooth", VELKARON_ROWS_BLUETOOTH_SHOWN)

#define VELKARON_ROWS_CONDITIONS_SHOWN(F) \
    F(1, helps, boolean, required)      \
    F(2, metered, boolean, required)    \
    F(3, plugged_in, boolean, optional)
VELKARON_NESTED(ConditionsShown, CONDITIONS_SHOWN, "conditions", VELKARON_ROWS_CONDITIONS_SHOWN)

#define VELKARON_ROWS_HOLDER(F) \
    F(1, checking, boolean, required) \
    F(2, counted, boolean, required)  \
    F(3, key, bytes_n<8>, required)   \
    F(4, last_check, uint, optional)  \
    F(5, last_fail, uint, optional)   \
    F(6, last_pass, uint, optional)   \
    F(7, missed, uint, required)      \
    F(8, name, text, required)        \
    F(9, online, boolean, required)   \
    F(10, reason, text, optional)     \
    F(11, state, text, required)      \
    F(12, this_, boolean, required)
VELKARON_NESTED(Holder, HOLDER, "holder", VELKARON_ROWS_HOLDER)

#define VELKARON_ROWS_COPIES(F) \
    F(1, blobs, uint, required)              \
    F(2, count, uint, required)              \
    F(3, eligible, uint, required)           \
    F(4, holders, records<Holder>, required) \
    F(5, interval_ms, uint, required)        \
    F(6, now, uint, required)                \
    F(7, older_than_ms, uint, required)
VELKARON_NESTED(Copies, COPIES, "copies", VELKARON_ROWS_COPIES)

#define VELKARON_ROWS_FETCH(F) \
    F(1, latency_ms, uint, required) \
    F(2, rate, uint, required)       \
    F(3, received, uint, required)   \
    F(4, replies, uint, required)
VELKARON_NESTED(Fetch, FETCH, "fetch", VELKARON_ROWS_FETCH)

#define VELKARON_ROWS_UNREADABLE(F) \
    F(1, reason, text, required)     \
    F(2, retry_in_s, uint, required) \
    F(3, says, text, required)       \
    F(4, since, uint, required)      \
    F(5, theirs, boolean, required)  \
    F(6, version, text, optional)
VELKARON_NESTED(Unreadable, UNREADABLE, "unreadable", VELKARON_ROWS_UNREADABLE)

#define VELKARON_ROWS_DEVICE(F) \
    F(1, addr, text, optional)                      \
    F(2, carrier, text, optional)                   \
    F(3, fetch, record<Fetch>, optional)            \
    F(4, key, bytes_n<8>, required)                 \
    F(5, name, text, required)                      \
    F(6, online, boolean, required)                 \
    F(7, power, text, required)                     \
    F(8, this_, boolean, required)                  \
    F(9, through, text, optional)                   \
    F(10, unreadable, record<Unreadable>, optional) \
    F(11, dials, uint, optional)                    \
    F(12, redial_s, uint, optional)                 \
    F(13, old_software, boolean, optional)
VELKARON_NESTED(Device, DEVICE, "device", VELKARON_ROWS_DEVICE)

#define VELKARON_ROWS_INSPECTION(F) \
    F(1, on, boolean, required) \
    F(2, until, uint, optional)
VELKARON_NESTED(Inspection, INSPECTION, "inspection", VELKARON_ROWS_INSPECTION)

#define VELKARON_ROWS_NETWORK(F) \
    F(1, answered, boolean, optional) \
    F(2, ask, boolean, required)      \
    F(3, known, boolean, required)    \
    F(4, mine, boolean, required)     \
    F(5, name, text, optional)        \
    F(6, router, text, optional)      \
    F(7, routers, boolean, required)
VELKARON_NESTED(Network, NETWORK, "network", VELKARON_ROWS_NETWORK)

#define VELKARON_ROWS_ONLY_HERE(F) \
    F(1, bytes, uint, required) \
    F(2, files, uint, required)
VELKARON_NESTED(OnlyHere, ONLY_HERE, "only here", VELKARON_ROWS_ONLY_HERE)

#define VELKARON_ROWS_OLD_VERSIONS(F) \
    F(1, at, uint, optional)                    \
    F(2, bytes, uint, optional)                 \
    F(3, keep, text, required)                  \
    F(4, only_here, record<OnlyHere>, optional) \
    F(5, unchecked, boolean, optional)
VELKARON_NESTED(OldVersions, OLD_VERSIONS, "old versions", VELKARON_ROWS_OLD_VERSIONS)

#define VELKARON_ROWS_PAIRING(F) \
    F(1, admin, text, optional) \
    F(2, code, text, optional)  \
    F(3, error, text, optional) \
    F(4, state, text, required) \
    F(5, power, text, optional)
VELKARON_NESTED(Pairing, PAIRING, "pairing", VELKARON_ROWS_PAIRING)

#define VELKARON_ROWS_PROGRESS_SHOWN(F) \
    F(1, bytes_fetched, uint, required) \
    F(2, bytes_pending, uint, required) \
    F(3, bytes_wanted, uint, required)  \
    F(4, files_pending, uint, required) \
    F(5, last_error, text, optional)    \
    F(6, rate, uint, required)
VELKARON_NESTED(ProgressShown, PROGRESS_SHOWN, "progress", VELKARON_ROWS_PROGRESS_SHOWN)

#define VELKARON_ROWS_SPARING(F) \
    F(1, next_s, uint, required) \
    F(2, wait_s, uint, required)
VELKARON_NESTED(Sparing, SPARING, "sparing", VELKARON_ROWS_SPARING)

#define VELKARON_ROWS_REDIAL(F) \
    F(1, alone, boolean, required)           \
    F(2, helps, boolean, required)           \
    F(3, sparing, record<Sparing>, optional)
VELKARON_NESTED(Redial, REDIAL, "redial", VELKARON_ROWS_REDIAL)

#define VELKARON_ROWS_ROUTER(F) \
    F(1, error, text, optional)              \
    F(2, everywhere, boolean, required)      \
    F(3, external, text, optional)           \
    F(4, named, list<text>, required)        \
    F(5, network, record<Network>, required) \
    F(6, on, boolean, required)              \
    F(7, protocol, text, optional)           \
    F(8, seconds_left, uint, optional)       \
    F(9, this_device, boolean, required)
VELKARON_NESTED(Router, ROUTER, "router", VELKARON_ROWS_ROUTER)

#define VELKARON_ROWS_SPACE_SHOWN(F) \
    F(1, entries, uint, required)   \
    F(2, id, bytes_n<8>, required)  \
    F(3, kind, text, required)      \
    F(4, set_aside, uint, required) \
    F(5, valid, uint, required)
VELKARON_NESTED(SpaceShown, SPACE_SHOWN, "space", VELKARON_ROWS_SPACE_SHOWN)

#define VELKARON_ROWS_DATA_HELD(F) \
    F(1, bytes, uint, required)         \
    F(2, identity, boolean, required)   \
    F(3, local, uint, required)         \
    F(4, local_bytes, uint, required)   \
    F(5, objects, uint, required)       \
    F(6, other, boolean, required)      \
    F(7, spaces, uint, required)        \
    F(8, unsaved, uint, required)       \
    F(9, unsaved_bytes, uint, required)
VELKARON_NESTED(DataHeld, DATA_HELD, "data held", VELKARON_ROWS_DATA_HELD)

VELKARON_RECORD(HelloArgs, VELKARON_NO_FIELDS)

VELKARON_RECORD(StopArgs, VELKARON_NO_FIELDS)

VELKARON_RECORD(ReloadArgs, VELKARON_NO_FIELDS)

VELKARON_RECORD(SetupBeginArgs, VELKARON_NO_FIELDS)

VELKARON_RECORD(PairStatusArgs, VELKARON_NO_FIELDS)

#define VELKARON_ROWS_HELLO_REPLY(F) \
    F(2, api, uint, required)     \
    F(3, version, text, required)
VELKARON_RECORD(HelloReply, VELKARON_ROWS_HELLO_REPLY)

#define VELKARON_ROWS_STATUS_ARGS(F) \
    F(1, after, uint, optional) \
    F(2, limit, uint, optional)
VELKARON_RECORD(StatusArgs, VELKARON_ROWS_STATUS_ARGS)

#define VELKARON_ROWS_STATUS_REPLY(F) \
    F(2, bluetooth, record<BluetoothShown>, required)   \
    F(3, carrying_calls, uint, required)                \
    F(4, conditions, record<ConditionsShown>, required) \
    F(5, conflicts, uint, required)                     \
    F(6, copies, record<Copies>, optional)              \
    F(7, devices, records<Device>, required)            \
    F(8, files_ready, boolean, required)                \
    F(9, home, text, required)                          \
    F(10, hosts, uint, optional)                        \
    F(11, identity, bytes_n<8>, optional)               \
    F(12, identity_id, bytes_n<32>, optional)           \
    F(13, inspection, record<Inspection>, required)     \
    F(14, left_behind, list<text>, required)            \
    F(15, listen, text, required)                       \
    F(16, mount, text, optional)                        \
    F(17, mount_unavailable, text, optional)            \
    F(18, mounted, text, optional)                      \
    F(19, moved_from, uint, optional)                   \
    F(20, name, text, required)                         \
    F(21, network, record<Network>, required)           \
    F(22, not_saved, uint, required)                    \
    F(23, not_saved_undone, uint, required)             \
    F(24, old, record<OldVersions>, required)           \
    F(25, pairing, record<Pairing>, optional)           \
    F(26, peers, list<text>, required)                  \
    F(27, pending_changes, boolean, required)           \
    F(28, progress, record<ProgressShown>, required)    \
    F(29, read_markers, boolean, required)              \
    F(30, removed, boolean, required)                   \
    F(31, retention, text, required)                    \
    F(32, router, record<Router>, required)             \
    F(33, spaces, records<SpaceShown>, required)        \
    F(34, uptime_s, uint, required)                     \
    F(35, more, boolean, required)                      \
    F(36, next, uint, optional)                         \
    F(37, redial, record<Redial>, required)             \
    F(38, always_on, list<text>, required)
VELKARON_RECORD(StatusReply, VELKARON_ROWS_STATUS_REPLY)

#define VELKARON_ROWS_WATCH_ARGS(F) \
    F(1, window, boolean, optional)
VELKARON_RECORD(WatchArgs, VELKARON_ROWS_WATCH_ARGS)

#define VELKARON_ROWS_CONDITIONS_ARGS(F) \
    F(1, plugged_in, boolean, optional) \
    F(2, metered, boolean, optional)
VELKARON_RECORD(ConditionsArgs, VELKARON_ROWS_CONDITIONS_ARGS)

#define VELKARON_ROWS_CONDITIONS_REPLY(F) \
    F(2, helps, boolean, required)      \
    F(3, metered, boolean, required)    \
    F(4, plugged_in, boolean, optional)
VELKARON_RECORD(ConditionsReply, VELKARON_ROWS_CONDITIONS_REPLY)

#define VELKARON_ROWS_NETWORK_CHANGED_ARGS(F) \
    F(1, why, text, optional)
VELKARON_RECORD(NetworkChangedArgs, VELKARON_ROWS_NETWORK_CHANGED_ARGS)

#define VELKARON_ROWS_CHECKING(F) \
    F(2, checking, uint, required)
VELKARON_RECORD(Checking, VELKARON_ROWS_CHECKING)

#define VELKARON_ROWS_SETUP_BEGIN_REPLY(F) \
    F(2, ask, list<uint>, required)   \
    F(3, words, list<secret_text>, required)
VELKARON_RECORD(SetupBeginReply, VELKARON_ROWS_SETUP_BEGIN_REPLY)

#define VELKARON_ROWS_SETUP_FINISH_ARGS(F) \
    F(1, name, text, optional)          \
    F(2, answers, list<secret_text>, optional) \
    F(3, device, text, optional)
VELKARON_RECORD(SetupFinishArgs, VELKARON_ROWS_SETUP_FINISH_ARGS)

#define VELKARON_ROWS_SETUP_FINISH_REPLY(F) \
    F(2, device, text, required) \
    F(3, name, text, required)
VELKARON_RECORD(SetupFinishReply, VELKARON_ROWS_SETUP_FINISH_REPLY)

#define VELKARON_ROWS_ME_ARGS(F) \
    F(1, name, text, optional)
VELKARON_RECORD(MeArgs, VELKARON_ROWS_ME_ARGS)

#define VELKARON_ROWS_ME_REPLY(F) \
    F(2, name, text, required)   \
    F(3, set, boolean, required)
VELKARON_RECORD(MeReply, VELKARON_ROWS_ME_REPLY)

#define VELKARON_ROWS_DEVICES_ARGS(F) \
    F(1, after, uint, optional) \
    F(2, limit, uint, optional)
VELKARON_RECORD(DevicesArgs, VELKARON_ROWS_DEVICES_ARGS)

#define VELKARON_ROWS_DEVICES_REPLY(F) \
    F(2, devices, records<Device>, required) \
    F(3, more, boolean, required)            \
    F(4, next, uint, optional)
VELKARON_RECORD(DevicesReply, VELKARON_ROWS_DEVICES_REPLY)

#define VELKARON_ROWS_DEVICE_RENAME_ARGS(F) \
    F(1, device, ref, optional) \
    F(2, name, text, optional)
VELKARON_RECORD(DeviceRenameArgs, VELKARON_ROWS_DEVICE_RENAME_ARGS)

#define VELKARON_ROWS_DEVICE_RENAME_REPLY(F) \
    F(2, key, bytes_n<8>, required) \
    F(3, name, text, required)
VELKARON_RECORD(DeviceRenameReply, VELKARON_ROWS_DEVICE_RENAME_REPLY)

#define VELKARON_ROWS_REMOVE_DEVICE_ARGS(F) \
    F(1, who, ref, optional)      \
    F(2, lost, boolean, optional) \
    F(3, words, secret_text, optional)
VELKARON_RECORD(RemoveDeviceArgs, VELKARON_ROWS_REMOVE_DEVICE_ARGS)

#define VELKARON_ROWS_REMOVE_DEVICE_REPLY(F) \
    F(2, dropped, uint, required) \
    F(3, name, text, required)
VELKARON_RECORD(RemoveDeviceReply, VELKARON_ROWS_REMOVE_DEVICE_REPLY)

#define VELKARON_ROWS_PAIR_SHOW_ARGS(F) \
    F(1, admin, boolean, retired) \
    F(2, device, text, optional)
VELKARON_RECORD(PairShowArgs, VELKARON_ROWS_PAIR_SHOW_ARGS)

#define VELKARON_ROWS_PAIR_SHOW_REPLY(F) \
    F(2, addrs, list<text>, required) \
    F(3, code, text, required)
VELKARON_RECORD(PairShowReply, VELKARON_ROWS_PAIR_SHOW_REPLY)

#define VELKARON_ROWS_PAIR_STATUS_REPLY(F) \
    F(2, admin, text, optional)    \
    F(3, code, text, optional)     \
    F(4, error, text, optional)    \
    F(5, files, boolean, optional) \
    F(6, state, text, required)    \
    F(7, power, text, optional)
VELKARON_RECORD(PairStatusReply, VELKARON_ROWS_PAIR_STATUS_REPLY)

#define VELKARON_ROWS_PAIR_TYPE_ARGS(F) \
    F(1, code, text, optional)     \
    F(2, at, text, optional)       \
    F(3, admin, boolean, optional) \
    F(4, words, secret_text, optional)    \
    F(5, device, text, optional)
VELKARON_RECORD(PairTypeArgs, VELKARON_ROWS_PAIR_TYPE_ARGS)

#define VELKARON_ROWS_PAIR_TYPE_REPLY(F) \
    F(2, name, text, required)
VELKARON_RECORD(PairTypeReply, VELKARON_ROWS_PAIR_TYPE_REPLY)

#define VELKARON_ROWS_STORE_REPLY(F) \
    F(2, holds, record<DataHeld>, required) \
    F(3, refusal, text, optional)           \
    F(4, store, text, required)             \
    F(5, written_by, text, optional)
VELKARON_RECORD(StoreReply, VELKARON_ROWS_STORE_REPLY)

}  // namespace velkaron_interface::table
