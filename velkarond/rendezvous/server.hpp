#pragma once
// The rendezvous handlers of the request server: presence, connecting own
// devices, contacts and token holders, notices that someone looks for this
// device, heard addresses, answers to token questions, and relays for
// others. What they need of the hub sits in `ServerHub`, which the hub binds
// and tests fill with doubles.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime.hpp"
#include "velkarond/net/requests_handlers.hpp"
#include "velkarond/peers/roster.hpp"
#include "velkarond/rendezvous/mailbox.hpp"
#include "velkarond/rendezvous/records.hpp"
#include "velkarond/rendezvous/state.hpp"

namespace velkarond::rendezvous {

using daemon::DialDevice;
using Budget = Handlers::Budget;

struct ServerHub {
    velkaron_platform::runtime::Handle runtime;
    // Sends one record on a new stream of the service, in a task of its
    // own; nothing is awaited or checked.
    std::function<void(const SessionRef& to, std::uint64_t service, Record record)> tell;
    // (identity id, session) of every open session with a contact's device.
    std::function<std::vector<std::pair<Key32, SessionRef>>()> contacts_in_touch;
    // The open session with the device of this link key, or none.
    std::function<SessionRef(const Key32& link_key)> session;
    // The serial of the session the hub records for the device, open or
    // not; none without a record.
    std::function<std::optional<std::uint64_t>(const Key32& link_key)> serial;
    // How long ago a packet of the session was last accepted.
    std::function<std::optional<Duration>(const SessionRef& session)> heard_ago;
    // An open, unrelayed session over UDP or TCP with the device.
    std::function<bool(const Key32& link_key)> is_direct_ip;
    std::function<void(const Key32& device, std::span<const SocketAddr> addresses)> hear_addresses;
    // The device of a connecting contact that holds the token, at the host
    // the notice came from (a reach record kept with the contact), with
    // that link key; none for a frozen identity or no match.
    std::function<std::optional<DialDevice>(const Token16& token, const Key32& host_link_key,
                                            const Key32& looking)>
        token_match;
    // Some contact record of the person is connecting and not refused.
    std::function<bool(const Key32& person)> connects;

    // The asking side: one of this person's devices that is wanted, a
    // contact's device by its link key, and the meetings and punches that
    // answer a notice (each runs in a task of its own).
    std::function<std::optional<DialDevice>(const Key32& link_key)> wanted;
    std::function<std::optional<DialDevice>(const Key32& person, const Key32& link_key)> contact_device;
    std::function<void(DialDevice device, std::vector<SocketAddr> addresses)> meet;
    std::function<void(DialDevice device, SocketAddr address)> punch;
    // Known devices: the device was heard looking for this one.
    std::function<void(const Key32& link_key)> known_heard;

    // The link endpoint's relays: install (a budget or none), remove.
    std::function<void(std::uint32_t id, const SessionRef& a, const SessionRef& b, Budget budget)> relay_open;
    std::function<void(std::uint32_t id)> relay_close;
    // Counts the asker's session among the sessions of the mailbox token a
    // relay opens under; false, counting nothing, when the token has its
    // four already.
    std::function<bool(const Token16& token, const SessionRef& asker)> use_token;
    // Whether a hosted person's mailbox token still counts: asked again,
    // after the own mailbox, under the relay table's lock as a relay goes in
    // under a token, so that one that ended since the request was checked
    // opens nothing. Unset, a token is not asked again.
    std::function<bool(const Token16& token)> hosted_token_live;

    // Hosting and the mailbox, none until they join the hub.
    std::shared_ptr<hosting::Handlers> hosting;
    std::shared_ptr<Mailbox> mailbox;
};

class Server final : public Handlers {
  public:
    Server(std::shared_ptr<Rendezvous> state, ServerHub hub);

    std::vector<SocketAddr> read_addresses(const Value* field) override;
    Record connect_among(const SessionRef& asker, std::vector<Present> present) override;
    Record connect_contact(const SessionRef& asker, const Key32& contact) override;
    Record connect(const SessionRef& asker) override;
    asio::awaitable<Record> connect_holder_among(SessionRef asker, std::vector<Present> present,
                                                 Token16 token) override;
    void incoming(const SessionRef& session, const Record& request) override;
    void contact_incoming(const Key32& contact, const Record& request) override;
    void heard_addresses(const Record& request) override;
    void answered(const SessionRef& session, const Record& request) override;
    std::optional<Token16> holder_token(const PeerKind& asker, const Record& request) override;

    // Relays (relays.cpp).
    Record relay_holder(const SessionRef& asker, const Record& request) override;
    Record relay_holder_to(const SessionRef& asker, SessionRef target, Budget budget, const Token16& token) override;
    Record relay_to(const SessionRef& asker, SessionRef target, Budget budget) override;
    Record open_relay(const SessionRef& asker, const Record& request) override;
    // `token`: the mailbox token it opens under, where one let it.
    Record open_channel_within(const SessionRef& asker, const SessionRef& target, Budget budget,
                               std::optional<Token16> token = std::nullopt);
    // The mailbox token ended here: every relay opened under it closes,
    // whichever sessions it joins.
    void token_ended(const Token16& token);

    // The session of this serial closed: its presence, the time of the
    // last ask to it and every relay with it at either end go, unless the
    // hub records a newer session of the device by now, whose they are.
    void session_closed(const Key32& link_key, std::uint64_t serial);

    Rendezvous& state() { return *state_; }

  private:
    // The checks a token passed as its request came, asked again: the own
    // mailbox's, then hosting's.
    bool token_counts(const Token16& token);
    void tell(const SessionRef& to, std::uint64_t service, Record record);
    // The open session among the own presences, else among the contacts in
    // touch, whose proven device key is the one named.
    SessionRef wanted_own(const Value* device_key);

    std::shared_ptr<Rendezvous> state_;
    ServerHub hub_;
};

// How long a token connect gathers answers; a refusal is never faster.
inline constexpr std::chrono::seconds token_wait{1};
// A token holder is relayed only to a device introduced this recently.
inline constexpr std::uint64_t introduced_secs = 60;
// A contact's notices start at most one attempt in this many seconds.
inline constexpr std::uint64_t contact_spacing_secs = 5;
// A session heard from this recently is not suspected.
inline constexpr std::chrono::seconds heard_lately{5};

}  // namespace velkarond::rendezvous
