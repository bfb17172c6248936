#pragma once
// What the sessions ask of rendezvous, the known devices and the neighbours:
// whom to dial beyond the own devices, what to tell of sessions that open and
// close, and the tasks each dial and network change starts. The hub binds
// them once at start (none in its extra instances); tests bind fakes. An
// empty call answers nothing and does nothing.

#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "velkarond/peers/kind.hpp"
#include "velkarond/peers/peer_session.hpp"
#include "velkarond/peers/roster.hpp"

namespace velkarond::daemon {

struct RendezvousHooks {
    // `Rendezvous::knows` with the reachable contacts' person ids.
    std::function<void(const std::vector<Key32>& people)> knows;
    // `Rendezvous::in_use`.
    std::function<bool(const Key32& person)> in_use;
    // The devices of `rendezvous::standing`.
    std::function<std::vector<DialDevice>()> standing;
    // `Neighbours::devices` and `Neighbours::dialling`.
    std::function<std::set<Key32>()> neighbours;
    std::function<void(const Key32& device)> neighbour_dialling;
    // Start `rendezvous::ask_helpers` and `rendezvous::reach_contacts` as
    // tasks and return at once.
    std::function<void()> ask_helpers;
    std::function<void()> reach_contacts;
    // Whether either would find anything to do now, decided without
    // starting it, from the dial view of the same pass; unset, it is
    // started on every dial.
    std::function<bool(const DialView& view)> helpers_due;
    std::function<bool(const DialView& view)> reach_due;
    // `Rendezvous::marks_version`: while it and the dial view stay as they
    // were, so do the standing devices. Unset, they are asked every dial.
    std::function<std::uint64_t()> marks;
    // `Rendezvous::opened` (link key) and `Rendezvous::event`.
    std::function<void(const Key32& link_key)> opened;
    std::function<void(const Key32& person, bool opened, std::string text)> event;
    // `Known::woke` and `Known::anchored`.
    std::function<void()> woke;
    std::function<bool()> anchored;
    // The dial-now wake-up and the set it gathered, taken whole.
    std::function<asio::awaitable<void>()> dial_wake;
    std::function<std::set<Key32>()> take_dial_now;
    // The sessions with hosts that looks, pulls and deliveries share, by the
    // host's link key: relays that are not among the hub's own sessions.
    std::function<std::vector<std::pair<Key32, SessionRef>>()> host_sessions;
    // `Server::token_ended`: the relays opened under a mailbox token that
    // ended. Bound with the relay server, in extra instances too.
    std::function<void(const Token16& token)> token_ended;
};

}  // namespace velkarond::daemon
