#include "identity/model_identity.hpp"

#include <algorithm>
#include <limits>
#include <queue>
#include <string>
#include <utility>

#include "identity/datalog_eval.hpp"
#include "identity/datalog_rules.hpp"

namespace velkaron_identity::model {

namespace {

using datalog::broken_invariant;

const Entry& must_entry(const World& world, std::uint32_t id) {
    const Entry* e = world.entry(id);
    if (e == nullptr) broken_invariant("no entry found for key");
    return *e;
}

Val sym(std::uint32_t s) {
    return Val::sym(s);
}

// Which op kinds a key of each power may sign, by kind number.
bool allowed_at(const Op& op, int power) {
    if (op.get_if<Op::Recover>() || op.get_if<Op::Invalid>()) return false;
    if (op.get_if<Op::Confirm>() || op.get_if<Op::Endorse>()) return true;
    if (power < 2) return false;
    if (op.get_if<Op::Policy>()) return power >= 3;
    return true;  // add, rem, sek, wrap, object, protocol
}

// Positions in the order, by the symbol number at each position.
std::vector<std::size_t> positions_by_symbol(const std::vector<std::uint32_t>& order) {
    std::vector<std::size_t> out(order.size());
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = i;
    std::ranges::sort(out, [&](std::size_t x, std::size_t y) { return order[x] < order[y]; });
    return out;
}

}  // namespace

bool IdentityResult::has(std::string_view pred, std::span<const Val> tuple) const {
    auto it = relations.find(pred);
    if (it == relations.end() || it->second.empty()) return false;
    if (it->second.arity() != tuple.size()) return false;
    return it->second.contains(tuple);
}

std::vector<Tuple> IdentityResult::rel(std::string_view pred) const {
    auto it = relations.find(pred);
    if (it == relations.end()) return {};
    return it->second.tuples();
}

std::vector<std::uint32_t> IdentityResult::unary(std::string_view pred) const {
    std::vector<std::uint32_t> out;
    auto it = relations.find(pred);
    if (it == relations.end() || it->second.arity() != 1u) return out;
    for (const datalog::TupleRef t : it->second) {
        if (t[0].is_symbol()) out.push_back(t[0].symbol());
    }
    std::ranges::sort(out);
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

bool Ancestry::is_ancestor(std::uint32_t a, std::uint32_t b) const {
    auto ia = index_.find(a);
    auto ib = index_.find(b);
    if (ia == index_.end() || ib == index_.end()) return false;
    return is_ancestor_at(ia->second, ib->second);
}

std::vector<std::uint32_t> Ancestry::ancestors(std::uint32_t id) const {
    std::vector<std::uint32_t> out;
    auto it = index_.find(id);
    if (it == index_.end()) return out;
    for (std::size_t a = 0; a < it->second; ++a)
        if (is_ancestor_at(a, it->second)) out.push_back(order_[a]);
    return out;
}

std::map<std::uint32_t, IdSet> Ancestry::to_map() const {
    std::map<std::uint32_t, IdSet> out;
    for (const std::uint32_t id : order_) {
        std::vector<std::uint32_t> a = ancestors(id);
        out.emplace(id, IdSet(a.begin(), a.end()));
    }
    return out;
}

std::vector<std::uint32_t> log_order(const World& world, const IdSet& ids) {
    std::unordered_map<std::uint32_t, std::size_t> indegree;
    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> children;
    indegree.reserve(ids.size());
    for (const std::uint32_t id : ids) indegree.emplace(id, 0);
    for (const std::uint32_t id : ids) {
        const Entry& e = must_entry(world, id);
        for (const std::uint32_t p : e.parents) {
            if (!ids.contains(p)) continue;
            ++indegree[id];
            children[p].push_back(id);
        }
    }
    // Smallest name first; hex texts of one length compare like the ids they encode.
    using Item = std::pair<std::string_view, std::uint32_t>;
    std::priority_queue<Item, std::vector<Item>, std::greater<>> free;
    for (const auto& [id, n] : indegree)
        if (n == 0) free.emplace(world.name(id), id);
    std::vector<std::uint32_t> order;
    order.reserve(ids.size());
    while (!free.empty()) {
        const std::uint32_t id = free.top().second;
        free.pop();
        order.push_back(id);
        auto c = children.find(id);
        if (c == children.end()) continue;
        for (const std::uint32_t child : c->second) {
            auto d = indegree.find(child);
            if (d == indegree.end()) broken_invariant("a child without an in-degree count");
            if (--d->second == 0) free.emplace(world.name(child), child);
        }
    }
    return order;
}

Ancestry ancestry(const World& world, const IdSet& ids) {
    Ancestry a;
    a.order_ = log_order(world, ids);
    const std::size_t n = a.order_.size();
    a.words_ = (n + 63) / 64;
    a.bits_.assign(n * a.words_, 0);
    a.index_.reserve(n);
    for (std::size_t i = 0; i < n; ++i) a.index_.emplace(a.order_[i], i);
    for (std::size_t i = 0; i < n; ++i) {
        std::uint64_t* row = a.bits_.data() + i * a.words_;
        for (const std::uint32_t p : must_entry(world, a.order_[i]).parents) {
            auto ip = a.index_.find(p);
            if (ip == a.index_.end()) continue;
            const std::size_t j = ip->second;
            const std::uint64_t* prow = a.bits_.data() + j * a.words_;
            // Ancestors come before their descendants, so only the first words can be set.
            for (std::size_t w = 0; w <= j / 64; ++w) row[w] |= prow[w];
            row[j / 64] |= std::uint64_t{1} << (j % 64);
        }
    }
    return a;
}

Ancestry graph_facts(const World& world, const IdSet& ids, Facts& facts) {
    for (const char* pred : {"entry", "ae", "anc", "genesis", "conc"}) facts.declare(pred);
    Ancestry a = ancestry(world, ids);
    const std::vector<std::uint32_t>& order = a.order();
    const std::size_t n = order.size();
    for (std::size_t i = 0; i < n; ++i) {
        const Val e = sym(order[i]);
        facts.add("entry", {e});
        if (must_entry(world, order[i]).parents.empty()) facts.add("genesis", {e});
    }
    // The pair relations grow with the square of the set: fill them directly, in the
    // order of their values, so that sealing them finds no repeats without sorting.
    const std::vector<std::size_t> by_symbol = positions_by_symbol(order);
    TupleSet anc = facts.take("anc");
    TupleSet ae = facts.take("ae");
    TupleSet conc = facts.take("conc");
    std::size_t pairs = 0;
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t i = 0; i < j; ++i) pairs += a.is_ancestor_at(i, j);
    anc.reserve(2, pairs);
    ae.reserve(2, pairs + n);
    conc.reserve(2, n * n - n - 2 * pairs);
    std::vector<std::uint32_t> ae_row, anc_row, conc_row;
    for (const std::size_t i : by_symbol) {
        ae_row.clear();
        anc_row.clear();
        conc_row.clear();
        for (const std::size_t j : by_symbol) {
            const std::uint32_t pair[2] = {order[i], order[j]};
            if (i == j) {
                ae_row.insert(ae_row.end(), pair, pair + 2);
            } else if (a.is_ancestor_at(i, j)) {
                anc_row.insert(anc_row.end(), pair, pair + 2);
                ae_row.insert(ae_row.end(), pair, pair + 2);
            } else if (!a.is_ancestor_at(j, i)) {
                conc_row.insert(conc_row.end(), pair, pair + 2);
            }
        }
        ae.append_symbols(2, ae_row);
        anc.append_symbols(2, anc_row);
        conc.append_symbols(2, conc_row);
    }
    facts.set("anc", std::move(anc));
    facts.set("ae", std::move(ae));
    facts.set("conc", std::move(conc));
    return a;
}

Facts identity_facts(const World& world, std::uint32_t log, const IdSet& ids) {
    IdSet own;
    for (const std::uint32_t id : ids)
        if (must_entry(world, id).log == log) own.insert(id);
    Facts facts;
    const Ancestry a = graph_facts(world, own, facts);
    const std::vector<std::uint32_t>& order = a.order();
    const std::size_t n = order.size();

    TupleSet later;
    later.reserve(2, n * (n - 1) / 2);
    const std::vector<std::size_t> by_symbol = positions_by_symbol(order);
    std::vector<std::uint32_t> row;
    for (const std::size_t i : by_symbol) {
        row.clear();
        for (const std::size_t j : by_symbol) {
            if (i < j) row.insert(row.end(), {order[i], order[j]});
        }
        later.append_symbols(2, row);
    }
    facts.set("later", std::move(later));

    for (const char* pred :
         {"signer", "add",     "readd",    "rem",          "selfrep",   "is_selfrep", "badops",
          "policy", "change",  "guardian", "threshold",    "unguarded", "majority",   "bad_policy",
          "ctrl",   "recover", "keeps",    "bad_decision", "sek",       "confirm_ok"})
        facts.declare(pred);

    // Positions in log order of the entries that name each key. A recovery names its new
    // root only when that root signed it and the entry is a sound decision: anyone else's
    // recovery would let any key void another key or block a recovery.
    std::unordered_map<std::uint32_t, std::vector<std::size_t>> named_at;
    auto named_before = [&](std::uint32_t key, std::size_t pos) {
        auto it = named_at.find(key);
        if (it == named_at.end()) return false;
        return std::ranges::any_of(it->second,
                                   [&](std::size_t at) { return a.is_ancestor_at(at, pos); });
    };

    for (std::size_t pos = 0; pos < n; ++pos) {
        const Entry& entry = must_entry(world, order[pos]);
        const Val e = sym(entry.id);
        facts.add("signer", {e, sym(entry.signer)});

        bool readd = false;
        bool decision = false;
        bool recover_named_before = false;
        const Op::Add* root_add = nullptr;
        bool removes_signer = false;
        for (const Op& op : entry.ops) {
            if (const auto* add = op.get_if<Op::Add>()) {
                if (named_before(add->key, pos)) readd = true;
                if (add->power == 3) root_add = add;
            } else if (const auto* rem = op.get_if<Op::Rem>()) {
                if (rem->key == entry.signer) removes_signer = true;
            } else if (const auto* rec = op.get_if<Op::Recover>()) {
                decision = true;
                if (named_before(rec->root, pos)) recover_named_before = true;
            } else if (op.get_if<Op::Policy>()) {
                decision = true;
            }
        }
        if (readd) facts.add("readd", {e});

        for (const Op& op : entry.ops) {
            if (const auto* add = op.get_if<Op::Add>()) {
                facts.add("add",
                          {e, sym(add->key), Val::num(static_cast<std::int64_t>(add->power))});
            } else if (const auto* rem = op.get_if<Op::Rem>()) {
                facts.add("rem", {e, sym(rem->key)});
            } else if (const auto* p = op.get_if<Op::Policy>()) {
                facts.add("policy", {e});
                if (p->changes) facts.add("change", {e, sym(*p->changes)});
                for (const std::uint32_t g : p->guardians) facts.add("guardian", {e, sym(g)});
                facts.add("threshold", {e, Val::num(p->threshold)});
                if (p->commitments == 0) {
                    facts.add("unguarded", {e});
                    if (!p->changes) {
                        for (const Op& other : entry.ops)
                            if (const auto* r = other.get_if<Op::Add>(); r && r->power == 3)
                                facts.add("ctrl", {e, sym(r->key)});
                    } else if (p->controller) {
                        facts.add("ctrl", {e, sym(*p->controller)});
                    }
                } else {
                    const std::uint64_t t =
                        p->threshold < 0 ? 0 : static_cast<std::uint64_t>(p->threshold);
                    if (t > p->commitments || t <= p->commitments / 2) {
                        facts.add("bad_policy", {e});
                    } else {
                        facts.add("majority", {e});
                    }
                }
            } else if (const auto* rec = op.get_if<Op::Recover>()) {
                facts.add("recover", {e, sym(rec->root), sym(rec->under)});
                for (const std::uint32_t k : rec->keeps) facts.add("keeps", {e, sym(k)});
            } else if (op.get_if<Op::Sek>()) {
                facts.add("sek", {e});
            }
        }

        const bool bad_decision =
            (decision && !entry.parents.empty() && entry.ops.size() > 1) || recover_named_before;
        if (bad_decision) facts.add("bad_decision", {e});

        // A root replacement: one add of a root and the removal of its own signer, with at
        // most one set_protocol beside them.
        bool selfrep = false;
        if (!readd && root_add != nullptr && removes_signer) {
            std::vector<std::string_view> kinds;
            for (const Op& op : entry.ops) kinds.push_back(op.name());
            std::ranges::sort(kinds);
            const bool shape = kinds == std::vector<std::string_view>{"add", "rem"} ||
                               kinds == std::vector<std::string_view>{"add", "protocol", "rem"};
            if (shape) {
                selfrep = true;
                facts.add("selfrep", {e, sym(entry.signer), sym(root_add->key)});
                facts.add("is_selfrep", {e});
            }
        }
        if (!selfrep && !entry.ops.empty()) {
            for (int power = 1; power <= 3; ++power) {
                bool bad = readd || decision;
                for (const Op& op : entry.ops) {
                    if (!allowed_at(op, power)) bad = true;
                    if (const auto* add = op.get_if<Op::Add>();
                        add && add->power > static_cast<std::uint64_t>(std::min(power, 2)))
                        bad = true;
                }
                if (bad) facts.add("badops", {e, Val::num(power)});
            }
        }

        // What this entry names, for the entries after it.
        for (const Op& op : entry.ops) {
            if (const auto* add = op.get_if<Op::Add>()) {
                named_at[add->key].push_back(pos);
            } else if (const auto* rec = op.get_if<Op::Recover>()) {
                if (rec->root == entry.signer && !bad_decision) named_at[rec->root].push_back(pos);
            }
        }
    }
    return facts;
}

std::shared_ptr<const IdentityResult> evaluate_identity(const World& world, std::uint32_t log,
                                                        const IdSet& ids) {
    IdSet present;
    for (const std::uint32_t id : ids)
        if (world.entry(id) != nullptr) present.insert(id);
    MemoKey key{log, std::vector<std::uint32_t>(present.begin(), present.end())};
    {
        MemoLock memo = world.memo();
        if (auto it = memo->find(key); it != memo->end()) return it->second;
    }
    std::vector<MemoKey>& in_progress = world.in_progress();
    if (std::ranges::find(in_progress, key) != in_progress.end()) {
        broken_invariant(
            datalog::detail::concat("identity evaluation of ", world.name(log), " recurs"));
    }
    in_progress.push_back(key);

    Facts facts = identity_facts(world, log, present);

    for (const std::uint32_t c : present) {
        const Entry& confirming = must_entry(world, c);
        if (confirming.log == log || confirming.ops.empty()) continue;
        for (const Op& op : confirming.ops) {
            const auto* confirm = op.get_if<Op::Confirm>();
            if (confirm == nullptr || !present.contains(confirm->decision)) continue;
            if (must_entry(world, confirm->decision).log != log) continue;
            // The guardian's log as it stood when it confirmed.
            IdSet past;
            std::vector<std::uint32_t> stack{c};
            while (!stack.empty()) {
                const std::uint32_t id = stack.back();
                stack.pop_back();
                if (past.contains(id)) continue;
                const Entry* e = world.entry(id);
                if (e == nullptr) continue;
                past.insert(id);
                for (const std::uint32_t p : e->parents) stack.push_back(p);
                for (const Op& o : e->ops)
                    if (const auto* cf = o.get_if<Op::Confirm>()) stack.push_back(cf->decision);
            }
            const auto judged = evaluate_identity(world, confirming.log, past);
            if (judged->is_valid(c) && !judged->frozen)
                facts.add("confirm_ok", {sym(confirming.log), sym(confirm->decision)});
        }
    }

    in_progress.erase(std::ranges::find(in_progress, key));

    const datalog::Relations derived =
        datalog::evaluate(datalog::identity_program(), facts, world.symbols());
    auto result = std::make_shared<IdentityResult>();
    for (const std::string_view name : kept_relations)
        result->relations.emplace(std::string(name), derived.set(name));
    result->frozen = derived.any("frozen");
    result->contested = derived.any("contested");

    MemoLock memo = world.memo();
    (*memo)[std::move(key)] = result;
    return result;
}

}  // namespace velkaron_identity::model
