#pragma once
// The descriptor model of control records: field kinds with their payloads, rows, nested
// descriptors and request entries. Every table is a constant built into the program.

#include <cstdint>
#include <span>
#include <string_view>

namespace velkaron_interface::typed {

// Kind tags as they appear in a row; 4 is unused.
enum class Tag : std::uint8_t {
    Text = 0,
    Bytes = 1,
    Fixed = 2,
    Uint = 3,
    Bool = 5,
    Reference = 6,
    Kind = 7,
    Value = 8,
    List = 9,
    Record = 10,
    Records = 11,
    Retired = 12,
};

struct Descriptor;
struct Row;

using FieldTable = std::span<const Row>;

struct FieldKind {
    Tag tag;
    // Fixed bytes: the length.
    std::uint32_t length = 0;
    // List: the item kind; Retired: the kind the field had.
    const FieldKind* item = nullptr;
    // Record and list of records: the nested descriptor. A function, so that a record can
    // name its own descriptor (a value that holds a value) before it is complete.
    const Descriptor* (*nested)() = nullptr;

    const Descriptor* descriptor() const { return nested ? nested() : nullptr; }
};

struct Row {
    FieldKind kind;
    std::string_view name;
    std::uint64_t number;
};

struct Descriptor {
    std::string_view label;
    FieldTable fields;
};

enum class PagingMode : std::uint8_t { None = 0, Paged = 1, Keyed = 2 };

// How a request's reply is paged; keyed carries the name of the one list that is cut.
struct Paging {
    PagingMode mode = PagingMode::None;
    std::string_view list;
    bool stream = false;
    bool retired = false;

    // Flags combine with a mode: `none | stream`, `none | retired`.
    constexpr Paging operator|(Paging other) const {
        Paging p = *this;
        if (other.mode != PagingMode::None) p.mode = other.mode, p.list = other.list;
        p.stream = p.stream || other.stream;
        p.retired = p.retired || other.retired;
        return p;
    }
};

// A request table entry; the same shape serves the program's own entries and each message
// kind of a stream (its fields in `args`, `reply` empty).
struct Request {
    PagingMode paging;
    std::string_view list;
    std::string_view name;
    FieldTable args;
    FieldTable reply;
    std::uint64_t number;
    bool retired;
    bool stream;
};

}  // namespace velkaron_interface::typed
