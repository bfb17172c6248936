#include "link/carrier_gate.hpp"

namespace velkaron_link::carrier {

struct GateTicket::State {
    std::mutex mutex;
    std::size_t max_total = 0;
    std::size_t max_per_source = 0;
    std::size_t total = 0;
    std::unordered_map<std::string, std::size_t> by_source;
};

namespace {

// The source's address without port, flow or scope.
std::string source_key(const SocketAddr& a) {
    const std::size_t n = a.v6 ? 16 : 4;
    std::string k(1, a.v6 ? '6' : '4');
    k.append(reinterpret_cast<const char*>(a.ip.data()), n);
    return k;
}

}  // namespace

GateTicket::~GateTicket() {
    std::lock_guard lock(state_->mutex);
    --state_->total;
    auto it = state_->by_source.find(key_);
    if (it != state_->by_source.end() && --it->second == 0) state_->by_source.erase(it);
}

StreamGate::StreamGate(std::size_t max_total, std::size_t max_per_source)
    : state_(std::make_shared<GateTicket::State>()) {
    state_->max_total = max_total;
    state_->max_per_source = max_per_source;
}

std::unique_ptr<GateTicket> StreamGate::try_enter(const SocketAddr& source) {
    std::string key = source_key(source);
    std::lock_guard lock(state_->mutex);
    if (state_->total >= state_->max_total) return nullptr;
    auto& n = state_->by_source[key];
    if (n >= state_->max_per_source) {
        if (n == 0) state_->by_source.erase(key);
        return nullptr;
    }
    ++n;
    ++state_->total;
    return std::unique_ptr<GateTicket>(new GateTicket(state_, std::move(key)));
}

std::size_t StreamGate::in_use() const {
    std::lock_guard lock(state_->mutex);
    return state_->total;
}

std::size_t StreamGate::in_use_by(const SocketAddr& source) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->by_source.find(source_key(source));
    return it == state_->by_source.end() ? 0 : it->second;
}

}  // namespace velkaron_link::carrier
