/*
 * Runs the inviter's side of a contact exchange on one stream, and pushes later writes of a
 * relationship to the contact's open sessions. serve admits the peer, takes a use of the
 * invitation, waits for an Introduce and checks the peer's device against their identity log. It
 * then offers the space already shared, or a new one, which the peer confirms or answers with a
 * space of its own. The steps share one Inviter, and a new space that is not taken is given up
 * again. confirm keeps one pushing task per contact and relationship through the hub's
 * `confirming` table.
 */
#include "velkarond/contacts/serve.hpp"

#include "encoding/text.hpp"
#include "interface/reference.hpp"
#include "interface/table/streams.hpp"
#include "platform/timer.hpp"
#include "sync/set.hpp"
#include "velkarond/contacts/contacts_log.hpp"
#include "velkarond/contacts/exchange.hpp"
#include "velkarond/contacts/invitations.hpp"
#include "velkarond/contacts/pace.hpp"
#include "velkarond/contacts/proven.hpp"
#include "velkarond/contacts/records.hpp"
#include "velkarond/contacts/services.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/mailbox/hub.hpp"
#include "velkarond/mailbox/mailbox.hpp"
#include "velkarond/mailbox/reach.hpp"
#include "velkarond/mailbox/reach_ops.hpp"
#include "velkarond/net/access.hpp"
#include "velkarond/net/exchange.hpp"
#include "velkarond/net/serve_handlers.hpp"
#include "velkarond/rendezvous/state.hpp"

namespace velkarond::contacts {

namespace serve_file {

namespace account = velkaron_space::account;
using daemon::Daemon;
using daemon::SessionRef;
using Done = std::expected<void, Error>;

// "Name" (0a1b2c3d): a name the peer gave, quoted and escaped.
std::string who(std::string_view name, const Key32& id) {
    std::string out;
    velkaron_encoding::text::write_quoted(out, name);
    return out + " (" + account::short_key(id) + ")";
}

// How a contact made from an invitation of this account was met.
account::Met your_invitation() {
    account::Met met;
    met.how = 2;
    return met;
}

// One exchange on the inviter's side: what the steps share.
struct Inviter {
    std::shared_ptr<Daemon> hub;
    SessionRef session;
    velkaron_link::session::Stream stream;
    Key32 peer{};
    // Both flags come from what the sessions hold for this invitation, not from anything the peer
    // sent.
    bool connects = false;
    bool introductions = false;
    // Held from before the peer's first message is read. Finished paths drop it once the use is
    // counted; on the others it goes with the Inviter.
    std::optional<Using> use;
    // The peer's own claim, empty until the Introduce has been read.
    std::string their_name;
    std::optional<Invitation> invitation;

    void abandon() { session->abandon(); }

    // The result has two layers, an error or an optional message, and callers must test both
    // before looking at the kind of message.
    asio::awaitable<std::expected<std::optional<ContactMessage>, Error>> next() {
        co_return co_await receive_within(stream, paced(message_wait));
    }

    // A failure to count is logged and the exchange goes on.
    void count_use() {
        if (auto counted = invitation_used(*hub, *session, peer); !counted)
            contacts_log().debug("counting an invitation's use: {}", counted.error().message());
    }

    // Failure is only logged: what was agreed with the peer stands, and the path goes on to its
    // ending.
    asio::awaitable<void> reconcile(const Key32& space, const char* what) {
        auto done = co_await net::reconcile(hub, session, space);
        if (!done) contacts_log().debug("{}: {}", what, done.error().message());
    }

    // The endings every finished path shares.
    void finished(const Key32& space) {
        hub->sessions->invitation_finished(*session);
        remember(*hub, *session);
        hub->identity_changed();
        catch_up(*hub, space);
    }

    // A contact who connects keeps the session: the re-check after the
    // record was written made it a contact's session, which catches up.
    asio::awaitable<void> let_go_unless(bool keep) {
        // The stream is shut down, and that is awaited, before the session carrying it is
        // abandoned.
        if (keep) co_return;
        (void)co_await stream.shutdown();
        abandon();
    }

