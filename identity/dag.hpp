#pragma once
// The entry graph shared by the identity log and the space log: entries keyed by
// 32-byte ids, placed once all their parents are placed, in one arrival-independent
// order (Kahn's algorithm, smallest id first).

#include <algorithm>
#include <array>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <compare>
#include <deque>
#include <iterator>
#include <memory>
#include <optional>
#include <ranges>
#include <set>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "identity/id_set.hpp"
#include "identity/small_list.hpp"

namespace velkaron_identity::dag {

struct IdHash {
    std::size_t operator()(const Id& id) const noexcept {
        return static_cast<std::size_t>(mix_id(id_hash_seed(), id));
    }
};

[[noreturn]] inline void dag_broken(const char* what) {
    std::fprintf(stderr, "entry graph invariant broken: %s\n", what);
    std::abort();
}

// Grows a node-based table four-fold ahead of need. Each rehash walks every node, and nodes
// spread over a large heap miss the caches: growing by four walks each node a third as often
// as doubling does.
template <class Table>
void grow_ahead(Table& table) {
    const auto needed = static_cast<double>(table.size() + 1);
    if (needed > static_cast<double>(table.bucket_count()) * table.max_load_factor())
        table.reserve(4 * (table.size() + 1));
}

// Grows ahead of need: when `more` elements would not go in without growing,
// to room for twice what they need; whether it grew. Grown before a batch,
// outside the work that fills it, a table takes the batch without moving
// every element it holds in the middle of that work.
template <class T>
bool grow_vector(std::vector<T>& v, std::size_t more) {
    const std::size_t want = v.size() + more;
    if (want <= v.capacity()) return false;
    v.reserve(std::max(2 * want, 2 * v.capacity()));
    return true;
}
// The same for a std::unordered_map or unordered_set.
template <class Table>
bool grow_table(Table& table, std::size_t more) {
    const std::size_t want = table.size() + more;
    if (static_cast<double>(want) <= static_cast<double>(table.bucket_count()) * table.max_load_factor())
        return false;
    table.reserve(2 * want);
    return true;
}

// Numbers ids densely in the order they are added, and finds an id's number with one probe
// run of a flat table: each slot holds 32 bits of the id's hash and its number plus one, and
// the ids themselves sit in one array. Nothing is ever removed.
class IdIndex {
  public:
    static constexpr std::uint32_t NONE = UINT32_MAX;

    IdIndex() : seed_(id_hash_seed()) {}

    std::uint32_t find(const Id& id) const noexcept {
        if (slots_.empty()) return NONE;
        const std::uint64_t h = hash(id);
        const auto tag = static_cast<std::uint32_t>(h >> 32);
        for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
            const Slot& s = slots_[i];
            if (s.number == 0) return NONE;
            if (s.tag == tag && ids_[s.number - 1] == id) return s.number - 1;
        }
    }
    bool contains(const Id& id) const noexcept { return find(id) != NONE; }

    // The id must not be present yet.
    std::uint32_t add(const Id& id) {
        if (ids_.size() >= UINT32_MAX - 1) dag_broken("more entries than numbers");
        if (2 * (ids_.size() + 1) > slots_.size()) grow();
        const auto number = static_cast<std::uint32_t>(ids_.size());
        ids_.push_back(id);
        put(hash(id), number);
        return number;
    }

    const Id& id(std::uint32_t number) const noexcept { return ids_[number]; }
    const std::vector<Id>& ids() const noexcept { return ids_; }
    std::size_t size() const noexcept { return ids_.size(); }
    bool empty() const noexcept { return ids_.empty(); }
    void reserve(std::size_t n) {
        ids_.reserve(n);
        if (2 * n > slots_.size()) rebuild(std::bit_ceil(std::max<std::size_t>(2 * n, 16)));
    }
    // Grows ahead when `more` new ids would not go in without growing the
    // table or the ids, to room for twice what they need; whether it grew.
    bool grow_for(std::size_t more) {
        if (2 * (ids_.size() + more) <= slots_.size() && ids_.size() + more <= ids_.capacity()) return false;
        reserve(2 * (ids_.size() + more));
        return true;
    }
    // Gives back the ids' room past what they hold (the table keeps its size).
    void shrink_to_fit() { ids_.shrink_to_fit(); }

