#include "identity/datalog_eval.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <set>
#include <unordered_map>

namespace velkaron_identity::datalog {
namespace {

using detail::TupleStore;
using detail::ValTable;

constexpr std::uint32_t none = 0xFFFFFFFFu;

// Positions of the tuples of one relation grouped by their values at some argument
// positions. It follows the relation as it grows: catch_up adds the new tuples.
class Index {
  public:
    explicit Index(std::vector<std::uint32_t> positions) : positions_(std::move(positions)) {}

    void catch_up(const TupleStore& store) {
        if (covered_ == store.size()) return;
        next_.resize(store.size(), none);
        key_.resize(positions_.size());
        for (std::uint32_t p = covered_; p < store.size(); ++p) {
            const std::uint32_t* t = store.at(p);
            for (std::size_t i = 0; i < positions_.size(); ++i) key_[i] = t[positions_[i]];
            if ((heads_.size() + 1) * 2 > slots_.size()) rehash(store);
            const std::size_t mask = slots_.size() - 1;
            std::size_t i = detail::hash_codes(key_.data(), key_.size()) & mask;
            while (slots_[i] != none && !same_key(store, reps_[slots_[i]], key_.data())) {
                i = (i + 1) & mask;
            }
            if (slots_[i] == none) {
                slots_[i] = static_cast<std::uint32_t>(heads_.size());
                heads_.push_back(p);
                tails_.push_back(p);
                reps_.push_back(p);
            } else {
                const std::uint32_t e = slots_[i];
                next_[tails_[e]] = p;
                tails_[e] = p;
            }
        }
        covered_ = store.size();
    }

    // The first position with the key, or none; go on with next.
    std::uint32_t first(const TupleStore& store, const std::uint32_t* key) const {
        if (slots_.empty()) return none;
        const std::size_t mask = slots_.size() - 1;
        std::size_t i = detail::hash_codes(key, positions_.size()) & mask;
        while (slots_[i] != none) {
            if (same_key(store, reps_[slots_[i]], key)) return heads_[slots_[i]];
            i = (i + 1) & mask;
        }
        return none;
    }
    std::uint32_t next(std::uint32_t pos) const { return next_[pos]; }

  private:
    bool same_key(const TupleStore& store, std::uint32_t pos, const std::uint32_t* key) const {
        const std::uint32_t* t = store.at(pos);
        for (std::size_t i = 0; i < positions_.size(); ++i) {
            if (t[positions_[i]] != key[i]) return false;
        }
        return true;
    }

    void rehash(const TupleStore& store) {
        std::size_t want = std::max<std::size_t>(16, slots_.size() * 2);
        slots_.assign(want, none);
        const std::size_t mask = want - 1;
        std::vector<std::uint32_t> key(positions_.size());
        for (std::uint32_t e = 0; e < heads_.size(); ++e) {
            const std::uint32_t* t = store.at(reps_[e]);
            for (std::size_t i = 0; i < positions_.size(); ++i) key[i] = t[positions_[i]];
            std::size_t i = detail::hash_codes(key.data(), key.size()) & mask;
            while (slots_[i] != none) i = (i + 1) & mask;
            slots_[i] = e;
        }
    }

    std::vector<std::uint32_t> positions_;
    std::vector<std::uint32_t> slots_;  // key entry numbers, open addressing
    std::vector<std::uint32_t> heads_, tails_, reps_;
    detail::Buffer<std::uint32_t> next_;  // per tuple position
    std::vector<std::uint32_t> key_;
    std::uint32_t covered_ = 0;
};

// The tuples of a relation that no longer grows, grouped by their values at some
// argument positions, so that the tuples of one key are read in one sweep. A relation
// whose tuples already come in runs of one key, as the large input relations do, is read
// where it lies; any other is copied in key order.
class GroupIndex {
  public:
    GroupIndex(const TupleStore& store, std::vector<std::uint32_t> positions)
        : positions_(std::move(positions)), arity_(store.arity()) {
        if (!in_runs(store)) copy_grouped(store);
    }

    // The tuples with the key, one after another.
    std::pair<const std::uint32_t*, std::uint32_t> lookup(const std::uint32_t* key) const {
        const std::size_t i = find(key);
        if (slots_[i] == none) return {nullptr, 0};
        const std::uint32_t e = slots_[i];
        return {base_ + std::size_t{starts_[e]} * arity_, counts_[e]};
    }

  private:
    std::uint32_t add_key(const std::uint32_t* key) {
        if ((counts_.size() + 1) * 2 > slots_.size()) grow();
        const std::size_t i = find(key);
        if (slots_[i] == none) {
            slots_[i] = static_cast<std::uint32_t>(counts_.size());
            counts_.push_back(0);
            keys_.insert(keys_.end(), key, key + positions_.size());
        }
        return slots_[i];
    }

