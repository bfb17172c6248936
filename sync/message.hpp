#pragma once
// Sync messages: one canonical record naming a set by its label and carrying one body chosen by
// its op: wants, objects, id lists, and the turns and answers of an exchange.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "encoding/value.hpp"
#include "sync/error.hpp"
#include "sync/riblt.hpp"
#include "sync/set.hpp"

namespace velkaron_sync::message {

using velkaron_encoding::value::Record;
using velkaron_sync::Id;
using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint64_t OP_WANT = 2;
inline constexpr std::uint64_t OP_OBJECTS = 3;
inline constexpr std::uint64_t OP_ID_LIST = 4;
inline constexpr std::uint64_t OP_TURN = 6;
inline constexpr std::uint64_t OP_ANSWER = 7;

// Turns and answers longer than this, encoded, are refused.
inline constexpr std::size_t MAX_EXCHANGE_MESSAGE = 65536;
// Ids per want message.
inline constexpr std::size_t WANT_IDS = 256;

// Asks the responder to push, unasked, the missing objects whose first id byte modulo `of` is
// `index`, within `at_most` bytes in all.
struct Stripe {
    std::uint32_t index = 0;
    std::uint32_t of = 1;
    std::optional<std::uint64_t> at_most;
    bool operator==(const Stripe&) const = default;
};

struct Want {
    std::vector<Id> ids;
    bool operator==(const Want&) const = default;
};
struct Objects {
    std::vector<Bytes> objects;
    bool operator==(const Objects&) const = default;
};
struct IdList {
    std::vector<Id> ids;
    bool operator==(const IdList&) const = default;
};

// Coded symbols in their packed form, already checked to unpack.
struct PackedSymbols {
    std::uint64_t first = 0;
    Bytes packed;
    std::size_t number = 0;
    bool operator==(const PackedSymbols&) const = default;
};

struct Turn {
    std::uint64_t count = 0;
    // Exactly one of symbols and ids is carried: ids when symbols is absent.
    std::optional<PackedSymbols> symbols;
    std::vector<Id> ids;
    bool last = false;
    std::optional<Stripe> stripe;
    bool operator==(const Turn&) const = default;
};

enum class Status : std::uint8_t { Decoded = 0, More = 1, MyIds = 2, YourIds = 3, PushMe = 4 };

struct Answer {
    Status status = Status::Decoded;
    // Only with More, at least 1.
    std::uint64_t number = 0;
    std::vector<Id> ids;
    bool last = false;
    bool operator==(const Answer&) const = default;
};

using Body = std::variant<Want, Objects, IdList, Turn, Answer>;

struct Message {
    Id label{};
    Body body;

    static error::Result<Message> from_record(const Record& record);
    Record to_record() const;
    static error::Result<Message> decode(std::span<const std::uint8_t> bytes);
    std::vector<std::uint8_t> encode() const;

    std::uint64_t op() const;
    const Turn* turn() const { return std::get_if<Turn>(&body); }
    const Answer* answer() const { return std::get_if<Answer>(&body); }
    const Objects* objects() const { return std::get_if<Objects>(&body); }
    bool operator==(const Message&) const = default;
};

// The symbols of a checked turn; bytes that do not unpack give none.
std::vector<riblt::Symbol> symbols_of(std::span<const std::uint8_t> packed);

// A list of 32-byte ids, each greater than the one before.
error::Result<std::vector<Id>> read_ascending(const Record& record, std::uint64_t field);

// The stored bytes of an object, or none when it is not held.
using Lookup = std::function<std::optional<Bytes>(const Id&)>;

std::vector<Message> want_messages(const Id& label, std::span<const Id> ids);
std::vector<Message> objects_messages(const Id& label, std::span<const Id> ids,
                                      const Lookup& lookup);
// Answers the first 256 ids of a want at most.
std::vector<Message> answer_want(const Id& label, std::span<const Id> ids, const Lookup& lookup);

}  // namespace velkaron_sync::message
