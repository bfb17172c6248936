#pragma once
// Encoding ahead: a large file still being written is fed to a blob writer
// as it grows, beside the program writing it, so that the commit that saves
// it finds most of it stored and encodes only the tail. Only a file that
// grows at its end is followed: a change to bytes already fed gives its
// staging file up, and the commit encodes it whole as before. Either way the
// commit's content is, byte for byte, what encoding the whole file then
// gives: the writer cuts a chunk only with a full window of bytes after it,
// and every chunk is convergently encrypted.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "blob/convergent.hpp"
#include "blob/store.hpp"
#include "velkarond/files/mounted/tree.hpp"
#include "velkarond/hub/error.hpp"

namespace velkarond::fs::commit {

// Files are followed from this size on, at most AHEAD_FILES at once: each
// holds up to four batches of its blob writer, some 65 MiB.
inline constexpr std::uint64_t AHEAD_FROM = 32 * 1024 * 1024;
inline constexpr std::size_t AHEAD_FILES = 2;
// One read of a staging file, and the most one file is fed before the next
// file's turn (a commit waiting for the file waits for one turn at most).
inline constexpr std::size_t AHEAD_READ = 4 * 1024 * 1024;
inline constexpr std::uint64_t AHEAD_TURN = 32 * 1024 * 1024;
// The most states of a file's hash kept (some 2 KiB each), one where each
// read began, for the hash of the start a commit takes.
inline constexpr std::size_t AHEAD_HASH_STATES = 1024;
// A file that grows no further for this long is let go with its buffers.
inline constexpr auto AHEAD_IDLE = std::chrono::seconds(5);
// How often at most the tree is looked through for files to follow.
inline constexpr auto AHEAD_LOOK = std::chrono::milliseconds(100);

class Ahead {
  public:
    using Secret = velkaron_blob::convergent::ConvergenceSecret;

    Ahead() = default;
    ~Ahead();
    Ahead(const Ahead&) = delete;
    Ahead& operator=(const Ahead&) = delete;

    // Starts following the file, unless it is followed already, was given
    // up, AHEAD_FILES are followed or a clean-up pass is under way (what it
    // stores would not be known to be kept): whether it now is followed.
    // The objects go to the store unsynced, like a commit's.
    bool follow(const tree::StagedPtr& staged, const Secret& secret, velkaron_blob::store::ObjectStore& store,
                tree::Instant now);
    // Whether the file is followed or was given up.
    bool knows(const tree::StagedPtr& staged) const;
    // Whether the file is followed now.
    bool follows(const tree::StagedPtr& staged) const { return find(staged) != nullptr; }
    std::size_t followed() const;
    // Feeds every followed file what it grew by, a turn each; lets go of
    // those idle for AHEAD_IDLE. Whether anything was fed.
    bool feed(tree::Instant now);
    // For a commit, holding COMMITTING: the file's content from what was fed
    // and the rest read now, as encoding the whole file would give it. A
    // file still written gives the prefix fed so far and stays followed,
    // else the encoding ends here. None when the file is not followed, or
    // what was fed cannot be used (another secret, a clean-up pass ran since,
    // bytes fed were changed, the file is now small enough to be inline):
    // the caller encodes it whole. A prefix's size and hash go to `start`.
    std::optional<std::expected<tree::Content, Error>> finish(const tree::StagedPtr& staged, const Secret& secret,
                                                              bool still_written,
                                                              std::optional<tree::SavedStart>* start = nullptr);
    // Lets go of every file.
    void clear();

  private:
    struct Encoding;
    std::shared_ptr<Encoding> find(const tree::StagedPtr& staged) const;
    void give_up(Encoding& e, bool for_good, std::string_view why);

    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Encoding>> encodings_;
    // Files whose fed bytes were changed: not followed again.
    std::vector<std::weak_ptr<tree::Staged>> given_up_;
};

}  // namespace velkarond::fs::commit
