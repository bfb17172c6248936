/*
 * Builds group-call entries and numbers their presence frames, carrying the counters over when the
 * same call is entered again.
 */
#include "velkarond/calls/group_entry.hpp"

#include "velkarond/calls/mesh_frame.hpp"

namespace velkarond::calls {

Group new_group(const Key32& group, std::optional<mesh::Id> own, bool ringing_first) {
    Group g;
    g.started = mesh::Clock::now();
    g.tree = mesh::Tree::make(own);
    g.key = group;
    const auto first = mesh::first_number();
    g.counters = {first, first, first, first, first};
    g.ringing_first = ringing_first;
    return g;
}

Group new_group(Service& service, const CallId& call, const Key32& group,
                std::optional<mesh::Id> own, bool ringing_first) {
    auto g = new_group(group, own, ringing_first);
    // All the counters were just set from one first number, so voice stands for the whole fresh
    // set here.
    if (auto kept = service.kept_counters.resume(call)) g.counters = at_least(*kept, g.counters.voice);
    return g;
}

std::optional<mesh::Bytes> presence(const velkaron_crypto::sign::SigningKey& key, Group& entry, const CallId& call,
                                    mesh::Instant now) {
    if (!entry.tree.own) return std::nullopt;
    // The frame carries the old value: with voice at 41 it goes out as 41 and leaves 42. The
    // number is spent even if sending fails, so it is not used twice.
    const auto counter = entry.counters.voice++;
    auto frame = mesh::frame(key, call, *entry.tree.own, counter, {});
    entry.tree.sent(counter, now);
    return frame;
}

void keep_counters(Service& service, const CallId& call, const Group& entry) {
    service.kept_counters.keep(call, entry.counters);
}

}  // namespace velkarond::calls
