// Arbitrary snapshots folded into a mounted view's tree, with local
// changes between them: nothing aborts, and the tree's maps stay
// consistent (every mapped node names an inode that holds it, every listed
// child is that folder's under that name).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "velkarond/files/mounted/tree.hpp"

namespace {

namespace fs_apply_fuzz {

namespace vtree = velkarond::fs::tree;

// Plays the input as a script of up to four rounds on a single tree. Each round applies a
// snapshot, checks the maps, makes local changes, rebuilds the child maps and checks again, so
// later snapshots meet a tree that is already partly dirty, detached or removed. Every choice
// comes from one shared reader that gives zeros once the input is spent, so a round cut short
// still finishes.
class Reader {
  public:
    Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool done() const { return at_ >= size_; }
    std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// There are only nine possible ids, so entries often share a node or name each other as parent. A
// multiple of nine gives the all-zero id: 9 gives zero, 10 gives a first byte of 1.
vtree::NodeId node(std::uint8_t n) {
    vtree::NodeId id{};
    if (n % 9 != 0) id[0] = static_cast<std::uint8_t>(n % 9);
    return id;
}

vtree::Id32 version(std::uint8_t n) {
    vtree::Id32 id{};
    // Adding 1 keeps the first byte within 1 to 5, so a version is never all zero: 4 gives 5, and
    // 5 gives 1.
    id[0] = static_cast<std::uint8_t>(n % 5 + 1);
    return id;
}

// The lookup below takes its index modulo 8, so this list must keep at least eight names.
const char* const NAMES[] = {"a", "a.txt", "b", ".x", "a (2).txt", "c.tar.gz", "", "d"};

std::string name(std::uint8_t n) { return NAMES[n % 8]; }

vtree::Snapshot snapshot(Reader& in) {
    vtree::Snapshot s;
    const std::size_t count = in.byte() % 24;
    for (std::size_t k = 0; k < count && !in.done(); ++k) {
        vtree::SnapEntry e;
        // A flag that is not set reads no byte for its field, so the length of an entry in the
        // script varies. Reordering these reads changes what saved inputs mean.
        const std::uint8_t flags = in.byte();
        e.parent_node = node(in.byte());
        e.node = node(in.byte());
        e.shown = name(in.byte());
        e.name = name(in.byte());
        e.kind = in.byte() % 4;
        if (flags & 1) e.conflict = version(in.byte());
        if (flags & 2) e.content = vtree::Content::inline_bytes(vtree::Bytes(in.byte() % 4, 'z'));
        // Calls in a braced list run left to right, so the first byte read is the first version.
        if (flags & 4) e.versions = {version(in.byte()), version(in.byte())};
        if (flags & 8) e.mode = in.byte() * 97u;
        // This reaches 255 * 97 = 24735, which is past the permission bits (4095), so modes with
        // higher bits set occur too.
        if (flags & 16) e.mtime = in.byte() * 1000u;
        if (flags & 32) e.target = name(in.byte());
        e.foreign = flags & 64;
        e.hidden = flags & 128;
        s.entries.push_back(std::move(e));
    }
    s.heads = {version(in.byte())};
    s.mark = in.byte();
    return s;
}

// What the mount's callbacks might have done between two applies.
void local_changes(vtree::Tree& tree, Reader& in) {
    // The numbers are copied first because the changes add and remove inodes, which would disturb
    // a loop over the map itself.
    std::vector<std::uint64_t> inos;
    for (const auto& [ino, i] : tree.inodes) inos.push_back(ino);
    const std::size_t count = in.byte() % 6;
    for (std::size_t k = 0; k < count && !in.done() && !inos.empty(); ++k) {
        const std::uint64_t ino = inos[in.byte() % inos.size()];
        auto* found = tree.get(ino);
        if (!found) continue;  // removed by an earlier change
        auto& i = *found;
        switch (in.byte() % 7) {
            case 0:
                i.dirty.pos = true;
                break;
            case 1:
                i.dirty.content = true;
                break;
            case 2:
                i.local = !i.local;
                break;
            case 3:
                // The reference i may dangle after this call, so nothing below the switch may use
                // it.
                tree.remove(ino);
                break;
            case 4: {
                const auto made = tree.alloc(in.byte() % 2 ? vtree::Kind::dir() : vtree::Kind::file());
                // The parent is drawn without a lookup, so it may be a file or an inode removed
                // earlier in this pass.
                tree.attach(made, inos[in.byte() % inos.size()], name(in.byte()));
                break;
            }
            case 5:
                i.lookups = in.byte() % 2;
                break;
            default:
                tree.detach(ino);
                break;
        }
    }
}

void check(const vtree::Tree& tree) {
    const auto* root = tree.get(tree.root);
    // The root is its own parent and must still exist even when a local change picked it for
    // removal.
    if (!root || root->parent != tree.root) std::abort();
    for (const auto& [n, ino] : tree.by_node) {
        const auto* i = tree.get(ino);
        if (!i || i->node != n) std::abort();
    }
    for (const auto& [key, ino] : tree.conflicts) {
        const auto* i = tree.get(ino);
        if (!i || !i->kind.is_conflict() || i->node != key.first || i->kind.conflict != key.second) std::abort();
    }
    // This runs from folder to child only: an inode that no folder lists, such as a detached one,
    // passes.
    for (const auto& [ino, i] : tree.inodes) {
        for (const auto& [name, c] : i.children) {
            const auto* ci = tree.get(c);
            if (!ci || ci->parent != ino || ci->name != name) std::abort();
        }
    }
}

}  // namespace fs_apply_fuzz

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace fs_apply_fuzz;
    Reader in(data, size);
    // A local root that cannot be made: kept items only log.
    vtree::Tree tree("/dev/null/velkaron-state", "/dev/null/velkaron-local");
    for (int round = 0; round < 4 && !in.done(); ++round) {
        const auto s = snapshot(in);
        (void)tree.apply(s);
        check(tree);
        local_changes(tree, in);
        tree.rebuild_children();
        check(tree);
    }
    return 0;
}
