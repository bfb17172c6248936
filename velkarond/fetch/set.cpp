// The engine of one fetch set.

#include "velkarond/fetch/set.hpp"

#include <algorithm>
#include <unordered_map>

#include "platform/notify.hpp"
#include "platform/timer.hpp"
#include "velkarond/fetch/fetcher.hpp"
#include "velkarond/fetch/planner.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/net/blob_fetch.hpp"
#include "velkarond/net/inbox.hpp"
#include "velkarond/net/serve.hpp"

namespace velkarond::fetch {

namespace {

using namespace std::chrono_literals;
using velkaron_blob::store::FsStore;
using Objects = std::vector<std::pair<net::BlobId, net::BlobBytes>>;

// A wait with nothing ready is cut short this often to look at the stop
// signal.
constexpr auto IDLE = 100ms;

// What a writer or the sync task hands back: the ids stored or the file
// indexes synced.
struct Done {
    // Tells `finished` which counter or flag to release.
    bool sync = false;
    std::expected<std::vector<sched::Key32>, Error> stored = std::vector<sched::Key32>{};
    // Filled for a sync only: indexes into the engine's `files_`.
    std::vector<std::size_t> files;
};

using Inbox = net::Inbox<Done>;

// Hands a task's outcome back exactly once: a task that ends without
// reporting (an exception, or dropped unrun) reports a failure.
class Post {
  public:
    // The failure is filled in beforehand and `send` replaces just `stored`, so `sync` and `files`
    // come back unchanged whether or not the task reported.
    Post(std::shared_ptr<Inbox> inbox, bool sync, std::vector<std::size_t> files)
        : once_(std::move(inbox), Done{sync,
                                       std::unexpected(Error(sync ? "the store sync did not run to its end"
                                                                  : "a store write did not run to its end")),
                                       std::move(files)}) {}
    void send(std::expected<std::vector<sched::Key32>, Error> outcome) {
        once_.send([&](Done& done) { done.stored = std::move(outcome); });
    }

  private:
    net::Once<Done> once_;
};

// Stores one batch on the blocking pool. The first failed put ends the batch, and the ids put
// before it are not reported, since the error ends the whole set.
asio::awaitable<void> write_task(Post post, velkaron_platform::runtime::Handle runtime,
                                 std::shared_ptr<FsStore> store, Objects batch) {
    auto work = [store, batch = std::move(batch)]() -> std::expected<std::vector<sched::Key32>, Error> {
        std::vector<sched::Key32> ids;
        ids.reserve(batch.size());
        for (const auto& [id, bytes] : batch) {
            if (auto put = store->put(id, bytes); !put) return std::unexpected(Error(put.error().message()));
            ids.push_back(id);
        }
        return ids;
    };
    // Two layers of failure: the outer one means the work did not run to its end, the inner one is
    // the store's own answer.
    auto ran = co_await runtime.spawn_blocking(std::move(work));
    if (!ran) {
        post.send(std::unexpected(Error("a store write did not run to its end: " + ran.error().message)));
        co_return;
    }
    post.send(std::move(*ran));
}

// Success carries an empty id list; the files it covers travel in the `Post`.
asio::awaitable<void> sync_task(Post post, velkaron_platform::runtime::Handle runtime, std::shared_ptr<FsStore> store) {
    auto work = [store]() -> std::expected<std::vector<sched::Key32>, Error> {
        if (auto synced = store->sync(); !synced) return std::unexpected(Error(synced.error().message()));
        return std::vector<sched::Key32>{};
    };
    auto ran = co_await runtime.spawn_blocking(std::move(work));
    if (!ran) {
        post.send(std::unexpected(Error("the store sync did not run to its end: " + ran.error().message)));
        co_return;
    }
    post.send(std::move(*ran));
}

// Runs the planner on the blocking pool. The inbox serves here just to wake the engine; nothing is
// put into it.
asio::awaitable<void> planner_task(std::shared_ptr<daemon::Daemon> hub, velkaron_platform::channel::Sender<Listed> out,
                                   std::optional<sched::Key32> owner, std::vector<Ranked> files, sched::Key32 key,
                                   std::shared_ptr<Inbox> inbox) {
    auto work = [hub, out = std::move(out), owner, files = std::move(files), key, inbox]() mutable {
        plan_files(hub, std::move(out), owner, files, key, [&] { inbox->ready.notify_one(); });
    };
    (void)co_await hub->runtime.spawn_blocking(std::move(work));
    // The sending end is gone: the engine sees the listing closed.
    inbox->ready.notify_one();
}

// How many distinct chunks the file still waits for, and whether one was given up or the listing
// failed. `failed` is never reset within a set.
struct FileState {
    std::uint64_t remaining = 0;
    bool failed = false;
};

// A chunk on its way, with the files that need it, so that content shared between files is fetched
// once.
struct Wanting {
    std::vector<std::size_t> files;
    std::uint64_t size = 0;
};

// Runs one set as a single loop. The planner, the writers and the sync task reach it through the
// channel and the inbox and touch none of its members, so these need no lock. A chunk goes from
// `listed` to `take`, is written, and comes back through `finished` to `arrived`; a file whose
// last chunk arrived waits in `done_` for a sync.
class Engine {
  public:
    Engine(std::shared_ptr<daemon::Daemon> hub, const std::optional<sched::Key32>& owner, Completed& completed)
        : hub_(std::move(hub)), completed_(completed), fetch_(hub_, Priority::Background) {
        if (owner) fetch_.with_person(*owner);
    }