    // The new space was not taken: what meeting in it handed out goes back
    // and the space is forgotten, so a peer that loops leaves nothing.
    asio::awaitable<void> give_up(const Key32& space, std::vector<mailbox::Reach> fresh) {
        co_await mailbox::unmeet(*hub, std::move(fresh));
        // Taken only after the await, so the core lock is not held while the coroutine is
        // suspended.
        auto core = hub->core();
        core->forget_space(space);
    }

    std::expected<void, Error> record(const Key32& space, const std::optional<InvitationRecord>& made) {
        // The name this account gave when inviting wins over the peer's own. An invitation meant
        // for "Anna", used by someone calling themselves "Annie", gives the name "Anna" and the
        // suggestion "Annie". Without a record both are "Annie".
        const auto meant_for = made ? made->meant_for : std::nullopt;
        NewContact contact{
            .identity = peer,
            .name = meant_for.value_or(their_name),
            .suggested = account::trimmed(their_name) ? std::optional(their_name) : std::nullopt,
            .relationship = space,
            .connects = connects,
            .introductions = introductions,
            .met = made && made->met ? *made->met : your_invitation(),
            .recovery = invitation ? invitation->recovery : std::nullopt,
        };
        return record_contact(*hub, contact);
    }

    asio::awaitable<Done> again(const Known& known, Bytes genesis);
    asio::awaitable<Done> new_space(const Key32& space);
    asio::awaitable<Done> taken_back(const Key32& offered, std::vector<mailbox::Reach> fresh, const Bytes& returned);
};

// For a peer who already has a contact record: the existing space is offered again, and no record
// is written.
asio::awaitable<Done> Inviter::again(const Known& known, Bytes genesis) {
    // Ties the session to the shared space before its genesis goes out.
    hub->sessions->invited_to(*session, known.relationship);
    if (auto reach = co_await mailbox::write_reach(*hub, known.relationship); !reach)
        contacts_log().debug("setting the reach node to reach a contact again: {}", reach.error().message());
    const auto message = ContactMessage{Genesis{std::move(genesis)}};
    if (auto sent = co_await send(stream, message); !sent) co_return sent;
    auto answer = co_await next();
    // An error, silence or any other message ends the exchange without counting the use. It is an
    // ordinary ending, not a failure of the stream.
    if (!answer || !*answer || !std::holds_alternative<Confirm>((*answer)->v)) {
        contacts_log().info("{} used an invitation and did not take the space the two share; nothing was made",
                            who(known.name, peer));
        co_return Done{};
    }
    co_await reconcile(known.relationship, "reconciling a relationship reached again");
    count_use();
    use.reset();
    finished(known.relationship);
    reached(*hub, peer, known.name);
    // The existing record decides here, not the flag that came with the invitation.
    co_await let_go_unless(known.connects);
    co_return Done{};
}

// The peer confirmed the space offered to them. Only now is a contact recorded.
asio::awaitable<Done> Inviter::new_space(const Key32& space) {
    co_await reconcile(space, "reconciling a new relationship");
    // Read before the use is counted, so the intended name and the way of meeting come from the
    // record as it stood during the exchange.
    const auto made = record_of_session(*hub, *session);
    count_use();
    // If the record cannot be written, clients are not told of a new contact and the error goes to
    // the caller.
    if (auto recorded = record(space, made); !recorded) co_return recorded;
    const auto meant_for = made ? made->meant_for : std::nullopt;
    made_contact(*hub, peer, meant_for.value_or(their_name), account::trimmed(their_name) ? std::optional(their_name) : std::nullopt,
                 meant_for);
    use.reset();
    mailbox::met(*hub, space, peer);
    finished(space);
    std::string line = who(their_name, peer);
    contacts_log().info("{} is a contact now", line);
    co_await let_go_unless(connects);
    co_return Done{};
}

asio::awaitable<Done> Inviter::taken_back(const Key32& offered, std::vector<mailbox::Reach> fresh,
                                          const Bytes& returned) {
    // The check runs in a lambda so that the core lock is released before the awaits below.
    core::Result<core::RelationshipCheck> checked = [&] {
        auto core = hub->core();
        return core->check_relationship(returned, peer);
    }();
    if (!checked) {
        contacts_log().info("{} answered with a space that is not one between the two: {}", who(their_name, peer),
                            checked.error().message());
        co_await give_up(offered, std::move(fresh));
        abandon();
        co_return Done{};
    }
    const Key32 space = checked->space;
    if (space == offered) {
        abandon();
        co_return Done{};
    }
    // The offered space is undone before the session is tied to the returned one; serve had tied
    // it to the offered space.
    co_await give_up(offered, std::move(fresh));
    hub->sessions->invited_to(*session, space);
    // A space already held only needs its reach written, and failing at that is logged. A space
    // new here has to be met first, and failing at that ends the exchange.
    if (checked->held) {
        if (auto reach = co_await mailbox::write_reach(*hub, space); !reach)
            contacts_log().debug("setting the reach node in a space taken back: {}", reach.error().message());
    } else if (auto met = co_await mailbox::on_meeting(*hub, space); !met) {
        co_return std::unexpected(met.error());
    }
    const auto made = record_of_session(*hub, *session);
    count_use();
    const auto meant_for = made ? made->meant_for : std::nullopt;
    std::string name = meant_for.value_or(their_name);
    // serve found no record earlier, but one may have been written during the awaits since. It is
    // kept with its name, and no second record is made.
    if (auto already = known(*hub, peer)) {
        name = already->name;
    } else if (auto recorded = record(space, made); !recorded) {
        co_return recorded;
    }
    use.reset();
    // Sent only once a contact record exists, so a failure to record returns before the peer hears
    // a confirmation.
    const auto message = ContactMessage{Confirm{}};
    if (auto sent = co_await send(stream, message); !sent) co_return sent;
    co_await reconcile(space, "reconciling a relationship taken back");
    hub->mailbox->mark_written(space, peer, mailbox::written_unmarked(*hub, space, peer));
    finished(space);
    // The event for a new contact is kept for a space that is neither held here already nor own.
    if (checked->held || checked->own) {
        reached(*hub, peer, name);
    } else {
        made_contact(*hub, peer, name, account::trimmed(their_name) ? std::optional(their_name) : std::nullopt,
                     meant_for);
    }
    co_await let_go_unless(connects);
    co_return Done{};
}

// The peer the stream may be served for: a person let in through an
// invitation, or a contact's device that came with a secret still held.
std::optional<Key32> admitted_peer(Daemon& hub, const daemon::PeerSession& session) {
    const auto kind = hub.sessions->classify(session);
    if (const auto* inviting = std::get_if<daemon::peer::Inviting>(&kind)) return inviting->person;
    if (const auto* contact = std::get_if<daemon::peer::Contact>(&kind);
        contact && hub.sessions->invitation_of(session))
        return contact->person;
    return std::nullopt;
}

// Up to 6 attempts, each over the person's open sessions in turn, with a
// pause after each attempt that reached nobody.
asio::awaitable<void> push_to(std::shared_ptr<Daemon> hub, Key32 identity, Key32 relationship) {
    for (int attempt = 0; attempt < 6; ++attempt) {
        for (const auto& session : hub->sessions->sessions_of(identity)) {
            // Listed before the reconcile, so a write made while it runs is not marked as
            // delivered and is left for the next push.
            auto written = mailbox::written_unmarked(*hub, relationship, identity);
            auto done = co_await net::reconcile(hub, session, relationship);
            // A session that fails is passed over for the person's next one; a single success ends
            // the whole push.
            if (!done) continue;
            hub->mailbox->mark_written(relationship, identity, written);
            hub->bump();
            co_return;
        }
        // At the normal pace the six pauses add up to 3 seconds. After that the push ends without
        // an error and the writes stay unmarked.
        co_await velkaron_platform::timer::sleep(paced(std::chrono::milliseconds(500)));
    }
}

class Service final : public net::Contacts {
  public:
    // Held weakly, so the service does not keep the daemon alive. Each stream takes a strong
    // reference for as long as it is served, and a stream that comes after the daemon is gone is
    // reset.
    explicit Service(std::weak_ptr<Daemon> hub) : hub_(std::move(hub)) {}
    asio::awaitable<net::Done> serve(SessionRef session, velkaron_link::session::Stream stream) override {
        auto hub = hub_.lock();
        if (!hub) {
            stream.reset(0);
            co_return net::Done{};
        }
        co_return co_await contacts::serve(std::move(stream), std::move(hub), std::move(session));
    }

