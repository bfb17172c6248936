#pragma once
// Answering as a guardian: whether a recovery invitation may be answered
// at all, taking one up through the guarded person's persona, the helper
// contact's pet name, the check that keeps a guardian from confirming two
// decisions that do not know of each other, and the sync with one's own
// devices before a decision is checked.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "identity/guardians.hpp"
#include "velkarond/contacts/accept.hpp"
#include "velkarond/guardians/guarded.hpp"
#include "velkarond/hub/error.hpp"

namespace velkarond::daemon {
class Daemon;
}  // namespace velkarond::daemon

namespace velkarond::guardians {

extern const char* const NOT_GUARDIAN;

// Passes when this device guards the person.
std::expected<void, Error> may_answer(daemon::Daemon& hub, const Key32& person);
// Takes the invitation up as the person's persona, on the persona's own
// instance; the reply names the helper contact.
asio::awaitable<std::expected<contacts::Accepted, contacts::AcceptFailure>> accept_recovery_now(
    std::shared_ptr<daemon::Daemon> hub, std::string text, Key32 person);
// The same, boxed for the contact acceptance.
asio::awaitable<std::expected<contacts::Accepted, contacts::AcceptFailure>> accept_recovery(
    std::shared_ptr<daemon::Daemon> hub, std::string text, Key32 person);
// "recovery for " and the person's contact name, else their short key.
std::string helper_petname(daemon::Daemon& hub, const Key32& person);
// The refusal for a persona that does not run here.
Error persona_elsewhere(const std::string& name);

// Refuses when the persona confirmed, under this policy, a decision that
// the decision at hand does not descend from, or one not held here.
std::expected<void, Error> check_chain(daemon::Daemon& hub, const Guarded& g,
                                       const velkaron_identity::guardians::Recovery& decision);
inline std::expected<void, Error> check_chain(daemon::Daemon& hub, const Guarded& g, const Wanted& w) {
    return check_chain(hub, g, w.recovery);
}
// Reconciles the own identity log and account with each own device in
// session, each within SYNC_LIMIT; never fails.
asio::awaitable<void> sync_own_log(std::shared_ptr<daemon::Daemon> hub);

}  // namespace velkarond::guardians
