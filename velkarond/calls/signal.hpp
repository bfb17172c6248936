#pragma once
// Call signals: one small record on its own link stream (core service 7),
// and the format hashes and datagram labels derived from a call.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "encoding/value.hpp"

namespace velkarond::calls {

using CallId = std::array<std::uint8_t, 16>;
using Format = std::array<std::uint8_t, 32>;
using Key32 = std::array<std::uint8_t, 32>;
using Label = std::array<std::uint8_t, 16>;
using Formats = std::vector<Format>;

// What a signal says.
namespace kinds {
inline constexpr std::uint64_t ring = 1;
inline constexpr std::uint64_t answer = 2;
inline constexpr std::uint64_t end = 3;
inline constexpr std::uint64_t link = 4;
inline constexpr std::uint64_t going_already = 5;
inline constexpr std::uint64_t declined_here = 6;
}  // namespace kinds

// A receiver refuses a first message longer than this.
inline constexpr std::size_t largest_signal = 192;
// A reader takes at most this many formats of one signal.
inline constexpr std::size_t most_formats = 8;

struct Signal {
    std::uint64_t kind = 0;
    Key32 key{};
    CallId id{};
    std::optional<std::uint64_t> note;
    std::optional<Key32> person;
    std::optional<Formats> formats;

    // A note of the wrong type reads as 2^64 - 1, which no note means.
    static std::optional<Signal> of(const velkaron_encoding::value::Value& value);
    // A note beyond the encoding's integers is written as its largest one:
    // it means nothing either way.
    velkaron_encoding::value::Record record() const;

    bool operator==(const Signal&) const = default;
};

// The hash naming a media format: BLAKE3 of "velkaron draft format: " + label.
Format draft_format(std::string_view label);
const Format& voice();
const Format& video();

Label channel_label(const Key32& key, const CallId& id);
Label routing_label(const Key32& key, const CallId& id);
Label format_label(const Key32& key, const CallId& id, const Format& format);
Label asks_label(const Key32& key, const CallId& id);

// The offered formats the wanted list holds, in the offered order; with no
// wanted list, the voice format as far as it is offered.
Formats taking(const Formats& offered, const std::optional<Formats>& wanted);
// Repeats dropped, first kept.
Formats dedup(const Formats& formats);
Formats other_than_voice(const Formats& formats);
Formats voice_only(const Formats& formats);

}  // namespace velkarond::calls
