#include "velkarond/recovering/finishing.hpp"

namespace velkarond::recovering {

std::vector<Bytes> new_root_entries(daemon::Daemon&, const Key32&) { return {}; }

}  // namespace velkarond::recovering
