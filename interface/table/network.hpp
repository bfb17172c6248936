/*
 * Turns numbered field lists into the record types that travel over the wire, with no logic of its
 * own. A list is a macro of rows, and the line after it hands the rows to VELKARON_NESTED or
 * VELKARON_RECORD, which makes the type. A type has to be declared before a list that names it is
 * expanded, so Hostable stands before Hosting, and both stand before HostingReply; Host and
 * Network come in through the includes. Argument lists number their fields from 1, because key 0
 * of a request is its number. Reply lists start at 2, because an error reply holds its status
 * under 0 and its text under 1.
 */
#pragma once
// The network, hosting and peers.
// The records these requests are the first to use, then their argument and reply records.

#include "interface/table/daemon.hpp"
#include "interface/table/done.hpp"
#include "interface/table/guardians.hpp"

namespace velkaron_interface::table {

// A row reads F(key, field, type, presence). F is a parameter so that one list can be expanded
// with different macros: given a macro G, this one becomes G(1, addr, text, required) G(2, device,
// text, optional). The key identifies the field in an encoded record, so renumbering a row breaks
// exchange with a program that uses the old number. The backslashes join the rows before comments
// are removed, so a // comment on a row that ends in a backslash would swallow the rows after it,
// and a missing backslash would cut the list short.
#define VELKARON_ROWS_PEER(F) \
    F(1, addr, text, required)   \
    F(2, device, text, optional)
// A nested record is carried inside a message and is not one itself: PeerListReply holds its items
// as records<Peer> under key 2. Its own keys can therefore start at 1, since the status belongs to
// the enclosing reply. A peer without a device carries key 1 alone, so readers have to expect
// device to be absent. PeerListArgs has after and limit, and PeerListReply has more and next, so a
// long list can be fetched in parts. No argument list here marks a field as required, so whoever
// answers has to handle a missing addr or who.
VELKARON_NESTED(Peer, PEER, "peer", VELKARON_ROWS_PEER)

#define VELKARON_ROWS_HOSTABLE(F) \
    F(1, name, text, required)           \
    F(2, outside, boolean, required)     \
    F(3, sees, text, required)           \
    F(4, services, list<text>, required)
VELKARON_NESTED(Hostable, HOSTABLE, "hostable", VELKARON_ROWS_HOSTABLE)

#define VELKARON_ROWS_HOSTING(F) \
    F(1, accepted, boolean, required)           \
    F(2, devices, list<text>, required)         \
    F(3, ended, boolean, required)              \
    F(4, envelopes, uint, optional)             \
    F(5, mine, boolean, required)               \
    F(6, name, text, required)                  \
    F(7, relay_bytes, uint, optional)           \
    F(8, sees, text, required)                  \
    F(9, waiting, uint, optional)               \
    F(10, who, bytes_n<32>, required)           \
    F(11, serving, records<Hostable>, required) \
    F(12, offered_at, uint, optional)           \
    F(13, after, bytes_n<16>, optional)         \
    F(14, accepted_at, uint, optional)          \
    F(15, ended_at, uint, optional)             \
    F(16, ended_by, bytes_n<32>, optional)      \
    F(17, declined, boolean, required)
VELKARON_NESTED(Hosting, HOSTING, "hosting", VELKARON_ROWS_HOSTING)

VELKARON_RECORD(HostOffArgs, VELKARON_NO_FIELDS)

VELKARON_RECORD(HostingArgs, VELKARON_NO_FIELDS)

VELKARON_RECORD(WakeArgs, VELKARON_NO_FIELDS)

#define VELKARON_ROWS_ROUTER_ARGS(F) \
    F(1, on, boolean, optional)          \
    F(2, this_device, boolean, optional)
VELKARON_RECORD(RouterArgs, VELKARON_ROWS_ROUTER_ARGS)

#define VELKARON_ROWS_ROUTER_REPLY(F) \
    F(2, error, text, optional)              \
    F(3, everywhere, boolean, required)      \
    F(4, external, text, optional)           \
    F(5, named, list<text>, required)        \
    F(6, network, record<Network>, required) \
    F(7, on, boolean, required)              \
    F(8, protocol, text, optional)           \
    F(9, seconds_left, uint, optional)       \
    F(10, this_device, boolean, required)
VELKARON_RECORD(RouterReply, VELKARON_ROWS_ROUTER_REPLY)

#define VELKARON_ROWS_BLUETOOTH_ARGS(F) \
    F(1, mode, text, optional)
VELKARON_RECORD(BluetoothArgs, VELKARON_ROWS_BLUETOOTH_ARGS)

#define VELKARON_ROWS_BLUETOOTH_REPLY(F) \
    F(2, available, boolean, optional) \
    F(3, channels_in, uint, required)  \
    F(4, error, text, optional)        \
    F(5, mode, text, required)         \
    F(6, on, boolean, required)        \
    F(7, psm, uint, optional)          \
    F(8, radio, text, optional)        \
    F(9, recognized, uint, required)   \
    F(10, seen, uint, required)        \
    F(11, why_not, text, optional)     \
    F(12, windows, uint, required)     \
    F(13, too_old, boolean, optional)
VELKARON_RECORD(BluetoothReply, VELKARON_ROWS_BLUETOOTH_REPLY)

#define VELKARON_ROWS_NETWORK_ARGS(F) \
    F(1, mine, boolean, optional) \
    F(2, name, text, optional)
VELKARON_RECORD(NetworkArgs, VELKARON_ROWS_NETWORK_ARGS)

#define VELKARON_ROWS_NETWORK_REPLY(F) \
    F(2, answered, boolean, optional) \
    F(3, ask, boolean, required)      \
    F(4, known, boolean, required)    \
    F(5, mine, boolean, required)     \
    F(6, name, text, optional)        \
    F(7, router, text, optional)      \
    F(8, routers, boolean, required)
VELKARON_RECORD(NetworkReply, VELKARON_ROWS_NETWORK_REPLY)

#define VELKARON_ROWS_HOST_ARGS(F) \
    F(1, addresses, list<text>, optional)
VELKARON_RECORD(HostArgs, VELKARON_ROWS_HOST_ARGS)

#define VELKARON_ROWS_HOST_REPLY(F) \
    F(2, hosts, records<Host>, required) \
    F(3, warnings, list<text>, required)
VELKARON_RECORD(HostReply, VELKARON_ROWS_HOST_REPLY)

#define VELKARON_ROWS_HOSTS_REPLY(F) \
    F(2, hosts, records<Host>, required)
VELKARON_RECORD(HostsReply, VELKARON_ROWS_HOSTS_REPLY)

#define VELKARON_ROWS_PEER_ADD_ARGS(F) \
    F(1, addr, text, optional)
VELKARON_RECORD(PeerAddArgs, VELKARON_ROWS_PEER_ADD_ARGS)

#define VELKARON_ROWS_PEER_ADD_REPLY(F) \
    F(2, addr, text, required)
VELKARON_RECORD(PeerAddReply, VELKARON_ROWS_PEER_ADD_REPLY)

#define VELKARON_ROWS_PEER_REMOVE_ARGS(F) \
    F(1, addr, text, optional)
VELKARON_RECORD(PeerRemoveArgs, VELKARON_ROWS_PEER_REMOVE_ARGS)

#define VELKARON_ROWS_PEER_LIST_ARGS(F) \
    F(1, after, uint, optional) \
    F(2, limit, uint, optional)
VELKARON_RECORD(PeerListArgs, VELKARON_ROWS_PEER_LIST_ARGS)

#define VELKARON_ROWS_PEER_LIST_REPLY(F) \
    F(2, peers, records<Peer>, required) \
    F(3, more, boolean, required)        \
    F(4, next, uint, optional)
VELKARON_RECORD(PeerListReply, VELKARON_ROWS_PEER_LIST_REPLY)

#define VELKARON_ROWS_HOST_OFFER_ARGS(F) \
    F(1, who, ref, optional)            \
    F(2, devices, list<text>, optional) \
    F(3, envelopes, uint, optional)     \
    F(4, relay_mb, uint, optional)
VELKARON_RECORD(HostOfferArgs, VELKARON_ROWS_HOST_OFFER_ARGS)

#define VELKARON_ROWS_HOST_OFFER_REPLY(F) \
    F(2, devices, list<text>, required)   \
    F(3, sees, text, required)            \
    F(4, on, records<Hostable>, required)
VELKARON_RECORD(HostOfferReply, VELKARON_ROWS_HOST_OFFER_REPLY)

#define VELKARON_ROWS_HOST_ACCEPT_ARGS(F) \
    F(1, who, ref, optional)
VELKARON_RECORD(HostAcceptArgs, VELKARON_ROWS_HOST_ACCEPT_ARGS)

#define VELKARON_ROWS_HOST_ACCEPT_REPLY(F) \
    F(2, sees, text, required)
VELKARON_RECORD(HostAcceptReply, VELKARON_ROWS_HOST_ACCEPT_REPLY)

#define VELKARON_ROWS_HOST_END_ARGS(F) \
    F(1, who, ref, optional)
VELKARON_RECORD(HostEndArgs, VELKARON_ROWS_HOST_END_ARGS)

#define VELKARON_ROWS_HOST_END_REPLY(F) \
    F(2, ended, boolean, required)
VELKARON_RECORD(HostEndReply, VELKARON_ROWS_HOST_END_REPLY)

#define VELKARON_ROWS_HOSTING_REPLY(F) \
    F(2, can, list<text>, required)            \
    F(3, hosting, records<Hosting>, required)  \
    F(4, why_not, text, optional)              \
    F(5, devices, records<Hostable>, required)
VELKARON_RECORD(HostingReply, VELKARON_ROWS_HOSTING_REPLY)

}  // namespace velkaron_interface::table
