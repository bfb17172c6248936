#pragma once
// The mounted view's folder tree: one inode for every folder, file, link and
// conflicting version the view shows, bound to its node of the files space
// once that node exists, with the local changes not yet written to it. A
// build with a mount facility drives it from its file callbacks; this build
// has none, so only the committer's tests build one.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "blob/store.hpp"
#include "platform/file_ops.hpp"
#include "space/files.hpp"
#include "space/space.hpp"

namespace velkarond::fs::local {
class Matcher;
}  // namespace velkarond::fs::local

namespace velkarond::fs::tree {

using Id32 = std::array<std::uint8_t, 32>;
using NodeId = std::array<std::uint8_t, 16>;
using Bytes = std::vector<std::uint8_t>;
using Content = velkaron_space::files::Content;
using Path = std::filesystem::path;
using SystemTime = std::chrono::system_clock::time_point;
using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;
template <class T>
using IoResult = std::expected<T, std::error_code>;

// The monotonic clock the tree and the committer read, a seam so that their
// timing is tested on a fake clock.
class Clock {
  public:
    virtual ~Clock() = default;
    virtual Instant now() const = 0;
    virtual void sleep(Duration d) = 0;
};
// std::chrono::steady_clock and std::this_thread::sleep_for.
Clock& steady();

// Milliseconds since the Unix epoch; a time before it gives 0.
std::uint64_t time_to_ms(SystemTime t);

struct Kind {
    enum class Tag : std::uint8_t { Dir, File, Symlink, Conflict };
    Tag tag = Tag::File;
    // The entry that wrote the conflicting version; only for Conflict.
    Id32 conflict{};

    static Kind dir() { return {Tag::Dir, {}}; }
    static Kind file() { return {Tag::File, {}}; }
    static Kind symlink() { return {Tag::Symlink, {}}; }
    static Kind conflict_of(const Id32& id) { return {Tag::Conflict, id}; }
    bool is_dir() const { return tag == Tag::Dir; }
    bool is_file() const { return tag == Tag::File; }
    bool is_conflict() const { return tag == Tag::Conflict; }
    friend bool operator==(const Kind&, const Kind&) = default;
};

// Local changes not committed yet.
struct Dirty {
    bool pos = false;
    bool content = false;
    bool mode = false;
    bool mtime = false;

    bool any() const { return pos || content || mode || mtime; }
    static Dirty all() { return {true, true, true, true}; }
    friend bool operator==(const Dirty&, const Dirty&) = default;
};

// A file's staging file. Shared: the last holder deletes the file unless it
// is the user's own (local) or was retained. The handle opens on demand under
// the record's own lock and is lent to each read, write or flush, which runs
// without that lock: a program's writes go on while the encoding reads ahead.
// A close waits until every lent handle is back. No tree lock is needed.
class Staged {
  public:
    using FileOps = velkaron_platform::file_ops::FileOps;

    ~Staged();
    Staged(const Staged&) = delete;
    Staged& operator=(const Staged&) = delete;

    // Each opens, reads, writes and flushes the file through `ops`.
    // A file created new (O_EXCL), open for reading and writing.
    static IoResult<std::shared_ptr<Staged>> create(const Path& path,
                                                    FileOps& ops = velkaron_platform::file_ops::system_ops());
    // A file moved into the staging folder, no handle open: its name and
    // bytes are not known to be on disk.
    static std::shared_ptr<Staged> moved_in(const Path& path,
                                            FileOps& ops = velkaron_platform::file_ops::system_ops());
    // A record of a staging file, no handle open.
    static std::shared_ptr<Staged> at(const Path& path, FileOps& ops = velkaron_platform::file_ops::system_ops());
    static std::shared_ptr<Staged> local(const Path& path, FileOps& ops = velkaron_platform::file_ops::system_ops());
    // Takes ownership of the descriptor.
    static std::shared_ptr<Staged> local_open(const Path& path, int fd,
                                              FileOps& ops = velkaron_platform::file_ops::system_ops());

