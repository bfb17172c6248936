// A start folds a held space's stored history into its state as each entry is taken; whatever
// the history and whatever order its entries come in, that gives what one rebuild after the
// last entry gives: the same heads, valid entries, epoch, members, entries waiting to be
// confirmed, reach records and state, byte for byte in its canonical form, at the start and
// once the entries not yet stored have come in one by one after it. Histories are drawn at
// random: groups and files spaces, two and three people writing on replicas of their own who
// meet now and then, people added, raised, leaving and added again, keys rotated, a device
// that joins a person's identity and is lost, and a group handed on to a successor that
// starts from the state it carries.
//
// A short fixed list of seeds runs by default. VELKARON_FOLD_HISTORIES=<n> runs n histories from
// VELKARON_FOLD_SEED (1 when unset) on instead. A seed fixes a history's shape; the ids, and
// with them the graph's order, are new every run.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "space/group.hpp"
#include "space/relationship.hpp"
#include "space/tests/space_people.hpp"

namespace velkaron_space::testing::fold_as_taken {
namespace {

using relationship::Reach;
using state::NodeId;
using state::ROOT;
using velkaron_encoding::value::Record;
using velkaron_encoding::value::Value;
using entry::SpaceOpBody;

constexpr std::size_t PEOPLE = 4;
// The devices that write: one for each person, and Bob's second.
constexpr std::size_t DEVICES = 5;
constexpr std::size_t BOBS_SECOND = 4;
constexpr std::uint64_t PLAIN_KIND = 20;
constexpr std::uint64_t FIELD = 20;

// Making a device's keys takes long: the same four people write every history. Ada owns every
// space; Bob is in it from the start, Cy in some from the start, Dee only once added. Bob's
// log goes through three stages: made; his second device joined; that device lost, its key
// removed, so that what it wrote waits until another of his entries vouches for it or keeps it.
struct Cast {
    std::array<Person, PEOPLE> people;
    DeviceKeys second = DeviceKeys::generate();
    std::vector<IdentityLog> bob;
    std::array<std::vector<IdentityRef>, 3> states;

    Cast() {
        Person& b = people[1];
        bob.push_back(b.log());
        auto joined = b.log().add_key(b.key(), second.request(b.id(), velkaron_identity::entry::Power::Device),
                                      &b.created.identity_key);
        if (!joined) ADD_FAILURE() << joined.error();
        bob.push_back(b.log());
        auto lost = b.log().remove_key(b.key(), second.signing.public_key());
        if (!lost) ADD_FAILURE() << lost.error();
        bob.push_back(b.log());
        for (std::size_t stage = 0; stage < 3; ++stage)
            states[stage] = {people[0].state(), bob[stage].state(), people[2].state(), people[3].state()};
    }
};

const Cast& cast() {
    static const Cast c;
    return c;
}

const Person& person(std::size_t p) {
    return cast().people[p];
}

std::size_t person_of(std::size_t device) {
    return device == BOBS_SECOND ? 1 : device;
}

// Bob's second device opens what his first does.
std::span<const HybridKeyPair> pairs_of(std::size_t device) {
    return person(person_of(device)).pairs();
}

const SigningKey& key_of(std::size_t device) {
    return device == BOBS_SECOND ? cast().second.signing : person(device).key();
}

// The device's log as a replica that knows Bob's log up to `stage` writes with it.
const IdentityLog& log_of(std::size_t device, std::size_t stage) {
    if (person_of(device) != 1) return person(device).log();
    return cast().bob[device == BOBS_SECOND ? 1 : stage];
}

const std::vector<IdentityRef>& states_at(std::size_t stage) {
    return cast().states[stage];
}

class Draw {
  public:
    explicit Draw(std::uint64_t seed) : rng_(seed) {}
    std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
    bool one_in(std::size_t n) { return below(n) == 0; }
    template <class T>
    const T& of(const std::vector<T>& from) {
        return from[below(from.size())];
    }
    std::mt19937_64& rng() { return rng_; }

  private:
    std::mt19937_64 rng_;
};

// What two devices holding the same entries and identity states must agree on.
struct Seen {
    Outcome outcome;
    std::vector<std::pair<Id32, std::uint64_t>> members;
    std::vector<Id32> pending;
    std::vector<std::vector<Reach>> reach;

