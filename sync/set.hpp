#pragma once
// Sets of 32-byte object ids as reconciliation sees them: the read interface every set offers,
// the in-memory set the core store keeps per label, and the always-empty set.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "sync/shared_value.hpp"

namespace velkaron_sync {

// Ids compare as byte strings, each byte unsigned: std::array's own order.
using Id = std::array<std::uint8_t, 32>;

// BLAKE3 of "identity log" followed by the 32-byte identity key: the set label of that
// identity's log.
Id identity_log_label(const Id& identity_key);

}  // namespace velkaron_sync

namespace velkaron_sync::set {

using velkaron_sync::Id;

// Positions are 0-based in ascending id order. Reads may run on several threads at once.
class SetStore {
  public:
    virtual ~SetStore() = default;
    virtual std::uint64_t size() const = 0;
    // A position at or past the size is a broken invariant of the caller.
    virtual Id at(std::uint64_t position) const = 0;
    // Positions start up to end; empty when end <= start; end <= size is the caller's promise.
    virtual std::vector<Id> ids(std::uint64_t start, std::uint64_t end) const = 0;
    // The number of ids smaller than the given one.
    virtual std::uint64_t rank(const Id& id) const = 0;
    bool contains(const Id& id) const {
        const std::uint64_t r = rank(id);
        return r < size() && at(r) == id;
    }
};

class EmptySet final : public SetStore {
  public:
    std::uint64_t size() const override { return 0; }
    Id at(std::uint64_t position) const override;
    std::vector<Id> ids(std::uint64_t, std::uint64_t) const override { return {}; }
    std::uint64_t rank(const Id&) const override { return 0; }
};

// Start positions of the runs: 0, then the running totals; one entry more than runs.
struct Cache {
    std::vector<std::uint64_t> starts;
};

// Its ids in sorted runs that copies share: a copy costs a pointer a run,
// not the ids, and a change copies the one run it touches when another set
// shares it. So a set taken for each reconciliation out of one that keeps
// changing costs its runs, not every id it holds.
class MemSet final : public SetStore {
  public:
    MemSet();
    MemSet(const MemSet& other);
    MemSet& operator=(const MemSet& other);
    // The moved-from set is left empty and usable.
    MemSet(MemSet&& other);
    MemSet& operator=(MemSet&& other);
    ~MemSet() override = default;

    // Ascending without repeats: the caller's promise, not checked.
    static MemSet from_sorted(std::span<const Id> ids);
    static MemSet from_unsorted(std::vector<Id> ids);

    std::uint64_t size() const override { return size_; }
    Id at(std::uint64_t position) const override;
    std::vector<Id> ids(std::uint64_t start, std::uint64_t end) const override;
    std::uint64_t rank(const Id& id) const override;
    bool contains_id(const Id& id) const { return contains(id); }

    // Both need exclusive access; false when nothing changed.
    bool insert(const Id& id);
    bool remove(const Id& id);
    // Gives back the room the runs this set alone holds grew ahead of their ids, as a set built
    // from sorted ids holds none; a run another set shares is left as it is. Needs exclusive
    // access too.
    void shrink_to_fit();

    // The run lengths, in order, and the ids the runs have room for (for tests and diagnostics).
    std::vector<std::size_t> run_lengths() const;
    std::size_t room() const;
    // "MemSet(N ids)".
    std::string debug() const;
    // Equal when both hold the same ids, however their runs are cut.
    bool operator==(const MemSet& other) const;

    static constexpr std::size_t RUN = 256;
    static constexpr std::size_t SPLIT_AT = 513;

  private:
    // Built once by the first positional read, shared by concurrent readers; replaced by a
    // fresh cell on a change once it has been built.
    struct Cell {
        std::once_flag once;
        std::atomic<bool> built{false};
        Cache cache;
    };
    const Cache& cache() const;
    void changed();
    using Run = std::vector<Id>;
    // Index of the first run whose last id is not smaller than id; runs_.size() when none.
    std::size_t run_for(const Id& id) const;
    std::size_t run_at(std::uint64_t position, const Cache& c) const;
    // The run to change, copied first when another set shares it.
    Run& own(std::size_t r);

    std::vector<SharedValue<Run>> runs_;
    std::uint64_t size_ = 0;
    std::unique_ptr<Cell> cell_;
};

std::ostream& operator<<(std::ostream& out, const MemSet& s);

}  // namespace velkaron_sync::set
