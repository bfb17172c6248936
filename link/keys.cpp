#include "link/keys.hpp"

#include <cstdlib>

#include "crypto/aead.hpp"
#include "link/packet.hpp"

namespace velkaron_link::keys {

namespace aead = velkaron_crypto::aead;

void DirKey::seal(std::uint32_t receiver, std::uint64_t number, std::span<std::uint8_t> buf) const {
    if (buf.size() < 32) std::abort();
    auto h = packet::data_header(phase, receiver, number);
    std::copy(h.begin(), h.end(), buf.begin());
    std::uint8_t nonce[aead::nonce_size];
    packet::data_nonce(number, nonce);
    aead::chacha20poly1305_encrypt_into(key, nonce, ByteView(buf.data(), 16),
                                        ByteView(buf.data() + 16, buf.size() - 32),
                                        buf.subspan(16));
}

std::optional<std::pair<std::size_t, std::size_t>> DirKey::open(std::uint64_t number,
                                                                std::span<std::uint8_t> p) const {
    if (p.size() < 32) return std::nullopt;
    std::uint8_t nonce[aead::nonce_size];
    packet::data_nonce(number, nonce);
    if (!aead::chacha20poly1305_decrypt_into(key, nonce, ByteView(p.data(), 16), p.subspan(16),
                                             p.subspan(16, p.size() - 32)))
        return std::nullopt;
    return std::pair<std::size_t, std::size_t>{16, p.size() - 16};
}

bool ReplayWindow::is_fresh(std::uint64_t n) const {
    if (n >= next_) return true;
    return n + size >= next_ && !bit(n);
}

void ReplayWindow::update(std::uint64_t n) {
    if (n >= next_) {
        if (n + 1 - next_ > size - 1) {
            words_.fill(0);
        } else {
            for (std::uint64_t i = next_; i <= n; ++i) words_[(i / 64) % 64] &= ~(1ull << (i % 64));
        }
        next_ = n + 1;
    }
    words_[(n / 64) % 64] |= 1ull << (n % 64);
}

// The edits below change a range in place, or move its node to a new start, so
// that extending, trimming and merging ranges never allocates: only a range that
// splits in two or starts alone takes a new node.

void RangeSet::insert(std::uint64_t start, std::uint64_t end) {
    if (start >= end) return;
    auto it = ranges_.upper_bound(start);
    Map::iterator held = ranges_.end();
    if (it != ranges_.begin()) {
        auto prev = std::prev(it);
        if (prev->second >= start) {
            if (prev->second >= end) return;
            held = prev;
        }
    }
    // Ranges starting inside or touching [start, end] fold into one.
    while (it != ranges_.end() && it->first <= end) {
        if (it->second > end) end = it->second;
        if (held == ranges_.end()) {
            // The first one found moves to the new start.
            auto next = std::next(it);
            auto node = ranges_.extract(it);
            node.key() = start;
            held = ranges_.insert(next, std::move(node));
            it = next;
        } else {
            it = ranges_.erase(it);
        }
    }
    if (held == ranges_.end())
        ranges_.emplace_hint(it, start, end);
    else
        held->second = end;
}

void RangeSet::remove(std::uint64_t start, std::uint64_t end) {
    if (start >= end) return;
    auto it = ranges_.upper_bound(start);
    if (it != ranges_.begin()) --it;
    while (it != ranges_.end() && it->first < end) {
        auto [s, e] = *it;
        if (e <= start) {
            ++it;
            continue;
        }
        if (s < start) {
            it->second = start;
            if (e > end) ranges_.emplace_hint(std::next(it), end, e);
            if (e >= end) break;
            ++it;
            continue;
        }
        if (e > end) {
            rekey(it, end);
            break;
        }
        it = ranges_.erase(it);
    }
}

void RangeSet::remove_below(std::uint64_t bound) {
    while (!ranges_.empty()) {
        auto it = ranges_.begin();
        if (it->second <= bound) {
            ranges_.erase(it);
            continue;
        }
        if (it->first < bound) rekey(it, bound);
        break;
    }
}

void RangeSet::rekey(Map::iterator it, std::uint64_t start) {
    auto next = std::next(it);
    auto node = ranges_.extract(it);
    node.key() = start;
    ranges_.insert(next, std::move(node));
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> RangeSet::pop_lowest() {
    if (ranges_.empty()) return std::nullopt;
    auto r = *ranges_.begin();
    ranges_.erase(ranges_.begin());
    return r;
}

std::optional<std::uint64_t> RangeSet::end_of_run(std::uint64_t n) const {
    auto it = ranges_.upper_bound(n);
    if (it == ranges_.begin()) return std::nullopt;
    --it;
    if (n < it->second) return it->second;
    return std::nullopt;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> RangeSet::lowest() const {
    if (ranges_.empty()) return std::nullopt;
    return *ranges_.begin();
}
std::optional<std::pair<std::uint64_t, std::uint64_t>> RangeSet::highest() const {
    if (ranges_.empty()) return std::nullopt;
    return *ranges_.rbegin();
}

}  // namespace velkaron_link::keys
