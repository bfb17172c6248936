// Small services used when a contact exchange ends.

#include "velkarond/contacts/services.hpp"

#include "interface/table/streams.hpp"
#include "space/account.hpp"
#include "velkarond/contacts/contacts_log.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/net/news.hpp"

namespace velkarond::contacts {

// The name is quoted for the log line only. The event carries it as passed in, beside a short form
// of the id.
void reached(daemon::Daemon& hub, const Key32& id, std::string_view name) {
    std::string shown;
    velkaron_encoding::text::write_quoted(shown, name);
    contacts_log().info("reached {} ({}) again", shown, velkaron_space::account::short_key(id));
    velkaron_interface::table::Reached event;
    event.identity = velkaron_interface::short_id(id);
    event.name = std::string(name);
    hub.tell(velkaron_interface::table::Event(event));
}

void catch_up(daemon::Daemon& hub, const Key32& space) { news::notify(hub, space, {}, {}); }

// Callers need not check first: without a proved peer, a UDP carrier, a remote address or a peer
// book this returns and learns nothing. The address is filed under the peer's device key, not the
// person's identity.
void remember(daemon::Daemon& hub, const daemon::PeerSession& session) {
    const auto peer = session.peer_identity();
    if (!peer || session.carrier() != velkaron_link::carrier::CarrierKind::Udp) return;
    const auto at = session.remote_addr();
    if (!at || !hub.book) return;
    hub.book->learn_addr(peer->device_key, *at);
}

}  // namespace velkarond::contacts
