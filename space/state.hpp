#pragma once
// The node tree of a space: the State folded from the node ops of its accepted entries, the
// read-only questions asked of it, the fold itself, and the canonical record with its root hash.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "encoding/value.hpp"
#include "identity/dag.hpp"
#include "space/entry.hpp"
#include "space/error.hpp"
#include "space/id_places.hpp"
#include "space/state_children.hpp"
#include "space/state_registers.hpp"
#include "space/state_touches.hpp"

namespace velkaron_space::state {

using entry::Id32;
using entry::NodeId;
using entry::NodeKind;
using entry::NodeKindHash;
using entry::SpaceEntry;
using entry::SpaceOp;
using error::Result;
using velkaron_encoding::value::Record;
using velkaron_encoding::value::Value;

// The entry graph of a space.
using Graph = velkaron_identity::dag::Dag<SpaceEntry>;
using IdSet = velkaron_identity::dag::IdSet;
using IdHash = velkaron_identity::dag::IdHash;

// The all-zero node id: the root of every tree, never stored as a node.
inline constexpr NodeId ROOT{};

struct NodeIdHash {
    std::size_t operator()(const NodeId& id) const noexcept;
};

// The op that placed, deleted or contested a node in this fold.
struct OpAt {
    std::uint32_t op = 0;
    Id32 entry{};
    friend bool operator==(const OpAt&, const OpAt&) = default;
};
// An op reference, or the bare number a node read back from a canonical record holds.
using OpRef = std::variant<OpAt, std::uint64_t>;

// An op reference that most nodes never get (the op that deleted or contested them), held
// boxed: a node pays a word for it until it is set, not the reference's 56 bytes. It reads
// like a std::optional<OpRef>.
class RareOpRef {
  public:
    RareOpRef& operator=(const OpRef& ref) {
        ref_ = entry::Boxed<OpRef>(ref);
        return *this;
    }
    RareOpRef& operator=(const OpAt& ref) { return *this = OpRef{ref}; }
    void reset() noexcept { ref_ = entry::Boxed<OpRef>(); }

    explicit operator bool() const noexcept { return !ref_.empty(); }
    bool has_value() const noexcept { return !ref_.empty(); }
    const OpRef& operator*() const noexcept { return ref_.get(); }
    const OpRef* operator->() const noexcept { return &ref_.get(); }
    // A copy as a std::optional.
    std::optional<OpRef> get() const { return ref_.empty() ? std::nullopt : std::optional<OpRef>(ref_.get()); }

    friend bool operator==(const RareOpRef&, const RareOpRef&) = default;
    friend bool operator==(const RareOpRef& a, const std::optional<OpRef>& b) {
        return a ? b && *a == *b : !b;
    }

  private:
    entry::Boxed<OpRef> ref_;
};

struct Node {
    std::optional<std::uint64_t> created_at;
    std::string name;
    RareOpRef deleted_by;
    RareOpRef contested_by;
    NodeKind kind;
    NodeId id{};
    NodeId parent{};
    Registers fields;
    Id32 author{};
    std::uint32_t created_op = 0;
    bool deleted = false;
    bool contested = false;
    // The node carries its own creation record: made in created_in by author, of its kind,
    // owned as this says. Most nodes do, and a table of records beside them would repeat
    // their fields (State::creation reads either). Not part of what the node holds: equal
    // nodes compare equal whichever way their states keep the record.
    bool creation_here = false;
    bool owned_at_creation = false;

    // The op that placed, moved or restored the node last, or the bare number a node read
    // back from a canonical record holds; none until one did.
    std::optional<OpRef> placed_by() const;
    void set_placed_by(const OpRef& ref);
    // The entry of the create or move that placed the node last.
    const Id32& placed_in() const noexcept { return placed_in_; }
    // The entry that created the node.
    const Id32& created_in() const noexcept {
        return apart_.empty() || !apart_.get().created_in ? placed_in_ : *apart_.get().created_in;
    }
    // Each changes only what it names: placed_by() and created_in() read the same after.
    void set_placed_in(const Id32& entry);
    void set_created_in(const Id32& entry);
    // Created and placed by op `op` of entry `entry`.
    void made(const Id32& entry, std::uint32_t op) {
        placed_in_ = entry;
        apart_ = entry::Boxed<Apart>();
        set_placed_by(OpAt{op, entry});
    }
    // Moved by op `op` of entry `entry`, which is now its placed_in.
    void moved(const Id32& entry, std::uint32_t op) {
        set_placed_in(entry);
        set_placed_by(OpAt{op, entry});
    }

