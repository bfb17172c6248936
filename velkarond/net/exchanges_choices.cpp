// The choices of an exchange that read the hub: the first round's size,
// the stripe a peer pushes, who shares a set, what to ask directly, the
// ids of received objects and whether this device pushes now.

#include <algorithm>

#include "velkarond/hub/daemon.hpp"
#include "velkarond/net/exchanges.hpp"
#include "velkarond/net/net_messages.hpp"

namespace velkarond::exchange {

namespace {

// This is 2^32, one more than a 32-bit integer can hold, so a budget has to stay 64 bits wide.
constexpr std::uint64_t GIB4 = 4'294'967'296;
constexpr std::uint64_t MIB256 = 268'435'456;


}  // namespace

std::optional<std::uint64_t> window_of(const daemon::PeerSession& session) {
    const auto* link = session.link();
    if (!link) return std::nullopt;
    return link->stats().cwnd;
}

// Zero means that there is no link or no measurement yet. Callers have to accept it: patience, for
// one, then falls back to its floor.
Duration round_trip_of(const daemon::PeerSession& session) {
    const auto* link = session.link();
    if (!link) return Duration::zero();
    const auto rtt = link->stats().rtt;
    return rtt ? std::chrono::duration_cast<Duration>(*rtt) : Duration::zero();
}

// A window of 10,000 bytes gives 16,384 and one of 1,000,000 gives 262,144.
double tuning(const daemon::PeerSession& session) {
    const auto w = window_of(session);
    if (!w) return 65536.0;
    return static_cast<double>(std::clamp<std::uint64_t>(*w, 16384, 262144));
}

std::vector<Key32> sharing(daemon::Daemon& hub, const Key32& label) {
    std::vector<Key32> out;
    if (!hub.sessions) return out;
    for (const auto& [key, kind] : hub.sessions->open_sessions()) {
        if (hub.access(kind, label).writes()) out.push_back(key);
    }
    // stripe_for uses the position in this list as a stripe number, so the order must follow from
    // the keys and not from the order of the sessions.
    std::sort(out.begin(), out.end());
    return out;
}

Stripe stripe_for(daemon::Daemon& hub, const daemon::PeerSession& session, const Key32& label,
                  const daemon::PeerKind& kind) {
    const std::uint64_t budget = net::own_like(kind) ? GIB4 : MIB256;
    const auto sharers = sharing(hub, label);
    const auto at = std::find(sharers.begin(), sharers.end(), session.peer_key());
    // A stripe of 1 lets every id through, since id[0] % 1 is 0. The peer then pushes from the
    // whole set, up to the budget.
    if (at == sharers.end() || sharers.size() == 1) return Stripe{0, 1, budget};
    const auto w = window_of(session);
    Stripe s;
    // in_stripe looks at one byte of the id, so more than 256 stripes would leave some empty. The
    // second of 3 sharers gets index 1 and the ids whose first byte is 1, 4, 7 and so on; position
    // 256 wraps to index 0.
    s.of = static_cast<std::uint32_t>(std::min<std::size_t>(sharers.size(), 256));
    s.index = static_cast<std::uint32_t>(static_cast<std::size_t>(at - sharers.begin()) % 256);
    s.at_most = w ? std::clamp<std::uint64_t>(*w, 16384, 8'388'608) : 65536;
    return s;
}

std::vector<Key32> to_ask(daemon::Daemon& hub, const daemon::PeerSession& session, const Key32& label,
                          const Access& access, std::span<const Key32> ids) {
    if (!access.writes() || ids.empty()) return {};
    const auto sharers = sharing(hub, label);
    // Ids are asked for directly only if no other open session shares the set.
    if (sharers.size() > 1 || (sharers.size() == 1 && sharers.front() != session.peer_key())) return {};
    const auto n = std::min<std::size_t>(ids.size(), 16384);
    return {ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(n)};
}

std::vector<std::pair<std::optional<Key32>, std::uint64_t>> sized(daemon::Daemon& hub, const Key32& label,
                                                                  const Access& access,
                                                                  std::span<const Bytes> objects) {
    auto ids = net::object_ids(hub, label, access, objects);
    std::vector<std::pair<std::optional<Key32>, std::uint64_t>> out;
    out.reserve(objects.size());
    // Pairs by position: ids[i] must belong to objects[i], and an empty id is passed on as it is.
    for (std::size_t i = 0; i < objects.size(); ++i) out.emplace_back(ids[i], objects[i].size());
    return out;
}

bool pushes(daemon::Daemon& hub) { return hub.sessions && hub.sessions->conditions.helps(); }

}  // namespace velkarond::exchange