  private:
    struct Slot {
        std::uint32_t tag = 0;
        std::uint32_t number = 0;  // 0: empty
    };

    std::uint64_t hash(const Id& id) const noexcept { return mix_id(seed_, id); }

    void put(std::uint64_t h, std::uint32_t number) noexcept {
        std::size_t i = h & mask_;
        while (slots_[i].number != 0) i = (i + 1) & mask_;
        slots_[i] = Slot{static_cast<std::uint32_t>(h >> 32), number + 1};
    }

    void grow() { rebuild(std::max<std::size_t>(16, 2 * slots_.size())); }

    void rebuild(std::size_t capacity) {
        slots_.assign(capacity, Slot{});
        mask_ = capacity - 1;
        for (std::size_t n = 0; n < ids_.size(); ++n)
            put(hash(ids_[n]), static_cast<std::uint32_t>(n));
    }

    std::uint64_t seed_;
    std::size_t mask_ = 0;
    std::vector<Slot> slots_;
    std::vector<Id> ids_;
};

// The placed ids in the graph's order, read through the numbers in that order: the ids
// themselves are kept once, by number (a second copy in order would cost every entry 32
// bytes). Valid while the graph is not changed.
class Sequence {
  public:
    class iterator {
      public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = Id;
        using difference_type = std::ptrdiff_t;
        using pointer = const Id*;
        using reference = const Id&;
        iterator() = default;
        iterator(const IdIndex* index, const std::uint32_t* at) : index_(index), at_(at) {}
        const Id& operator*() const { return index_->id(*at_); }
        const Id* operator->() const { return &index_->id(*at_); }
        const Id& operator[](difference_type n) const { return index_->id(at_[n]); }
        iterator& operator++() { return ++at_, *this; }
        iterator operator++(int) { iterator old = *this; ++at_; return old; }
        iterator& operator--() { return --at_, *this; }
        iterator operator--(int) { iterator old = *this; --at_; return old; }
        iterator& operator+=(difference_type n) { return at_ += n, *this; }
        iterator& operator-=(difference_type n) { return at_ -= n, *this; }
        friend iterator operator+(iterator i, difference_type n) { return i += n; }
        friend iterator operator+(difference_type n, iterator i) { return i += n; }
        friend iterator operator-(iterator i, difference_type n) { return i -= n; }
        friend difference_type operator-(const iterator& a, const iterator& b) { return a.at_ - b.at_; }
        friend bool operator==(const iterator& a, const iterator& b) { return a.at_ == b.at_; }
        friend auto operator<=>(const iterator& a, const iterator& b) { return a.at_ <=> b.at_; }

      private:
        const IdIndex* index_ = nullptr;
        const std::uint32_t* at_ = nullptr;
    };
    using const_iterator = iterator;
    using value_type = Id;
    using size_type = std::size_t;

    Sequence(const IdIndex& index, const std::vector<std::uint32_t>& order) : index_(&index), order_(&order) {}
    iterator begin() const { return {index_, order_->data()}; }
    iterator end() const { return {index_, order_->data() + order_->size()}; }
    std::reverse_iterator<iterator> rbegin() const { return std::reverse_iterator(end()); }
    std::reverse_iterator<iterator> rend() const { return std::reverse_iterator(begin()); }
    std::size_t size() const { return order_->size(); }
    bool empty() const { return order_->empty(); }
    const Id& operator[](std::size_t at) const { return index_->id((*order_)[at]); }
    const Id& front() const { return (*this)[0]; }
    const Id& back() const { return (*this)[size() - 1]; }
    std::vector<Id> to_vector() const { return {begin(), end()}; }
    friend bool operator==(const Sequence& a, const std::vector<Id>& b) { return std::ranges::equal(a, b); }

  private:
    const IdIndex* index_;
    const std::vector<std::uint32_t>* order_;
};

// An entry that names its own parents.
template <class T>
concept NamesParents = requires(const T& t) {
    { t.parents() } -> std::convertible_to<std::span<const Id>>;
};

