#pragma once
// Values and records: the data model of the canonical encoding, with the typed field readers,
// the builders and the conversions into Value.

#include <array>
#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <ostream>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "encoding/error.hpp"
#include "encoding/kind.hpp"

namespace velkaron_encoding::value {

using error::DecodeError;
using error::SchemaError;

class Value;
class Record;

using Bytes = std::vector<std::uint8_t>;
using Text = std::string;
using List = std::vector<Value>;

namespace detail {
struct Access;
}

// A signed integer within -2^60 ..= 2^60 - 1; every Int that exists is in range.
class Int {
  public:
    static constexpr std::int64_t MIN = -(std::int64_t{1} << 60);
    static constexpr std::int64_t MAX = (std::int64_t{1} << 60) - 1;

    constexpr Int() = default;

    // IntegerOutOfRange when v lies outside the range.
    static std::expected<Int, SchemaError> try_from(std::int64_t v) {
        if (v < MIN || v > MAX) return std::unexpected(SchemaError::integer_out_of_range());
        return Int(v);
    }
    // A number above 2^60 - 1 is a broken invariant: "integer exceeds 2^60 - 1".
    static Int from_unsigned(std::uint64_t v);
    // A number outside the range is a broken invariant: "integer outside -2^60 ..= 2^60 - 1".
    static Int from_signed(std::int64_t v);

    constexpr std::int64_t get() const { return v_; }
    constexpr bool is_negative() const { return v_ < 0; }

    // The decimal number, with a leading '-' when negative.
    std::string to_string() const;

    constexpr auto operator<=>(const Int&) const = default;

  private:
    friend struct detail::Access;
    constexpr explicit Int(std::int64_t v) : v_(v) {}
    std::int64_t v_ = 0;
};

std::ostream& operator<<(std::ostream& out, Int v);

// A record: fields keyed by number (0 ..= 2^63 - 1), always kept and written in ascending
// order, each number at most once. Field 0 holds the record's kind where it has one.
class Record {
  public:
    using Field = std::pair<std::uint64_t, Value>;
    using const_iterator = std::vector<Field>::const_iterator;

    Record() = default;

    // Exactly one canonical record; NotARecord after item and trailing-byte errors.
    static std::expected<Record, DecodeError> decode(std::span<const std::uint8_t> bytes);

    // Encoding, exactly as a Value holding this record.
    std::vector<std::uint8_t> encode() const;
    std::size_t encoded_len() const;
    void encode_into(std::vector<std::uint8_t>& out) const;

    // Plain access.
    const Value* get(std::uint64_t key) const;
    Value* get_mut(std::uint64_t key);
    bool contains(std::uint64_t key) const;
    std::optional<Value> remove(std::uint64_t key);
    // A copy of every field whose number is not listed; this record is unchanged.
    Record without(std::span<const std::uint64_t> keys) const;
    Record without(std::initializer_list<std::uint64_t> keys) const;

    std::size_t size() const;
    bool empty() const;
    // Fields in ascending order.
    std::span<const Field> fields() const;
    const_iterator begin() const;
    const_iterator end() const;

    // Typed readers. Required forms give Missing when the field is absent; opt_ forms give
    // none. A present value of another type gives WrongType naming the field.
    std::expected<std::int64_t, SchemaError> int_(std::uint64_t key) const;
    std::expected<std::optional<std::int64_t>, SchemaError> opt_int(std::uint64_t key) const;
    std::expected<std::uint64_t, SchemaError> uint(std::uint64_t key) const;
    std::expected<std::optional<std::uint64_t>, SchemaError> opt_uint(std::uint64_t key) const;
    // Accepts only the integers 0 and 1.
    std::expected<bool, SchemaError> bool_(std::uint64_t key) const;
    std::expected<std::optional<bool>, SchemaError> opt_bool(std::uint64_t key) const;
    std::expected<std::string_view, SchemaError> text(std::uint64_t key) const;
    std::expected<std::optional<std::string_view>, SchemaError> opt_text(std::uint64_t key) const;
    std::expected<std::span<const std::uint8_t>, SchemaError> bytes(std::uint64_t key) const;
    std::expected<std::optional<std::span<const std::uint8_t>>, SchemaError> opt_bytes(
        std::uint64_t key) const;
    // Bytes of exactly N; another length gives WrongLength.
    template <std::size_t N>
    std::expected<std::array<std::uint8_t, N>, SchemaError> bytes_n(std::uint64_t key) const;
    template <std::size_t N>
    std::expected<std::optional<std::array<std::uint8_t, N>>, SchemaError> opt_bytes_n(
        std::uint64_t key) const;
    std::expected<std::span<const Value>, SchemaError> list(std::uint64_t key) const;
    std::expected<std::optional<std::span<const Value>>, SchemaError> opt_list(
        std::uint64_t key) const;
    // Never null on success.
    std::expected<const Record*, SchemaError> record(std::uint64_t key) const;
    // Null when the field is absent.
    std::expected<const Record*, SchemaError> opt_record(std::uint64_t key) const;
    // A list whose items are all records; the first item that is not one is reported with
    // expected "list of records".
    std::expected<std::vector<const Record*>, SchemaError> record_list(std::uint64_t key) const;
    // Field 0: a number, or bytes of exactly 32.
    std::expected<kind::Kind, SchemaError> kind() const;

