// Encoding ahead of the commit: large files fed to their blob writers as
// they grow, on a thread of the view's own, and handed to the commit that
// saves them. Lock order: an encoding's own lock, then the list's; the
// list's is never held while an encoding's is taken.

#include "velkarond/files/mounted/encode_ahead.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>

#include "blob/writer.hpp"
#include "crypto/derive.hpp"
#include "velkarond/files/committing.hpp"
#include "velkarond/files/mounted/commit.hpp"
#include "velkarond/hub/logging.hpp"

namespace velkarond::fs::commit {

struct Ahead::Encoding {
    Encoding(const tree::StagedPtr& s, const Secret& k, velkaron_blob::store::ObjectStore& store, std::uint64_t m,
             tree::Instant now)
        : staged(s), secret(k), view(std::make_unique<Unsynced>(store)),
          writer(std::make_unique<velkaron_blob::writer::BlobWriter>(*view, k)), mark(m), grew(now) {
        writer->set_threads(chunking_workers(AHEAD_FROM + 1, processors()));
    }
    // Held while the file is fed or finished.
    std::mutex mutex;
    // Commits waiting for the lock: a turn of feeding ends early for them.
    std::atomic<int> waiting{0};
    std::weak_ptr<tree::Staged> staged;
    Secret secret;
    std::unique_ptr<Unsynced> view;
    // None once let go, given up or finished.
    std::unique_ptr<velkaron_blob::writer::BlobWriter> writer;
    // The bytes of the file fed so far, from its start.
    std::uint64_t fed = 0;
    // The clean-up's pass mark when the first object could be stored.
    std::uint64_t mark = 0;
    tree::Instant grew;
    Bytes buffer;
    // The hash of the bytes fed, and its state where each read began: the
    // hash of a start the writer stored, which ends between two reads, is
    // taken on from the last state before its end.
    velkaron_crypto::derive::Hasher hasher;
    std::vector<std::pair<std::uint64_t, velkaron_crypto::derive::Hasher>> hashed;
};

namespace fs_ahead {

spdlog::logger& log() { return logger("velkarond::fs::commit"); }

enum class Fed : std::uint8_t { Grew, Same, Changed };

// Feeds the writer the file from where it was left, to its end or until
// `most` bytes were fed, reading at least once, so that a change to bytes
// fed before is seen. A turn of following (`turn`) ends early for a waiting
// commit, and stops where the writes so far leave a gap or are under way,
// which a finish of a closed file reads through as they are.
// Changed: such a change, or the file could not be read or encoded; the
// writer is of no more use.
template <class E>
Fed feed_from(E& e, tree::Staged& staged, std::uint64_t most, bool turn = false) {
    if (e.buffer.empty()) e.buffer.resize(AHEAD_READ);
    std::uint64_t done = 0;
    do {
        bool kept = true;
        auto n = staged.read_grown(e.buffer, e.fed, kept, turn);
        if (!n || !kept) return Fed::Changed;
        if (*n == 0) break;
        const auto piece = std::span(e.buffer).first(*n);
        // Kept to a bounded number while no commit takes a start: every
        // other one goes, and a start's hash reads a little more again.
        if (e.hashed.size() >= AHEAD_HASH_STATES) {
            std::size_t kept = 0;
            for (std::size_t k = 0; k < e.hashed.size(); k += 2) e.hashed[kept++] = e.hashed[k];
            e.hashed.resize(kept);
        }
        e.hashed.emplace_back(e.fed, e.hasher);
        e.hasher.update(piece);
        if (!e.writer->write_all(piece)) return Fed::Changed;
        e.fed += *n;
        done += *n;
    } while (done < most && !(turn && e.waiting.load() > 0));
    return done > 0 ? Fed::Grew : Fed::Same;
}

// Whether the bytes fed are still the file's, without feeding more.
template <class E>
Fed unchanged(E& e, tree::Staged& staged) {
    bool kept = true;
    auto n = staged.read_grown({}, e.fed, kept);
    return n && kept ? Fed::Same : Fed::Changed;
}

// The size and hash of the file's first `size` bytes, all fed: from the
// hash's state where the read holding its end began, with the rest of that
// read read again. None when the file cannot be read.
template <class E>
std::optional<tree::SavedStart> start_of(E& e, tree::Staged& staged, std::uint64_t size) {
    auto from = std::ranges::upper_bound(e.hashed, size, {}, [](const auto& h) { return h.first; });
    if (from == e.hashed.begin()) return std::nullopt;
    --from;
    velkaron_crypto::derive::Hasher hasher = from->second;
    std::uint64_t at = from->first;
    // The states before it are of no more use: a later start ends later.
    e.hashed.erase(e.hashed.begin(), from);
    if (e.buffer.empty()) e.buffer.resize(AHEAD_READ);
    while (at < size) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(e.buffer.size(), size - at));
        auto n = staged.read_at(std::span(e.buffer).first(want), at);
        if (!n || *n == 0) return std::nullopt;
        hasher.update(std::span(e.buffer).first(*n));
        at += *n;
    }
    return tree::SavedStart{size, hasher.finish()};
}

}  // namespace fs_ahead

