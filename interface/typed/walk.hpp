#pragma once
// The record walk: a reader of one encoded record that moves from field to field in rising
// keys, hands each field's bytes to the reader of its slot and skips fields no slot wants,
// without building a decoded copy of the message.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "interface/typed/fields.hpp"
#include "interface/typed/read.hpp"

namespace velkaron_interface::typed {

class Walk {
  public:
    // Over the message's own record; bad unless the head is a record's whose field count
    // does not exceed the bytes left.
    static Walk open(Cursor& c);
    // Over a nested record whose head was read; bad at depth 32 or past the bytes left.
    static Walk start(Cursor& c, const Head& head, std::uint32_t depth);

    bool is_open() const { return state_ == State::Open; }
    Cursor& cursor() { return *cursor_; }
    std::uint32_t depth() const { return depth_; }

    // Moves to the field numbered k: true when found (its value is next in the bytes).
    std::expected<bool, Refusal> to(std::uint64_t k);
    // Skips every field left, then requires the cursor to stand at the end of the message.
    Outcome end();
    // Skips every field left; the cursor goes on after the record.
    Outcome finish();
    // end(), and the refusal settled against the whole message.
    std::expected<void, std::string> close(std::span<const std::uint8_t> message);

    // The next key, or none after the last field: a key read by an earlier `to` that was not
    // the one it looked for is given again.
    std::expected<std::optional<std::uint64_t>, Refusal> next_key();
    // The current key's value is about to be read by the caller.
    void take() { key_needed_ = true; }
    // Skips the current key's value.
    Outcome skip_value();

  private:
    enum class State : std::uint8_t { Open, Bad };
    Walk(Cursor& c, std::uint64_t left, std::uint32_t depth, State state)
        : cursor_(&c), left_(left), depth_(depth), state_(state) {}
    std::unexpected<Refusal> breach() {
        state_ = State::Bad;
        return malformed();
    }

    Cursor* cursor_;
    std::uint64_t left_;
    std::uint64_t last_ = 0;
    bool has_last_ = false;
    std::uint32_t depth_;
    bool key_needed_ = true;
    State state_;
};

// The nested record that comes next: "{path} should be a record" for another type.
std::expected<Walk, Refusal> record_walk(Cursor& c, std::uint32_t depth, const At& path);

// The place of one field's value while a record is read, and the reader of its type.
struct Slot {
    void* place = nullptr;
    Outcome (*read)(void*, Cursor&, std::uint32_t, const At&) = nullptr;
};

// Entries of a reading order: the row's position in its table, and this flag when optional.
inline constexpr std::uint16_t OPTIONAL_SLOT = 0x8000;

// Reads the fields of the walk's record into the slots (one per row, by position); unknown
// fields are skipped wherever they stand, a required slot without its field is refused.
Outcome read_slots(Walk& w, const At& path, FieldTable rows, std::span<const std::uint16_t> order,
                   Slot* slots);
// record_walk, read_slots, then finish: every nested record.
Outcome read_held(Cursor& c, std::uint32_t depth, const At& path, FieldTable rows,
                  std::span<const std::uint16_t> order, Slot* slots);
// One required text field by its row.
std::expected<std::string, Refusal> read_field(Walk& w, const Row& row, const At& path);

// The final text of a refusal: the canonical decoder's error when the message is not one
// canonical record, "not one record" for the malformed outcome, else the refusal's own text.
std::string settled(std::span<const std::uint8_t> message, const Refusal& refusal);

// Stops the program: a reader reported success but left a required value unset.
[[noreturn]] void never_read();

}  // namespace velkaron_interface::typed