    asio::awaitable<std::expected<void, Error>> run(std::vector<Ranked> ranked, const std::optional<sched::Key32>& owner) {
        // A copy, because the planner is given the original: both keep the same order, and a file
        // is known by its index on either side.
        files_ = ranked;
        state_.assign(files_.size(), FileState{});
        store_ = hub_->net->objects;
        auto [tx, rx] = velkaron_platform::channel::bounded<Listed>(LISTED_QUEUE);
        const auto key = hub_->keys->device.signing.public_key();
        auto planner = hub_->runtime.spawn(planner_task(hub_, std::move(tx), owner, std::move(ranked), key, inbox_));

        std::optional<Error> failure;
        for (;;) {
            bool moved = false;
            // Listings are taken while fewer than WANTED_LIMIT chunks are wanted. Beyond that they
            // stay in the queue, which fills and holds the planner back, so memory stays bounded
            // for a large set.
            while (listing_open_ && fetch_.wanted() < WANTED_LIMIT) {
                auto got = rx.try_recv();
                if (!got) {
                    if (got.error() == velkaron_platform::channel::TryRecvError::Closed) {
                        listing_open_ = false;
                        moved = true;
                    }
                    break;
                }
                moved = true;
                listed(std::move(*got));
            }
            while (auto d = inbox_->take()) {
                moved = true;
                if (auto e = finished(std::move(*d))) failure = std::move(e);
            }
            // Leaves without waiting for running writers or a sync: they share ownership of the
            // store and the inbox, so they may outlast the engine.
            if (failure || hub_->stopping.get()) break;
            // One sync at a time; files completed meanwhile gather in `done_` and share the next
            // one.
            if (!syncing_ && !done_.empty()) start_sync();
            // All five are needed: a listing can bring chunks, a writer can complete a file, and a
            // completed file still needs its sync.
            if (!listing_open_ && !fetch_.has_work() && writers_ == 0 && !syncing_ && done_.empty()) break;
            // With all writers busy no further objects are asked for, which bounds the bytes held
            // in memory waiting for the disk.
            if (fetch_.has_work() && writers_ < WRITERS) {
                auto event = co_await fetch_.next();
                if (event) take(std::move(*event));
                continue;
            }
            if (!moved) {
                auto woken = inbox_->ready.notified();
                (void)co_await velkaron_platform::timer::timeout(IDLE, std::move(woken));
            }
        }
        // Closing and draining release a planner blocked on a full queue; otherwise the join below
        // could wait for ever.
        rx.close();
        while (rx.try_recv()) {
        }
        (void)co_await planner.join();
        // A store error goes before the count of files that could not be had.
        if (failure) co_return std::unexpected(std::move(*failure));
        if (failed_count_ > 0)
            co_return std::unexpected(Error(std::to_string(failed_count_) +
                                            " files could not be fetched yet: no online device has all of them"));
        co_return std::expected<void, Error>{};
    }

  private:
    void listed(Listed l) {
        if (l.index >= files_.size()) return;
        auto& file = state_[l.index];
        // The file's bytes stay in `bytes_pending`, as nothing is known of what is held.
        if (!l.chunks) {
            if (!file.failed) {
                file.failed = true;
                ++failed_count_;
            }
            return;
        }
        std::uint64_t listed_bytes = 0;
        for (const auto& c : *l.chunks) listed_bytes = plus(listed_bytes, c.size);
        // What is not listed as missing is already here: a 10 MiB file with 4 MiB missing takes 6
        // MiB off the pending bytes.
        const auto held = minus(files_[l.index].file.second.size, listed_bytes);
        hub_->progress.update([&](Figures& f) { f.bytes_pending = minus(f.bytes_pending, held); });
        std::uint64_t count = 0;
        for (const auto& c : *l.chunks) {
            // A chunk wanted by an earlier file is not pushed again and keeps the rank it got
            // then; this file just joins its entry.
            auto [at, fresh] = wanting_.try_emplace(c.id);
            if (fresh) {
                at->second = Wanting{{l.index}, c.size};
                fetch_.push_ranked(c.id, c.rank);
                ++count;
            } else if (std::ranges::find(at->second.files, l.index) == at->second.files.end()) {
                // A chunk repeated within one file counts once, as `arrived` takes one off per
                // file; counted twice, `remaining` would never reach 0.
                at->second.files.push_back(l.index);
                ++count;
            }
        }
        file.remaining = count;
        // A file with nothing missing also goes through a sync before it counts as complete.
        if (count == 0) done_.push_back(l.index);
    }

