#include "velkarond/calls/kept_counters.hpp"

#include <algorithm>

namespace velkarond::calls {

void KeptCounters::keep(const CallId& call, const Counters& counters) {
    std::lock_guard g(mutex_);
    auto it = std::ranges::find(kept_, call, &std::pair<CallId, Counters>::first);
    if (it != kept_.end()) kept_.erase(it);
    kept_.emplace_back(call, counters);
    if (kept_.size() > most) kept_.pop_front();
}

std::optional<Counters> KeptCounters::resume(const CallId& call) const {
    std::lock_guard g(mutex_);
    auto it = std::ranges::find(kept_, call, &std::pair<CallId, Counters>::first);
    if (it == kept_.end()) return std::nullopt;
    auto c = it->second;
    for (auto* n : {&c.voice, &c.small, &c.large, &c.camera, &c.viewport}) *n += margin;
    return c;
}

Counters at_least(const Counters& counters, std::uint32_t start) {
    auto later = [start](std::uint32_t n) { return mesh::ahead(n, start) > 0 ? n : start; };
    return {later(counters.voice), later(counters.small), later(counters.large),
            later(counters.camera), later(counters.viewport)};
}

}  // namespace velkarond::calls