    const Path& path() const { return path_; }
    bool is_local() const { return local_; }
    bool is_retained() const;
    // The open handle moves to a new local record at the new path.
    std::shared_ptr<Staged> moved(const Path& to);
    void retain();

    IoResult<std::size_t> read_at(std::span<std::uint8_t> into, std::uint64_t offset);
    // Reads as read_at for the one reader that follows a growing file, and
    // says whether the file before `offset` is still as its reads found it:
    // no write or length change since its last read began below `offset`.
    // With `settled`, it reads no further than the bytes the writes so far
    // have put in place: not into a write under way, whose mark once done
    // would count as a change to what was read, nor past a gap a later
    // block's write left (a program writing on several threads), whose
    // bytes the gap's own write would change.
    IoResult<std::size_t> read_grown(std::span<std::uint8_t> into, std::uint64_t offset, bool& kept,
                                     bool settled = false);
    IoResult<void> read_exact_at(std::span<std::uint8_t> into, std::uint64_t offset);
    IoResult<void> write_all_at(std::span<const std::uint8_t> bytes, std::uint64_t offset);
    IoResult<void> set_len(std::uint64_t length);
    IoResult<void> set_modified(SystemTime t);
    IoResult<void> sync_data();
    // Writes and length changes done so far, counted; a flush covers those
    // counted when it began.
    std::uint64_t landed() const;
    // Flushes unless the changes up to that count are on disk already.
    IoResult<void> sync_upto(std::uint64_t landed);
    // Some change is not yet known to be on disk.
    bool unsynced() const;
    // A staging file whose flush failed answers that failure to every later
    // flush: the system marks the pages it could not write clean, and would
    // answer the next flush with success while they are not on disk.
    bool flush_failed() const;
    // Its bytes are saved elsewhere whole: nothing waits for them on disk any
    // more, and its flushes answer success.
    void abandon();
    // What landed so far is a saved content: a copy of one, or what a
    // commit saved from here. A line naming the file as the file goes to
    // disk only once those bytes are there: a cut that kept the line and
    // lost part of them would bring back the start of a file that was
    // saved whole.
    void holds_copy();
    // Flushes the copy unless it is on disk already.
    IoResult<void> sync_copy();
    // Made in its folder since that folder's names were last flushed: its
    // name may not survive a power cut.
    bool fresh() const;
    // Its folder's names were flushed since it was made.
    void named_on_disk();
    // `use` runs on the open handle, lent to it: no close takes the
    // descriptor away while it is in use.
    template <class F>
    IoResult<std::invoke_result_t<F, int>> with_handle(F&& use) {
        auto loan = lend();
        if (!loan) return std::unexpected(loan.error());
        return use(loan->fd());
    }
    IoResult<void> keep_open();
    void close();
    bool is_open() const;
    // By path, without the handle.
    IoResult<std::uint64_t> len() const;

  private:
    // The open handle, lent for one call made without the lock; given back
    // when the loan goes.
    class Loan {
      public:
        Loan(Staged& staged, int fd) : staged_(&staged), fd_(fd) {}
        Loan(Loan&& other) noexcept
            : staged_(std::exchange(other.staged_, nullptr)), fd_(other.fd_) {}
        Loan& operator=(Loan&&) = delete;
        ~Loan() {
            if (staged_) staged_->give_back();
        }
        int fd() const { return fd_; }

      private:
        Staged* staged_;
        int fd_;
    };

    Staged(Path path, bool local, int fd, FileOps& ops) : path_(std::move(path)), ops_(&ops), fd_(fd), local_(local) {}
    // With mutex_ held.
    IoResult<int> handle();
    // With `g` holding mutex_ when given, else taken here.
    IoResult<Loan> lend(std::unique_lock<std::mutex>& g);
    IoResult<Loan> lend();
    void give_back();
    // Marks a write or cut from `from` on: lent for it, and again once done.
    IoResult<Loan> lend_to_change(std::uint64_t from);
    // Marks a change from `from` on; with `wrote`, the write that started
    // there is no longer under way.
    void changed(std::uint64_t from, bool wrote = false);
    // With mutex_ held: the gaps and the end after a write of [from, to).
    void place_write(std::uint64_t from, std::uint64_t to);
    // With `g` holding mutex_: returns once no handle is lent, new loans
    // waiting meanwhile, so that the descriptor can be closed or moved.
    void wait_until_back(std::unique_lock<std::mutex>& g);