    // Indexes the runs in place when no key comes back after another one.
    bool in_runs(const TupleStore& store) {
        const std::uint32_t n = store.size();
        const std::size_t klen = positions_.size();
        slots_.assign(16, none);
        std::vector<std::uint32_t> key(klen), last(klen);
        for (std::uint32_t p = 0; p < n; ++p) {
            const std::uint32_t* t = store.at(p);
            for (std::size_t i = 0; i < klen; ++i) key[i] = t[positions_[i]];
            if (p > 0 && key == last) {
                ++counts_.back();
                continue;
            }
            const std::uint32_t e = add_key(key.data());
            if (e + 1 != counts_.size()) {
                slots_.clear();
                keys_.clear();
                counts_.clear();
                starts_.clear();
                return false;
            }
            starts_.push_back(p);
            counts_.back() = 1;
            last = key;
        }
        base_ = store.codes().data();
        return true;
    }

    void copy_grouped(const TupleStore& store) {
        const std::uint32_t n = store.size();
        const std::size_t klen = positions_.size();
        detail::Buffer<std::uint32_t> entry_of;
        entry_of.reserve(n);
        std::vector<std::uint32_t> key(klen);
        slots_.assign(16, none);
        for (std::uint32_t p = 0; p < n; ++p) {
            const std::uint32_t* t = store.at(p);
            for (std::size_t i = 0; i < klen; ++i) key[i] = t[positions_[i]];
            const std::uint32_t e = add_key(key.data());
            entry_of.push_back(e);
            ++counts_[e];
        }
        starts_.assign(counts_.size() + 1, 0);
        for (std::size_t e = 0; e < counts_.size(); ++e) starts_[e + 1] = starts_[e] + counts_[e];
        std::vector<std::uint32_t> cursor(starts_.begin(), starts_.end() - 1);
        grouped_.resize(std::size_t{n} * arity_);
        for (std::uint32_t p = 0; p < n; ++p) {
            const std::uint32_t* t = store.at(p);
            std::uint32_t* to = grouped_.data() + std::size_t{cursor[entry_of[p]]++} * arity_;
            for (std::uint32_t c = 0; c < arity_; ++c) to[c] = t[c];
        }
        base_ = grouped_.data();
    }

    std::size_t find(const std::uint32_t* key) const {
        const std::size_t klen = positions_.size();
        const std::size_t mask = slots_.size() - 1;
        std::size_t i = detail::hash_codes(key, klen) & mask;
        while (slots_[i] != none &&
               !std::equal(key, key + klen, keys_.data() + std::size_t{slots_[i]} * klen)) {
            i = (i + 1) & mask;
        }
        return i;
    }

    void grow() {
        const std::size_t klen = positions_.size();
        slots_.assign(slots_.size() * 2, none);
        const std::size_t mask = slots_.size() - 1;
        for (std::uint32_t e = 0; e < counts_.size(); ++e) {
            std::size_t i = detail::hash_codes(keys_.data() + std::size_t{e} * klen, klen) & mask;
            while (slots_[i] != none) i = (i + 1) & mask;
            slots_[i] = e;
        }
    }

    std::vector<std::uint32_t> positions_;
    std::uint32_t arity_;
    std::vector<std::uint32_t> slots_;  // key entry numbers, open addressing
    std::vector<std::uint32_t> keys_;   // per entry, its key
    std::vector<std::uint32_t> counts_, starts_;
    detail::Buffer<std::uint32_t> grouped_;  // every tuple, by key, unless read in place
    const std::uint32_t* base_ = nullptr;    // the store's tuples, or grouped_
};

struct Rel {
    // Input relations share the tuples of the facts; a relation is copied before it
    // changes, which a checked program never does to an input.
    std::shared_ptr<TupleStore> store = std::make_shared<TupleStore>();
    std::unordered_map<std::uint64_t, std::unique_ptr<Index>> indexes;
    std::unordered_map<std::uint64_t, std::unique_ptr<GroupIndex>> groups;
    std::uint32_t delta_begin = 0, delta_end = 0;  // tuples new in the last round
    bool growing = false;                          // derived in the stratum that runs

    GroupIndex& group(std::uint64_t mask, const std::vector<std::uint32_t>& positions) {
        auto& slot = groups[mask];
        if (!slot) slot = std::make_unique<GroupIndex>(*store, positions);
        return *slot;
    }