template <class T>
struct Node {
    // Ascending, no repeats. Where the entry names exactly these, in this order, they are its
    // own list (a graph holds every entry, and the copy would be one allocation each).
    std::span<const Id> parents() const noexcept {
        if constexpr (NamesParents<T>)
            if (!own_parents) return entry.parents();
        return *own_parents;
    }

    T entry;
    SmallList<std::uint32_t> children;  // their numbers in the graph, in the order they were placed
    std::uint64_t depth = 0;
    // None: the entry's own list (see parents()). Never changed once made, so copies share it.
    std::shared_ptr<const std::vector<Id>> own_parents;

    // The node of an entry with these parents (ascending, no repeats).
    static Node make(T entry, std::vector<Id> parents, std::uint64_t depth) {
        Node node{std::move(entry), {}, depth, nullptr};
        bool same = false;
        if constexpr (NamesParents<T>) same = std::ranges::equal(node.entry.parents(), parents);
        if (!same) node.own_parents = std::make_shared<const std::vector<Id>>(std::move(parents));
        return node;
    }
};

template <class T>
struct WaitingEntry {
    std::vector<Id> parents;  // as the caller gave them
    T entry;
    std::size_t weight = 0;     // bytes charged against the waiting bound
    std::uint64_t arrival = 0;  // arrival number, for dropping the oldest first
};

struct Inserted {
    enum class Kind : std::uint8_t { Known, Waiting, Placed };
    Kind kind = Kind::Known;
    // Waiting: the parents that were not placed, in the caller's order, repeats kept.
    // Placed: this id first, then every waiting entry placed as a consequence.
    std::vector<Id> ids;

    static Inserted known() { return {Kind::Known, {}}; }
    static Inserted waiting(std::vector<Id> missing) { return {Kind::Waiting, std::move(missing)}; }
    static Inserted placed(std::vector<Id> placed) { return {Kind::Placed, std::move(placed)}; }
    bool is_known() const { return kind == Kind::Known; }
    bool is_waiting() const { return kind == Kind::Waiting; }
    bool is_placed() const { return kind == Kind::Placed; }
    friend bool operator==(const Inserted&, const Inserted&) = default;
};

// Entries whose parents never arrive would otherwise pile up without end. Past either
// bound the oldest waiting entries are dropped (a peer can send them again).
struct WaitLimits {
    std::size_t max_entries = 8192;
    std::size_t max_bytes = std::size_t{32} << 20;
};

// The placed entries as (id, node) pairs, in placing order.
template <class T>
class PlacedView {
  public:
    class iterator {
      public:
        using value_type = std::pair<const Id&, const Node<T>&>;
        using difference_type = std::ptrdiff_t;
        iterator() = default;
        iterator(const IdIndex* index, const std::deque<Node<T>>* nodes, std::size_t at)
            : index_(index), nodes_(nodes), at_(at) {}
        value_type operator*() const {
            return {index_->id(static_cast<std::uint32_t>(at_)), (*nodes_)[at_]};
        }
        iterator& operator++() {
            ++at_;
            return *this;
        }
        iterator operator++(int) {
            iterator old = *this;
            ++at_;
            return old;
        }
        friend bool operator==(const iterator& a, const iterator& b) { return a.at_ == b.at_; }

      private:
        const IdIndex* index_ = nullptr;
        const std::deque<Node<T>>* nodes_ = nullptr;
        std::size_t at_ = 0;
    };

    PlacedView(const IdIndex& index, const std::deque<Node<T>>& nodes)
        : index_(index), nodes_(nodes) {}
    iterator begin() const { return iterator(&index_, &nodes_, 0); }
    iterator end() const { return iterator(&index_, &nodes_, nodes_.size()); }
    std::size_t size() const { return nodes_.size(); }
    bool empty() const { return nodes_.empty(); }
    bool contains(const Id& id) const { return index_.contains(id); }
    std::size_t count(const Id& id) const { return contains(id) ? 1 : 0; }

  private:
    const IdIndex& index_;
    const std::deque<Node<T>>& nodes_;
};

