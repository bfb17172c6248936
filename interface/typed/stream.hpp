#pragma once
// An enumeration of stream messages: one variant per entry of a stream table, in table
// order, each holding its payload record. It writes a value as its message and reads a
// message (or a record already decoded) back; a kind the table does not have reads as
// nothing. Payload types may repeat (messages without fields share one record): the
// variant's index, not its type, names the kind.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "encoding/value.hpp"
#include "interface/typed/message.hpp"
#include "interface/typed/take.hpp"

namespace velkaron_interface::typed {

template <const auto& TABLE, class... P>
class StreamKinds {
  public:
    static_assert(sizeof...(P) == TABLE.size(), "one payload type per stream entry");
    using Payload = std::variant<P...>;

    StreamKinds() = default;
    // A payload whose type names one kind alone.
    template <class T>
        requires(!std::is_same_v<std::remove_cvref_t<T>, StreamKinds>)
    StreamKinds(T&& payload) : payload_(std::forward<T>(payload)) {}
    // The payload of the kind at position I of the table.
    template <std::size_t I, class... A>
    static StreamKinds at(A&&... a) {
        StreamKinds s;
        s.payload_.template emplace<I>(std::forward<A>(a)...);
        return s;
    }

    const Request& entry() const { return TABLE[payload_.index()]; }
    std::uint64_t kind() const { return entry().number; }
    const Payload& payload() const { return payload_; }
    Payload& payload() { return payload_; }

    // The message, fields the check refuses left out and logged.
    Bytes message() const {
        return std::visit([&](const auto& p) { return stream_message(entry(), p); }, payload_);
    }

    // A value, nothing for a kind the table does not have, or the settled refusal.
    static std::expected<std::optional<StreamKinds>, std::string> read(
        std::span<const std::uint8_t> message) {
        Cursor c(message);
        Walk w = Walk::open(c);
        auto kind = kind_of(w);
        if (!kind) return std::unexpected(settled(message, kind.error()));
        const auto at = position(*kind);
        if (!at) {
            if (auto r = w.close(message); !r) return std::unexpected(std::move(r.error()));
            return std::optional<StreamKinds>();
        }
        return read_at(*at, w, message, std::index_sequence_for<P...>{});
    }

    // The same from a decoded record, key 0 included; the fields are taken out of it.
    static std::expected<std::optional<StreamKinds>, std::string> read_tree(
        velkaron_encoding::value::Record& record) {
        auto k = record.remove(0);
        const auto* i = k ? k->as_int() : nullptr;
        if (!i || i->is_negative())
            return std::unexpected(std::string("key 0 of a stream's message says what it is"));
        const auto at = position(static_cast<std::uint64_t>(i->get()));
        if (!at) return std::optional<StreamKinds>();
        return take_at(*at, record, std::index_sequence_for<P...>{});
    }

    bool operator==(const StreamKinds&) const = default;

  private:
    static std::optional<std::size_t> position(std::uint64_t kind) {
        for (std::size_t i = 0; i < TABLE.size(); ++i)
            if (TABLE[i].number == kind) return i;
        return std::nullopt;
    }

    template <std::size_t I>
    static std::expected<std::optional<StreamKinds>, std::string> read_one(
        Walk& w, std::span<const std::uint8_t> message) {
        using T = std::variant_alternative_t<I, Payload>;
        auto p = read_stream_fields<T>(w, TABLE[I], message);
        if (!p) return std::unexpected(std::move(p.error()));
        return std::optional<StreamKinds>(at<I>(std::move(*p)));
    }
    template <std::size_t... I>
    static std::expected<std::optional<StreamKinds>, std::string> read_at(
        std::size_t at, Walk& w, std::span<const std::uint8_t> message, std::index_sequence<I...>) {
        std::expected<std::optional<StreamKinds>, std::string> out;
        ((I == at ? (out = read_one<I>(w, message), 0) : 0), ...);
        return out;
    }

    template <std::size_t I>
    static std::expected<std::optional<StreamKinds>, std::string> take_one(
        velkaron_encoding::value::Record& record) {
        using T = std::variant_alternative_t<I, Payload>;
        auto p = take_fields<T>(record, At::named(TABLE[I].name));
        if (!p) return std::unexpected(std::move(p.error()));
        return std::optional<StreamKinds>(at<I>(std::move(*p)));
    }
    template <std::size_t... I>
    static std::expected<std::optional<StreamKinds>, std::string> take_at(
        std::size_t at, velkaron_encoding::value::Record& record, std::index_sequence<I...>) {
        std::expected<std::optional<StreamKinds>, std::string> out;
        ((I == at ? (out = take_one<I>(record), 0) : 0), ...);
        return out;
    }

    Payload payload_;
};

// A payload written alone with the descriptor of its kind; a stream list binds each payload
// type with VELKARON_STREAM_BINDINGS, which declares `entry_of(const T*)` beside the type.
template <class T>
struct Streamed {
    static constexpr const Request& entry() { return entry_of(static_cast<const T*>(nullptr)); }
    static Bytes message(const T& payload) { return stream_message(entry(), payload); }
};

}  // namespace velkaron_interface::typed

#define VELKARON_DETAIL_STREAM_BIND(number, name, CONSTANT, Type) \
    constexpr const ::velkaron_interface::typed::Request& entry_of(const Type*) { return CONSTANT; }
#define VELKARON_STREAM_BINDINGS(LIST) LIST(VELKARON_DETAIL_STREAM_BIND)
// The enumeration of a stream list, its payload types in the list's order.
#define VELKARON_DETAIL_STREAM_TYPE(number, name, CONSTANT, Type) , Type
#define VELKARON_STREAM_KINDS(TABLE, LIST) \
    ::velkaron_interface::typed::StreamKinds<TABLE LIST(VELKARON_DETAIL_STREAM_TYPE)>