    // Builders. A field number above 2^63 - 1 is a broken invariant
    // ("record key {} exceeds 2^63 - 1").
    template <class T>
    Record with(std::uint64_t key, T&& v) &&;
    template <class T>
    Record with(std::uint64_t key, T&& v) const&;
    // Sets the field when the value is present; otherwise returns the record unchanged.
    template <class T>
    Record with_opt(std::uint64_t key, std::optional<T> v) &&;
    template <class T>
    Record with_opt(std::uint64_t key, std::optional<T> v) const&;
    // Sets the field in place and returns the previous value, or none.
    template <class T>
    std::optional<Value> insert(std::uint64_t key, T&& v);

    // The one-line text form, for example "{0: 1, 2: h'01ff'}".
    std::string to_string() const;

    bool operator==(const Record& other) const;

  private:
    friend struct detail::Access;
    std::optional<Value> set(std::uint64_t key, Value v);
    std::vector<Field> fields_;
};

template <class T>
concept UnsignedNumber = std::unsigned_integral<T> && !std::same_as<T, bool>;
template <class T>
concept SignedNumber = std::signed_integral<T> && !std::same_as<T, char>;

// One value: an integer, bytes, text, a list or a record. Values own their content and copy
// deeply.
class Value {
  public:
    using Storage = std::variant<Int, Bytes, Text, List, Record>;

    // The integer 0.
    Value() = default;

    Value(Int v) : v_(v) {}
    Value(Record v) : v_(std::move(v)) {}
    // Text must be well-formed UTF-8; other bytes are a broken invariant that stops the
    // program ("text is not well-formed UTF-8"). Check outside data with codec::valid_utf8.
    Value(Text v);
    Value(std::string_view v);
    Value(const char* v);
    Value(Bytes v) : v_(std::move(v)) {}
    Value(std::span<const std::uint8_t> v) : v_(Bytes(v.begin(), v.end())) {}
    template <std::size_t N>
    Value(const std::array<std::uint8_t, N>& v) : v_(Bytes(v.begin(), v.end())) {}
    Value(List v) : v_(std::move(v)) {}
    // Unsigned numbers above 2^60 - 1 stop the program ("integer exceeds 2^60 - 1").
    template <UnsignedNumber T>
    Value(T v) : v_(Int::from_unsigned(v)) {}
    // Signed numbers outside -2^60 ..= 2^60 - 1 stop the program.
    template <SignedNumber T>
    Value(T v) : v_(Int::from_signed(v)) {}
    template <class T>
    requires std::same_as<T, bool> Value(T v) : v_(Int::from_unsigned(v ? 1 : 0)) {}
    // A numbered kind as an integer, a 32-byte kind as bytes.
    Value(const kind::Kind& k);

    // The conversion the builders use.
    template <class T>
    static Value from(T&& v) {
        return Value(std::forward<T>(v));
    }
    // A list of the items, each converted, in order.
    template <std::ranges::input_range R>
    static Value list(R&& items);
    static Value list(std::initializer_list<Value> items) { return Value(List(items)); }

    // Decodes exactly one item (same as codec::decode).
    static std::expected<Value, DecodeError> decode(std::span<const std::uint8_t> bytes);

    std::vector<std::uint8_t> encode() const;
    std::size_t encoded_len() const;
    void encode_into(std::vector<std::uint8_t>& out) const;

    // "uint" (integer of 0 or more), "neg", "bytes", "text", "list" or "record".
    std::string_view type_name() const;
    // The type number of the byte format, 0 to 5.
    std::uint8_t type() const;

    bool is_int() const { return std::holds_alternative<Int>(v_); }
    bool is_bytes() const { return std::holds_alternative<Bytes>(v_); }
    bool is_text() const { return std::holds_alternative<Text>(v_); }
    bool is_list() const { return std::holds_alternative<List>(v_); }
    bool is_record() const { return std::holds_alternative<Record>(v_); }

