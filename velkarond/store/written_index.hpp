#pragma once
// The entries of a held space that this device signed, in the graph's
// placing order, found as entries are placed: every message said asks for
// them (the confirmation marks them delivered), and walking the whole
// graph each time made saying slow down with the history.
//
// The graph numbers its entries densely as it places them and never takes
// a number back, so the list only grows: each update looks at the entries
// placed since the last one. The list holds those numbers, not the 32-byte
// ids the graph already keeps by number. What can change an entry already looked at
// (a skeleton filled, a sealed form arriving for an entry held without one)
// is kept aside and looked at again at each update. A light holder turns
// entries into skeletons and back, so it is walked whole every time and
// the list starts over; so does a space built anew.

#include <algorithm>
#include <cstdint>
#include <set>
#include <vector>

#include "space/space.hpp"
#include "velkarond/store/ids.hpp"
#include "velkarond/store/written_from.hpp"

namespace velkarond::core {

class WrittenIndex {
  public:
    WrittenIndex();

    // The graph numbers of the entries this device (`device`) signed in
    // `space`, each once, in the order they were found; none for a light
    // holder (see `walk`). They name entries of this space's graph only.
    const std::vector<std::uint32_t>& update(const velkaron_space::space::Space& space, const Id& device);
    // Whether `update` can keep a list for this space (it cannot for a
    // light holder, which the caller walks whole).
    static bool kept_for(const velkaron_space::space::Space& space);
    // Changes whenever the list starts over: a place in one generation's
    // list means nothing in another's.
    std::uint64_t generation() const { return generation_; }
    // Forgets the list (the space was built anew or changed its holding).
    void reset();

    // The same ids by a walk of the whole graph, in the graph's order, an
    // entry received again under another sealed form once per form.
    static std::vector<Id> walk(const velkaron_space::space::Space& space, const Id& device);

  private:
    Id device_{};
    bool started_ = false;
    // Graph entries looked at, by number.
    std::uint32_t scanned_ = 0;
    std::vector<std::uint32_t> found_;
    // Entries looked at that may still join: skeletons, and entries signed
    // here that the space held no sealed form of.
    std::vector<std::uint32_t> later_;
    std::uint64_t generation_;
};

// Calls `each(id, again)` for the held sealed forms of the placed entries
// signed with `device`, in the graph's order: `again` is a form received
// again beside the held one (which comes before it), null for the held one,
// which the space reads when asked. One walk of the whole graph.
template <class Each>
void signed_at(const velkaron_space::space::Space& space, const Id& device, std::uint32_t n, Each& each) {
    const auto& graph = space.graph();
    const auto& e = graph.node_at(n).entry;
    if (e.is_skeleton() || e.signer() != device) return;
    const Id& id = graph.id_at(n);
    for (const auto& [again, sealed] : space.extra_sealed()) {
        if (again == id) each(id, &sealed);
    }
    if (space.holds_sealed(id)) each(id, nullptr);
}

template <class Each>
void each_signed_with(const velkaron_space::space::Space& space, const Id& device, Each&& each) {
    for (std::uint32_t n = 0; n < space.graph().size(); ++n) signed_at(space, device, n, each);
}

// As each_signed_with, for the entries among `ids` only: one look-up an id, not a walk of the
// graph, for the few entries a delivery has left.
template <class Each>
void each_signed_among(const velkaron_space::space::Space& space, const Id& device, const std::set<Id>& ids,
                       Each&& each) {
    const auto& graph = space.graph();
    std::vector<std::uint32_t> numbers;
    numbers.reserve(ids.size());
    for (const Id& id : ids)
        if (const std::uint32_t n = graph.number(id); n != velkaron_space::state::Graph::NONE) numbers.push_back(n);
    std::ranges::sort(numbers);
    for (const std::uint32_t n : numbers) signed_at(space, device, n, each);
}

}  // namespace velkarond::core
