/*
 * Joins the mailbox to the running hub. Small adapters implement the interfaces that the mailbox,
 * the stream dispatch and rendezvous expect, by forwarding to the hub's endpoint, sessions and
 * mailbox. The free functions that change tokens build such an adapter for the length of one call
 * and pass it to the overload that takes a mailbox and a link. Adapters handed to other services
 * hold the hub weakly and lock it on each call, while the one that answers a request owns the hub
 * until the answer is made.
 */
#include "velkarond/mailbox/hub.hpp"

#include "velkarond/environment/later.hpp"
#include "velkarond/environment/outside.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/mailbox/answer.hpp"
#include "velkarond/mailbox/going.hpp"
#include "platform/runtime.hpp"
#include "velkarond/net/serve.hpp"
#include "velkarond/rendezvous/call.hpp"
#include "velkarond/rendezvous/records.hpp"

namespace velkarond::mailbox {

namespace hub_wiring {

// Holds a plain reference, so it must not outlive the hub: it lives on the stack for one call, or
// inside HubHost beside the pointer that keeps the hub alive.
class HubLink final : public Link {
  public:
    explicit HubLink(daemon::Daemon& hub) : hub_(hub) {}
    std::uint64_t add_secret(velkaron_link::endpoint::SecretEntry entry) override {
        return hub_.endpoint.add_secret(std::move(entry));
    }
    void remove_secret(std::uint64_t id) override { hub_.endpoint.remove_secret(id); }
    void end_sessions(const Token& token) override {
        // A hub without a sessions object has nothing to end, so the call does nothing.
        if (hub_.sessions) hub_.sessions->end_token_sessions(daemon::peer::Token{token});
    }

  private:
    daemon::Daemon& hub_;
};

class HubHost final : public Host {
  public:
    explicit HubHost(std::shared_ptr<daemon::Daemon> hub) : hub_(std::move(hub)), link_(*hub_) {}
    bool serving() override { return outside::serving(*hub_); }
    daemon::PeerKind classify(const daemon::PeerSession& session) override {
        // Without a sessions object a peer cannot be looked up and counts as a stranger.
        return hub_->sessions ? hub_->sessions->classify(session) : daemon::PeerKind(daemon::peer::Stranger{});
    }
    void bump() override { hub_->bump(); }
    void tell_waiting(daemon::SessionRef session) override {
        rendezvous::tell_device(hub_->runtime, rendezvous::service::mailbox, std::move(session),
                                Record().with(0, std::uint64_t{7}));
    }
    hosting::Handlers* hosting() override { return hub_->net ? hub_->net->hosting.get() : nullptr; }
    Link& link() override { return link_; }
    // Dereferenced without a test: Service::answer builds this host only after it has seen that
    // the hub has a mailbox.
    Mailbox& mailbox() override { return *hub_->mailbox; }

  private:
    // Must stay declared before link_: members are initialised in this order, and link_ is built
    // from *hub_.
    std::shared_ptr<daemon::Daemon> hub_;
    HubLink link_;
};

// Tasks may outlive the hub at the end of the process: they find it gone.
class Service final : public net::Mailbox {
  public:
    explicit Service(std::weak_ptr<daemon::Daemon> hub) : hub_(std::move(hub)) {}
    asio::awaitable<Record> answer(daemon::SessionRef session, Record request) override {
        auto hub = hub_.lock();
        if (!hub || !hub->mailbox) co_return rendezvous::error(code::not_allowed);
        // Registering and revoking tokens save the store they change before
        // they are answered: on the blocking pool, off the runtime's threads.
        const auto* op = request.get(0) ? request.get(0)->as_int() : nullptr;
        // A missing operation leaves op null, and a negative one is ruled out before its value is
        // compared. So 4 and 5 go to the pool, and other values are answered in place.
        const bool saves = op && !op->is_negative() && (op->get() == 4 || op->get() == 5);
        auto runtime = velkaron_platform::runtime::current();
        // With no current runtime there is no pool, so even a saving operation is answered on the
        // calling thread.
        if (!saves || !runtime) {
            HubHost host(std::move(hub));
            co_return mailbox::answer(host, session, request);
        }
        // The job owns the hub, the session and the request, so it needs nothing from this
        // coroutine's frame while it runs.
        auto answered = co_await runtime->spawn_blocking(
            [hub = std::move(hub), session = std::move(session), request = std::move(request)]() mutable {
                HubHost host(std::move(hub));
                return mailbox::answer(host, session, request);
            });
        if (!answered) co_return rendezvous::error(code::not_allowed);
        co_return std::move(*answered);
    }

