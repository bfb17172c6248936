// What waits for an answer and what a pass of the introductions service
// does, over a small real relationship space whose initial state is
// decoded from arbitrary bytes, and a group space of the same people. The
// first byte picks who this account is and how its contacts are set. None
// may crash; a pass writes only into the spaces it was handed, and takes
// up at most one invitation per introduction.

#include <array>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "space/group.hpp"
#include "space/numbers.hpp"
#include "space/relationship.hpp"
#include "space/space.hpp"
#include "velkarond/contacts/introductions_rules.hpp"

namespace {

namespace introductions_rules_fuzz {

using namespace velkaron_space;
using entry::Id32;
using space::Space;

struct Writer {
    velkaron_identity::log::DeviceKeys device = velkaron_identity::log::DeviceKeys::generate();
    velkaron_identity::log::Created created = *velkaron_identity::log::IdentityLog::create(device);
    const Id32& id() const { return created.log.id(); }
};

const Writer& person(int i) {
    static const std::array<Writer, 3> people{};
    return people[i];
}

void write(Space& s, int who, space::Ops ops) {
    (void)s.write_entry(person(who).created.log, person(who).device.signing, std::move(ops), 7);
}

// A successor of kind `kind` by person 0 with person 1, from a carried state.
Space successor(std::uint64_t kind_number, space::Ops genesis) {
    entry::Succession succession;
    succession.predecessor = Id32{9};
    succession.initial = velkaron_encoding::value::Record().with(1, Id32{1}).with(2, Id32{2});
    const auto kind = entry::NodeKind::uint(kind_number);
    const std::array keys{person(0).device.hybrid.public_key(), person(1).device.hybrid.public_key(),
                          person(2).device.hybrid.public_key()};
    auto m = Space::create_successor(kind, succession, entry::EpochKey::generate(), state::State(kind),
                                     person(0).created.log, person(0).device.signing, keys, std::move(genesis), 1);
    if (!m) std::abort();
    Space s = std::move(m->space);
    const std::array states{person(0).created.log.state(), person(1).created.log.state(),
                            person(2).created.log.state()};
    s.set_identities(states);
    return s;
}

Space made_group() {
    auto ops = group::genesis_ops_for(person(0).id(), "g", false);
    ops.push_back(entry::SpaceOp::add_member(person(1).id(), 1));
    ops.push_back(entry::SpaceOp::add_member(person(2).id(), 2));
    ops.push_back(group::create_member(person(1).id(), "b", true));
    ops.push_back(group::create_member(person(2).id(), "c", false));
    return successor(numbers::space_kind::GROUP, std::move(ops));
}

Space& group_space() {
    static Space s = made_group();
    return s;
}

// Introductions of each kind by both members: an introduction, an ask, an
// answer with an invitation-like record, a decline.
Space made_relationship() {
    namespace rel = relationship;
    Space s = successor(numbers::space_kind::RELATIONSHIP, rel::genesis_ops(person(0).id(), person(1).id()));
    const auto answer = velkaron_encoding::value::Record().with(1, person(2).id()).with(8, person(0).id());
    write(s, 0, {rel::create_introduction(person(0).id(), person(2).id(), "c", std::nullopt, answer, std::nullopt)});
    write(s, 1, {rel::create_introduction(person(0).id(), person(2).id(), "c", "n", std::nullopt, group_space().id())});
    write(s, 1, {rel::create_introduction(person(1).id(), person(2).id(), "", std::nullopt, std::nullopt,
                                          std::nullopt)});
    const auto first = entry::derived_id(s.heads().front(), 0);
    write(s, 0, {rel::decline_introduction(first)});
    return s;
}

Space& relationship_space() {
    static Space s = made_relationship();
    return s;
}

}  // namespace introductions_rules_fuzz

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace fz = introductions_rules_fuzz;
    namespace intro = velkarond::introductions;
    if (size < 2) return 0;
    // Bit 0: the group's state is decoded instead; bits 1-2: who this
    // account is; bits 3-7: the contacts' flags and whether the third
    // person is a contact too, in the same space.
    const std::uint8_t pick = data[0];
    Space& rel = fz::relationship_space();
    Space& grp = fz::group_space();
    Space& decoded = (pick & 1) != 0 ? grp : rel;
    auto record = velkaron_encoding::value::Record::decode(std::span(data + 1, size - 1));
    if (!record) return 0;
    auto initial = velkaron_space::state::State::from_canonical(decoded.kind(), *record);
    if (!initial) return 0;
    decoded.set_initial_state(*initial);

    const int me = ((pick >> 1) & 3) % 3;
    std::vector<velkaron_space::account::ContactRecord> contacts;
    for (int i = 0; i < 3; ++i) {
        if (i == me || (i == 2 && (pick & 0x80) == 0)) continue;
        velkaron_space::account::ContactRecord c;
        c.identity = fz::person(i).id();
        c.relationship = rel.id();
        c.trusted = (pick & 0x08) == 0;
        c.refused = (pick & 0x10) != 0;
        c.introductions = (pick & 0x20) == 0;
        if ((pick & 0x40) != 0) c.suggested_name = "s";
        contacts.push_back(std::move(c));
    }
    const intro::SpaceOf space_of = [&](const intro::Key32& id) -> const Space* {
        if (id == rel.id()) return &rel;
        if (id == grp.id()) return &grp;
        return nullptr;
    };
    const intro::Key32 my_id = fz::person(me).id();
    (void)intro::waiting_in(my_id, contacts, space_of);
    const auto pass = intro::plan(my_id, contacts, space_of);
    for (const auto& [id, ops] : pass.writes) {
        if (id != rel.id() || ops.empty()) std::abort();
    }
    if (pass.uses.size() > velkaron_space::relationship::introductions(rel).size() * contacts.size()) std::abort();
    for (const auto& c : contacts) (void)intro::introduces(contacts, c);
    return 0;
}
