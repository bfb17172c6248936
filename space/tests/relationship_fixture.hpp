#pragma once
// Test support for relationship and group spaces: one replica into which two or three people
// write real entries, on the heads or on chosen parents, and successors that start from its
// carried state.

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "space/group.hpp"
#include "space/numbers.hpp"
#include "space/relationship.hpp"
#include "space/space.hpp"
#include "space/tests/space_kinds.hpp"
#include "space/tests/space_people.hpp"

namespace velkaron_space::testing {

using entry::NodeId;
using velkaron_encoding::value::Record;

struct People {
    Person a, b, c;
};

// A space of a and b (c is known to the replica but added only where a test adds it).
class Shared {
  public:
    // The genesis ops after the start, made for the people.
    using Genesis = std::function<Ops(const Person& a, const Person& b)>;

    // A relationship space by a with b, or a group "crew" by a (owner) with b added as a
    // member; or a space of that kind whose genesis holds the given ops.
    explicit Shared(const NodeKind& kind = RELATIONSHIP, Genesis genesis = {})
        : people_(std::make_shared<const People>()),
          a(people_->a),
          b(people_->b),
          c(people_->c),
          space_(make(kind, genesis)) {
        set_states();
        if (kind == GROUP) {
            auto added = space_.add_members(a.log(), a.key(), std::array{b.as(1)}, {}, ++time_);
            EXPECT_TRUE(added) << added.error();
        }
    }
    // A successor of the predecessor's space, by the same people, starting from its carried
    // state (or from the given one), with the genesis ops after the start.
    Shared(const Shared& predecessor, Ops genesis, std::optional<State> initial = std::nullopt)
        : people_(predecessor.people_),
          a(people_->a),
          b(people_->b),
          c(people_->c),
          space_(successor_of(predecessor.space(), std::move(genesis), std::move(initial))) {
        set_states();
    }

  private:
    std::shared_ptr<const People> people_;

  public:
    const Person& a;
    const Person& b;
    const Person& c;

    Space& space() { return space_; }
    const Space& space() const { return space_; }
    const State& state() const { return space_.state(); }

    // One entry by the person on the given parents (the heads when none); its id.
    Id32 write(const Person& p, Ops ops, std::optional<std::vector<Id32>> on = std::nullopt) {
        const std::vector<Id32> parents = on ? *on : space_.heads();
        auto w = space_.write_on(p.log(), p.key(), parents, std::move(ops), ++time_);
        EXPECT_TRUE(w) << w.error();
        return w ? w->id : Id32{};
    }
    Id32 write(const Person& p, SpaceOp op, std::optional<std::vector<Id32>> on = std::nullopt) {
        return write(p, ops_of(std::move(op)), std::move(on));
    }
    // The node that op `index` of the entry made.
    static NodeId made(const Id32& entry, std::uint64_t index = 0) {
        return entry::derived_id(entry, index);
    }
    NodeId conversation() const {
        auto c = relationship::conversation(space_);
        EXPECT_TRUE(c);
        return c.value_or(NodeId{});
    }
    std::uint64_t position(const Id32& entry) const { return *space_.graph().position(entry); }
    std::vector<IdentityRef> states() const { return {a.state(), b.state(), c.state()}; }

  private:
    Space make(const NodeKind& kind, const Genesis& genesis) {
        Ops ops = genesis                ? genesis(a, b)
                  : kind == GROUP ? group::genesis_ops(a.id(), "crew")
                                  : relationship::genesis_ops(a.id(), b.id());
        auto made = Space::create_with(kind, a.log(), a.key(), std::array{a.pub(), b.pub()},
                                       std::move(ops), 1);
        EXPECT_TRUE(made) << made.error();
        return std::move(made->space);
    }

    Space successor_of(const Space& p, Ops genesis, std::optional<State> initial) {
        Succession s;
        s.predecessor = p.id();
        s.cut = p.heads();
        s.initial = Record().with(1, Id32{7}).with(2, Id32{8}).with(3, 1u).with(4, 0u);
        State carried = initial ? std::move(*initial)
                                : *State::from_canonical(p.kind(), p.state().canonical());
        auto made = Space::create_successor(p.kind(), s, EpochKey::generate(), std::move(carried),
                                            a.log(), a.key(), std::array{a.pub(), b.pub()},
                                            std::move(genesis), 1);
        EXPECT_TRUE(made) << made.error();
        return std::move(made->space);
    }

    void set_states() {
        const auto all = states();
        space_.set_identities(all);
    }

    std::uint64_t time_ = 1;
    Space space_;
};

}  // namespace velkaron_space::testing