template <class T>
class Dag {
  public:
    // Every placed entry has a number, given densely in placing order; per-entry data lives in
    // arrays by that number, so a lookup costs one probe of a flat table.
    static constexpr std::uint32_t NONE = IdIndex::NONE;

    Dag() = default;
    explicit Dag(WaitLimits limits) : limits_(limits) {}

    // `weight` is what the entry counts against the byte bound while it waits
    // (the identity log passes its encoded size); 0 leaves only the count bound.
    Inserted insert(const Id& id, std::vector<Id> parents, T entry, std::size_t weight = 0) {
        if (index_.contains(id) || (!waiting_.empty() && waiting_.contains(id)))
            return Inserted::known();
        std::vector<Id> missing;
        for (const Id& p : parents)
            if (!index_.contains(p)) missing.push_back(p);
        if (!missing.empty()) {
            // One entry heavier than the whole bound is not kept, and pushes nothing out.
            if (weight > limits_.max_bytes) return Inserted::waiting(std::move(missing));
            for (const Id& m : missing) wanted_by_[m].push_back(id);
            std::uint64_t arrival = next_arrival_++;
            waiting_bytes_ += weight;
            waiting_.emplace(
                id, WaitingEntry<T>{std::move(parents), std::move(entry), weight, arrival});
            arrivals_.emplace_back(arrival, id);
            enforce_wait_limits();
            compact_arrivals();
            return Inserted::waiting(std::move(missing));
        }
        place(id, std::move(parents), std::move(entry));
        std::vector<Id> placed{id};
        for (std::size_t i = 0; i < placed.size() && !wanted_by_.empty(); ++i) {
            auto wb = wanted_by_.find(placed[i]);
            if (wb == wanted_by_.end()) continue;
            std::vector<Id> wanting = std::move(wb->second);
            wanted_by_.erase(wb);
            for (const Id& c : wanting) {
                auto w = waiting_.find(c);
                if (w == waiting_.end()) continue;
                bool ready = std::ranges::all_of(w->second.parents,
                                                 [&](const Id& p) { return index_.contains(p); });
                if (!ready) continue;
                WaitingEntry<T> held = std::move(w->second);
                waiting_.erase(w);
                waiting_bytes_ -= held.weight;
                place(c, std::move(held.parents), std::move(held.entry));
                placed.push_back(c);
            }
        }
        if (!arrivals_.empty()) compact_arrivals();
        return Inserted::placed(std::move(placed));
    }

    const T* get(const Id& id) const {
        const std::uint32_t n = index_.find(id);
        return n == NONE ? nullptr : &nodes_[n].entry;
    }

    const Node<T>* node(const Id& id) const {
        const std::uint32_t n = index_.find(id);
        return n == NONE ? nullptr : &nodes_[n];
    }

    bool contains(const Id& id) const { return index_.contains(id); }
    bool is_waiting(const Id& id) const { return waiting_.contains(id); }

    // The number of a placed entry (dense, in placing order), or NONE.
    std::uint32_t number(const Id& id) const { return index_.find(id); }
    const Node<T>& node_at(std::uint32_t number) const { return nodes_[number]; }
    const Id& id_at(std::uint32_t number) const { return index_.id(number); }
    std::uint64_t position_at(std::uint32_t number) const { return position_[number]; }

    // In the order they were placed.
    std::vector<Id> children(const Id& id) const {
        std::vector<Id> out;
        const std::uint32_t n = index_.find(id);
        if (n == NONE) return out;
        out.reserve(nodes_[n].children.size());
        for (std::uint32_t c : nodes_[n].children) out.push_back(index_.id(c));
        return out;
    }
    // The numbers of a placed entry's children and parents.
    std::span<const std::uint32_t> children_at(std::uint32_t number) const {
        return nodes_[number].children.span();
    }
    std::span<const std::uint32_t> parents_at(std::uint32_t number) const { return parents_of(number); }

    std::vector<Id> heads() const { return {heads_.begin(), heads_.end()}; }

    IdSet ancestors(const Id& id) const {
        const std::uint32_t n = index_.find(id);
        if (n == NONE) return {};
        return ancestors_of_ids(nodes_[n].parents());
    }

    IdSet ancestors_of(const std::vector<Id>& ids) const { return ancestors_of_ids(ids); }