    Path path_;
    FileOps* ops_;
    mutable std::mutex mutex_;
    std::condition_variable back_;
    std::size_t lent_ = 0;
    bool closing_ = false;
    int fd_ = -1;
    bool local_ = false;
    bool retained_ = false;
    // The lowest offset a write or a length change touched since the last
    // read_grown began. A write or cut marks it again once done, so that one
    // running beside a read is seen by the next read_grown.
    std::uint64_t changed_from_ = UINT64_MAX;
    // Where the writes made the file end: known for a file made here, else
    // learned when its handle opens; never for the user's own files.
    std::optional<std::uint64_t> end_;
    // Gaps a write past the end left, by start, until writes fill them.
    std::map<std::uint64_t, std::uint64_t> gaps_;
    // Where each write under way starts.
    std::multiset<std::uint64_t> writing_;
    std::uint64_t landed_ = 0;
    std::uint64_t synced_ = 0;
    // The changes that copied a saved content in.
    std::uint64_t copied_ = 0;
    bool fresh_ = false;
    // The failure of a flush of a staging file, answered to every later one.
    std::optional<std::error_code> flush_failed_;
    bool abandoned_ = false;
};
using StagedPtr = std::shared_ptr<Staged>;

// What the committer wrote of an inode, kept when its entry was refused.
struct WrittenState {
    std::uint64_t parent = 0;
    std::string name;
    std::uint64_t writes = 0;
    SystemTime mtime{};
    std::uint16_t perm = 0;
    Dirty dirty;
    friend bool operator==(const WrittenState&, const WrittenState&) = default;
};

struct Deleted {
    std::vector<Id32> heads;
    // A file's seen versions; none for folders and links.
    std::optional<std::vector<Id32>> seen;
    NodeId node{};
};

// What the mount facility must drop of what the kernel side cached.
struct Inval {
    struct Entry {
        std::uint64_t parent = 0;
        std::string name;
        friend bool operator==(const Entry&, const Entry&) = default;
    };
    struct Inode {
        std::uint64_t ino = 0;
        friend bool operator==(const Inode&, const Inode&) = default;
    };
    std::variant<Entry, Inode> v;
    friend bool operator==(const Inval&, const Inval&) = default;
};

// The start of a file still written that a commit saved: its first `size`
// bytes, whose BLAKE3 is `hash`. Its lines name the staging file as the
// file without waiting for those bytes on disk, and carry this mark: a start
// after a power cut that finds them otherwise takes the saved start.
struct SavedStart {
    std::uint64_t size = 0;
    Id32 hash{};
    friend bool operator==(const SavedStart&, const SavedStart&) = default;
};

// A pending choice between conflicting versions: that version, or none for
// the newest.
using Choice = std::optional<Id32>;

struct Inode {
    std::uint64_t ino = 0;
    std::uint64_t parent = 0;
    std::string name;
    std::optional<std::string> synced_name;
    Kind kind;
    std::optional<NodeId> node;
    std::map<std::string, std::uint64_t> children;
    std::optional<Content> content;
    std::vector<Id32> seen;
    std::string target;
    std::uint64_t size = 0;
    std::uint16_t perm = 0;
    SystemTime mtime{};
    SystemTime ctime{};
    // The access time a program set, kept in memory only; none shows the
    // modification time. A read does not move it.
    std::optional<SystemTime> atime;
    StagedPtr staged;
    std::uint64_t writes = 0;
    std::uint64_t encoded_writes = 0;
    std::optional<Instant> dirty_since;
    std::optional<Instant> last_write;
    std::uint32_t writing = 0;
    std::uint64_t lookups = 0;
    std::uint32_t opens = 0;
    Dirty dirty;
    bool local = false;
    bool foreign = false;
    bool hidden = false;
    std::optional<std::string> journaled;
    // An item line of it (place, mode, time) is in the journal since the
    // last rewrite.
    bool journal_placed = false;
    // A saved file with bytes emptied by a program, as one that truncates a
    // file to write it again does, not saved since: its line says so while
    // the emptied staging file is not known to be on disk.
    bool emptied = false;
    // Set while the space holds a start of the file saved as it was still
    // written, whose bytes no flush is known to have put on disk: its lines
    // carry the mark in place of waiting for them.
    std::optional<SavedStart> start;

