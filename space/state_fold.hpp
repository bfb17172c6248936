#pragma once
// Inside the fold: the deleter's view of the tree (a parent map with an undo history) and the
// two ways of computing what a delete removes, incrementally and from the definition.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "space/state.hpp"

namespace velkaron_space::state {
class Refold;
}

namespace velkaron_space::state::detail {

// Asks the admin test at most once per entry.
class AdminCache {
  public:
    explicit AdminCache(const AdminTest& test) : test_(test) {}
    bool ask(const Id32& entry);

  private:
    const AdminTest& test_;
    std::unordered_map<Id32, bool, IdHash> answers_;
};

// A parent map with the matching child sets; every place is recorded so it can be undone.
class Positions {
  public:
    void place(const NodeId& node, const NodeId& parent);
    // Replays the create and move ops [first, first + count) of an entry; a move that would
    // put a node under itself is ignored.
    void replay_ops(const Id32& entry, std::span<const SpaceOp> ops, std::size_t first,
                    std::size_t count);
    std::size_t mark() const noexcept { return history_.size(); }
    void undo_to(std::size_t mark);

    const NodeId* parent_of(const NodeId& node) const;
    const std::set<NodeId>* children_of(const NodeId& node) const;
    std::size_t size() const noexcept { return parent_.size(); }

  private:
    std::unordered_map<NodeId, NodeId, NodeIdHash> parent_;
    std::unordered_map<NodeId, std::set<NodeId>, NodeIdHash> children_;
    std::vector<std::pair<NodeId, std::optional<NodeId>>> history_;
};

// What a delete removes: the nodes, and whether the deleted node itself stays contested.
struct Removal {
    std::vector<NodeId> nodes;
    bool contest = false;
};

// The space kind, the placeless table and the admin test, as the delete rule needs them.
struct Rules {
    const State& state;
    AdminCache& admins;
    // The nodes an entry's work touches.
    std::vector<NodeId> touches(const SpaceEntry& entry) const;
};

// The chain from `start` up to `target` in the view, or none when the walk meets a placeless
// node, an id without a parent, or runs too long.
std::optional<std::vector<NodeId>> chain_to(const Positions& view, const Rules& rules,
                                            const NodeId& start, const NodeId& target);

// The delete rule for the ops of one entry, asked op by op in op order.
class DeleteRule {
  public:
    virtual ~DeleteRule() = default;
    virtual Removal removes(std::uint32_t op, const NodeId& node) = 0;
};

// Whether the entry deletes a node outright (not beside).
bool has_plain_delete(const SpaceEntry& e);

// ---- what a fold changed, so that it can be undone ----

// A node as it stood before an entry changed it; none when the entry made it.
struct NodeWas {
    NodeId id{};
    std::unique_ptr<Node> before;
};
// A child entered in (or taken out of) its parent's set.
struct LinkWas {
    NodeId parent{};
    NodeId child{};
    bool added = false;
};
// A register of a reach node as it stood; none when it was absent.
struct ReachWas {
    NodeId node{};
    std::uint64_t field = 0;
    bool node_was = false;
    std::unique_ptr<Register> before;
};
// A creation record as it stood; none when it was absent.
struct CreatedWas {
    NodeId id{};
    std::unique_ptr<Creation> before;
};
// A node entered in the placeless tables, and whether its kind had a list before.
struct IndexedWas {
    NodeId id{};
    bool kind_was = false;
};
using Change = std::variant<NodeWas, LinkWas, ReachWas, CreatedWas, IndexedWas>;

// Writes down the changes of one entry's accept or apply, each node and register once.
class Journal {
  public:
    explicit Journal(std::vector<Change>& out) : out_(out) {}
    // A new entry's changes begin.
    void next();
    void node(const State& s, const NodeId& id);
    void link(const NodeId& parent, const NodeId& child, bool added);
    void reach(const State& s, const NodeId& node, std::uint64_t field);
    void created(const State& s, const NodeId& id);
    void indexed(const State& s, const NodeId& id, const NodeKind& kind);

  private:
    std::vector<Change>& out_;
    std::vector<NodeId> nodes_;
    std::vector<std::pair<NodeId, std::uint64_t>> reach_;
};

struct FoldList;

struct Fold {
    static bool accept(State& s, const Graph& graph, const SpaceEntry& e, AdminCache& admins,
                       Journal* journal = nullptr);
    static void apply(State& s, const Graph& graph, const SpaceEntry& e, DeleteRule* rule,
                      AdminCache& admins, Journal* journal = nullptr);
    static State start(NodeKind kind, const State* initial);
    // Room in the list of applied entries for this many more, when a fold knows how many it
    // may apply: a held space keeps the list for its life, and one grown by doubling holds up
    // to twice the room it needs.
    static void expect(State& s, std::size_t entries) { s.applied_.reserve(s.applied_.size() + entries); }
    // The whole fold onto a started state, of the entries `folds` takes in the graph's order;
    // with a refold, each entry's changes from the `unwritten`th folded entry on are written
    // down in it (those before get their steps only, for the refold to let go of at once).
    static void run(State& s, const Graph& graph, const std::function<bool(const Id32&)>& folds,
                    AdminCache& admins, bool by_definition, Refold* refold,
                    std::size_t unwritten = 0);
    // Takes back the changes from the end down to `to`, the last first.
    static void undo(State& s, std::vector<Change>& changes, std::size_t to);
    // Refold::rewind and Refold::refold, which reach into the state.
    static void rewind(State& s, const Graph& graph, Refold& r, std::uint64_t from);
    static bool refold(State& s, const Graph& graph, Refold& r, std::span<const Id32> arrivals,
                       const std::function<bool(const Id32&)>& folds, const AdminTest& admin);
};

}  // namespace velkaron_space::state::detail

