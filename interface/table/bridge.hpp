/*
 * Defines two message tables, one for each direction, and the records their messages carry. An S
 * row ties a message number to its quoted name, its constant and its record, and BridgeAsks and
 * BridgeSays are built from those same rows, so a record left out of both tables is no message.
 * Asks are numbered 33 to 41 and says 1 to 10, so no number occurs in both. Connect, channel and
 * connect-failed each carry a uint id, while listen, advertise and scan have failure messages
 * holding only a text. The five aliases of BridgeEmpty are one C++ type, so only the message kind
 * tells listen from scan.
 */
#pragma once
// The messages of a Bluetooth bridge, a companion program that would lend the daemon a
// radio: what the daemon asks of it and what it says back. Nothing in the daemon sends or
// answers them yet; they are defined so a bridge built later speaks them as they stand.

#include "interface/table/done.hpp"
#include "interface/typed/stream.hpp"

namespace velkaron_interface::table {

// The messages without fields share one record.
VELKARON_RECORD(BridgeEmpty, VELKARON_NO_FIELDS)
using BridgeListen = BridgeEmpty;
using BridgeUnlisten = BridgeEmpty;
using BridgeUnadvertise = BridgeEmpty;
using BridgeScan = BridgeEmpty;
using BridgeUnscan = BridgeEmpty;

// Field numbers count within one record, so a field means nothing until the message number has
// picked the record. Message 33 picks BridgeAccepted, where field 1 is this version; message 41
// picks BridgeConnect, where field 1 is a six-byte addr. The same care applies to addr and random,
// which go together in three records: addr is 1 in each, but random is 4 in BridgeConnect, 2 in
// BridgeIncoming and 3 in BridgeSeen. With a single row the macro fits on one line; a second row
// would need a backslash at the end of this one.
#define VELKARON_ROWS_BRIDGE_ACCEPTED(F) F(1, version, uint, required)
// BridgeControl has the same single row, but from a macro of its own, so a field added to one
// leaves the other alone; they also travel in opposite directions. BridgeRefused repeats the
// version as field 1 and adds a required why as field 2. The three failure records for listen,
// advertise and scan do it the other way and share VELKARON_ROWS_BRIDGE_WHY: a row added there
// changes all three, and one that needs an extra field must get its own macro. The S rows further
// down name these records, so a rename here has to be made there too.
VELKARON_RECORD(BridgeAccepted, VELKARON_ROWS_BRIDGE_ACCEPTED)

#define VELKARON_ROWS_BRIDGE_REFUSED(F) \
    F(1, version, uint, required) \
    F(2, why, text, required)
VELKARON_RECORD(BridgeRefused, VELKARON_ROWS_BRIDGE_REFUSED)

#define VELKARON_ROWS_BRIDGE_ADVERTISE(F) F(1, data, bytes, required)
VELKARON_RECORD(BridgeAdvertise, VELKARON_ROWS_BRIDGE_ADVERTISE)

#define VELKARON_ROWS_BRIDGE_CONNECT(F) \
    F(1, addr, bytes_n<6>, required) \
    F(2, id, uint, required)         \
    F(3, psm, uint, required)        \
    F(4, random, boolean, required)
VELKARON_RECORD(BridgeConnect, VELKARON_ROWS_BRIDGE_CONNECT)

#define VELKARON_ROWS_BRIDGE_CONTROL(F) F(1, version, uint, required)
VELKARON_RECORD(BridgeControl, VELKARON_ROWS_BRIDGE_CONTROL)

#define VELKARON_ROWS_BRIDGE_CHANNEL(F) F(1, id, uint, required)
VELKARON_RECORD(BridgeChannel, VELKARON_ROWS_BRIDGE_CHANNEL)

#define VELKARON_ROWS_BRIDGE_INCOMING(F) \
    F(1, addr, bytes_n<6>, required) \
    F(2, random, boolean, required)
VELKARON_RECORD(BridgeIncoming, VELKARON_ROWS_BRIDGE_INCOMING)

#define VELKARON_ROWS_BRIDGE_STATE(F) \
    F(1, extended, boolean, required) \
    F(2, why_not, text, optional)
VELKARON_RECORD(BridgeState, VELKARON_ROWS_BRIDGE_STATE)

#define VELKARON_ROWS_BRIDGE_LISTENING(F) F(1, psm, uint, required)
VELKARON_RECORD(BridgeListening, VELKARON_ROWS_BRIDGE_LISTENING)

#define VELKARON_ROWS_BRIDGE_WHY(F) F(1, why, text, required)
VELKARON_RECORD(BridgeListenFailed, VELKARON_ROWS_BRIDGE_WHY)
VELKARON_RECORD(BridgeAdvertiseFailed, VELKARON_ROWS_BRIDGE_WHY)
VELKARON_RECORD(BridgeScanFailed, VELKARON_ROWS_BRIDGE_WHY)

#define VELKARON_ROWS_BRIDGE_SEEN(F) \
    F(1, addr, bytes_n<6>, required) \
    F(2, data, bytes, required)      \
    F(3, random, boolean, required)
VELKARON_RECORD(BridgeSeen, VELKARON_ROWS_BRIDGE_SEEN)

#define VELKARON_ROWS_BRIDGE_CONNECT_FAILED(F) \
    F(1, id, uint, required) \
    F(2, why, text, required)
VELKARON_RECORD(BridgeConnectFailed, VELKARON_ROWS_BRIDGE_CONNECT_FAILED)

#define VELKARON_BRIDGE_ASKS(S)                                   \
    S(33, "accepted", BRIDGE_ACCEPTED, BridgeAccepted)            \
    S(34, "refused", BRIDGE_REFUSED, BridgeRefused)               \
    S(35, "listen", BRIDGE_LISTEN, BridgeListen)                  \
    S(36, "unlisten", BRIDGE_UNLISTEN, BridgeUnlisten)            \
    S(37, "advertise", BRIDGE_ADVERTISE, BridgeAdvertise)         \
    S(38, "unadvertise", BRIDGE_UNADVERTISE, BridgeUnadvertise)   \
    S(39, "scan", BRIDGE_SCAN, BridgeScan)                        \
    S(40, "unscan", BRIDGE_UNSCAN, BridgeUnscan)                  \
    S(41, "connect", BRIDGE_CONNECT, BridgeConnect)
VELKARON_STREAM_TABLE(BRIDGE_ASKS, VELKARON_BRIDGE_ASKS)

#define VELKARON_BRIDGE_SAYS(S)                                            \
    S(1, "control", BRIDGE_CONTROL, BridgeControl)                         \
    S(2, "channel", BRIDGE_CHANNEL, BridgeChannel)                         \
    S(3, "incoming", BRIDGE_INCOMING, BridgeIncoming)                      \
    S(4, "state", BRIDGE_STATE, BridgeState)                               \
    S(5, "listening", BRIDGE_LISTENING, BridgeListening)                   \
    S(6, "listen-failed", BRIDGE_LISTEN_FAILED, BridgeListenFailed)        \
    S(7, "seen", BRIDGE_SEEN, BridgeSeen)                                  \
    S(8, "connect-failed", BRIDGE_CONNECT_FAILED, BridgeConnectFailed)     \
    S(9, "advertise-failed", BRIDGE_ADVERTISE_FAILED, BridgeAdvertiseFailed) \
    S(10, "scan-failed", BRIDGE_SCAN_FAILED, BridgeScanFailed)
VELKARON_STREAM_TABLE(BRIDGE_SAYS, VELKARON_BRIDGE_SAYS)

// What the daemon asks of the bridge, and what the bridge says to the daemon.
using BridgeAsks = VELKARON_STREAM_KINDS(BRIDGE_ASKS, VELKARON_BRIDGE_ASKS);
using BridgeSays = VELKARON_STREAM_KINDS(BRIDGE_SAYS, VELKARON_BRIDGE_SAYS);

}  // namespace velkaron_interface::table
