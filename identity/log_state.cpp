#include "identity/log_state.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "identity/datalog_syntax.hpp"
#include "identity/log_facts.hpp"
#include "identity/model_identity.hpp"

namespace velkaron_identity::log {

namespace {

using datalog::broken_invariant;
using datalog::Tuple;
using entry::OpBody;

// One log per group: a group of one is used as it is, larger groups are merged into
// logs kept alive here.
struct Built {
    std::deque<IdentityLog> merged;
    std::vector<const IdentityLog*> logs;
};

Built build(const Gathered& gathered) {
    Built out;
    for (const auto& group : gathered.groups) {
        if (group.empty()) broken_invariant("added");
        if (group.size() == 1) {
            out.logs.push_back(group.front());
        } else {
            out.merged.push_back(merge_logs(group));
            out.logs.push_back(&out.merged.back());
        }
    }
    return out;
}

// The first among candidates: the smallest entry id (equal-length hex texts compare like
// the ids).
bool smaller(const model::World& world, std::uint32_t a, std::uint32_t b) {
    return world.name(a) < world.name(b);
}

}  // namespace

Gathered gather(std::span<const IdentityLog* const> logs) {
    Gathered out;
    std::map<Id, std::size_t> group_of;
    auto add = [&](const IdentityLog* log) {
        auto [it, fresh] = group_of.emplace(log->id(), out.groups.size());
        if (fresh) out.groups.emplace_back();
        if (it->second >= out.groups.size()) broken_invariant("added");
        out.groups[it->second].push_back(log);
    };
    for (const IdentityLog* log : logs) add(log);
    out.primary = out.groups.size();
    for (const IdentityLog* log : logs)
        for (const auto& [identity, attached] : log->attached()) add(&attached);
    return out;
}

IdentityLog merge_logs(std::span<const IdentityLog* const> logs) {
    if (logs.empty()) broken_invariant("genesis");
    const IdentityEntry* genesis = logs.front()->get(logs.front()->id());
    if (genesis == nullptr) broken_invariant("genesis");
    auto made = IdentityLog::from_genesis(*genesis);
    if (!made) broken_invariant("a checked genesis");
    IdentityLog merged = std::move(*made);
    for (const IdentityLog* log : logs) {
        for (const IdentityEntry& e : log->entries()) (void)merged.insert(e);
        for (const auto& [id, waiting] : log->dag().waiting()) (void)merged.insert(waiting.entry);
    }
    return merged;
}

IdentityState evaluate_with(const IdentityLog& log, std::span<const IdentityLog* const> further) {
    std::vector<const IdentityLog*> list{&log};
    for (const IdentityLog* other : further)
        if (other->id() != log.id()) list.push_back(other);
    const Built built = build(gather(list));
    const Conversion conversion(built.logs);
    return conversion.state(*built.logs.front());
}

std::vector<IdentityState> evaluate_together(std::span<const IdentityLog* const> logs) {
    const Gathered gathered = gather(logs);
    const Built built = build(gathered);
    const Conversion conversion(built.logs);
    std::vector<IdentityState> out;
    out.reserve(gathered.primary);
    for (std::size_t i = 0; i < gathered.primary; ++i)
        out.push_back(conversion.state(*built.logs[i]));
    return out;
}

IdentityState Conversion::state(const IdentityLog& log) const {
    const model::World& world = world_;
    const auto log_sym = world.get_sym(model::hex_encode(log.id()));
    if (!log_sym) broken_invariant("identity");
    const auto result = model::evaluate_identity(world, *log_sym, world.all());

    IdentityState s;
    s.identity = log.id();
    // Every symbol decoded once: the pair relations hold up to one tuple per key and entry.
    std::vector<Bytes32> bytes_of(world.symbols().size());
    for (std::uint32_t x = 0; x < bytes_of.size(); ++x) bytes_of[x] = id_of(x);
    auto bytes = [&](std::uint32_t x) { return x < bytes_of.size() ? bytes_of[x] : Bytes32{}; };
    auto ids = [&](std::string_view pred) {
        std::vector<Id> out;
        for (const std::uint32_t x : result->unary(pred)) out.push_back(bytes(x));
        return out;
    };
    auto pairs = [&](std::string_view pred) {
        KeyEntrySet out;
        auto it = result->relations.find(pred);
        if (it == result->relations.end() || it->second.arity() != 2u) return out;
        for (const datalog::TupleRef t : it->second)
            if (t[0].is_symbol() && t[1].is_symbol())
                out.insert({bytes(t[0].symbol()), bytes(t[1].symbol())});
        return out;
    };
    for (const Id& id : ids("valid")) s.valid.insert(id);

    // The facts-world form of an entry of this log, and its operations beside the
    // entry's own: both lists follow the entry's order.
    auto world_entry = [&](std::uint32_t x) -> const model::Entry* { return world.entry(x); };
    auto log_entry = [&](std::uint32_t x) { return log.get(bytes(x)); };

    // Non-root keys in effect. Power, link key and entry come from the add the rules
    // credit, never from some other operation naming the same key.
    std::unordered_map<std::uint32_t, std::int64_t> kpow;
    for (const Tuple& t : result->rel("kpow"))
        if (t.size() == 2 && t[0].is_symbol() && t[1].is_number())
            kpow.emplace(t[0].symbol(), t[1].number());
    const std::vector<std::uint32_t> effective = result->unary("effective");
    std::unordered_map<std::uint32_t, std::uint32_t> added_by;  // key to its recorded entry
    for (const Tuple& t : result->rel("key_added")) {
        if (t.size() != 2 || !t[0].is_symbol() || !t[1].is_symbol()) continue;
        auto [it, fresh] = added_by.emplace(t[0].symbol(), t[1].symbol());
        if (!fresh && smaller(world, t[1].symbol(), it->second)) it->second = t[1].symbol();
    }
    // The link key of the sound add of the key at the power in this entry, if it has one.
    auto link_in = [&](std::uint32_t x, std::uint32_t key,
                       std::int64_t power) -> std::optional<std::optional<HybridPublicKey>> {
        const model::Entry* we = world_entry(x);
        const IdentityEntry* le = log_entry(x);
        if (we == nullptr || le == nullptr || we->ops.size() != le->ops().size())
            return std::nullopt;
        for (std::size_t i = 0; i < we->ops.size(); ++i) {
            const auto* add = we->ops[i].get_if<model::Op::Add>();
            if (add == nullptr || add->key != key || static_cast<std::int64_t>(add->power) != power)
                continue;
            if (const auto* op = le->ops()[i].get_if<OpBody::AddKey>()) return op->link;
        }
        return std::nullopt;
    };
    for (const std::uint32_t k : effective) {
        auto p = kpow.find(k);
        auto e = added_by.find(k);
        if (p == kpow.end() || e == added_by.end() || p->second < 1 || p->second > 3) continue;
        KeyInfo info{bytes(k), std::nullopt, std::nullopt, bytes(e->second),
                     static_cast<std::uint8_t>(p->second)};
        if (auto link = link_in(e->second, k, p->second)) {
            info.link = *link;
        } else {
            // A recovery that kept the key: its sound add in the recovery's past, the
            // first in placement order.
            for (const Id& x : log.dag().sequence()) {
                if (!log.dag().is_ancestor_or_self(x, info.entry)) continue;
                const auto xs = world.get_sym(model::hex_encode(x));
                if (!xs) continue;
                if (auto found = link_in(*xs, k, p->second)) {
                    info.link = *found;
                    break;
                }
            }
        }
        s.keys.emplace(info.key, std::move(info));
    }

    // Roots in effect, with the recovery key of what put them there: the genesis, a
    // valid root replacement, or an applied recovery.
    {
        const std::vector<std::uint32_t> valid = result->unary("valid");
        const std::vector<std::uint32_t> applied = result->unary("applied");
        struct Source {
            std::uint32_t entry = 0;
            std::optional<HybridPublicKey> recovery;
        };
        std::unordered_map<std::uint32_t, Source> source;
        auto offer = [&](std::uint32_t root, std::uint32_t x, std::optional<HybridPublicKey> rk) {
            auto [it, fresh] = source.emplace(root, Source{x, rk});
            if (!fresh && smaller(world, x, it->second.entry))
                it->second = Source{x, std::move(rk)};
        };
        for (const std::uint32_t x : world.log_ids(*log_sym)) {
            const model::Entry* we = world_entry(x);
            const IdentityEntry* le = log_entry(x);
            if (we == nullptr || le == nullptr || we->ops.size() != le->ops().size()) continue;
            const bool is_valid = we->parents.empty() || std::ranges::binary_search(valid, x);
            const bool is_applied = std::ranges::binary_search(applied, x);
            for (std::size_t i = 0; i < we->ops.size(); ++i) {
                if (const auto* add = we->ops[i].get_if<model::Op::Add>(); add && add->power == 3) {
                    if (is_valid)
                        if (const auto* op = le->ops()[i].get_if<OpBody::AddKey>())
                            offer(add->key, x, op->recovery);
                } else if (const auto* rec = we->ops[i].get_if<model::Op::Recover>()) {
                    if (is_applied)
                        if (const auto* op = le->ops()[i].get_if<OpBody::Recover>())
                            offer(rec->root, x, op->recovery);
                }
            }
        }
        for (const std::uint32_t r : result->unary("root_eff")) {
            KeyInfo info{bytes(r), std::nullopt, std::nullopt, log.id(), 3};
            if (auto it = source.find(r); it != source.end()) {
                info.recovery = it->second.recovery;
                info.entry = bytes(it->second.entry);
            }
            s.roots.emplace(info.key, std::move(info));
        }
    }

    if (const auto current = result->unary("current_key"); !current.empty()) {
        if (const IdentityEntry* e = log_entry(current.front())) {
            for (const IdentityOp& op : e->ops()) {
                if (const auto* k = op.get_if<OpBody::SetEncryptionKey>()) {
                    s.encryption_key = EncryptionKeyInfo{k->key, e->id()};
                    break;
                }
            }
        }
    }
    s.frozen = result->frozen;
    s.contested = result->contested;
    s.current_policy = ids("current_policy");
    for (const Id& id : ids("in_effect")) s.in_effect.insert(id);
    s.effective_at = pairs("effective_at");
    for (const Id& id : ids("removed")) s.removed.insert(id);
    s.removed_at = pairs("removed_at");

    // A protocol newer than this software, named by the genesis or by an entry that counts.
    for (const IdentityEntry& e : log.entries()) {
        if (!e.is_genesis() && !s.valid.contains(e.id()) && !s.in_effect.contains(e.id())) continue;
        std::vector<Bytes32> named;
        if (e.protocol()) named.push_back(e.protocol()->id);
        for (const IdentityOp& op : e.ops())
            if (const auto* p = op.get_if<OpBody::SetProtocol>()) named.push_back(p->protocol.id);
        for (const Bytes32& id : named) {
            if (id == Bytes32{}) continue;
            IdentityState newer;
            newer.identity = log.id();
            newer.newer_protocol = id;
            return newer;
        }
    }
    return s;
}

}  // namespace velkaron_identity::log
