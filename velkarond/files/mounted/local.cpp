// The local folder: items kept on this device only, one directory per
// synced folder under the local root, loaded into the tree when a mount
// starts, decided by the ignore rules, and turned into synced items when
// those rules no longer keep them.

#include <sys/stat.h>

#include <algorithm>
#include <deque>

#include "blob/reader.hpp"
#include "blob/reference.hpp"
#include "crypto/derive.hpp"
#include "encoding/codec.hpp"
#include "encoding/text.hpp"
#include "encoding/text_unicode.hpp"
#include "encoding/unhex.hpp"
#include "space/files.hpp"
#include "velkarond/files/mounted/local.hpp"
#include "velkarond/hub/logging.hpp"

namespace velkarond::fs::local {

namespace fs_local {

spdlog::logger& log() { return logger("velkarond::fs::local"); }

std::string lossy(const std::string& bytes) {
    return velkaron_encoding::text::utf8_lossy(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

bool valid(const std::string& bytes) {
    return velkaron_encoding::codec::valid_utf8(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace fs_local

// Names the directory under the local root that holds one synced folder's local items: the node id
// in hex once there is one, else "new-" and the inode number, so inode 42 without a node gives
// "new-42". Tree::committed_dir renames from the second form to the first.
std::string key(const tree::Inode& inode) {
    if (inode.node) return velkaron_encoding::text::hex(*inode.node);
    return "new-" + std::to_string(inode.ino);
}

// lstat reads the entry itself, so a symlink reports its own time and not its target's. A failed
// call gives the default SystemTime.
tree::SystemTime mtime_of(const std::filesystem::directory_entry& entry) {
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0) return tree::SystemTime{};
    return tree::SystemTime{} + std::chrono::duration_cast<tree::SystemTime::duration>(
                                    std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

// Staged bytes win over saved content. A missing or unreadable blob comes back as empty bytes, so
// callers can't tell it from an empty file. The limit binds staged and blob reads; inline content
// is returned whole.
Bytes read_small(velkaron_blob::store::ObjectStore& store, const tree::Inode& inode) {
    const std::uint64_t limit = std::min<std::uint64_t>(inode.size, SMALL_LIMIT);
    if (inode.staged) {
        Bytes out(limit);
        std::size_t got = 0;
        // read_at may give fewer bytes than asked, so reading goes on from where it stopped: with
        // a limit of 10, a read of 6 is followed by one for the last 4. An error or a zero read
        // ends the loop, and the buffer is then cut to what arrived.
        while (got < out.size()) {
            auto n = inode.staged->read_at(std::span(out).subspan(got), got);
            if (!n || *n == 0) break;
            got += *n;
        }
        out.resize(got);
        return out;
    }
    if (!inode.content) return {};
    if (const auto* bytes = inode.content->as_inline()) return *bytes;
    const auto* blob = inode.content->as_blob();
    velkaron_blob::reader::NoFetch none;
    auto ref = velkaron_blob::reference::from_space(*blob);
    if (!ref) return {};
    velkaron_blob::reader::BlobReader reader(store, none, *ref);
    auto got = reader.read_range(0, limit);
    return got ? std::move(*got) : Bytes{};
}

}  // namespace velkarond::fs::local

namespace velkarond::fs::tree {

namespace fs_local_tree {

using local::fs_local::log;

std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

Id32 hash_of(std::string_view text) {
    return velkaron_crypto::derive::hash(
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Only a regular file counts: a directory or symlink with the ignore file's name sets no rules.
std::optional<std::uint64_t> ignore_file(const Tree& tree, std::uint64_t folder) {
    auto c = tree.child(folder, local::IGNORE_FILE);
    if (!c) return std::nullopt;
    const auto* i = tree.get(*c);
    if (!i || !i->kind.is_file()) return std::nullopt;
    return c;
}

}  // namespace fs_local_tree

bool Tree::ignored(velkaron_blob::store::ObjectStore& store, std::uint64_t folder, std::string_view name,
                   bool is_dir) {
    const TextSource now = [&](std::uint64_t f) -> std::optional<std::string> {
        auto file = fs_local_tree::ignore_file(*this, f);
        if (!file) return std::nullopt;
        return fs_local_tree::text_of(local::read_small(store, at(*file)));
    };
    return ignored_by(now, folder, name, is_dir);
}

// Walks from the folder up to the root, and the nearest ignore text with a verdict decides. The
// name gains one component per level: a.o in src/lib is tested as "a.o" in lib, "lib/a.o" in src
// and "src/lib/a.o" at the root. Anything in a local folder counts as ignored without a walk.
bool Tree::ignored_by(const TextSource& texts, std::uint64_t folder, std::string_view name, bool is_dir) {
    if (const auto* f = get(folder); f && f->local) return true;
    // The cache is held in a local variable during the walk and put back after the loop. Exits
    // from the loop must therefore be breaks: a return inside it would lose the cached matchers.
    auto cache = std::move(matchers);
    matchers.clear();
    std::string rel(name);
    std::uint64_t cur = folder;
    bool answer = false;
    for (std::size_t steps = 0;;) {
        if (auto text = texts(cur)) {
            // The text's hash is part of the key, so an edited ignore file gets a new matcher
            // without any explicit invalidation. The entry for the old text stays until the cache
            // is cleared as a whole.
            const std::pair<std::uint64_t, Id32> k{cur, fs_local_tree::hash_of(*text)};
            auto it = cache.find(k);
            if (it == cache.end()) {
                if (cache.size() > MATCHER_CACHE) cache.clear();
                it = cache.emplace(k, local::matcher(*text, path(cur))).first;
            }
            const auto verdict = it->second->match_with_parents(rel, is_dir);
            // Any verdict but None ends the walk, and only Ignore makes the answer true. A nearer
            // file can thus keep an item synced that a folder further up would ignore.
            if (verdict != local::Verdict::None) {
                answer = verdict == local::Verdict::Ignore;
                break;
            }
        }
        // The built-in rules come last, at the root, when no ignore text on the way had a verdict.
        if (cur == root) {
            answer = local::built_in().match_with_parents(rel, is_dir) == local::Verdict::Ignore;
            break;
        }
        const auto* i = get(cur);
        if (!i) break;
        rel = i->name + "/" + rel;
        cur = i->parent;
        // Bounds the walk should the parent links ever form a loop. Running out of steps, like a
        // missing inode, answers false.
        if (++steps >= WALK_LIMIT) break;
    }
    matchers = std::move(cache);
    return answer;
}

// The returned function keeps a reference to the map, so the map must outlive it.
TextSource Tree::ignored_in(const std::map<std::uint64_t, std::string>& texts) {
    return [&texts](std::uint64_t folder) -> std::optional<std::string> {
        auto it = texts.find(folder);
        if (it == texts.end()) return std::nullopt;
        return it->second;
    };
}

std::map<std::uint64_t, std::string> Tree::ignore_texts(velkaron_blob::store::ObjectStore& store) const {
    std::map<std::uint64_t, std::string> out;
    for (const auto& [ino, i] : inodes) {
        if (i.parent != 0 && ino != root && i.kind.is_file() && i.name == local::IGNORE_FILE) {
            out[i.parent] = fs_local_tree::text_of(local::read_small(store, i));
        }
    }
    return out;
}

// Compares the ignore texts of the previous call with the present ones and syncs local items that
// were ignored before and are not now. With no previous texts both sides are equal, so nothing
// moves. The result says whether a move was tried, even if it failed.
bool Tree::reevaluate(velkaron_blob::store::ObjectStore& store) {
    auto present = ignore_texts(store);
    auto previous = last_ignore_texts ? std::move(*last_ignore_texts) : present;
    last_ignore_texts.reset();
    struct Candidate {
        std::uint64_t ino;
        std::string name;
        std::uint64_t parent;
        bool is_dir;
    };
    std::vector<Candidate> candidates;
    for (const auto& [ino, i] : inodes) {
        // Only the top of each local subtree is a candidate, that is, a local item in a folder
        // that is not local. What lies below it is handled by local_to_synced. Names and parents
        // are copied out because those moves change the tree.
        if (i.parent == 0 || ino == root || !i.local) continue;
        const auto* p = get(i.parent);
        if (p && !p->local) candidates.push_back({ino, i.name, i.parent, i.kind.is_dir()});
    }
    std::ranges::sort(candidates, {}, &Candidate::ino);
    const auto before = ignored_in(previous);
    const auto after = ignored_in(present);
    bool tried = false;
    for (const auto& c : candidates) {
        // Both conditions are needed: an item that is local although the old texts did not ignore
        // it stays as it is.
        if (!ignored_by(before, c.parent, c.name, c.is_dir) || ignored_by(after, c.parent, c.name, c.is_dir)) continue;
        const std::string shown = path(c.ino);
        fs_local_tree::log().info("{} is no longer ignored; syncing it", shown);
        auto lp = local_path(c.ino);
        if (!lp) continue;
        tried = true;
        if (auto moved = local_to_synced(store, c.ino, *lp); !moved) {
            fs_local_tree::log().warn("cannot sync {}: {}", shown, moved.error().message());
        }
    }
    last_ignore_texts = std::move(present);
    return tried;
}

// A folder that is not local maps to its own directory under the local root. A local item lies in
// the directory of its nearest ancestor that is not local, under the names between them: a.o in
// local build/out of synced folder F gives <key of F>/build/out/a.o. A broken or overlong parent
// chain gives nullopt.
std::optional<Path> Tree::local_path(std::uint64_t ino) const {
    const auto* i = get(ino);
    if (!i) return std::nullopt;
    if (!i->local) return local_root / local::key(*i);
    std::vector<const std::string*> names{&i->name};
    std::uint64_t cur = i->parent;
    for (std::size_t steps = 0; steps < WALK_LIMIT; ++steps) {
        if (cur == 0) return std::nullopt;
        const auto* a = get(cur);
        if (!a) return std::nullopt;
        if (!a->local) {
            Path out = local_root / local::key(*a);
            for (auto it = names.rbegin(); it != names.rend(); ++it) out /= **it;
            return out;
        }
        names.push_back(&a->name);
        cur = a->parent;
    }
    return std::nullopt;
}

// Creates the directories above the item's path but not the item, so that a rename to the returned
// path has somewhere to land.
IoResult<Path> Tree::local_place(std::uint64_t ino) const {
    auto p = local_path(ino);
    if (!p) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    std::error_code ec;
    std::filesystem::create_directories(p->parent_path(), ec);
    if (ec) return std::unexpected(ec);
    return *p;
}

// Unlike local_path, this needs no inode for the child, only for the folder that holds it.
std::optional<Path> Tree::local_child_path(std::uint64_t folder, std::string_view name) const {
    const auto* f = get(folder);
    if (!f) return std::nullopt;
    if (f->local) {
        auto p = local_path(folder);
        if (!p) return std::nullopt;
        return *p / std::string(name);
    }
    return local_root / local::key(*f) / std::string(name);
}

// Staged handles of local files carry a path, which goes stale when a folder above them moves or
// changes its key. This visits the whole subtree and swaps each handle whose path differs from
// local_path. The visit count is capped by the number of inodes, so a loop in the children can't
// run forever.
void Tree::repath_local(std::uint64_t ino) {
    std::vector<std::uint64_t> stack{ino};
    for (std::size_t visited = 0; !stack.empty() && visited <= inodes.size(); ++visited) {
        const std::uint64_t cur = stack.back();
        stack.pop_back();
        auto* i = get(cur);
        if (!i) continue;
        for (const auto& [name, c] : i->children) stack.push_back(c);
        if (!i->local || !i->kind.is_file() || !i->staged) continue;
        auto lp = local_path(cur);
        if (lp && i->staged->path() != *lp) i->staged = i->staged->moved(*lp);
    }
}

// Moves a folder's local items from its "new-" directory to the one named by its node id.
// repath_local works out paths through local::key, so the inode must already carry its node when
// this is called. No "new-" directory means there are no local items to move.
void Tree::committed_dir(std::uint64_t ino, const NodeId& node) {
    const Path from = local_root / ("new-" + std::to_string(ino));
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(from, ec))) return;
    std::filesystem::rename(from, local_root / velkaron_encoding::text::hex(node), ec);
    if (ec) fs_local_tree::log().warn("cannot move local items of {}: {}", path(ino), ec.message());
    repath_local(ino);
}

// Turns a local item and what lies below it into synced items: collect the subtree, convert each
// item, remove the emptied directories, then write the journal. The start item is converted
// without asking the rules; items below it that are still ignored stay local and move to their new
// place.
IoResult<void> Tree::local_to_synced(velkaron_blob::store::ObjectStore& store, std::uint64_t start,
                                     const Path& start_path, StagedPtr start_staged,
                                     const std::optional<std::string>& over) {
    std::vector<std::pair<std::uint64_t, Path>> visit{{start, start_path}};
    // The list grows while it is walked, hence the index and the copied base path, as emplace_back
    // may move the elements. Parents land before their children, which the conversion below
    // depends on.
    for (std::size_t k = 0; k < visit.size() && visit.size() <= inodes.size(); ++k) {
        const auto* i = get(visit[k].first);
        if (!i) continue;
        const Path base = visit[k].second;
        for (const auto& [name, c] : i->children) {
            const auto* ci = get(c);
            if (ci && ci->local && ci->parent == visit[k].first) visit.emplace_back(c, base / name);
        }
    }
    std::vector<Path> dirs;
    std::vector<std::uint64_t> synced;
    const auto one = [&](std::uint64_t ino, const Path& p) -> IoResult<void> {
        auto& i = at(ino);
        if (ino != start) {
            const auto* parent = get(i.parent);
            // A parent that is still local was kept by the rules and moved on disk together with
            // its contents, so nothing is left to do here.
            if (parent && parent->local) return {};
            if (ignored(store, i.parent, i.name, i.kind.is_dir())) {
                // The parent is synced by now, so local_place yields the parent's own directory.
                // If build is inode 7 without a node and holds an ignored x.log, the file goes
                // from <key of build's parent>/build/x.log to new-7/x.log.
                auto place = local_place(ino);
                if (!place) return std::unexpected(place.error());
                std::error_code ec;
                if (*place != p) std::filesystem::rename(p, *place, ec);
                if (ec) return std::unexpected(ec);
                repath_local(ino);
                return {};
            }
        }
        switch (i.kind.tag) {
            case Kind::Tag::File: {
                auto staged = ino == start && start_staged ? IoResult<StagedPtr>(start_staged) : stage_from(p);
                if (!staged) return std::unexpected(staged.error());
                at(ino).staged = std::move(*staged);
                break;
            }
            case Kind::Tag::Symlink: {
                std::error_code ec;
                std::filesystem::remove(p, ec);
                if (ec) return std::unexpected(ec);
                break;
            }
            case Kind::Tag::Conflict:
                break;
            case Kind::Tag::Dir:
                // Only noted here, since the directory still holds children that come later in the
                // list.
                dirs.push_back(p);
                break;
        }
        auto& now = at(ino);
        // Set only after the disk step has succeeded, so a failed item stays local. Children
        // visited later read this flag to learn whether their parent was converted.
        now.local = false;
        now.dirty = Dirty::all();
        synced.push_back(ino);
        return {};
    };
    std::optional<std::error_code> failed;
    for (const auto& [ino, p] : visit) {
        if (auto moved = one(ino, p); !moved) {
            failed = moved.error();
            break;
        }
    }
    if (!failed) {
        // Deepest paths first: a/b/c must go before a/b, because remove deletes a directory only
        // when it is empty.
        std::ranges::stable_sort(dirs, std::greater<>{},
                                 [](const Path& p) { return std::distance(p.begin(), p.end()); });
        for (const auto& d : dirs) {
            std::error_code ec;
            std::filesystem::remove(d, ec);
            if (ec) fs_local_tree::log().error("cannot remove {}: {}", d.string(), ec.message());
        }
        prune(start_path);
    }
    touch();
    // Synced now, those before a failure too: noted as a new item would
    // be, each folder first, so that a killed daemon finds them where they
    // went, and on disk before the answer: their files are in staging, the
    // only place they are. A line that fails is written again by the
    // journal's rewrite.
    const bool placed = !synced.empty() && synced.front() == start;
    // The start item is visited first, so it is at the front if it was converted at all. If it was
    // not, no item entry will carry this line and it is written by itself.
    if (over && !placed) (void)journal_write(*over, false);
    for (const std::uint64_t ino : synced) {
        (void)journal_item(ino, ino == start ? over : std::nullopt);
        (void)journal_flushed(ino, false);
    }
    auto noted = journal_sync();
    if (failed) return std::unexpected(*failed);
    return noted;
}

// Removes a synced folder's directory under the local root once its last item is gone. It acts
// only for a path of the form <local root>/<key>/<name>; deeper paths return at once.
void Tree::prune(const Path& p) const {
    if (p.parent_path().parent_path() != local_root) return;
    std::error_code ec;
    if (std::filesystem::is_empty(p.parent_path(), ec) && !ec) std::filesystem::remove(p.parent_path(), ec);
}

void Tree::load_local(const velkaron_space::space::Space* files_space) {
    std::error_code ec;
    std::filesystem::directory_iterator it(local_root, ec);
    if (ec) return;
    std::vector<std::filesystem::directory_entry> entries;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        entries.push_back(*it);
    }
    const auto mapped = [&](const std::filesystem::directory_entry& e) {
        const auto id = velkaron_encoding::text::unhex<16>(e.path().filename().string());
        return id && by_node.contains(*id);
    };
    // Directories whose folder is in the tree load first, so the local folders they hold are
    // already there when the path of a deleted folder is rebuilt below.
    std::ranges::stable_partition(entries, mapped);
    for (const auto& e : entries) {
        const std::string name = local::fs_local::lossy(e.path().filename().string());
        if (name.starts_with("new-")) {
            fs_local_tree::log().warn("{} holds local items of a folder that was never saved; they are not shown",
                                      e.path().string());
            continue;
        }
        const auto node = velkaron_encoding::text::unhex<16>(name);
        if (!node) continue;
        if (auto found = by_node.find(*node); found != by_node.end()) {
            if (const auto* f = get(found->second); f && f->kind.is_dir()) {
                load_entry(e.path(), found->second);
                continue;
            }
        }
        bool placed = false;
        // What its removed local items left: nothing to keep, and no
        // folder to bring back for it.
        if (!by_node.contains(*node) && std::filesystem::is_empty(e.path(), ec) && !ec) {
            std::filesystem::remove(e.path(), ec);
            continue;
        }
        ec.clear();
        if (files_space && !by_node.contains(*node)) {
            const auto& state = files_space->state();
            const auto folder_kind = velkaron_space::files::Kinds::of_space(files_space->kind()).folder;
            const auto* n = state.node(*node);
            if (!n) continue;
            if (n->kind.is(folder_kind)) {
                std::vector<std::string> chain;
                std::optional<std::uint64_t> anchor;
                NodeId cur = *node;
                // Climbs from the deleted folder to the nearest ancestor still in the tree,
                // collecting names. For c in b in a, with only a left, the chain is c, b; read
                // backwards it makes a/b and then a/b/c.
                for (std::size_t steps = 0; steps < WALK_LIMIT; ++steps) {
                    if (auto m = by_node.find(cur); m != by_node.end()) {
                        anchor = m->second;
                        break;
                    }
                    const auto* a = state.node(cur);
                    if (!a) break;
                    chain.push_back(a->name);
                    cur = a->parent;
                }
                if (!anchor) continue;
                std::uint64_t folder = *anchor;
                for (auto c = chain.rbegin(); c != chain.rend(); ++c) {
                    auto existing = child(folder, *c);
                    if (existing) {
                        const auto* x = get(*existing);
                        // An existing local folder is reused, so two deleted folders b/c and b/d
                        // share one b.
                        if (x && x->local && x->kind.is_dir()) {
                            folder = *existing;
                            continue;
                        }
                    }
                    const std::uint64_t made = alloc(Kind::dir());
                    at(made).local = true;
                    attach(made, folder, *c);
                    folder = made;
                }
                fs_local_tree::log().info(
                    "{} was deleted on another device while this one was off; keeping it on this device for what it "
                    "holds that is not synced",
                    path(folder));
                load_entry(e.path(), folder);
                placed = true;
            }
        }
        if (!placed) fs_local_tree::log().warn("local items under {} are not under a folder; not shown", name);
    }
    rebuild_children();
}

// For a folder that is not local the directory is already in its right place. A folder brought
// back as local belongs under its nearest synced ancestor, so the directory is renamed there
// before loading; if that fails, its items are not loaded.
void Tree::load_entry(const Path& entry, std::uint64_t folder) {
    if (!at(folder).local) {
        load_dir(entry, folder);
        return;
    }
    auto lp = local_path(folder);
    if (!lp) return;
    std::error_code ec;
    std::filesystem::create_directories(lp->parent_path(), ec);
    std::filesystem::rename(entry, *lp, ec);
    if (ec) {
        fs_local_tree::log().warn("cannot keep local items of a deleted folder: {}", ec.message());
        return;
    }
    load_dir(*lp, folder);
}

void Tree::load_dir(const Path& dir, std::uint64_t folder) {
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) return;
    std::vector<std::filesystem::directory_entry> entries;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        entries.push_back(*it);
    }
    for (const auto& e : entries) {
        const std::string name = e.path().filename().string();
        // Names that are not valid UTF-8 are passed over and stay on disk.
        if (!local::fs_local::valid(name)) continue;
        struct stat st {};
        if (::lstat(e.path().c_str(), &st) != 0) continue;
        const Kind kind = S_ISLNK(st.st_mode) ? Kind::symlink() : S_ISDIR(st.st_mode) ? Kind::dir() : Kind::file();
        if (kind.is_dir()) {
            // A local folder already in the tree, such as one load_local has just made, is filled
            // and not added twice.
            if (auto existing = child(folder, name)) {
                const auto* x = get(*existing);
                if (x && x->local && x->kind.is_dir()) {
                    load_dir(e.path(), *existing);
                    continue;
                }
            }
        }
        const std::uint64_t made = alloc(kind);
        auto& i = at(made);
        i.local = true;
        // Only the owner's write bit counts: 0755 becomes 0644 and 0555 becomes 0444.
        i.perm = (st.st_mode & S_IWUSR) ? 0644 : 0444;
        i.mtime = i.ctime = local::mtime_of(e);
        if (kind.is_file()) {
            i.size = static_cast<std::uint64_t>(st.st_size);
            i.staged = Staged::local(e.path());
        } else if (kind.tag == Kind::Tag::Symlink) {
            std::error_code lec;
            const auto target = std::filesystem::read_symlink(e.path(), lec);
            // An unreadable link gets an empty target. The size is that of the converted text,
            // which can differ from the length on disk when the target is not valid UTF-8.
            i.target = lec ? std::string() : local::fs_local::lossy(target.string());
            i.size = i.target.size();
        }
        // Frees the name in the folder's children before attach puts the item found on disk there.
        if (auto* f = get(folder)) f->children.erase(name);
        attach(made, folder, name);
        if (kind.is_dir()) load_dir(e.path(), made);
    }
}

}  // namespace velkarond::fs::tree
