#pragma once
// Sets of tuples and the input facts of an evaluation.
//
// Tuples are stored as 32-bit codes in one flat array per relation: symbols below
// 2^31 and numbers in 0 ..< 2^30 are coded directly, anything else goes through a
// small table of values. Identity facts grow with the square of a log's length, so
// this keeps them compact and cheap to hash and copy.

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "identity/datalog_syntax.hpp"

namespace velkaron_identity::datalog {

namespace detail {

// Large buffers come in huge pages where the system allows it: relations of a long
// log run to tens of megabytes, read at random, and small pages cost a fault and a
// TLB miss for every 4 KiB.
void* allocate_buffer(std::size_t bytes);
void free_buffer(void* p, std::size_t bytes) noexcept;

template <class T>
struct BufferAllocator {
    using value_type = T;
    BufferAllocator() = default;
    template <class U>
    BufferAllocator(const BufferAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return static_cast<T*>(allocate_buffer(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) noexcept { free_buffer(p, n * sizeof(T)); }
    template <class U>
    bool operator==(const BufferAllocator<U>&) const noexcept {
        return true;
    }
};
template <class T>
using Buffer = std::vector<T, BufferAllocator<T>>;

inline constexpr std::uint32_t num_base = 0x80000000u;
inline constexpr std::uint32_t table_base = 0xC0000000u;

// The values that have no direct code.
class ValTable {
  public:
    std::uint32_t encode(Val v);
    std::optional<std::uint32_t> find(Val v) const;
    Val decode(std::uint32_t code) const;
    bool empty() const { return vals_.empty(); }

  private:
    std::vector<Val> vals_;
    std::unordered_map<Val, std::uint32_t, ValHash> index_;
};

inline bool is_table_code(std::uint32_t code) {
    return code >= table_base;
}

std::uint64_t hash_codes(const std::uint32_t* codes, std::size_t n) noexcept;

// Tuples of one arity in insertion order, without repeats, with a hash set over their
// positions for membership. Tuples may be appended without a test and merged later in
// one pass (seal), which drops repeats. Most large relations are only ever joined, never
// tested for membership, so the hash set is built on the first test that needs it; until
// then repeats of one- and two-value tuples are found by sorting. Used by one thread:
// even a membership test may build the set.
class TupleStore {
  public:
    explicit TupleStore(std::uint32_t arity = 0) : arity_(arity) {}

    std::uint32_t arity() const { return arity_; }
    // The number of tuples, counting appended ones not yet merged.
    std::uint32_t size() const { return size_; }
    const std::uint32_t* at(std::uint32_t pos) const {
        return codes_.data() + std::size_t{pos} * arity_;
    }
    const Buffer<std::uint32_t>& codes() const { return codes_; }

    // Adds the tuple unless present; true when added.
    bool insert(const std::uint32_t* tuple);
    // Adds the tuple without a test; seal drops it again if it is a repeat.
    void append(const std::uint32_t* tuple);
    // Adds this many tuples, given one after another, as append does.
    void append_many(const std::uint32_t* tuples, std::size_t count);
    // Room for this many tuples in all, growing at least geometrically.
    void reserve(std::size_t tuples) {
        const std::size_t want = tuples * arity_;
        if (want > codes_.capacity()) codes_.reserve(std::max(want, codes_.capacity() * 2));
    }
    // Merges the appended tuples, dropping repeats; the first of equal tuples stays.
    void seal();
    bool sealed() const { return sealed_ == size_; }
    // Membership; the store must be sealed.
    bool contains(const std::uint32_t* tuple) const;
    // Builds the hash set now, so that later membership tests only read.
    void index() const;
    bool indexed() const { return !slots_.empty(); }
    // Starts loading what a membership test of the tuple reads first.
    void prefetch(const std::uint32_t* tuple) const {
        if (!slots_.empty())
            __builtin_prefetch(&slots_[hash_codes(tuple, arity_) & (slots_.size() - 1)]);
    }

  private:
    static constexpr std::uint64_t empty_slot = ~std::uint64_t{0};
    bool equal(std::uint32_t pos, const std::uint32_t* tuple) const;
    void rebuild(std::size_t capacity) const;
    // Drops repeats by sorting the tuples; false when their codes do not fit the sort.
    bool seal_by_sorting();
    // The slot holding the tuple, or the empty slot where it would go.
    std::size_t probe(const std::uint32_t* tuple, std::uint64_t hash) const;

    std::uint32_t arity_ = 0;
    std::uint32_t size_ = 0;
    std::uint32_t sealed_ = 0;  // tuples [0, sealed_) hold no repeats
    Buffer<std::uint32_t> codes_;
    // Open addressing over the sealed tuples, or empty while not built; each slot holds
    // the high half of the tuple's hash above its position, so most probes never read
    // the tuple itself.
    mutable Buffer<std::uint64_t> slots_;
    mutable std::uint64_t scanned_ = 0;  // tuples read by membership tests without the set
};

}  // namespace detail

// A tuple inside a set, read value by value.
class TupleRef {
  public:
    TupleRef(const std::uint32_t* codes, std::uint32_t arity, const detail::ValTable* table)
        : codes_(codes), arity_(arity), table_(table) {}
    std::size_t size() const { return arity_; }
    Val operator[](std::size_t i) const;
    Tuple to_tuple() const;