    IdSet ancestors_of_ids(std::span<const Id> ids) const {
        std::vector<std::uint32_t> stack;
        for (const Id& id : ids)
            if (const std::uint32_t n = index_.find(id); n != NONE) stack.push_back(n);
        IdSet result;
        while (!stack.empty()) {
            const std::uint32_t x = stack.back();
            stack.pop_back();
            if (!result.insert(index_.id(x)).second) continue;
            for (std::uint32_t p : parents_of(x)) stack.push_back(p);
        }
        return result;
    }

    IdSet descendants(const Id& id) const {
        std::vector<std::uint32_t> stack;
        const std::uint32_t n = index_.find(id);
        if (n != NONE) stack.assign(nodes_[n].children.begin(), nodes_[n].children.end());
        IdSet result;
        while (!stack.empty()) {
            const std::uint32_t x = stack.back();
            stack.pop_back();
            if (!result.insert(index_.id(x)).second) continue;
            for (std::uint32_t c : nodes_[x].children) stack.push_back(c);
        }
        return result;
    }

    // True when a is a proper ancestor of b.
    bool reaches(const Id& a, const Id& b) const {
        if (a == b) return false;
        const std::uint32_t na = index_.find(a);
        if (na == NONE) return false;
        const std::uint32_t nb = index_.find(b);
        if (nb == NONE) return false;
        return reaches_at(na, nb);
    }

    // reaches for two placed entries given by number.
    bool reaches_at(std::uint32_t na, std::uint32_t nb) const {
        if (na == nb) return false;
        const std::uint64_t da = nodes_[na].depth;
        if (da >= nodes_[nb].depth) return false;
        const std::uint64_t pa = position_[na];
        if (pa < covered_[position_[nb]]) return true;
        std::vector<std::uint32_t> stack{nb};
        std::unordered_set<std::uint32_t> seen;
        while (!stack.empty()) {
            const std::uint32_t x = stack.back();
            stack.pop_back();
            if (pa < covered_[position_[x]]) return true;
            for (std::uint32_t p : parents_of(x)) {
                if (p == na) return true;
                if (da < nodes_[p].depth && seen.insert(p).second) stack.push_back(p);
            }
        }
        return false;
    }

    bool is_ancestor_or_self(const Id& a, const Id& b) const { return a == b || reaches(a, b); }

    // Whether a placed entry reaches one for which `is_target` holds, no
    // target lying after `last` in the order: a walk forward from it, so a
    // head with few descendants costs little however deep the graph is.
    template <class Target>
    bool reaches_any(const Id& a, std::uint64_t last, Target&& is_target) const {
        const std::uint32_t na = index_.find(a);
        if (na == NONE) return false;
        // A head asked about has nearly always no child yet, or the target as
        // one: answered from its children, without the walk's lists.
        bool deeper = false;
        for (std::uint32_t n : nodes_[na].children) {
            if (position_[n] > last) continue;
            if (is_target(index_.id(n))) return true;
            deeper = true;
        }
        if (!deeper) return false;
        std::vector<std::uint32_t> stack{na};
        std::unordered_set<std::uint32_t> seen{na};
        while (!stack.empty()) {
            const std::uint32_t x = stack.back();
            stack.pop_back();
            for (std::uint32_t n : nodes_[x].children) {
                if (position_[n] > last || !seen.insert(n).second) continue;
                if (is_target(index_.id(n))) return true;
                stack.push_back(n);
            }
        }
        return false;
    }

    // Calls `visit` once for each proper ancestor of the placed entries
    // `from` whose depth is at least `min_depth`: one walk for them all, and
    // nothing below the shallowest entry the caller asks about.
    template <class Visit>
    void ancestors_from(std::span<const Id> from, std::uint64_t min_depth, Visit&& visit) const {
        std::vector<std::uint32_t> stack;
        std::unordered_set<std::uint32_t> seen;
        const auto push_parents = [&](std::uint32_t x) {
            for (std::uint32_t p : parents_of(x))
                if (nodes_[p].depth >= min_depth && seen.insert(p).second) stack.push_back(p);
        };
        for (const Id& id : from)
            if (const std::uint32_t n = index_.find(id); n != NONE) push_parents(n);
        while (!stack.empty()) {
            const std::uint32_t x = stack.back();
            stack.pop_back();
            visit(index_.id(x));
            push_parents(x);
        }
    }

