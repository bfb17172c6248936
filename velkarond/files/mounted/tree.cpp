// The mounted view's tree: inodes born detached, placed, detached and
// freed; paths and ancestry by bounded walks; refusals that lapse as soon
// as the item changes; and staging files under unique names.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "crypto/random.hpp"
#include "encoding/text.hpp"
#include "velkarond/files/mounted/tree.hpp"

namespace velkarond::fs::tree {

namespace fs_tree {

class Steady final : public Clock {
  public:
    Instant now() const override { return std::chrono::steady_clock::now(); }
    void sleep(Duration d) override { std::this_thread::sleep_for(d); }
};

std::size_t mix(std::span<const std::uint8_t> bytes, std::size_t seed = 0) {
    std::size_t h = seed ^ 0x9e3779b97f4a7c15ULL;
    // Only the first 16 bytes count. For a pair, the hash of the first part is the seed for the
    // second, so both parts affect the result.
    for (std::size_t i = 0; i < bytes.size() && i < 16; ++i) h = (h * 1099511628211ULL) ^ bytes[i];
    return h;
}

std::uint16_t perm_of(const Kind& kind) {
    switch (kind.tag) {
        case Kind::Tag::Dir:
            return 0755;
        case Kind::Tag::File:
            return 0644;
        case Kind::Tag::Symlink:
            return 0777;
        case Kind::Tag::Conflict:
            return 0444;
    }
    return 0644;
}

std::string current_boot() {
    // An unreadable file gives an empty string, so callers have to allow for a boot that is not
    // known.
    std::FILE* f = std::fopen("/proc/sys/kernel/random/boot_id", "re");
    if (!f) return {};
    char text[64] = {};
    const std::size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    std::string boot(text, n);
    while (!boot.empty() && (boot.back() == '\n' || boot.back() == ' ')) boot.pop_back();
    return boot;
}

}  // namespace fs_tree

Clock& steady() {
    static fs_tree::Steady clock;
    return clock;
}

std::uint64_t time_to_ms(SystemTime t) {
    const auto since = t.time_since_epoch();
    // Times before 1970 become 0, as the result is unsigned. Otherwise the fraction is cut, not
    // rounded: 1.2345 seconds gives 1234.
    if (since.count() < 0) return 0;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
    return static_cast<std::uint64_t>(secs.count()) * 1000 + static_cast<std::uint64_t>(nanos.count()) / 1'000'000;
}

std::size_t NodeHash::operator()(const NodeId& id) const noexcept { return fs_tree::mix(id); }
std::size_t ConflictKeyHash::operator()(const std::pair<NodeId, Id32>& key) const noexcept {
    return fs_tree::mix(key.second, fs_tree::mix(key.first));
}
std::size_t MatcherKeyHash::operator()(const std::pair<std::uint64_t, Id32>& key) const noexcept {
    return fs_tree::mix(key.second, static_cast<std::size_t>(key.first));
}

std::pair<std::string_view, std::string_view> split_name(std::string_view name) {
    // Splits at the last dot and keeps it with the extension: "a.tar.gz" gives "a.tar" and ".gz".
    // A name whose only dot comes first, such as ".profile", has no extension. Both views point
    // into the caller's name.
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {name, {}};
    return {name.substr(0, dot), name.substr(dot)};
}

// ---- inodes ----

WrittenState Inode::as_written() const { return WrittenState{parent, name, writes, mtime, perm, dirty}; }

void Inode::wrote(Instant now) {
    ++writes;
    // Keeps the time of the oldest uncommitted write, so overdue() measures how long changes have
    // waited and further writes do not put it off.
    if (!dirty_since) dirty_since = now;
}

void Inode::content_committed(Instant now) {
    // What was committed is the content as of encoded_writes. With 3 encoded and 4 written, the
    // newest write is not in it, so the content stays dirty and its waiting time starts again from
    // now.
    if (writes == encoded_writes) {
        dirty.content = false;
        dirty_since.reset();
        emptied = false;
        start.reset();
    } else {
        dirty.content = true;
        dirty_since = now;
    }
}

void Inode::drop_failed_staging() {
    // The staging file is let go only when nothing depends on it: no uncommitted content, a node
    // to fetch the bytes from, and no writer at work.
    if (!staged || !staged->flush_failed() || dirty.content || !node || writing != 0) return;
    // Its bytes are the space's now. The disk may have lost some of the
    // staging file's, so no later write may go on top of them: an open for
    // writing starts a new one from the space's.
    staged->abandon();
    staged.reset();
}

bool Inode::busy(Duration d, Instant now) const { return writing != 0 && last_write && now - *last_write < d; }

bool Inode::overdue(Duration d, Instant now) const { return dirty_since && now - *dirty_since >= d; }

// A file being written is held back until it falls quiet, but no longer than settle after its
// first uncommitted write. With a quiet time of 2 seconds and a settle time of 30, a program
// writing every second is held for 30 seconds, not for as long as it runs.
bool Inode::held_back(Duration quiet, Duration settle, Instant now) const {
    return busy(quiet, now) && (!dirty_since || now - *dirty_since < settle);
}

Tree::Tree(Path state_dir_, Path local_root_, std::uint64_t base, Clock* clock_)
    : state_dir(std::move(state_dir_)), local_root(std::move(local_root_)), root(base + 1), next_ino(base + 2),
      clock(clock_) {
    Inode r;
    r.ino = root;
    // The root is its own parent, so its parent is never the 0 that marks a detached inode. Upward
    // walks have to stop at the root by themselves.
    r.parent = root;
    r.kind = Kind::dir();
    r.perm = 0755;
    r.node = NodeId{};
    r.mtime = r.ctime = std::chrono::system_clock::now();
    inodes.emplace(root, std::move(r));
    // The all-zero node stands for the root in by_node.
    by_node.emplace(NodeId{}, root);
    std::array<std::uint8_t, 8> run{};
    velkaron_crypto::random::fill_random(run);
    journal_run = velkaron_encoding::text::hex(run);
    boot = fs_tree::current_boot();
}

Inode* Tree::get(std::uint64_t ino) {
    auto it = inodes.find(ino);
    return it == inodes.end() ? nullptr : &it->second;
}

const Inode* Tree::get(std::uint64_t ino) const {
    auto it = inodes.find(ino);
    return it == inodes.end() ? nullptr : &it->second;
}

Inode& Tree::at(std::uint64_t ino) {
    auto* i = get(ino);
    // For numbers the caller knows to be in the tree. A missing one ends the process, so a number
    // that may have been freed belongs with get().
    if (!i) {
        std::fprintf(stderr, "the mounted view's tree lost inode %llu\n", static_cast<unsigned long long>(ino));
        std::abort();
    }
    return *i;
}

std::uint64_t Tree::alloc(Kind kind) {
    // Numbers only go up and are not handed out again in a run, so a stale number cannot reach a
    // newer inode. The new inode is in no folder until attach() places it.
    const std::uint64_t ino = next_ino++;
    Inode i;
    i.ino = ino;
    i.kind = kind;
    i.perm = fs_tree::perm_of(kind);
    i.mtime = i.ctime = std::chrono::system_clock::now();
    inodes.emplace(ino, std::move(i));
    return ino;
}

std::optional<std::uint64_t> Tree::child(std::uint64_t folder, std::string_view name) const {
    const auto* f = get(folder);
    if (!f) return std::nullopt;
    auto it = f->children.find(std::string(name));
    if (it == f->children.end()) return std::nullopt;
    return it->second;
}

void Tree::attach(std::uint64_t ino, std::uint64_t parent, const std::string& name) {
    // Does not take the inode out of its former folder, so a move calls detach() first, while
    // parent and name still lead to the old entry. Whatever the name pointed to in the new folder
    // is replaced there, and that inode is not told.
    if (auto* i = get(ino)) {
        i->parent = parent;
        i->name = name;
        i->synced_name.reset();
    }
    if (auto* p = get(parent)) p->children[name] = ino;
}

void Tree::detach(std::uint64_t ino) {
    auto* i = get(ino);
    if (!i || ino == root) return;
    if (auto* p = get(i->parent)) {
        auto it = p->children.find(i->name);
        // The name may by now belong to another inode that attach() put in its place; that entry
        // must stay.
        if (it != p->children.end() && it->second == ino) p->children.erase(it);
    }
    // A parent of 0 is what marks the inode as detached for gc(), links() and is_pending(). Its
    // name is kept.
    i->parent = 0;
}

void Tree::remove(std::uint64_t ino) {
    if (ino == root) return;
    detach(ino);
    auto* i = get(ino);
    if (!i) return;
    // The node is taken off the inode first, because the inode may outlive this call while it is
    // open or looked up, and must then no longer stand for the deleted item.
    const auto node = std::exchange(i->node, std::nullopt);
    i->dirty = Dirty{};
    if (node) {
        if (i->kind.is_conflict()) {
            conflicts.erase({*node, i->kind.conflict});
        } else {
            by_node.erase(*node);
            // For a file, the heads this inode had seen go along with the deletion; for folders
            // and links there are none. Dropping a conflict entry records no deletion at all.
            delete_node(*node, i->kind.is_file() ? std::optional(i->seen) : std::nullopt);
        }
    }
    gc(ino);
}

void Tree::delete_node(const NodeId& node, std::optional<std::vector<Id32>> seen) {
    deleted.push_back(Deleted{heads, std::move(seen), node});
}

void Tree::gc(std::uint64_t ino) {
    const auto* i = get(ino);
    // Frees an inode only once it is in no folder, has no lookups and no opens. Every path that
    // lowers one of these calls for another try here, and pointers to the inode must not be used
    // afterwards.
    if (!i || ino == root || i->parent != 0 || i->lookups != 0 || i->opens != 0) return;
    if (i->node) {
        auto it = by_node.find(*i->node);
        // The node may have been given to another inode meanwhile, so the entry goes only if it
        // still points here.
        if (it != by_node.end() && it->second == ino) by_node.erase(it);
        if (i->kind.is_conflict()) {
            auto c = conflicts.find({*i->node, i->kind.conflict});
            if (c != conflicts.end() && c->second == ino) conflicts.erase(c);
        }
    }
    inodes.erase(ino);
}

std::string Tree::path(std::uint64_t ino) const {
    std::vector<const std::string*> names;
    std::uint64_t cur = ino;
    // Names are gathered upwards and joined in reverse. The root gives an empty string, and a
    // detached inode gives the path from its topmost detached ancestor down. The step limit ends
    // the walk even if parents form a loop.
    for (std::size_t steps = 0; steps < WALK_LIMIT && cur != 0 && cur != root; ++steps) {
        const auto* i = get(cur);
        if (!i) break;
        names.push_back(&i->name);
        cur = i->parent;
    }
    std::string out;
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        if (!out.empty()) out += '/';
        out += **it;
    }
    return out;
}