    // The one present value of the field; none for no register, an unset, or a conflict.
    const Value* field(std::uint64_t number) const;
    // The whole register (empty when the field has none).
    std::span<const FieldValue> values(std::uint64_t number) const;
    bool in_conflict(std::uint64_t number) const;
    // Some value of field 15 is the integer 1.
    bool author_owned() const;

    friend bool operator==(const Node& a, const Node& b);

  private:
    // placed_by() kept small: nearly every node is placed by an op of its placed_in, which
    // needs only the op's number, not a second copy of a 32-byte id; how it is placed sits in
    // the number's top two bits. Another reference is kept whole, apart.
    enum class PlacedBy : std::uint8_t { None, OpOfPlacedIn, Number, Apart };
    static constexpr unsigned HOW_SHIFT = 62;
    static constexpr std::uint64_t NUMBER_MASK = (std::uint64_t{1} << HOW_SHIFT) - 1;
    PlacedBy placed_how() const noexcept { return static_cast<PlacedBy>(placed_ >> HOW_SHIFT); }
    std::uint64_t placed_number() const noexcept { return placed_ & NUMBER_MASK; }
    void set_placed(PlacedBy how, std::uint64_t number) noexcept {
        placed_ = static_cast<std::uint64_t>(how) << HOW_SHIFT | number;
    }
    // What most nodes never have, boxed together so that they cost the others one word:
    // created_in() where it is not placed_in (a moved node), and a placed_by() that is not an
    // op of placed_in or a number.
    struct Apart {
        std::optional<Id32> created_in;
        std::optional<OpRef> placed_by;
        friend bool operator==(const Apart&, const Apart&) = default;
    };
    void set_apart(std::optional<Id32> created_in, std::optional<OpRef> placed_by);

    std::uint64_t placed_ = 0;
    entry::Boxed<Apart> apart_;
    Id32 placed_in_{};
};

// The creation record of a node: the state's word on who may change it.
struct Creation {
    NodeKind kind;
    Id32 entry{};
    Id32 author{};
    bool owned = false;
    friend bool operator==(const Creation&, const Creation&) = default;
};

// Whether the author of an entry counts as an admin (role 2 or more) at that entry.
using AdminTest = std::function<bool(const Id32& entry)>;

class State;

namespace detail {
struct Fold;
struct Canonical;
struct Access;
}  // namespace detail

class State {
  public:
    // An empty state: only the root exists.
    explicit State(NodeKind kind = NodeKind::uint(0));
    static State new_(NodeKind kind) { return State(std::move(kind)); }

    // ---- queries ----
    const NodeKind& kind() const noexcept { return kind_; }
    // Deleted or not; null for the root and unknown ids.
    const Node* node(const NodeId& id) const;
    const std::unordered_map<NodeId, Node, NodeIdHash>& nodes() const noexcept { return nodes_; }
    std::optional<NodeId> now_called(const NodeId& id) const;
    // Deleted ones included, by name (bytewise) and then id.
    std::vector<const Node*> children(const NodeId& parent) const;
    // The id first, then every node under it breadth first; placeless nodes are left out.
    std::vector<NodeId> subtree(const NodeId& id) const;
    std::span<const NodeId> of_kind(const NodeKind& kind) const;
    bool is_visible(const NodeId& id) const;
    bool is_placeless(const NodeId& id) const { return placeless_.contains(id); }
    bool is_carried(const NodeId& id) const { return carried_.contains(id); }
    std::optional<std::uint64_t> carried_rank(const NodeId& id) const;
    std::optional<Id32> owner_of(const NodeId& id) const;
    bool is_accepted(const Id32& entry) const { return accepted_.find(entry, applied_) != IdPlaces::NONE; }
    std::vector<Id32> accepted() const { return applied_; }
    std::vector<Id32> rejected() const { return {rejected_.begin(), rejected_.end()}; }
    bool is_rejected(const Id32& entry) const { return rejected_.contains(entry); }
    // Contested nodes and nodes with a register of two or more values, ascending.
    std::vector<NodeId> conflicts() const;
    std::span<const FieldValue> reach_values(const Id32& identity, std::uint64_t field) const;