    Index& index(std::uint64_t mask, const std::vector<std::uint32_t>& positions) {
        auto& slot = indexes[mask];
        if (!slot) slot = std::make_unique<Index>(positions);
        slot->catch_up(*store);
        return *slot;
    }
};

struct Operand {
    bool is_slot = false;
    std::uint32_t v = 0;  // code or slot
};

struct Arg {
    enum Kind : std::uint8_t { konst, bound, bind, check };
    Kind kind = konst;
    std::uint32_t v = 0;  // code or slot
};

struct Join {
    std::uint32_t pred = 0;
    std::vector<Arg> args;
    bool full = false;   // every argument known: one membership test
    bool delta = false;  // over the tuples new in the last round
    std::uint64_t mask = 0;
    std::vector<std::uint32_t> key_positions;
};

struct Step {
    enum Kind : std::uint8_t { join, negation, comparison, unsafe };
    Kind kind = join;
    Join atom;  // join, negation
    Operand left, right;
    CmpOp op = CmpOp::eq;
};

struct CountPlan {
    std::vector<Step> steps;
    std::vector<std::uint32_t> counted;
    bool counted_unbound = false;
    Operand threshold;
    bool threshold_unbound = false;
    CmpOp op = CmpOp::ge;
};

struct Plan {
    std::vector<Step> steps;
    std::vector<CountPlan> counts;
    std::vector<Operand> head;
    bool head_unbound = false;
    std::uint32_t pred = 0;
    std::uint32_t slots = 0;
    std::uint32_t delta_pred = none;
};

class Planner {
  public:
    explicit Planner(ValTable& table) : table_(table) {}

    // The sizes of the relations when the stratum starts, for the join order.
    void set_sizes(std::vector<std::uint32_t> sizes) { sizes_ = std::move(sizes); }

    Operand operand(const CTerm& t) {
        if (t.is_slot()) return {true, t.slot};
        return {false, table_.encode(t.value)};
    }

    Join join(const CAtom& atom, std::vector<bool>& bound, bool delta) {
        Join j;
        j.pred = atom.pred;
        j.delta = delta;
        bool all = true;
        std::vector<bool> seen(bound.size(), false);
        for (std::size_t i = 0; i < atom.args.size(); ++i) {
            const CTerm& t = atom.args[i];
            Arg a;
            if (!t.is_slot()) {
                a = {Arg::konst, table_.encode(t.value)};
            } else if (bound[t.slot]) {
                a = {Arg::bound, t.slot};
            } else if (seen[t.slot]) {
                a = {Arg::check, t.slot};
                all = false;
            } else {
                a = {Arg::bind, t.slot};
                seen[t.slot] = true;
                all = false;
            }
            if ((a.kind == Arg::konst || a.kind == Arg::bound) && i < 64) {
                j.mask |= std::uint64_t{1} << i;
                j.key_positions.push_back(static_cast<std::uint32_t>(i));
            }
            j.args.push_back(a);
        }
        j.full = all && !delta;
        for (std::size_t s = 0; s < seen.size(); ++s) {
            if (seen[s]) bound[s] = true;
        }
        return j;
    }

    static std::size_t known_args(const CAtom& atom, const std::vector<bool>& bound) {
        std::size_t n = 0;
        for (const CTerm& t : atom.args) {
            if (!t.is_slot() || bound[t.slot]) ++n;
        }
        return n;
    }

