/*
 * Takes up a contact invitation on the invited side. accept packs its arguments for accept_for,
 * which checks the invitation, hands one meant for a guardian to the guardians code, and otherwise
 * dials the inviter and runs accept_exchange under one time limit. accept_exchange proves who is
 * at the other end, introduces this person and lets the answer pick a course: a new contact, a
 * known one reached again, or the shared space sent back. The courses share an Invitee, and their
 * result carries a name when the person was reached again and none when the contact is new.
 */
#include "velkarond/contacts/accept.hpp"

#include <algorithm>

#include "encoding/text.hpp"
#include "platform/timer.hpp"
#include "sync/set.hpp"
#include "velkarond/contacts/contacts_log.hpp"
#include "velkarond/contacts/exchange.hpp"
#include "velkarond/contacts/pace.hpp"
#include "velkarond/contacts/proven.hpp"
#include "velkarond/contacts/serve.hpp"
#include "velkarond/contacts/services.hpp"
#include "velkarond/guardians/answer.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/session_wiring.hpp"
#include "velkarond/hub/text.hpp"
#include "velkarond/mailbox/hub.hpp"
#include "velkarond/mailbox/reach.hpp"
#include "velkarond/mailbox/reach_ops.hpp"
#include "velkarond/names/names.hpp"
#include "velkarond/net/access.hpp"
#include "velkarond/net/exchange.hpp"

namespace velkarond::contacts {

namespace accept_file {

namespace account = velkaron_space::account;
using daemon::Daemon;
using daemon::SessionRef;
using Done = std::expected<void, Error>;
using Found = std::expected<std::optional<std::string>, Error>;

const char* const not_the_inviter = "the device at that address is not the one who invited you";

// The invitee's side after the course is known: the stream, the session
// and what the steps share.
struct Invitee {
    std::shared_ptr<Daemon> hub;
    SessionRef session;
    velkaron_link::session::Stream stream;
    Key32 inviter{};

