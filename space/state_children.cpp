#include "space/state_children.hpp"

#include <algorithm>

namespace velkaron_space::state {

std::size_t ChildSet::run_for(const value_type& id) const noexcept {
    const auto it = std::ranges::lower_bound(runs_, id, {}, [](const std::vector<value_type>& run) -> const value_type& {
        return run.back();
    });
    return it == runs_.end() ? runs_.size() - 1 : static_cast<std::size_t>(it - runs_.begin());
}

ChildSet::Spot ChildSet::locate(const value_type& id) const noexcept {
    const std::size_t r = run_for(id);
    const std::vector<value_type>& run = runs_[r];
    const auto at = std::ranges::lower_bound(run, id);
    return {r, static_cast<std::size_t>(at - run.begin()), at != run.end() && *at == id};
}

std::pair<ChildSet::const_iterator, bool> ChildSet::insert(const value_type& id) {
    if (runs_.empty()) {
        runs_.emplace_back(1, id);
        size_ = 1;
        return {begin(), true};
    }
    const Spot spot = locate(id);
    if (spot.found) return {{&runs_, spot.run, spot.at}, false};
    std::size_t r = spot.run;
    if (runs_[r].size() >= RUN) {
        // A full run is cut in two halves before it grows, each with room for a full run.
        std::vector<value_type>& full = runs_[r];
        const auto half = static_cast<std::ptrdiff_t>(full.size() / 2);
        std::vector<value_type> upper;
        upper.reserve(RUN);
        upper.assign(full.begin() + half, full.end());
        full.erase(full.begin() + half, full.end());
        runs_.insert(runs_.begin() + static_cast<std::ptrdiff_t>(r + 1), std::move(upper));
        if (runs_[r].back() < id) ++r;
    }
    std::vector<value_type>& run = runs_[r];
    const auto at = std::ranges::lower_bound(run, id);
    const auto place = static_cast<std::size_t>(run.insert(at, id) - run.begin());
    ++size_;
    return {{&runs_, r, place}, true};
}

std::size_t ChildSet::erase(const value_type& id) {
    if (runs_.empty()) return 0;
    const Spot spot = locate(id);
    if (!spot.found) return 0;
    std::vector<value_type>& run = runs_[spot.run];
    run.erase(run.begin() + static_cast<std::ptrdiff_t>(spot.at));
    --size_;
    if (run.empty()) runs_.erase(runs_.begin() + static_cast<std::ptrdiff_t>(spot.run));
    return 1;
}

ChildSet::const_iterator ChildSet::find(const value_type& id) const noexcept {
    if (runs_.empty()) return end();
    const Spot spot = locate(id);
    return spot.found ? const_iterator(&runs_, spot.run, spot.at) : end();
}

bool operator==(const ChildSet& a, const ChildSet& b) {
    return a.size_ == b.size_ && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace velkaron_space::state