    // The placed entries in placement order.
    auto iter() const {
        return order_ | std::views::transform(
                            [this](std::uint32_t n) -> const T& { return nodes_[n].entry; });
    }

    Sequence sequence() const { return Sequence(index_, order_); }
    const std::vector<std::uint32_t>& covered() const { return covered_; }
    PlacedView<T> nodes() const { return PlacedView<T>(index_, nodes_); }
    const std::unordered_map<Id, WaitingEntry<T>, IdHash>& waiting() const { return waiting_; }
    std::optional<std::uint64_t> position(const Id& id) const {
        const std::uint32_t n = index_.find(id);
        if (n == NONE) return std::nullopt;
        return position_[n];
    }
    std::size_t size() const { return order_.size(); }
    bool empty() const { return order_.empty(); }
    std::size_t waiting_bytes() const { return waiting_bytes_; }
    const WaitLimits& wait_limits() const { return limits_; }

    // Grows the first of the per-entry arrays that would not take `more`
    // placed entries without growing; whether one grew (a caller grows them
    // all by calling until none does).
    bool grow_for(std::size_t more) {
        return index_.grow_for(more) || grow_vector(order_, more) ||
               grow_vector(covered_, more) || grow_vector(position_, more) || grow_vector(parents_from_, more) ||
               grow_vector(parent_numbers_, 2 * more);
    }
    // Gives back the room the tables that grow with every entry hold past
    // their entries, as after a load: the next entry grows them again.
    void shrink_to_fit() {
        index_.shrink_to_fit();
        order_.shrink_to_fit();
        covered_.shrink_to_fit();
        position_.shrink_to_fit();
        parents_from_.shrink_to_fit();
        parent_numbers_.shrink_to_fit();
    }

  private:
    std::span<const std::uint32_t> parents_of(std::uint32_t n) const {
        return {parent_numbers_.data() + parents_from_[n], nodes_[n].parents().size()};
    }

    void place(const Id& id, std::vector<Id> parents, T entry) {
        std::ranges::sort(parents);
        parents.erase(std::unique(parents.begin(), parents.end()), parents.end());
        std::uint64_t depth = 0;
        std::uint64_t start = 0;
        std::uint64_t c = 0;
        if (parent_numbers_.size() + parents.size() >= UINT32_MAX) dag_broken("more parent links than numbers");
        const auto from = static_cast<std::uint32_t>(parent_numbers_.size());
        for (const Id& p : parents) {
            const std::uint32_t pn = index_.find(p);
            if (pn == NONE) dag_broken("a placed entry's parent is not placed");
            parent_numbers_.push_back(pn);
            const std::uint64_t pp = position_[pn];
            depth = std::max(depth, nodes_[pn].depth + 1);
            start = std::max(start, pp + 1);
            c = std::max(c, std::uint64_t{covered_[pp]});
        }
        const std::span<const std::uint32_t> pnums(parent_numbers_.data() + from, parents.size());
        std::uint64_t pos = start;
        while (pos < order_.size() && !(id < index_.id(order_[pos]))) ++pos;
        if (parents.size() >= 2) {
            // A short run is checked with reaches; a long one (a branch that moved far
            // forward in the order) against the set of the parents' ancestors from c on,
            // built once, which answers the same question without a walk per position.
            constexpr std::uint64_t short_run = 4;
            std::uint64_t steps = 0;
            while (c < pos && steps < short_run) {
                const std::uint32_t s = order_[c];
                bool fits = std::ranges::any_of(
                    pnums, [&](std::uint32_t p) { return s == p || reaches_at(s, p); });
                if (!fits) break;
                ++c;
                ++steps;
            }
            if (c < pos && steps == short_run) {
                // Only ancestors at positions from c on matter, and every path to one
                // of them runs through positions above it: prune the walk below c.
                std::unordered_set<std::uint32_t> below;
                std::vector<std::uint32_t> stack;
                for (std::uint32_t p : pnums)
                    if (position_[p] >= c) stack.push_back(p);
                while (!stack.empty()) {
                    const std::uint32_t x = stack.back();
                    stack.pop_back();
                    if (!below.insert(x).second) continue;
                    for (std::uint32_t q : parents_of(x))
                        if (position_[q] >= c) stack.push_back(q);
                }
                while (c < pos && below.contains(order_[c])) ++c;
            }
        }
        const std::uint64_t value = c == pos ? pos + 1 : c;
        const std::uint32_t number = index_.add(id);
        for (std::size_t k = 0; k < parents.size(); ++k) {
            nodes_[parent_numbers_[from + k]].children.push_back(number);
            heads_.erase(parents[k]);
        }
        heads_.insert(id);
        nodes_.push_back(Node<T>::make(std::move(entry), std::move(parents), depth));
        parents_from_.push_back(from);
        position_.push_back(static_cast<std::uint32_t>(pos));
        const auto at = static_cast<std::ptrdiff_t>(pos);
        order_.insert(order_.begin() + at, number);
        covered_.insert(covered_.begin() + at, static_cast<std::uint32_t>(value));
        for (std::size_t j = pos + 1; j < order_.size(); ++j) {
            position_[order_[j]] = static_cast<std::uint32_t>(j);
            if (covered_[j] > pos) covered_[j] = static_cast<std::uint32_t>(pos);
        }
    }

