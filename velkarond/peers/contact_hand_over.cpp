// Dialling a new contact as a contact once the invitation's exchange is over.

#include <algorithm>

#include "velkarond/hub/module_logs.hpp"
#include "velkarond/peers/sessions.hpp"

namespace velkarond::daemon {

void Sessions::hand_over_contact(const SessionRef& session) {
    const auto peer = session->peer_identity();
    // Only a session with an address to dial back is given up (not one over
    // Bluetooth).
    if (!peer || session->is_relayed() || !session->remote_addr()) return;
    std::optional<DialDevice> device;
    {
        const DialView view = roster_->dial_view();
        for (const auto& c : view.contacts) {
            if (c.person != peer->identity || !c.trusted || c.refused || !c.devices) continue;
            for (const auto& d : *c.devices) {
                if (d.device == peer->device_key) device = d;
            }
        }
    }
    // Not a contact this device connects to, or the device is not in the
    // log this device holds: the usual dial passes decide.
    if (!device || !hooks_.spawn) return;
    // Closed first: a session dialled beside it could be taken for the
    // older of the two and replaced.
    session->close("a contact now; reconnecting");
    if (!begin_dialling(device->device)) return;
    const Key32 person = peer->identity;
    hooks_.spawn([self = shared_from_this(), device = std::move(*device), person]() -> asio::awaitable<void> {
        // The other side may have dialled first.
        const auto in_touch = self->contacts_in_touch();
        if (std::ranges::any_of(in_touch, [&](const auto& p) { return p.first == person; })) {
            self->end_dialling(device.device);
            co_return;
        }
        log().debug("dialling {} again as a contact's device", short_peer(device.link.x25519()));
        co_await self->connect_task(device);
    });
}

}  // namespace velkarond::daemon
