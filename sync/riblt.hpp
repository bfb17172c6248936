#pragma once
// Rateless invertible Bloom lookup tables over 32-byte ids: every id maps to an unbounded,
// thinning sequence of symbol indices; a symbol xors the ids and checks mapped to it and counts
// them. Subtracting the symbols of two sets and peeling pure symbols yields their difference.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sync/error.hpp"
#include "sync/set.hpp"

namespace velkaron_sync::riblt {

using velkaron_sync::Id;

// The index past which no symbol is reached.
inline constexpr std::uint64_t NEVER = ~std::uint64_t{0};
inline constexpr std::uint64_t MAX_INDEX = (std::uint64_t{1} << 60) - 1;

struct Symbol {
    Id sum{};
    std::uint64_t check = 0;
    // Signed; sums wrap in 64 bits, since a peer may send any count up to 2^63 - 1.
    std::int64_t count = 0;

    bool is_zero() const;
    // Adds (delta = +1) or removes (delta = -1) one item.
    void mix(const Id& id, std::uint64_t item_check, std::int64_t delta);
    // This minus other.
    void subtract(const Symbol& other);
    bool operator==(const Symbol&) const = default;
};

// Where an item's index sequence stands: the generator state and the next index.
struct MapState {
    std::uint64_t state = 0;
    std::uint64_t next = 0;

    static MapState start(std::uint64_t check) { return {check, 0}; }
    // Moves to the following index of the sequence.
    void step();
    // Steps until next >= index.
    void skip_to(std::uint64_t index) {
        while (next < index) step();
    }
};

// The keyed BLAKE3 of the id under the label, first 8 bytes little-endian.
std::uint64_t check_of(const Id& label, const Id& id);

// The indices below limit of an item whose check is seed, ascending.
std::vector<std::uint64_t> indices(std::uint64_t seed, std::uint64_t limit);

class Window {
  public:
    struct Item {
        Id id;
        std::uint64_t check;
    };

    explicit Window(std::uint64_t position = 0) : position_(position) {}
    static Window of_set_from(const Id& label, const set::SetStore& set, std::uint64_t start);

    // Adds every item into the symbols of indices position .. position + symbols.size() - 1.
    void apply(std::span<Symbol> symbols, std::int64_t delta);
    // Moves past symbols without producing them.
    void advance_to(std::uint64_t index);
    void add_at(const Id& id, std::uint64_t check, MapState state);

    std::uint64_t position() const { return position_; }
    std::size_t size() const { return items_.size(); }

  private:
    std::vector<Item> items_;
    std::vector<MapState> states_;
    std::uint64_t position_;
};

// The first n symbols of a set, kept up to date as ids come and go.
class Kept {
  public:
    Kept(const Id& label, std::size_t n);
    void change(const Id& id, std::int64_t delta);
    void insert(const Id& id) { change(id, +1); }
    void remove(const Id& id) { change(id, -1); }
    const Id& label() const { return label_; }
    std::span<const Symbol> symbols() const { return symbols_; }

  private:
    Id label_;
    std::vector<Symbol> symbols_;
};

class Encoder {
  public:
    Encoder(const Id& label, const set::SetStore& set);
    static Encoder from_kept(Kept kept);

    std::vector<Symbol> produce_n(std::uint64_t n);
    Symbol produce();
    // As produce_n; past the kept symbols, builds the window over the set when it is missing.
    std::vector<Symbol> produce_inner(std::uint64_t n, const set::SetStore* set);
    std::uint64_t next_index() const { return next_; }

  private:
    Encoder() = default;
    std::optional<Kept> kept_;
    std::optional<Window> window_;
    Id label_{};
    std::uint64_t next_ = 0;
};

class Decoder {
  public:
    Decoder(const Id& label, const set::SetStore& local);
    static Decoder with_kept(Kept kept);

    // Symbols in index order, going on from those received before.
    void add_batch(std::span<const Symbol> symbols);
    void add(const Symbol& symbol) { add_batch(std::span<const Symbol>(&symbol, 1)); }
    void add_inner(std::span<const Symbol> symbols, const set::SetStore* local);
    bool pure(const Symbol& symbol) const;
    void decode();
    double estimate() const;

    // At least one symbol received and symbol 0 empty after peeling.
    bool complete() const;
    // Whether the next batch of n symbols needs the local set.
    bool needs_local(std::uint64_t n) const;
    std::uint64_t received() const { return symbols_.size(); }
    // Held only by the peer (count +1) and only locally (count -1), in the order peeled.
    const std::vector<Id>& remote_ids() const { return remote_ids_; }
    const std::vector<Id>& local_ids() const { return local_ids_; }

  private:
    Decoder() = default;
    std::optional<Kept> kept_;
    Window remote_{0};
    Window local_{0};
    std::vector<Symbol> symbols_;
    std::vector<std::uint8_t> nonzero_;
    std::vector<std::uint64_t> stack_;
    std::vector<Id> remote_ids_;
    std::vector<Id> local_ids_;
    std::optional<Window> set_window_;
    Id label_{};
};

// Each symbol as 32 bytes of sum, 8 of check little-endian, and the count as a shortest varint.
std::vector<std::uint8_t> pack(std::span<const Symbol> symbols);
error::Result<std::vector<Symbol>> unpack(std::span<const std::uint8_t> bytes);
// The number of symbols the bytes unpack into, or the refusal.
error::Result<std::size_t> count_packed(std::span<const std::uint8_t> bytes);

}  // namespace velkaron_sync::riblt
