#include "velkarond/recovering/tending.hpp"

namespace velkarond::recovering {

void tend_recovered(const std::shared_ptr<daemon::Daemon>&) {}

bool let_go_removed(daemon::Daemon&) { return false; }

std::vector<velkaron_interface::table::LostDevice> lost_of(daemon::Daemon&, const Recovered&) { return {}; }

std::vector<Key32> forgotten_links(std::span<const std::pair<Key32, Key32>>, std::span<const std::string>) {
    return {};
}

std::vector<velkaron_interface::table::KeptChange> kept_of(daemon::Daemon&, const Recovered&) { return {}; }

}  // namespace velkarond::recovering
