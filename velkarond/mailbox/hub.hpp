#pragma once
// The mailbox as the hub runs it: the operations other services call with
// the hub, and the handlers the stream dispatch and rendezvous take.

#include <expected>
#include <memory>
#include <vector>

#include "velkarond/hub/error.hpp"
#include "velkarond/environment/later.hpp"
#include "velkarond/mailbox/mailbox.hpp"
#include "velkarond/net/serve_handlers.hpp"
#include "velkarond/rendezvous/mailbox.hpp"

namespace velkarond::daemon {
class Daemon;
}

namespace velkarond::mailbox {

void admit(daemon::Daemon& hub, const Token& token);
void dismiss(daemon::Daemon& hub, const Token& token);
Registered register_token(daemon::Daemon& hub, const Token& token);
void revoke(daemon::Daemon& hub, const Token& token);

// The ids of the entries this device wrote in the space, in its order.
std::vector<Id32> written_here(daemon::Daemon& hub, const Id32& space);
// What this device wrote in the space that the person's delivery record
// may not hold yet: its list past the place known to be recorded (all of
// it the first time). Marking it sent moves that place on.
core::WrittenFrom written_unmarked(daemon::Daemon& hub, const Id32& space, const Id32& person);
// Everything this device wrote in the space counts as delivered to them.
void met(daemon::Daemon& hub, const Id32& space, const Id32& person);
std::expected<Id32, Error> me(daemon::Daemon& hub);

// Service 3's answering side and rendezvous's view of the own store.
std::shared_ptr<net::Mailbox> service(daemon::Daemon& hub);
std::shared_ptr<rendezvous::Mailbox> for_rendezvous(daemon::Daemon& hub);

}  // namespace velkarond::mailbox