    // The tables themselves, for the canonical form, the space and tests.
    const std::vector<Id32>& applied() const noexcept { return applied_; }
    const std::unordered_map<NodeId, ChildSet, NodeIdHash>& children_sets() const noexcept {
        return children_;
    }
    // The creation the fold accepted for the node, whether or not the node exists now.
    std::optional<Creation> creation(const NodeId& id) const;
    // The creation records not carried by their nodes (see Node::creation_here).
    const std::unordered_map<NodeId, Creation, NodeIdHash>& created_apart() const noexcept {
        return created_;
    }
    const std::unordered_map<NodeId, std::uint64_t, NodeIdHash>& carried() const noexcept {
        return carried_;
    }
    const std::unordered_map<NodeId, NodeKind, NodeIdHash>& placeless() const noexcept {
        return placeless_;
    }
    // Grows the first of the tables that grow with every entry folded (and
    // every node it creates) that would not take `more` of them without
    // growing; whether one grew.
    bool grow_for(std::size_t more) {
        namespace dag = velkaron_identity::dag;
        return accepted_.grow_for(more, applied_) || dag::grow_table(nodes_, more);
    }
    const std::map<NodeKind, std::vector<NodeId>>& by_kind() const noexcept { return by_kind_; }
    const std::map<NodeId, Registers>& reach() const noexcept { return reach_; }
    // The nodes folds and their undoing changed lately (not part of what the state holds).
    const Touches& touches() const noexcept { return touches_; }

    // ---- changes outside a fold ----
    // Keeps only the reach nodes of the given identities.
    void keep_reach_of(std::span<const Id32> identities);
    // Enters a node in the placeless tables when its kind is placeless in this space kind.
    void index(const NodeId& id, const NodeKind& kind);
    // Whether nodes of this kind have a fixed meaning here and take no part in the tree.
    bool placeless_kind(const NodeKind& kind) const;

    // ---- the fold ----
    // Folds the valid entries of the graph, in its order, onto an empty state or a copy of the
    // initial one. The flag computes the delete rule from its definition instead of
    // incrementally; both give the same state.
    static State compute_with(NodeKind kind, const State* initial, const Graph& graph,
                              const IdSet& valid, const AdminTest& admin, bool by_definition);
    static State compute_from(const State& initial, const Graph& graph, const IdSet& valid,
                              const AdminTest& admin);
    static State compute(NodeKind kind, const Graph& graph, const IdSet& valid,
                         const AdminTest& admin);
    static State compute_by_definition(NodeKind kind, const State* initial, const Graph& graph,
                                       const IdSet& valid);
    // Whether the state accepts the entry; on acceptance records the creations it makes.
    static bool accept(State& state, const Graph& graph, const SpaceEntry& entry,
                       const AdminTest& admin);
    // Folds one more entry on top: accepts it and applies it (a delete removes the node's
    // whole current subtree), or records it as rejected. Answers whether it was accepted.
    static bool append(State& state, const Graph& graph, const SpaceEntry& entry,
                       const AdminTest& admin);

    // ---- the canonical form ----
    Record canonical() const;
    std::array<std::uint8_t, 32> root_hash() const;
    static Result<State> from_canonical(NodeKind kind, const Record& record);

    friend bool operator==(const State& a, const State& b);

  private:
    // Keeps the creation record of a node: in the node when it exists and matches it, else
    // apart. Every change of created_ goes through here or take_creation, so that one
    // state's records have one form and equal states compare equal.
    void keep_creation(const NodeId& id, const Creation& creation);
    // Moves a record kept apart into its node, once that node exists and matches it.
    void take_creation(const NodeId& id);

    friend struct detail::Fold;
    friend struct detail::Canonical;
    friend struct detail::Access;

    std::vector<Id32> applied_;
    NodeKind kind_;
    std::unordered_map<NodeId, Node, NodeIdHash> nodes_;
    std::unordered_map<NodeId, ChildSet, NodeIdHash> children_;
    // Creation records whose node does not carry them (see Node::creation_here): few.
    std::unordered_map<NodeId, Creation, NodeIdHash> created_;
    // The accepted entries, which are the applied ones: their places in applied_, entered as
    // each is applied (a set of their ids would hold every id a second time).
    IdPlaces accepted_;
    IdSet rejected_;
    std::unordered_map<NodeId, std::uint64_t, NodeIdHash> carried_;
    std::unordered_map<NodeId, NodeKind, NodeIdHash> placeless_;
    std::map<NodeKind, std::vector<NodeId>> by_kind_;
    std::map<NodeId, Registers> reach_;
    Touches touches_;
};

// A person's reach node in every space.
using entry::reach_node_id;

// Whether the op needs an admin's word (group spaces only).
bool admins_word(const NodeKind& space_kind,
                 const std::unordered_map<NodeId, NodeKind, NodeIdHash>& placeless,
                 const SpaceOp& op);
// The author of the entry was added with role 2 or more by a valid entry in its past (or the
// entry is the genesis).
bool admin_by_definition(const Graph& graph, const IdSet& valid, const Id32& entry);
// The nodes an op names: a create's parent; a set's node; a move's node and new parent; a
// delete's or restore's node.
std::vector<NodeId> named_nodes(const SpaceOp& op);

}  // namespace velkaron_space::state
