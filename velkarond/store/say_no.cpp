// Saying no again in a successor: the hosts that the own reach dropped in
// the predecessor after the cut, and that the successor refuses, leave the
// successor's reach too, with what the reach rests on.

#include "space/numbers.hpp"
#include "space/relationship.hpp"
#include "velkarond/store/core.hpp"
#include "velkarond/store/space_log.hpp"

namespace velkarond::core {

namespace relationship = velkaron_space::relationship;
namespace reach_field = velkaron_space::numbers::reach_field;
using velkaron_space::state::FieldValue;

namespace {

// The last rests-on value set after the cut: the current field first, the older one after it.
std::optional<Id> rests_on_after(const velkaron_space::state::State& state, const Id& me, const HashIds& carried) {
    // For each field the values are walked from the back, so the last usable one wins. The older
    // field is reached only if the current one yields nothing.
    for (std::uint64_t field : {reach_field::RESTS_ON, relationship::old_no_record_key()}) {
        const auto values = state.reach_values(me, field);
        for (auto it = values.rbegin(); it != values.rend(); ++it) {
            // A value whose entry was carried into the successor is not from after the cut, and
            // one without content names nothing.
            if (carried.contains(it->entry) || !it->value) continue;
            const auto* record = it->value->as_record();
            const auto* value = record ? record->get(1) : nullptr;
            const auto* bytes = value ? value->as_bytes() : nullptr;
            // A malformed record is passed over rather than ending the search, so an earlier
            // well-formed value can still be found.
            if (!bytes || bytes->size() != 32) continue;
            Id out{};
            std::ranges::copy(*bytes, out.begin());
            return out;
        }
    }
    return std::nullopt;
}

}  // namespace

// Works in two passes: the pairs of successor and predecessor are gathered first, so that no write
// happens during the walk over the holders. The result groups the encoded new entries by
// successor.
std::vector<SpaceEntries> Core::say_no_again() {
    if (!identity) return {};
    const Id me = identity->log.id();
    std::vector<std::pair<Id, Id>> pairs;
    for (const auto& [id, holder] : holders) {
        if (!holder.space) continue;
        const auto& part = holder.space->succession();
        if (!part || !part->predecessor || !open_in(holders, *part->predecessor)) continue;
        // A successor takes part only if it is the current one of its predecessor and is joined.
        if (current(*part->predecessor) == id && is_joined(id)) pairs.emplace_back(id, *part->predecessor);
    }
    std::vector<SpaceEntries> out;
    for (const auto& [a, p] : pairs) {
        auto carried = carried_into(a);
        if (!carried) continue;
        const Space& old_space = *holders.at(p).space;
        const auto hosts = old_space.state().reach_values(me, reach_field::HOSTS);
        // If each hosts value was carried over, the reach did not change after the cut. An empty
        // list passes this test too and is skipped.
        if (std::ranges::all_of(hosts, [&](const FieldValue& v) { return carried->contains(v.entry); })) continue;
        const std::vector<Reach> old_reach = relationship::reach_of(old_space, me);
        const std::optional<Id> rests = rests_on_after(old_space.state(), me, *carried);
        const auto refused = hosts_no(a);
        const Space* new_space = open_in(holders, a);
        const std::vector<Reach> reach = new_space ? relationship::reach_of(*new_space, me) : std::vector<Reach>{};
        std::vector<Reach> kept;
        // A spoken no with an empty old reach keeps no host at all. Otherwise a host goes only if
        // it is refused and absent from the old reach: with reach A, B, C, old reach A, and A and
        // B refused, A and C are kept.
        if (!(refused.said_no && old_reach.empty())) {
            for (const Reach& r : reach) {
                const bool listed = std::ranges::any_of(old_reach, [&](const Reach& o) { return o.host == r.host; });
                if (!refused.not_this(r.host) || listed) kept.push_back(r);
            }
        }
        // The kept list is a filtered copy of reach, so equal sizes mean that nothing was dropped
        // and nothing needs writing.
        if (kept.size() == reach.size()) continue;
        Ops ops_{relationship::set_reach(me, kept)};
        // The rests-on value goes into the same write as the reduced reach.
        if (rests) ops_.push_back(relationship::set_rests_on(me, *rests));
        Writes writes = write(a, std::move(ops_));
        if (writes.error) {
            core_log().debug("space {}: the no again: {}", short_id(a), writes.error->message());
            continue;
        }
        SpaceEntries written{a, {}};
        for (WrittenEntry& e : writes.written) written.second.push_back(std::move(e.bytes));
        out.push_back(std::move(written));
    }
    return out;
}

}  // namespace velkarond::core
