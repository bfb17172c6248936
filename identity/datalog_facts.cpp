#include "identity/datalog_facts.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>

namespace velkaron_identity::datalog {
namespace detail {
namespace {

std::optional<std::uint32_t> direct_code(Val v) {
    if (v.is_symbol()) {
        if (v.symbol() < num_base) return v.symbol();
        return std::nullopt;
    }
    if (v.number() >= 0 && v.number() < static_cast<std::int64_t>(table_base - num_base)) {
        return num_base | static_cast<std::uint32_t>(v.number());
    }
    return std::nullopt;
}

inline std::uint64_t mix(std::uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 33;
    return h;
}

}  // namespace

// Through operator new, so that whatever the program does to count or place its heap
// applies to relations too.
constexpr std::size_t huge_page = std::size_t{2} << 20;

void* allocate_buffer(std::size_t bytes) {
    if (bytes < huge_page) return ::operator new(bytes == 0 ? 1 : bytes);
    const std::size_t rounded = (bytes + huge_page - 1) / huge_page * huge_page;
    void* p = ::operator new (rounded, std::align_val_t{huge_page});
    ::madvise(p, rounded, MADV_HUGEPAGE);  // a hint; failure only costs speed
    return p;
}

void free_buffer(void* p, std::size_t bytes) noexcept {
    if (bytes < huge_page) {
        ::operator delete(p);
    } else {
        ::operator delete (p, std::align_val_t{huge_page});
    }
}

std::uint32_t ValTable::encode(Val v) {
    if (auto code = direct_code(v)) return *code;
    if (auto it = index_.find(v); it != index_.end()) return table_base + it->second;
    if (vals_.size() >= 0xFFFFFFFFu - table_base) broken_invariant("value table full");
    const auto index = static_cast<std::uint32_t>(vals_.size());
    vals_.push_back(v);
    index_.emplace(v, index);
    return table_base + index;
}

std::optional<std::uint32_t> ValTable::find(Val v) const {
    if (auto code = direct_code(v)) return code;
    if (auto it = index_.find(v); it != index_.end()) return table_base + it->second;
    return std::nullopt;
}

Val ValTable::decode(std::uint32_t code) const {
    if (code < num_base) return Val::sym(code);
    if (code < table_base) return Val::num(code - num_base);
    const std::uint32_t index = code - table_base;
    if (index >= vals_.size()) broken_invariant("value code outside its table");
    return vals_[index];
}

std::uint64_t hash_codes(const std::uint32_t* codes, std::size_t n) noexcept {
    std::uint64_t h = 0x9E3779B97F4A7C15ull ^ n;
    std::size_t i = 0;
    for (; i + 2 <= n; i += 2) {
        std::uint64_t w = (std::uint64_t{codes[i]} << 32) | codes[i + 1];
        h = mix(h ^ w) + 0x9E3779B97F4A7C15ull;
    }
    if (i < n) h = mix(h ^ codes[i]) + 0x9E3779B97F4A7C15ull;
    return mix(h);
}

bool TupleStore::equal(std::uint32_t pos, const std::uint32_t* tuple) const {
    const std::uint32_t* t = at(pos);
    switch (arity_) {
        case 0:
            return true;
        case 1:
            return t[0] == tuple[0];
        case 2:
            return t[0] == tuple[0] && t[1] == tuple[1];
        case 3:
            return t[0] == tuple[0] && t[1] == tuple[1] && t[2] == tuple[2];
        default:
            return std::memcmp(t, tuple, std::size_t{arity_} * 4) == 0;
    }
}

std::size_t TupleStore::probe(const std::uint32_t* tuple, std::uint64_t hash) const {
    const std::size_t mask = slots_.size() - 1;
    const std::uint64_t high = hash >> 32;
    std::size_t i = hash & mask;
    while (slots_[i] != empty_slot) {
        if ((slots_[i] >> 32) == high && equal(static_cast<std::uint32_t>(slots_[i]), tuple)) {
            return i;
        }
        i = (i + 1) & mask;
    }
    return i;
}

namespace {

// The table size for this many tuples: a power of two, at most half full.
std::size_t table_size(std::size_t tuples) {
    std::size_t want = 16;
    while (want < tuples * 2) want <<= 1;
    return want;
}

}  // namespace

void TupleStore::rebuild(std::size_t capacity) const {
    slots_.assign(capacity, empty_slot);
    const std::size_t mask = capacity - 1;
    // Hash a batch ahead and prefetch its slots: the table is far larger than the
    // caches, and the misses, not the work, are what filling it costs.
    constexpr std::uint32_t batch = 16;
    std::uint64_t hashes[batch];
    for (std::uint32_t p = 0; p < sealed_; p += batch) {
        const std::uint32_t n = std::min(batch, sealed_ - p);
        for (std::uint32_t k = 0; k < n; ++k) {
            hashes[k] = hash_codes(at(p + k), arity_);
            __builtin_prefetch(&slots_[hashes[k] & mask]);
        }
        for (std::uint32_t k = 0; k < n; ++k) {
            std::size_t i = hashes[k] & mask;
            while (slots_[i] != empty_slot) i = (i + 1) & mask;
            slots_[i] = (hashes[k] >> 32 << 32) | (p + k);
        }
    }
}

void TupleStore::index() const {
    if (!slots_.empty() || sealed_ == 0) return;
    rebuild(table_size(sealed_));
}

void TupleStore::append(const std::uint32_t* tuple) {
    if (size_ == 0xFFFFFFFEu) broken_invariant("relation holds too many tuples");
    for (std::uint32_t c = 0; c < arity_; ++c) codes_.push_back(tuple[c]);
    ++size_;
}

void TupleStore::append_many(const std::uint32_t* tuples, std::size_t count) {
    if (count > std::size_t{0xFFFFFFFEu} - size_)
        broken_invariant("relation holds too many tuples");
    codes_.insert(codes_.end(), tuples, tuples + count * arity_);
    size_ += static_cast<std::uint32_t>(count);
}

bool TupleStore::seal_by_sorting() {
    const std::uint32_t n = size_;
    if (arity_ == 0) {
        size_ = sealed_ = n > 0 ? 1 : 0;
        return true;
    }
    if (arity_ > 2) return false;
    // Each tuple becomes one number that orders like the tuple, if the codes fit 32 bits.
    std::uint32_t lo[2] = {~0u, ~0u}, hi[2] = {0, 0};
    for (std::uint32_t p = 0; p < n; ++p) {
        const std::uint32_t* t = at(p);
        for (std::uint32_t c = 0; c < arity_; ++c) {
            lo[c] = std::min(lo[c], t[c]);
            hi[c] = std::max(hi[c], t[c]);
        }
    }
    const unsigned low_bits = arity_ == 2 ? std::bit_width(hi[1] - lo[1]) : 0;
    const unsigned bits = std::bit_width(hi[0] - lo[0]) + low_bits;
    if (bits > 32) return false;
    auto key = [&](std::uint32_t p) {
        const std::uint32_t* t = at(p);
        std::uint64_t k = std::uint64_t{t[0] - lo[0]} << low_bits;
        if (arity_ == 2) k |= t[1] - lo[1];
        return k;
    };
    // Tuples made in order, as most large ones are, hold no repeats.
    bool increasing = true;
    for (std::uint32_t p = 1; p < n && increasing; ++p) increasing = key(p - 1) < key(p);
    if (increasing) {
        sealed_ = size_;
        return true;
    }
    // Key above position, sorted by key only: a stable sort keeps equal tuples in
    // position order, so the first of each run is the one that stays.
    Buffer<std::uint64_t> items(n), spare(n);
    for (std::uint32_t p = 0; p < n; ++p) items[p] = key(p) << 32 | p;
    constexpr unsigned digit = 11;
    for (unsigned shift = 32; shift < 32 + bits; shift += digit) {
        std::size_t starts[(1u << digit) + 1] = {};
        for (const std::uint64_t w : items) ++starts[((w >> shift) & ((1u << digit) - 1)) + 1];
        for (std::size_t d = 1; d <= (1u << digit); ++d) starts[d] += starts[d - 1];
        for (const std::uint64_t w : items) spare[starts[(w >> shift) & ((1u << digit) - 1)]++] = w;
        items.swap(spare);
    }
    spare = Buffer<std::uint64_t>();
    std::vector<bool> repeat(n, false);
    for (std::uint32_t k = 1; k < n; ++k) {
        if ((items[k] >> 32) == (items[k - 1] >> 32))
            repeat[static_cast<std::uint32_t>(items[k])] = true;
    }
    items = Buffer<std::uint64_t>();
    std::uint32_t w = 0;
    for (std::uint32_t p = 0; p < n; ++p) {
        if (repeat[p]) continue;
        if (w != p) {
            std::uint32_t* to = codes_.data() + std::size_t{w} * arity_;
            const std::uint32_t* from = at(p);
            for (std::uint32_t c = 0; c < arity_; ++c) to[c] = from[c];
        }
        ++w;
    }
    codes_.resize(std::size_t{w} * arity_);
    size_ = sealed_ = w;
    return true;
}

void TupleStore::seal() {
    if (sealed_ == size_) return;
    if (slots_.empty() && sealed_ == 0 && seal_by_sorting()) return;
    const std::size_t want = table_size(size_);
    if (want > slots_.size()) rebuild(want);
    const std::size_t mask = slots_.size() - 1;
    // Hash a batch ahead and prefetch its slots, as in rebuild.
    constexpr std::uint32_t batch = 16;
    std::uint64_t hashes[batch];
    std::uint32_t w = sealed_;
    for (std::uint32_t p = sealed_; p < size_; p += batch) {
        const std::uint32_t n = std::min(batch, size_ - p);
        for (std::uint32_t k = 0; k < n; ++k) {
            hashes[k] = hash_codes(at(p + k), arity_);
            __builtin_prefetch(&slots_[hashes[k] & mask]);
        }
        for (std::uint32_t k = 0; k < n; ++k) {
            const std::uint32_t* t = at(p + k);
            const std::size_t i = probe(t, hashes[k]);
            if (slots_[i] != empty_slot) continue;  // a repeat
            if (w != p + k) {
                // Moves down over a repeat already dropped, never onto a later tuple.
                std::uint32_t* to = codes_.data() + std::size_t{w} * arity_;
                for (std::uint32_t c = 0; c < arity_; ++c) to[c] = t[c];
            }
            slots_[i] = (hashes[k] >> 32 << 32) | w;
            ++w;
        }
    }
    codes_.resize(std::size_t{w} * arity_);
    size_ = sealed_ = w;
}

bool TupleStore::insert(const std::uint32_t* tuple) {
    seal();
    if ((std::size_t{size_} + 1) * 2 > slots_.size()) rebuild(table_size(std::size_t{size_} + 1));
    const std::uint64_t h = hash_codes(tuple, arity_);
    const std::size_t i = probe(tuple, h);
    if (slots_[i] != empty_slot) return false;
    if (size_ == 0xFFFFFFFEu) broken_invariant("relation holds too many tuples");
    slots_[i] = (h >> 32 << 32) | size_;
    codes_.insert(codes_.end(), tuple, tuple + arity_);
    size_ = ++sealed_;
    return true;
}

bool TupleStore::contains(const std::uint32_t* tuple) const {
    if (sealed_ != size_) broken_invariant("membership test on an unsealed tuple store");
    if (sealed_ == 0) return false;
    if (slots_.empty() && scanned_ < sealed_) {
        // Building the set costs about as much as reading every tuple, so the first test
        // reads them: a relation tested once, or never, is never indexed, and one tested
        // often pays at most twice.
        scanned_ += sealed_;
        if (arity_ == 0) return true;
        const std::size_t n = std::size_t{sealed_} * arity_;
        for (std::size_t i = 0; i < n; i += arity_) {
            if (std::equal(tuple, tuple + arity_, codes_.data() + i)) return true;
        }
        return false;
    }
    index();
    return slots_[probe(tuple, hash_codes(tuple, arity_))] != empty_slot;
}

}  // namespace detail

Val TupleRef::operator[](std::size_t i) const {
    return table_->decode(codes_[i]);
}

Tuple TupleRef::to_tuple() const {
    Tuple out;
    out.reserve(arity_);
    for (std::uint32_t i = 0; i < arity_; ++i) out.push_back(table_->decode(codes_[i]));
    return out;
}

TupleRef TupleSet::Iterator::operator*() const {
    const detail::TupleStore& store = set_->sealed_store();
    return TupleRef(store.at(pos_), store.arity(), &set_->table_);
}

std::optional<std::size_t> TupleSet::arity() const {
    if (!has_arity_) return std::nullopt;
    return store_->arity();
}

detail::TupleStore& TupleSet::writable() const {
    if (store_.use_count() > 1) store_ = std::make_shared<detail::TupleStore>(*store_);
    return *store_;
}

void TupleSet::start(std::size_t arity) {
    if (!has_arity_) {
        store_ = std::make_shared<detail::TupleStore>(static_cast<std::uint32_t>(arity));
        has_arity_ = true;
    } else if (arity != store_->arity()) {
        broken_invariant("a tuple set holds tuples of one length");
    }
}

bool TupleSet::insert(std::span<const Val> tuple) {
    start(tuple.size());
    std::uint32_t small[8];
    std::vector<std::uint32_t> large;
    std::uint32_t* codes = small;
    if (tuple.size() > std::size(small)) {
        large.resize(tuple.size());
        codes = large.data();
    }
    for (std::size_t i = 0; i < tuple.size(); ++i) codes[i] = table_.encode(tuple[i]);
    return writable().insert(codes);
}

void TupleSet::reserve(std::size_t arity, std::size_t tuples) {
    if (tuples == 0) return;  // the arity stays unknown until a tuple comes
    start(arity);
    writable().reserve(tuples);
}

void TupleSet::append_symbols(std::size_t arity, std::span<const std::uint32_t> symbols) {
    if (arity == 0 || symbols.size() % arity != 0)
        broken_invariant("a tuple set holds tuples of one length");
    if (symbols.empty()) return;
    start(arity);
    if (std::ranges::all_of(symbols, [](std::uint32_t s) { return s < detail::num_base; })) {
        writable().append_many(symbols.data(), symbols.size() / arity);  // codes as they are
        return;
    }
    std::vector<Val> tuple(arity);
    for (std::size_t i = 0; i < symbols.size(); i += arity) {
        for (std::size_t k = 0; k < arity; ++k) tuple[k] = Val::sym(symbols[i + k]);
        append(tuple);
    }
}

void TupleSet::append(std::span<const Val> tuple) {
    start(tuple.size());
    std::uint32_t small[8];
    std::vector<std::uint32_t> large;
    std::uint32_t* codes = small;
    if (tuple.size() > std::size(small)) {
        large.resize(tuple.size());
        codes = large.data();
    }
    for (std::size_t i = 0; i < tuple.size(); ++i) codes[i] = table_.encode(tuple[i]);
    writable().append(codes);
}

bool TupleSet::contains(std::span<const Val> tuple) const {
    if (!has_arity_ || tuple.size() != store_->arity()) return false;
    std::vector<std::uint32_t> codes;
    for (const Val v : tuple) {
        auto code = table_.find(v);
        if (!code) return false;
        codes.push_back(*code);
    }
    return sealed_store().contains(codes.data());
}

std::vector<Tuple> TupleSet::tuples() const {
    std::vector<Tuple> out;
    out.reserve(size());
    for (const TupleRef t : *this) out.push_back(t.to_tuple());
    return out;
}

bool operator==(const TupleSet& a, const TupleSet& b) {
    if (a.size() != b.size()) return false;
    if (a.size() == 0) return true;
    if (a.arity() != b.arity()) return false;
    for (const TupleRef t : a) {
        if (!b.contains(t.to_tuple())) return false;
    }
    return true;
}

TupleSet TupleSet::from_store(std::shared_ptr<const detail::TupleStore> store,
                              const detail::ValTable& table) {
    TupleSet out;
    out.has_arity_ = true;
    bool direct = true;
    for (const std::uint32_t c : store->codes()) {
        if (detail::is_table_code(c)) {
            direct = false;
            break;
        }
    }
    if (direct) {
        // Shared; either side copies before it changes. Indexed now, so that reading the
        // set never changes it.
        store->index();
        out.store_ = std::const_pointer_cast<detail::TupleStore>(std::move(store));
        return out;
    }
    out.store_ = std::make_shared<detail::TupleStore>(store->arity());
    std::vector<std::uint32_t> codes(store->arity());
    for (std::uint32_t p = 0; p < store->size(); ++p) {
        const std::uint32_t* t = store->at(p);
        for (std::uint32_t i = 0; i < store->arity(); ++i) {
            codes[i] = out.table_.encode(table.decode(t[i]));
        }
        out.store_->append(codes.data());
    }
    out.store_->seal();
    out.store_->index();
    return out;
}

void Facts::declare(std::string_view pred) {
    if (!facts_.contains(pred)) facts_.emplace(std::string(pred), TupleSet());
}

void Facts::add(std::string_view pred, std::span<const Val> tuple) {
    auto it = facts_.find(pred);
    if (it == facts_.end()) it = facts_.emplace(std::string(pred), TupleSet()).first;
    it->second.append(tuple);
}

const TupleSet* Facts::get(std::string_view pred) const {
    auto it = facts_.find(pred);
    return it == facts_.end() ? nullptr : &it->second;
}

std::size_t Facts::len(std::string_view pred) const {
    const TupleSet* set = get(pred);
    return set ? set->size() : 0;
}

bool Facts::contains(std::string_view pred, std::span<const Val> tuple) const {
    const TupleSet* set = get(pred);
    return set && set->contains(tuple);
}

void Facts::set(std::string_view pred, TupleSet tuples) {
    auto it = facts_.find(pred);
    if (it == facts_.end()) {
        facts_.emplace(std::string(pred), std::move(tuples));
    } else {
        it->second = std::move(tuples);
    }
}

TupleSet Facts::take(std::string_view pred) {
    auto it = facts_.find(pred);
    if (it == facts_.end()) return TupleSet();
    TupleSet out = std::move(it->second);
    facts_.erase(it);
    return out;
}

std::vector<std::string> Facts::preds() const {
    std::vector<std::string> out;
    out.reserve(facts_.size());
    for (const auto& [name, set] : facts_) out.push_back(name);
    return out;
}

}  // namespace velkaron_identity::datalog
