/*
 * Produces the coded symbols of a set and peels the difference of two sets out of them. Encoder
 * and Decoder take symbols from a Kept prefix while it lasts, then from a Window that walks each
 * id's index sequence. The Decoder subtracts local symbols from received ones, and decode() then
 * peels ids until no pure symbol is left. Batches must arrive in index order, and both sides must
 * use the same label, which keys the checks.
 */
#include "sync/riblt.hpp"

#include <algorithm>
#include <cmath>

#include "crypto/derive.hpp"
#include "encoding/error.hpp"

namespace velkaron_sync::riblt {

using velkaron_encoding::error::broken_invariant;

namespace {

constexpr std::uint64_t SLICE = 4096;
constexpr std::string_view PAST_KEPT = "the set, past the kept symbols";

// Signed overflow is undefined, so the sum is taken unsigned: 2^63 - 1 plus 1 becomes -2^63.
std::int64_t wrapping_add(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

}  // namespace

bool Symbol::is_zero() const {
    if (check != 0 || count != 0) return false;
    return std::all_of(sum.begin(), sum.end(), [](std::uint8_t b) { return b == 0; });
}

// Xor undoes itself, so sum and check change the same way for adding and removing; only count
// depends on delta.
void Symbol::mix(const Id& id, std::uint64_t item_check, std::int64_t delta) {
    for (std::size_t i = 0; i < sum.size(); ++i) sum[i] ^= id[i];
    check ^= item_check;
    count = wrapping_add(count, delta);
}

void Symbol::subtract(const Symbol& other) {
    for (std::size_t i = 0; i < sum.size(); ++i) sum[i] ^= other.sum[i];
    check ^= other.check;
    count = static_cast<std::int64_t>(static_cast<std::uint64_t>(count) -
                                      static_cast<std::uint64_t>(other.count));
}

std::uint64_t check_of(const Id& label, const Id& id) {
    const auto h = velkaron_crypto::derive::keyed_hash(label, id);
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | h[static_cast<std::size_t>(i)];
    return v;
}

// ---- Window ----

Window Window::of_set_from(const Id& label, const set::SetStore& set, std::uint64_t start) {
    Window w(start);
    const std::uint64_t n = set.size();
    w.items_.reserve(n);
    w.states_.reserve(n);
    for (std::uint64_t at = 0; at < n; at += SLICE) {
        for (const Id& id : set.ids(at, std::min(n, at + SLICE))) {
            const std::uint64_t c = check_of(label, id);
            MapState m = MapState::start(c);
            // apply() subtracts the window position from next, unsigned, so no item may stand at
            // an index before the start.
            m.skip_to(start);
            w.items_.push_back({id, c});
            w.states_.push_back(m);
        }
    }
    return w;
}

// Relies on each state's next being at or past position_. At position 10 with 5 symbols, an item
// whose next is 12 lands in symbols[2] and steps until it reaches 15 or more, ready for the
// following call.
void Window::apply(std::span<Symbol> symbols, std::int64_t delta) {
    const std::uint64_t end = position_ + symbols.size();
    for (std::size_t k = 0; k < items_.size(); ++k) {
        MapState& m = states_[k];
        while (m.next < end) {
            symbols[m.next - position_].mix(items_[k].id, items_[k].check, delta);
            m.step();
        }
    }
    position_ = end;
}

void Window::advance_to(std::uint64_t index) {
    if (index <= position_) return;
    for (MapState& m : states_) m.skip_to(index);
    position_ = index;
}

void Window::add_at(const Id& id, std::uint64_t check, MapState state) {
    items_.push_back({id, check});
    states_.push_back(state);
}

// ---- Kept ----

Kept::Kept(const Id& label, std::size_t n) : label_(label), symbols_(n) {}

// Ids are not remembered, so callers must insert only absent ids and remove only present ones;
// inserting one twice cancels its sum but leaves 2 in the count.
void Kept::change(const Id& id, std::int64_t delta) {
    const std::uint64_t c = check_of(label_, id);
    MapState m = MapState::start(c);
    while (m.next < symbols_.size()) {
        symbols_[m.next].mix(id, c, delta);
        m.step();
    }
}

// ---- Encoder ----

Encoder::Encoder(const Id& label, const set::SetStore& set)
    : window_(Window::of_set_from(label, set, 0)), label_(label) {}

Encoder Encoder::from_kept(Kept kept) {
    Encoder e;
    e.label_ = kept.label();
    e.kept_ = std::move(kept);
    return e;
}

std::vector<Symbol> Encoder::produce_n(std::uint64_t n) {
    return produce_inner(n, nullptr);
}

Symbol Encoder::produce() {
    return produce_n(1).front();
}

// With 100 kept symbols, next_ at 90 and n = 20, ten are copied and ten come from a window
// starting at 100. The set passed in must hold the ids the kept symbols stand for, or the two
// parts describe different sets.
std::vector<Symbol> Encoder::produce_inner(std::uint64_t n, const set::SetStore* set) {
    std::vector<Symbol> out(n);
    std::uint64_t done = 0;
    if (kept_) {
        const auto kept = kept_->symbols();
        while (done < n && next_ + done < kept.size()) {
            out[done] = kept[next_ + done];
            ++done;
        }
    }
    if (done < n) {
        if (!window_) {
            if (!set) broken_invariant(PAST_KEPT);
            window_ = Window::of_set_from(label_, *set, next_ + done);
        }
        window_->advance_to(next_ + done);
        window_->apply(std::span<Symbol>(out).subspan(done), +1);
    }
    next_ += n;
    return out;
}

// ---- Decoder ----

Decoder::Decoder(const Id& label, const set::SetStore& local)
    : set_window_(Window::of_set_from(label, local, 0)), label_(label) {}

Decoder Decoder::with_kept(Kept kept) {
    Decoder d;
    d.label_ = kept.label();
    d.kept_ = std::move(kept);
    return d;
}

bool Decoder::needs_local(std::uint64_t n) const {
    if (set_window_) return false;
    const std::uint64_t kept = kept_ ? kept_->symbols().size() : 0;
    return symbols_.size() + n > kept;
}

// A count of 1 is not enough: two remote ids and one local id also give 1, but their xored sum
// will hardly match the xored check.
bool Decoder::pure(const Symbol& s) const {
    return (s.count == 1 || s.count == -1) && check_of(label_, s.sum) == s.check;
}

void Decoder::add_batch(std::span<const Symbol> batch) {
    add_inner(batch, nullptr);
}

void Decoder::add_inner(std::span<const Symbol> batch, const set::SetStore* local) {
    const std::uint64_t first = symbols_.size();
    std::vector<Symbol> diff(batch.begin(), batch.end());
    std::uint64_t covered = 0;
    if (kept_) {
        const auto kept = kept_->symbols();
        while (covered < diff.size() && first + covered < kept.size()) {
            diff[covered].subtract(kept[first + covered]);
            ++covered;
        }
    }
    if (covered < diff.size()) {
        if (!set_window_) {
            if (!local) broken_invariant(PAST_KEPT);
            set_window_ = Window::of_set_from(label_, *local, first + covered);
        }
        set_window_->advance_to(first + covered);
        set_window_->apply(std::span<Symbol>(diff).subspan(covered), -1);
    }
    // Recorded before peeled ids are taken out, because estimate() judges the size of the whole
    // difference, not of what remains.
    for (const Symbol& s : diff) nonzero_.push_back(s.is_zero() ? 0 : 1);
    // Ids peeled earlier also occur in the new symbols, remote ones counted +1 and local ones -1,
    // so each group is mixed in with the opposite sign.
    remote_.apply(diff, -1);
    local_.apply(diff, +1);
    symbols_.reserve(symbols_.size() + diff.size());
    for (const Symbol& s : diff) {
        if (pure(s)) stack_.push_back(symbols_.size());
        symbols_.push_back(s);
    }
}

void Decoder::decode() {
    const std::uint64_t r = symbols_.size();
    while (!stack_.empty()) {
        const std::uint64_t at = stack_.back();
        stack_.pop_back();
        // An index can be stacked more than once, or its symbol changed by another peel since, so
        // purity is tested again.
        if (!pure(symbols_[at])) continue;
        const Id id = symbols_[at].sum;
        const std::uint64_t c = symbols_[at].check;
        const std::int64_t sign = symbols_[at].count;
        MapState m = MapState::start(c);
        while (m.next < r) {
            Symbol& s = symbols_[m.next];
            s.mix(id, c, -sign);
            if (pure(s)) stack_.push_back(m.next);
            m.step();
        }
        if (sign == 1) {
            remote_ids_.push_back(id);
            // m now stands at or past r, which is also the window's position, so the next batch
            // removes this id from where peeling stopped.
            remote_.add_at(id, c, m);
        } else {
            local_ids_.push_back(id);
            local_.add_at(id, c, m);
        }
    }
}

// Every index sequence starts at 0, so symbol 0 covers the whole difference and is empty once all
// of it is peeled.
bool Decoder::complete() const {
    return !symbols_.empty() && symbols_[0].is_zero();
}

double Decoder::estimate() const {
    const std::size_t r = symbols_.size();
    if (r == 0) return 0.0;
    std::size_t z = 0;
    for (std::uint8_t b : nonzero_) z += b;
    // The expected number of non-empty symbols nears r but does not exceed it, so with all of them
    // non-empty an uncapped target would drive the search to its upper bound.
    const double target = std::min(static_cast<double>(r) - 0.5, static_cast<double>(z));
    // (1 - p_j)^d as exp(d * log(1 - p_j)); p_0 = 1 gives an always non-empty symbol 0.
    std::vector<double> logs;
    logs.reserve(r);
    for (std::size_t j = 1; j < r; ++j) {
        const double p = std::min(1.0 / (1.0 + static_cast<double>(j) / 2.0), 1.0);
        logs.push_back(std::log1p(-p));
    }
    // Expected non-empty symbols for a difference of d ids. With r = 3 and d = 2 it is 1 + (1 -
    // 1/9) + (1 - 1/4), about 2.64. It grows with d, which the bisection below needs.
    auto expected = [&](double d) {
        double e = d > 0.0 ? 1.0 : 0.0;
        for (double l : logs) e += 1.0 - std::exp(d * l);
        return e;
    };
    double low = 0.0, high = 1e9;
    for (int i = 0; i < 100; ++i) {
        const double mid = (low + high) / 2.0;
        if (target > expected(mid)) low = mid;
        else high = mid;
    }
    return high;
}

}  // namespace velkaron_sync::riblt
