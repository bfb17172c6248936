#pragma once
// Picture asks, sent one hop at a time to a link peer of a group call: the
// whole list of (source, level) pairs wanted through it, or one key picture.

#include <cstdint>
#include <optional>
#include <vector>

#include "velkarond/calls/mesh_types.hpp"

namespace velkarond::pictures {

using mesh::Bytes;
using mesh::ByteView;
using mesh::Id;

struct Entry {
    Id id{};
    std::uint8_t level = 0;
    bool operator==(const Entry&) const = default;
    auto operator<=>(const Entry&) const = default;
};

struct Ask {
    enum class Form : std::uint8_t { Levels = 1, Key = 2 };
    static constexpr std::size_t most_entries = 64;

    Form form = Form::Levels;
    std::vector<Entry> entries;  // a levels ask
    Entry key;                   // a key-picture ask

    static Ask levels(std::vector<Entry> entries) { return {Form::Levels, std::move(entries), {}}; }
    static Ask key_picture(const Id& id, std::uint8_t level) { return {Form::Key, {}, {id, level}}; }

    // Entries past the 64th are left out.
    Bytes encode() const;
    static std::optional<Ask> decode(ByteView bytes);
    std::vector<Id> voices() const;

    bool operator==(const Ask&) const = default;
};

// What this device's client is to produce: the levels link peers ask of its
// picture, or one key picture of a level.
struct Want {
    std::optional<std::uint8_t> key;
    bool small = false;
    bool large = false;
    bool operator==(const Want&) const = default;
};

}  // namespace velkarond::pictures
