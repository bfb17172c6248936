/*
 * Keeps a growing list of the graph numbers of entries one device signed, so that an update scans
 * only what was placed since the last one. Each entry is judged to join now, later or never, and
 * those put off are judged again before the new ones. A light space or another device empties the
 * list and gives it a new generation.
 */
#include "velkarond/store/written_index.hpp"

#include <algorithm>
#include <atomic>

namespace velkarond::core {

namespace {

using velkaron_space::space::Space;

// Every list of every holder gets a generation of its own, so that a
// holder opened anew never repeats one of the holder it replaces.
std::uint64_t next_generation() {
    // Starts at 1 because generation 0 stands for no list. Relaxed order is enough: the numbers
    // need only differ, and they publish no other data.
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

bool has_sealed(const Space& space, const Id& id) {
    if (space.holds_sealed(id)) return true;
    return std::ranges::any_of(space.extra_sealed(), [&](const auto& again) { return again.first == id; });
}

enum class Joins { Now, Later, Never };

Joins joins(const Space& space, std::uint32_t n, const Id& device) {
    const auto& e = space.graph().node_at(n).entry;
    // Tested before the signer, so a skeleton is put off rather than ruled out.
    if (e.is_skeleton()) return Joins::Later;
    if (e.signer() != device) return Joins::Never;
    return has_sealed(space, space.graph().id_at(n)) ? Joins::Now : Joins::Later;
}

}  // namespace

WrittenIndex::WrittenIndex() : generation_(next_generation()) {}

void WrittenIndex::reset() {
    started_ = false;
    scanned_ = 0;
    found_.clear();
    later_.clear();
    generation_ = next_generation();
}

bool WrittenIndex::kept_for(const Space& space) { return !space.light_data(); }

const std::vector<std::uint32_t>& WrittenIndex::update(const Space& space, const Id& device) {
    if (!kept_for(space)) {
        // Resetting only a started list keeps repeated calls on a light space from taking a new
        // generation each time.
        if (started_) reset();
        return found_;
    }
    if (started_ && device != device_) reset();
    started_ = true;
    device_ = device;
    const auto& graph = space.graph();
    std::erase_if(later_, [&](std::uint32_t n) {
        const Joins j = joins(space, n, device);
        // An entry put off joins at the end: if 3 waited while 5 was found, the list reads 5, 3.
        if (j == Joins::Now) found_.push_back(n);
        return j != Joins::Later;
    });
    const auto size = static_cast<std::uint32_t>(graph.size());
    for (; scanned_ < size; ++scanned_) {
        switch (joins(space, scanned_, device)) {
            case Joins::Now:
                found_.push_back(scanned_);
                break;
            case Joins::Later:
                later_.push_back(scanned_);
                break;
            case Joins::Never:
                break;
        }
    }
    return found_;
}

std::vector<Id> WrittenIndex::walk(const Space& space, const Id& device) {
    std::vector<Id> out;
    each_signed_with(space, device, [&](const Id& id, const auto&) { out.push_back(id); });
    return out;
}

}  // namespace velkarond::core
