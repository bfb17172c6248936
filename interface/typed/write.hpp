#pragma once
// The record writer: the visitor Pass that walks a record body to measure, write or check it,
// and the record operations built on it. Writing a message is a measure, then a write into a
// buffer reserved once; the check runs only when the measure found a field that cannot be
// encoded, and names that field and why.

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "encoding/varint.hpp"
#include "interface/typed/at.hpp"
#include "interface/typed/fields.hpp"
#include "interface/typed/values.hpp"

namespace velkaron_interface::typed {

// Integers in the encoding lie in -2^60 .. 2^60 - 1.
inline constexpr std::uint64_t UINT_LIMIT = std::uint64_t{1} << 60;
inline constexpr std::uint64_t UINT_TOP = UINT_LIMIT - 1;
inline constexpr std::int64_t INT_MIN60 = -(std::int64_t{1} << 60);
inline constexpr std::int64_t INT_MAX60 = (std::int64_t{1} << 60) - 1;

struct Measured {
    std::uint64_t size;
    bool valid;
};

// The value type's wire rules: encode_into, measured, check, read, sent. One specialisation
// per field value type (plain values, optionals, lists, boxes, epoch items, records).
template <class T>
struct Wire;

constexpr std::uint64_t varint_size(std::uint64_t v) {
    return velkaron_encoding::varint::varint_len(v);
}
// Appends a canonical unsigned varint: every head, and every key of 128 or more.
inline void long_varint(std::uint64_t v, Bytes& out) {
    if (v < 0x80) {
        out.push_back(static_cast<std::uint8_t>(v));
        return;
    }
    velkaron_encoding::varint::write_varint(v, out);
}
inline void write_head(std::uint64_t n, std::uint8_t type, Bytes& out) {
    long_varint((n << 3) | type, out);
}
constexpr std::uint64_t head_size(std::uint64_t n) {
    return varint_size(n << 3 | 7);
}

struct Problem {
    std::string_view name;
    std::uint64_t number;
    std::string text;
    bool operator==(const Problem&) const = default;
};

// Whether the number is among the fields left out.
inline bool listed(std::span<const std::uint64_t> numbers, std::uint64_t number) {
    for (auto n : numbers)
        if (n == number) return true;
    return false;
}

class Pass {
  public:
    enum class Mode : std::uint8_t { Measure, Write, Check };

    static Pass measuring(std::span<const std::uint64_t> left_out) {
        return Pass(Mode::Measure, left_out, nullptr, nullptr);
    }
    static Pass writing(std::span<const std::uint64_t> left_out, Bytes& out) {
        return Pass(Mode::Write, left_out, &out, nullptr);
    }
    static Pass checking(const At& path) { return Pass(Mode::Check, {}, nullptr, &path); }

    // One field of the record being passed: its row and its member.
    template <class T>
    void field(const Row& row, const T& value) {
        if (!Wire<T>::sent(value)) return;
        switch (mode_) {
            case Mode::Measure: {
                if (listed(left_out_, row.number)) return;
                const Measured m = Wire<T>::measured(value);
                ++count_;
                size_ += varint_size(row.number) + m.size;
                valid_ = valid_ && m.valid;
                return;
            }
            case Mode::Write:
                if (listed(left_out_, row.number)) return;
                long_varint(row.number, *out_);
                Wire<T>::encode_into(value, *out_);
                ++count_;
                return;
            case Mode::Check: {
                const At at = At::member(*path_, row.name);
                if (auto text = Wire<T>::check(value, at))
                    problems_.push_back(Problem{row.name, row.number, std::move(*text)});
                return;
            }
        }
    }

    Mode mode() const { return mode_; }
    bool valid() const { return valid_; }
    std::uint64_t count() const { return count_; }
    std::uint64_t size() const { return size_; }
    std::vector<Problem>& problems() { return problems_; }

  private:
    Pass(Mode mode, std::span<const std::uint64_t> left_out, Bytes* out, const At* path)
        : mode_(mode), left_out_(left_out), out_(out), path_(path) {}

    Mode mode_;
    bool valid_ = true;
    std::uint64_t count_ = 0;
    std::uint64_t size_ = 0;
    std::span<const std::uint64_t> left_out_;
    Bytes* out_;
    const At* path_;
    std::vector<Problem> problems_;
};

// A record that shows its fields to the writer.
template <class R>
concept Body = requires(const R& r, Pass& p) { r.pass(p); };

// Any record body behind one reference, so one writer serves every record type.
class BodyRef {
  public:
    template <Body R>
    BodyRef(const R& r)
        : record_(&r), pass_([](const void* p, Pass& v) { static_cast<const R*>(p)->pass(v); }) {}

    void pass(Pass& v) const { pass_(record_, v); }

  private:
    const void* record_;
    void (*pass_)(const void*, Pass&);
};

struct Measure {
    std::uint64_t count;
    std::uint64_t size;
    bool valid;
};

// The fields alone: their count, size and whether all can be encoded.
Measure measure(BodyRef body, std::span<const std::uint64_t> left_out = {});
// Writes the fields (not the head); gives how many were written.
std::uint64_t write(BodyRef body, std::span<const std::uint64_t> left_out, Bytes& out);
// Every problem of the record, sorted by field name (byte order, stable).
std::vector<Problem> invalid(BodyRef body, const At& path);

// The whole record, head included.
Measured record_measured(BodyRef body);
std::uint64_t record_len(BodyRef body);
std::uint64_t record_len_except(BodyRef body, std::span<const std::uint64_t> left_out);
void record_into(BodyRef body, Bytes& out);
std::optional<std::string> record_check(BodyRef body, const At& path);

// One error line, target velkaron_interface::typed.
void mistake(std::string_view message);

}  // namespace velkaron_interface::typed
