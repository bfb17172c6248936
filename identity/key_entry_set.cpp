#include "identity/key_entry_set.hpp"

namespace velkaron_identity::log {

bool KeyEntrySet::insert(const KeyEntry& pair) {
    std::uint32_t k = keys_.find(pair.first);
    if (k == dag::IdIndex::NONE) {
        k = keys_.add(pair.first);
        rows_.emplace_back();
    }
    std::uint32_t e = entries_.find(pair.second);
    if (e == dag::IdIndex::NONE) e = entries_.add(pair.second);
    std::vector<std::uint64_t>& row = rows_[k];
    if (row.size() <= e / 64) row.resize(e / 64 + 1, 0);
    const std::uint64_t bit = std::uint64_t{1} << (e % 64);
    if (row[e / 64] & bit) return false;
    row[e / 64] |= bit;
    ++size_;
    return true;
}

bool KeyEntrySet::contains(const KeyEntry& pair) const noexcept {
    const std::uint32_t k = keys_.find(pair.first);
    if (k == dag::IdIndex::NONE) return false;
    const std::uint32_t e = entries_.find(pair.second);
    if (e == dag::IdIndex::NONE) return false;
    const std::vector<std::uint64_t>& row = rows_[k];
    return e / 64 < row.size() && ((row[e / 64] >> (e % 64)) & 1);
}

std::vector<KeyEntry> KeyEntrySet::pairs() const {
    std::vector<KeyEntry> out;
    out.reserve(size_);
    every([&](const auto& key, const auto& entry) {
        out.emplace_back(key, entry);
        return true;
    });
    return out;
}

bool operator==(const KeyEntrySet& a, const KeyEntrySet& b) noexcept {
    return a.size_ == b.size_ && a.every([&](const auto& key, const auto& entry) {
        return b.contains({key, entry});
    });
}

}  // namespace velkaron_identity::log
