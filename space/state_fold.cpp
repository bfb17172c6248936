#include "space/state_fold.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <tuple>
#include <variant>

#include "space/numbers.hpp"
#include "space/state.hpp"

namespace velkaron_space::state {

namespace numbers = velkaron_space::numbers;
using B = entry::SpaceOpBody;

namespace detail {

bool AdminCache::ask(const Id32& entry) {
    auto it = answers_.find(entry);
    if (it != answers_.end()) return it->second;
    bool answer = test_ ? test_(entry) : false;
    answers_.emplace(entry, answer);
    return answer;
}

// ---- Positions ----

void Positions::place(const NodeId& node, const NodeId& parent) {
    std::optional<NodeId> previous;
    auto it = parent_.find(node);
    if (it != parent_.end()) {
        previous = it->second;
        auto c = children_.find(it->second);
        if (c != children_.end()) {
            c->second.erase(node);
            if (c->second.empty()) children_.erase(c);
        }
        it->second = parent;
    } else {
        parent_.emplace(node, parent);
    }
    children_[parent].insert(node);
    history_.emplace_back(node, previous);
}

void Positions::undo_to(std::size_t mark) {
    while (history_.size() > mark) {
        auto [node, previous] = history_.back();
        history_.pop_back();
        auto it = parent_.find(node);
        if (it == parent_.end()) error::broken_invariant("an undone node has a place");
        auto c = children_.find(it->second);
        if (c != children_.end()) {
            c->second.erase(node);
            if (c->second.empty()) children_.erase(c);
        }
        if (previous) {
            it->second = *previous;
            children_[*previous].insert(node);
        } else {
            parent_.erase(it);
        }
    }
}

const NodeId* Positions::parent_of(const NodeId& node) const {
    auto it = parent_.find(node);
    return it == parent_.end() ? nullptr : &it->second;
}

const std::set<NodeId>* Positions::children_of(const NodeId& node) const {
    auto it = children_.find(node);
    return it == children_.end() ? nullptr : &it->second;
}

void Positions::replay_ops(const Id32& entry, std::span<const SpaceOp> ops, std::size_t first,
                           std::size_t count) {
    for (std::size_t i = first; i < first + count && i < ops.size(); ++i) {
        if (const auto* c = ops[i].get_if<B::Create>()) {
            place(entry::derived_id(entry, i), c->parent);
        } else if (const auto* m = ops[i].get_if<B::Move>()) {
            NodeId current = m->parent;
            bool cycle = false;
            for (std::size_t steps = parent_.size() + 2; steps > 0; --steps) {
                if (current == m->node) {
                    cycle = true;
                    break;
                }
                const NodeId* up = parent_of(current);
                if (!up) break;
                current = *up;
            }
            if (!cycle) place(m->node, m->parent);
        }
    }
}

// ---- the delete rule's pieces ----

std::vector<NodeId> Rules::touches(const SpaceEntry& entry) const {
    std::vector<NodeId> out;
    const bool group = state.kind().is(numbers::space_kind::GROUP);
    for (const SpaceOp& op : entry.ops()) {
        if (group && admins_word(state.kind(), state.placeless(), op) && !admins.ask(entry.id()))
            continue;
        if (const auto* c = op.get_if<B::Create>()) {
            if (state.placeless_kind(c->kind)) continue;
        } else if (const auto* m = op.get_if<B::Move>()) {
            if (state.is_placeless(m->node)) continue;
        }
        for (const NodeId& n : named_nodes(op)) out.push_back(n);
    }
    return out;
}

std::optional<std::vector<NodeId>> chain_to(const Positions& view, const Rules& rules,
                                            const NodeId& start, const NodeId& target) {
    std::vector<NodeId> chain;
    NodeId current = start;
    for (std::size_t steps = view.size() + 2; steps > 0; --steps) {
        chain.push_back(current);
        if (current == target) return chain;
        if (rules.state.is_placeless(current)) return std::nullopt;
        const NodeId* up = view.parent_of(current);
        if (!up) return std::nullopt;
        current = *up;
    }
    return std::nullopt;
}

namespace {

// The view's subtree of X minus every node on a chain from concurrently touched work to X.
Removal finish(const Positions& view, const Rules& rules, const NodeId& target,
               const std::vector<const std::vector<NodeId>*>& concurrent_touches) {
    std::set<NodeId> protect;
    for (const auto* touched : concurrent_touches)
        for (const NodeId& n : *touched)
            if (auto chain = chain_to(view, rules, n, target))
                protect.insert(chain->begin(), chain->end());
    Removal out;
    std::vector<NodeId> under{target};
    for (std::size_t i = 0; i < under.size(); ++i) {
        if (const auto* kids = view.children_of(under[i]))
            for (const NodeId& c : *kids)
                if (!rules.state.is_placeless(c)) under.push_back(c);
    }
    for (const NodeId& n : under)
        if (!protect.contains(n)) out.nodes.push_back(n);
    out.contest = protect.contains(target);
    return out;
}

}  // namespace

bool has_plain_delete(const SpaceEntry& e) {
    return std::ranges::any_of(e.ops(), [](const SpaceOp& op) {
        const auto* d = op.get_if<B::Delete>();
        return d && !d->beside;
    });
}

// The fold's list of accepted entries and what both ways of the delete rule share.
struct FoldList {
    const Graph& graph;
    Rules rules;
    std::vector<const SpaceEntry*> entries;  // accepted, in fold order
    std::vector<std::uint64_t> positions;    // their graph positions
    std::vector<std::optional<std::vector<NodeId>>> touched;

