// g++ 12 takes the frames of some coroutines here for mismatched
// allocations; the frames are asio's own and match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// A stand-in for letting the kept helper go until the keep task lands.

#include <filesystem>

#include "velkarond/helper/helper.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/recovering/keeping.hpp"
#include "velkarond/recovering/recovered.hpp"

namespace velkarond::recovering {

asio::awaitable<void> drop_kept(std::shared_ptr<daemon::Daemon> hub) {
    update_recovered(hub->paths, change::DropHanding{});
    std::error_code ec;
    if (std::filesystem::exists(hub->paths.recovering(), ec)) co_return;
    co_await helper::stop(hub);
    helper::remove_left(*hub, kept(hub->paths));
}

}  // namespace velkarond::recovering
