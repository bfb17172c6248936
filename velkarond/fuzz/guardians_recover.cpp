// The recover entry a recovery helper carried, over a relationship space
// whose carried state is decoded from arbitrary bytes: `relationship_recover`
// never crashes, and what it finds is a recover entry of the person that the
// helper carried among their first 1,024 carried nodes about that person.

#include <array>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <span>
#include <utility>

#include "space/numbers.hpp"
#include "space/relationship.hpp"
#include "space/space.hpp"
#include "velkarond/guardians/guarded.hpp"
#include "velkarond/guardians/helpers.hpp"

namespace guardians_recover {

using namespace velkaron_space;
using entry::Id32;
using entry::NodeKind;

struct Writer {
    velkaron_identity::log::DeviceKeys device = velkaron_identity::log::DeviceKeys::generate();
    velkaron_identity::log::Created created = *velkaron_identity::log::IdentityLog::create(device);
};

// A successor relationship space of two writers that starts from a carried
// state; the input replaces that state.
space::Space& space_of() {
    static space::Space* made = [] {
        static const Writer a, b;
        entry::Succession succession;
        succession.predecessor = Id32{9};
        succession.initial = velkaron_encoding::value::Record().with(1, Id32{1}).with(2, Id32{2});
        const std::array keys{a.device.hybrid.public_key(), b.device.hybrid.public_key()};
        const NodeKind kind = NodeKind::uint(numbers::space_kind::RELATIONSHIP);
        auto m = space::Space::create_successor(kind, succession, entry::EpochKey::generate(), state::State(kind),
                                                a.created.log, a.device.signing, keys,
                                                relationship::genesis_ops(a.created.log.id(), b.created.log.id()), 1);
        if (!m) std::abort();
        auto* s = new space::Space(std::move(m->space));
        const std::array states{a.created.log.state(), b.created.log.state()};
        s->set_identities(states);
        return s;
    }();
    return *made;
}

}  // namespace guardians_recover

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace guardians_recover;
    namespace g = velkarond::guardians;
    auto record = velkaron_encoding::value::Record::decode(std::span(data, size));
    if (!record) return 0;
    space::Space& s = space_of();
    auto initial = state::State::from_canonical(s.kind(), *record);
    if (!initial) return 0;
    s.set_initial_state(*initial);
    const auto carried = relationship::carried(s);
    std::set<std::pair<Id32, Id32>> pairs;
    for (const auto& c : carried) pairs.emplace(c.author, c.identity);
    // A pair nobody carried anything for finds nothing.
    pairs.emplace(Id32{7}, Id32{8});
    for (const auto& [helper, person] : pairs) {
        const auto found = g::relationship_recover(s, helper, person);
        if (!found) continue;
        std::size_t looked = 0;
        bool among = false;
        for (const auto& c : carried) {
            if (c.author != helper || c.identity != person) continue;
            if (++looked > g::MAX_CARRIED) break;
            auto entry = g::IdentityEntry::decode(c.entry);
            if (entry && entry->id() == *found && entry->identity() == person && g::recovery_of_entry(*entry)) {
                among = true;
                break;
            }
        }
        if (!among) std::abort();
    }
    return 0;
}