    // Joins the delta literal first, then the fewest expected matches; each
    // filter as soon as its variables are bound.
    std::vector<Step> steps(const std::vector<const CLit*>& lits, std::vector<bool>& bound,
                            std::size_t delta) {
        std::vector<Step> out;
        std::vector<bool> pending(lits.size(), true);
        while (true) {
            bool progress = true;
            while (progress) {
                progress = false;
                for (std::size_t i = 0; i < lits.size(); ++i) {
                    if (!pending[i]) continue;
                    const CLit& l = *lits[i];
                    if (l.kind == CLit::Kind::negated) {
                        if (known_args(l.atom, bound) != l.atom.args.size()) continue;
                        Step s;
                        s.kind = Step::negation;
                        s.atom = join(l.atom, bound, false);
                        out.push_back(std::move(s));
                    } else if (l.kind == CLit::Kind::comparison) {
                        if ((l.left.is_slot() && !bound[l.left.slot]) ||
                            (l.right.is_slot() && !bound[l.right.slot])) {
                            continue;
                        }
                        Step s;
                        s.kind = Step::comparison;
                        s.left = operand(l.left);
                        s.right = operand(l.right);
                        s.op = l.op;
                        out.push_back(std::move(s));
                    } else {
                        continue;
                    }
                    pending[i] = false;
                    progress = true;
                }
            }
            std::size_t best = lits.size();
            if (delta < lits.size() && pending[delta]) {
                best = delta;
            } else {
                // Fewest expected matches first: a relation of n tuples with k of its
                // a arguments known yields about n^((a-k)/a) of them.
                double best_cost = 0;
                for (std::size_t i = 0; i < lits.size(); ++i) {
                    if (!pending[i] || lits[i]->kind != CLit::Kind::positive) continue;
                    const CAtom& atom = lits[i]->atom;
                    const std::size_t k = known_args(atom, bound);
                    const double n = atom.pred < sizes_.size() ? sizes_[atom.pred] : 0;
                    const double a = static_cast<double>(atom.args.size());
                    const double cost =
                        k == atom.args.size() ? 0 : std::pow(n, (a - static_cast<double>(k)) / a);
                    if (best == lits.size() || cost < best_cost) {
                        best = i;
                        best_cost = cost;
                    }
                }
            }
            if (best == lits.size()) {
                if (std::find(pending.begin(), pending.end(), true) != pending.end()) {
                    Step s;
                    s.kind = Step::unsafe;
                    out.push_back(std::move(s));
                }
                return out;
            }
            pending[best] = false;
            Step s;
            s.kind = Step::join;
            s.atom = join(lits[best]->atom, bound, best == delta);
            out.push_back(std::move(s));
        }
    }

    Plan plan(const CRule& rule, std::size_t delta) {
        Plan p;
        p.pred = rule.pred;
        p.slots = rule.slots;
        std::vector<bool> bound(rule.slots, false);
        std::vector<const CLit*> lits;
        for (const CLit& l : rule.body) lits.push_back(&l);
        if (delta < lits.size()) p.delta_pred = lits[delta]->atom.pred;
        p.steps = steps(lits, bound, delta);
        for (const CLit& c : rule.counts) {
            CountPlan cp;
            std::vector<bool> inner = bound;
            std::vector<CLit> atoms;
            for (const CAtom& a : c.atoms) {
                CLit l;
                l.kind = CLit::Kind::positive;
                l.atom = a;
                atoms.push_back(std::move(l));
            }
            std::vector<const CLit*> ptrs;
            for (const CLit& l : atoms) ptrs.push_back(&l);
            cp.steps = steps(ptrs, inner, ptrs.size());
            cp.counted = c.counted;
            for (std::uint32_t s : c.counted) {
                if (!inner[s]) cp.counted_unbound = true;
            }
            cp.threshold = operand(c.right);
            cp.threshold_unbound = c.right.is_slot() && !bound[c.right.slot];
            cp.op = c.op;
            p.counts.push_back(std::move(cp));
        }
        for (const CTerm& t : rule.head) {
            p.head.push_back(operand(t));
            if (t.is_slot() && !bound[t.slot]) p.head_unbound = true;
        }
        return p;
    }

  private:
    ValTable& table_;
    std::vector<std::uint32_t> sizes_;
};

class Db {
  public:
    Db(std::vector<Rel>& rels, ValTable& table, const Symbols& symbols)
        : rels_(rels), table_(table), symbols_(symbols) {}

    // Runs one plan; new head tuples go to the round's output.
    // With direct, new head tuples go straight into the head's relation, unsealed: only
    // for a relation that starts empty and that no rule of its group reads.
    void run(const Plan& plan, std::vector<std::vector<std::uint32_t>>& out,
             std::vector<std::uint32_t>& out_count, bool direct = false) {
        b_.assign(plan.slots, 0);
        direct_ = direct;
        plan_ = &plan;
        out_ = &out;
        out_count_ = &out_count;
        head_.resize(plan.head.size());
        solve(plan.steps, 0, Sink::body);
    }

  private:
    enum class Sink : std::uint8_t { body, count };

    // The key of the membership test that follows a join, made from each candidate tuple.
    struct Ahead {
        const TupleStore* store = nullptr;
        std::size_t size = 0;
        std::array<std::uint32_t, 8> key{};
        std::array<std::uint32_t, 8> from{};  // position in the candidate, or none
    };

