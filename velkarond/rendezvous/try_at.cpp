// g++ 12 takes the frames of some coroutines here for mismatched
// allocations; the frames are asio's own and match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "velkarond/rendezvous/try_at.hpp"

#include "encoding/text.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/rendezvous/meet.hpp"
#include "velkarond/rendezvous/reach.hpp"
#include "velkarond/rendezvous/state.hpp"

namespace velkarond::rendezvous {

std::optional<std::vector<LinkedDevice>> linked_devices(daemon::Daemon& hub, const Key32& person) {
    auto c = hub.core();
    auto other = c->others.find(person);
    if (other == c->others.end()) return std::nullopt;
    std::vector<LinkedDevice> out;
    for (const auto& [key, info] : other->second.log.state()->keys)
        if (info.link) out.push_back({key, *info.link});
    return out;
}

asio::awaitable<void> try_at(std::shared_ptr<daemon::Daemon> hub, Key32 person, SocketAddr at) {
    const auto devices = linked_devices(*hub, person);
    if (!devices || !hub->rendezvous) co_return;
    auto looking = hub->rendezvous->look_for(person);
    if (!looking) co_return;  // a look for them runs already
    const std::string where = socket_addr_text(at);
    hub->rendezvous->look_begins(person, "trying their devices at " + where + ", as you asked");
    for (const auto& d : *devices) {
        const Key32 link = d.link.x25519();
        if (reached(*hub, link)) continue;
        std::vector<SocketAddr> one{at};
        co_await punch(std::move(one), *hub, d.link);
        if (reached(*hub, link)) {
            const std::string first8 = velkaron_encoding::text::hex(std::span(d.device).first<8>());
            hub->rendezvous->step(person, mark::succeeded, "their " + first8 + ": reached at " + where);
            co_return;
        }
    }
    hub->rendezvous->step(person, mark::failed, "none of their devices answered at " + where);
}

}  // namespace velkarond::rendezvous
