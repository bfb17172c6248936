#pragma once
// After a recovery: asking the contacts met in the week after it finished
// for the person's own spaces they offer and this device lacks, and making
// again the group offers an undo could not make then.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "velkarond/recovering/recovered.hpp"

namespace velkarond::daemon {
class Daemon;
}

namespace velkarond::recovering {

// How long after the finish the contacts are asked.
inline constexpr std::uint64_t ASKING_MS = 604'800'000;

// None when nothing is asked of the peer (no record, nothing forgotten,
// the week over, or the peer answered already); else the space ids to ask
// for, which may be none.
std::optional<std::vector<Key32>> asks_of(daemon::Daemon& hub, const Key32& peer);
// The person's own spaces the peer offers and this device does not hold,
// less the declined offers and what the record says was got.
std::vector<Key32> unheld(daemon::Daemon& hub, const Recovered& record, const Key32& peer);
// Records the spaces that came and, when every asked space agreed and
// nothing more is to be asked, that the peer answered.
void asked(daemon::Daemon& hub, const Key32& peer, std::span<const Key32> ids, bool all_agreed);
// Makes again the offers owed to the peer; those made, and those nobody
// needs any more, leave the record.
void offer_owed(daemon::Daemon& hub, const Key32& peer);
// Offers the group to each person in turn; the people whose offer failed.
std::vector<Key32> offer_where_held(daemon::Daemon& hub, const Key32& group,
                                    std::span<const Key32> people);

}  // namespace velkarond::recovering