    static Seen of(const Space& s) {
        const IdSet& pending = s.validity().pending;
        Seen out{Outcome::of(s), s.validity().members, {pending.begin(), pending.end()}, {}};
        std::ranges::sort(out.pending);
        for (const Person& p : cast().people) out.reach.push_back(s.reach_written_by(p.id()));
        return out;
    }
    friend bool operator==(const Seen&, const Seen&) = default;
};

std::string differences(const Seen& x, const Seen& y) {
    std::string out;
    const auto add = [&](bool same, const char* what) {
        if (same) return;
        if (!out.empty()) out += ", ";
        out += what;
    };
    add(x.outcome.heads == y.outcome.heads, "heads");
    add(x.outcome.valid == y.outcome.valid, "valid entries");
    add(x.outcome.epoch == y.outcome.epoch, "epoch");
    add(x.outcome.state == y.outcome.state, "canonical state");
    add(x.members == y.members, "members");
    add(x.pending == y.pending, "entries waiting to be confirmed");
    add(x.reach == y.reach, "reach records");
    return out;
}

// One space of a history as Ada's device stored it: its entries in the order she took them
// in, the genesis first, the state it started from when it is a successor, and what her own
// replica, which took them in one by one as they came, made of them.
struct Stored {
    std::vector<SealedEntry> entries;
    std::optional<State> initial;
    Seen want;
    std::size_t stage = 0;  // how far Bob's log had come
    NodeKind kind;
};

Space opened(const std::vector<SealedEntry>& sealed, std::span<const HybridKeyPair> pairs,
             const std::optional<State>& initial, std::size_t stage) {
    Keyring ring = Space::keys_in(sealed, pairs);
    auto s = Space::open_genesis_with(sealed.front(), std::move(ring), nullptr);
    if (!s) ADD_FAILURE() << "the replica does not open: " << s.error();
    Space out = std::move(s).value();
    if (initial) out.set_initial_state(*initial);
    out.set_identities(states_at(stage));
    return out;
}

// A space of the history with each device's replica of it (none before it holds it), and how
// far each knows Bob's log.
struct Line {
    std::optional<State> initial;
    std::array<std::optional<Space>, DEVICES> replicas;
    std::array<std::size_t, DEVICES> stage{};
    std::array<bool, PEOPLE> left{};
    NodeKind kind;