    // A failure is logged and goes no further: the space is already there, and the exchange can
    // finish without it.
    asio::awaitable<void> reach_again(const Key32& space, const char* what) {
        if (auto reach = co_await mailbox::write_reach(*hub, space); !reach)
            contacts_log().debug("{}: {}", what, reach.error().message());
    }
    // A failed send or shutdown goes back to the caller, which then stops before finished().
    asio::awaitable<Done> confirm_and_close() {
        const auto message = ContactMessage{Confirm{}};
        if (auto sent = co_await send(stream, message); !sent) co_return sent;
        if (auto closed = co_await stream.shutdown(); !closed) co_return std::unexpected(Error(closed.error().display()));
        co_return Done{};
    }
    // The courses call this only after the spaces are reconciled and a Confirm has been sent or,
    // when sending back, received.
    void finished(const Key32& space) {
        remember(*hub, *session);
        hub->identity_changed();
        catch_up(*hub, space);
    }
    // A contact that does not connect: one more message is waited for (at
    // most 3 s) and dropped, then the session goes.
    asio::awaitable<void> let_go_unless(bool keep, bool wait) {
        if (keep) co_return;
        // send_back_as_invitee passes false for `wait`, having already received the peer's answer.
        // What arrives here is ignored, and so is a wait that runs out.
        if (wait) (void)co_await receive_within(stream, paced(std::chrono::milliseconds(3000)));
        session->abandon();
    }
};

// The references are used across suspensions; accept_exchange keeps what they point to in its own
// frame until the course ends.
asio::awaitable<Found> new_as_invitee(Invitee& x, const Exchange& e, const Bytes& genesis) {
    // The core is held for the check alone and let go before the first co_await.
    core::Result<core::RelationshipCheck> checked = [&] {
        auto core = x.hub->core();
        return core->check_relationship(genesis, x.inviter);
    }();
    if (!checked) co_return std::unexpected(checked.error());
    const Key32 space = checked->space;
    // A space that is held or own already means the person is reported as reached again, though
    // the contact is still recorded below.
    const bool again = checked->held || checked->own;
    x.hub->sessions->invited_to(*x.session, space);
    // For a held space, trouble with the reach node is tolerated; for one not held, a failed
    // on_meeting ends the course before anything is reconciled or recorded.
    if (checked->held) {
        co_await x.reach_again(space, "setting the reach node in a space taken back");
    } else if (auto met = co_await mailbox::on_meeting(*x.hub, space); !met) {
        co_return std::unexpected(met.error());
    }
    // Reconciled before record_contact, so a failed sync leaves no contact recorded.
    if (auto done = co_await net::reconcile(x.hub, x.session, space); !done) co_return std::unexpected(done.error());
    const NewContact contact{.identity = x.inviter,
                             .name = e.name,
                             .suggested = e.invitation.name,
                             .relationship = space,
                             .connects = e.connects,
                             .introductions = e.introductions,
                             .met = e.met,
                             .recovery = e.invitation.recovery};
    if (auto recorded = record_contact(*x.hub, contact); !recorded) co_return std::unexpected(recorded.error());
    if (again) {
        reached(*x.hub, x.inviter, e.name);
    } else {
        made_contact(*x.hub, x.inviter, e.name, e.invitation.name, std::nullopt);
    }
    mailbox::met(*x.hub, space, x.inviter);
    // Confirm goes out only after the contact is recorded here, so the inviter is not told yes
    // when recording failed.
    if (auto done = co_await x.confirm_and_close(); !done) co_return std::unexpected(done.error());
    x.finished(space);
    co_await x.let_go_unless(e.connects, true);
    co_return again ? Found(e.name) : Found(std::nullopt);
}

// The courses for a person who was a contact already.
asio::awaitable<Found> again_as_invitee(Invitee& x, const Known& known) {
    x.hub->sessions->invited_to(*x.session, known.relationship);
    co_await x.reach_again(known.relationship, "setting the reach node to reach a contact again");
    if (auto done = co_await net::reconcile(x.hub, x.session, known.relationship); !done)
        co_return std::unexpected(done.error());
    if (auto done = co_await x.confirm_and_close(); !done) co_return std::unexpected(done.error());
    x.finished(known.relationship);
    reached(*x.hub, x.inviter, known.name);
    co_await x.let_go_unless(known.connects, true);
    co_return Found(known.name);
}

asio::awaitable<Found> send_back_as_invitee(Invitee& x, const Known& known) {
    auto genesis = genesis_of(*x.hub, known.relationship);
    // Without the genesis there is nothing to send back, so this ends before the session or the
    // reach node is touched.
    if (!genesis)
        co_return std::unexpected(Error("the space you share with them is not open here yet; nothing was made"));
    x.hub->sessions->invited_to(*x.session, known.relationship);
    co_await x.reach_again(known.relationship, "setting the reach node to reach a contact again");
    const auto message = ContactMessage{Genesis{std::move(*genesis)}};
    if (auto sent = co_await send(x.stream, message); !sent)
        co_return std::unexpected(sent.error());
    auto answer = co_await receive_within(x.stream, paced(message_wait));
    // No answer in time, a failed receive and any message other than Confirm all end alike.
    if (!answer || !*answer || !std::holds_alternative<Confirm>((*answer)->v))
        co_return std::unexpected(Error("they did not take back the space you share; nothing was made"));
    // Reconciling waits for the Confirm, as the peer has to take the space back before the two
    // sides can sync it.
    if (auto done = co_await net::reconcile(x.hub, x.session, known.relationship); !done)
        co_return std::unexpected(done.error());
    (void)co_await x.stream.shutdown();
    x.finished(known.relationship);
    reached(*x.hub, x.inviter, known.name);
    co_await x.let_go_unless(known.connects, false);
    co_return Found(known.name);
}

}  // namespace accept_file

using namespace accept_file;

bool is_refused(daemon::Daemon& hub, const Key32& identity) {
    auto core = hub.core();
    const auto all = core->contacts();
    // An identity that is not among the contacts counts as not refused.
    return std::ranges::any_of(all, [&](const auto& c) { return c.identity == identity && c.refused; });
}

asio::awaitable<std::expected<Accepted, AcceptFailure>> accept_for(std::shared_ptr<daemon::Daemon> hub,
                                                                   AcceptArgs args) {
    using Result = std::expected<Accepted, AcceptFailure>;
    Here here;
    // Without an identity here.me stays unset, and check_invitation gets to judge that.
    if (auto me = identity(*hub)) here.me = *me;
    {
        auto config = hub->config();
        here.helper = config->this_run.helper || config->this_run.persona;
    }
    // Captures this frame's `hub` by reference, so the function must not be kept beyond
    // accept_for; it is there for check_invitation.
    here.refused = [&hub](const Key32& id) { return is_refused(*hub, id); };
    auto checked = check_invitation(args, here);
    if (!checked) co_return Result(std::unexpect, std::move(checked.error()));
    // Counts on `recovery` being set whenever for_guardian is, as it is read without a test.
    if (checked->for_guardian) {
        // Refused before anything is sent back, so the inviter learns nothing.
        const auto person = *checked->invitation.recovery;
        if (auto may = guardians::may_answer(*hub, person); !may) co_return Result(std::unexpect, std::move(may.error()));
        co_return co_await guardians::accept_recovery(hub, std::move(args.text), person);
    }

    auto dialled = co_await dial_invitation(hub, checked->invitation);
    if (!dialled) co_return Result(std::unexpect, dialled.error());
    auto session = daemon::link_session(std::move(*dialled));
    // The hub's sessions learn of the session before the exchange runs, since the courses call
    // invited_to on it.
    hub->sessions->on_session(session);

    std::string name;
    // The name given by the user comes first, then the one in the invitation, then the inviter's
    // shortened key. A name that trims to nothing counts as not given, but one that passes is kept
    // as typed, not trimmed.
    if (args.name && account::trimmed(*args.name)) {
        name = *args.name;
    } else if (checked->invitation.name) {
        name = *checked->invitation.name;
    } else {
        name = account::short_key(checked->invitation.identity);
    }
    // Copied out now, because the invitation is moved into the exchange below while the result
    // still needs this.
    const auto recovery_of = checked->invitation.recovery;
    Exchange exchange{.me = checked->me,
                      .name = name,
                      .invitation = std::move(checked->invitation),
                      .met = args.met,
                      .connects = checked->connects,
                      .introductions = checked->introductions};
    // One limit spans the whole exchange, including the syncs and the closing wait, so the waits
    // inside a course cannot stretch it.
    auto ran = co_await velkaron_platform::timer::timeout(paced(message_wait),
                                                          accept_exchange(hub, session, std::move(exchange)));
    // Two layers: an empty outer result means the time ran out, an inner error means the exchange
    // itself failed. Both abandon the session, which was already handed to the hub.
    if (!ran) {
        session->abandon();
        co_return Result(std::unexpect, Error("they stopped answering"));
    }
    if (!*ran) {
        session->abandon();
        co_return Result(std::unexpect, ran->error());
    }
    // A name from the exchange replaces the one chosen above and sets `again`: a contact stored as
    // "old" and accepted as "new" through the Again course is reported as "old". Without one, the
    // chosen name stands and `again` is false.
    Accepted out{.name = ran->value().value_or(name), .recovery_of = recovery_of, .again = ran->value().has_value()};
    co_return out;
}

asio::awaitable<std::expected<Accepted, AcceptFailure>> accept(std::shared_ptr<daemon::Daemon> hub, Met met,
                                                               std::string text, std::optional<std::string> name,
                                                               bool connects, bool introductions, bool in_person) {
    AcceptArgs args;
    args.met = std::move(met);
    args.text = std::move(text);
    args.name = std::move(name);
    args.connects = connects;
    args.introductions = introductions;
    args.in_person = in_person;
    co_return co_await accept_for(std::move(hub), std::move(args));
}

asio::awaitable<std::expected<std::optional<std::string>, Error>> accept_exchange(std::shared_ptr<daemon::Daemon> hub,
                                                                                  daemon::SessionRef session,
                                                                                  Exchange e) {
    const Key32 inviter = e.invitation.identity;
    const auto proved = session->peer_identity();
    // The session must already prove the inviter's identity before a stream is opened or this
    // person's details are sent.
    if (!proved || proved->identity != inviter) co_return std::unexpected(Error(not_the_inviter));
    const auto* link = session->link();
    if (!link) co_return std::unexpected(Error(not_the_inviter));
    auto opened = link->open_stream(velkaron_link::frame::Service::core_service(contact_service),
                                    velkaron_link::frame::Priority::Interactive);
    if (!opened) co_return std::unexpected(Error(opened.error().display()));
    Invitee x{.hub = hub, .session = session, .stream = std::move(*opened), .inviter = inviter};

    const auto message = ContactMessage{Introduce{e.me, names::my_name(*hub)}};
    if (auto sent = co_await send(x.stream, message); !sent)
        co_return std::unexpected(sent.error());
    auto received = co_await receive(x.stream);
    if (!received) co_return std::unexpected(received.error());
    const auto known_contact = known(*hub, inviter);
    // The course depends on the inviter's answer and on whether a relationship with them is known
    // here; Again and SendBack need that contact, since it is dereferenced below without a test.
    const auto decided =
        course(*received, known_contact ? std::optional(known_contact->relationship) : std::nullopt, *hub);
    // Stop leaves here, before any log is reconciled.
    if (decided.kind == Course::Kind::Stop) co_return std::unexpected(Error(decided.why));

    const Key32 log_label = velkaron_sync::identity_log_label(inviter);
    // The inviter's identity log is fetched first, with access limited to that log, because the
    // device_of test after it relies on what the log says. Turning the two round would judge the
    // device by what was known before.
    if (auto log = co_await net::reconcile_as(hub, session, log_label, net::Access::person_log(inviter)); !log)
        co_return std::unexpected(log.error());
    if (!device_of(*hub, *session, inviter)) co_return std::unexpected(Error(not_the_inviter));
    switch (decided.kind) {
        case Course::Kind::New: co_return co_await new_as_invitee(x, e, decided.genesis);
        case Course::Kind::Again: co_return co_await again_as_invitee(x, *known_contact);
        case Course::Kind::SendBack: co_return co_await send_back_as_invitee(x, *known_contact);
        case Course::Kind::Stop: break;
    }
    // Reached only by Stop, which has already returned above; it gives the coroutine a result on
    // each path.
    co_return std::unexpected(Error(decided.why));
}

}  // namespace velkarond::contacts