    // Null when the value is of another variant.
    const Int* as_int() const { return std::get_if<Int>(&v_); }
    const Bytes* as_bytes() const { return std::get_if<Bytes>(&v_); }
    const Text* as_text() const { return std::get_if<Text>(&v_); }
    const List* as_list() const { return std::get_if<List>(&v_); }
    const Record* as_record() const { return std::get_if<Record>(&v_); }
    Bytes* as_bytes() { return std::get_if<Bytes>(&v_); }
    Text* as_text() { return std::get_if<Text>(&v_); }
    List* as_list() { return std::get_if<List>(&v_); }
    Record* as_record() { return std::get_if<Record>(&v_); }

    const Storage& storage() const { return v_; }
    Storage& storage() { return v_; }

    // The one-line text form, for example "[1, \"a\"]".
    std::string to_string() const;

    bool operator==(const Value& other) const { return v_ == other.v_; }

  private:
    Storage v_;
};

// Display (and debug) form: the text form.
std::ostream& operator<<(std::ostream& out, const Value& v);
std::ostream& operator<<(std::ostream& out, const Record& r);

namespace detail {
// Stops the program when a field number exceeds 2^63 - 1.
void check_key(std::uint64_t key);
// For the decoder: unchecked construction of what it has already checked.
struct Access {
    static constexpr Int make_int(std::int64_t v) { return Int(v); }
    static std::vector<Record::Field>& fields(Record& r) { return r.fields_; }
};
}  // namespace detail

// ---- inline and template definitions ----

inline bool Record::operator==(const Record& other) const {
    return fields_ == other.fields_;
}
inline std::size_t Record::size() const {
    return fields_.size();
}
inline bool Record::empty() const {
    return fields_.empty();
}
inline std::span<const Record::Field> Record::fields() const {
    return fields_;
}
inline Record::const_iterator Record::begin() const {
    return fields_.begin();
}
inline Record::const_iterator Record::end() const {
    return fields_.end();
}
inline Record Record::without(std::initializer_list<std::uint64_t> keys) const {
    return without(std::span<const std::uint64_t>(keys.begin(), keys.size()));
}
inline bool Record::contains(std::uint64_t key) const {
    return get(key) != nullptr;
}

template <std::size_t N>
std::expected<std::array<std::uint8_t, N>, SchemaError> Record::bytes_n(std::uint64_t key) const {
    auto b = bytes(key);
    if (!b) return std::unexpected(std::move(b.error()));
    if (b->size() != N) return std::unexpected(SchemaError::wrong_length(key, N, b->size()));
    std::array<std::uint8_t, N> out;
    std::copy(b->begin(), b->end(), out.begin());
    return out;
}

template <std::size_t N>
std::expected<std::optional<std::array<std::uint8_t, N>>, SchemaError> Record::opt_bytes_n(
    std::uint64_t key) const {
    if (!contains(key)) return std::optional<std::array<std::uint8_t, N>>{};
    auto a = bytes_n<N>(key);
    if (!a) return std::unexpected(std::move(a.error()));
    return std::optional<std::array<std::uint8_t, N>>(*a);
}

template <class T>
Record Record::with(std::uint64_t key, T&& v) && {
    detail::check_key(key);
    set(key, Value(std::forward<T>(v)));
    return std::move(*this);
}

template <class T>
Record Record::with(std::uint64_t key, T&& v) const& {
    Record copy(*this);
    return std::move(copy).with(key, std::forward<T>(v));
}

template <class T>
Record Record::with_opt(std::uint64_t key, std::optional<T> v) && {
    if (!v) return std::move(*this);
    return std::move(*this).with(key, std::move(*v));
}

template <class T>
Record Record::with_opt(std::uint64_t key, std::optional<T> v) const& {
    Record copy(*this);
    return std::move(copy).with_opt(key, std::move(v));
}

template <class T>
std::optional<Value> Record::insert(std::uint64_t key, T&& v) {
    detail::check_key(key);
    return set(key, Value(std::forward<T>(v)));
}

template <std::ranges::input_range R>
Value Value::list(R&& items) {
    List out;
    if constexpr (std::ranges::sized_range<R>) out.reserve(std::ranges::size(items));
    // Built in place: a moved temporary trips a false maybe-uninitialized in g++ 12 -O2.
    for (auto&& item : items) out.emplace_back(std::forward<decltype(item)>(item));
    return Value(std::move(out));
}

}  // namespace velkaron_encoding::value
