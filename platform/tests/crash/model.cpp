/*
 * Replays recorded calls one at a time onto a table of nodes, where an inode is an index into that
 * table and index 0 is the root. Calls change what the process sees at once: a folder's entries, a
 * file's size and its queue of pending writes. A successful fsync moves that state over to the
 * durable side, copying a folder's names or folding a file's queue into its bytes. Nodes are never
 * removed, so an inode stays valid after its name is gone.
 */
#include "platform/tests/crash/model.hpp"

#include <algorithm>
#include <cstdlib>

namespace velkaron_platform::crash {

std::string_view name_of(Call call) {
    switch (call) {
        case Call::Open: return "open";
        case Call::Write: return "write";
        case Call::Fsync: return "fsync";
        case Call::Rename: return "rename";
        case Call::Link: return "link";
        case Call::Unlink: return "unlink";
        case Call::Mkdir: return "mkdir";
        case Call::Rmdir: return "rmdir";
        case Call::Truncate: return "truncate";
        case Call::Close: return "close";
    }
    return "?";
}

Model::Model() {
    nodes_.emplace_back().dir = true;
}

// The index stays good for later calls, but growing the vector may move the nodes, so a Node
// pointer taken before this call must be looked up again.
Inode Model::make(bool dir) {
    nodes_.emplace_back().dir = dir;
    return nodes_.size() - 1;
}

// Walks the names the process sees, not the durable ones. An empty path gives ROOT; a missing
// name, or a file where a folder is needed, gives nullopt.
std::optional<Inode> Model::find(const Path& relative) const {
    Inode at = ROOT;
    for (const auto& part : relative) {
        if (part.empty() || part == ".") continue;
        const Node& n = nodes_[at];
        if (!n.dir) return std::nullopt;
        auto it = n.entries.find(part.string());
        if (it == n.entries.end()) return std::nullopt;
        at = it->second;
    }
    return at;
}

Node* Model::parent_of(const Path& relative) {
    auto parent = find(relative.parent_path());
    if (!parent || !nodes_[*parent].dir) return nullptr;
    return &nodes_[*parent];
}

// Truncates cost no budget. With base "abc", a write of "xyz" at 2 and a budget of 2, the result
// grows to 4 bytes and reads "abxy".
Bytes applied(const Bytes& base, std::span<const Mutation> writes, std::uint64_t budget) {
    Bytes out = base;
    for (const Mutation& m : writes) {
        if (m.truncate) {
            out.resize(m.offset);
            continue;
        }
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(m.bytes->size(), budget));
        if (out.size() < m.offset + n) out.resize(m.offset + n);
        std::copy_n(m.bytes->begin(), n, out.begin() + static_cast<std::ptrdiff_t>(m.offset));
        budget -= n;
        if (n < m.bytes->size()) break;
    }
    return out;
}

void Model::apply(const Event& e) {
    if (!e.ok) {
        if (e.call != Call::Fsync || e.whole || e.inode >= nodes_.size()) return;
        Node& n = nodes_[e.inode];
        if (n.dir) return;
        std::erase_if(n.pending, [&](const Mutation& m) { return m.seq < e.upto; });
        return;
    }
    switch (e.call) {
        case Call::Open: {
            if (!e.created && !e.adopted && !e.moved_in) return;
            Node* parent = parent_of(e.path);
            if (parent == nullptr) return;
            const std::string name = e.path.filename().string();
            // Adopting a name already present would swap in a fresh inode and lose the pending
            // writes of the old one.
            if (e.adopted && find(e.path)) return;
            const Inode made = make(e.adopted && e.directory);
            parent = parent_of(e.path);  // make() may move the nodes
            parent->entries[name] = made;
            if (e.adopted || e.moved_in) {
                if (e.adopted) parent->durable_entries[name] = made;
                nodes_[made].durable = std::make_shared<const Bytes>(e.bytes);
                nodes_[made].size = e.bytes.size();
            }
            return;
        }
        case Call::Write: {
            Node& n = nodes_.at(e.inode);
            // next_seq is not reset when the queue empties, so a number taken for upto keeps its
            // meaning.
            n.pending.push_back(Mutation{n.next_seq++, false, e.offset, std::make_shared<const Bytes>(e.bytes)});
            n.size = std::max<std::uint64_t>(n.size, e.offset + e.bytes.size());
            return;
        }
        case Call::Truncate: {
            Node& n = nodes_.at(e.inode);
            n.pending.push_back(Mutation{n.next_seq++, true, e.offset, nullptr});
            n.size = e.offset;
            return;
        }
        case Call::Fsync: {
            auto settle = [](Node& n, std::uint64_t upto) {
                if (n.dir) {
                    n.durable_entries = n.entries;
                    return;
                }
                // The queue is in seq order, so the covered writes are a prefix: with 0, 1 and 2
                // pending and upto 2, writes 0 and 1 are folded in and 2 stays.
                auto end = std::ranges::find_if(n.pending, [&](const Mutation& m) { return m.seq >= upto; });
                const std::span<const Mutation> covered(n.pending.begin(), end);
                if (covered.empty()) return;
                n.durable = std::make_shared<const Bytes>(applied(*n.durable, covered));
                n.pending.erase(n.pending.begin(), end);
            };
            if (e.whole) {
                for (Node& n : nodes_) settle(n, UINT64_MAX);
            } else {
                settle(nodes_.at(e.inode), e.upto);
            }
            return;
        }
        case Call::Rename:
        case Call::Link: {
            // Without this, a rename onto itself would insert the name and then erase it.
            if (e.path == e.to) return;
            auto moved = find(e.path);
            Node* to = parent_of(e.to);
            if (!moved || to == nullptr) return;
            // Changes entries alone; durable_entries keeps the old names until the folder is
            // synced.
            to->entries[e.to.filename().string()] = *moved;
            if (e.call == Call::Rename) parent_of(e.path)->entries.erase(e.path.filename().string());
            return;
        }
        case Call::Unlink:
        case Call::Rmdir: {
            if (Node* parent = parent_of(e.path)) parent->entries.erase(e.path.filename().string());
            return;
        }
        case Call::Mkdir: {
            if (parent_of(e.path) == nullptr) return;
            const Inode made = make(true);
            parent_of(e.path)->entries[e.path.filename().string()] = made;
            return;
        }
        case Call::Close: return;
    }
}

}  // namespace velkaron_platform::crash