bool Tree::is_ancestor(std::uint64_t a, std::uint64_t b) const {
    // An inode counts as its own ancestor, which lets one check refuse moving a folder into itself
    // as well as below itself.
    if (a == b) return true;
    std::uint64_t cur = b;
    for (std::size_t steps = 0; steps < WALK_LIMIT; ++steps) {
        const auto* i = get(cur);
        if (!i) return false;
        const std::uint64_t p = i->parent;
        // Compared before the stop conditions, so the root is found as an ancestor too. A chain
        // that ends detached, is broken or passes the limit gives false.
        if (p == a) return true;
        if (p == 0 || p == cur || cur == root) return false;
        cur = p;
    }
    return false;
}

bool Tree::dir_is_empty(std::uint64_t ino) const {
    const auto* i = get(ino);
    // Hidden entries also keep a folder from counting as empty, though they are not among its
    // children.
    return i && i->children.empty() && !i->hidden;
}

std::uint32_t Tree::links(std::uint64_t ino) const {
    const auto* i = get(ino);
    if (!i || (ino != root && i->parent == 0)) return 0;
    if (!i->kind.is_dir()) return 1;
    // A folder starts with 2, for its own name and its ".", and gains one for the ".." of each
    // subfolder: two subfolders and a file give 4. A detached inode has 0.
    std::uint32_t n = 2;
    for (const auto& [name, c] : i->children) {
        const auto* ci = get(c);
        if (ci && ci->kind.is_dir()) ++n;
    }
    return n;
}

