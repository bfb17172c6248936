// Pending changes of the tree as entries of the files space: new items,
// moves, contents, modes and times, deletions and version choices, in
// passes until nothing is left to write; what an accepted entry did is
// folded back into the tree, and what a refused one held stays held here.

#include <algorithm>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include "encoding/text.hpp"
#include "space/files.hpp"
#include "space/state.hpp"
#include "velkarond/files/mounted/commit.hpp"
#include "velkarond/hub/logging.hpp"
#include "velkarond/store/core.hpp"

namespace velkarond::fs::commit {

namespace fs_pending {

namespace sfiles = velkaron_space::files;
using velkaron_space::entry::SpaceOp;
using tree::Inode;
using tree::NodeId;
using tree::Tree;

spdlog::logger& log() { return logger("velkarond::fs::commit"); }

struct IdHash {
    std::size_t operator()(const Id32& id) const noexcept {
        std::size_t h = 0;
        for (std::size_t i = 0; i < sizeof h; ++i) h = (h << 8) | id[i];
        return h;
    }
};

enum class Aspect : std::uint8_t { Position, Content, Mode, Time };

struct Effect {
    enum class What : std::uint8_t { Created, Changed, Removed, Chosen };
    What what = What::Created;
    std::uint64_t ino = 0;
    Aspect aspect = Aspect::Position;
    NodeId node{};
};

const velkarond::core::Holder* open_holder(const velkarond::core::Core& core, const Id32& space_id) {
    auto it = core.holders.find(space_id);
    if (it == core.holders.end() || !it->second.space) return nullptr;
    return &it->second;
}

// A parent: a node of the space, or the index of this pass's create.
using ParentRef = std::variant<NodeId, std::size_t>;

SpaceOp placed(const SpaceOp& op, const ParentRef& parent) {
    if (const auto* n = std::get_if<NodeId>(&parent)) return SpaceOp::with_parent(op, *n);
    return SpaceOp::with_parent(op, static_cast<std::uint32_t>(std::get<std::size_t>(parent)));
}

// The owner of an author-owned node, when it is not this identity.
bool foreign_owner(const velkaron_space::state::State& state, const NodeId& node,
                   const std::optional<Id32>& me) {
    const auto owner = state.owner_of(node);
    return owner && (!me || *owner != *me);
}

// Entries the deletion did not see that name a node of the deleted subtree.
std::vector<Id32> conflicts_of(const velkaron_space::space::Space& space, const tree::Deleted& d) {
    std::vector<Id32> out;
    if (!d.heads.empty()) {
        const auto& graph = space.graph();
        const auto subtree = space.state().subtree(d.node);
        std::unordered_set<NodeId, tree::NodeHash> nodes(subtree.begin(), subtree.end());
        nodes.insert(d.node);
        std::unordered_set<Id32, IdHash> visited;
        std::vector<Id32> stack = space.heads();
        const auto seen_by_deletion = [&](const Id32& e) {
            return std::ranges::any_of(d.heads, [&](const Id32& h) { return h == e || graph.reaches(e, h); });
        };
        while (!stack.empty()) {
            const Id32 e = stack.back();
            stack.pop_back();
            if (!visited.insert(e).second || seen_by_deletion(e)) continue;
            if (const auto* entry = graph.get(e)) {
                const bool names = std::ranges::any_of(entry->ops(), [&](const SpaceOp& op) {
                    return std::ranges::any_of(velkaron_space::state::named_nodes(op),
                                               [&](const NodeId& n) { return nodes.contains(n); });
                });
                if (names) out.push_back(e);
            }
            if (const auto* node = graph.node(e)) {
                for (const auto& p : node->parents()) stack.push_back(p);
            }
        }
    }
    if (d.seen) {
        for (const auto& v : unseen_versions(space, d.node, *d.seen)) {
            if (std::ranges::find(out, v) == out.end()) out.push_back(v);
        }
    }
    return out;
}

struct Pass {
    std::vector<SpaceOp> ops;
    std::vector<Effect> effects;
    std::unordered_map<std::uint64_t, std::size_t> created_in_pass;
    std::unordered_map<std::size_t, std::size_t> parent_index;
    // An operation whose outcome the effects do not fold in whole: a
    // content or a deletion beside versions this device had not seen, a
    // choice between versions. The space is then taken in again.
    bool beside = false;
};

void release_refused_folders(Tree& tree) {
    std::vector<std::uint64_t> released;
    for (const auto& [ino, written] : tree.refused) {
        const auto* i = tree.get(ino);
        if (i && i->kind.is_dir() && !i->node && !tree.is_refused(ino)) released.push_back(ino);
    }
    for (const std::uint64_t top : released) {
        std::vector<std::uint64_t> stack{top};
        for (std::size_t n = 0; !stack.empty() && n <= tree.inodes.size(); ++n) {
            const std::uint64_t cur = stack.back();
            stack.pop_back();
            tree.refused.erase(cur);
            if (const auto* i = tree.get(cur)) {
                for (const auto& [name, c] : i->children) stack.push_back(c);
            }
        }
    }
}

// The ops of one item that exists in the space.
void existing_ops(Tree& tree, const velkaron_space::space::Space& space, Pass& pass, Inode& i,
                  const ParentRef& parent, bool content_ok, std::unordered_set<std::uint64_t>& adopted) {
    const NodeId node = *i.node;
    const std::size_t first = pass.ops.size();
    const auto add = [&](SpaceOp op, Aspect aspect) {
        pass.ops.push_back(std::move(op));
        pass.effects.push_back(Effect{Effect::What::Changed, i.ino, aspect, node});
    };
    if (i.dirty.pos) {
        add(placed(SpaceOp::mv(node, NodeId{}, i.name), parent), Aspect::Position);
        if (const auto* at = std::get_if<std::size_t>(&parent)) pass.parent_index[pass.ops.size() - 1] = *at;
    }
    if (!i.kind.is_file()) {
        // The space keeps a folder's or link's place alone: a mode, time or
        // content marked on it has nothing to be written to, and left
        // marked it would keep the committer coming back for good.
        i.dirty.content = i.dirty.mode = i.dirty.mtime = false;
        return;
    }
    bool content_op = false;
    if (i.dirty.content && content_ok && !i.held_back(QUIET, SETTLE, tree.clock->now())) {
        add(sfiles::set_content(node, i.content.value_or(Content::inline_bytes({}))), Aspect::Content);
        adopted.erase(i.ino);
        content_op = true;
    }
    if (i.dirty.mode) add(sfiles::set_mode(node, i.perm), Aspect::Mode);
    if (i.dirty.mtime) add(sfiles::set_mtime(node, tree::time_to_ms(i.mtime)), Aspect::Time);
    if (!content_op) return;
    const auto unseen = unseen_versions(space, node, i.seen);
    if (unseen.empty()) return;
    const auto* n = space.state().node(node);
    for (std::size_t k = first; k < pass.ops.size(); ++k) {
        const auto* set = pass.ops[k].get_if<velkaron_space::entry::SpaceOpBody::Set>();
        if (!set) continue;
        bool beside = set->field == 1;
        if (!beside && n) {
            for (const auto& v : n->values(set->field)) {
                if (std::ranges::find(unseen, v.entry) != unseen.end()) beside = true;
            }
        }
        if (beside) {
            pass.ops[k] = SpaceOp::set_beside(set->node, set->field, set->value);
            pass.beside = true;
        }
    }
}

// An item as its operation was made: the mount may change it while the
// entry is written, with the tree's lock let go.
struct Made {
    tree::WrittenState written;
    bool file = false;
    // The name the operation gives the item in the space.
    std::string name;
};

// Whether the item still holds what the operation wrote of the aspect (a
// content is told apart by the write counts instead).
bool still(const Made& made, const Inode& i, Aspect aspect) {
    switch (aspect) {
        case Aspect::Position:
            return made.written.parent == i.parent && made.written.name == i.name;
        case Aspect::Mode:
            return made.written.perm == i.perm;
        case Aspect::Time:
            return made.written.mtime == i.mtime;
        case Aspect::Content:
            return true;
    }
    return true;
}

// What an accepted entry did, folded into the tree. An aspect the mount
// changed again while the entry was written stays dirty for the next
// commit. An item removed meanwhile leaves its deletion in `late` as the
// removal would have recorded it after the commit: a node made by this
// entry goes again, and a file's content set here counts as seen.
void apply_effect(Tree& tree, const Effect& e, const Id32& entry, std::size_t position, const Made& made,
                  std::vector<tree::Deleted>& late) {
    const auto now = tree.clock->now();
    switch (e.what) {
        case Effect::What::Created: {
            const NodeId node = sfiles::created_node(entry, position);
            auto* i = tree.get(e.ino);
            if (!i || i->parent == 0) {
                late.push_back(tree::Deleted{{}, made.file ? std::optional(std::vector<Id32>{entry}) : std::nullopt,
                                             node});
                return;
            }
            i->node = node;
            i->synced_name = made.name;
            if (still(made, *i, Aspect::Position)) i->dirty.pos = false;
            if (still(made, *i, Aspect::Mode)) i->dirty.mode = false;
            if (still(made, *i, Aspect::Time)) i->dirty.mtime = false;
            i->dirty.content = false;
            i->seen = {entry};
            if (i->kind.is_file()) i->content_committed(now);
            if (i->kind.is_file()) tree.journal_saving.push_back(e.ino);
            tree.by_node[node] = e.ino;
            // Its line went in before the entry was stored (`note_ahead`);
            // one more only when the mount changed its place or staging file
            // meanwhile (an append, which the kernel keeps through a kill).
            if (i->journaled) (void)tree.journal_flushed(e.ino, false);
            tree.committed_dir(e.ino, node);
            return;
        }
        case Effect::What::Changed: {
            auto* i = tree.get(e.ino);
            if (e.aspect == Aspect::Content) {
                for (auto& d : late) {
                    if (d.node == e.node && d.seen) d.seen = std::vector<Id32>{entry};
                }
            }
            if (!i) return;
            switch (e.aspect) {
                case Aspect::Position:
                    // The name the move wrote is the space's own now.
                    i->synced_name = made.name;
                    if (still(made, *i, e.aspect)) i->dirty.pos = false;
                    break;
                case Aspect::Content:
                    i->content_committed(now);
                    i->seen = {entry};
                    tree.journal_saving.push_back(e.ino);
                    break;
                case Aspect::Mode:
                    if (still(made, *i, e.aspect)) i->dirty.mode = false;
                    break;
                case Aspect::Time:
                    if (still(made, *i, e.aspect)) i->dirty.mtime = false;
                    break;
            }
            return;
        }
        case Effect::What::Removed:
            std::erase_if(tree.deleted, [&](const tree::Deleted& d) { return d.node == e.node; });
            return;
        case Effect::What::Chosen:
            tree.choices.erase(e.node);
            return;
    }
}

// The journal line a flushed file will need once the entry is in, written
// before the entry is stored: a file it makes named by its node, a file it
// sets with the entry among the versions it saw. A kill between the store
// and the effects would otherwise leave a line naming the file by path
// alone, or by versions the space no longer shows, and a start would bring
// it back beside itself. Should the entry not be stored, a start finds the
// node or the version missing and takes the file as before.
void note_ahead(Tree& tree, const Effect& e, const Id32& entry, std::size_t position,
                const std::optional<tree::SavedStart>& start) {
    const auto* i = tree.get(e.ino);
    // Its item lines name it by a key of this run: the node it becomes.
    if (i && e.what == Effect::What::Created) (void)tree.journal_made(e.ino, sfiles::created_node(entry, position));
    if (!i || !i->journaled) return;
    if (e.what == Effect::What::Created) {
        (void)tree.journal_ahead(e.ino, sfiles::created_node(entry, position), std::span(&entry, 1), start);
    } else if (e.what == Effect::What::Changed && e.aspect == Aspect::Content) {
        std::vector<Id32> seen = i->seen;
        seen.push_back(entry);
        (void)tree.journal_ahead(e.ino, e.node, seen, start);
    }
}

// Deletions recorded while the tree's lock was let go, back with the heads
// the tree holds now, as if they had been made after the commit.
void settle_late(Tree& tree, std::vector<tree::Deleted>& late) {
    for (auto& d : late) {
        d.heads = tree.heads;
        tree.deleted.push_back(std::move(d));
    }
    late.clear();
}

void refuse(Tree& tree, std::span<const Effect> effects, std::size_t ops, const Id32& entry) {
    std::uint64_t undone = 0;
    for (const auto& e : effects) {
        if (e.what == Effect::What::Created || e.what == Effect::What::Changed) {
            if (const auto* i = tree.get(e.ino)) tree.refused[e.ino] = i->as_written();
        } else {
            ++undone;
            if (e.what == Effect::What::Removed) {
                std::erase_if(tree.deleted, [&](const tree::Deleted& d) { return d.node == e.node; });
            } else {
                tree.choices.erase(e.node);
            }
        }
    }
    tree.refused_extra += undone;
    log().error(
        "{} changes to your files were not saved: the entry written for them ({}) was not accepted. What you wrote "
        "is kept on this device; {} of them were deletions or choices between two versions, which are undone.",
        ops, velkaron_encoding::text::hex(std::span(entry).first(8)), undone);
}

// The items a pass may write, new ones first, each group by inode number.
// Only pending ones: an attached item with a node and no dirty flag makes
// no operation, so leaving it out changes nothing but the time spent on
// every inode of a large tree, with the mount waiting for the lock. Items
// made from `made_before` on, while this commit wrote, wait for the next
// one: a commit that took them up would go on pass after pass, an entry
// each, as long as a program kept making folders or links beside it.
std::vector<std::uint64_t> pending_order(const Tree& tree, std::uint64_t made_before) {
    std::vector<std::uint64_t> fresh;
    std::vector<std::uint64_t> known;
    for (const auto& [ino, i] : tree.inodes) {
        if (i.parent == 0 || i.local || (i.node && !i.dirty.any()) || ino >= made_before) continue;
        (i.node ? known : fresh).push_back(ino);
    }
    std::ranges::sort(fresh);
    std::ranges::sort(known);
    fresh.insert(fresh.end(), known.begin(), known.end());
    return fresh;
}

bool committable(const Tree& tree, std::uint64_t ino, const Inode& i) {
    return i.parent != 0 && ino != tree.root && !i.local && (i.dirty.any() || !i.node) && !i.foreign &&
           !tree.is_held(ino);
}

}  // namespace fs_pending

std::vector<Id32> unseen_versions(const velkaron_space::space::Space& space, const tree::NodeId& node,
                                  std::span<const Id32> seen) {
    std::vector<Id32> out;
    for (const auto& v : velkaron_space::files::Files(space).content(node)) {
        if (std::ranges::find(seen, v.entry) == seen.end()) out.push_back(v.entry);
    }
    return out;
}

Result<std::vector<Bytes>> write_pending(core::Core& core, tree::Tree& tree, const Id32& space_id,
                                         std::vector<Encoded> encoded, const Acceptance& accepted,
                                         const TreeHold& hold) {
    using namespace fs_pending;
    const std::optional<Id32> me = core.identity ? std::optional(core.identity->log.id()) : std::nullopt;

    // A: catch up with the space. The snapshot reads only the space, so
    // the mount goes on meanwhile; the tree is folded after, as it then is.
    const auto* caught = open_holder(core, space_id);
    if (caught && caught->changes != tree.applied) {
        if (hold.lock) hold.lock->unlock();
        const auto snapshot = tree::Snapshot::take_as(*caught->space, caught->changes, core.device_names(), me);
        if (hold.lock) hold.lock->lock();
        auto invals = tree.apply(snapshot);
        tree.invals.insert(tree.invals.end(), invals.begin(), invals.end());
        if (tree.on_watch && !invals.empty()) tree.on_watch->notify_one();
    }
    // The tree now holds the space as it stands. The core stays held, so
    // every change of the space from here on is an entry written below.
    const bool caught_up = caught && caught->changes == tree.applied;
    bool folded_whole = true;
    // Inode numbers only grow: what is made from here on waits.
    const std::uint64_t made_before = tree.next_ino;

    // B: adopt what was encoded.
    std::unordered_set<std::uint64_t> adopted;
    // The starts of files still written, for their lines ahead of the entry.
    std::unordered_map<std::uint64_t, tree::SavedStart> starts;
    const auto now = tree.clock->now();
    for (auto& e : encoded) {
        auto* i = tree.get(e.ino);
        if (!i) continue;
        if (i->writes == e.writes) {
            if (e.whole) i->size = e.content.size();
        } else if (!i->overdue(SETTLE, now)) {
            continue;
        }
        i->content = std::move(e.content);
        // A start leaves the rest of the staging file unsaved: the writes
        // it covers are not counted, so the file stays dirty.
        if (e.whole) i->encoded_writes = e.writes;
        if (!e.whole && e.start) starts[e.ino] = *e.start;
        adopted.insert(e.ino);
    }

    // C: nothing to encode.
    for (auto& [ino, i] : tree.inodes) {
        if (!i.staged) i.encoded_writes = i.writes;
    }

    // D: refused new folders that changed are tried again, whole.
    release_refused_folders(tree);

    std::vector<Bytes> written;
    // Deletions the mount recorded while an entry was written: kept out of
    // the passes and back at the end, as if made after this commit. In the
    // tree meanwhile, so that a rewrite of the journal (a flush of the
    // whole view) keeps their lines.
    std::vector<tree::Deleted>& late = tree.deleted_meanwhile;
    bool any_accepted = false;
    bool any_refused = false;
    for (std::size_t pass_no = 0; pass_no < MAX_PASSES; ++pass_no) {
        const auto* holder = open_holder(core, space_id);
        if (!holder) {
            settle_late(tree, late);
            return std::unexpected(Error("files space not open"));
        }
        const auto& space = *holder->space;
        const auto& state = space.state();
        const auto kinds = velkaron_space::files::Kinds::of_space(space.kind());
        const velkaron_space::files::Files view(space);
        Pass pass;

        // E2: items, new ones first, each group by inode number.
        const auto order = pending_order(tree, made_before);
        for (const std::uint64_t ino : order) {
            auto& i = tree.at(ino);
            if (ino == tree.root || i.parent == 0 || i.local || i.kind.is_conflict() || i.foreign || tree.is_held(ino)) {
                continue;
            }
            ParentRef parent;
            const auto* p = tree.get(i.parent);
            if (p && p->node) {
                parent = *p->node;
            } else if (auto c = pass.created_in_pass.find(i.parent); c != pass.created_in_pass.end()) {
                parent = c->second;
            } else {
                continue;
            }
            bool content_ok = true;
            if (i.kind.is_file() && i.staged && !adopted.contains(ino)) {
                if (!i.node) continue;
                if (i.dirty.content) content_ok = false;
            }
            if (i.node) {
                existing_ops(tree, space, pass, i, parent, content_ok, adopted);
                continue;
            }
            if (i.kind.is_file() && i.held_back(QUIET, SETTLE, tree.clock->now())) continue;
            const std::string& name = i.synced_name ? *i.synced_name : i.name;
            std::optional<SpaceOp> op;
            switch (i.kind.tag) {
                case tree::Kind::Tag::Dir:
                    op = kinds.create_folder(NodeId{}, name);
                    break;
                case tree::Kind::Tag::File:
                    op = kinds.create_file(NodeId{}, name, i.content.value_or(Content::inline_bytes({})), i.perm,
                                           tree::time_to_ms(i.mtime));
                    break;
                case tree::Kind::Tag::Symlink:
                    op = kinds.create_link(NodeId{}, name, i.target);
                    break;
                case tree::Kind::Tag::Conflict:
                    break;
            }
            if (!op) continue;
            pass.ops.push_back(placed(*op, parent));
            if (const auto* at = std::get_if<std::size_t>(&parent)) pass.parent_index[pass.ops.size() - 1] = *at;
            pass.effects.push_back(Effect{Effect::What::Created, ino, Aspect::Position, {}});
            pass.created_in_pass[ino] = pass.ops.size() - 1;
            adopted.erase(ino);
        }

        // E3: deletions.
        for (const auto& d : std::vector<tree::Deleted>(tree.deleted)) {
            if (foreign_owner(state, d.node, me)) {
                std::erase_if(tree.deleted, [&](const tree::Deleted& x) { return x.node == d.node; });
                continue;
            }
            const bool beside = !conflicts_of(space, d).empty();
            pass.beside = pass.beside || beside;
            pass.ops.push_back(beside ? SpaceOp::delete_beside(d.node) : SpaceOp::delete_(d.node));
            pass.effects.push_back(Effect{Effect::What::Removed, 0, Aspect::Position, d.node});
        }

        // E4: choices between versions.
        for (const auto& [node, choice] : std::map<NodeId, tree::Choice>(tree.choices)) {
            const auto versions = view.content(node);
            const velkaron_space::files::Version* v = nullptr;
            if (choice) {
                for (const auto& x : versions) {
                    if (x.entry == *choice) v = &x;
                }
            } else if (!versions.empty()) {
                v = &versions.back();
            }
            if (!v || !v->content || versions.size() < 2 || foreign_owner(state, node, me)) {
                tree.choices.erase(node);
                continue;
            }
            pass.ops.push_back(sfiles::set_content(node, *v->content));
            pass.effects.push_back(Effect{Effect::What::Chosen, 0, Aspect::Position, node});
            pass.beside = true;
        }

        // E5.
        if (pass.ops.empty()) break;
        folded_whole = folded_whole && !pass.beside;

        // E6: write, batch by batch. Each item as its operation was made,
        // before any batch lets the lock go.
        std::vector<Made> made(pass.effects.size());
        for (std::size_t k = 0; k < made.size(); ++k) {
            if (const auto* i = tree.get(pass.effects[k].ino)) {
                const bool made_here = pass.effects[k].what == Effect::What::Created;
                made[k] = Made{i->as_written(), i->kind.is_file(),
                               made_here && i->synced_name ? *i->synced_name : i->name};
            }
        }
        std::unordered_map<std::size_t, NodeId> created_nodes;
        auto batches = velkarond::core::split_ops(pass.ops);
        std::size_t g = 0;
        for (auto& batch : batches) {
            for (std::size_t k = 0; k < batch.size(); ++k) {
                auto pi = pass.parent_index.find(g + k);
                if (pi == pass.parent_index.end()) continue;
                if (pi->second >= g) {
                    batch[k] = SpaceOp::with_parent(batch[k], static_cast<std::uint32_t>(pi->second - g));
                } else if (auto cn = created_nodes.find(pi->second); cn != created_nodes.end()) {
                    const Bytes id(cn->second.begin(), cn->second.end());
                    batch[k] = SpaceOp::from_record(batch[k].record().with(2, velkaron_encoding::value::Value(id)));
                }
            }
            const std::size_t size = batch.size();
            const std::span<const Effect> effects(pass.effects.data() + g, size);
            // The entry is signed, stored and taken into the space with the
            // core held and the tree's lock let go, so that the mount goes
            // on meanwhile; what it changed is sorted out below. The lock is
            // taken again with the core still held: core before tree.
            const std::size_t recorded = tree.deleted.size();
            if (hold.lock) hold.lock->unlock();
            const velkarond::core::BeforeStore ahead = [&](const Id32& id) {
                // The core is held: core before tree.
                if (hold.lock) hold.lock->lock();
                for (std::size_t k = 0; k < size; ++k) {
                    const auto start = starts.find(effects[k].ino);
                    note_ahead(tree, effects[k], id, k,
                               start == starts.end() ? std::nullopt : std::optional(start->second));
                }
                if (hold.lock) hold.lock->unlock();
                // On disk before the entry: a power cut after the entry's
                // store would otherwise leave lines naming new items by this
                // run's keys alone, and a start would make each again beside
                // the one the entry made.
                auto flushed = hold.lock ? Tree::journal_round(*hold.lock->mutex(), tree) : tree.journal_sync();
                if (!flushed) log().warn("cannot flush the journal of your folder: {}", flushed.error().message());
            };
            auto w = core.write_entry(space_id, std::move(batch), ahead);
            bool ok = false;
            if (w) {
                const auto* h = open_holder(core, space_id);
                ok = h && (accepted ? accepted(*h->space, w->id)
                                    : h->space->validity().is_valid(w->id) && h->space->state().is_accepted(w->id));
            }
            if (hold.lock) hold.lock->lock();
            tree.journal_landed();
            const auto meanwhile = tree.deleted.begin() + static_cast<std::ptrdiff_t>(recorded);
            late.insert(late.end(), std::make_move_iterator(meanwhile), std::make_move_iterator(tree.deleted.end()));
            tree.deleted.erase(meanwhile, tree.deleted.end());
            // Not the space's: the lines of a start the entry held wait for
            // its bytes on disk again.
            if (!w || !ok) {
                for (const auto& e : effects) tree.start_not_saved(e.ino);
            }
            if (!w) {
                settle_late(tree, late);
                return std::unexpected(w.error());
            }
            written.push_back(w->bytes);
            for (std::size_t k = 0; k < size; ++k) created_nodes[g + k] = sfiles::created_node(w->id, k);
            if (ok) {
                for (std::size_t k = 0; k < size; ++k) apply_effect(tree, effects[k], w->id, k, made[g + k], late);
                any_accepted = true;
            } else {
                refuse(tree, effects, size, w->id);
                any_refused = true;
                break;
            }
            g += size;
        }
    }

    // F: wrap up. Where every entry written was accepted and the effects
    // folded in all it changed, the tree holds the space as it stands, so
    // the next commit need not take the whole space in again for this
    // one's own entries.
    if (const auto* holder = open_holder(core, space_id)) {
        tree.heads = holder->space->heads();
        if (caught_up && folded_whole && !any_refused) tree.applied = holder->changes;
    }
    settle_late(tree, late);
    for (auto& [ino, i] : tree.inodes) {
        if (i.staged && i.writing == 0 && !i.dirty.content && i.node) {
            // One whose flush failed holds nothing a line waits for now: its
            // bytes are the space's.
            if (i.staged->flush_failed()) i.staged->abandon();
            if (hold.released) hold.released->push_back(std::move(i.staged));
            i.staged.reset();
        }
    }
    if (any_accepted && !any_refused) tree.refused_extra = 0;
    std::erase_if(tree.refused, [&](const auto& kv) { return !tree.inodes.contains(kv.first); });
    if (tree.journal_stale()) {
        if (auto r = tree.journal_rewrite(); !r) {
            log().warn("cannot update the journal of flushed files: {}", r.error().message());
        }
    }
    // Their lines are in the journal as it stands; the next rewrite, after
    // their staging files went, drops them.
    tree.journal_saving.clear();
    const auto later = tree.clock->now();
    const bool left = !tree.choices.empty() || !tree.deleted.empty() ||
                      std::ranges::any_of(tree.inodes, [&](const auto& kv) { return committable(tree, kv.first, kv.second); });
    if (left) {
        tree.first_change = later;
    } else {
        tree.first_change.reset();
        tree.last_change.reset();
    }
    return written;
}

}  // namespace velkarond::fs::commit