    const std::vector<NodeId>& touches(std::size_t j) {
        if (!touched[j]) touched[j] = rules.touches(*entries[j]);
        return *touched[j];
    }
};

using Places = std::vector<std::pair<NodeId, NodeId>>;

void base_view(Positions& view, const Places& places) {
    for (const auto& [id, parent] : places) view.place(id, parent);
}

// The delete rule computed from its definition: ancestor sets and a fresh view per delete.
class DefinedRule final : public DeleteRule {
  public:
    DefinedRule(FoldList& list, const Places& initial, std::size_t k)
        : list_(list), initial_(initial), k_(k) {}

    Removal removes(std::uint32_t op, const NodeId& node) override {
        const SpaceEntry& e = *list_.entries[k_];
        IdSet past = list_.graph.ancestors(e.id());
        IdSet future = list_.graph.descendants(e.id());
        Positions view;
        base_view(view, initial_);
        for (const SpaceEntry* c : list_.entries)
            if (past.contains(c->id())) view.replay_ops(c->id(), c->ops(), 0, c->ops().size());
        view.replay_ops(e.id(), e.ops(), 0, op);
        std::vector<const std::vector<NodeId>*> concurrent;
        for (std::size_t j = 0; j < list_.entries.size(); ++j) {
            const Id32& c = list_.entries[j]->id();
            if (j == k_ || past.contains(c) || future.contains(c)) continue;
            concurrent.push_back(&list_.touches(j));
        }
        return finish(view, list_.rules, node, concurrent);
    }

  private:
    FoldList& list_;
    const Places& initial_;
    std::size_t k_;
};

// The placed entries reached from `a` by walking `next` (children or
// parents), by number, the walk kept to the order's positions for which
// `within` holds: a path between two entries climbs in the order, so
// nothing outside the span between them lies on it.
template <class Next, class Within>
std::unordered_set<std::uint32_t> walk(const Graph& g, const Id32& a, Next&& next, Within&& within) {
    std::unordered_set<std::uint32_t> seen;
    const std::uint32_t na = g.number(a);
    if (na == Graph::NONE) return seen;
    std::vector<std::uint32_t> stack{na};
    while (!stack.empty()) {
        const std::uint32_t x = stack.back();
        stack.pop_back();
        for (const std::uint32_t n : next(x)) {
            if (!within(g.position_at(n)) || !seen.insert(n).second) continue;
            stack.push_back(n);
        }
    }
    return seen;
}

// The delete rule kept incrementally over the whole fold: one view holds the replay of the
// fold list's first `base_` entries, rewound or moved on for each deleting entry; entries of
// the deleter's past beyond that point are replayed on top and undone afterwards.
class Deletes {
  public:
    Deletes(FoldList& list, const Places& initial) : list_(list) {
        base_view(view_, initial);
        marks_.push_back(view_.mark());
        // The least covered prefix from each fold index on: past the point where it exceeds a
        // deleter's position, every later entry has the deleter in its past.
        const auto& covered = list_.graph.covered();
        suffix_min_.assign(list_.entries.size() + 1, UINT64_MAX);
        for (std::size_t j = list_.entries.size(); j-- > 0;)
            suffix_min_[j] = std::min(suffix_min_[j + 1], std::uint64_t{covered[list_.positions[j]]});
    }

