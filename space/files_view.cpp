// The folder-tree view: listings with display names and conflict copies, paths, stats,
// content versions and node histories.

#include <algorithm>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "encoding/text.hpp"
#include "space/files.hpp"
#include "space/numbers.hpp"

namespace velkaron_space::files {

using entry::SpaceOpBody;
using state::Node;
using state::OpAt;

namespace {

std::string default_name(const Id32& device) {
    return velkaron_encoding::text::hex(std::span(device).first<4>());
}

// The name split at its last '.', unless that dot is the first byte.
std::pair<std::string_view, std::string_view> stem_and_extension(std::string_view name) {
    // "a.tar.gz" gives "a.tar" and ".gz", and ".profile" stays whole. The dot goes with the
    // extension, so stem plus extension is the full name again. Both parts are views into the
    // caller's string, which has to outlive them.
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {name, {}};
    return {name.substr(0, dot), name.substr(dot)};
}

// The sort key of a listed node: name, placed or not, the place's position (none last) and
// op index, then the id.
struct ListKey {
    std::string_view name;
    bool placed = false;
    std::uint64_t position = 0;
    bool unpositioned = false;
    std::uint32_t op = 0;
    NodeId id{};

    auto tie() const {
        // False sorts before true, so nodes with no placing op come first and those whose entry
        // has no position come after the positioned ones. The flag stands before the position
        // because a missing position is stored as 0 and would otherwise sort as the earliest. The
        // id at the end settles what is still equal.
        return std::tie(name, placed, unpositioned, position, op, id);
    }
};

}  // namespace

Files::Files(const space::Space& space) : Files(space, default_name) {}

Files::Files(const space::Space& space, DeviceNames names)
    : space_(&space), names_(std::move(names)), kinds_(Kinds::of_space(space.kind())) {}

Files Files::with_device_names(const space::Space& space, DeviceNames names) {
    return Files(space, std::move(names));
}

bool Files::tree_kind(const Node& node) const {
    const auto n = node.kind.number();
    return n && (*n == kinds_.folder || *n == kinds_.file || *n == kinds_.link);
}

std::uint8_t Files::code_of(const Node& node) const {
    const auto n = node.kind.number();
    // An empty optional equals no number, so a kind without a number falls through to OTHER.
    if (n == kinds_.folder) return code::FOLDER;
    if (n == kinds_.file) return code::FILE;
    if (n == kinds_.link) return code::LINK;
    return code::OTHER;
}

// Walks up the parents until the root; each node on the way must exist and be a folder. Deletion
// is not looked at, so a chain through a deleted folder still counts.
bool Files::chain_from(const NodeId& parent) const {
    const state::State& state = space_->state();
    NodeId at = parent;
    for (std::size_t steps = 0; at != state::ROOT; ++steps) {
        // Bounds the walk if parents form a loop. With 3 nodes an honest chain reaches the root
        // after at most 3 steps, so a fourth step means that some node was met twice.
        if (steps > state.nodes().size()) return false;
        const Node* n = state.node(at);
        if (!n || !n->kind.is(kinds_.folder)) return false;
        at = n->parent;
    }
    return true;
}

bool Files::belongs(const NodeId& id) const {
    const Node* n = space_->state().node(id);
    return n && tree_kind(*n) && chain_from(n->parent);
}

bool Files::shows(const NodeId& id) const {
    return belongs(id) && space_->state().is_visible(id);
}

std::vector<DirEntry> Files::list(const NodeId& folder) const {
    const state::State& state = space_->state();
    if (folder != state::ROOT) {
        const Node* f = state.node(folder);
        // The folder's own kind is tested here because chain_from starts at its parent. A deleted
        // folder still lists its children.
        if (!f || !f->kind.is(kinds_.folder) || !chain_from(f->parent)) return {};
    }
    std::vector<std::pair<ListKey, const Node*>> nodes;
    for (const Node* n : state.children(folder)) {
        // After this filter code_of can only give folder, file or link for the nodes below.
        if (n->deleted || !tree_kind(*n)) continue;
        ListKey key{n->name, false, 0, false, 0, n->id};
        // Without a placing op, or with one that is not an OpAt, the key stays unplaced and sorts
        // ahead of placed nodes of the same name.
        if (const std::optional<state::OpRef> placed_by = n->placed_by())
            if (const OpAt* at = std::get_if<OpAt>(&*placed_by)) {
                key.placed = true;
                key.op = at->op;
                const auto position = space_->graph().position(at->entry);
                // An entry without a position counts as the largest number.
                key.unpositioned = !position;
                key.position = position.value_or(0);
            }
        nodes.emplace_back(key, n);
    }
    // This order decides which of several siblings with one name keeps it, so it has to come
    // before the naming passes.
    std::ranges::stable_sort(nodes, [](const auto& a, const auto& b) {
        return a.first.tie() < b.first.tie();
    });

    // Display names: the first node of a name keeps it; the later ones take "stem (n)ext" with
    // the first n that no name in the folder has yet.
    std::vector<std::string> names(nodes.size());
    // All first holders enter this set before any suffix is chosen, so a node really named "a
    // (2).txt" keeps that name. With two nodes "a.txt" beside it, the second tries "a (2).txt",
    // finds it taken and becomes "a (3).txt".
    std::unordered_set<std::string> used;
    std::unordered_map<std::string_view, std::size_t> seen;
    for (std::size_t i = 0; i < nodes.size(); ++i)
        if (seen[nodes[i].second->name]++ == 0) {
            names[i] = nodes[i].second->name;
            used.insert(names[i]);
        }
    seen.clear();
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const std::string& name = nodes[i].second->name;
        // The second node of a name starts trying at 2, the third at 3. The loop below raises only
        // this copy, not the count in the map.
        std::size_t n = ++seen[name];
        if (n == 1) continue;
        const auto [stem, extension] = stem_and_extension(name);
        std::string candidate;
        do {
            candidate = std::string(stem) + " (" + std::to_string(n++) + ")" + std::string(extension);
        } while (used.contains(candidate));
        used.insert(candidate);
        names[i] = std::move(candidate);
    }

