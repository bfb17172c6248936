#pragma once
// The clock and the pace of the contact exchange: its waits, the pauses of
// the confirmation task and the back-offs of the names task all scale with
// one value, and invitations expire by one wall clock. Tests shrink the
// first and set the second; a running daemon leaves both alone.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace velkarond::contacts {

struct Pace {
    // Per mille of the written durations: 1000 runs them as written.
    std::atomic<std::uint32_t> per_mille{1000};
    // Milliseconds since the Unix epoch to read instead of the system
    // clock; the system clock while it is below 0.
    std::atomic<std::int64_t> fixed_now{-1};
};

Pace& pace();

// A duration as the pace runs it, never below 1 ms.
std::chrono::milliseconds paced(std::chrono::milliseconds written);

// The wall clock in milliseconds since the Unix epoch (negative before it).
std::int64_t wall_ms();

}  // namespace velkarond::contacts