    bool plan_ahead(const std::vector<Step>& steps, std::size_t i, Ahead& ahead) const {
        if (i + 1 >= steps.size()) return false;
        const Step& next = steps[i + 1];
        if (next.kind != Step::negation && !(next.kind == Step::join && next.atom.full))
            return false;
        const Join& probe = next.atom;
        const TupleStore& store = *rels_[probe.pred].store;
        if (!store.indexed() || store.arity() != probe.args.size() ||
            probe.args.size() > ahead.key.size())
            return false;
        const Join& j = steps[i].atom;
        for (std::size_t m = 0; m < probe.args.size(); ++m) {
            const Arg& arg = probe.args[m];
            ahead.from[m] = none;
            if (arg.kind == Arg::konst) {
                ahead.key[m] = arg.v;
                continue;
            }
            for (std::size_t q = 0; q < j.args.size(); ++q) {
                if (j.args[q].kind == Arg::bind && j.args[q].v == arg.v) {
                    ahead.from[m] = static_cast<std::uint32_t>(q);
                    break;
                }
            }
            if (ahead.from[m] == none) ahead.key[m] = b_[arg.v];
        }
        ahead.store = &store;
        ahead.size = probe.args.size();
        return true;
    }

    std::uint32_t value(const Operand& o) const { return o.is_slot ? b_[o.v] : o.v; }

    bool compare(std::uint32_t l, CmpOp op, std::uint32_t r) const {
        if (op == CmpOp::eq) return l == r;
        if (op == CmpOp::ne) return l != r;
        return cmp(symbols_, table_.decode(l), op, table_.decode(r));
    }

    bool arity_fits(const Join& j, const Rel& rel) const {
        return j.args.size() == rel.store->arity();
    }

    bool holds(const Join& j) {
        Rel& rel = rels_[j.pred];
        if (!arity_fits(j, rel)) return false;
        key_.resize(j.args.size());
        for (std::size_t i = 0; i < j.args.size(); ++i) {
            key_[i] = j.args[i].kind == Arg::konst ? j.args[i].v : b_[j.args[i].v];
        }
        return rel.store->contains(key_.data());
    }

    void solve(const std::vector<Step>& steps, std::size_t i, Sink sink) {
        if (i == steps.size()) {
            solution(sink);
            return;
        }
        const Step& s = steps[i];
        switch (s.kind) {
            case Step::negation:
                if (!holds(s.atom)) solve(steps, i + 1, sink);
                return;
            case Step::comparison:
                if (compare(value(s.left), s.op, value(s.right))) solve(steps, i + 1, sink);
                return;
            case Step::unsafe:
                broken_invariant("unsafe rule body");
            case Step::join:
                break;
        }
        const Join& j = s.atom;
        Rel& rel = rels_[j.pred];
        if (!arity_fits(j, rel)) return;
        if (j.full) {
            if (holds(j)) solve(steps, i + 1, sink);
            return;
        }
        const std::size_t n = j.args.size();
        auto try_tuple = [&](const std::uint32_t* t) {
            for (std::size_t k = 0; k < n; ++k) {
                const Arg& a = j.args[k];
                switch (a.kind) {
                    case Arg::konst:
                        if (t[k] != a.v) return;
                        break;
                    case Arg::bound:
                    case Arg::check:
                        if (t[k] != b_[a.v]) return;
                        break;
                    case Arg::bind:
                        b_[a.v] = t[k];
                        break;
                }
            }
            solve(steps, i + 1, sink);
        };
        if (j.delta) {
            const std::uint32_t end = rel.delta_end;
            for (std::uint32_t p = rel.delta_begin; p < end; ++p) try_tuple(rel.store->at(p));
        } else if (j.mask == 0) {
            const std::uint32_t end = rel.store->size();
            for (std::uint32_t p = 0; p < end; ++p) try_tuple(rel.store->at(p));
        } else if (!rel.growing) {
            key_.clear();
            for (const std::uint32_t pos : j.key_positions) {
                const Arg& a = j.args[pos];
                key_.push_back(a.kind == Arg::konst ? a.v : b_[a.v]);
            }
            const auto [first, count] = rel.group(j.mask, j.key_positions).lookup(key_.data());
            const std::size_t a = rel.store->arity();
            Ahead ahead;
            if (count >= 64 && plan_ahead(steps, i, ahead)) {
                // The membership test after this join misses the cache on nearly every
                // tuple of a large relation: start its loads a few tuples early.
                constexpr std::uint32_t lead = 8;
                for (std::uint32_t k = 0; k < count; ++k) {
                    if (k + lead < count) {
                        const std::uint32_t* t = first + (k + lead) * a;
                        for (std::size_t m = 0; m < ahead.size; ++m) {
                            if (ahead.from[m] != none) ahead.key[m] = t[ahead.from[m]];
                        }
                        ahead.store->prefetch(ahead.key.data());
                    }
                    try_tuple(first + k * a);
                }
            } else {
                for (std::uint32_t k = 0; k < count; ++k) try_tuple(first + k * a);
            }
        } else {
            Index& index = rel.index(j.mask, j.key_positions);
            key_.clear();
            for (const std::uint32_t pos : j.key_positions) {
                const Arg& a = j.args[pos];
                key_.push_back(a.kind == Arg::konst ? a.v : b_[a.v]);
            }
            for (std::uint32_t p = index.first(*rel.store, key_.data()); p != none;
                 p = index.next(p)) {
                try_tuple(rel.store->at(p));
            }
        }
    }

