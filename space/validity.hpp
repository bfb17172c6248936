#pragma once
// The judge of a space: which entries are valid (the genesis stands, the author stands behind
// the entry, the author held the role its ops need at its place, the owner had not closed the
// space), kept up to date as entries arrive and identity states change, and the questions asked
// of its records.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <ranges>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "identity/dag.hpp"
#include "identity/log.hpp"
#include "space/entry.hpp"

namespace velkaron_space::validity {

using entry::Id32;
using entry::SpaceEntry;
using velkaron_identity::log::IdentityState;
using Graph = velkaron_identity::dag::Dag<SpaceEntry>;
using IdSet = velkaron_identity::dag::IdSet;
using IdHash = velkaron_identity::dag::IdHash;
using StateRef = std::shared_ptr<const IdentityState>;

// A set of u32 numbers in chunks of 1024 bits, shared between sets until one of them changes.
class Bits {
  public:
    using Chunk = std::array<std::uint64_t, 16>;

    void set(std::uint32_t number);
    bool contains(std::uint32_t number) const;
    // Whether some number is in both sets.
    bool intersects(const Bits& other) const;
    // Adds every number of the other set, sharing its chunks where this set has none.
    void unite(const Bits& other);
    bool has_chunks() const noexcept { return !chunks_.empty(); }
    const std::vector<std::shared_ptr<const Chunk>>& chunks() const noexcept { return chunks_; }

    // Same number of chunks, and at each place both absent, or both present with equal words.
    friend bool operator==(const Bits& a, const Bits& b);

  private:
    std::vector<std::shared_ptr<const Chunk>> chunks_;
};
using Past = std::shared_ptr<const Bits>;

class Judge;

// The entries judged valid, read from the judge's record of each entry: a set of their ids
// beside the records would hold nearly every id again. Walks them in arrival order. Lasts
// while the judge it reads is neither changed nor moved.
class ValidEntries {
  public:
    class iterator {
      public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Id32;
        using difference_type = std::ptrdiff_t;
        using pointer = const Id32*;
        using reference = const Id32&;
        iterator() = default;
        reference operator*() const;
        pointer operator->() const { return &**this; }
        iterator& operator++();
        iterator operator++(int) {
            iterator before = *this;
            ++*this;
            return before;
        }
        friend bool operator==(const iterator& a, const iterator& b) noexcept { return a.at_ == b.at_; }

      private:
        friend class ValidEntries;
        iterator(const Judge* judge, std::uint32_t at);
        const Judge* judge_ = nullptr;
        std::uint32_t at_ = 0;
    };
    using const_iterator = iterator;
    using value_type = Id32;
    using size_type = std::size_t;

    explicit ValidEntries(const Judge& judge) : judge_(&judge) {}
    bool contains(const Id32& id) const;
    std::size_t size() const noexcept;
    bool empty() const noexcept { return size() == 0; }
    iterator begin() const;
    iterator end() const;
    // The same ids, whatever the order they arrived in.
    friend bool operator==(const ValidEntries& a, const ValidEntries& b);

  private:
    const Judge* judge_;
};

// The judged outcome, as the judge holds it now (a view of it: lasts while the judge is
// neither changed nor moved).
struct Validity {
    ValidEntries valid;
    // (identity, role), ascending, each pair once.
    const std::vector<std::pair<Id32, std::uint64_t>>& members;
    const IdSet& pending;

    std::vector<Id32> identities() const;
    std::optional<std::uint64_t> role_of(const Id32& identity) const;
    bool is_valid(const Id32& entry) const { return valid.contains(entry); }
};

struct Genesis {
    std::vector<Id32> deciders;
    std::vector<std::pair<Id32, std::uint64_t>> members;
    std::unordered_map<Id32, std::uint64_t, IdHash> roles;
    Id32 id{};
    bool valid = false;
    std::optional<Id32> owner;
};

struct Keep {
    Id32 device{};
    std::vector<Id32> heads;
};

struct Marked {
    std::vector<std::pair<Id32, std::uint64_t>> adds;
    std::vector<Id32> successors;
    std::vector<Keep> keeps;
};

// The judge's record of one entry. The flags sit together after the words: a record is kept
// for every held entry, and flags between the words would pad each to 56 bytes in place of 48.
struct Info {
    std::uint64_t needs = 0;
    Past past;
    std::unique_ptr<Marked> marked;
    std::optional<std::uint32_t> number;
    bool acceptable = false;
    bool succession = false;
    bool effective = false;
    bool counted = false;
    bool valid = false;
    bool closes = false;
};

class Judge {
  public:
    Judge();

    // ---- arrival (entries come after their parents, in the graph's placing order) ----
    // Judges an entry just placed in the graph; the ids whose verdict became valid or flipped.
    std::vector<Id32> arrive(const Graph& graph, const Id32& id);
    Past past_of(std::span<const Id32> parents) const;
    bool given(const Genesis& genesis, const Id32& identity, std::uint64_t role,
               const Bits& past) const;
    bool valid_now(const Graph& graph, const Id32& id) const;
    bool named_now(const Graph& graph, const Id32& id) const;
    bool closed_in(const Bits& past) const;
    bool is_closed(const Id32& id) const;
    std::set<Id32> candidates(const Graph& graph) const;
    bool genesis_names(const Id32& identity) const;
    std::optional<Id32> owner() const;
    std::vector<Id32> deciders() const;

