#pragma once
// The handlers of the hub, its peer list, the network conditions, the
// folder view and a few core settings: "stop", "flush", "peer-add",
// "peer-remove", "peer-list", "conditions", "network-changed", "wake",
// "mount", "unmount", "read-markers", "light" and "recovery-check".

#include <expected>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "velkarond/control/handler.hpp"

namespace velkarond::control {

// Waits on the blocking pool until the folder view's work under way ended;
// the entries written, always 0 in a build without a folder view.
asio::awaitable<std::expected<std::uint64_t, Failure>> flush(std::shared_ptr<daemon::Daemon> hub);
// Records the folder (given, set, or the home folder's "Velkaron") and
// mounts it where that is possible; the folder as text.
asio::awaitable<std::expected<std::string, Failure>> mount_at(std::shared_ptr<daemon::Daemon> hub,
                                                              std::optional<std::string> path);
// Ends the mount and clears the setting.
asio::awaitable<std::expected<void, Failure>> unmount(std::shared_ptr<daemon::Daemon> hub);

}  // namespace velkarond::control

namespace velkarond::control::typed {

#define VELKARON_HUB_HANDLER(Args)                                    \
    template <>                                                       \
    struct Handler<velkaron_interface::table::Args> {                 \
        static Answer answer(velkaron_interface::table::Args, const Hub&); \
    };
VELKARON_HUB_HANDLER(StopArgs)
VELKARON_HUB_HANDLER(FlushArgs)
VELKARON_HUB_HANDLER(PeerAddArgs)
VELKARON_HUB_HANDLER(PeerRemoveArgs)
VELKARON_HUB_HANDLER(PeerListArgs)
VELKARON_HUB_HANDLER(ConditionsArgs)
VELKARON_HUB_HANDLER(NetworkChangedArgs)
VELKARON_HUB_HANDLER(WakeArgs)
VELKARON_HUB_HANDLER(MountArgs)
VELKARON_HUB_HANDLER(UnmountArgs)
VELKARON_HUB_HANDLER(ReadMarkersArgs)
VELKARON_HUB_HANDLER(LightArgs)
VELKARON_HUB_HANDLER(RecoveryCheckArgs)
#undef VELKARON_HUB_HANDLER

}  // namespace velkarond::control::typed
