#include "velkarond/contacts/proven.hpp"

#include "velkarond/contacts/policies.hpp"
#include "velkarond/hub/daemon.hpp"

namespace velkarond::contacts {

bool device_of(daemon::Daemon& hub, const daemon::PeerSession& session, const std::array<std::uint8_t, 32>& person) {
    if (proven_by_log(hub, session, person)) return true;
    // A session let in by an invitation's secret came from a device the
    // link did not know: its link key is the one the log lists for the
    // device, when the key the handshake proved is that key's X25519 part.
    const auto peer = session.peer_identity();
    if (!peer) return false;
    auto core = hub.core();
    const auto it = core->others.find(person);
    if (it == core->others.end()) return false;
    const auto state = it->second.log.state();
    const auto* key = state->find_key(peer->device_key);
    if (!key || !key->link || key->link->x25519() != session.peer_key()) return false;
    return core->has_device(person, peer->device_key, key->link->fingerprint());
}

}  // namespace velkarond::contacts