namespace velkaron_space::state {

// The fold kept open for arrivals: every folded entry with the changes its accept and its apply
// made, so the state can be taken back to before a place in the graph's order and folded on
// from there. An entry placed near the end costs the entries after it, not the whole space.
class Refold {
  public:
    using Folds = std::function<bool(const Id32&)>;

    // The whole fold, as State::compute_with gives it, onto a copy of the initial state.
    void rebuild(State& s, const NodeKind& kind, const State* initial, const Graph& graph,
                 const Folds& folds, const AdminTest& admin);
    // Entries just placed (or whose standing changed) are taken in: the state goes back to
    // before the first of them in the graph's order and every entry `folds` takes from there on
    // is folded again. False when a delete's outcome may depend on entries concurrent with it;
    // the state is then left half-done, for a rebuild.
    bool refold(State& s, const Graph& graph, std::span<const Id32> arrivals, const Folds& folds,
                const AdminTest& admin);
    // Lets go of the changes a rebuild of the same fold would not have written down: after a
    // long run of refolds the kept steps lie anywhere between the kept number and twice it.
    void let_go_as_rebuilt();
    void clear();
    // Grows the first of the step and change lists that would not take
    // `more` folded entries without growing; whether one grew.
    bool grow_for(std::size_t more) {
        namespace dag = velkaron_identity::dag;
        return dag::grow_vector(steps_, more) || dag::grow_vector(accepts_, more) || dag::grow_vector(applies_, more);
    }
    // Gives back the room of the step and change lists past what they hold.
    void shrink_to_fit() {
        steps_.shrink_to_fit();
        deleting_.shrink_to_fit();
        forgot_.shrink_to_fit();
        accepts_.shrink_to_fit();
        applies_.shrink_to_fit();
    }
    // Folded entries whose changes are kept, and the changes written down for them.
    std::size_t steps() const noexcept { return steps_.size(); }
    std::size_t changes() const noexcept { return accepts_.size() + applies_.size(); }
    // Folded entries whose changes were let go: a refold that would have to take one of them
    // back gives up, and the space rebuilds its state instead.
    std::size_t forgotten() const noexcept { return forgot_.size(); }

    // The least number of folded entries whose changes are kept; past twice that, the changes
    // of the oldest are let go until an eighth of the fold (at least this many) is kept.
    static constexpr std::size_t KEPT_AT_LEAST = 512;

  private:
    friend struct detail::Fold;

    struct Step {
        std::uint32_t number = 0;  // in the graph
        bool accepted = false;
        bool deletes = false;  // accepted, with a plain delete
        std::size_t accepts_from = 0;
        std::size_t applies_from = 0;
    };

    void rewind(State& s, const Graph& graph, std::uint64_t from);
    // Whether every accepted entry folded, those let go included, lies in the step's past or
    // future.
    bool alone(const Graph& graph, std::size_t k) const;
    // A folded entry whose changes were let go, kept for the order questions a refold asks of
    // every earlier entry (a word, where a step with its changes is many).
    struct Forgot {
        std::uint32_t number = 0;
        bool accepted = false;
        bool deletes = false;
    };

    // Whether a refold of the arrivals, the first of them at `from`, needs no change let go:
    // it takes back only entries from `from` on, and no delete let go outside an arrival's
    // past is to be weighed against it.
    bool reaches_back(const Graph& graph, std::span<const std::uint32_t> arrivals, std::uint64_t from) const;
    // Lets go of the oldest steps' changes once more than twice the kept number are held. An
    // arrival is mostly placed near the end of the order; one placed before every kept step
    // costs a rebuild of the whole fold, at most eight times what refolding from it would,
    // while a long history keeps an eighth of its steps' changes, not every one.
    void forget_old();
    // Lets go of the oldest `drop` steps' changes.
    void let_go(std::size_t drop);
    // How many of `steps` folded entries (none let go before) forget_old lets go of.
    static std::size_t forgotten_of(std::size_t steps);

    std::vector<Step> steps_;
    std::vector<std::size_t> deleting_;  // steps with deletes, ascending
    std::vector<detail::Change> accepts_;
    std::vector<detail::Change> applies_;
    std::vector<Forgot> forgot_;  // in fold order, before every step
};

}  // namespace velkaron_space::state