    // Bob's second device writes from when it joined until it hears that it was lost.
    bool writes(std::size_t d) const {
        return replicas[d] && !left[person_of(d)] && (d != BOBS_SECOND || stage[d] == 1);
    }
    void learn(std::size_t d, std::size_t at) {
        if (at <= stage[d]) return;
        stage[d] = at;
        replicas[d]->set_identities(states_at(at));
    }
    // The device's replica, made from the sealed entries of another's when it has none.
    Space& of(std::size_t d, std::size_t from) {
        if (!replicas[d]) {
            const std::vector<SealedEntry> sealed = sealed_of(*replicas[from]);
            stage[d] = stage[from];
            replicas[d] = opened(sealed, pairs_of(d), initial, stage[d]);
            for (std::size_t i = 1; i < sealed.size(); ++i) (void)replicas[d]->receive(sealed[i], pairs_of(d));
        }
        return *replicas[d];
    }
};

// Hands the entries `from` holds, and what it knows of Bob's log, to `to`; now and then only
// about three in four of the entries, so that some wait for parents that did not come.
void meet(Line& line, std::size_t to, std::size_t from, Draw& draw) {
    const bool part = draw.one_in(3);
    line.learn(to, line.stage[from]);
    Space& into = *line.replicas[to];
    for (HeldForm& form : line.replicas[from]->sealed_entries().forms) {
        if (into.holds_sealed(form.id) || (part && draw.one_in(4))) continue;
        (void)into.receive(std::move(form.sealed), pairs_of(to));
    }
}

std::vector<NodeId> nodes_of(const State& s) {
    std::vector<NodeId> out;
    for (const auto& [id, n] : s.nodes()) out.push_back(id);
    std::ranges::sort(out);
    return out;
}

// The history as it is written: where Bob's log has come, and the time.
struct Story {
    std::size_t stage = 0;
    std::uint64_t time = 10;
};

// One entry by the device on its replica: mostly work on the tree, and in a group its
// settings and member nodes, which only an admin's word changes; now and then an add (a join
// or a role changed), a leave, a rotation, work written beside what the replica holds, or Bob
// keeping what his lost device wrote.
void write_one(Line& line, std::size_t d, Draw& draw, Story& story) {
    Space& s = *line.replicas[d];
    const std::size_t p = person_of(d);
    const IdentityLog& log = log_of(d, line.stage[d]);
    const SigningKey& key = key_of(d);
    std::uint64_t& time = story.time;
    const bool group = line.kind == GROUP;
    const std::vector<NodeId> nodes = nodes_of(s.state());
    const auto any_node = [&] { return nodes.empty() ? ROOT : draw.of(nodes); };
    const std::size_t what = draw.below(group ? 21 : 15);
    Ops ops;
    std::optional<std::vector<Id32>> beside;
    if (what < 3) {
        const NodeId parent = draw.one_in(3) ? ROOT : any_node();
        Record fields;
        if (draw.one_in(2)) fields = Record().with(FIELD, static_cast<std::uint64_t>(time));
        ops.push_back(SpaceOp::create(NodeKind::uint(PLAIN_KIND), parent, std::to_string(time), std::move(fields)));
    } else if (what < 6) {
        // Concurrent sets of the same few nodes.
        const NodeId node = nodes.empty() ? ROOT : nodes[draw.below(std::min<std::size_t>(nodes.size(), 3))];
        if (draw.one_in(4))
            ops.push_back(SpaceOp::set_beside(node, FIELD, Value(static_cast<std::uint64_t>(time))));
        else
            ops.push_back(SpaceOp::set(node, FIELD, Value(static_cast<std::uint64_t>(time))));
    } else if (what < 7) {
        ops.push_back(SpaceOp::mv(any_node(), any_node(), "moved" + std::to_string(time)));
    } else if (what < 8) {
        ops.push_back(SpaceOp::delete_(any_node()));
    } else if (what < 9) {
        ops.push_back(draw.one_in(2) ? SpaceOp::restore(any_node()) : SpaceOp::delete_beside(any_node()));
    } else if (what < 10) {
        // The same work, written beside the latest entries: on one entry somewhere in the
        // graph, as a writer who stopped there would.
        const auto& order = s.graph().sequence();
        std::vector<Id32> on;
        for (std::size_t tries = 0; tries < 4 && on.empty(); ++tries) {
            const Id32& x = order[draw.below(order.size())];
            if (s.validity().is_valid(x)) on.push_back(x);
        }
        if (!on.empty()) beside = on;
        ops.push_back(SpaceOp::create(NodeKind::uint(PLAIN_KIND), ROOT, "beside" + std::to_string(time), {}));
    } else if (what < 11) {
        std::vector<Reach> reach(1);
        reach[0].host[0] = static_cast<std::uint8_t>(d);
        reach[0].token[0] = static_cast<std::uint8_t>(time);
        ops.push_back(relationship::set_reach(person(p).id(), reach));
    } else if (what < 12) {
        // A join, or a role changed by adding again.
        std::vector<std::size_t> others;
        for (std::size_t o = 1; o < PEOPLE; ++o)
            if (o != p) others.push_back(o);
        const std::size_t o = draw.of(others);
        const NewMember m = person(o).as(draw.below(3));
        if (!s.add_members(log, key, std::array{m}, {}, ++time)) return;
        line.of(o, d);
        if (line.left[o]) {
            line.left[o] = false;
            meet(line, o, d, draw);
        }
        return;
    } else if (what < 13) {
        if (p == 0) return;
        if (s.write_entry(log, key, ops_of(SpaceOp::leave()), ++time)) line.left[p] = true;
        return;
    } else if (what < 14) {
        std::vector<HybridPublicKey> to;
        for (std::size_t o = 0; o < PEOPLE; ++o)
            if (line.writes(o)) to.push_back(person(o).pub());
        (void)s.rotate_entry(log, key, to, {}, ++time);
        return;
    } else if (what < 15) {
        // Bob's second device: it joins his identity (and reads what his first holds), or it
        // is lost; once it is, his first keeps some of what waits for it.
        if (p != 1 || d == BOBS_SECOND) return;
        if (story.stage == 0) {
            story.stage = 1;
            line.learn(d, 1);
            line.of(BOBS_SECOND, d);
            return;
        }
        if (story.stage == 1) {
            story.stage = 2;
            line.learn(d, 2);
            return;
        }
        const IdSet& waiting = s.validity().pending;
        if (waiting.empty()) return;
        std::vector<Id32> kept(waiting.begin(), waiting.end());
        std::ranges::sort(kept);
        kept.resize(std::min<std::size_t>(kept.size(), 1 + draw.below(2)));
        ops.push_back(SpaceOp::keep(cast().second.signing.public_key(), kept));
    } else {
        const auto conversation = relationship::the_conversation(s);
        const auto members = s.state().of_kind(NodeKind::uint(group::kind::MEMBER));
        const std::size_t o = draw.below(PEOPLE);
        if (what < 17) {
            ops.push_back(group::create_member(person(o).id(), "member" + std::to_string(time), draw.one_in(2)));
        } else if (what < 19 && !members.empty()) {
            const NodeId m = members[draw.below(members.size())];
            if (draw.one_in(3))
                ops.push_back(SpaceOp::delete_(m));
            else if (draw.one_in(2))
                ops.push_back(group::set_member_name(m, "name" + std::to_string(time)));
            else
                ops.push_back(group::set_member_introduce(m, draw.one_in(2)));
        } else if (conversation) {
            if (draw.one_in(3))
                ops.push_back(group::set_introductions(*conversation, draw.one_in(2)));
            else if (draw.one_in(2))
                ops.push_back(SpaceOp::set(*conversation, 1, Value("crew" + std::to_string(time))));
            else
                ops.push_back(group::keep_group(*conversation));
        } else {
            return;
        }
    }
    // Refused writes (a move under itself, work a reader may not do) leave the history as it is.
    if (beside)
        (void)s.write_on(log, key, *beside, std::move(ops), ++time);
    else
        (void)s.write_entry(log, key, std::move(ops), ++time);
}

Line first_line(Draw& draw, Story& story) {
    const bool group = !draw.one_in(4);
    const bool three = draw.one_in(2);
    const Person& a = person(0);
    Ops genesis = group ? group::genesis_ops(a.id(), "crew") : ops_of(SpaceOp::add_member(a.id(), 3));
    genesis.push_back(SpaceOp::add_member(person(1).id(), static_cast<std::uint32_t>(1 + draw.below(2))));
    std::vector<HybridPublicKey> to{a.pub(), person(1).pub()};
    if (three) {
        genesis.push_back(SpaceOp::add_member(person(2).id(), static_cast<std::uint32_t>(draw.below(3))));
        to.push_back(person(2).pub());
    }
    if (!group) genesis.push_back(SpaceOp::create(NodeKind::uint(1), ROOT, "shared", {}));
    auto made = Space::create_with(group ? GROUP : FILES, a.log(), a.key(), to, std::move(genesis), ++story.time);
    if (!made) ADD_FAILURE() << made.error();
    Line line;
    line.kind = group ? GROUP : FILES;
    line.replicas[0] = std::move(made->space);
    line.replicas[0]->set_identities(states_at(0));
    line.of(1, 0);
    if (three) line.of(2, 0);
    return line;
}

// Ada hands the space on: the successor starts from the state it carries, adds whoever is in
// it still with their roles and, in a group, sets the carried values again. Whoever had not
// seen her succeed entry may still write in the old space beside it.
Line succeed(Line& old, Draw& draw, Story& story) {
    Space& sa = *old.replicas[0];
    Line next;
    next.kind = old.kind;
    State carried = *State::from_canonical(sa.kind(), sa.state().canonical());
    Succession succession;
    succession.predecessor = sa.id();
    succession.cut = sa.heads();
    succession.initial = Record().with(1, Id32{7}).with(2, Id32{8}).with(3, 1u).with(4, 0u);
    Ops genesis = ops_of(SpaceOp::add_member(person(0).id(), 3));
    std::vector<HybridPublicKey> to{person(0).pub()};
    std::array<bool, PEOPLE> in{};
    for (std::size_t p = 1; p < PEOPLE; ++p) {
        if (!old.writes(p)) continue;
        const auto role = sa.role_of(person(p).id());
        if (!role) continue;
        genesis.push_back(SpaceOp::add_member(person(p).id(), static_cast<std::uint32_t>(*role)));
        to.push_back(person(p).pub());
        in[p] = true;
    }
    if (old.kind == GROUP) {
        const Ops again = group::reassert_ops(sa, carried);
        genesis.insert(genesis.end(), again.begin(), again.end());
    }
    next.initial = carried;
    auto made = Space::create_successor(sa.kind(), succession, EpochKey::generate(), std::move(carried),
                                        person(0).log(), person(0).key(), to, std::move(genesis), ++story.time);
    if (!made) {
        ADD_FAILURE() << made.error();
        return next;
    }
    (void)sa.write_entry(person(0).log(), person(0).key(), ops_of(SpaceOp::succeed(made->space.id())),
                         ++story.time);
    next.replicas[0] = std::move(made->space);
    next.stage[0] = old.stage[0];
    next.replicas[0]->set_identities(states_at(next.stage[0]));
    for (std::size_t d = 1; d < DEVICES; ++d) {
        if (!old.writes(d) || !in[person_of(d)]) continue;
        if (draw.one_in(2)) write_one(old, d, draw, story);
        next.of(d, 0);
        next.learn(d, old.stage[d]);
    }
    return next;
}

// A history: one space or, now and then, a group and its successor.
std::vector<Stored> history(std::uint64_t seed) {
    Draw draw(seed);
    Story story;
    std::vector<Line> lines;
    lines.push_back(first_line(draw, story));
    // Now and then a history long enough that the fold lets go of its oldest changes.
    const bool long_one = draw.one_in(50);
    const std::size_t steps = long_one ? 1100 + draw.below(400) : 10 + draw.below(70);
    const std::size_t hand_on = draw.one_in(4) ? draw.below(steps) : steps;
    for (std::size_t step = 0; step < steps; ++step) {
        if (step == hand_on) lines.push_back(succeed(lines.back(), draw, story));
        Line& line = lines.back();
        std::vector<std::size_t> writers;
        for (std::size_t d = 0; d < DEVICES; ++d)
            if (line.writes(d)) writers.push_back(d);
        write_one(line, draw.of(writers), draw, story);
        if (draw.one_in(long_one ? 40 : 4)) {
            std::vector<std::size_t> held;
            for (std::size_t d = 0; d < DEVICES; ++d)
                if (line.replicas[d]) held.push_back(d);
            const std::size_t to = draw.of(held);
            const std::size_t from = draw.of(held);
            if (to != from) meet(line, to, from, draw);
        }
    }
    std::vector<Stored> out;
    for (Line& line : lines) {
        Space& sa = *line.replicas[0];
        line.learn(0, story.stage);
        for (std::size_t d = 1; d < DEVICES; ++d)
            if (line.replicas[d])
                for (HeldForm& form : line.replicas[d]->sealed_entries().forms)
                    if (!sa.holds_sealed(form.id)) (void)sa.receive(std::move(form.sealed), pairs_of(d));
        out.push_back(Stored{sealed_of(sa), line.initial, Seen::of(sa), story.stage, line.kind});
    }
    return out;
}

// Ada's device starting with the stored entries in this order, as the store starts a held
// space: the genesis opened with her keys, the state it starts from and everyone's identity,
// then the entries opened ahead and taken in one pass, folded as each is taken or once at the
// end, and the few whose key a later entry carried taken in the passes after it.
struct Start {
    Space space;
    std::uint64_t rebuilds = 0;
    // What no pass could open yet, kept to be tried again.
    std::vector<SealedEntry> waiting;