  private:
    std::weak_ptr<Daemon> hub_;
};

}  // namespace serve_file

using namespace serve_file;

asio::awaitable<std::expected<void, Error>> serve(velkaron_link::session::Stream stream, std::shared_ptr<Daemon> hub,
                                                  SessionRef session) {
    const auto peer = admitted_peer(*hub, *session);
    if (!peer) {
        stream.reset(0);
        co_return Done{};
    }
    if (!hub->sessions->exchange_begins(*session)) {
        session->abandon();
        co_return Done{};
    }
    // Looked up for either kind of admitted peer: a person let in as inviting may no longer have
    // an invitation held for the session.
    const auto regard = hub->sessions->invitation_of(*session);
    if (!regard) {
        stream.reset(0);
        co_return Done{};
    }
    // Taken before anything is read from the peer, so a session that gets no use is turned away
    // without waiting for a message.
    auto use = take_a_use(hub, *session);
    if (!use) {
        session->abandon();
        co_return Done{};
    }
    Inviter x{.hub = hub,
              .session = session,
              .stream = std::move(stream),
              .peer = *peer,
              .connects = regard->first,
              .introductions = regard->second,
              .use = std::nullopt,
              .their_name = {},
              .invitation = std::nullopt};
    x.use.emplace(std::move(*use));

    auto first = co_await x.next();
    // A failed wait, an empty result and any other message all give null here and end the exchange
    // alike.
    const auto* introduce = first && *first ? std::get_if<Introduce>(&(*first)->v) : nullptr;
    if (!introduce) {
        x.abandon();
        co_return Done{};
    }
    // The identity in the message must be the one the session was admitted for.
    if (introduce->value != x.peer) co_return std::unexpected(Error("not who the session says"));
    x.their_name = introduce->name;
    x.invitation = invitation_of_session(*hub, *session);
    // An invitation with a recovery identity turns away that very identity, and one with an
    // introduction takes only the person introduced. Without an invitation at hand neither rule
    // applies.
    if (x.invitation && ((x.invitation->recovery && *x.invitation->recovery == x.peer) ||
                         (x.invitation->introduction && *x.invitation->introduction != x.peer))) {
        x.abandon();
        co_return Done{};
    }
    const Key32 log_label = velkaron_sync::identity_log_label(x.peer);
    // Must come before device_of, which reads the person's log from the core: someone met for the
    // first time has none there yet. The access given covers that one log.
    if (auto log = co_await net::reconcile_as(hub, session, log_label, net::Access::person_log(x.peer)); !log)
        co_return std::unexpected(log.error());
    if (!device_of(*hub, *session, x.peer)) {
        x.abandon();
        co_return Done{};
    }

    // A person already recorded is offered the space the two share, so a further invitation does
    // not create a second one.
    if (auto already = known(*hub, x.peer)) {
        auto genesis = genesis_of(*hub, already->relationship);
        if (!genesis) {
            contacts_log().info(
                "{} used an invitation, and the space the two share is not open here yet; nothing was made",
                who(already->name, x.peer));
            x.abandon();
            co_return Done{};
        }
        co_return co_await x.again(*already, std::move(*genesis));
    }

    core::Result<core::NewShared> created = [&] {
        auto core = hub->core();
        return core->create_relationship(x.peer);
    }();
    if (!created) co_return std::unexpected(created.error());
    const Key32 space = created->space;
    hub->sessions->invited_to(*session, space);
    auto fresh = co_await mailbox::on_meeting(*hub, space);
    if (!fresh) {
        // Meeting failed and returned nothing to hand back, so only the space itself is left to
        // undo.
        std::vector<mailbox::Reach> none;
        co_await x.give_up(space, std::move(none));
        co_return std::unexpected(fresh.error());
    }
    const auto message = ContactMessage{Genesis{std::move(created->genesis)}};
    // The new space is given up before the error is returned.
    if (auto sent = co_await send(x.stream, message); !sent) {
        co_await x.give_up(space, std::move(*fresh));
        co_return sent;
    }
    auto answer = co_await x.next();
    if (answer && *answer) {
        if (std::holds_alternative<Confirm>((*answer)->v)) co_return co_await x.new_space(space);
        // The genesis is passed by reference. It lives in `answer`, in this frame, which stays in
        // place until taken_back has finished.
        if (const auto* back = std::get_if<Genesis>(&(*answer)->v))
            co_return co_await x.taken_back(space, std::move(*fresh), back->genesis);
    }
    // Everything else, from silence to an unexpected message, ends here with the new space
    // forgotten.
    co_await x.give_up(space, std::move(*fresh));
    co_return Done{};
}

std::expected<void, Error> record_contact(daemon::Daemon& hub, const NewContact& c) {
    std::optional<Key32> space;
    {
        auto core = hub.core();
        // Only the id is fetched under the core lock; the write below runs without it.
        space = core->account_id();
    }
    if (!space) return std::unexpected(Error("the account space is not here yet"));
    std::optional<std::string_view> suggested;
    if (c.suggested && account::trimmed(*c.suggested)) suggested = *c.suggested;
    auto written = hub.write_and_push(*space, {account::create_contact_for(c.identity, c.name, suggested, c.relationship,
                                                                          c.connects, c.introductions, c.met,
                                                                          c.recovery)});
    if (!written) return std::unexpected(written.error());
    // Reached only after the record was written, so a failed write does not put the person in use.
    if (hub.rendezvous) hub.rendezvous->use_contact(c.identity);
    return {};
}

// Only tells clients; the record itself is written by record_contact, which callers run first.
void made_contact(daemon::Daemon& hub, const Key32& identity, const std::string& name,
                  const std::optional<std::string>& suggested, const std::optional<std::string>& meant_for) {
    velkaron_interface::table::NewContact event;
    event.identity = velkaron_interface::short_id(identity);
    event.name = name;
    event.suggested = suggested;
    event.meant_for = meant_for;
    hub.tell(velkaron_interface::table::Event(event));
}

namespace serve_file {

// Runs the confirmations of one contact's conversation one after another:
// a write made while one runs is reconciled and marked by the next, which
// lists what was written when it starts. One exchange a message, each
// holding a copy of the space's set, piled up without bound while saying
// outpaced them.
asio::awaitable<void> confirming(std::shared_ptr<Daemon> hub, Key32 identity, Key32 relationship) {
    // The flag in the table says whether a write came in since the last push began. Five writes
    // during one push set it five times and cause a single further push.
    for (;;) {
        co_await push_to(hub, identity, relationship);
        std::lock_guard lock(hub->confirming_mutex);
        const auto it = hub->confirming.find({identity, relationship});
        if (it == hub->confirming.end()) co_return;
        // Testing the flag and erasing the entry happen under one lock. A confirm call therefore
        // either finds the entry and sets its flag in time, or finds none and starts a new task,
        // and no write falls between the two.
        if (!it->second) {
            hub->confirming.erase(it);
            co_return;
        }
        it->second = false;
    }
}

}  // namespace serve_file

void confirm(const std::shared_ptr<daemon::Daemon>& hub, const Key32& identity, const Key32& relationship) {
    {
        std::lock_guard lock(hub->confirming_mutex);
        // A fresh entry starts as false, because the task about to be spawned lists this write
        // itself. An entry already there means a task is running, and it is asked for one more
        // round.
        const auto [it, fresh] = hub->confirming.try_emplace({identity, relationship}, false);
        if (!fresh) {
            it->second = true;
            return;
        }
    }
    (void)hub->runtime.spawn(serve_file::confirming(hub, identity, relationship));
}

std::shared_ptr<net::Contacts> service(daemon::Daemon& hub) {
    // The daemon must already be owned by a shared_ptr; otherwise the weak reference is empty and
    // the service would reset each stream.
    return std::make_shared<Service>(hub.weak_from_this());
}

}  // namespace velkarond::contacts