Ahead::~Ahead() { clear(); }

std::shared_ptr<Ahead::Encoding> Ahead::find(const tree::StagedPtr& staged) const {
    std::lock_guard g(mutex_);
    for (const auto& e : encodings_) {
        if (e->staged.lock() == staged) return e;
    }
    return nullptr;
}

bool Ahead::knows(const tree::StagedPtr& staged) const {
    if (find(staged)) return true;
    std::lock_guard g(mutex_);
    return std::ranges::any_of(given_up_, [&](const auto& w) { return w.lock() == staged; });
}

std::size_t Ahead::followed() const {
    std::lock_guard g(mutex_);
    return encodings_.size();
}

bool Ahead::follow(const tree::StagedPtr& staged, const Secret& secret, velkaron_blob::store::ObjectStore& store,
                   tree::Instant now) {
    if (knows(staged)) return find(staged) != nullptr;
    // Odd while a pass runs: what is stored now might be judged unnamed.
    const std::uint64_t mark = cleanup::NAMING.pass_mark();
    if (mark % 2 != 0) return false;
    std::lock_guard g(mutex_);
    if (encodings_.size() >= AHEAD_FILES) return false;
    encodings_.push_back(std::make_shared<Encoding>(staged, secret, store, mark, now));
    fs_ahead::log().debug("encoding {} ahead", staged->path().filename().string());
    return true;
}

void Ahead::give_up(Encoding& e, bool for_good, std::string_view why) {
    if (auto staged = e.staged.lock()) {
        fs_ahead::log().debug("encoding {} ahead ends at {} bytes: {}", staged->path().filename().string(), e.fed, why);
    }
    e.writer.reset();
    std::vector<std::uint8_t>().swap(e.buffer);
    std::lock_guard g(mutex_);
    if (for_good) {
        if (auto staged = e.staged.lock()) given_up_.push_back(staged);
    }
    std::erase_if(encodings_, [&](const auto& p) { return p.get() == &e; });
    std::erase_if(given_up_, [](const auto& w) { return w.expired(); });
}

bool Ahead::feed(tree::Instant now) {
    std::vector<std::shared_ptr<Encoding>> all;
    {
        std::lock_guard g(mutex_);
        all = encodings_;
    }
    bool any = false;
    for (const auto& e : all) {
        // A commit finishing the file has it: its turn is skipped.
        std::unique_lock held(e->mutex, std::try_to_lock);
        if (!held || !e->writer) continue;
        auto staged = e->staged.lock();
        if (!staged) {
            give_up(*e, false, "its staging file is gone");
            continue;
        }
        switch (fs_ahead::feed_from(*e, *staged, AHEAD_TURN, true)) {
            case fs_ahead::Fed::Grew:
                e->grew = now;
                any = true;
                break;
            case fs_ahead::Fed::Same:
                if (now - e->grew >= AHEAD_IDLE) give_up(*e, false, "it stopped growing");
                break;
            case fs_ahead::Fed::Changed:
                give_up(*e, true, "bytes fed were changed");
                break;
        }
    }
    return any;
}

