// A space's place in its chain of hand-ons: the current space, the chain
// back to the first one, and what changed or ended on the way.

#include "velkarond/store/core.hpp"

namespace velkarond::core {

using velkaron_space::entry::SpaceEntry;
using velkaron_space::entry::SpaceOpBody;

namespace {

// Bounds both walks: the steps current() takes, and the ids chain_in() returns, the starting one
// included. current() keeps no list of ids it has visited, so this is what ends it if the links
// form a loop.
constexpr int chain_bound = 64;

}  // namespace

// Walks one link at a time, back or forward, and stays on the last id it reached when there is no
// open space to go on to. An id that open_in does not find comes back unchanged.
Id Core::current(const Id& space_id) const {
    Id candidate = space_id;
    for (int step = 0; step < chain_bound; ++step) {
        const Space* space = open_in(holders, candidate);
        if (!space) break;
        if (auto before = predecessor_of(*space)) {
            const Space* p = open_in(holders, *before);
            // An empty successor differs from the candidate too, so a space its predecessor does
            // not name gives way to that predecessor. If B follows A but A names C, a walk from B
            // goes to A, then forward to C if C is open here.
            if (p && p->successor() != candidate) {
                candidate = *before;
                continue;
            }
        }
        auto next = space->successor();
        if (!next || !open_in(holders, *next)) break;
        candidate = *next;
    }
    return candidate;
}

bool Core::is_superseded(const Id& space_id) const { return current(space_id) != space_id; }

std::vector<Id> Core::chain(const Id& space_id) const {
    return chain_in(account_spaces(), space_id);
}

// The result starts with space_id itself and runs from newer to older, so it is never empty.
std::vector<Id> Core::chain_in(std::span<const velkaron_space::account::SpaceRecord> records,
                               const Id& space_id) const {
    std::vector<Id> out{space_id};
    while (out.size() < chain_bound) {
        const Id last = out.back();
        std::optional<Id> next;
        // What the open space says comes first; the account's records are asked only when it gives
        // no predecessor, so a chain can run on through spaces not open here.
        if (const Space* space = open_in(holders, last)) next = predecessor_of(*space);
        if (!next) {
            for (const auto& record : records) {
                if (record.space == last && record.followed_from) {
                    next = record.followed_from;
                    break;
                }
            }
        }
        // A repeated id would send the walk round in a circle.
        if (!next || std::ranges::find(out, *next) != out.end()) break;
        out.push_back(*next);
    }
    return out;
}

// The pointer leads into the core's own state, so it must not outlive a change to that log's place
// there.
const velkaron_identity::log::IdentityLog* Core::log_of(const Id& who) const {
    if (identity && identity->log.id() == who) return &identity->log;
    auto it = others.find(who);
    return it == others.end() ? nullptr : &it->second.log;
}

std::optional<velkaron_space::succession::Changes> Core::changes_of(const Id& space_id) const {
    const Space* space = open_in(holders, space_id);
    if (!space) return std::nullopt;
    auto before = predecessor_of(*space);
    if (!before) return std::nullopt;
    const Space* predecessor = open_in(holders, *before);
    if (!predecessor) return std::nullopt;
    return velkaron_space::succession::changes(*predecessor, *space);
}

SuccessionNews Core::succession_news(const Id& space_id) const {
    auto it = holders.find(space_id);
    if (it == holders.end()) return {};
    SuccessionNews news;
    // These ids are told even when the space is not open; text that hex32 does not read is
    // skipped.
    for (const std::string& text : it->second.notes.did_not_stand) {
        if (auto id = hex32(text)) news.ids.push_back(*id);
    }
    const Space* space = open_in(holders, space_id);
    if (space && space->ended() && current(space_id) == space_id) {
        news.message = it->second.notes.verdict.value_or("it has ended; what is in its place has not come here yet");
    }
    return news;
}

std::vector<std::pair<Id, Id>> Core::kept_after_recovery(std::span<const Id> device_keys) const {
    if (!identity) return {};
    const Id& me = identity->log.id();
    std::vector<std::pair<Id, Id>> out;
    for (const auto& [group, holder] : holders) {
        if (!holder.space || !holder.space->kind().is(4)) continue;
        for (const Id& id : holder.space->graph().sequence()) {
            const SpaceEntry* e = holder.space->entry(id);
            if (!e || e->author() != me || std::ranges::find(device_keys, e->signer()) == device_keys.end()) continue;
            for (const SpaceOp& op : e->ops()) {
                const auto* succeed = op.get_if<SpaceOpBody::Succeed>();
                if (!succeed || !kept_by_me_now(group, e->signer(), id)) continue;
                // Several entries may name the same successor, so each pair is listed once.
                std::pair<Id, Id> pair{group, succeed->successor};
                if (std::ranges::find(out, pair) == out.end()) out.push_back(pair);
            }
        }
    }
    return out;
}

}  // namespace velkarond::core
