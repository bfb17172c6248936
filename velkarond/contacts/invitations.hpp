#pragma once
// Invitations this account made: kept in the account space so every device
// of the account sees them, the one rule that says which are outstanding,
// their secrets admitted by the link endpoint while they are, listing and
// cancelling them, and the uses an exchange holds and counts.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "contact/invitation.hpp"
#include "interface/table/contacts.hpp"
#include "interface/typed/values.hpp"
#include "space/account.hpp"
#include "velkarond/hub/error.hpp"
#include "velkarond/peers/peer_session.hpp"

namespace velkarond::daemon {
class Daemon;
}

namespace velkarond::contacts {

using Key32 = std::array<std::uint8_t, 32>;
using Secret16 = std::array<std::uint8_t, 16>;
using velkaron_contact::invitation::Invitation;
using velkaron_space::account::InvitationRecord;
using velkaron_space::account::Met;

// An invitation older than this (30 days, in milliseconds) is expired.
inline constexpr std::uint64_t expires_after_ms = 2'592'000'000;

// One invitation this account made.
struct Made {
    std::optional<std::uint64_t> made;  // ms since the Unix epoch
    InvitationRecord record;
    Invitation invitation;
};

// Expired: the made time is known, the clock reads after the Unix epoch and
// the invitation is more than 30 days old.
bool is_expired(std::optional<std::uint64_t> made, std::int64_t now_ms);
// Uses left, not cancelled, not expired.
bool is_outstanding(const Made& made, std::int64_t now_ms);

// In the account's listing order; empty without an account space. Nodes
// whose invitation does not read are left out.
std::vector<Made> made(daemon::Daemon& hub);
std::vector<velkaron_interface::table::Invitation> invitations(daemon::Daemon& hub);

// The general maker; `address` "203.0.113.9:7171" or "[2001:db8::1]:7171".
struct InviteArgs {
    std::optional<std::string> address;
    std::optional<std::string> name;
    bool connects = true;
    bool introductions = true;
    std::optional<Key32> only_for;
    std::optional<Met> met;
    std::optional<Key32> recovery;
    std::optional<std::string> meant_for;
};
std::expected<Invitation, Error> invite_with(daemon::Daemon& hub, const InviteArgs& args);
// Control request `invite`: the invitation's text.
std::expected<std::string, Error> invite(daemon::Daemon& hub, std::optional<std::string> address,
                                         std::optional<std::string> name, bool hosts_only,
                                         bool no_introductions, std::optional<std::string> meant_for);
std::expected<Invitation, Error> invite_for(daemon::Daemon& hub, std::optional<std::string> address,
                                            std::optional<std::string> name, bool connects, bool introductions,
                                            const Key32& only_for, std::optional<Met> met);
std::expected<Invitation, Error> invite_recovery(daemon::Daemon& hub, std::optional<std::string> address,
                                                 const Key32& recovery);

// Brings the endpoint's invitation secrets in line with the outstanding
// invitations (admitted with no use limit).
void admit_invitations(daemon::Daemon& hub);

std::expected<void, Error> cancel_invitation(daemon::Daemon& hub, const velkaron_interface::typed::Reference& id);
std::expected<void, Error> cancel_outstanding(daemon::Daemon& hub);

// One use of an invitation held by a running exchange; dropping it, or
// giving it back, returns the use.
class Using {
  public:
    Using(std::shared_ptr<daemon::Daemon> hub, std::uint64_t number) : hub_(std::move(hub)), number_(number) {}
    Using(Using&& other) noexcept : hub_(std::move(other.hub_)), number_(other.number_) {}
    Using& operator=(Using&&) = delete;
    Using(const Using&) = delete;
    ~Using() { give_back(); }

    void give_back();
    std::uint64_t number() const { return number_; }

  private:
    std::shared_ptr<daemon::Daemon> hub_;
    std::uint64_t number_ = 0;
};

std::optional<Using> take_a_use(const std::shared_ptr<daemon::Daemon>& hub, const daemon::PeerSession& session);
// Records one use by `user`; finding nothing to record is no failure.
std::expected<void, Error> invitation_used(daemon::Daemon& hub, const daemon::PeerSession& session,
                                           const Key32& user);
// The invitation whose secret admitted the session, outstanding or not.
std::optional<Invitation> invitation_of_session(daemon::Daemon& hub, const daemon::PeerSession& session);
std::optional<InvitationRecord> record_of_session(daemon::Daemon& hub, const daemon::PeerSession& session);

// The secrets of the outstanding invitations that name this device's key:
// what the Bluetooth service advertises.
std::vector<Secret16> advertised(daemon::Daemon& hub);

}  // namespace velkarond::contacts