    // Takes an entry in as a running device does, and tries again what waits for a key.
    void take(const SealedEntry& sealed) {
        auto taken = space.receive(sealed, person(0).pairs());
        if (!taken) {
            if (taken.error().kind() == Error::Kind::NoEpochKey) waiting.push_back(sealed);
            return;
        }
        for (bool progress = true; progress;) {
            progress = false;
            std::vector<SealedEntry> again = std::move(waiting);
            waiting.clear();
            for (SealedEntry& s : again) {
                if (space.receive(s, person(0).pairs()))
                    progress = true;
                else
                    waiting.push_back(std::move(s));
            }
        }
    }
};

Start start(const Stored& stored, const Openings& ahead, Space::Folding folding) {
    const Person& a = person(0);
    const std::vector<IdentityRef>& states = states_at(stored.stage);
    auto opened = Space::open_genesis(stored.entries.front(), a.pairs(), states.front());
    if (!opened) ADD_FAILURE() << opened.error();
    Space s = std::move(opened).value();
    if (stored.initial) s.set_initial_state(*stored.initial);
    s.set_identities(states);
    std::vector<Opening> entries = ahead.entries;
    std::vector<SealedEntry> next;
    bool progress = false;
    const std::uint64_t before = s.rebuilds();
    s.receive_all(
        entries.size(), [&](std::size_t i) -> Opening& { return entries[i]; },
        [&](std::size_t i, Result<Insertion> taken) {
            if (taken)
                progress = true;
            else if (taken.error().kind() == Error::Kind::NoEpochKey)
                next.push_back(std::move(entries[i].sealed));
        },
        a.pairs(), true, folding);
    const std::uint64_t rebuilds = s.rebuilds() - before;
    while (progress && !next.empty()) {
        progress = false;
        std::vector<SealedEntry> pass = std::move(next);
        next.clear();
        const auto taken = s.receive_all(pass, a.pairs());
        for (std::size_t i = 0; i < pass.size(); ++i) {
            if (taken[i])
                progress = true;
            else if (taken[i].error().kind() == Error::Kind::NoEpochKey)
                next.push_back(std::move(pass[i]));
        }
    }
    s.set_identities(states);
    s.shrink_to_fit();
    return Start{std::move(s), rebuilds, std::move(next)};
}

struct Order {
    std::string name;
    std::vector<SealedEntry> entries;
};

// The stored order, its reverse, the entries author by author (a catch-up from each in turn),
// and shuffles; the genesis first in each.
std::vector<Order> orders_of(const std::vector<SealedEntry>& stored, Draw& draw, std::size_t shuffles) {
    std::vector<Order> out{{"stored", stored}};
    Order reversed{"reversed", stored};
    std::reverse(reversed.entries.begin() + 1, reversed.entries.end());
    out.push_back(std::move(reversed));
    const Space s = opened(stored, person(0).pairs(), std::nullopt, 0);
    std::vector<std::pair<Id32, std::size_t>> authors;
    for (std::size_t i = 1; i < stored.size(); ++i) {
        auto o = stored[i].open(s.keyring(), person(0).pairs());
        authors.emplace_back(o ? o->entry.author() : Id32{}, i);
    }
    std::ranges::stable_sort(authors, {}, &std::pair<Id32, std::size_t>::first);
    Order by_author{"author by author", {stored.front()}};
    for (const auto& [author, i] : authors) by_author.entries.push_back(stored[i]);
    out.push_back(std::move(by_author));
    for (std::size_t i = 0; i < shuffles; ++i) {
        Order shuffled{"shuffle " + std::to_string(i), stored};
        std::shuffle(shuffled.entries.begin() + 1, shuffled.entries.end(), draw.rng());
        out.push_back(std::move(shuffled));
    }
    return out;
}

struct Tally {
    std::size_t histories = 0;
    std::size_t starts = 0;
    std::size_t folded_on = 0;  // starts folded as taken that owed no rebuild
    std::size_t entries = 0;
    std::size_t successors = 0;
    std::size_t groups = 0;
    std::size_t invalid = 0;
    std::size_t waiting = 0;  // entries of Bob's lost device never confirmed
    std::size_t confirmed = 0;
    std::size_t keeps = 0;