    // The chunk was stored (ok) or given up; the bytes it counted.
    std::uint64_t arrived(const sched::Key32& id, bool ok) {
        const auto at = wanting_.find(id);
        // No longer wanted: nothing to count.
        if (at == wanting_.end()) return 0;
        const auto entry = std::move(at->second);
        wanting_.erase(at);
        for (const auto index : entry.files) {
            auto& file = state_[index];
            if (!ok && !file.failed) {
                file.failed = true;
                ++failed_count_;
            }
            // Taken off for a chunk given up too; `failed` is what then keeps the file out of
            // `done_`.
            file.remaining = minus(file.remaining, 1);
            if (ok && file.remaining == 0 && !file.failed) done_.push_back(index);
        }
        if (!ok) return 0;
        std::uint64_t bytes = 0;
        // Counted once per file, as each listing left it pending: a 1 MiB chunk shared by three
        // files gives 3 MiB.
        for (std::size_t i = 0; i < entry.files.size(); ++i) bytes = plus(bytes, entry.size);
        return bytes;
    }

    void take(net::BlobEvent event) {
        if (auto* got = std::get_if<net::Fetched>(&event)) {
            std::uint64_t total = 0;
            for (const auto& [_, bytes] : got->objects) total += bytes.size();
            // Fetched bytes count on arrival, pending bytes fall only after the write, so the two
            // figures move at different times.
            hub_->progress.update([&](Figures& f) { f.bytes_fetched = plus(f.bytes_fetched, total); });
            ++writers_;
            // Made before the spawn, so that even a task dropped unrun reports back and `writers_`
            // comes down again.
            Post post(inbox_, false, {});
            hub_->runtime.spawn(write_task(std::move(post), hub_->runtime, store_, std::move(got->objects)));
            return;
        }
        for (const auto& id : std::get<net::GivenUp>(event).ids) (void)arrived(id, false);
    }

    void start_sync() {
        syncing_ = true;
        Post post(inbox_, true, std::move(done_));
        // Leaves the moved-from list empty for the files completed while this sync runs.
        done_.clear();
        hub_->runtime.spawn(sync_task(std::move(post), hub_->runtime, store_));
    }

    // A writer's or the sync task's outcome; the error that ends the set.
    std::optional<Error> finished(Done d) {
        if (!d.sync) {
            --writers_;
            if (!d.stored) return std::move(d.stored.error());
            std::uint64_t bytes = 0;
            for (const auto& id : *d.stored) bytes = plus(bytes, arrived(id, true));
            hub_->progress.update([&](Figures& f) { f.bytes_pending = minus(f.bytes_pending, bytes); });
            return std::nullopt;
        }
        syncing_ = false;
        if (!d.stored) return std::move(d.stored.error());
        // Marked complete only after the sync, since a later pass may skip listing these blobs.
        // `files_pending` falls here for the same reason.
        for (const auto index : d.files) completed_.insert(files_[index].file.second.id);
        const auto n = d.files.size();
        hub_->progress.update([&](Figures& f) { f.files_pending = minus(f.files_pending, n); });
        return std::nullopt;
    }

    // Declared before `fetch_`, whose initializer reads it.
    std::shared_ptr<daemon::Daemon> hub_;
    // The caller's; it must outlive the engine.
    Completed& completed_;
    net::BlobFetch fetch_;
    std::shared_ptr<FsStore> store_;
    std::shared_ptr<Inbox> inbox_ = std::make_shared<Inbox>();
    std::vector<Ranked> files_;
    std::vector<FileState> state_;
    // Chunks listed and neither stored nor given up yet.
    std::unordered_map<sched::Key32, Wanting, sched::KeyHash> wanting_;
    std::vector<std::size_t> done_;
    std::size_t writers_ = 0;
    bool syncing_ = false;
    bool listing_open_ = true;
    // Counts a file once, however many of its chunks are given up.
    std::uint64_t failed_count_ = 0;
};

// The set's files in rank order, each with its run's rank.
std::vector<Ranked> rank(const std::vector<File>& files, const sched::Key32& key) {
    auto runs = ranked_runs(files, key);
    // Sorts whole runs, so files within a run keep their given order.
    std::ranges::stable_sort(runs, {}, &Run<File>::rank);
    std::vector<Ranked> out;
    out.reserve(files.size());
    for (auto& run : runs) {
        for (auto& f : run.items) out.push_back(Ranked{std::move(f), run.rank});
    }
    return out;
}

}  // namespace

asio::awaitable<std::expected<void, Error>> fetch_set(std::shared_ptr<daemon::Daemon> hub, FetchSet set,
                                                      Completed& completed) {
    auto ranked = rank(set.files, hub->keys->device.signing.public_key());
    // An empty set ends here, before a planner is started.
    if (ranked.empty()) co_return std::expected<void, Error>{};
    Engine engine(hub, set.owner, completed);
    co_return co_await engine.run(std::move(ranked), set.owner);
}

}  // namespace velkarond::fetch
