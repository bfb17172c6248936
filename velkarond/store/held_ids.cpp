#include "velkarond/store/held_ids.hpp"

#include "sync/exchange.hpp"

namespace velkarond::core {

// The daemon's largest round is 256 KiB (the congestion window's bound),
// and the first turn sends an eighth of a round in symbols.
const std::size_t HeldIds::KEPT_SYMBOLS = velkaron_sync::exchange::first_symbols(262144.0);

HeldIds& HeldIds::operator=(IdSet set) {
    set_ = std::move(set);
    kept_.reset();
    return *this;
}

bool HeldIds::insert(const Id& id) {
    if (!set_.insert(id)) return false;
    if (kept_) kept_->insert(id);
    return true;
}

bool HeldIds::remove(const Id& id) {
    if (!set_.remove(id)) return false;
    if (kept_) kept_->remove(id);
    return true;
}

std::optional<velkaron_sync::riblt::Kept> HeldIds::kept(const Id& label) const {
    if (kept_ && kept_->label() == label) return *kept_;
    if (set_.size() < KEPT_FROM) return std::nullopt;
    velkaron_sync::riblt::Kept made(label, KEPT_SYMBOLS);
    for (const Id& id : set_.ids(0, set_.size())) made.insert(id);
    kept_ = std::move(made);
    return *kept_;
}

}  // namespace velkarond::core
