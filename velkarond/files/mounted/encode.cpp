// Staged files into contents: inline bytes below 1024, else a blob written
// through the store without syncing it (or finished from what was fed to it
// ahead), up to eight files at once; the store is synced once for all the
// files of a commit.

#include <algorithm>
#include <exception>

#include "blob/writer.hpp"
#include "platform/processors.hpp"
#include "velkarond/files/mounted/commit.hpp"

namespace velkarond::fs::commit {

namespace fs_encode {

Error io(const tree::Staged& staged, std::string_view what, std::error_code ec) {
    return Error::io(std::string(what) + " " + staged.path().string(), ec);
}

}  // namespace fs_encode

std::size_t processors() { return velkaron_platform::processors::usable(); }

// At least one even for no items or an unknown processor count, so that encode_all has a first
// lane to fall back on: 3 items on 4 processors give 3, 20 items on 4 give 4, 0 items give 1.
std::size_t encoding_threads(std::size_t items, std::size_t cpus) {
    return std::min({std::max<std::size_t>(items, 1), std::max<std::size_t>(cpus, 1), MAX_THREADS});
}

// Counted for each file alone: two large files encoded at once on 4 processors get up to 4 workers
// each, besides the threads of encode_all.
std::size_t chunking_workers(std::uint64_t size, std::size_t cpus) {
    if (size <= ONE_WORKER_UP_TO) return 1;
    return std::min(std::max<std::size_t>(cpus, 1), MAX_THREADS);
}

// Reads the tree without locking it; the committer's callers hold the cell's mutex.
bool wants_encoding(const tree::Tree& tree, std::uint64_t ino) {
    const auto* i = tree.get(ino);
    if (!i || i->parent == 0 || i->local || !i->kind.is_file()) return false;
    // Clean content is skipped only once the file has a node: one without a node is encoded even
    // if its content was never marked dirty.
    if (!i->dirty.content && i->node) return false;
    if (i->held_back(QUIET, SETTLE, tree.clock->now())) return false;
    return !tree.is_held(ino);
}

// The size read first only chooses between inline and blob and sets the workers; a blob's real
// length is what the loop below reads.
Result<Content> encode(tree::Staged& staged, const Secret& secret, velkaron_blob::store::ObjectStore& store,
                       std::size_t cpus) {
    auto size = staged.len();
    if (!size) return std::unexpected(fs_encode::io(staged, "cannot read the size of", size.error()));
    if (*size < INLINE_BELOW) {
        Bytes bytes(*size);
        if (auto r = staged.read_exact_at(bytes, 0); !r) {
            return std::unexpected(fs_encode::io(staged, "cannot read", r.error()));
        }
        return Content::inline_bytes(std::move(bytes));
    }
    Unsynced view(store);
    velkaron_blob::writer::BlobWriter writer(view, secret);
    writer.set_threads(chunking_workers(*size, cpus));
    // Never empty, as smaller files went inline above: an empty buffer would read 0 bytes and pass
    // for the end of the file.
    Bytes buffer(static_cast<std::size_t>(std::min<std::uint64_t>(*size, READ_BUFFER)));
    std::uint64_t offset = 0;
    for (;;) {
        auto n = staged.read_at(buffer, offset);
        if (!n) return std::unexpected(fs_encode::io(staged, "cannot read", n.error()));
        // The end is a read of nothing, not the size taken earlier, so bytes appended meanwhile go
        // into the blob too.
        if (*n == 0) break;
        if (auto w = writer.write_all(std::span(buffer).first(*n)); !w) {
            return std::unexpected(Error(w.error().message()));
        }
        offset += *n;
    }
    auto done = std::move(writer).finish();
    if (!done) return std::unexpected(Error(done.error().message()));
    return blob_content(done->blob);
}

// Used by encode and by Ahead::finish, so a file encoded ahead gets the same form of reference as
// one encoded here.
Content blob_content(const velkaron_blob::reference::BlobRef& blob) {
    velkaron_space::files::BlobRef ref;
    ref.root = blob.id;
    std::ranges::copy(blob.key.bytes(), ref.key.begin());
    ref.size = blob.size;
    ref.levels = static_cast<std::uint32_t>(blob.levels);
    return Content::blob(ref);
}

// Threads draw files from one shared counter, so a large file holds up only its own thread.
// Results come back lane by lane, not in the order of `work`; each carries its inode number to be
// matched by. One failed file fails the whole call.
Result<std::vector<Encoded>> encode_all(std::vector<Work> work, const Secret& secret,
                                        velkaron_blob::store::ObjectStore& store, std::size_t cpus,
                                        const EncodeFn& encode_one, Ahead* ahead) {
    const EncodeFn run = encode_one ? encode_one : EncodeFn(&encode);
    // Each thread writes to its own lane only, and lanes are read after the joins, so they need no
    // lock.
    struct Lane {
        std::vector<Encoded> done;
        std::optional<Error> failed;
    };
    const std::size_t count = encoding_threads(work.size(), cpus);
    std::vector<Lane> lanes(count);
    std::atomic<std::size_t> next{0};
    const auto worker = [&](Lane& lane) {
        for (;;) {
            // Claims an index that no other thread gets; `work` must not change while the threads
            // run.
            const std::size_t k = next.fetch_add(1);
            if (k >= work.size()) return;
            const Work& item = work[k];
            std::optional<Result<Content>> got;
            bool whole = true;
            std::optional<tree::SavedStart> start;
            try {
                // Left empty when the file has no usable encoding ahead; it is then encoded whole
                // below.
                if (ahead) got = ahead->finish(item.staged, secret, item.writing, &start);
                // False only when the encoding ahead answered for a file still written: with 40
                // MiB of 100 stored, the content covers those 40, and the start's size and hash go
                // along with it.
                whole = !got || !item.writing;
                if (!got) got = run(*item.staged, secret, store, cpus);
            } catch (const std::exception& e) {
                // Caught here because an exception leaving a thread would end the process.
                item.staged->close();
                lane.failed = Error(std::string("an encoding thread failed: ") + e.what());
                return;
            } catch (...) {
                item.staged->close();
                lane.failed = Error("an encoding thread failed: an unknown exception");
                return;
            }
            item.staged->close();
            if (*got) {
                lane.done.push_back(Encoded{item.ino, item.writes, std::move(**got), whole, whole ? std::nullopt : start});
                continue;
            }
            std::error_code ec;
            // Skipped only when the path is known to be gone; if the check itself fails, the
            // encoding's error stands.
            if (!std::filesystem::exists(item.staged->path(), ec) && !ec) continue;  // removed meanwhile
            lane.failed = std::move(got->error());
            // Ends this lane only: the others go on drawing files, and the error is seen after the
            // joins.
            return;
        }
    };
    std::vector<std::thread> threads;
    threads.reserve(count);
    std::size_t started = 0;
    for (; started < count; ++started) {
        try {
            threads.emplace_back(worker, std::ref(lanes[started]));
        } catch (const std::system_error&) {
            break;  // fewer threads; the caller's own carries the rest
        }
    }
    // One started thread can empty the queue, so the caller encodes only when none started.
    if (started == 0) worker(lanes[0]);
    for (auto& t : threads) t.join();
    std::vector<Encoded> out;
    for (auto& lane : lanes) {
        if (lane.failed) return std::unexpected(std::move(*lane.failed));
        for (auto& e : lane.done) out.push_back(std::move(e));
    }
    // Before the contents are returned, so that the caller writes no entry naming objects not yet
    // synced; this also covers what the encoding ahead stored unsynced.
    if (auto synced = store.sync(); !synced) return std::unexpected(Error(synced.error().message()));
    return out;
}

}  // namespace velkarond::fs::commit
