#pragma once
// People laid out for the hosting tests before their hubs start: their
// relationship spaces, accounts made of the ops given, and what each
// device holds.

#include <functional>
#include <utility>
#include <vector>

#include "space/account.hpp"
#include "space/grant.hpp"
#include "space/relationship.hpp"
#include "velkarond/tests/nat_pair.hpp"

namespace {

namespace hosting_people {

using namespace own_devices;
using namespace nat_pair;
namespace relationship = velkaron_space::relationship;
using velkaron_space::entry::NodeKind;
using velkaron_space::space::Space;
using Entries = std::vector<std::vector<std::uint8_t>>;

// A relationship space of the two, written by `by`.
inline std::pair<Key32, Entries> relationship_of(const NatPerson& by, const NatPerson& with) {
    const std::vector both{by.created.identity_key.public_key(), with.created.identity_key.public_key()};
    auto rel = Space::create_with(NodeKind::uint(3), by.created.log, by.first.signing, both,
                                  relationship::genesis_ops(by.id(), with.id()), 1);
    if (!rel) std::abort();
    return {rel->space.id(), {rel->genesis.encode()}};
}

// The account of `me` with the ops given, then those made on its state.
inline std::pair<Key32, Entries> account_of(const NatPerson& me, std::vector<velkaron_space::entry::SpaceOp> ops,
                                     const std::function<std::vector<velkaron_space::entry::SpaceOp>(
                                         const velkaron_space::state::State&)>& then = {}) {
    const std::vector mine{me.created.identity_key.public_key()};
    auto acc = Space::create(NodeKind::uint(1), me.created.log, me.first.signing, mine, 1);
    if (!acc) std::abort();
    Entries entries{acc->genesis.encode()};
    auto named = acc->space.write(me.created.log, me.first.signing, std::move(ops), 2);
    if (!named) std::abort();
    entries.push_back(named->encode());
    if (then) {
        auto more = acc->space.write(me.created.log, me.first.signing, then(acc->space.state()), 3);
        if (!more) std::abort();
        entries.push_back(more->encode());
    }
    return {acc->space.id(), std::move(entries)};
}

// Writes the spaces and the other people's logs into a data directory.
inline void hold(Device& d, const std::vector<const NatPerson*>& others, const std::vector<const std::pair<Key32, Entries>*>& spaces) {
    const auto& paths = d.paths();
    for (const auto* o : others) {
        auto theirs = velkarond::applog::AppendLog::open(paths.others() / velkaron_encoding::text::hex(o->id()));
        if (!theirs || !theirs->log.append_many(velkarond::core::log_bytes(o->created.log))) std::abort();
    }
    for (const auto* s : spaces) {
        auto log = velkarond::applog::AppendLog::open(velkarond::core::Holder::dir(paths, s->first) / "entries.log");
        if (!log || !log->log.append_many(s->second)) std::abort();
    }
}

}  // namespace hosting_people

}  // namespace