    std::vector<DirEntry> out;
    out.reserve(nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const Node& n = *nodes[i].second;
        const std::uint8_t kind = code_of(n);
        // A cheap test first, so that versions are built and sorted only for files with competing
        // values.
        if (kind == code::FILE && n.values(1).size() >= 2) {
            const std::vector<Version> versions = content(n.id);
            if (versions.size() >= 2) {
                const auto [stem, extension] = stem_and_extension(names[i]);
                // The last version is the one shown under the plain name, so only the earlier ones
                // get a copy, newest first: with three versions, indexes 1 and then 0. The stem is
                // a view into names[i], so the copies must be made before that string is moved out
                // below.
                for (std::size_t v = versions.size() - 1; v-- > 0;)
                    out.push_back(DirEntry{std::string(stem) + " (conflict, " +
                                               names_(versions[v].device) + ")" +
                                               std::string(extension),
                                           n.name, n.id, versions[v].entry, code::FILE});
            }
        }
        out.push_back(DirEntry{std::move(names[i]), n.name, n.id, std::nullopt, kind});
    }
    // Suffixes change the order: "a (2).txt" sorts before "a.txt" because a space is less than a
    // dot. Hence the second sort, by shown name.
    std::ranges::stable_sort(out, {}, &DirEntry::name);
    return out;
}

// Starts at the zero id, the root, and looks up each component among the shown names of the
// current folder. An empty path or "/" therefore gives the root, and "/a//b/" means the same as
// "a/b".
std::optional<Resolved> Files::resolve(std::string_view path) const {
    Resolved at;
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        const std::string_view component = path.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
        if (component.empty()) continue;
        // A conflict copy is one version of a file, so nothing can follow it. Empty components are
        // skipped earlier, so a trailing slash is still accepted.
        if (at.conflict) return std::nullopt;
        const std::vector<DirEntry> listing = list(at.id);
        auto it = std::ranges::find(listing, component, &DirEntry::name);
        // A component after a file also ends here, since a file lists nothing.
        if (it == listing.end()) return std::nullopt;
        at = Resolved{it->conflict, it->id};
    }
    return at;
}

