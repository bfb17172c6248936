#include "velkarond/recovering/keeping.hpp"

namespace velkarond::recovering {

void keep(std::shared_ptr<daemon::Daemon>) {}

asio::awaitable<bool> hand_over(std::shared_ptr<daemon::Daemon>, Key32, Key32) { co_return false; }

void sync_with(std::shared_ptr<daemon::Daemon>, Key32, Key32) {}

}  // namespace velkarond::recovering