    WrittenState as_written() const;
    void wrote(Instant now);
    void content_committed(Instant now);
    // A staging file whose flush failed, let go once a commit saved every
    // write and no program writes the file (the commit's end lets go of
    // the others' when it saved them closed).
    void drop_failed_staging();
    bool busy(Duration d, Instant now) const;
    bool overdue(Duration d, Instant now) const;
    bool held_back(Duration quiet, Duration settle, Instant now) const;
};

// One listed item of a snapshot.
struct SnapEntry {
    NodeId parent_node{};
    NodeId node{};
    std::string shown;
    std::string name;
    std::uint8_t kind = 0;  // 0 folder, 1 file, 2 link
    std::optional<Id32> conflict;
    std::optional<Content> content;
    std::vector<Id32> versions;
    std::optional<std::uint64_t> mode;
    std::optional<std::uint64_t> mtime;
    std::optional<std::string> target;
    bool foreign = false;
    bool hidden = false;
};

// The committed state of the files space, read once.
struct Snapshot {
    std::vector<Id32> heads;
    std::vector<SnapEntry> entries;
    std::uint64_t mark = 0;

    static Snapshot take_as(const velkaron_space::space::Space& space, std::uint64_t mark,
                            const std::map<Id32, std::string>& device_names,
                            const std::optional<Id32>& identity);
    static Snapshot take(const velkaron_space::space::Space& space, std::uint64_t mark,
                         const std::map<Id32, std::string>& device_names) {
        return take_as(space, mark, device_names, std::nullopt);
    }
};

struct NodeHash {
    std::size_t operator()(const NodeId& id) const noexcept;
};
struct ConflictKeyHash {
    std::size_t operator()(const std::pair<NodeId, Id32>& key) const noexcept;
};
struct MatcherKeyHash {
    std::size_t operator()(const std::pair<std::uint64_t, Id32>& key) const noexcept;
};

// Where the tree reads a folder's ignore text.
using TextSource = std::function<std::optional<std::string>(std::uint64_t folder)>;

class Tree {
  public:
    static constexpr std::size_t WALK_LIMIT = 10000;
    // At most this many staging files flushed at once.
    static constexpr std::size_t STAGED_FLUSH_THREADS = 64;
    static constexpr std::size_t MATCHER_CACHE = 4096;

    Tree(Path state_dir, Path local_root, std::uint64_t base = 0, Clock* clock = &steady());
    static Tree with_base(Path state_dir, Path local_root, std::uint64_t base) {
        return Tree(std::move(state_dir), std::move(local_root), base);
    }