void Tree::entries_changed(std::uint64_t folder) {
    auto* f = get(folder);
    if (!f) return;
    // The access time stays where the old modification time showed it.
    if (!f->atime) f->atime = f->mtime;
    f->mtime = f->ctime = std::chrono::system_clock::now();
}

void Tree::touch() {
    const Instant now = clock->now();
    // Waiters are woken only by the first change, while last_change moves with every one.
    if (!first_change) {
        first_change = now;
        if (on_pending) on_pending->notify_all();
    }
    last_change = now;
}

std::string Tree::free_name(std::uint64_t folder, const std::string& name) const {
    if (!child(folder, name)) return name;
    const auto [stem, ext] = split_name(name);
    // If "a.txt" is taken, "a (recovered).txt" is tried, then "a (recovered 2).txt" and so on. The
    // name is only found, not reserved, so it has to be attached before the tree's lock is let go.
    for (std::uint64_t n = 1;; ++n) {
        std::string candidate(stem);
        candidate += n == 1 ? std::string(" (recovered)") : " (recovered " + std::to_string(n) + ")";
        candidate += ext;
        if (!child(folder, candidate)) return candidate;
    }
}

// ---- refusals and pending work ----

bool Tree::is_refused(std::uint64_t ino) const {
    auto it = refused.find(ino);
    if (it == refused.end()) return false;
    const auto* i = get(ino);
    // The refusal holds only while the item is just as it was when refused. A further write, a
    // rename or a new mode makes the states differ, so it lapses without anyone removing the
    // entry.
    return i && it->second == i->as_written();
}

