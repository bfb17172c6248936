/*
 * Answers rendezvous requests out of the hub's own presence list, with fixed refusals or empty
 * bodies where a handler has no part in the tests. A connect request does two things at once: it
 * builds the asker's answer and tells the other present devices about the asker. On a hub with a
 * double of its own, such a notice arrives at incoming, which starts the meeting from that side. A
 * relay request joins the links of two present devices on the hub's endpoint and then tells the
 * target. The double refers to its hub weakly, so a handler that needs the hub locks it per call.
 */
#pragma once
// A helper's side of rendezvous for the reaching tests, as small as they
// need: connects among this person's present devices with the notices to
// the others, incoming notices that start a meeting, and relays between
// present devices. Installed on a hub before its run.

#include <random>

#include "velkarond/hub/daemon.hpp"
#include "velkarond/net/requests_handlers.hpp"
#include "velkarond/net/serve.hpp"
#include "velkarond/rendezvous/call.hpp"
#include "velkarond/rendezvous/call_ask.hpp"
#include "velkarond/rendezvous/meet.hpp"
#include "velkarond/rendezvous/records.hpp"

namespace {

namespace reach_server {

namespace rv = velkarond::rendezvous;
using velkarond::daemon::Daemon;
using velkarond::daemon::SessionRef;
using velkaron_encoding::value::Record;
using velkaron_encoding::value::Value;

// Field 0 holding 0 marks an error and field 1 carries its code, so refusal(4) gives {0: 0, 1: 4}.
inline Record refusal(std::uint64_t code) { return Record().with(0, std::uint64_t{0}).with(1, code); }

// Takes its arguments by value so that the coroutine's frame owns them. rv::meet gets only a
// reference to the hub, and the shared_ptr held here keeps that reference valid across the await.
inline asio::awaitable<void> meet_holding(std::shared_ptr<Daemon> hub, rv::Key32 device, rv::HybridPublicKey peer,
                                          std::vector<velkarond::SocketAddr> addresses) {
    co_await rv::meet(*hub, device, std::move(peer), std::move(addresses));
}

class Double final : public rv::Handlers {
  public:
    explicit Double(std::weak_ptr<Daemon> hub) : hub_(std::move(hub)) {}