  private:
    const std::uint32_t* codes_;
    std::uint32_t arity_;
    const detail::ValTable* table_;
};

// A set of tuples of one arity (fixed by the first tuple added). Used by one thread.
class TupleSet {
  public:
    TupleSet() = default;

    // Adds a copy of the tuple; true when it was not yet present. A tuple of another
    // length than the set's is a broken invariant.
    bool insert(std::span<const Val> tuple);
    bool insert(std::initializer_list<Val> tuple) {
        return insert(std::span(tuple.begin(), tuple.size()));
    }
    // Adds a copy of the tuple without looking for it first; a repeat is dropped when
    // the set is next read. Much faster than insert for many tuples.
    void append(std::span<const Val> tuple);
    // Room for this many tuples of the arity in all; the set must be empty or of that arity.
    void reserve(std::size_t arity, std::size_t tuples);
    // Appends tuples of symbols, given one after another, as append does one by one.
    void append_symbols(std::size_t arity, std::span<const std::uint32_t> symbols);
    bool contains(std::span<const Val> tuple) const;
    bool contains(std::initializer_list<Val> tuple) const {
        return contains(std::span(tuple.begin(), tuple.size()));
    }
    std::size_t size() const { return sealed_store().size(); }
    bool empty() const { return sealed_store().size() == 0; }
    // The length of the tuples; none while no tuple was added.
    std::optional<std::size_t> arity() const;

    class Iterator {
      public:
        using value_type = TupleRef;
        using difference_type = std::ptrdiff_t;
        Iterator() = default;
        Iterator(const TupleSet* set, std::uint32_t pos) : set_(set), pos_(pos) {}
        TupleRef operator*() const;
        Iterator& operator++() {
            ++pos_;
            return *this;
        }
        Iterator operator++(int) {
            Iterator old = *this;
            ++pos_;
            return old;
        }
        friend bool operator==(const Iterator&, const Iterator&) = default;

      private:
        const TupleSet* set_ = nullptr;
        std::uint32_t pos_ = 0;
    };
    Iterator begin() const { return Iterator(this, 0); }
    Iterator end() const { return Iterator(this, sealed_store().size()); }

    std::vector<Tuple> tuples() const;

    // Equal as sets.
    friend bool operator==(const TupleSet& a, const TupleSet& b);

    // For the evaluator: the coded form.
    const detail::TupleStore& store() const { return sealed_store(); }
    const detail::ValTable& table() const { return table_; }
    // The coded tuples, shared: a later change to either side copies them first.
    std::shared_ptr<const detail::TupleStore> shared_store() const {
        sealed_store();
        return store_;
    }
    static TupleSet from_store(std::shared_ptr<const detail::TupleStore> store,
                               const detail::ValTable& table);

  private:
    void start(std::size_t arity);
    detail::TupleStore& writable() const;
    const detail::TupleStore& sealed_store() const {
        if (!store_->sealed()) writable().seal();
        return *store_;
    }

    // Appended tuples are merged on the next read, so even reading changes the
    // representation: a set, like the facts holding it, belongs to one thread.
    // Copies share the tuples until one of them changes.
    mutable std::shared_ptr<detail::TupleStore> store_ = std::make_shared<detail::TupleStore>();
    detail::ValTable table_;
    bool has_arity_ = false;
};

// The input facts of an evaluation: predicate name to its set of tuples.
class Facts {
  public:
    Facts() = default;

    // The predicate exists from now on, possibly with no tuples.
    void declare(std::string_view pred);
    void add(std::string_view pred, std::span<const Val> tuple);
    void add(std::string_view pred, std::initializer_list<Val> tuple) {
        add(pred, std::span(tuple.begin(), tuple.size()));
    }
    const TupleSet* get(std::string_view pred) const;
    std::size_t len(std::string_view pred) const;
    bool contains(std::string_view pred, std::span<const Val> tuple) const;
    bool contains(std::string_view pred, std::initializer_list<Val> tuple) const {
        return contains(pred, std::span(tuple.begin(), tuple.size()));
    }
    bool is_empty(std::string_view pred) const { return len(pred) == 0; }
    void set(std::string_view pred, TupleSet tuples);
    TupleSet take(std::string_view pred);
    std::vector<std::string> preds() const;

    const std::map<std::string, TupleSet, std::less<>>& all() const { return facts_; }

  private:
    std::map<std::string, TupleSet, std::less<>> facts_;
};

}  // namespace velkaron_identity::datalog