bool Tree::is_held(std::uint64_t ino) const {
    if (is_refused(ino)) return true;
    const auto* i = get(ino);
    if (!i) return false;
    std::uint64_t cur = i->parent;
    // An item under a refused new folder is held with it, since it has no place to go until the
    // folder does. The walk ends at the first ancestor that has a node, and the number of inodes
    // bounds it should parents form a loop.
    for (std::size_t steps = 0; steps < inodes.size(); ++steps) {
        const auto* a = get(cur);
        if (!a || a->node) return false;
        if (is_refused(cur)) return true;
        cur = a->parent;
    }
    return false;
}

bool Tree::is_pending(const Inode& i) const {
    // Something waits if it is placed, is not local, and either has no node yet or has changes. A
    // detached file is not pending even when dirty.
    return i.parent != 0 && !i.local && (!i.node || i.dirty.any());
}

bool Tree::has_pending() const {
    if (!deleted.empty() || !choices.empty()) return true;
    for (const auto& [ino, i] : inodes) {
        if (is_pending(i)) return true;
    }
    return false;
}

bool Tree::has_committable() const {
    if (!deleted.empty() || !choices.empty()) return true;
    for (const auto& [ino, i] : inodes) {
        // Narrower than has_pending(): foreign and held items still wait, but a commit now could
        // do nothing for them.
        if (is_pending(i) && !i.foreign && !is_held(ino)) return true;
    }
    return false;
}

std::uint64_t Tree::refused_count() const {
    std::uint64_t n = refused_extra;
    for (const auto& [ino, i] : inodes) {
        if (is_pending(i) && is_held(ino)) ++n;
    }
    return n;
}

// ---- staging files ----

std::string Tree::staged_name() {
    std::array<std::uint8_t, 8> random{};
    velkaron_crypto::random::fill_random(random);
    // Does not advance next_staged; each caller does so once it has used the name. The process
    // number and random part keep names from different runs apart.
    return std::to_string(::getpid()) + "-" + std::to_string(next_staged) + "-" + velkaron_encoding::text::hex(random);
}