std::optional<std::vector<DirEntry>> Files::list_path(std::string_view path) const {
    const auto at = resolve(path);
    // A path to a file or link passes this test and gives an empty list, not none.
    if (!at || at->conflict) return std::nullopt;
    return list(at->id);
}

Version Files::version(const Id32& entry, const std::optional<Value>& value) const {
    Version v;
    v.entry = entry;
    if (const entry::SpaceEntry* e = space_->entry(entry)) {
        v.time = e->time();
        v.author = e->author();
        v.device = e->signer();
    }
    if (value) v.content = Content::from_value(*value);
    return v;
}

std::vector<Version> Files::content(const NodeId& id) const {
    const Node* n = space_->state().node(id);
    if (!n) return {};
    std::vector<std::pair<std::optional<std::uint64_t>, Version>> keyed;
    for (const state::FieldValue& fv : n->values(1))
        keyed.emplace_back(space_->graph().position(fv.entry), version(fv.entry, fv.value));
    // An empty optional is less than any number, so values whose entry has no position count as
    // the oldest here, unlike in ListKey, where they go last.
    std::ranges::stable_sort(keyed, [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Version> out;
    out.reserve(keyed.size());
    for (auto& [position, v] : keyed) out.push_back(std::move(v));
    return out;
}

// Answers for any node the state holds, also one that is deleted or outside the tree; callers who
// care use shows or belongs.
std::optional<Stat> Files::stat(const NodeId& id) const {
    const Node* n = space_->state().node(id);
    if (!n) return std::nullopt;
    Stat s;
    s.kind = code_of(*n);
    s.name = n->name;
    s.id = n->id;
    s.parent = n->parent;
    s.delete_conflict = n->contested;
    const std::vector<Version> versions = content(id);
    s.versions = versions.size();
    // Uses the newest version, the same one list shows under the plain name. If that value is
    // unset or no content, the size stays none, even when older versions have one.
    if (!versions.empty() && versions.back().content) s.size = versions.back().content->size();
    auto unsigned_field = [&](std::uint64_t field) -> std::optional<std::uint64_t> {
        const Value* v = n->field(field);
        if (!v || !v->as_int() || v->as_int()->is_negative()) return std::nullopt;
        return static_cast<std::uint64_t>(v->as_int()->get());
    };
    s.mode = unsigned_field(2);
    s.mtime = unsigned_field(3);
    // Field 1 holds the content in a file but the target text in a link.
    if (s.kind == code::LINK)
        if (const Value* t = n->field(1); t && t->as_text()) s.target = *t->as_text();
    return s;
}

// Reads every op of every applied entry, so the cost grows with the whole space and not with the
// node.
std::vector<HistoryItem> Files::history(const NodeId& id) const {
    std::vector<HistoryItem> out;
    for (const Id32& entry_id : space_->state().applied()) {
        const entry::SpaceEntry* e = space_->entry(entry_id);
        if (!e) continue;  // held by its id only: nothing to read
        const auto& ops = e->ops();
        for (std::size_t i = 0; i < ops.size(); ++i) {
            const SpaceOp& op = ops[i];
            // A create op is matched through the id derived from its entry and its index, so i
            // must count all ops of the entry, not only the creates. The other ops name their node
            // directly.
            bool touches = false;
            if (op.number() == numbers::op::CREATE)
                touches = entry::derived_id(entry_id, i) == id;
            else if (const auto* set = op.get_if<SpaceOpBody::Set>())
                touches = set->node == id;
            else if (const auto* move = op.get_if<SpaceOpBody::Move>())
                touches = move->node == id;
            else if (const auto* del = op.get_if<SpaceOpBody::Delete>())
                touches = del->node == id;
            else if (const auto* restore = op.get_if<SpaceOpBody::Restore>())
                touches = restore->node == id;
            if (touches) out.push_back(HistoryItem{e->time(), op, entry_id, e->author(), e->signer()});
        }
    }
    return out;
}

}  // namespace velkaron_space::files