    Path state_dir;
    Path local_root;
    std::unordered_map<std::uint64_t, Inode> inodes;
    std::unordered_map<NodeId, std::uint64_t, NodeHash> by_node;
    std::unordered_map<std::pair<NodeId, Id32>, std::uint64_t, ConflictKeyHash> conflicts;
    std::unordered_map<std::uint64_t, WrittenState> refused;
    std::uint64_t refused_extra = 0;
    std::vector<Deleted> deleted;
    // Deletions made while a commit writes its entries, held out of its
    // passes until its end; a rewrite meanwhile notes them too.
    std::vector<Deleted> deleted_meanwhile;
    std::vector<Id32> heads;
    std::vector<Inval> invals;
    std::optional<Instant> first_change;
    std::optional<Instant> last_change;
    // Told when `touch` gives a tree with nothing pending a change: the
    // committer waits for it rather than looking every tick. Set by the
    // cell that holds the tree; notified with the tree's lock held.
    std::condition_variable* on_pending = nullptr;
    // Told of work for the mount's watcher (a journal line to flush, an
    // invalidation to pass on), while it rests for want of any: set by the
    // watcher for its rest; notified with the tree's lock held.
    std::condition_variable* on_watch = nullptr;
    std::uint64_t root = 1;
    std::uint64_t next_ino = 2;
    std::uint64_t next_staged = 1;
    std::uint64_t applied = 0;
    std::map<NodeId, Choice> choices;
    // The local scan's state: compiled ignore rules by (folder, BLAKE3 of
    // the text), and the texts reevaluate last saw.
    std::unordered_map<std::pair<std::uint64_t, Id32>, std::shared_ptr<const local::Matcher>,
                       MatcherKeyHash>
        matchers;
    std::optional<std::map<std::uint64_t, std::string>> last_ignore_texts;
    Clock* clock;

    // ---- inodes ----
    Inode* get(std::uint64_t ino);
    const Inode* get(std::uint64_t ino) const;
    // A number the tree's own maps promise: a missing one is a broken invariant.
    Inode& at(std::uint64_t ino);
    std::uint64_t alloc(Kind kind);
    std::optional<std::uint64_t> child(std::uint64_t folder, std::string_view name) const;
    void attach(std::uint64_t ino, std::uint64_t parent, const std::string& name);
    void detach(std::uint64_t ino);
    void remove(std::uint64_t ino);
    void delete_node(const NodeId& node, std::optional<std::vector<Id32>> seen);
    void gc(std::uint64_t ino);
    std::string path(std::uint64_t ino) const;
    bool is_ancestor(std::uint64_t a, std::uint64_t b) const;
    bool dir_is_empty(std::uint64_t ino) const;
    // The item's link count: a folder counts itself, its name and each
    // subfolder's "..", anything else its one name; a removed item that a
    // program still holds open counts none.
    std::uint32_t links(std::uint64_t ino) const;
    // An entry was added to the folder, removed or renamed there: its
    // modification and change times move, in memory only.
    void entries_changed(std::uint64_t folder);
    void touch();
    std::string free_name(std::uint64_t folder, const std::string& name) const;

    // ---- refusals and pending work ----
    bool is_refused(std::uint64_t ino) const;
    bool is_held(std::uint64_t ino) const;
    bool is_pending(const Inode& inode) const;
    bool has_pending() const;
    bool has_committable() const;
    std::uint64_t refused_count() const;

    // ---- staging files ----
    // Takes a file made ahead when there is one.
    IoResult<StagedPtr> new_staged();
    // Staging files the mount makes ahead, so that making a file does not
    // wait for the disk to make its staging file. Unused ones go with the
    // tree, a killed run's with the next mount's sweep of the staging files
    // no journal line names.
    std::vector<StagedPtr> spare_staged;
    // Paths for staging files to be made ahead, named as new_staged names.
    std::vector<Path> spare_paths(std::size_t count);
    // Those files made, up to the first the disk refuses, and their folder
    // flushed; without the tree.
    static std::vector<StagedPtr> make_spares(velkaron_platform::file_ops::FileOps& ops, std::span<const Path> paths);
    IoResult<StagedPtr> stage_from(const Path& source);