IoResult<StagedPtr> Tree::new_staged() {
    // A spare is used first, which saves creating a file here. Its name was already counted when
    // spare_paths() made it.
    if (!spare_staged.empty()) {
        StagedPtr spare = std::move(spare_staged.back());
        spare_staged.pop_back();
        return spare;
    }
    auto made = Staged::create(state_dir / staged_name(), *journal_ops);
    if (made) ++next_staged;
    return made;
}

std::vector<Path> Tree::spare_paths(std::size_t count) {
    std::vector<Path> out;
    out.reserve(count);
    for (std::size_t k = 0; k < count; ++k) {
        out.push_back(state_dir / staged_name());
        ++next_staged;
    }
    return out;
}

std::vector<StagedPtr> Tree::make_spares(velkaron_platform::file_ops::FileOps& ops, std::span<const Path> paths) {
    std::vector<StagedPtr> made;
    for (const auto& p : paths) {
        // Works only on its arguments and no field of the tree. The first failure ends the batch,
        // so the result may be shorter than paths, but it matches their beginning.
        auto staged = Staged::create(p, ops);
        if (!staged) break;
        made.push_back(std::move(*staged));
    }
    // Their names on disk before any line names them: a line the kernel
    // writes back early then finds its file.
    if (!made.empty() && velkaron_platform::file_ops::flush_directory(ops, paths.front().parent_path())) {
        for (const auto& s : made) s->named_on_disk();
    }
    return made;
}

IoResult<StagedPtr> Tree::stage_from(const Path& source) {
    const Path to = state_dir / staged_name();
    // The file itself moves, without a copy. If the rename fails, the source stays where it was
    // and the counter is not advanced.
    if (auto moved = journal_ops->rename(source, to); !moved) return std::unexpected(moved.error());
    ++next_staged;
    return Staged::moved_in(to, *journal_ops);
}

// ---- writes through the view ----

void Tree::content_emptied(std::uint64_t ino) {
    auto& i = at(ino);
    // Looks at the size as it stands, so it has to be called before the size is set to 0.
    if (i.node && i.size > 0 && i.kind.is_file()) i.emptied = true;
}

void Tree::content_written(std::uint64_t ino) {
    auto& i = at(ino);
    const auto now = clock->now();
    i.wrote(now);
    i.last_write = now;
    i.dirty.content = true;
    i.dirty.mtime = true;
    // A write leaves the access time where it showed before.
    if (!i.atime) i.atime = i.mtime;
    i.mtime = std::chrono::system_clock::now();
    i.ctime = i.mtime;
    touch();
}

namespace fs_tree {

// Whether the record the write went to holds the same file as the record
// the inode has now: one moved out of the local folder into a staging file
// of its own is. Through the written record's open handle, as its path may
// be gone. With the tree's lock held, the record's own taken inside it
// (tree, then record), as for every staged file.
bool same_file(Staged& written, const Staged& now) {
    struct stat a {};
    struct stat b {};
    auto got = written.with_handle([&](int fd) { return ::fstat(fd, &a) == 0; });
    // The device and inode numbers are compared, not the paths, as a rename changes the path but
    // neither number. If either file cannot be examined, the answer is no.
    return got && *got && ::stat(now.path().c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace fs_tree

Inode* Tree::write_landed(std::uint64_t ino, const StagedPtr& staged, std::uint64_t end, bool ok) {
    Inode* i = get(ino);
    if (!i || !i->staged) return nullptr;
    // A write that went to a record since replaced by a different file must not change the size or
    // mark the new content dirty. The caller gets null.
    if (i->staged != staged && !fs_tree::same_file(*staged, *i->staged)) return nullptr;
    // The size only grows: a write ending at 50 in a file of 100 leaves 100. A failed write leaves
    // the size alone but still marks the content changed, as some of its bytes may have landed.
    if (ok) i->size = std::max<std::uint64_t>(i->size, end);
    content_written(ino);
    return i;
}

}  // namespace velkarond::fs::tree
