// Committed state into the tree: a snapshot lists the files space folder by
// folder, and apply folds it in, keeping what this device changed, keeping
// on this device what was deleted elsewhere while it held unsynced work,
// and settling name clashes so that names chosen here keep their place.

#include <algorithm>
#include <tuple>
#include <unordered_set>

#include "encoding/text.hpp"
#include "space/account.hpp"
#include "space/files.hpp"
#include "velkarond/files/mounted/local.hpp"
#include "velkarond/hub/logging.hpp"

namespace velkarond::fs::tree {

namespace fs_apply {

namespace sfiles = velkaron_space::files;

spdlog::logger& log() { return logger("velkarond::fs::tree"); }

struct InoSet {
    std::unordered_set<std::uint64_t> set;
    bool has(std::uint64_t ino) const { return set.contains(ino); }
};

// The number and its parents into the set, up to the root, a number
// already there, a detached parent or 10000 numbers.
void mark_up(const Tree& tree, std::uint64_t start, std::unordered_set<std::uint64_t>& set) {
    std::uint64_t cur = start;
    for (std::size_t n = 0; n < Tree::WALK_LIMIT && cur != 0; ++n) {
        if (!set.insert(cur).second) return;
        if (cur == tree.root) return;
        const auto* i = tree.get(cur);
        if (!i) return;
        cur = i->parent;
    }
}

// Permission bits for a file: a conflict copy is read-only whatever mode its node carries, another
// file keeps the low twelve bits, so 0100755 becomes 0755, and one with no recorded mode gets
// 0644.
std::uint16_t mode_of(const SnapEntry& e) {
    if (e.kind == sfiles::code::FILE && e.conflict) return 0444;
    return e.mode ? static_cast<std::uint16_t>(*e.mode & 07777) : 0644;
}

}  // namespace fs_apply

// Walks the space from the root with a stack of folders still to list. A folder's own entry is
// added while its parent is listed, before the folder is popped, so each parent comes ahead of
// what it holds; apply relies on this to find the parent's inode. The root itself gets no entry.
Snapshot Snapshot::take_as(const velkaron_space::space::Space& space, std::uint64_t mark,
                           const std::map<Id32, std::string>& device_names, const std::optional<Id32>& identity) {
    namespace sfiles = fs_apply::sfiles;
    const auto view = sfiles::Files::with_device_names(space, [&device_names](const Id32& key) {
        auto it = device_names.find(key);
        if (it != device_names.end() && !it->second.empty()) return it->second;
        return velkaron_space::account::short_key(key);
    });
    const auto& state = space.state();
    Snapshot out;
    std::vector<NodeId> stack{velkaron_space::state::ROOT};
    std::unordered_map<NodeId, std::size_t, NodeHash> position;
    while (!stack.empty()) {
        const NodeId folder = stack.back();
        stack.pop_back();
        const auto listing = view.list(folder);
        // A folder is marked hidden when the space has a live child that the listing leaves out;
        // one is enough. The root has no position and is skipped.
        if (auto at = position.find(folder); at != position.end()) {
            std::unordered_set<NodeId, NodeHash> listed;
            for (const auto& e : listing) listed.insert(e.id);
            for (const auto* c : state.children(folder)) {
                if (!c->deleted && !listed.contains(c->id)) {
                    out.entries[at->second].hidden = true;
                    break;
                }
            }
        }
        for (const auto& item : listing) {
            SnapEntry e;
            e.parent_node = folder;
            e.node = item.id;
            e.shown = item.name;
            e.name = item.node_name;
            e.kind = item.kind;
            e.conflict = item.conflict;
            if (identity) {
                const auto owner = state.owner_of(item.id);
                e.foreign = owner && *owner != *identity;
            }
            if (item.kind == sfiles::code::FILE) {
                const auto versions = view.content(item.id);
                const sfiles::Version* chosen = nullptr;
                // A conflict entry stands for one version and takes that version's content and
                // time; a plain file takes the last version listed and the node's own time. If no
                // version matches, the content stays unset.
                if (item.conflict) {
                    for (const auto& v : versions) {
                        if (v.entry == *item.conflict) chosen = &v;
                    }
                } else if (!versions.empty()) {
                    chosen = &versions.back();
                }
                if (chosen) e.content = chosen->content;
                for (const auto& v : versions) e.versions.push_back(v.entry);
                const auto st = view.stat(item.id);
                if (st) e.mode = st->mode;
                if (item.conflict) {
                    if (chosen) e.mtime = chosen->time;
                } else if (st) {
                    e.mtime = st->mtime;
                }
            } else if (item.kind == sfiles::code::LINK) {
                if (const auto st = view.stat(item.id)) e.target = st->target;
            } else if (item.kind == sfiles::code::FOLDER) {
                stack.push_back(item.id);
                // The index this entry gets at the push_back below, kept as a number because
                // growing the vector may move the entries.
                position[item.id] = out.entries.size();
            } else {
                continue;
            }
            out.entries.push_back(std::move(e));
        }
    }
    out.heads = space.heads();
    out.mark = mark;
    return out;
}

// Folds the snapshot in by phases whose order matters: phase 1 notes which inodes are listed,
// phase 2 marks unsynced work while the old places still stand, phase 3 drops or keeps the
// unlisted, and only then do names and parents move. The result lists the directory entries and
// inodes that changed, for the kernel's cache.
std::vector<Inval> Tree::apply(const Snapshot& snapshot) {
    namespace sfiles = fs_apply::sfiles;
    std::vector<Inval> invals_out;
    std::unordered_set<NodeId, NodeHash> local_deletions;
    // A node deleted here may still be listed by the space until that deletion is committed;
    // skipping it keeps it from coming back.
    for (const auto& d : deleted) local_deletions.insert(d.node);
    std::unordered_set<std::uint64_t> seen_set{root};
    struct Move {
        std::uint64_t ino;
        std::uint64_t parent;
        std::string name;
    };
    std::vector<Move> moves;
    const auto now = std::chrono::system_clock::now();
    // Where each item was listed, so that the folders whose entries another
    // device changed show it in their times, as for a change made here.
    std::unordered_map<std::uint64_t, std::pair<std::uint64_t, std::string>> listed_before;
    for (const auto& [ino, i] : inodes) {
        if (ino != root && i.parent != 0) listed_before.emplace(ino, std::pair{i.parent, i.name});
    }

    // Phase 1: bind, create and update what the snapshot lists.
    for (const auto& e : snapshot.entries) {
        if (e.node == velkaron_space::state::ROOT || local_deletions.contains(e.node)) continue;
        auto parent_at = by_node.find(e.parent_node);
        if (parent_at == by_node.end() || !get(parent_at->second)) continue;
        const std::uint64_t parent = parent_at->second;
        Kind kind;
        if (e.kind == sfiles::code::FOLDER) {
            kind = Kind::dir();
        } else if (e.kind == sfiles::code::LINK) {
            kind = Kind::symlink();
        } else if (e.kind == sfiles::code::FILE) {
            kind = e.conflict ? Kind::conflict_of(*e.conflict) : Kind::file();
        } else {
            continue;
        }
        std::optional<std::uint64_t> found;
        // Conflict copies share the node of the file they belong to, so they are found by node and
        // conflict entry together; by_node holds the node's other inode.
        if (kind.is_conflict()) {
            if (auto c = conflicts.find({e.node, kind.conflict}); c != conflicts.end()) found = c->second;
        } else if (auto b = by_node.find(e.node); b != by_node.end()) {
            found = b->second;
        }
        std::uint64_t ino = 0;
        // An inode is reused only if its kind is unchanged. Otherwise the node gets a new number,
        // the old inode stays out of seen_set and phase 3 decides what becomes of it.
        if (found && *found != root && get(*found) && get(*found)->kind == kind) {
            ino = *found;
        } else {
            ino = alloc(kind);
            at(ino).node = e.node;
            if (kind.is_conflict()) {
                conflicts[{e.node, kind.conflict}] = ino;
            } else {
                by_node[e.node] = ino;
            }
        }
        seen_set.insert(ino);
        auto& i = at(ino);
        i.synced_name = e.name;
        if (i.foreign != e.foreign) {
            i.foreign = e.foreign;
            invals_out.push_back(Inval{Inval::Inode{ino}});
        }
        i.hidden = e.hidden;
        // Moves wait for phase 4 so that phases 2 and 3 still see the old parents. An item moved
        // or renamed here and not yet committed is left out: its place here wins.
        if (!i.dirty.pos) moves.push_back(Move{ino, parent, e.shown});
        if (kind.tag == Kind::Tag::Symlink) {
            const std::string target = e.target.value_or(std::string());
            if (target != i.target) {
                i.target = target;
                i.size = target.size();
                invals_out.push_back(Inval{Inval::Inode{ino}});
            }
        }
        if (kind.is_file() || kind.is_conflict()) {
            // With unsynced content here neither content nor seen changes: seen must go on naming
            // the versions the local edit knew, so that a version arriving now counts as unseen.
            if (!i.dirty.content) {
                i.seen = kind.is_conflict() ? std::vector<Id32>{kind.conflict} : e.versions;
                if (i.content != e.content) {
                    i.content = e.content;
                    i.size = e.content ? e.content->size() : 0;
                    i.staged.reset();
                    i.ctime = now;
                    invals_out.push_back(Inval{Inval::Inode{ino}});
                }
            }
            if (!i.dirty.mode) {
                const std::uint16_t mode = fs_apply::mode_of(e);
                if (mode != i.perm) {
                    i.perm = mode;
                    invals_out.push_back(Inval{Inval::Inode{ino}});
                }
            }
            // The space holds milliseconds: a time written here keeps its
            // finer digits while it agrees, so that saving a file does not
            // change its time under the programs that read it, nor drop its
            // pages from the kernel's cache.
            if (!i.dirty.mtime && e.mtime && time_to_ms(i.mtime) != *e.mtime) {
                i.mtime = SystemTime{} + std::chrono::milliseconds(*e.mtime);
                invals_out.push_back(Inval{Inval::Inode{ino}});
            }
        }
    }

    // Phase 2: folders that hold unsynced work, or only local items.
    std::unordered_set<std::uint64_t> unsynced;
    std::unordered_set<std::uint64_t> held_local;
    for (const auto& [ino, i] : inodes) {
        if (i.parent == 0) continue;
        // An item new here or with changed content marks itself and its parents. One only moved or
        // renamed marks from its folder up: the folder must survive to hold it, but a deletion of
        // the item elsewhere still wins unless something inside it is marked. A change of mode or
        // time alone marks nothing.
        std::uint64_t start = 0;
        if (!i.node || i.dirty.content) {
            start = ino;
        } else if (i.dirty.pos) {
            start = i.parent;
        } else {
            continue;
        }
        fs_apply::mark_up(*this, start, i.local ? held_local : unsynced);
    }

    // Phase 3: what was deleted elsewhere.
    std::vector<std::uint64_t> gone;
    for (const auto& [ino, i] : inodes) {
        if (i.node && i.parent != 0 && !seen_set.contains(ino)) gone.push_back(ino);
    }
    std::ranges::sort(gone);
    for (const std::uint64_t ino : gone) {
        auto& i = at(ino);
        // Unsynced work wins over local items: a folder holding both is kept as changed. A
        // conflict copy is never kept.
        const bool keep_changed = unsynced.contains(ino) && !i.kind.is_conflict();
        const bool keep_local = !unsynced.contains(ino) && i.kind.is_dir() && held_local.contains(ino);
        const NodeId old = *std::exchange(i.node, std::nullopt);
        if (i.kind.is_conflict()) {
            conflicts.erase({old, i.kind.conflict});
        } else if (auto b = by_node.find(old); b != by_node.end() && b->second == ino) {
            by_node.erase(b);
        }
        // A folder's local items live under its node's hex name while it has a node. That node is
        // now gone, so a changed folder with inode 57 has them moved to new-57.
        const Path old_dir = local_root / velkaron_encoding::text::hex(old);
        std::error_code ec;
        const bool has_old_dir = std::filesystem::exists(std::filesystem::symlink_status(old_dir, ec));
        if (keep_changed) {
            fs_apply::log().info("{} was deleted on another device while it had changes here; keeping it", i.name);
            // With no node and all parts dirty it now stands as an item made here, to be committed
            // anew.
            i.dirty = Dirty::all();
            // Its lines and those of what it holds name the node that went.
            journal_redo = true;
            if (has_old_dir) {
                std::filesystem::rename(old_dir, local_root / ("new-" + std::to_string(ino)), ec);
                if (ec) fs_apply::log().warn("cannot move local items of {}: {}", path(ino), ec.message());
            }
            repath_local(ino);
        } else if (keep_local) {
            fs_apply::log().info(
                "{} was deleted on another device; keeping it on this device for what it holds that is not synced",
                i.name);
            i.local = true;
            i.dirty = Dirty{};
            if (auto place = local_path(ino)) {
                std::filesystem::create_directories(place->parent_path(), ec);
                if (!ec) {
                    if (has_old_dir) {
                        std::filesystem::rename(old_dir, *place, ec);
                    } else {
                        std::filesystem::create_directories(*place, ec);
                    }
                }
                if (ec) fs_apply::log().warn("cannot keep {} on this device: {}", path(ino), ec.message());
            }
            repath_local(ino);
        } else {
            invals_out.push_back(Inval{Inval::Entry{i.parent, i.name}});
            invals_out.push_back(Inval{Inval::Inode{ino}});
            i.parent = 0;
            i.dirty = Dirty{};
        }
    }

    // Phase 4: places and names from the space, where none was chosen here.
    for (auto& m : moves) {
        auto& i = at(m.ino);
        if (i.parent == m.parent && i.name == m.name) continue;
        // An inode with no parent had no name to drop; for the others the old place must be
        // recorded before it is overwritten.
        if (i.parent != 0) invals_out.push_back(Inval{Inval::Entry{i.parent, i.name}});
        i.parent = m.parent;
        i.name = std::move(m.name);
    }

    // Phase 5. A name the rebuild changes (a clash settled anew) is
    // dropped from the kernel's cache like a move.
    std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string>> shown;
    // Names are copied after the moves and before the rebuild, which may add a number to them.
    shown.reserve(inodes.size());
    for (const auto& [ino, i] : inodes) {
        if (ino != root && i.parent != 0) shown.emplace_back(ino, i.parent, i.name);
    }
    rebuild_children();
    for (const auto& [ino, parent, name] : shown) {
        const Inode& i = at(ino);
        if (i.parent != parent || i.name != name) invals_out.push_back(Inval{Inval::Entry{parent, name}});
    }
    std::unordered_set<std::uint64_t> changed_folders;
    for (const auto& [ino, i] : inodes) {
        if (ino == root || i.parent == 0) continue;
        const auto was = listed_before.find(ino);
        if (was != listed_before.end() && was->second.first == i.parent && was->second.second == i.name) continue;
        // A move touches two folders, the one left and the one entered; a rename names the same
        // folder twice and the set keeps it once. An item not listed before touches just its new
        // folder.
        changed_folders.insert(i.parent);
        if (was != listed_before.end()) changed_folders.insert(was->second.first);
    }
    for (const auto& [ino, was] : listed_before) {
        const Inode* i = get(ino);
        if (!i || i->parent == 0) changed_folders.insert(was.first);
    }
    for (const std::uint64_t folder : changed_folders) {
        entries_changed(folder);
        invals_out.push_back(Inval{Inval::Inode{folder}});
    }
    std::vector<std::uint64_t> all;
    all.reserve(inodes.size());
    // The numbers are copied first so that gc can drop inodes without upsetting a walk over the
    // map.
    for (const auto& [ino, i] : inodes) all.push_back(ino);
    for (const std::uint64_t ino : all) gc(ino);
    applied = snapshot.mark;
    heads = snapshot.heads;
    return invals_out;
}

// Rebuilds the folders' children from the inodes' parent and name, placing items in order of
// precedence: the first to claim a name in a folder keeps it, later ones get a number, written
// back to their inode. Items new, moved or renamed here go first, so a name chosen here does not
// give way to one that arrives.
void Tree::rebuild_children() {
    for (auto& [ino, i] : inodes) i.children.clear();
    struct Item {
        // A view into the inode's name, good only until placing rewrites that name; the sort is
        // its last reader.
        std::string_view name;
        std::uint64_t ino;
        std::uint64_t parent;
        const std::optional<NodeId>* node;
        bool here;
    };
    std::vector<Item> items;
    items.reserve(inodes.size());
    for (const auto& [ino, i] : inodes) {
        if (ino == root || i.parent == 0) continue;
        items.push_back(Item{i.name, ino, i.parent, &i.node, !i.node || i.dirty.pos});
    }
    // Items placed here go by inode number; the rest by name, then node, then number, so the
    // outcome does not hang on the map's order. Conflict copies of one node with equal names come
    // down to the number.
    std::ranges::stable_sort(items, [](const Item& a, const Item& b) {
        if (a.here != b.here) return a.here;
        if (a.here) return a.ino < b.ino;
        if (a.name != b.name) return a.name < b.name;
        if (*a.node != *b.node) return !a.node->has_value() || (b.node->has_value() && **a.node < **b.node);
        return a.ino < b.ino;
    });
    for (const auto& item : items) {
        auto& i = at(item.ino);
        auto* p = get(item.parent);
        if (!p) {
            i.parent = 0;
            continue;
        }
        std::string candidate = i.name;
        if (p->children.contains(candidate)) {
            const auto [stem, ext] = split_name(i.name);
            // Numbers start at 2 and skip those taken. With `a (2).txt` and two `a.txt`, all
            // placed by the space, a blank sorts before a dot, so `a (2).txt` goes in first, one
            // `a.txt` keeps its name and the other, split as `a` and `.txt`, becomes `a (3).txt`.
            for (std::uint64_t n = 2; p->children.contains(candidate); ++n) {
                candidate = std::string(stem) + " (" + std::to_string(n) + ")" + std::string(ext);
            }
        }
        p->children.emplace(candidate, item.ino);
        i.name = std::move(candidate);
    }
}

}  // namespace velkarond::fs::tree