    // ---- journal of flushed files ----
    static Path journal(const Path& state_dir);
    std::optional<std::string> journal_record(std::uint64_t ino) const;
    // The line as it will read once the inode is the node with the seen
    // versions: an entry not yet stored that makes or sets it.
    // `saved`: the entry holds the staging file's bytes; a start that finds
    // the entry takes them from the space.
    std::optional<std::string> journal_record_as(std::uint64_t ino, const std::optional<NodeId>& node,
                                                 std::span<const Id32> seen, bool saved = false) const;
    // Whether the file's line in the journal counts the writes it gets
    // from here on: there is one, and it is not a saved line, which says
    // the staging file holds what the space does (a start drops it).
    static bool journal_counts_writes(const Inode& i);
    // `durable` false: the line is written, and flushed to disk by the
    // next `journal_sync` (a killed daemon loses nothing the kernel took).
    // While the file's entry is stored, its line ahead of it, not saved.
    IoResult<void> journal_flushed(std::uint64_t ino, bool durable = true);
    // The `journal_record_as` line appended ahead of the entry's store, and
    // flushed with the made lines before it: a start finds it naming the
    // node the space holds, or, when the entry was not stored, a node it
    // lacks and so the file by its path alone. Either way no file comes
    // back beside itself. A file not written since its encoding gets a
    // saved line, which waits for no bytes on disk; the start of one still
    // written (`start`) a line with its mark, which waits for none either.
    IoResult<void> journal_ahead(std::uint64_t ino, const NodeId& node, std::span<const Id32> seen,
                                 const std::optional<SavedStart>& start = std::nullopt);
    // The start the entry saved was not taken: the file's lines wait for
    // its bytes on disk again.
    void start_not_saved(std::uint64_t ino);
    // Those lines while their entry is being stored, with the tree's lock
    // let go: a rewrite meanwhile keeps each after its inode's own line.
    // The committer clears them once the store is done (`journal_landed`).
    std::unordered_map<std::uint64_t, std::string> journal_in_flight;
    // Lines written but not yet flushed to disk.
    bool journal_unsynced = false;
    // Lines written, and of them flushed to disk, counted since the tree
    // began: a flush covers the lines counted when it was asked for.
    std::uint64_t journal_written = 0;
    std::uint64_t journal_synced = 0;
    // The calls the journal and the staging files are opened, written and
    // flushed with.
    velkaron_platform::file_ops::FileOps* journal_ops = &velkaron_platform::file_ops::system_ops();
    // The first failure to write or flush a line since the journal last
    // stood whole on disk. Set, no line is appended (a half line would
    // swallow the next) and no flush counts as done: after a failed fsync
    // the system may answer the next one with success while the lines are
    // lost. Only a rewrite, which puts every line down again, clears it.
    std::optional<std::error_code> journal_failed;
    // Lines appended since the last rewrite, and how many that rewrite
    // wrote: a journal far longer than a rewrite would make is rewritten,
    // so that it does not grow without bound while commits fail.
    std::uint64_t journal_appended = 0;
    std::uint64_t journal_kept = 0;
    bool journal_overgrown() const;
    // A staging file a line names, with the changes it had landed when the
    // line was written.
    using StagedOrder = std::pair<StagedPtr, std::uint64_t>;
    // Those of the lines written since the last flush: every flush of the
    // journal flushes them first, so that no line reaches the disk before
    // the bytes it names (a power cut would leave the file empty or partly
    // zeros where the program had bytes throughout).
    std::vector<StagedOrder> journal_order;
    // Those a round took and is flushing with the lock let go, by round:
    // every other flush of the journal flushes them too (the files' own
    // flushes wait for those under way), or a second round, or a rewrite,
    // would put lines on disk before the first round's bytes.
    std::map<std::uint64_t, std::vector<StagedOrder>> journal_flying;
    std::uint64_t journal_rounds = 0;
    // journal_order with every round's orders in flight.
    std::vector<StagedOrder> journal_order_with_flying() const;
    // The threads those files are flushed on, many at once: the file system
    // commits flushes that wait together once, where one after another
    // each waits for a commit of its own (a tar of small files flushed its
    // files one by one at a tenth of its pace).
    std::shared_ptr<velkaron_blob::store::FlushPool> journal_flushers =
        std::make_shared<velkaron_blob::store::FlushPool>(STAGED_FLUSH_THREADS);
    // The journal's name in the staging folder is on disk: false once an
    // append may have made the file, until the next flush flushes the
    // folder too.
    bool journal_named = true;
    // Flushes the journal to disk when lines wait for it.
    IoResult<void> journal_sync();
    // The journal in the folder flushed to disk, without the tree. A
    // journal not there is success.
    static IoResult<void> journal_sync_at(velkaron_platform::file_ops::FileOps& ops, const Path& state_dir);
    // Every line written so far to disk, with the lock let go for the
    // flush so that the mount goes on meanwhile; `taken` runs once the
    // count is taken, before the flush. Lines written meanwhile wait for
    // the next one. The caller does not hold `lock`.
    static IoResult<void> journal_round(std::mutex& lock, Tree& tree, const std::function<void()>& taken = {});
    // An fsync of the item: its staging file's data, then as
    // journal_barrier; the tree's lock let go for the flushes.
    static IoResult<void> journal_fsync(std::mutex& lock, Tree& tree, std::uint64_t ino);
    // An fsync of a folder: every change made before it on disk, the bytes
    // of every staging file written since its last flush included, then
    // every journal line; the tree's lock let go for the flushes. With a
    // large write under way it waits for that file's bytes too.
    static IoResult<void> journal_barrier(std::mutex& lock, Tree& tree);
    IoResult<void> journal_rewrite();
    // A start's rewrite, in this run's keys. Should it fail, the journal
    // the last run left stays as it is for this run, with none of this
    // run's lines mixed in, until a later rewrite succeeds.
    IoResult<void> journal_begin();
    // Every unsaved file's data flushed and its line on disk; `ending`, at
    // the tree's end, each staging file kept for the next start. A failed
    // flush of one goes on with the others and is answered.
    IoResult<void> journal_all_dirty(bool ending = true);
    IoResult<void> journal_committed();
    // Whether some journal line is no longer needed.
    bool journal_stale() const;

