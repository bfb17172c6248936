// Dialling the device an invitation names: its one IP address over UDP
// (2 s) and then TCP (3 s), and without a session a search for the inviter's
// advertisement over Bluetooth while a radio is installed.

#include <chrono>

#include "contact/ble.hpp"
#include "contact/endpoint.hpp"
#include "platform/channel.hpp"
#include "platform/timer.hpp"
#include "velkarond/bluetooth/bluetooth.hpp"
#include "velkarond/bluetooth/mode.hpp"
#include "velkarond/bluetooth/sightings.hpp"
#include "velkarond/contacts/accept.hpp"
#include "velkarond/contacts/contacts_log.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/socket_addr.hpp"

namespace velkarond::contacts {

namespace dial_file {

using namespace std::chrono_literals;
using velkaron_link::LinkError;
using velkaron_link::carrier::CarrierKind;
using velkaron_link::endpoint::Target;
using Dialled = std::expected<velkaron_link::session::Session, Error>;

Target target_of(const Invitation& invitation, const SocketAddr& at, CarrierKind carrier) {
    return Target::invitation(at, carrier, invitation.device_key, std::span<const std::uint8_t>(invitation.secret));
}

// Words the failure for the user; dial_invitation appends its Bluetooth clause to this text, so it
// ends without a full stop.
std::string unreached(const SocketAddr& at, const LinkError& error) {
    return "could not reach them at " + socket_addr_text(at) + " (" + error.display() + ")";
}

// The IP attempts; the session, or the failure to report.
asio::awaitable<std::expected<velkaron_link::session::Session, std::string>> over_ip(daemon::Daemon& hub,
                                                                                      const Invitation& invitation) {
    // An invitation without a usable address fails here at once, yet dial_invitation still goes on
    // to the Bluetooth search.
    const auto at = velkaron_contact::endpoint::EndpointAddr::from_record(invitation.reach).socket_addr();
    if (!at) co_return std::unexpected(std::string("that invitation has no address this version can use"));
    const auto& udp = hub.endpoint.udp_addr();
    // Without a UDP address, or with one marked v6, the UDP attempt is skipped and TCP is the only
    // IP carrier tried.
    if (udp && !udp->v6) {
        auto target = target_of(invitation, *at, CarrierKind::Udp);
        target.limit = 2s;
        auto session = co_await hub.endpoint.connect(std::move(target));
        if (session) co_return std::move(*session);
        // A Closed error ends the IP attempts, so TCP is not tried after it. Any other UDP error
        // is only logged, and the failure reported in the end is the one from TCP.
        if (session.error().kind == LinkError::Kind::Closed) co_return std::unexpected(unreached(*at, session.error()));
        contacts_log().debug("over UDP: {}", session.error().display());
    }
    auto target = target_of(invitation, *at, CarrierKind::Tcp);
    target.limit = 3s;
    auto session = co_await hub.endpoint.connect(std::move(target));
    if (session) co_return std::move(*session);
    co_return std::unexpected(unreached(*at, session.error()));
}

// The search for the inviter's one-time key, 60 s from the watcher's
// registration; each sighting is dialled, the last failure kept.
asio::awaitable<std::expected<velkaron_link::session::Session, std::optional<std::string>>> over_bluetooth(
    std::shared_ptr<daemon::Daemon> hub, const Invitation& invitation) {
    namespace channel = velkaron_platform::channel;
    auto& bt = bluetooth::state(*hub);
    {
        // The lock is confined to this block so that it is released before the first co_await. An
        // empty error tells the caller that nothing was dialled, as opposed to a dial that failed.
        std::lock_guard g(bt.radio_mutex);
        if (!bt.installed) co_return std::unexpected(std::nullopt);
    }
    auto [tx, rx] = channel::bounded<bluetooth::Seen>(bluetooth::watcher_queue);
    {
        // The sending half goes to the watcher and the receiving half stays in this coroutine, so
        // sightings queue up while an earlier one is being dialled.
        std::lock_guard g(bt.watchers_mutex);
        bt.watchers.push_back(
            bluetooth::Bluetooth::Watcher{velkaron_contact::ble::one_time_key(invitation.secret), std::move(tx)});
    }
    contacts_log().info("looking for whoever made the invitation over Bluetooth");
    // The deadline is fixed once and the time left is worked out on each pass, so dialling uses up
    // the same 60 s. If a sighting comes after 20 s and its dial fails after 15 s, the next wait
    // is at most 25 s.
    const auto until = std::chrono::steady_clock::now() + 60s;
    std::optional<std::string> failure;
    for (;;) {
        const auto left = until - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) break;
        auto seen = co_await velkaron_platform::timer::timeout(left, rx.recv());
        // The outer value is missing when the time ran out, the inner one when the channel gave
        // nothing; both end the search.
        if (!seen || !*seen) break;
        std::vector<Target> targets;
        // The address stays at its default because the sighting itself is handed to dial_targets
        // beside the target.
        targets.push_back(target_of(invitation, SocketAddr{}, CarrierKind::Ble));
        auto dialled = co_await bluetooth::dial_targets(hub, std::move(**seen), std::move(targets));
        if (dialled) co_return std::move(*dialled);
        failure = dialled.error();
    }
    co_return std::unexpected(failure);
}

}  // namespace dial_file

using namespace dial_file;

asio::awaitable<std::expected<velkaron_link::session::Session, Error>> dial_invitation(
    std::shared_ptr<daemon::Daemon> hub, const Invitation& invitation) {
    // The two ways run one after the other: Bluetooth is searched only once IP has failed, and its
    // failure is added to the IP one instead of replacing it.
    auto ip = co_await over_ip(*hub, invitation);
    if (ip) co_return std::move(*ip);
    auto near = co_await over_bluetooth(hub, invitation);
    if (near) co_return std::move(*near);
    if (near.error()) co_return std::unexpected(Error(ip.error() + ", nor over Bluetooth (" + *near.error() + ")"));
    // An empty Bluetooth error means either no radio or no dial attempted. The mode and the radio
    // state decide whether "nor anyone nearby" is added; otherwise the IP failure stands alone.
    if (bluetooth::mode(*hub) != bluetooth::Mode::Off && bluetooth::state(*hub).is_on())
        co_return std::unexpected(Error(ip.error() + ", nor anyone nearby over Bluetooth"));
    co_return std::unexpected(Error(ip.error()));
}

}  // namespace velkarond::contacts