std::optional<std::expected<tree::Content, Error>> Ahead::finish(const tree::StagedPtr& staged, const Secret& secret,
                                                                 bool still_written,
                                                                 std::optional<tree::SavedStart>* start) {
    auto e = find(staged);
    if (!e) return std::nullopt;
    ++e->waiting;
    std::unique_lock held(e->mutex);
    --e->waiting;
    if (!e->writer) return std::nullopt;
    // Another epoch's secret makes other objects; a pass since may have
    // deleted some of those stored.
    if (!(e->secret == secret) || cleanup::NAMING.pass_mark() != e->mark) {
        give_up(*e, false, "another secret, or a clean-up pass since");
        return std::nullopt;
    }
    auto size = staged->len();
    if (!size || *size < INLINE_BELOW) {
        give_up(*e, false, "too small now");
        return std::nullopt;
    }
    // A file still written is taken as far as its chunks are stored, a
    // start it had earlier, once no byte fed is seen changed: the encoding
    // would not catch up with a writer faster than the store, and the file
    // stays dirty for the next commit. A closed one is fed to its end.
    const auto fed = still_written ? fs_ahead::unchanged(*e, *staged) : fs_ahead::feed_from(*e, *staged, UINT64_MAX);
    if (fed == fs_ahead::Fed::Changed) {
        give_up(*e, true, "bytes fed were changed");
        return std::nullopt;
    }
    std::expected<velkaron_blob::writer::Written, velkaron_blob::error::BlobError> done =
        still_written ? e->writer->stored_so_far() : std::move(*e->writer).finish();
    // Nothing stored yet: the file is encoded as it stands, as before.
    if (done && still_written && done->blob.size == 0) return std::nullopt;
    if (!done || !still_written) give_up(*e, false, done ? "saved" : "it could not be stored");
    if (!done) return std::unexpected(Error(done.error().message()));
    if (still_written && start) {
        // Read again after the check above: looked at once more, so that a
        // write to the bytes read meanwhile gives the encoding up.
        auto hashed = fs_ahead::start_of(*e, *staged, done->blob.size);
        if (fs_ahead::unchanged(*e, *staged) == fs_ahead::Fed::Changed) {
            give_up(*e, true, "bytes fed were changed");
            return std::nullopt;
        }
        *start = hashed;
    }
    return blob_content(done->blob);
}

void Ahead::clear() {
    std::vector<std::shared_ptr<Encoding>> all;
    {
        std::lock_guard g(mutex_);
        all.swap(encodings_);
        given_up_.clear();
    }
    for (const auto& e : all) {
        std::lock_guard held(e->mutex);
        e->writer.reset();
    }
}

void run_ahead(tree::Clock& clock, const std::atomic<bool>& stop, TreeCell& cell, const SecretFn& secret,
               velkaron_blob::store::ObjectStore& store) {
    std::optional<tree::Instant> looked;
    std::optional<tree::Instant> seen_change;
    while (!stop.load()) {
        if (cell.ahead.followed() == 0) {
            // Nothing followed and nothing pending: no tick until a change.
            auto g = lock(cell.mutex);
            cell.pending.wait(g, [&] { return stop.load() || cell.tree.first_change.has_value(); });
        }
        if (stop.load()) break;
        const auto now = clock.now();
        if (!looked || now - *looked >= AHEAD_LOOK) {
            looked = now;
            // Files written now and large enough, looked for only when the
            // tree changed since the last look.
            std::vector<tree::StagedPtr> found;
            {
                auto g = lock(cell.mutex);
                const tree::Tree& t = cell.tree;
                if (t.last_change && t.last_change != seen_change) {
                    seen_change = t.last_change;
                    for (const auto& [ino, i] : t.inodes) {
                        if (i.writing == 0 || i.size < AHEAD_FROM || !i.staged || i.local || i.parent == 0 ||
                            !i.kind.is_file() || i.staged->is_local() || t.is_held(ino)) {
                            continue;
                        }
                        found.push_back(i.staged);
                    }
                }
            }
            std::optional<Result<Secret>> key;
            for (const auto& staged : found) {
                if (cell.ahead.followed() >= AHEAD_FILES) break;
                if (cell.ahead.knows(staged)) continue;
                if (!key) key = secret();
                if (!*key) break;
                (void)cell.ahead.follow(staged, **key, store, now);
            }
            if (key && *key) (*key)->clear();
        }
        if (!cell.ahead.feed(clock.now())) clock.sleep(TICK);
    }
}

}  // namespace velkarond::fs::commit