    class ForEntry final : public DeleteRule {
      public:
        ForEntry(Deletes& d, std::size_t k) : d_(d), k_(k) { d_.begin(k); }
        ~ForEntry() override { d_.view_.undo_to(d_.extras_); }
        ForEntry(const ForEntry&) = delete;
        ForEntry& operator=(const ForEntry&) = delete;

        Removal removes(std::uint32_t op, const NodeId& node) override {
            const SpaceEntry& e = *d_.list_.entries[k_];
            if (op > own_) {
                d_.view_.replay_ops(e.id(), e.ops(), own_, op - own_);
                own_ = op;
            }
            return finish(d_.view_, d_.list_.rules, node, d_.concurrent_);
        }

      private:
        Deletes& d_;
        std::size_t k_;
        std::uint32_t own_ = 0;
    };

  private:
    // Brings the view to the deleter's past and gathers the touches of concurrent entries.
    void begin(std::size_t k) {
        const Graph& g = list_.graph;
        const SpaceEntry& e = *list_.entries[k];
        const std::uint64_t pos = list_.positions[k];
        const std::uint64_t cover = g.covered()[pos];
        // Every fold entry before r lies in the deleter's past.
        std::size_t r = static_cast<std::size_t>(
            std::lower_bound(list_.positions.begin(), list_.positions.begin() + k, cover) -
            list_.positions.begin());
        if (base_ > r) {
            view_.undo_to(marks_[r]);
            marks_.resize(r + 1);
            base_ = r;
        }
        while (base_ < r) {
            const SpaceEntry* c = list_.entries[base_];
            view_.replay_ops(c->id(), c->ops(), 0, c->ops().size());
            ++base_;
            marks_.push_back(view_.mark());
        }
        extras_ = view_.mark();
        concurrent_.clear();
        // The deleter's past and future among the entries around it, each
        // found by one walk: asking `reaches` entry by entry costs a walk
        // each, which grows with the square of a long concurrent branch.
        if (r < k) {
            const std::uint64_t from = list_.positions[r];
            const auto past = walk(
                g, e.id(), [&g](std::uint32_t x) { return g.parents_at(x); },
                [from](std::uint64_t p) { return p >= from; });
            for (std::size_t j = r; j < k; ++j) {
                const SpaceEntry* c = list_.entries[j];
                if (past.contains(g.number(c->id())))
                    view_.replay_ops(c->id(), c->ops(), 0, c->ops().size());
                else
                    concurrent_.push_back(&list_.touches(j));
            }
        }
        std::size_t end = k + 1;
        while (end < list_.entries.size() && suffix_min_[end] <= pos) ++end;
        if (end > k + 1) {
            const std::uint64_t upto = list_.positions[end - 1];
            const auto future = walk(
                g, e.id(), [&g](std::uint32_t x) { return g.children_at(x); },
                [upto](std::uint64_t p) { return p <= upto; });
            for (std::size_t j = k + 1; j < end; ++j)
                if (!future.contains(g.number(list_.entries[j]->id())))
                    concurrent_.push_back(&list_.touches(j));
        }
    }

