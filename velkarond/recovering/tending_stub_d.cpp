// A stand-in for naming a kept change until the tending module has it.

#include <algorithm>

#include "velkarond/hub/daemon.hpp"
#include "velkarond/recovering/tending.hpp"
#include "velkarond/store/core.hpp"
#include "velkarond/store/queries.hpp"

namespace velkarond::recovering {

// Turns the record's texts into keys, then looks for a change whose second group is the one given.
// The first group of a pair, the one moved from, is ignored.
std::expected<Key32, Error> kept_change(daemon::Daemon& hub, const Recovered& record,
                                        std::span<const std::uint8_t> to) {
    if (to.size() != 32)
        return std::unexpected(Error("a kept change is named by the group it moved to, in hex"));
    Key32 group{};
    std::ranges::copy(to, group.begin());
    std::vector<Key32> lost;
    for (const auto& text : record.forgotten) {
        // Unreadable texts are passed over; the others still count.
        if (auto key = core::hex32(text)) lost.push_back(*key);
    }
    // Held in a variable so that the core stays locked while the changes are looked through.
    auto core = hub.core();
    for (const auto& [from, moved] : core->kept_after_recovery(lost)) {
        if (moved == group) return group;
    }
    return std::unexpected(
        Error("that is not a change your old devices confirmed before the recovery"));
}

}  // namespace velkarond::recovering
