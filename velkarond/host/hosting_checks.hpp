#pragma once
// What the link access check, the stream dispatch and the mailbox service
// ask of the hosting state before they act, and the one interface through
// which they ask it.

#include <memory>
#include <optional>
#include <vector>

#include "velkarond/host/hosting_records.hpp"
#include "velkarond/mailbox/hosted.hpp"
#include "velkarond/net/requests_handlers.hpp"

namespace velkarond::hosting {

bool is_hosted_token(daemon::Daemon& hub, const Token16& token);
std::optional<Serving> token_owner(daemon::Daemon& hub, const Token16& token);
std::vector<Present> present_of(daemon::Daemon& hub, const Key32& person);
// The budget the peer's relays share today; none when the grant allows no
// relaying (no relay service, or no relay allowance in its quota).
Budget relay_budget(Hosted& hosted, const Key32& peer, const Serving& hosting);
bool hosts_me(daemon::Daemon& hub, const Key32& person);
void told_waiting(daemon::Daemon& hub, const Key32& person, const Key32& device);

// The hub's hosting interface; it holds the hub weakly.
std::shared_ptr<Handlers> handlers(daemon::Daemon& hub);

}  // namespace velkarond::hosting
