#pragma once
// The running FUSE view: the session and its loop threads, the committer,
// and the thread that passes the tree's invalidations to the kernel and
// notices changes other devices made. Only the FUSE build compiles it.

#define FUSE_USE_VERSION 312
#include <fuse_lowlevel.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "platform/runtime.hpp"

#include "velkarond/files/mounted/commit.hpp"
#include "velkarond/files/mounted/fuse.hpp"
#include "velkarond/files/mounted/fuse_wire.hpp"
#include "velkarond/files/mounted/read_ahead.hpp"

namespace velkarond::fs::fuse {

class View final : public daemon::MountedView {
  public:
    View(std::shared_ptr<daemon::Daemon> hub, const tree::Id32& files_id, std::shared_ptr<commit::TreeCell> cell,
         velkaron_blob::store::ObjectStore& store, std::filesystem::path point);
    ~View() override;
    View(const View&) = delete;
    View& operator=(const View&) = delete;

    bool alive() const override { return !ended_.load(); }
    std::expected<std::uint64_t, Error> flush() override;

    // Mounts and starts the threads; the view is not used when it fails.
    std::expected<void, Error> start();

    // A callback took a spare staging file, `left` remaining: when few are
    // left the watcher makes more at once rather than at its next tick, so
    // that a burst of new files does not make its staging files itself,
    // under the tree's lock. Called with the tree's lock held.
    void spare_taken(std::size_t left);

    const std::shared_ptr<daemon::Daemon> hub;
    const tree::Id32 files_id;
    const std::shared_ptr<commit::TreeCell> cell;
    velkaron_blob::store::ObjectStore& store;
    const std::filesystem::path point;
    // Read and decrypt the chunks of committed files for every open file;
    // they end after the loop, which is the only one to give them work.
    read_ahead::Decoders decoders;
    // The connection's first exchange, read by its own reads and writes.
    wire::Wire wire;

  private:
    void watch();
    // Until `next` (true) or until spares are asked for (false); None once
    // the view stops.
    std::optional<bool> rest_until(std::chrono::steady_clock::time_point next);
    // With nothing to pass on, flush or look at: until something is (true),
    // or the backstop (false). None once the view stops.
    std::optional<bool> rest();
    void stop_loop();

    fuse_session* se_ = nullptr;
    bool mounted_ = false;
    dev_t device_ = 0;
    std::atomic<bool> ended_{false};
    std::atomic<bool> stop_watch_{false};
    // What wakes the watcher, guarded by the tree's lock; shared with the
    // task that hears of the hub's changes, which may end after the view.
    struct Bell {
        std::condition_variable wake;
        bool spares = false;   // spare staging files are wanted
        bool changed = false;  // the hub's change counter moved
        bool resting = false;  // the watcher waits for work
        bool stop = false;
    };
    std::shared_ptr<Bell> bell_ = std::make_shared<Bell>();
    velkaron_platform::runtime::Task<void> listen_;
    std::shared_ptr<std::atomic<bool>> stop_commit_ = std::make_shared<std::atomic<bool>>(false);
    std::thread loop_;
    std::thread watcher_;
    std::thread committer_;
    std::thread ahead_;
};

// The callbacks, in their own file.
const fuse_lowlevel_ops& operations();

}  // namespace velkarond::fs::fuse
