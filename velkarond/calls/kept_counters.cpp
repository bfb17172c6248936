/*
 * Holds the counters of recent calls in a deque under one mutex: keep merges a call's counters and
 * puts the call at the back, and resume reads them a margin ahead without removing them.
 */
#include "velkarond/calls/kept_counters.hpp"

#include <algorithm>

namespace velkarond::calls {

namespace kept {
std::uint32_t later(std::uint32_t a, std::uint32_t b) { return mesh::ahead(a, b) > 0 ? a : b; }
}  // namespace kept

void KeptCounters::keep(const CallId& call, const Counters& counters) {
    std::lock_guard g(mutex_);
    auto it = std::ranges::find(kept_, call, &std::pair<CallId, Counters>::first);
    auto latest = counters;
    if (it != kept_.end()) {
        // Counters of a call only grow: a copy taken earlier and kept late
        // moves nothing back.
        const auto& was = it->second;
        latest = {kept::later(was.voice, counters.voice), kept::later(was.small, counters.small),
                  kept::later(was.large, counters.large), kept::later(was.camera, counters.camera),
                  kept::later(was.viewport, counters.viewport)};
        // The merge above reads through a reference into this element, so the erase has to follow
        // it. Going back in at the end makes the call the newest, so pop_front drops the one kept
        // longest ago.
        kept_.erase(it);
    }
    kept_.emplace_back(call, latest);
    if (kept_.size() > most) kept_.pop_front();
}

std::optional<Counters> KeptCounters::resume(const CallId& call) const {
    std::lock_guard g(mutex_);
    auto it = std::ranges::find(kept_, call, &std::pair<CallId, Counters>::first);
    if (it == kept_.end()) return std::nullopt;
    auto c = it->second;
    // Counters kept at 500 resume at 1524; the unsigned sum wraps past the top.
    for (auto* n : {&c.voice, &c.small, &c.large, &c.camera, &c.viewport}) *n += margin;
    return c;
}

Counters at_least(const Counters& counters, std::uint32_t start) {
    return {kept::later(counters.voice, start), kept::later(counters.small, start),
            kept::later(counters.large, start), kept::later(counters.camera, start),
            kept::later(counters.viewport, start)};
}

}  // namespace velkarond::calls
