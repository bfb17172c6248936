#pragma once
// The pure half of a copy check: the random source, the pool of the files'
// blob references with their ages and the weighted draw of pieces to ask
// for, and the judging of what came back.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "blob/reference.hpp"
#include "blob/store.hpp"
#include "sync/blob.hpp"

namespace velkarond::copies {

using ObjectId = velkaron_blob::ObjectId;
using velkaron_blob::reference::BlobRef;
using velkaron_blob::store::ObjectStore;
using velkaron_sync::blob::BlobItem;

// SplitMix64: a plain value, handed to the blocking step and back.
struct Rng {
    std::uint64_t state = 0;

    // Seeded with 8 bytes of system randomness.
    static Rng seeded();
    std::uint64_t next();
    // In [0, 1).
    double uniform();
};

// One piece asked for: an object id and whether the blob it came from is
// old enough that a holder must have it.
struct Asked {
    bool eligible = false;
    ObjectId id{};
    bool operator==(const Asked&) const = default;
};

// The creation time of the object's file in ms since the epoch, not
// following a link; none when unknown or before the epoch.
std::optional<std::uint64_t> born(const std::filesystem::path& file);

class Pool {
  public:
    using BornOf = std::function<std::optional<std::uint64_t>(const ObjectId&)>;

    // Replaces the references (the first of two equal ids stays) and their
    // born times; an id known before keeps its time, a new one takes its
    // file's time capped at now, or now.
    void set_refs(std::vector<BlobRef> refs, std::uint64_t now, const BornOf& born_of);
    void set_refs(std::vector<BlobRef> refs, std::uint64_t now, velkaron_blob::store::FsStore& store);
    // Rebuilds the cumulative weights: one per blob and one more per full 64 KiB.
    void select(std::uint64_t now, std::uint64_t min_age);
    std::size_t eligible() const;
    // At most `count` distinct pieces, from at most 4 x count draws.
    std::vector<Asked> sample(std::size_t count, Rng& rng, ObjectStore& store) const;

    const std::vector<BlobRef>& refs() const { return refs_; }
    std::optional<std::uint64_t> born_of(const ObjectId& id) const;

    // Where the references were read: set once they were, with the files
    // space and its stamp at that time.
    struct Source {
        ObjectId files{};
        std::uint64_t stamp = 0;
    };
    std::optional<Source> source;

  private:
    struct Weight {
        std::uint64_t cumulative = 0;
        std::size_t index = 0;
        bool eligible = false;
    };
    std::vector<BlobRef> refs_;
    std::map<ObjectId, std::uint64_t> born_;
    std::vector<Weight> weights_;
};

// What one check found.
struct Outcome {
    enum class Kind : std::uint8_t { Passed, Failed, Copying, Unanswered };
    Kind kind = Kind::Passed;
    std::string text;

    static Outcome passed() { return {}; }
    static Outcome failed(std::string t) { return {Kind::Failed, std::move(t)}; }
    static Outcome copying(std::string t) { return {Kind::Copying, std::move(t)}; }
    static Outcome unanswered(std::string t) { return {Kind::Unanswered, std::move(t)}; }
    // "Passed", or the variant's name with its text quoted: Failed("…").
    std::string debug() const;
    bool operator==(const Outcome&) const = default;
};

// Judges the items answered for the asked pieces; `own` when they were
// read from this device's own store.
Outcome judge(std::span<const Asked> asked, std::span<const BlobItem> items, bool own);

}  // namespace velkarond::copies