    std::vector<velkarond::SocketAddr> read_addresses(const Value* field) override {
        return rv::read_addresses(field);
    }
    // With a and b present and a asking, the answer lists b alone, and b gets a notice naming a.
    Record connect_among(const SessionRef& asker, std::vector<rv::Present> present) override {
        auto hub = hub_.lock();
        const auto a = asker->peer_key();
        const auto observed = observed_of(*asker);
        // Stays empty when the asker is not among the present devices; the notice then still
        // carries field 4, as an empty list.
        std::vector<velkarond::SocketAddr> own;
        for (const auto& p : present) {
            if (p.key == a) own = p.addresses;
        }
        // The notice uses the field numbers of a found record (1 key, 2 observed address, 4
        // addresses), which is why incoming can read it with read_found.
        auto notice = Record().with(0, std::uint64_t{3}).with(1, a).with(4, list(own));
        if (observed) notice = std::move(notice).with(2, rv::address_record(*observed));
        std::vector<Value> found;
        for (const auto& p : present) {
            // Without this skip the asker would find itself and be told to meet itself.
            if (p.key == a) continue;
            auto f = Record().with(1, p.key).with(4, list(p.addresses));
            if (const auto seen = observed_of(*p.session)) f = std::move(f).with(2, rv::address_record(*seen));
            found.emplace_back(std::move(f));
            // Once the hub is gone there is no runtime to send on; the answer is still built in
            // full.
            if (hub) rv::tell_device(hub->runtime, rv::service::rendezvous, p.session, notice);
        }
        return Record().with(0, std::uint64_t{2}).with(1, Value::list(std::move(found)));
    }
    // The shape of a connect answer in which nobody was found, not a refusal.
    Record connect_contact(const SessionRef&, const rv::Key32&) override {
        return Record().with(0, std::uint64_t{2}).with(1, Value::list({}));
    }
    Record connect(const SessionRef& asker) override {
        // A replacement answer returns before presence is consulted, so no other device is
        // notified.
        if (answer_connect) return answer_connect(asker);
        auto hub = hub_.lock();
        if (!hub) return refusal(3);
        return connect_among(asker, hub->net->presence->own_live());
    }
    asio::awaitable<Record> connect_holder_among(SessionRef, std::vector<rv::Present>, rv::Token16) override {
        co_return refusal(3);
    }
    void incoming(const SessionRef&, const Record& request) override {
        auto hub = hub_.lock();
        // A notice with a field 3, where incoming notices carry their token, is ignored here.
        if (!hub || request.contains(3)) return;
        auto found = rv::read_found(Value(request));
        if (!found) return;
        // Only a device this hub wants itself starts a meeting. The peer's public key comes from
        // the wanted entry, never from the notice, which supplies just the addresses to try.
        const auto wanted = rv::wanted(*hub);
        const auto it = wanted.find(found->key);
        if (it == wanted.end()) return;
        // The meeting holds the hub: the test may end it while a punch waits.
        (void)hub->runtime.spawn(meet_holding(hub, it->second.first, it->second.second, rv::all_addresses(*found)));
    }
    void contact_incoming(const rv::Key32&, const Record&) override {}
    void heard_addresses(const Record&) override {}
    void answered(const SessionRef&, const Record&) override {}
    std::optional<rv::Token16> holder_token(const velkarond::daemon::PeerKind&, const Record&) override {
        return std::nullopt;
    }
    Record relay_holder(const SessionRef&, const Record&) override { return refusal(4); }
    Record relay_holder_to(const SessionRef&, SessionRef, Budget, const rv::Token16&) override {
        return refusal(4);
    }
    Record relay_to(const SessionRef&, SessionRef, Budget) override { return refusal(4); }
    // Reads only field 2, the target's device key; a token in field 1 is not looked at. A missing
    // or non-bytes key gives code 3, an unusable target or asker code 4.
    Record open_relay(const SessionRef& asker, const Record& request) override {
        auto hub = hub_.lock();
        const auto* wanted = request.get(2) ? request.get(2)->as_bytes() : nullptr;
        if (!hub || !wanted) return refusal(3);
        SessionRef target;
        for (const auto& p : hub->net->presence->own_live()) {
            const auto identity = p.session->peer_identity();
            if (identity && std::ranges::equal(identity->device_key, *wanted)) target = p.session;
        }
        // Both ends must have unrelayed sessions, so a relay is not stacked on another relay.
        if (!target || asker->is_closed() || asker->is_relayed() || target->is_relayed()) return refusal(4);
        const auto id = static_cast<std::uint32_t>(std::random_device{}());
        // Opened before the target is told, so the id in the notice already exists on the endpoint
        // when the target acts on it.
        hub->endpoint.relay_open_within(id, *asker->link(), *target->link(), nullptr);
        rv::tell_device(hub->runtime, rv::service::relay, target,
                        Record().with(0, std::uint64_t{2}).with(1, std::uint64_t{id}).with(2, asker->peer_key()));
        // Counts relays opened, not asked for: the refusals above return before this.
        relays.fetch_add(1);
        return Record().with(0, std::uint64_t{1}).with(1, std::uint64_t{id});
    }

    // Atomic because handlers add to it while the test's thread reads it.
    std::atomic<int> relays{0};
    // Replaces the connect answer; set before the first request.
    std::function<Record(const SessionRef&)> answer_connect;

  private:
    // The address a session is seen at, or nothing when it is relayed or not over UDP; callers
    // then leave field 2 out.
    static std::optional<velkarond::SocketAddr> observed_of(const velkarond::daemon::PeerSession& s) {
        if (s.is_relayed() || s.carrier() != velkaron_link::carrier::CarrierKind::Udp) return std::nullopt;
        return s.remote_addr();
    }
    static Value list(const std::vector<velkarond::SocketAddr>& addresses) {
        std::vector<Value> out;
        for (const auto& a : addresses) out.emplace_back(rv::address_record(a));
        return Value::list(std::move(out));
    }
    // Weak because install stores the double inside the hub's own services; a shared_ptr back
    // would form a cycle.
    std::weak_ptr<Daemon> hub_;
};

// Installs a double on the hub; kept by the hub's services.
inline std::shared_ptr<Double> install(Daemon& hub) {
    // The hub must already be owned by a shared_ptr. Otherwise weak_from_this gives an empty
    // pointer, and connect and open_relay would refuse with code 3.
    auto d = std::make_shared<Double>(hub.weak_from_this());
    hub.net->rendezvous = d;
    return d;
}

}  // namespace reach_server

}  // namespace