    void solution(Sink sink) {
        if (sink == Sink::count) {
            if (count_plan_->counted_unbound) broken_invariant("counted var");
            std::vector<std::uint32_t> values;
            values.reserve(count_plan_->counted.size());
            for (const std::uint32_t s : count_plan_->counted) values.push_back(b_[s]);
            counted_.insert(std::move(values));
            return;
        }
        for (const CountPlan& c : plan_->counts) {
            if (c.threshold_unbound) broken_invariant("bound variable");
            std::set<std::vector<std::uint32_t>> saved;
            saved.swap(counted_);
            const CountPlan* outer = count_plan_;
            count_plan_ = &c;
            solve(c.steps, 0, Sink::count);
            count_plan_ = outer;
            const auto n = static_cast<std::int64_t>(counted_.size());
            counted_.swap(saved);
            if (!cmp(symbols_, Val::num(n), c.op, table_.decode(value(c.threshold)))) return;
        }
        if (plan_->head_unbound) broken_invariant("bound variable");
        for (std::size_t k = 0; k < plan_->head.size(); ++k) head_[k] = value(plan_->head[k]);
        Rel& rel = rels_[plan_->pred];
        if (head_.size() != rel.store->arity()) return;
        if (direct_) {
            rel.store->append(head_.data());  // repeats go when the relation is sealed
            return;
        }
        if (rel.store->contains(head_.data())) return;
        auto& buf = (*out_)[plan_->pred];
        for (const std::uint32_t c : head_) buf.push_back(c);
        ++(*out_count_)[plan_->pred];
    }

