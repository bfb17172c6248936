// Every relationship and group reader on a small real space whose initial state is decoded from
// arbitrary bytes: none may crash. The first byte picks a relationship or a group space.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "space/group.hpp"
#include "space/numbers.hpp"
#include "space/relationship.hpp"
#include "space/space.hpp"

namespace {

using namespace velkaron_space;
using entry::Id32;
using entry::NodeKind;
using entry::SpaceOp;
using space::Ops;
using space::Space;

struct Writer {
    velkaron_identity::log::DeviceKeys device = velkaron_identity::log::DeviceKeys::generate();
    velkaron_identity::log::Created created = *velkaron_identity::log::IdentityLog::create(device);
    const Id32& id() const { return created.log.id(); }
};

const Writer& first() {
    static const Writer w;
    return w;
}

const Writer& second() {
    static const Writer w;
    return w;
}

void write(Space& s, const Writer& w, Ops ops) {
    (void)s.write_entry(w.created.log, w.device.signing, std::move(ops), 7);
}

// A successor that starts from a carried state, with a few entries of both writers.
Space made(const NodeKind& kind) {
    entry::Succession succession;
    succession.predecessor = Id32{9};
    succession.initial = velkaron_encoding::value::Record().with(1, Id32{1}).with(2, Id32{2});
    const bool is_group = kind.is(numbers::space_kind::GROUP);
    Ops genesis = is_group ? group::genesis_ops_for(first().id(), "g", true)
                           : relationship::genesis_ops(first().id(), second().id());
    if (is_group) genesis.push_back(SpaceOp::add_member(second().id(), 1));
    const std::array keys{first().device.hybrid.public_key(), second().device.hybrid.public_key()};
    auto m = Space::create_successor(kind, succession, entry::EpochKey::generate(), state::State(kind),
                                     first().created.log, first().device.signing, keys,
                                     std::move(genesis), 1);
    if (!m) std::abort();
    Space s = std::move(m->space);
    const std::array states{first().created.log.state(), second().created.log.state()};
    s.set_identities(states);
    const auto conv = relationship::the_conversation(s).value_or(entry::NodeId{});
    write(s, first(), {relationship::create_message(conv, "hi")});
    const entry::NodeId message = entry::derived_id(s.heads().front(), 0);
    write(s, second(), {relationship::create_read_marker(conv, message),
                        relationship::create_reaction(message, "+1"),
                        relationship::set_presence(second().id(), Id32{3})});
    relationship::Reach reach;
    reach.host = Id32{4};
    write(s, first(), {relationship::set_reach(first().id(), std::span(&reach, 1)),
                       relationship::create_introduction(first().id(), second().id(), "x",
                                                         std::nullopt, std::nullopt, std::nullopt),
                       relationship::create_held_account(Id32{5}),
                       group::create_member(second().id(), "b", false)});
    write(s, second(), relationship::create_host_offer(std::vector<relationship::Bytes>{{1}}));
    return s;
}

Space& space_of(bool group_space) {
    static Space relationship_space = made(NodeKind::uint(numbers::space_kind::RELATIONSHIP));
    static Space group_space_ = made(NodeKind::uint(numbers::space_kind::GROUP));
    return group_space ? group_space_ : relationship_space;
}

void read_all(const Space& s, const state::State& initial) {
    namespace rel = relationship;
    std::vector<Id32> people{first().id(), second().id()};
    for (const auto& [id, node] : s.state().nodes()) {
        (void)rel::place_of(s, node);
        (void)rel::message_place(s, id);
        (void)rel::as_created(node, 1);
        (void)rel::as_created(s, node, 2);
        (void)rel::authors_own(s, node, 3);
        people.push_back(node.author);
    }
    (void)rel::the_conversation(s);
    (void)rel::conversation(s);
    const auto messages = rel::messages(s);
    for (const auto& m : messages)
        if (auto place = rel::message_place(s, m.id)) (void)rel::before_place(s, messages, *place);
    (void)rel::introductions(s);
    (void)rel::hostings(s);
    (void)rel::guardian_personas(s);
    (void)rel::guardian_requests(s);
    (void)rel::proposals(s);
    (void)rel::carried(s);
    (void)rel::held_full(s);
    for (const auto& [author, space_id] : rel::held(s)) (void)rel::held_node(s, author, space_id);
    for (const Id32& who : people) {
        (void)rel::read_marker(s, who);
        (void)rel::read_by(s, who, messages);
        (void)rel::reach_of(s, who);
        (void)rel::reach_ever(s, who);
        (void)rel::reach_is_set(s.state(), who);
        (void)rel::presence_of(s.state(), who);
        (void)rel::rests_on(s.state(), who);
        (void)rel::naming_began(s, who);
        (void)rel::guardian_persona_at(s, who);
        (void)rel::held_account(s, who);
        (void)group::role_of(s, who);
        (void)group::joined(s, who);
    }
    (void)group::name(s);
    (void)group::introductions(s);
    (void)group::for_call(s);
    (void)group::member_nodes(s.state());
    (void)group::members(s);
    (void)group::taken_out(s);
    (void)group::offers(s.state());
    (void)group::reassert_ops(s, initial);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool group_space = (data[0] & 1) != 0;
    Space& s = space_of(group_space);
    auto record = velkaron_encoding::value::Record::decode(std::span(data + 1, size - 1));
    if (!record) return 0;
    auto initial = state::State::from_canonical(s.kind(), *record);
    if (!initial) return 0;
    s.set_initial_state(*initial);
    read_all(s, *initial);
    return 0;
}