    FoldList& list_;
    Positions view_;
    std::size_t base_ = 0;
    std::vector<std::size_t> marks_;  // marks_[j]: the view holding the first j entries
    std::size_t extras_ = 0;
    std::vector<std::uint64_t> suffix_min_;
    std::vector<const std::vector<NodeId>*> concurrent_;
};

// ---- accepting and applying ----

State Fold::start(NodeKind kind, const State* initial) {
    if (!initial) return State(std::move(kind));
    State s = *initial;
    s.applied_.clear();
    s.accepted_.clear();
    s.rejected_.clear();
    return s;
}

namespace {

bool integer_one(const Value* v) {
    if (!v) return false;
    const auto* i = v->as_int();
    return i && i->get() == 1;
}

}  // namespace

bool Fold::accept(State& s, const Graph& graph, const SpaceEntry& e, AdminCache& admins,
                  Journal* journal) {
    const Id32& id = e.id();
    const bool relationship = s.kind_.is(numbers::space_kind::RELATIONSHIP);
    const bool group = s.kind_.is(numbers::space_kind::GROUP);
    // Few creations per entry: a list searched in place beats a table here.
    std::vector<std::pair<NodeId, Creation>> made;
    auto made_here = [&](const NodeId& n) -> const Creation* {
        for (const auto& [m, c] : made)
            if (m == n) return &c;
        return nullptr;
    };
    std::optional<NodeId> reach;
    auto own_reach = [&]() -> const NodeId& {
        if (!reach) reach = reach_node_id(e.author());
        return *reach;
    };
    auto creation = [&](const NodeId& n) -> std::optional<Creation> {
        if (const Creation* m = made_here(n)) return *m;
        return s.creation(n);
    };
    std::optional<std::uint32_t> self;
    auto known = [&](const NodeId& n) {
        if (n == ROOT || made_here(n)) return true;
        const std::optional<Creation> c = s.creation(n);
        if (!c) return false;
        const Id32& by = c->entry;
        if (by == id) return true;
        const std::uint32_t at = graph.number(by);
        if (at == Graph::NONE) return true;
        if (!self) self = graph.number(id);
        return *self != Graph::NONE && graph.reaches_at(at, *self);
    };
    auto may_change = [&](const NodeId& n) {
        const std::optional<Creation> c = creation(n);
        return c && (!c->owned || c->author == e.author());
    };
    // A reference field: absent, or 16 bytes naming a known node other than the root.
    auto names_known = [&](const Value* v) {
        if (!v) return true;
        const auto* b = v->as_bytes();
        if (!b || b->size() != 16) return false;
        NodeId n;
        std::copy(b->begin(), b->end(), n.begin());
        return n != ROOT && known(n);
    };
    auto refers_field = [&](const NodeKind& kind) -> std::optional<std::uint64_t> {
        if (!relationship) return std::nullopt;
        if (kind.is(numbers::node_kind::MESSAGE)) return numbers::node_field::MESSAGE_REFERS;
        if (kind.is(numbers::node_kind::READ_MARKER))
            return numbers::node_field::READ_MARKER_REFERS;
        return std::nullopt;
    };

    const auto& ops = e.ops();
    for (std::size_t i = 0; i < ops.size(); ++i) {
        const SpaceOp& op = ops[i];
        if (const auto* c = op.get_if<B::Create>()) {
            if (!known(c->parent)) return false;
            for (const auto& [key, value] : c->fields)
                if (key >= numbers::node_field::FIELD_LIMIT) return false;
            if (auto f = refers_field(c->kind); f && !names_known(c->fields.get(*f))) return false;
            bool owned = integer_one(c->fields.get(numbers::node_field::OWNED));
            if (owned && group && s.placeless_kind(c->kind) && !admins.ask(id)) owned = false;
            made.emplace_back(entry::derived_id(id, i), Creation{c->kind, id, e.author(), owned});
        } else if (const auto* st = op.get_if<B::Set>()) {
            if (st->node == own_reach()) continue;
            if (st->node == ROOT || !known(st->node) || !may_change(st->node)) return false;
            const std::optional<Creation> c = creation(st->node);
            auto f = refers_field(c->kind);
            if (f && *f == st->field && !names_known(st->value ? &*st->value : nullptr))
                return false;
        } else if (const auto* m = op.get_if<B::Move>()) {
            if (m->node == ROOT || !known(m->node) || !known(m->parent) || !may_change(m->node))
                return false;
        } else if (const auto* d = op.get_if<B::Delete>()) {
            if (d->node == ROOT || !known(d->node) || !may_change(d->node)) return false;
        } else if (const auto* r = op.get_if<B::Restore>()) {
            if (r->node == ROOT || !known(r->node) || !may_change(r->node)) return false;
        } else if (const auto* u = op.get_if<B::Unparsed>()) {
            if (u->number && *u->number >= numbers::op::FIRST_NODE_OP) return false;
        }
    }
    for (auto& [n, c] : made) {
        NodeKind kind = c.kind;
        if (journal) {
            journal->created(s, n);
            if (s.placeless_kind(kind) && !s.placeless_.contains(n)) journal->indexed(s, n, kind);
        }
        s.keep_creation(n, c);
        s.index(n, kind);
    }
    return true;
}

void Fold::apply(State& s, const Graph& graph, const SpaceEntry& e, DeleteRule* rule,
                 AdminCache& admins, Journal* journal) {
    const Id32& id = e.id();
    auto keep = [&](const NodeId& n) {
        s.touches_.note(n);
        if (journal) journal->node(s, n);
    };
    auto link = [&](const NodeId& parent, const NodeId& child) {
        if (s.children_[parent].insert(child).second && journal) journal->link(parent, child, true);
    };
    auto unlink = [&](const NodeId& parent, const NodeId& child) {
        auto kids = s.children_.find(parent);
        if (kids == s.children_.end()) return;
        if (kids->second.erase(child) && journal) journal->link(parent, child, false);
        if (kids->second.empty()) s.children_.erase(kids);
    };
    const bool group = s.kind_.is(numbers::space_kind::GROUP);
    std::optional<NodeId> reach;
    // (reach node?, node, field) -> the register's length after this entry's first plain set.
    using Key = std::tuple<bool, NodeId, std::uint64_t>;
    // Few registers per entry: small lists beat node-based containers here.
    std::vector<std::pair<Key, std::size_t>> first_set;
    std::vector<Key> touched;
    // Whether an entry lies in this entry's past: the graph's covered prefix answers most
    // questions without a search.
    const auto here_at = graph.position(id);
    const std::uint64_t covered = here_at ? graph.covered()[*here_at] : 0;
    auto before_here = [&](const Id32& other) {
        auto p = graph.position(other);
        if (!p) return true;  // not held: written before anything here
        if (*p < covered) return true;
        return graph.reaches(other, id);
    };
    auto reg_of = [&](const Key& k) -> Register* {
        if (!std::get<0>(k)) s.touches_.note(std::get<1>(k));
        if (journal) {
            if (std::get<0>(k))
                journal->reach(s, std::get<1>(k), std::get<2>(k));
            else
                journal->node(s, std::get<1>(k));
        }
        if (std::get<0>(k)) return &s.reach_[std::get<1>(k)][std::get<2>(k)];
        auto it = s.nodes_.find(std::get<1>(k));
        return it == s.nodes_.end() ? nullptr : &it->second.fields[std::get<2>(k)];
    };

    const auto& ops = e.ops();
    for (std::size_t index = 0; index < ops.size(); ++index) {
        const SpaceOp& op = ops[index];
        const auto i = static_cast<std::uint32_t>(index);
        if (group && admins_word(s.kind_, s.placeless_, op) && !admins.ask(id)) continue;
        const OpAt here{i, id};

        if (const auto* c = op.get_if<B::Create>()) {
            NodeId nid = entry::derived_id(id, index);
            Node n;
            if (!(group && s.placeless_kind(c->kind) && !admins.ask(id))) {
                n.fields.reserve(c->fields.size());
                for (const auto& [key, value] : c->fields)
                    n.fields[key] = Register{FieldValue{value, id, i}};
            }
            n.created_at = e.time();
            n.name = c->name;
            n.kind = c->kind;
            n.id = nid;
            n.parent = c->parent;
            n.made(id, i);
            n.author = e.author();
            n.created_op = i;
            keep(nid);
            if (auto old = s.nodes_.find(nid); old != s.nodes_.end())
                unlink(old->second.parent, nid);
            link(c->parent, nid);
            velkaron_identity::dag::grow_ahead(s.nodes_);
            s.nodes_[nid] = std::move(n);
            s.take_creation(nid);
        } else if (const auto* st = op.get_if<B::Set>()) {
            Key k;
            if (s.nodes_.contains(st->node)) {
                k = Key{false, st->node, st->field};
            } else {
                if (!reach) reach = reach_node_id(e.author());
                if (st->node != *reach) continue;
                k = Key{true, st->node, st->field};
            }
            Register* reg = reg_of(k);
            if (!st->beside) {
                auto f = std::ranges::find(first_set, k, &std::pair<Key, std::size_t>::first);
                if (f != first_set.end()) {
                    reg->erase(reg->begin() +
                                   static_cast<std::ptrdiff_t>(std::min(f->second, reg->size())),
                               reg->end());
                } else {
                    reg->erase_if([&](const FieldValue& fv) {
                        return fv.entry == id || before_here(fv.entry);
                    });
                    first_set.emplace_back(k, reg->size());
                }
            }
            reg->push_back(FieldValue{st->value, id, i});
            if (std::ranges::find(touched, k) == touched.end()) touched.push_back(k);
        } else if (const auto* m = op.get_if<B::Move>()) {
            auto it = s.nodes_.find(m->node);
            if (it == s.nodes_.end()) continue;
            NodeId current = m->parent;
            bool cycle = false;
            for (std::size_t steps = s.nodes_.size() + 1; steps > 0; --steps) {
                if (current == m->node) {
                    cycle = true;
                    break;
                }
                auto up = s.nodes_.find(current);
                if (up == s.nodes_.end()) break;
                current = up->second.parent;
            }
            if (cycle) continue;
            keep(m->node);
            Node& n = it->second;
            unlink(n.parent, n.id);
            link(m->parent, n.id);
            n.parent = m->parent;
            n.name = m->name;
            n.moved(id, i);
        } else if (const auto* d = op.get_if<B::Delete>()) {
            auto it = s.nodes_.find(d->node);
            if (d->beside) {
                if (it != s.nodes_.end() && !it->second.deleted) {
                    keep(d->node);
                    it->second.contested = true;
                }
                continue;
            }
            if (it != s.nodes_.end() && it->second.deleted) continue;
            Removal removal = rule ? rule->removes(i, d->node) : Removal{s.subtree(d->node), false};
            for (const NodeId& r : removal.nodes) {
                auto x = s.nodes_.find(r);
                if (x == s.nodes_.end() || x->second.deleted) continue;
                keep(r);
                x->second.deleted = true;
                x->second.deleted_by = here;
                // A deleted node is no longer left standing: its contest ends with it, so
                // that its canonical record (one deletion number) reads back as deleted.
                x->second.contested = false;
                x->second.contested_by.reset();
            }
            it = s.nodes_.find(d->node);
            if (removal.contest && it != s.nodes_.end()) {
                keep(d->node);
                it->second.contested = true;
                it->second.contested_by = here;
            }
        } else if (const auto* r = op.get_if<B::Restore>()) {
            auto it = s.nodes_.find(r->node);
            std::optional<OpRef> remembered;
            if (it != s.nodes_.end()) remembered = it->second.deleted_by.get();
            for (const NodeId& u : s.subtree(r->node)) {
                auto x = s.nodes_.find(u);
                if (x == s.nodes_.end()) continue;
                Node& n = x->second;
                if (u == r->node) {
                    keep(u);
                    if (n.deleted) n.set_placed_by(here);
                } else if (!remembered || n.deleted_by != remembered) {
                    continue;
                }
                keep(u);
                n.deleted = false;
                n.contested = false;
                n.deleted_by.reset();
                n.contested_by.reset();
            }
        }
    }
    for (const Key& k : touched) {
        Register* reg = reg_of(k);
        if (!reg) error::broken_invariant("a register set by the entry is held");
        std::ranges::stable_sort(*reg, [](const FieldValue& a, const FieldValue& b) {
            return std::tie(a.entry, a.op) < std::tie(b.entry, b.op);
        });
    }
    s.applied_.push_back(id);
    s.accepted_.add_last(s.applied_);
}

void Fold::run(State& s, const Graph& graph, const std::function<bool(const Id32&)>& folds,
               AdminCache& admins, bool by_definition, Refold* refold, std::size_t unwritten) {
    FoldList list{graph, Rules{s, admins}, {}, {}, {}};
    std::optional<Journal> accepts;
    std::optional<Journal> applies;
    if (refold) {
        accepts.emplace(refold->accepts_);
        applies.emplace(refold->applies_);
    }
    const std::size_t first_step = refold ? refold->steps_.size() : 0;
    const auto& sequence = graph.sequence();
    for (std::size_t p = 0; p < sequence.size(); ++p) {
        const Id32& id = sequence[p];
        if (!folds(id)) continue;
        const SpaceEntry* e = graph.get(id);
        if (!e) error::broken_invariant("entries folded are in the graph");
        const bool written = refold && refold->steps_.size() >= first_step + unwritten;
        if (refold) {
            refold->steps_.push_back(
                Refold::Step{graph.number(id), false, false, refold->accepts_.size(), 0});
            if (written) accepts->next();
        }
        if (accept(s, graph, *e, admins, written ? &*accepts : nullptr)) {
            list.entries.push_back(e);
            list.positions.push_back(p);
            if (refold) refold->steps_.back().accepted = true;
        } else {
            s.rejected_.insert(id);
        }
    }
    list.touched.resize(list.entries.size());
    // The deleter's view starts from the places of the nodes carried in.
    Places initial_nodes;
    if (std::ranges::any_of(list.entries,
                            [](const SpaceEntry* e) { return has_plain_delete(*e); })) {
        initial_nodes.reserve(s.nodes_.size());
        for (const auto& [id, n] : s.nodes_) initial_nodes.emplace_back(id, n.parent);
    }
    std::unique_ptr<Deletes> deletes;
    auto apply_one = [&](std::size_t k, bool written) {
        const SpaceEntry& e = *list.entries[k];
        Journal* journal = written ? &*applies : nullptr;
        if (!has_plain_delete(e)) {
            apply(s, graph, e, nullptr, admins, journal);
        } else if (by_definition) {
            DefinedRule rule(list, initial_nodes, k);
            apply(s, graph, e, &rule, admins, journal);
        } else {
            if (!deletes) deletes = std::make_unique<Deletes>(list, initial_nodes);
            Deletes::ForEntry rule(deletes.operator*(), k);
            apply(s, graph, e, &rule, admins, journal);
        }
    };
    if (!refold) {
        for (std::size_t k = 0; k < list.entries.size(); ++k) apply_one(k, false);
        return;
    }
    std::size_t k = 0;
    for (std::size_t at = first_step; at < refold->steps_.size(); ++at) {
        Refold::Step& step = refold->steps_[at];
        step.applies_from = refold->applies_.size();
        if (!step.accepted) continue;
        const bool written = at >= first_step + unwritten;
        if (written) applies->next();
        if (has_plain_delete(*list.entries[k])) {
            step.deletes = true;
            refold->deleting_.push_back(at);
        }
        apply_one(k++, written);
    }
}

// ---- the journal ----

void Journal::next() {
    nodes_.clear();
    reach_.clear();
}

void Journal::node(const State& s, const NodeId& id) {
    if (std::ranges::find(nodes_, id) != nodes_.end()) return;
    nodes_.push_back(id);
    const Node* n = s.node(id);
    out_.emplace_back(NodeWas{id, n ? std::make_unique<Node>(*n) : nullptr});
}

void Journal::link(const NodeId& parent, const NodeId& child, bool added) {
    out_.emplace_back(LinkWas{parent, child, added});
}

void Journal::reach(const State& s, const NodeId& node, std::uint64_t field) {
    const std::pair<NodeId, std::uint64_t> key{node, field};
    if (std::ranges::find(reach_, key) != reach_.end()) return;
    reach_.push_back(key);
    ReachWas was{node, field, false, nullptr};
    if (auto it = s.reach().find(node); it != s.reach().end()) {
        was.node_was = true;
        if (auto f = it->second.find(field); f != it->second.end())
            was.before = std::make_unique<Register>(f->second);
    }
    out_.emplace_back(std::move(was));
}

void Journal::created(const State& s, const NodeId& id) {
    auto it = s.created_apart().find(id);
    out_.emplace_back(
        CreatedWas{id, it == s.created_apart().end() ? nullptr : std::make_unique<Creation>(it->second)});
}

void Journal::indexed(const State& s, const NodeId& id, const NodeKind& kind) {
    out_.emplace_back(IndexedWas{id, s.by_kind().contains(kind)});
}

void Fold::undo(State& s, std::vector<Change>& changes, std::size_t to) {
    while (changes.size() > to) {
        Change& c = changes.back();
        if (auto* n = std::get_if<NodeWas>(&c)) {
            s.touches_.note(n->id);
            if (n->before)
                s.nodes_[n->id] = std::move(*n->before);
            else
                s.nodes_.erase(n->id);
        } else if (auto* l = std::get_if<LinkWas>(&c)) {
            s.touches_.note(l->child);
            if (l->added) {
                auto kids = s.children_.find(l->parent);
                if (kids == s.children_.end()) error::broken_invariant("an undone child is held");
                kids->second.erase(l->child);
                if (kids->second.empty()) s.children_.erase(kids);
            } else {
                s.children_[l->parent].insert(l->child);
            }
        } else if (auto* r = std::get_if<ReachWas>(&c)) {
            if (r->before) {
                s.reach_[r->node][r->field] = std::move(*r->before);
            } else if (auto it = s.reach_.find(r->node); it != s.reach_.end()) {
                if (r->node_was)
                    it->second.erase(r->field);
                else
                    s.reach_.erase(it);
            }
        } else if (auto* m = std::get_if<CreatedWas>(&c)) {
            if (m->before)
                s.created_[m->id] = std::move(*m->before);
            else
                s.created_.erase(m->id);
        } else if (auto* x = std::get_if<IndexedWas>(&c)) {
            auto it = s.placeless_.find(x->id);
            if (it == s.placeless_.end()) error::broken_invariant("an undone index is held");
            auto list = s.by_kind_.find(it->second);
            if (list == s.by_kind_.end() || list->second.empty())
                error::broken_invariant("an undone index is listed");
            list->second.pop_back();
            if (!x->kind_was) s.by_kind_.erase(list);
            s.placeless_.erase(it);
        }
        changes.pop_back();
    }
}

}  // namespace detail

// ---- the public fold ----

State State::compute_with(NodeKind kind, const State* initial, const Graph& graph,
                          const IdSet& valid, const AdminTest& admin, bool by_definition) {
    State s = detail::Fold::start(std::move(kind), initial);
    detail::AdminCache admins(admin);
    detail::Fold::run(
        s, graph, [&valid](const Id32& id) { return valid.contains(id); }, admins, by_definition,
        nullptr);
    return s;
}

State State::compute_from(const State& initial, const Graph& graph, const IdSet& valid,
                          const AdminTest& admin) {
    return compute_with(initial.kind(), &initial, graph, valid, admin, false);
}

State State::compute(NodeKind kind, const Graph& graph, const IdSet& valid,
                     const AdminTest& admin) {
    return compute_with(std::move(kind), nullptr, graph, valid, admin, false);
}

State State::compute_by_definition(NodeKind kind, const State* initial, const Graph& graph,
                                   const IdSet& valid) {
    AdminTest admin = [&graph, &valid](const Id32& e) {
        return admin_by_definition(graph, valid, e);
    };
    return compute_with(std::move(kind), initial, graph, valid, admin, true);
}

bool State::accept(State& state, const Graph& graph, const SpaceEntry& entry,
                   const AdminTest& admin) {
    detail::AdminCache admins(admin);
    return detail::Fold::accept(state, graph, entry, admins);
}

bool State::append(State& state, const Graph& graph, const SpaceEntry& entry,
                   const AdminTest& admin) {
    detail::AdminCache admins(admin);
    if (!detail::Fold::accept(state, graph, entry, admins)) {
        state.rejected_.insert(entry.id());
        return false;
    }
    detail::Fold::apply(state, graph, entry, nullptr, admins);
    return true;
}

}  // namespace velkaron_space::state