    // ---- journal of the view's other changes ----
    // Each change the view answered is a line too, so that a killed daemon
    // loses none: an item line gives an item's whole place, mode and time
    // (folders, files and links), a gone line its removal, a chosen line a
    // conflict copy's removal, and a made line, written before an entry is
    // stored, the node a new item becomes. Items are named by node, or a
    // new one by a key of this run and its inode number; a start replays
    // the lines in order on the tree built from the space (`read_back`).
    std::string journal_key(std::uint64_t ino) const;
    std::optional<std::string> journal_item_record(std::uint64_t ino) const;
    // The item's line, after a change of its place, mode or time, or its
    // making; `over`, the `journal_removal` line of an item a rename put
    // it in place of, goes in the same line.
    IoResult<void> journal_item(std::uint64_t ino, const std::optional<std::string>& over = std::nullopt);
    // The staging file of a file about to be moved whose bytes are not all
    // on disk, or none. The move flushes it, with the lock let go, before
    // its line: the kernel may write the line back first, and a cut would
    // bring the file back at its new place, or over the file it replaced,
    // without the bytes it had there.
    StagedPtr unsynced_before_move(std::uint64_t ino) const;
    // Before the item is removed through the view.
    IoResult<void> journal_removed(std::uint64_t ino);
    // The line `journal_removed` writes, noted as written, or none where
    // the removal needs none.
    std::optional<std::string> journal_removal(std::uint64_t ino);
    // The new item will be the node once the entry being stored is in.
    IoResult<void> journal_made(std::uint64_t ino, const NodeId& node);
    // The made lines of the entry being stored, kept by a rewrite meanwhile.
    std::vector<std::string> journal_made_in_flight;
    // The entry is stored: its lines in flight are no longer kept aside.
    void journal_landed();
    // Files whose content the commit under way saved: their staging files
    // go at its end, and until then their lines stay through a rewrite, so
    // that a start after a kill meanwhile takes each back as its node
    // rather than finding a staging file no line names.
    std::vector<std::uint64_t> journal_saving;
    // The nodes whose removal or choice a line notes since the last rewrite.
    std::vector<NodeId> journal_gone;
    std::vector<NodeId> journal_chosen;
    // A rewrite is due whatever the lines say: an item changed its key, or
    // a line names an item that is gone without a trace.
    bool journal_redo = false;
    // This run's part of the keys of new items.
    std::string journal_run;
    // The system's boot, as the kernel numbers it: a start in the same boot
    // follows a kill, which leaves the kernel's pages, and one in another a
    // power cut or a reboot, which may not.
    std::string boot;
    // Whether lines can carry the mark of a saved start: the boot is known.
    bool marks_starts() const;

