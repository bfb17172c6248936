// The committer: one commit at a time under COMMITTING, once the tree has
// been quiet for 200 ms or has waited 2 s, pausing longer after each
// failure in a row; encoding runs with no lock held.

#include <pthread.h>

#include <filesystem>

#include "velkarond/files/committing.hpp"
#include "velkarond/files/mounted/commit.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/logging.hpp"
#include "velkarond/net/serve.hpp"
#include "velkarond/store/core.hpp"

namespace velkarond::fs::commit {

namespace fs_committer {

spdlog::logger& log() { return logger("velkarond::fs::commit"); }

double ms(tree::Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

Result<Secret> secret_of(core::Core& core, const Id32& space_id) {
    auto it = core.holders.find(space_id);
    if (it == core.holders.end() || !it->second.space) return std::unexpected(Error("files space not open"));
    const auto& space = *it->second.space;
    if (!space.epoch()) return std::unexpected(Error("no current epoch"));
    const auto* key = space.keyring().get(space.epoch()->epoch);
    if (!key) return std::unexpected(Error("no epoch key"));
    return Secret::from_epoch_key(key->bytes());
}

// A large file still written is saved as far as it is. Where the encoding
// ahead follows it, that start's line carries its mark and waits for no
// bytes; one it does not follow is encoded as it stands, and that line needs
// the staging file's bytes on disk first. Flushed here, before the commit
// holds anything, so that a flush asked for meanwhile (the program has
// closed the file) need not wait behind that flush of a GiB; the commit
// itself then flushes what lands meanwhile. A failure fails the commit: the
// kernel may answer the next flush with success for bytes it lost.
Result<void> flush_written(TreeCell& cell) {
    std::vector<tree::StagedPtr> files;
    {
        auto g = lock(cell.mutex);
        const auto now = cell.tree.clock->now();
        for (const auto& [ino, i] : cell.tree.inodes) {
            // One whose flush failed is saved from its pages all the same:
            // the save is what ends the wait for its bytes. The encoding
            // ahead's list is looked up with the tree held: tree, then list.
            if (i.staged && !i.staged->is_local() && !i.staged->flush_failed() && i.size >= AHEAD_FROM &&
                i.busy(QUIET, now) && wants_encoding(cell.tree, ino) &&
                !(cell.tree.marks_starts() && cell.ahead.follows(i.staged))) {
                files.push_back(i.staged);
            }
        }
    }
    for (const auto& staged : files) {
        if (auto f = staged->sync_data(); !f) {
            std::error_code ec;
            if (!std::filesystem::exists(staged->path(), ec) && !ec) continue;  // removed meanwhile
            return std::unexpected(Error::io("cannot flush a file being written to disk", f.error()));
        }
    }
    return {};
}

}  // namespace fs_committer

Result<std::size_t> commit(daemon::Daemon& hub, TreeCell& cell, const Id32& space_id, const Seams& seams) {
    if (auto flushed = fs_committer::flush_written(cell); !flushed) return std::unexpected(flushed.error());
    auto committing = lock(COMMITTING);
    tree::Clock& clock = *cell.tree.clock;
    const auto started = clock.now();
    if (hub.core()->removed()) return 0;
    {
        auto rotated = hub.core()->rotate_if_due(space_id);
        if (!rotated) return std::unexpected(rotated.error());
        if (*rotated) hub.push(space_id, {std::move((*rotated)->bytes)});
    }
    std::vector<Work> work;
    {
        auto g = lock(cell.mutex);
        const auto now = clock.now();
        for (const auto& [ino, i] : cell.tree.inodes) {
            if (i.staged && wants_encoding(cell.tree, ino)) {
                work.push_back(Work{ino, i.writes, i.staged, i.busy(QUIET, now)});
            }
        }
    }
    const std::size_t files = work.size();
    std::vector<Encoded> encoded;
    if (!work.empty()) {
        auto secret = fs_committer::secret_of(*hub.core(), space_id);
        if (!secret) return std::unexpected(secret.error());
        if (!hub.net || !hub.net->objects) return std::unexpected(Error("the object store is not open"));
        auto done = encode_all(std::move(work), *secret, *hub.net->objects,
                               seams.processors ? seams.processors : processors(), seams.encode_one, &cell.ahead);
        secret->clear();
        if (!done) return std::unexpected(done.error());
        encoded = std::move(*done);
    }
    const auto encoding = clock.now() - started;
    std::vector<Bytes> written;
    // Deleted below, with neither lock held.
    std::vector<tree::StagedPtr> released;
    {
        auto core = hub.core();
        auto g = lock(cell.mutex);
        auto w = write_pending(*core, cell.tree, space_id, std::move(encoded), seams.accepted,
                               TreeHold{&g, &released});
        if (!w) return std::unexpected(w.error());
        written = std::move(*w);
    }
    released.clear();
    const std::size_t n = written.size();
    if (n != 0) {
        fs_committer::log().debug("committed {} entries, {} files encoded in {:.1f} ms, written in {:.1f} ms", n,
                                  files, fs_committer::ms(encoding), fs_committer::ms(clock.now() - started - encoding));
        hub.push(space_id, std::move(written));
        hub.bump();
    }
    return n;
}

void run_committer(tree::Clock& clock, const std::atomic<bool>& stop, TreeCell& cell, const CommitFn& commit_once) {
    std::uint32_t failures = 0;
    while (!stop.load()) {
        {
            // Nothing pending: no tick until a change gives it work.
            auto g = lock(cell.mutex);
            cell.pending.wait(g, [&] { return stop.load() || cell.tree.first_change.has_value(); });
        }
        if (stop.load()) break;
        clock.sleep(TICK);
        bool due = false;
        {
            auto g = lock(cell.mutex);
            const auto first = cell.tree.first_change;
            const auto last = cell.tree.last_change;
            if (first && last) {
                const auto now = clock.now();
                due = now - *last >= QUIET || now - *first >= SETTLE;
            }
        }
        if (!due) continue;
        auto done = commit_once();
        if (done) {
            failures = 0;
            continue;
        }
        fs_committer::log().error("cannot save changes: {}", done.error().message());
        ++failures;
        clock.sleep(BACK_OFF * std::min(failures, BACK_OFF_CAP));
    }
}

void stop_committer(TreeCell& cell, std::atomic<bool>& stop) {
    {
        // Under the lock, so that a loop between its look and its wait
        // cannot miss it.
        auto g = lock(cell.mutex);
        stop.store(true);
    }
    cell.pending.notify_all();
}

Result<std::thread> spawn_scheduler(std::shared_ptr<daemon::Daemon> hub, std::shared_ptr<TreeCell> cell,
                                    const Id32& space_id, std::shared_ptr<std::atomic<bool>> stop) {
    try {
        return std::thread([hub = std::move(hub), cell = std::move(cell), space_id, stop = std::move(stop)] {
            pthread_setname_np(pthread_self(), "velkaron-commit");
            run_committer(*cell->tree.clock, *stop, *cell, [&] { return commit(*hub, *cell, space_id); });
        });
    } catch (const std::system_error& e) {
        return std::unexpected(Error(std::string("cannot start the committer: ") + e.what(), e.code()));
    }
}

Result<std::thread> spawn_ahead(std::shared_ptr<daemon::Daemon> hub, std::shared_ptr<TreeCell> cell,
                                const Id32& space_id, std::shared_ptr<std::atomic<bool>> stop) {
    if (!hub->net || !hub->net->objects) return std::unexpected(Error("the object store is not open"));
    try {
        return std::thread([hub = std::move(hub), cell = std::move(cell), space_id, stop = std::move(stop)] {
            pthread_setname_np(pthread_self(), "velkaron-ahead");
            const SecretFn secret = [&]() -> Result<Secret> {
                auto core = hub->core();
                if (core->removed()) return std::unexpected(Error("this device was removed"));
                return fs_committer::secret_of(*core, space_id);
            };
            run_ahead(*cell->tree.clock, *stop, *cell, secret, *hub->net->objects);
        });
    } catch (const std::system_error& e) {
        return std::unexpected(Error(std::string("cannot start encoding ahead: ") + e.what(), e.code()));
    }
}

}  // namespace velkarond::fs::commit
