#pragma once
// What each look for a person did, for the user: the steps of the current
// look, the last openings and closings of sessions, and the attempts at
// devices found nearby.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace velkarond::rendezvous {

namespace mark {
inline constexpr std::uint8_t failed = 0;  // nothing found, or it failed
inline constexpr std::uint8_t succeeded = 1;
inline constexpr std::uint8_t note = 2;
}  // namespace mark

struct Step {
    std::string text;
    std::uint64_t at = 0;  // Unix milliseconds
    std::uint8_t mark = mark::note;
    bool operator==(const Step&) const = default;
};

struct Trail {
    // A look keeps its first 40 steps; events and nearby steps their last 20.
    static constexpr std::size_t max_steps = 40;
    static constexpr std::size_t max_events = 20;
    static constexpr std::size_t max_nearby = 20;

    // When the first look since the key was last reached began.
    std::optional<std::uint64_t> since;
    std::vector<Step> steps;
    std::deque<Step> events;
    std::deque<Step> nearby;
    // Looks since the key was last reached.
    std::uint64_t look_count = 0;

    void look_begins(std::string text, std::uint64_t now_ms);
    void step(std::uint8_t mark, std::string text, std::uint64_t now_ms);
    void event(bool opened, std::string text, std::uint64_t now_ms);
    void nearby_step(std::uint8_t mark, std::string text, std::uint64_t now_ms);
};

}  // namespace velkarond::rendezvous
