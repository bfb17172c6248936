// Envelope keys and mailbox tokens: which key seals for a space, which
// space an arriving token leads to, and which tokens were handed out.

#include <algorithm>

#include "space/succession.hpp"
#include "velkarond/store/core.hpp"

namespace velkarond::core {

namespace relationship = velkaron_space::relationship;

namespace {

// Predecessors are followed this far and no further.
constexpr std::size_t chain_walk = 64;

// Empty both for a space that succeeds nothing and for a succession that names no predecessor.
std::optional<Id> predecessor(const Space& space) {
    const auto& succession = space.succession();
    if (!succession) return std::nullopt;
    return succession->predecessor;
}

bool has_token(std::span<const Reach> reach, const Token& token) {
    return std::ranges::any_of(reach, [&](const Reach& r) { return r.token == token; });
}

}  // namespace

// Gives the key of the current epoch only. Nothing comes back if the space is not open, has no
// epoch yet, or lacks that epoch's key in its keyring.
std::optional<EnvelopeKey> Core::envelope_key(const Id& space_id) const {
    const Space* space = open_in(holders, space_id);
    if (!space || !space->epoch()) return std::nullopt;
    const auto* key = space->keyring().get(space->epoch()->epoch);
    if (!key) return std::nullopt;
    return EnvelopeKey{space->epoch()->epoch, key->mailbox_key()};
}

std::optional<Id> Core::space_of_token(const Token& token) const {
    if (!identity) return std::nullopt;
    const Id& me = identity->log.id();
    // Current records anywhere win over records since replaced.
    for (auto reader : {&relationship::reach_of, &relationship::reach_ever}) {
        // The whole set of holders is searched with one reader before the next is tried. The match
        // is passed through current, so the id returned may differ from that of the space whose
        // record held the token.
        for (const auto& [id, holder] : holders) {
            if (holder.space && has_token(reader(*holder.space, me), token)) return current(id);
        }
    }
    return std::nullopt;
}

// Tries the token's space first, then its predecessors from nearest to farthest, then other
// successors of those. The first one that holds the epoch's key wins. An unknown token gives
// nothing, while a known token whose key is not held gives the space without a key, so callers can
// tell the two apart.
std::optional<EnvelopeSpace> Core::envelope_space(const Token& token, const EpochId& epoch) const {
    const auto start = space_of_token(token);
    if (!start) return std::nullopt;
    std::vector<Id> candidates{*start};
    // The bound also ends a walk over predecessors that name each other in a circle.
    for (std::size_t lookups = 0; lookups < chain_walk; ++lookups) {
        const Space* space = open_in(holders, candidates.back());
        const auto before = space ? predecessor(*space) : std::nullopt;
        if (!before) break;
        candidates.push_back(*before);
    }
    // Other successors of the same predecessors may hold the epoch too.
    for (const auto& [id, holder] : holders) {
        if (!holder.space) continue;
        const auto before = predecessor(*holder.space);
        // The starting space can be added a second time here, since its own predecessor is in the
        // list. That costs one more lookup and changes no answer.
        if (before && std::ranges::find(candidates, *before) != candidates.end()) candidates.push_back(id);
    }
    for (const Id& candidate : candidates) {
        const Space* space = open_in(holders, candidate);
        if (!space) continue;
        if (const auto* key = space->keyring().get(epoch)) return EnvelopeSpace{candidate, key->mailbox_key()};
    }
    return EnvelopeSpace{*start, std::nullopt};
}

// Collects replaced tokens as well as current ones, from this space back through its predecessors,
// and stops at the first that is not open.
std::vector<Token> Core::tokens_given(const Id& space_id, const Id& host) const {
    if (!identity) return {};
    std::vector<Token> out;
    std::optional<Id> next = space_id;
    for (std::size_t i = 0; i < chain_walk && next; ++i) {
        const Space* space = open_in(holders, *next);
        if (!space) break;
        for (const Reach& r : relationship::reach_ever(*space, identity->log.id())) {
            if (r.host == host) out.push_back(r.token);
        }
        next = predecessor(*space);
    }
    // Sorted first because unique removes only neighbouring duplicates.
    std::ranges::sort(out);
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Finds tokens to replace when a member of the predecessor is not in this space's genesis. With
// older members A, B and C, a genesis of A and B goes on to the tokens, while one of A, B, C and D
// returns none.
std::vector<Token> Core::carried_tokens_to_replace(const Id& space_id, const Id& who) const {
    const Space* space = open_in(holders, space_id);
    if (!space) return {};
    const auto before = predecessor(*space);
    if (!before) return {};
    const auto genesis = velkaron_space::succession::genesis_members(*space);
    const Space* older = open_in(holders, *before);
    if (!older) return {};
    const auto members = older->validity().identities();
    const bool all_kept = std::ranges::all_of(members, [&](const Id& m) {
        return std::ranges::any_of(genesis, [&](const auto& g) { return g.first == m; });
    });
    if (all_kept) return {};
    const auto written = relationship::reach_ever(*space, who);
    std::vector<Token> out;
    for (const Reach& r : relationship::reach_of(*space, who)) {
        // Keeps the tokens that reach_of reports and reach_ever does not.
        if (!has_token(written, r.token)) out.push_back(r.token);
    }
    return out;
}

std::vector<Reach> Core::reach_of(const Id& space_id, const Id& who) const {
    const Space* space = open_in(holders, space_id);
    if (!space) return {};
    return relationship::reach_of(*space, who);
}

}  // namespace velkarond::core