    void count(const Space& s) {
        const auto& graph = s.graph();
        invalid += graph.size() - s.validity().valid.size();
        waiting += s.validity().pending.size();
        for (const Id32& id : graph.sequence()) {
            const SpaceEntry& e = *graph.get(id);
            if (e.signer() == cast().second.signing.public_key() && s.validity().is_valid(id)) ++confirmed;
            keeps += std::ranges::count_if(e.ops(), [](const SpaceOp& op) { return op.is<SpaceOpBody::Keep>(); });
        }
    }
};

// Every order of every space of the history: folded as taken against one rebuild at the end,
// and both against what Ada's own replica made of the same entries.
void check_history(std::uint64_t seed, Tally& tally) {
    const std::vector<Stored> spaces = history(seed);
    Draw draw(seed ^ 0x5eedu);
    ++tally.histories;
    for (std::size_t k = 0; k < spaces.size(); ++k) {
        const Stored& stored = spaces[k];
        tally.entries += stored.entries.size();
        tally.successors += k;
        tally.groups += stored.kind == GROUP;
        for (const Order& order : orders_of(stored.entries, draw, 3)) {
            // Ada's device had stored a part of them when it started, and takes the rest in one
            // by one once it runs.
            const std::size_t count = order.entries.size();
            const std::size_t held = order.name == "stored" ? count : count / 2 + draw.below(count - count / 2) + 1;
            const std::string how = "seed " + std::to_string(seed) + (k ? ", the successor" : "") + ", " +
                                    order.name + ", " + std::to_string(held) + " of " + std::to_string(count) +
                                    " entries at the start";
            const Space first = opened(stored.entries, person(0).pairs(), stored.initial, stored.stage);
            const Openings ahead =
                Space::open_ahead(first.id(), first.keyring(),
                                  std::vector<SealedEntry>(order.entries.begin(),
                                                           order.entries.begin() + static_cast<std::ptrdiff_t>(held)),
                                  person(0).pairs());
            Start as_taken = start(stored, ahead, Space::Folding::AsTaken);
            Start rebuilt = start(stored, ahead, Space::Folding::AtTheEnd);
            ++tally.starts;
            if (as_taken.rebuilds == 0) ++tally.folded_on;
            const Seen taken = Seen::of(as_taken.space);
            const Seen once = Seen::of(rebuilt.space);
            ASSERT_TRUE(taken == once) << how << ": folded as taken and rebuilt differ in " << differences(taken, once);
            ASSERT_TRUE(as_taken.space.state() == rebuilt.space.state()) << how;
            for (std::size_t i = held; i < count; ++i) {
                as_taken.take(order.entries[i]);
                rebuilt.take(order.entries[i]);
            }
            const Seen later = Seen::of(as_taken.space);
            const Seen rebuilt_later = Seen::of(rebuilt.space);
            ASSERT_TRUE(later == rebuilt_later)
                << how << ", then the rest: differ in " << differences(later, rebuilt_later);
            if (order.name == "stored") tally.count(rebuilt.space);
            EXPECT_TRUE(rebuilt_later == stored.want)
                << how << ", then the rest: a start and the replica that wrote differ in "
                << differences(rebuilt_later, stored.want);
        }
    }
}

std::optional<std::uint64_t> setting(const char* name) {
    const char* text = std::getenv(name);
    if (!text || !*text) return std::nullopt;
    return std::strtoull(text, nullptr, 10);
}

TEST(FoldAsTaken, AnyHistoryInAnyOrderFoldsAsOneRebuildAtTheEnd) {
    const std::optional<std::uint64_t> count = setting("VELKARON_FOLD_HISTORIES");
    const std::uint64_t from = setting("VELKARON_FOLD_SEED").value_or(1);
    std::vector<std::uint64_t> seeds;
    if (count) {
        for (std::uint64_t i = 0; i < *count; ++i) seeds.push_back(from + i);
    } else {
        // A files space whose lost device's entries wait and are vouched for, a group handed
        // on, a group with entries that wait, and one handed on whose waiting entries are
        // confirmed.
        seeds = {1, 2, 6, 7};
    }
    Tally tally;
    for (const std::uint64_t seed : seeds) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        check_history(seed, tally);
        if (::testing::Test::HasFailure()) break;
    }
    std::printf("%zu histories (%zu groups, %zu successors), %zu starts of %zu entries, %zu folded as taken "
                "without a rebuild; in the stored orders %zu entries not valid, %zu waiting, %zu of the lost "
                "device's confirmed, %zu keeps\n",
                tally.histories, tally.groups, tally.successors, tally.starts, tally.entries, tally.folded_on,
                tally.invalid, tally.waiting, tally.confirmed, tally.keeps);
}

}  // namespace
}  // namespace velkaron_space::testing::fold_as_taken
