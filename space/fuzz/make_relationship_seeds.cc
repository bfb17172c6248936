// Writes the seed corpus of the relationship_readers fuzzer: canonical states of relationship
// and group trees, each after a byte that picks the space kind. Run once by hand:
//   make_relationship_seeds space/fuzz/corpus/relationship_readers
// (built against velkaron_space; not part of the build).

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "space/group.hpp"
#include "space/numbers.hpp"
#include "space/relationship.hpp"
#include "space/state_build.hpp"

using namespace velkaron_space;
using entry::Id32;
using entry::NodeId;
using entry::NodeKind;
using velkaron_encoding::value::Record;
using velkaron_encoding::value::Value;
using Bytes = std::vector<std::uint8_t>;

namespace {

void write(const std::string& dir, const std::string& name, std::uint8_t which,
           const state::State& s) {
    std::filesystem::create_directories(dir);
    Bytes b{which};
    const Bytes body = s.canonical().encode();
    b.insert(b.end(), body.begin(), body.end());
    std::ofstream out(dir + "/" + name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

NodeId nid(std::uint8_t n) {
    NodeId id{};
    id[0] = n;
    return id;
}

Id32 id32(std::uint8_t n) {
    Id32 id{};
    id[0] = n;
    return id;
}

NodeKind k(std::uint64_t n) {
    return NodeKind::uint(n);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::string dir = argv[1];
    namespace kind = relationship::kind;

    state::StateBuilder r(NodeKind::uint(numbers::space_kind::RELATIONSHIP));
    r.node(nid(1), state::ROOT, k(kind::CONVERSATION), "conversation");
    r.node(nid(2), nid(1), k(kind::MESSAGE), "message").value(1, Value("old")).author(id32(1));
    r.node(nid(3), nid(1), k(kind::MESSAGE), "message")
        .value(1, Value("reply"))
        .value(3, Value(nid(2)))
        .value(2, Value::list({Value(Record().with(1, "f").with(2, Record().with(1, 1u)))}));
    r.node(nid(4), nid(2), k(kind::REACTION), "reaction").value(1, Value("+1"));
    r.node(nid(5), nid(1), k(kind::READ), "read").value(1, Value(nid(2))).author(id32(2));
    r.node(nid(6), state::ROOT, k(kind::INTRODUCTION), "introduction")
        .value(1, Value(id32(1)))
        .value(2, Value(id32(3)))
        .value(7, Value(1u));
    r.node(nid(7), state::ROOT, k(kind::HOST_OFFER), "host offer").author(id32(1));
    r.node(nid(8), nid(7), k(kind::HOST_SERVING), "host serving").value(1, Value(Bytes{1}));
    r.node(nid(9), nid(7), k(kind::HOST_ACCEPTED), "host accepted").author(id32(2));
    r.node(nid(10), state::ROOT, k(kind::HELD_COPY), "held copy")
        .value(1, Value(id32(4)))
        .value(2, Value(1u));
    r.node(nid(11), state::ROOT, k(kind::GUARDIAN_PERSONA), "guardian persona")
        .value(1, Value(id32(5)))
        .value(2, Value::list({Value(Bytes{1})}));
    r.node(nid(12), state::ROOT, k(kind::RECOVERY), "recovery")
        .value(1, Value(id32(1)))
        .value(3, Value(id32(2)));
    r.reach(id32(1), numbers::reach_field::HOSTS,
            Value::list({Value(Record()
                                   .with(1, Value::list({}))
                                   .with(2, id32(7))
                                   .with(3, nid(7)))}));
    write(dir, "relationship", 0, r.build());
    write(dir, "empty", 0, state::StateBuilder(NodeKind::uint(3)).build());

    state::StateBuilder g(NodeKind::uint(numbers::space_kind::GROUP));
    g.node(nid(1), state::ROOT, k(group::kind::CONVERSATION), "conversation")
        .value(1, Value("crew"))
        .value(2, Value(0u))
        .value(3, Value(1u));
    g.node(nid(2), state::ROOT, k(group::kind::MEMBER), "member")
        .value(1, Value(id32(1)))
        .value(2, Value("a"))
        .value(3, Value(0u));
    g.node(nid(3), state::ROOT, k(group::kind::OFFER), "offer")
        .value(1, Value(id32(9)))
        .unset(1, id32(1));
    write(dir, "group", 1, g.build());
    return 0;
}