    std::vector<Rel>& rels_;
    ValTable& table_;
    const Symbols& symbols_;
    const Plan* plan_ = nullptr;
    bool direct_ = false;
    const CountPlan* count_plan_ = nullptr;
    std::vector<std::vector<std::uint32_t>>* out_ = nullptr;
    std::vector<std::uint32_t>* out_count_ = nullptr;
    std::vector<std::uint32_t> b_;
    std::vector<std::uint32_t> head_;
    std::vector<std::uint32_t> key_;
    std::set<std::vector<std::uint32_t>> counted_;
};

// The predicates the rules derive, in groups that depend on each other through positive
// literals, each group after the groups it reads.
std::vector<std::vector<std::uint32_t>> components(const std::vector<const CRule*>& rules,
                                                   std::size_t preds) {
    std::vector<std::vector<std::uint32_t>> reads(preds);
    std::vector<bool> derived(preds, false);
    std::vector<std::uint32_t> heads;
    for (const CRule* r : rules) {
        if (!derived[r->pred]) heads.push_back(r->pred);
        derived[r->pred] = true;
    }
    for (const CRule* r : rules) {
        for (const CLit& l : r->body) {
            if (l.kind == CLit::Kind::positive && derived[l.atom.pred])
                reads[r->pred].push_back(l.atom.pred);
        }
    }
    // Tarjan's algorithm, without recursion; a group is complete only after every group
    // it reads, so the groups come out in the order they can run.
    std::vector<std::vector<std::uint32_t>> out;
    std::vector<std::uint32_t> number(preds, none), low(preds, 0), stack;
    std::vector<bool> on_stack(preds, false);
    std::uint32_t next = 0;
    struct Frame {
        std::uint32_t pred;
        std::size_t edge;
    };
    for (const std::uint32_t root : heads) {
        if (number[root] != none) continue;
        std::vector<Frame> frames{{root, 0}};
        number[root] = low[root] = next++;
        stack.push_back(root);
        on_stack[root] = true;
        while (!frames.empty()) {
            Frame& f = frames.back();
            const std::uint32_t v = f.pred;
            if (f.edge < reads[v].size()) {
                const std::uint32_t w = reads[v][f.edge++];
                if (number[w] == none) {
                    number[w] = low[w] = next++;
                    stack.push_back(w);
                    on_stack[w] = true;
                    frames.push_back({w, 0});
                } else if (on_stack[w]) {
                    low[v] = std::min(low[v], number[w]);
                }
                continue;
            }
            if (low[v] == number[v]) {
                std::vector<std::uint32_t> group;
                std::uint32_t w = none;
                do {
                    w = stack.back();
                    stack.pop_back();
                    on_stack[w] = false;
                    group.push_back(w);
                } while (w != v);
                out.push_back(std::move(group));
            }
            frames.pop_back();
            if (!frames.empty()) {
                const std::uint32_t u = frames.back().pred;
                low[u] = std::min(low[u], low[v]);
            }
        }
    }
    return out;
}

std::string_view symbol_text(const Symbols& symbols, Val v) {
    return symbols.name(v.symbol());
}

}  // namespace

bool cmp(const Symbols& symbols, Val left, CmpOp op, Val right) {
    if (left.is_number() && right.is_number()) {
        const std::int64_t l = left.number(), r = right.number();
        switch (op) {
            case CmpOp::eq:
                return l == r;
            case CmpOp::ne:
                return l != r;
            case CmpOp::lt:
                return l < r;
            case CmpOp::le:
                return l <= r;
            case CmpOp::gt:
                return l > r;
            case CmpOp::ge:
                return l >= r;
        }
    }
    if (left.is_symbol() && right.is_symbol()) {
        if (left.symbol() == right.symbol()) {
            return op == CmpOp::eq || op == CmpOp::le || op == CmpOp::ge;
        }
        const int c = symbol_text(symbols, left).compare(symbol_text(symbols, right));
        switch (op) {
            case CmpOp::eq:
                return false;
            case CmpOp::ne:
                return true;
            case CmpOp::lt:
                return c < 0;
            case CmpOp::le:
                return c <= 0;
            case CmpOp::gt:
                return c > 0;
            case CmpOp::ge:
                return c >= 0;
        }
    }
    return op == CmpOp::ne;
}

Relations evaluate(const Program& program, const Facts& facts, const Symbols& symbols) {
    Relations result;
    PredMap& preds = result.preds_;
    for (const auto& [name, set] : facts.all()) compile::pred_id(preds, name);
    const std::vector<CRule> rules = compile::rules(program, preds, symbols);

    // A relation's arity: that of its facts, else of its first use in the program.
    std::vector<std::optional<std::uint32_t>> arity(preds.size());
    for (const auto& [name, set] : facts.all()) {
        if (auto a = set.arity()) arity[preds.find(name)->second] = static_cast<std::uint32_t>(*a);
    }
    auto note = [&](std::uint32_t pred, std::size_t n) {
        if (!arity[pred]) arity[pred] = static_cast<std::uint32_t>(n);
    };
    for (const CRule& r : rules) {
        note(r.pred, r.head.size());
        for (const CLit& l : r.body) {
            if (l.kind != CLit::Kind::comparison) note(l.atom.pred, l.atom.args.size());
        }
        for (const CLit& c : r.counts) {
            for (const CAtom& a : c.atoms) note(a.pred, a.args.size());
        }
    }
    std::vector<Rel> rels(preds.size());
    for (std::size_t p = 0; p < rels.size(); ++p)
        rels[p].store = std::make_shared<TupleStore>(arity[p].value_or(0));

    ValTable& table = result.table_;
    for (const auto& [name, set] : facts.all()) {
        Rel& rel = rels[preds.find(name)->second];
        const std::shared_ptr<const TupleStore> shared = set.shared_store();
        const TupleStore& src = *shared;
        if (set.empty() || src.arity() != rel.store->arity()) continue;
        if (set.table().empty()) {
            rel.store = std::const_pointer_cast<TupleStore>(shared);
            continue;
        }
        std::vector<std::uint32_t> codes(src.arity());
        for (std::uint32_t p = 0; p < src.size(); ++p) {
            const std::uint32_t* t = src.at(p);
            for (std::uint32_t k = 0; k < src.arity(); ++k) {
                codes[k] =
                    detail::is_table_code(t[k]) ? table.encode(set.table().decode(t[k])) : t[k];
            }
            rel.store->append(codes.data());
        }
        rel.store->seal();
    }

    Planner planner(table);
    Db db(rels, table, symbols);
    std::vector<std::vector<std::uint32_t>> out(preds.size());
    std::vector<std::uint32_t> out_count(preds.size(), 0);

    // Adds the round's output; true when anything was new. The tuples a round adds
    // are the next round's delta.
    auto flush = [&]() {
        bool added = false;
        for (std::size_t p = 0; p < rels.size(); ++p) {
            Rel& rel = rels[p];
            rel.delta_begin = rel.delta_end = rel.store->size();
            if (out_count[p] == 0) continue;
            if (rel.store.use_count() > 1) {
                rel.store = std::make_shared<TupleStore>(*rel.store);
                rel.indexes.clear();
                rel.groups.clear();
            }
            // Groups may read the tuples where they lie, which appending can move.
            rel.groups.clear();
            rel.store->reserve(rel.store->size() + std::size_t{out_count[p]});
            rel.store->append_many(out[p].data(), out_count[p]);
            rel.store->seal();
            rel.delta_end = rel.store->size();
            if (rel.delta_end > rel.delta_begin) added = true;
            // A large round's buffer is not kept for the rounds after it.
            if (out[p].capacity() > (std::size_t{1} << 16)) {
                std::vector<std::uint32_t>().swap(out[p]);
            } else {
                out[p].clear();
            }
            out_count[p] = 0;
        }
        return added;
    };

    for (std::size_t s = 0; s < program.strata.size(); ++s) {
        std::vector<const CRule*> stratum;
        for (const CRule& r : rules) {
            if (r.stratum == s) stratum.push_back(&r);
        }
        // Each group of mutually recursive predicates runs to its fixpoint after the
        // groups it reads: the stratum's fixpoint is the same, and every join is planned
        // over relations that are complete.
        for (const std::vector<std::uint32_t>& group : components(stratum, preds.size())) {
            std::vector<bool> recursive(preds.size(), false);
            for (const std::uint32_t p : group) recursive[p] = true;
            std::vector<std::uint32_t> sizes(rels.size());
            for (std::size_t p = 0; p < rels.size(); ++p) {
                rels[p].growing = recursive[p];
                sizes[p] = rels[p].store->size();
            }
            planner.set_sizes(std::move(sizes));
            std::vector<Plan> full, deltas;
            for (const CRule* r : stratum) {
                if (!recursive[r->pred]) continue;
                full.push_back(planner.plan(*r, r->body.size()));
                for (std::size_t i = 0; i < r->body.size(); ++i) {
                    if (r->body[i].kind == CLit::Kind::positive &&
                        recursive[r->body[i].atom.pred]) {
                        deltas.push_back(planner.plan(*r, i));
                    }
                }
            }
            // A relation of its own group that no rule of the group reads is made in one
            // round, without going through the round's output.
            if (deltas.empty() && group.size() == 1 && rels[group[0]].store->size() == 0 &&
                rels[group[0]].store.use_count() == 1) {
                Rel& rel = rels[group[0]];
                for (const Plan& p : full) db.run(p, out, out_count, true);
                rel.indexes.clear();
                rel.groups.clear();
                rel.store->seal();
            } else {
                for (const Plan& p : full) db.run(p, out, out_count);
            }
            while (flush()) {
                for (const Plan& p : deltas) {
                    const Rel& rel = rels[p.delta_pred];
                    if (rel.delta_begin == rel.delta_end) continue;
                    db.run(p, out, out_count);
                }
            }
        }
    }

    result.relations_.reserve(rels.size());
    for (Rel& rel : rels) result.relations_.push_back(std::move(rel.store));
    return result;
}

const detail::TupleStore* Relations::find(std::string_view pred) const {
    auto it = preds_.find(pred);
    if (it == preds_.end()) return nullptr;
    return relations_[it->second].get();
}

bool Relations::any(std::string_view pred) const {
    const TupleStore* s = find(pred);
    return s && s->size() > 0;
}

std::size_t Relations::len(std::string_view pred) const {
    const TupleStore* s = find(pred);
    return s ? s->size() : 0;
}

std::optional<std::vector<Tuple>> Relations::get(std::string_view pred) const {
    const TupleStore* s = find(pred);
    if (!s) return std::nullopt;
    std::vector<Tuple> out;
    out.reserve(s->size());
    for (std::uint32_t p = 0; p < s->size(); ++p) {
        out.push_back(TupleRef(s->at(p), s->arity(), &table_).to_tuple());
    }
    return out;
}

TupleSet Relations::set(std::string_view pred) const {
    const TupleStore* s = find(pred);
    if (!s) return TupleSet();
    return TupleSet::from_store(relations_[preds_.find(pred)->second], table_);
}

bool Relations::contains(std::string_view pred, std::span<const Val> tuple) const {
    const TupleStore* s = find(pred);
    if (!s || tuple.size() != s->arity()) return false;
    std::vector<std::uint32_t> codes;
    codes.reserve(tuple.size());
    for (const Val v : tuple) {
        auto code = table_.find(v);
        if (!code) return false;
        codes.push_back(*code);
    }
    return s->contains(codes.data());
}

std::vector<std::string> Relations::preds() const {
    std::vector<std::string> out(relations_.size());
    for (const auto& [name, id] : preds_) out[id] = name;
    return out;
}

}  // namespace velkaron_identity::datalog
