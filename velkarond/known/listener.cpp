#include "velkarond/known/start.hpp"

#include "contact/discovery.hpp"
#include "velkarond/known/probes.hpp"

namespace velkarond::known {

asio::awaitable<void> probe_listener(std::shared_ptr<Known> known, std::shared_ptr<Surroundings> hub,
                                     velkaron_platform::channel::Receiver<velkaron_link::endpoint::Probe> probes) {
    for (;;) {
        auto got = co_await probes.recv();
        if (!got) break;
        const auto& packet = got->packet;
        if (packet.empty()) continue;
        if (packet[0] == velkaron_contact::discovery::probe_kind) {
            on_probe(*known, *hub, packet, got->from);
        } else if (packet[0] == velkaron_contact::discovery::answer_kind) {
            on_answer(*known, *hub, packet, got->from);
        }
    }
}

}  // namespace velkarond::known
