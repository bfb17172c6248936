#pragma once
// Light holding: what a space keeps while it holds the history before a checkpoint only in part
// (Light), why that checkpoint may no longer hold (Stale), what a light holder persists in its
// file and how those bytes read back (LightParts), and the summary shown to people.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "encoding/value.hpp"
#include "space/entry.hpp"
#include "space/error.hpp"
#include "space/state.hpp"

namespace velkaron_space::space {

using entry::Id32;
using entry::SpaceEntry;
using error::Result;
using state::IdSet;

// Why a light holder's checkpoint may no longer hold. Succeeded carries no entry id.
struct Stale {
    enum class Kind : std::uint8_t { NotAfter, ValidityChanged, Succeeded };
    Kind kind = Kind::Succeeded;
    std::optional<Id32> entry;

    static Stale not_after(const Id32& id) { return {Kind::NotAfter, id}; }
    static Stale validity_changed(const Id32& id) { return {Kind::ValidityChanged, id}; }
    static Stale succeeded() { return {Kind::Succeeded, std::nullopt}; }

    // "not after", "validity" or "succeeded".
    std::string_view shown() const noexcept;

    friend bool operator==(const Stale&, const Stale&) = default;
};

// The light-holder data of a space; present only while the space is a light holder.
struct Light {
    // Ascending, no repeats, never empty.
    std::vector<Id32> frontier;
    // The frontier entries and all their ancestors.
    IdSet before;
    // Sealed ids of entries dropped and held by id only.
    IdSet by_id;
    // Entries that are not after the checkpoint.
    IdSet tainted;
    // Root hash of the state before the frontier.
    Id32 root{};
    // The space's initial state from before it first went light.
    std::shared_ptr<const state::State> previous_start;
    Id32 valid_before{};
    std::optional<Id32> checkpoint;
    // From a restore until the next check.
    bool unchecked = false;
    std::optional<Stale> stale;
};

// What a light holder persists and is rebuilt from.
struct LightParts {
    std::vector<Id32> frontier;
    std::optional<Id32> checkpoint;
    // The canonical state record of the light holder's initial state.
    velkaron_encoding::value::Record state;
    // Skeleton entries, each after the skeletons among its ancestors.
    std::vector<SpaceEntry> skeletons;
    // Ascending.
    std::vector<Id32> by_id;
    Id32 valid_before{};

    // The canonical bytes of the file's record; does not fail.
    std::vector<std::uint8_t> encode() const;
    // Reads the file of a space; skeletons read back belong to that space.
    static Result<LightParts> decode(std::span<const std::uint8_t> bytes, const Id32& space);

    friend bool operator==(const LightParts&, const LightParts&) = default;
};

// What Space::light shows of a light holder.
struct LightSummary {
    std::vector<Id32> frontier;
    Id32 root{};
    std::size_t before = 0;
    // Entries of before held as skeletons.
    std::size_t skeletons = 0;
    std::size_t by_id = 0;
    std::size_t tainted = 0;
    std::optional<Id32> checkpoint;
    std::optional<Stale> stale;

    friend bool operator==(const LightSummary&, const LightSummary&) = default;
};

enum class CheckpointCheck : std::uint8_t {
    Holds = 0,
    Differs = 1,
    CannotTell = 2,
    NoCheckpoint = 3,
};

}  // namespace velkaron_space::space

namespace velkaron_space::light {

using velkaron_encoding::value::Record;
using velkaron_encoding::value::Value;

// The detail of every malformed refusal of the light holder's file.
inline constexpr std::string_view FILE_DETAIL = "light holder's file";

// Distinct values of N bytes in the order they were first placed.
template <std::size_t N>
class Table {
  public:
    using Item = std::array<std::uint8_t, N>;

    Table() = default;
    static Table new_() { return Table(); }

    // Its position, appending the value when it is new.
    std::uint64_t place(const Item& item);
    // The list as a list value of byte strings.
    Value value() const;

    const std::vector<Item>& items() const noexcept { return items_; }

  private:
    struct ItemHash {
        std::size_t operator()(const Item& item) const noexcept;
    };
    std::vector<Item> items_;
    std::unordered_map<Item, std::uint64_t, ItemHash> index_;
};

// The N-byte values of a list field; absent gives an empty list, a field that is not a list an
// encoding error, an item of another form or width a malformed file.
template <std::size_t N>
error::Result<std::vector<std::array<std::uint8_t, N>>> ids(const Record& record,
                                                            std::uint64_t field);

extern template class Table<16>;
extern template class Table<32>;
extern template error::Result<std::vector<std::array<std::uint8_t, 16>>> ids<16>(const Record&,
                                                                                 std::uint64_t);
extern template error::Result<std::vector<std::array<std::uint8_t, 32>>> ids<32>(const Record&,
                                                                                 std::uint64_t);

}  // namespace velkaron_space::light