    // ---- writes through the view ----
    // A change of the file's content made now: counted, dirty, timed.
    void content_written(std::uint64_t ino);
    // Before the file's staging file is emptied: a saved file with bytes is
    // marked `emptied`.
    void content_emptied(std::uint64_t ino);
    // A write into `staged` that ran with the tree's lock let go is done
    // (`ok`: its bytes landed, up to `end`): marked again, so that an
    // encoding that read the file meanwhile does not count as holding its
    // bytes. The inode when the write still counts as its content's.
    Inode* write_landed(std::uint64_t ino, const StagedPtr& staged, std::uint64_t end, bool ok);

    // ---- local folder and ignore rules ----
    bool ignored(velkaron_blob::store::ObjectStore& store, std::uint64_t folder,
                 std::string_view name, bool is_dir);
    bool ignored_by(const TextSource& texts, std::uint64_t folder, std::string_view name,
                    bool is_dir);
    static TextSource ignored_in(const std::map<std::uint64_t, std::string>& texts);
    std::map<std::uint64_t, std::string> ignore_texts(velkaron_blob::store::ObjectStore& store) const;
    bool reevaluate(velkaron_blob::store::ObjectStore& store);
    void load_local(const velkaron_space::space::Space* files_space);
    void load_dir(const Path& dir, std::uint64_t folder);
    std::optional<Path> local_path(std::uint64_t ino) const;
    IoResult<Path> local_place(std::uint64_t ino) const;
    std::optional<Path> local_child_path(std::uint64_t folder, std::string_view name) const;
    void repath_local(std::uint64_t ino);
    void committed_dir(std::uint64_t ino, const NodeId& node);
    // An item moved out of the folder kept on this device made synced with
    // all it holds; `staged`, the item's own staging file where a file's
    // bytes are in one already, and `over`, the removal line of what the
    // move replaced, written in the item's own line.
    IoResult<void> local_to_synced(velkaron_blob::store::ObjectStore& store, std::uint64_t ino,
                                   const Path& local_path, StagedPtr staged = nullptr,
                                   const std::optional<std::string>& over = std::nullopt);
    void prune(const Path& path) const;

    // ---- committed state ----
    std::vector<Inval> apply(const Snapshot& snapshot);
    void rebuild_children();

  private:
    std::string staged_name();
    void load_entry(const Path& entry, std::uint64_t folder);
    // The inode's staging file, ordered before the line about to be written.
    void order_staged(const Inode& i);
    // The staging files ordered so far flushed, with the tree's lock held.
    IoResult<void> journal_ordered();
    // The folder flushed when the journal's name may not be on disk.
    IoResult<void> journal_name();
    // The line written unless it is the inode's last one.
    IoResult<void> journal_append(std::uint64_t ino, std::optional<std::string> line, bool durable);

    // One line and its line feed appended.
    IoResult<void> journal_write(std::string_view line, bool durable);

    // The journal as lines are appended to it, kept open between them; a
    // rewrite that replaces or deletes the file closes it.
    velkaron_platform::file_ops::Fd journal_fd_;
};

// The name split at its last '.': a '.' that is the first character, or
// none, leaves it all stem.
std::pair<std::string_view, std::string_view> split_name(std::string_view name);

}  // namespace velkarond::fs::tree
