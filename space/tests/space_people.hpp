#pragma once
// Test support for whole spaces: people with real identity logs and device keys, replicas made
// from another device's sealed entries, and what two replicas must agree on.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <span>
#include <utility>
#include <vector>

#include "identity/log.hpp"
#include "space/numbers.hpp"
#include "space/space.hpp"
#include "space/tests/space_kinds.hpp"

namespace velkaron_space::testing {

using namespace velkaron_space::space;
using velkaron_identity::log::Created;
using velkaron_identity::log::DeviceKeys;

struct Person {
    DeviceKeys device = DeviceKeys::generate();
    Created created = *IdentityLog::create(device);

    IdentityLog& log() { return created.log; }
    const IdentityLog& log() const { return created.log; }
    const Id32& id() const { return created.log.id(); }
    IdentityRef state() const { return created.log.state(); }
    const SigningKey& key() const { return device.signing; }
    std::span<const HybridKeyPair> pairs() const { return {&device.hybrid, 1}; }
    HybridPublicKey pub() const { return device.hybrid.public_key(); }
    NewMember as(std::uint64_t role) const { return NewMember{id(), role, pub()}; }
};

template <class... T>
Ops ops_of(T&&... op) {
    Ops out;
    (out.push_back(std::forward<T>(op)), ...);
    return out;
}

// Every sealed form the space holds, the genesis first.
inline std::vector<SealedEntry> sealed_of(const Space& s) {
    std::vector<SealedEntry> out{*s.sealed(s.id())};
    for (const HeldForm& r : s.sealed_entries().forms)
        if (r.id != s.id()) out.push_back(r.sealed);
    return out;
}

// Hands every sealed entry of `from` to `to`; failures to open are left out.
inline void deliver(Space& to, const Space& from, std::span<const HybridKeyPair> pairs) {
    for (SealedEntry& s : sealed_of(from)) (void)to.receive(std::move(s), pairs);
}

// A replica opened from the genesis with the keys the person can learn from the entries, given
// the identity states, then fed the entries in the given order.
inline Space replica_of(const std::vector<SealedEntry>& sealed, const Person& who,
                        std::span<const IdentityRef> states) {
    Keyring ring = Space::keys_in(sealed, who.pairs());
    auto opened = Space::open_genesis_with(sealed.front(), std::move(ring), nullptr);
    if (!opened) ADD_FAILURE() << "the replica does not open: " << opened.error();
    Space s = std::move(opened).value();
    s.set_identities(states);
    for (std::size_t i = 1; i < sealed.size(); ++i) (void)s.receive(sealed[i], who.pairs());
    return s;
}

// What every replica holding the same entries and identity states must agree on.
struct Outcome {
    std::vector<Id32> heads;
    std::vector<Id32> valid;
    std::optional<CurrentEpoch> epoch;
    std::vector<std::uint8_t> state;

    static Outcome of(const Space& s) {
        std::vector<Id32> valid(s.validity().valid.begin(), s.validity().valid.end());
        std::ranges::sort(valid);
        return Outcome{s.heads(), std::move(valid), s.epoch(), s.state().canonical().encode()};
    }
    friend bool operator==(const Outcome&, const Outcome&) = default;
};

// The space's state folded afresh from its valid entries, for a state kept up to date as
// entries arrive to be checked against.
inline state::State fresh_fold(const Space& s) {
    const auto valid = s.validity().valid;
    return state::State::compute_with(s.kind(), s.initial_state().get(), s.graph(),
                                      state::IdSet(valid.begin(), valid.end()),
                                      [](const Id32&) { return false; }, false);
}

}  // namespace velkaron_space::testing