  private:
    std::weak_ptr<daemon::Daemon> hub_;
};

class ForRendezvous final : public rendezvous::Mailbox {
  public:
    explicit ForRendezvous(std::weak_ptr<daemon::Daemon> hub) : hub_(std::move(hub)) {}
    bool is_active(const daemon::Token16& token) override {
        auto hub = hub_.lock();
        return hub && hub->mailbox && hub->mailbox->is_active(token);
    }
    // None both when the hub is gone and when a visit to the host is under way. The visit can only
    // be moved, so it goes behind a shared pointer; the host leaves the set when the last such
    // pointer is dropped.
    std::optional<Going> going_to(const daemon::Key32& host) override {
        auto hub = hub_.lock();
        if (!hub) return std::nullopt;
        auto visit = mailbox::going_to(*hub, host);
        if (!visit) return std::nullopt;
        return Going(std::make_shared<mailbox::Going>(std::move(*visit)));
    }

  private:
    std::weak_ptr<daemon::Daemon> hub_;
};

}  // namespace hub_wiring

void admit(daemon::Daemon& hub, const Token& token) {
    if (!hub.mailbox) return;
    hub_wiring::HubLink link(hub);
    admit(*hub.mailbox, link, token);
}

void dismiss(daemon::Daemon& hub, const Token& token) {
    if (!hub.mailbox) return;
    hub_wiring::HubLink link(hub);
    dismiss(*hub.mailbox, link, token);
}

void open(daemon::Daemon& hub) {
    if (!hub.mailbox) return;
    hub_wiring::HubLink link(hub);
    open(*hub.mailbox, link);
}

void close(daemon::Daemon& hub) {
    if (!hub.mailbox) return;
    hub_wiring::HubLink link(hub);
    close(*hub.mailbox, link);
}

// The hub must have a mailbox here: unlike admit and dismiss, this does not test for one. The same
// holds for revoke.
Registered register_token(daemon::Daemon& hub, const Token& token) {
    hub_wiring::HubLink link(hub);
    return register_token(*hub.mailbox, link, token);
}

void revoke(daemon::Daemon& hub, const Token& token) {
    hub_wiring::HubLink link(hub);
    revoke(*hub.mailbox, link, token);
}

std::vector<Id32> written_here(daemon::Daemon& hub, const Id32& space) {
    return hub.core()->ids_by(space, hub.keys->signing->public_key());
}

// If the marked place moves on between the two locks, the list only comes back longer than needed;
// ids recorded twice do no harm.
core::WrittenFrom written_unmarked(daemon::Daemon& hub, const Id32& space, const Id32& person) {
    // The records' lock, then the core lock, one after the other.
    const auto [generation, from] = hub.mailbox ? hub.mailbox->marked_upto(space, person)
                                                : std::pair<std::uint64_t, std::uint64_t>{0, 0};
    return hub.core()->ids_by_from(space, hub.keys->signing->public_key(), generation, from);
}

// An entry written after the list was read is not in it, so it stays unmarked until a later call.
void met(daemon::Daemon& hub, const Id32& space, const Id32& person) {
    if (!hub.mailbox) return;
    hub.mailbox->mark_written(space, person, written_unmarked(hub, space, person));
}

// The core lock is kept in a variable so that the identity is tested and read under one hold.
std::expected<Id32, Error> me(daemon::Daemon& hub) {
    auto core = hub.core();
    if (!core->identity) return std::unexpected(Error("this device has no identity"));
    return core->identity->log.id();
}

// The hub must be owned by a shared_ptr: otherwise the weak pointer is empty and each request is
// refused.
std::shared_ptr<net::Mailbox> service(daemon::Daemon& hub) {
    return std::make_shared<hub_wiring::Service>(hub.weak_from_this());
}

std::shared_ptr<rendezvous::Mailbox> for_rendezvous(daemon::Daemon& hub) {
    return std::make_shared<hub_wiring::ForRendezvous>(hub.weak_from_this());
}

}  // namespace velkarond::mailbox