    // Drops the oldest waiting entries until both bounds hold.
    void enforce_wait_limits() {
        while (!waiting_.empty() &&
               (waiting_.size() > limits_.max_entries || waiting_bytes_ > limits_.max_bytes)) {
            if (arrivals_.empty()) dag_broken("waiting entries without arrival order");
            auto [arrival, id] = arrivals_.front();
            arrivals_.pop_front();
            auto w = waiting_.find(id);
            if (w == waiting_.end() || w->second.arrival != arrival) continue;
            drop_waiting(w);
        }
    }

    void drop_waiting(typename std::unordered_map<Id, WaitingEntry<T>, IdHash>::iterator w) {
        const Id id = w->first;
        for (const Id& p : w->second.parents) {
            auto wb = wanted_by_.find(p);
            if (wb == wanted_by_.end()) continue;
            std::erase(wb->second, id);
            if (wb->second.empty()) wanted_by_.erase(wb);
        }
        waiting_bytes_ -= w->second.weight;
        waiting_.erase(w);
    }

    // Placed entries leave stale arrival records behind; keep the queue proportional.
    void compact_arrivals() {
        while (!arrivals_.empty()) {
            auto w = waiting_.find(arrivals_.front().second);
            if (w != waiting_.end() && w->second.arrival == arrivals_.front().first) break;
            arrivals_.pop_front();
        }
        if (arrivals_.size() <= 2 * waiting_.size() + 64) return;
        std::erase_if(arrivals_, [&](const std::pair<std::uint64_t, Id>& a) {
            auto w = waiting_.find(a.second);
            return w == waiting_.end() || w->second.arrival != a.first;
        });
    }

    // Positions, covered prefixes and where parents' numbers start stay below UINT32_MAX, as
    // the numbers do: 32 bits each, for every placed entry.
    std::vector<std::uint32_t> order_;  // the placed entries' numbers, in the order
    std::vector<std::uint32_t> covered_;
    // By number: the id (in index_), the node, its position, where its parents' numbers start.
    IdIndex index_;
    std::deque<Node<T>> nodes_;
    std::vector<std::uint32_t> position_;
    std::vector<std::uint32_t> parents_from_;
    std::vector<std::uint32_t> parent_numbers_;
    std::unordered_map<Id, WaitingEntry<T>, IdHash> waiting_;
    std::unordered_map<Id, std::vector<Id>, IdHash> wanted_by_;
    std::set<Id> heads_;
    WaitLimits limits_{};
    std::size_t waiting_bytes_ = 0;
    std::uint64_t next_arrival_ = 0;
    std::deque<std::pair<std::uint64_t, Id>> arrivals_;
};

}  // namespace velkaron_identity::dag