    // ---- identity states and judging again ----
    // Installs an identity's evaluated state; the ids whose verdict flipped, in graph order.
    std::vector<Id32> set_state(const Graph& graph, StateRef state);
    std::vector<Id32> rejudge(const Graph& graph, std::vector<Id32> ids);
    void refresh_members();

    // ---- confirming entries of removed keys ----
    void count(const Id32& id, const Id32& author, const Id32& signer);
    void vouch_from(const Graph& graph, const Id32& id, std::vector<Id32>& confirmed);
    void keep_from(const Graph& graph, const Id32& keeper, const std::optional<Id32>& head,
                   std::vector<Id32>& confirmed);

    // ---- queries ----
    std::vector<std::pair<Id32, Id32>> valid_adds() const;
    bool has_left(const Graph& graph, const Id32& identity) const;
    std::vector<std::pair<Id32, Id32>> standing_leaves(const Graph& graph) const;
    std::vector<Id32> leaves_of(const Id32& identity) const;
    std::vector<Id32> added_after(const Graph& graph, const std::vector<Id32>& point) const;
    bool accepted(const Graph& graph, const Id32& identity) const;
    bool admin_at(const Graph& graph, const Id32& id) const;
    bool closes(const Graph& graph, const std::vector<Id32>& ids) const;
    std::optional<Id32> successor(const Graph& graph) const;
    bool unwitnessed_work(const Graph& graph, const Id32& signer) const;

    // ---- what the judge holds ----
    Validity validity() const noexcept { return Validity{ValidEntries(*this), members_, pending_}; }
    const Info* info(const Id32& id) const;
    // Whether the entry's author and signer count (its record says so; no set of its own: it
    // would hold nearly every id again).
    bool counts(const Id32& id) const {
        const Info* i = find_info(id);
        return i && i->counted;
    }
    const std::optional<Genesis>& genesis() const noexcept { return genesis_; }
    bool genesis_stands() const noexcept { return genesis_stands_; }
    const IdentityState* state_of(const Id32& identity) const;

    // Grows the first of the records kept per judged entry that would not
    // take `more` entries without growing; whether one grew. An author's
    // list is grown only once it is longer than `more`: a short one costs
    // little to grow as it goes.
    bool grow_for(std::size_t more);
    // Gives back the room its per-entry tables hold past their entries.
    void shrink_to_fit();

  private:
    friend class ValidEntries;
    using KeyWaits = std::map<Id32, std::set<Id32>>;  // signing key -> waiting entries

    const SpaceEntry& judged(const Graph& graph, const Id32& id) const;
    // valid_now and named_now for an entry and record already looked up.
    bool valid_for(const SpaceEntry& e, const Info& info) const;
    bool named_for(const SpaceEntry& e, const Info& info) const;
    const Info& info_of(const Id32& id) const;
    Info& info_of(const Id32& id);
    const Info& numbered_info(std::uint32_t number) const;
    // Sets the record's verdict, keeping the count of valid records.
    void set_valid(Info& info, bool valid);
    void judge_genesis(const SpaceEntry& e);
    std::vector<Id32> valid_leaves(const Id32& identity) const;
    std::vector<Id32> valid_add_entries(const Id32& identity) const;

    // The entries of an author, in arrival order, as ids.
    auto authored_by(const std::vector<std::uint32_t>& numbers) const {
        return numbers | std::views::transform([this](std::uint32_t n) -> const Id32& { return entry_index_.id(n); });
    }
    // The record of an entry, or null.
    const Info* find_info(const Id32& id) const {
        const std::uint32_t n = entry_index_.find(id);
        return n == velkaron_identity::dag::IdIndex::NONE ? nullptr : &infos_[n];
    }
    Info* find_info(const Id32& id) {
        const std::uint32_t n = entry_index_.find(id);
        return n == velkaron_identity::dag::IdIndex::NONE ? nullptr : &infos_[n];
    }

    // Every judged entry's record, by a dense number given on arrival.
    velkaron_identity::dag::IdIndex entry_index_;
    std::deque<Info> infos_;
    std::vector<Id32> numbered_;
    std::vector<std::uint32_t> numbered_at_;  // the record of each numbered entry
    std::unordered_map<Id32, std::vector<std::pair<std::uint32_t, std::uint64_t>>, IdHash> adds_;
    std::vector<std::uint32_t> succeeds_;
    // Author to the numbers (in entry_index_) of that author's entries, in arrival order: a
    // number where the id itself would repeat 32 bytes of every entry.
    std::unordered_map<Id32, std::vector<std::uint32_t>, IdHash> by_author_;
    std::unordered_map<Id32, std::vector<Id32>, IdHash> leaves_;
    std::unordered_map<Id32, KeyWaits, IdHash> waiting_;
    std::unordered_map<Id32, std::vector<Id32>, IdHash> keepers_;
    std::unordered_map<Id32, StateRef, IdHash> states_;
    std::optional<Genesis> genesis_;
    // (identity, role), ascending, each pair once; the entries whose author waits to be
    // vouched for; how many records are valid.
    std::vector<std::pair<Id32, std::uint64_t>> members_;
    IdSet pending_;
    std::size_t valid_count_ = 0;
    bool genesis_stands_ = false;
    Past empty_past_;
};

}  // namespace velkaron_space::validity
