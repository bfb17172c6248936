#pragma once
// After a wake-up, the few devices worth dialling at their known path at
// once rather than waiting for a probe's answer.

#include <optional>
#include <vector>

#include "velkarond/known/path.hpp"

namespace velkarond::known {

struct Described {
    std::optional<Mono> used_at;            // the person's rendezvous in-use time
    bool endpoint = false;
    std::optional<std::uint64_t> confirmed;  // the path's
    Key32 device{};
};

// The device keys of the first 8 in order: in use (later first), endpoint,
// confirmed (later first), device key ascending.
std::vector<Key32> reach_out(std::vector<Described> devices);

}  // namespace velkarond::known
