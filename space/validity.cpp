// The judge: the arrival of entries, the genesis rules, pasts, rights and closing.

#include "space/validity.hpp"

#include <algorithm>

#include "space/error.hpp"
#include "space/numbers.hpp"

namespace velkaron_space::validity {

namespace numbers = velkaron_space::numbers;
using B = entry::SpaceOpBody;
using error::broken_invariant;

// ---- Bits ----

namespace {
// One chunk is 16 words of 64 bits. The literals 16 and 64 in the functions below depend on this,
// so they must change together.
constexpr std::size_t CHUNK_BITS = 1024;
}

// Finds the chunk, the word in it and the bit in that word: 1100 gives chunk 1, word 17 % 16 = 1
// and bit 12. Chunks are shared between sets and copied only when one of them has to change.
void Bits::set(std::uint32_t number) {
    const std::size_t c = number / CHUNK_BITS;
    const std::size_t word = (number / 64) % 16;
    const std::uint64_t bit = std::uint64_t{1} << (number % 64);
    // Returns before the sharing check, so setting a bit that is already there never copies a
    // shared chunk.
    if (c < chunks_.size() && chunks_[c] && ((*chunks_[c])[word] & bit)) return;
    // The new slots are null, which stands for a chunk without any bits.
    if (chunks_.size() <= c) chunks_.resize(c + 1);
    auto& chunk = chunks_[c];
    if (!chunk) {
        auto fresh = std::make_shared<Chunk>();
        fresh->fill(0);
        chunk = std::move(fresh);
    } else if (chunk.use_count() > 1) {
        // Another set holds this chunk too; writing in place would add the number to that set as
        // well.
        chunk = std::make_shared<Chunk>(*chunk);
    }
    // Every chunk is made as a mutable Chunk; one held only here may change in place.
    (*const_cast<Chunk*>(chunk.get()))[word] |= bit;
}

bool Bits::contains(std::uint32_t number) const {
    const std::size_t c = number / CHUNK_BITS;
    if (c >= chunks_.size() || !chunks_[c]) return false;
    return ((*chunks_[c])[(number / 64) % 16] >> (number % 64)) & 1;
}

bool Bits::intersects(const Bits& other) const {
    const std::size_t n = std::min(chunks_.size(), other.chunks_.size());
    for (std::size_t c = 0; c < n; ++c) {
        if (!chunks_[c] || !other.chunks_[c]) continue;
        for (std::size_t w = 0; w < 16; ++w)
            if ((*chunks_[c])[w] & (*other.chunks_[c])[w]) return true;
    }
    return false;
}

// Shares chunks wherever it can and makes a new one only when both sides hold bits the result
// needs. An entry's past mostly repeats that of its parents, so this keeps long histories small.
void Bits::unite(const Bits& other) {
    if (chunks_.size() < other.chunks_.size()) chunks_.resize(other.chunks_.size());
    for (std::size_t c = 0; c < other.chunks_.size(); ++c) {
        const auto& theirs = other.chunks_[c];
        if (!theirs) continue;
        auto& mine = chunks_[c];
        if (!mine) {
            // Both sets now point at one chunk. A later set() sees the use count and copies it
            // first.
            mine = theirs;
            continue;
        }
        if (mine == theirs) continue;
        // If this side already has every bit of the other, it keeps its own chunk, along with
        // whoever shares it.
        bool covers = true;
        for (std::size_t w = 0; w < 16 && covers; ++w)
            covers = ((*mine)[w] & (*theirs)[w]) == (*theirs)[w];
        if (covers) continue;
        auto merged = std::make_shared<Chunk>(*mine);
        for (std::size_t w = 0; w < 16; ++w) (*merged)[w] |= (*theirs)[w];
        mine = std::move(merged);
    }
}

// Comparing sizes and nulls is exact because set and unite never leave a null chunk at the end or
// a chunk with no bits. The pointer is compared first, which settles shared chunks without reading
// them.
bool operator==(const Bits& a, const Bits& b) {
    if (a.chunks_.size() != b.chunks_.size()) return false;
    for (std::size_t c = 0; c < a.chunks_.size(); ++c) {
        const auto& x = a.chunks_[c];
        const auto& y = b.chunks_[c];
        if (!x && !y) continue;
        if (!x || !y) return false;
        if (x != y && *x != *y) return false;
    }
    return true;
}

// ---- Validity ----

std::vector<Id32> Validity::identities() const {
    std::vector<Id32> out;
    // Compares only with the last identity taken, so it relies on members keeping the roles of one
    // identity next to each other.
    for (const auto& [identity, role] : members)
        if (out.empty() || out.back() != identity) out.push_back(identity);
    return out;
}

// An identity may be listed with several roles, for instance 1 and 2; the highest one, here 2, is
// the answer. No value means the identity is not a member.
std::optional<std::uint64_t> Validity::role_of(const Id32& identity) const {
    std::optional<std::uint64_t> out;
    for (const auto& [i, role] : members)
        if (i == identity && (!out || role > *out)) out = role;
    return out;
}

// ---- ValidEntries ----

ValidEntries::iterator::iterator(const Judge* judge, std::uint32_t at) : judge_(judge), at_(at) {
    // Moves on to the first valid entry at or after the given position, or to the end. Both begin
    // and the increment go through here, so an iterator never rests on an entry that is not valid
    // when it gets there.
    const std::size_t n = judge_->infos_.size();
    while (at_ < n && !judge_->infos_[at_].valid) ++at_;
}

// Positions in infos_ and entry_index_ match, because arrive appends to both for each entry.
const Id32& ValidEntries::iterator::operator*() const { return judge_->entry_index_.id(at_); }

ValidEntries::iterator& ValidEntries::iterator::operator++() {
    *this = iterator(judge_, at_ + 1);
    return *this;
}

bool ValidEntries::contains(const Id32& id) const {
    const Info* i = judge_->find_info(id);
    return i && i->valid;
}

std::size_t ValidEntries::size() const noexcept { return judge_->valid_count_; }

ValidEntries::iterator ValidEntries::begin() const { return {judge_, 0}; }

ValidEntries::iterator ValidEntries::end() const {
    return {judge_, static_cast<std::uint32_t>(judge_->infos_.size())};
}

bool operator==(const ValidEntries& a, const ValidEntries& b) {
    if (a.size() != b.size()) return false;
    // With equal sizes and no repeated ids, finding every id of one side in the other is enough.
    return std::ranges::all_of(a, [&](const Id32& id) { return b.contains(id); });
}

// ---- the judge's records ----

Judge::Judge() : empty_past_(std::make_shared<const Bits>()) {}

const SpaceEntry& Judge::judged(const Graph& graph, const Id32& id) const {
    const SpaceEntry* e = graph.get(id);
    if (!e) broken_invariant("entries judged are in the graph");
    return *e;
}

const Info& Judge::info_of(const Id32& id) const {
    const Info* i = find_info(id);
    if (!i) broken_invariant("entries judged are known");
    return *i;
}

Info& Judge::info_of(const Id32& id) {
    Info* i = find_info(id);
    if (!i) broken_invariant("entries judged are known");
    return *i;
}

// The valid flag must change only through here, since size() reports the running count and does
// not go over the entries.
void Judge::set_valid(Info& info, bool valid) {
    if (info.valid != valid) valid ? ++valid_count_ : --valid_count_;
    info.valid = valid;
}

// Numbers are given only to entries that add members or name successors, so a number is not a
// position in infos_; numbered_at_ translates between them.
const Info& Judge::numbered_info(std::uint32_t number) const {
    if (number >= numbered_at_.size()) broken_invariant("a number names an entry");
    return infos_[numbered_at_[number]];
}

const Info* Judge::info(const Id32& id) const {
    return find_info(id);
}

const IdentityState* Judge::state_of(const Id32& identity) const {
    auto it = states_.find(identity);
    return it == states_.end() ? nullptr : it->second.get();
}

// ---- summarising an entry's ops ----

namespace {

// What one entry's ops ask for, independent of the graph: whether it can be accepted at all, the
// highest role it needs, and the parts that later entries will look up.
struct Summary {
    bool acceptable = false;
    std::uint64_t needs = 0;
    std::vector<std::pair<Id32, std::uint64_t>> adds;
    std::vector<Id32> successors;
    std::vector<Keep> keeps;
    bool leave = false;
    bool succession = false;
};

Summary summarize(const SpaceEntry& e, bool is_genesis, bool has_owner) {
    Summary s;
    // An entry that names no space can only be the genesis.
    s.acceptable = e.space().has_value() || is_genesis;
    std::optional<entry::NodeId> reach;
    for (const auto& op : e.ops()) {
        std::optional<std::uint64_t> role;  // none: a non-genesis entry may never hold it
        const auto& body = op.body();
        // Start leaves role empty and so makes the entry unacceptable. For the genesis this has no
        // effect, because valid_for answers for it before it reads acceptable.
        if (body.is<B::Start>()) {
            if (is_genesis && body.get_if<B::Start>()->succession.predecessor) s.succession = true;
        } else if (const auto* add = body.get_if<B::Add>()) {
            s.adds.emplace_back(add->identity, add->role);
            // A role of OWNER or above leaves role empty: ownership is given in the genesis and
            // cannot be handed out by a later add.
            if (add->role < numbers::role::OWNER) role = numbers::role::ADMIN;
        } else if (body.is<B::Leave>()) {
            s.leave = true;
            role = numbers::role::READER;
        } else if (body.is<B::Rotate>()) {
            role = numbers::role::MEMBER;
        } else if (const auto* keep = body.get_if<B::Keep>()) {
            s.keeps.push_back(Keep{keep->device, keep->keep});
            role = numbers::role::READER;
        } else if (const auto* succeed = body.get_if<B::Succeed>()) {
            s.successors.push_back(succeed->successor);
            s.succession = true;
            // In a space without an owner nobody may name a successor, so role stays empty and the
            // entry is not acceptable.
            if (has_owner) role = numbers::role::OWNER;
        } else if (const auto* set = body.get_if<B::Set>()) {
            // The author's reach node is worked out at most once per entry, and only if there is a
            // set op. Writing to one's own reach node needs no more than READER.
            if (!reach) reach = entry::reach_node_id(e.author());
            role = set->node == *reach ? numbers::role::READER : numbers::role::MEMBER;
        } else if (const auto* u = body.get_if<B::Unparsed>()) {
            if (u->number && *u->number >= numbers::op::FIRST_NODE_OP) role = numbers::role::MEMBER;
        } else {
            // create, move, delete, restore, checkpoint
            role = numbers::role::MEMBER;
        }
        // One op without a role spoils the whole entry, and later ops cannot mend it. Otherwise
        // the strictest op decides: a set on a common node together with an add needs the higher
        // of MEMBER and ADMIN.
        if (!role)
            s.acceptable = false;
        else if (s.acceptable)
            s.needs = std::max(s.needs, *role);
    }
    return s;
}

}  // namespace

// Gathers what the ops say first and judges it afterwards, so the order of ops does not matter.
// The result is stored even when the genesis is not valid; no later entry can then take its place.
void Judge::judge_genesis(const SpaceEntry& e) {
    Genesis g;
    g.id = e.id();
    std::size_t starts = 0;
    bool content = false;
    bool forbidden = false;  // a succeed, or an unreadable op below 32 or without number
    std::optional<entry::NodeId> reach;
    for (const auto& op : e.ops()) {
        const auto& body = op.body();
        if (body.is<B::Start>()) {
            ++starts;
        } else if (const auto* add = body.get_if<B::Add>()) {
            g.members.emplace_back(add->identity, add->role);
        } else if (body.is<B::Leave>() || body.is<B::Keep>()) {
        } else if (body.is<B::Succeed>()) {
            forbidden = true;
        } else if (const auto* set = body.get_if<B::Set>()) {
            if (!reach) reach = entry::reach_node_id(e.author());
            if (set->node != *reach) content = true;
        } else if (const auto* u = body.get_if<B::Unparsed>()) {
            if (u->number && *u->number >= numbers::op::FIRST_NODE_OP)
                content = true;
            else
                forbidden = true;
        } else {
            content = true;
        }
    }
    std::set<Id32> creators;
    std::size_t owner_adds = 0;
    std::uint64_t highest = 0;
    for (const auto& [identity, role] : g.members) {
        // Repeated adds of one identity keep the highest role, whatever their order.
        auto [it, fresh] = g.roles.try_emplace(identity, role);
        if (!fresh) it->second = std::max(it->second, role);
        if (role == numbers::role::OWNER) {
            creators.insert(identity);
            ++owner_adds;
        }
        highest = std::max(highest, role);
    }
    // There is an owner only when the author, and nobody else, is given OWNER. The owner is then
    // the sole decider; without an owner the list of deciders stays empty.
    if (creators.size() == 1 && *creators.begin() == e.author()) g.owner = e.author();
    if (g.owner) g.deciders.push_back(*g.owner);

    auto author_role = g.roles.find(e.author());
    bool valid = starts == 1 && author_role != g.roles.end();
    // Passes when nobody was given OWNER, so a space without an owner is allowed, but one whose
    // owner is somebody other than the author is not.
    valid = valid && std::ranges::all_of(creators, [&](const Id32& c) { return c == e.author(); });
    // Giving the author OWNER twice is refused, while an add with a lower role beside it is fine:
    // roles 1 and 3 for the author give one owner add.
    valid = valid && owner_adds <= 1 && highest <= numbers::role::OWNER;
    valid = valid && (g.owner || highest <= numbers::role::MEMBER);
    valid = valid && !forbidden;
    // The iterator is read only while valid still holds, which means that the author was found in
    // roles.
    valid = valid && (!content || author_role->second >= numbers::role::MEMBER);
    g.valid = valid;
    genesis_ = std::move(g);
}

// ---- arrival ----

bool Judge::grow_for(std::size_t more) {
    namespace dag = velkaron_identity::dag;
    // At most one container answers true per call: the chain and the loop stop there and leave the
    // others to a later call.
    if (entry_index_.grow_for(more) || dag::grow_vector(numbered_, more) || dag::grow_vector(numbered_at_, more))
        return true;
    for (auto& [author, list] : by_author_)
        if (list.size() > more && dag::grow_vector(list, more)) return true;
    return false;
}

void Judge::shrink_to_fit() {
    entry_index_.shrink_to_fit();
    numbered_.shrink_to_fit();
    numbered_at_.shrink_to_fit();
    for (auto& [author, list] : by_author_) list.shrink_to_fit();
}

// Records the entry, finds out whether its signing key counts, waits or has no effect, and then
// settles validity. If the arrival makes waiting entries count, everything affected goes through
// rejudge; otherwise only this entry is judged. Parents must have arrived before.
std::vector<Id32> Judge::arrive(const Graph& graph, const Id32& id) {
    const SpaceEntry* e = graph.get(id);
    if (!e) broken_invariant("an entry that arrived is in the graph");
    // Each entry is judged once; a second arrival changes nothing.
    if (entry_index_.contains(id)) return {};

    bool is_genesis = false;
    if (!e->space()) {
        // The first entry without a space becomes the genesis. Any other entry without one is not,
        // and summarize makes it unacceptable.
        if (genesis_) {
            is_genesis = genesis_->id == id;
        } else {
            judge_genesis(*e);
            is_genesis = true;
        }
    }
    // Has to follow judge_genesis, as the owner is not known before it has run.
    const bool has_owner = genesis_ && genesis_->owner;
    Summary summary = summarize(*e, is_genesis, has_owner);
    Past past = e->space() ? past_of(e->parents()) : empty_past_;

    Info info;
    info.acceptable = summary.acceptable;
    info.needs = summary.needs;
    info.past = std::move(past);
    info.succession = summary.succession;
    // Pasts hold only numbered entries, as only adds and succeeds can change what later entries
    // may do. The genesis gets no number, since its roles are looked up directly.
    if (!is_genesis && (!summary.adds.empty() || !summary.successors.empty())) {
        const auto number = static_cast<std::uint32_t>(numbered_.size());
        info.number = number;
        numbered_.push_back(id);
        // The current size is the position this entry is about to take, so this and the by_author_
        // line below must run before entry_index_.add.
        numbered_at_.push_back(static_cast<std::uint32_t>(entry_index_.size()));
        for (const auto& [identity, role] : summary.adds)
            adds_[identity].emplace_back(number, role);
        if (!summary.successors.empty()) succeeds_.push_back(number);
    }
    for (const Keep& keep : summary.keeps)
        for (const Id32& head : keep.heads) keepers_[head].push_back(id);
    by_author_[e->author()].push_back(static_cast<std::uint32_t>(entry_index_.size()));
    if (summary.leave) leaves_[e->author()].push_back(id);
    if (!summary.adds.empty() || !summary.successors.empty() || !summary.keeps.empty()) {
        // Moves the lists out of summary, so the tests and loops that read them have to come
        // before. Entries without such ops keep marked null, and readers check for that.
        info.marked = std::make_unique<Marked>(Marked{
            std::move(summary.adds), std::move(summary.successors), std::move(summary.keeps)});
    }
    entry_index_.add(id);
    Info& mine = infos_.emplace_back(std::move(info));

    // The author's standing.
    enum class Standing { NotEffective, Counts, Waits };
    Standing standing = Standing::NotEffective;
    const Id32& author = e->author();
    const Id32& signer = e->signer();
    // The key must be in effect at the log heads the entry cites, not merely now. An author whose
    // state is unknown leaves the entry without effect.
    if (auto st = states_.find(author);
        st != states_.end() && st->second->is_effective_at(signer, e->cites())) {
        if (!st->second->is_removed(signer)) {
            standing = Standing::Counts;
        } else {
            standing = Standing::Waits;
            // A keep may arrive before the entry it names. It is looked up here so that such an
            // entry counts at once instead of waiting.
            if (auto k = keepers_.find(id); k != keepers_.end()) {
                for (const Id32& keeper : k->second) {
                    const Info& ki = info_of(keeper);
                    const SpaceEntry* ke = graph.get(keeper);
                    // Only a counted keep by the same author under another key helps; otherwise a
                    // removed key could confirm its own entries.
                    if (!ki.counted || !ke || ke->author() != author || ke->signer() == signer ||
                        !ki.marked)
                        continue;
                    // keepers_ is keyed by head alone, so the keep op itself must still be checked
                    // for naming this signer together with this id.
                    bool names = std::ranges::any_of(ki.marked->keeps, [&](const Keep& keep) {
                        return keep.device == signer &&
                               std::ranges::find(keep.heads, id) != keep.heads.end();
                    });
                    if (names) {
                        standing = Standing::Counts;
                        break;
                    }
                }
            }
            if (standing == Standing::Waits) {
                waiting_[author][signer].insert(id);
                pending_.insert(id);
            }
        }
    }

    std::vector<Id32> confirmed;
    // The entry may be the head that an earlier keep was waiting for, so waiting entries before it
    // can be confirmed now even if it counts by itself.
    if (auto k = waiting_.empty() ? keepers_.end() : keepers_.find(id); k != keepers_.end()) {
        const std::vector<Id32> keepers = k->second;
        for (const Id32& keeper : keepers)
            if (info_of(keeper).counted) keep_from(graph, keeper, id, confirmed);
    }
    // The bound is fixed first and each id copied, because vouch_from gets the same vector; if it
    // appends, references into the vector could break.
    const std::size_t so_far = confirmed.size();
    for (std::size_t j = 0; j < so_far; ++j) {
        const Id32 c = confirmed[j];
        vouch_from(graph, c, confirmed);
    }
    if (standing == Standing::Counts) {
        // Marked as counted before vouch_from runs, so that this entry already has its standing
        // when it vouches for others.
        mine.effective = true;
        mine.counted = true;
        vouch_from(graph, id, confirmed);
    } else {
        // A waiting entry is effective but not counted, which keeps it from being valid until it
        // is confirmed.
        mine.effective = standing == Standing::Waits;
    }

    // Takes this entry out so that an empty list means no other entry changed. If others did, it
    // is put back exactly once and judged along with them.
    std::erase(confirmed, id);
    if (!confirmed.empty()) {
        confirmed.push_back(id);
        return rejudge(graph, std::move(confirmed));
    }

    // Set before valid_for is called, because valid_for refuses everything, the genesis included,
    // while the genesis does not stand.
    if (is_genesis) genesis_stands_ = genesis_->valid && mine.counted;
    mine.closes = named_for(*e, mine);
    set_valid(mine, valid_for(*e, mine));
    if (!mine.valid) return {};
    // Other entries neither give roles nor close the space, so the member list needs no rebuilding
    // for them.
    if (mine.number || is_genesis) refresh_members();
    return {id};
}

// Unites the pasts of the parents and adds the numbers of the parents themselves. Parents with
// pasts {0, 2} and {0}, the second numbered 3, give {0, 2, 3}.
Past Judge::past_of(std::span<const Id32> parents) const {
    auto parent = [&](const Id32& p) -> const Info& {
        const Info* i = find_info(p);
        if (!i) broken_invariant("parents arrive first");
        return *i;
    };
    if (parents.size() == 1) {
        const Info& only = parent(parents.front());
        // A single parent without a number adds nothing, so a plain chain of entries shares one
        // past.
        if (!only.number) return only.past;
    }
    auto out = std::make_shared<Bits>();
    for (const Id32& p : parents) {
        const Info& pi = parent(p);
        out->unite(*pi.past);
        if (pi.number) out->set(*pi.number);
    }
    for (const Id32& p : parents) {
        const Info& pi = parent(p);
        // When the union is no larger than one parent's past, that one is shared and the new set
        // dropped.
        if (*pi.past == *out) return pi.past;
    }
    return out;
}

// Looks for a role at least as high as asked, first in the genesis, then among adds that lie in
// the given past and are valid themselves. An add written concurrently is not in the past and
// gives nothing. Even the lowest role must have been given by someone.
bool Judge::given(const Genesis& genesis, const Id32& identity, std::uint64_t role,
                  const Bits& past) const {
    if (auto r = genesis.roles.find(identity); r != genesis.roles.end() && r->second >= role)
        return true;
    auto a = adds_.find(identity);
    if (a == adds_.end()) return false;
    for (const auto& [number, given_role] : a->second)
        if (given_role >= role && past.contains(number) && numbered_info(number).valid) return true;
    return false;
}

bool Judge::valid_now(const Graph& graph, const Id32& id) const {
    const Info* i = find_info(id);
    if (!i) return false;
    if (!genesis_ || !genesis_stands_) return false;
    return valid_for(judged(graph, id), *i);
}

// The genesis is answered first because it has no earlier grant to rest on. Any other entry must
// be acceptable, counted, written by someone with the needed role in its past, and not behind a
// closing succeed.
bool Judge::valid_for(const SpaceEntry& e, const Info& info) const {
    if (!genesis_ || !genesis_stands_) return false;
    if (e.id() == genesis_->id) return true;
    return info.acceptable && info.counted &&
           given(*genesis_, e.author(), info.needs, *info.past) && !closed_in(*info.past);
}

bool Judge::named_now(const Graph& graph, const Id32& id) const {
    const Info* found = find_info(id);
    if (!found || !genesis_) return false;
    const Info& info = *found;
    if (!info.marked || info.marked->successors.empty() || !info.counted) return false;
    if (id == genesis_->id) return false;
    return named_for(judged(graph, id), info);
}

// Decides whether an entry's succeed closes the space. Only roles from the genesis are looked at,
// never later adds, and whether the entry itself lies behind another closing succeed is not asked
// here.
bool Judge::named_for(const SpaceEntry& e, const Info& info) const {
    if (!genesis_ || !info.marked || info.marked->successors.empty() || !info.counted) return false;
    if (e.id() == genesis_->id) return false;
    if (std::ranges::find(genesis_->deciders, e.author()) == genesis_->deciders.end()) return false;
    auto r = genesis_->roles.find(e.author());
    return r != genesis_->roles.end() && info.acceptable && r->second >= info.needs;
}

// An entry's past leaves out the entry itself, so the one that names the successor is not closed
// by its own succeed. Entries concurrent with it stay open too; only those written on top of it
// are closed.
bool Judge::closed_in(const Bits& past) const {
    if (!genesis_ || !genesis_stands_ || succeeds_.empty() || genesis_->deciders.empty())
        return false;
    return std::ranges::any_of(
        succeeds_, [&](std::uint32_t n) { return past.contains(n) && numbered_info(n).closes; });
}

bool Judge::is_closed(const Id32& id) const {
    const Info* i = find_info(id);
    return i && closed_in(*i->past);
}

std::set<Id32> Judge::candidates(const Graph& graph) const {
    std::set<Id32> out;
    if (!genesis_) return out;
    // Collects authors in a set, so a decider who names the same successor in two entries counts
    // once.
    std::map<Id32, std::set<Id32>> namers;
    for (std::uint32_t n : succeeds_) {
        const Id32& id = numbered_[n];
        const SpaceEntry* e = graph.get(id);
        if (!e) broken_invariant("marked entries are in the graph");
        const Info& info = numbered_info(n);
        if (!info.valid || !info.marked) continue;
        if (std::ranges::find(genesis_->deciders, e->author()) == genesis_->deciders.end())
            continue;
        for (const Id32& s : info.marked->successors) namers[s].insert(e->author());
    }
    for (const auto& [successor, who] : namers)
        if (who.size() >= genesis_->deciders.size()) out.insert(successor);
    return out;
}

// Asks whether the genesis is well formed, not whether it stands, so the answer does not change
// when its author's key is removed.
bool Judge::genesis_names(const Id32& identity) const {
    return genesis_ && genesis_->valid && genesis_->roles.contains(identity);
}

std::optional<Id32> Judge::owner() const {
    if (!genesis_ || !genesis_->valid) return std::nullopt;
    return genesis_->owner;
}

std::vector<Id32> Judge::deciders() const {
    return genesis_ ? genesis_->deciders : std::vector<Id32>{};
}

}  // namespace velkaron_space::validity
