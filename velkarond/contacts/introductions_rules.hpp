#pragma once
// The rules of introductions over spaces in hand: which contacts take part,
// which invitation in a node counts, what waits for this person's answer,
// and what one pass of the introductions service writes and takes up. No
// lock, no write, no wait: the callers hand the spaces in.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "encoding/value.hpp"
#include "space/account.hpp"
#include "space/relationship.hpp"
#include "space/space.hpp"

namespace velkarond::introductions {

using Key32 = std::array<std::uint8_t, 32>;
using velkaron_encoding::value::Record;
using velkaron_space::account::ContactRecord;
using velkaron_space::account::Met;
using velkaron_space::relationship::Introduction;
using velkaron_space::space::Ops;
using velkaron_space::space::Space;

// The held, open space of an id, or null.
using SpaceOf = std::function<const Space*(const Key32&)>;

// Every record of c's person (c alone when none) is trusted, not refused
// and allows introductions.
bool introduces(std::span<const ContactRecord> contacts, const ContactRecord& c);

// The record when it is an invitation made by `maker` only for `holder`
// that carries no recovery target.
std::optional<Record> invitation_from(const std::optional<Record>& record, const Key32& maker, const Key32& holder);

// An introduction waiting for this person's answer, its invitation kept
// only when it is the introduced person's, meant for this person.
struct Waiting {
    ContactRecord introducer;
    Introduction introduction;
    Key32 space{};
};
std::vector<Waiting> waiting_in(const Key32& me, std::span<const ContactRecord> contacts, const SpaceOf& space_of);

// An invitation that came back for one's own ask.
struct Use {
    Record invitation;
    std::string name;
    Met met;
};
// What one pass does: the writes in order, then the uses in order.
struct Pass {
    std::vector<std::pair<Key32, Ops>> writes;
    std::vector<Use> uses;
};
Pass plan(const Key32& me, std::span<const ContactRecord> contacts, const SpaceOf& space_of);

}  // namespace velkarond::introductions
