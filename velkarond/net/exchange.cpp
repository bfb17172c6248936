// The opening and answering runs of an exchange, the push of asked
// objects, the buffering of received ones, and the drain of older software.

// g++ 12 takes the frames of some coroutines here for mismatched
// allocations; the frames are asio's own and match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "velkarond/net/exchange.hpp"

#include <algorithm>

#include "platform/timer.hpp"
#include "sync/exchange.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/module_logs.hpp"
#include "velkarond/net/exchanges.hpp"
#include "velkarond/net/sync_service_state.hpp"

namespace velkarond::exchange {

namespace {

using velkaron_sync::exchange::Action;
using velkaron_sync::exchange::Pushed;
namespace sx = velkaron_sync::exchange;
namespace sm = velkaron_sync::message;
using Out = std::expected<void, Error>;
using Clock = std::chrono::steady_clock;

std::string stripe_text(const std::optional<Stripe>& s) {
    if (!s) return "none";
    return std::to_string(s->index) + " of " + std::to_string(s->of) + " at most " +
           (s->at_most ? std::to_string(*s->at_most) : std::string("-"));
}

// A pair without an id becomes a not_object entry instead of being dropped, so the machine judges
// as many entries as sized returned, in the same order.
std::vector<Pushed> pushed_of(daemon::Daemon& hub, const Key32& label, const Access& access,
                              std::span<const Bytes> objects) {
    std::vector<Pushed> out;
    for (const auto& [id, length] : sized(hub, label, access, objects)) {
        out.push_back(id ? Pushed::of(*id, length) : Pushed::not_object());
    }
    return out;
}

// Asked on both sides before objects leave: the peer's access must let it read, and this daemon
// must be pushing at the moment.
bool may_push(daemon::Daemon& hub, const Access& access) { return access.reads() && pushes(hub); }

// One exchange's share of the conversation both sides have in common.
struct Run {
    HubRef hub;
    daemon::SessionRef session;
    Key32 label{};
    Key32 peer{};
    Access access;
    daemon::PeerKind kind;
    Stream stream;
    net::Fetcher fetcher;
    // The key under which Exchanges keeps the ids this run has put off; end() forgets it on
    // success and on failure.
    std::uint64_t number = 0;
    Arrived arrived;
    // Bounds each receive, and also the whole time that wait_for_pushes may spend on other
    // devices' pushes.
    net::Duration wait{};
    std::size_t limit = 0;
    // Only the opening side registers a push with Exchanges, so only a run with this set ends one.
    bool opener = false;
    // Set once a message has decoded. The opening side reads it afterwards to tell a peer that
    // never spoke from one that failed midway.
    bool any = false;
    // Set when the peer's request for objects has been handled. That step finishes the stream
    // itself, so a later ToFetch does not finish it again.
    bool asked_push = false;

    // The fetcher starts and the exchange takes its number before the
    // first message goes out.
    static Run make(HubRef hub, daemon::SessionRef session, const Key32& label, const Access& access,
                    daemon::PeerKind kind, Stream stream, bool opener) {
        // The peer key, wait and limit are worked out before the return moves session and kind
        // into the Run.
        const Key32 peer = session->peer_key();
        auto fetcher = net::Fetcher::start(hub, session, label, access);
        const auto number = hub->sync->exchanges.number();
        const auto wait = net::patience(*hub, *session);
        const auto limit = net::message_limit(kind);
        return Run{std::move(hub), std::move(session), label, peer, access, std::move(kind), std::move(stream),
                   std::move(fetcher), number, {}, wait, limit, opener};
    }

    // The next sync message; none when the peer ended the stream.
    asio::awaitable<std::expected<std::optional<net::Message>, Error>> next() {
        using R = std::expected<std::optional<net::Message>, Error>;
        for (;;) {
            auto got = co_await net::receive(stream, limit, wait);
            if (!got) co_return R(std::unexpect, got.error());
            if (!*got) co_return R(std::nullopt);
            auto m = net::from_value(**got);
            if (!m) {
                const auto* unknown = m.error().sync ? m.error().sync->get_if<velkaron_sync::error::SyncError::UnknownOp>()
                                                     : nullptr;
                // An unknown op of 1 or 5 marks the peer as running older software and is skipped,
                // with the stream left open. Any other message that does not decode resets the
                // stream and fails the run.
                if (unknown && (unknown->op == 1 || unknown->op == 5)) {
                    hub->sync->exchanges.note_old(peer);
                    continue;
                }
                stream.reset(0);
                co_return R(std::unexpect, Error(m.error().text()));
            }
            // A turn or an answer takes the peer off the list of devices with older software, if
            // it was on it.
            if (m->turn() || m->answer()) hub->sync->exchanges.note_new(peer);
            any = true;
            co_return R(std::move(*m));
        }
    }

    asio::awaitable<Out> send_all(const std::vector<net::Message>& messages) {
        for (const auto& m : messages) {
            if (auto sent = co_await net::send(stream, m); !sent) co_return sent;
        }
        co_return Out{};
    }

    // The side's machine on one message: objects are checked and buffered
    // (no action then), anything else gives the machine's next action. A
    // refusal resets the stream.
    template <class Side>
    asio::awaitable<std::expected<std::optional<Action>, Error>> step(Side& side, net::Message& m) {
        using R = std::expected<std::optional<Action>, Error>;
        // The machine sees ids and lengths first, and the objects move into the buffer only once
        // it accepts them. A refused message therefore leaves nothing behind in arrived.
        if (auto* o = std::get_if<sm::Objects>(&m.body)) {
            auto items = pushed_of(*hub, label, access, o->objects);
            if (auto ok = side.on_objects(items); !ok) {
                stream.reset(0);
                co_return R(std::unexpect, Error(ok.error().message()));
            }
            arrived.add(std::move(o->objects));
            // Not final, so this ingests only once enough bytes have gathered; until then it
            // returns at once.
            if (auto took = co_await arrived.take_in(hub, session, label, access, false); !took)
                co_return R(std::unexpect, took.error());
            co_return R(std::nullopt);
        }
        auto action = side.on_message(m);
        if (!action) {
            stream.reset(0);
            co_return R(std::unexpect, Error(action.error().message()));
        }
        co_return R(std::move(*action));
    }

    // The actions both sides take alike: sending, pushing what the peer
    // asked for, and handing on (or holding back) what it says we lack.
    asio::awaitable<Out> act(Action& action) {
        if (auto* send = std::get_if<sx::Send>(&action)) co_return co_await send_all(send->messages);
        if (auto* p = std::get_if<sx::ToPush>(&action)) {
            // Set even when pushing is not allowed. The stream is finished in both cases, so the
            // peer sees an end instead of waiting for objects that will not come.
            asked_push = true;
            if (may_push(*hub, access)) {
                if (auto ok = co_await push(*hub, stream, label, p->ids); !ok) co_return ok;
            }
            stream.finish();
        } else if (auto* f = std::get_if<sx::ToFetch>(&action)) {
            // The opener's own push must be over before now_or_later looks at the stripes.
            // Otherwise ids in this peer's stripe would be held back behind this very exchange.
            if (opener) hub->sync->exchanges.push_ended(label, peer);
            // now_or_later returns the ids to fetch at once and keeps the rest under this run's
            // number until the device pushing them is done.
            if (access.writes()) fetcher.learn(hub->sync->exchanges.now_or_later(label, number, f->ids));
            if (!asked_push) stream.finish();
        }
        co_return Out{};
    }

    asio::awaitable<void> wait_for_pushes() {
        const auto deadline = Clock::now() + wait;
        for (;;) {
            // The ticket is taken before ready() reads the state, so a push that ends between the
            // two comes after the ticket and not before it.
            auto ticket = hub->sync->exchanges.ticket();
            auto [released, more] = hub->sync->exchanges.ready(number);
            fetcher.learn(std::move(released));
            const auto now = Clock::now();
            // Released ids have been handed on by now, even on the last round. Ids still held at
            // the deadline are given up here, and end() then forgets them.
            if (!more || now >= deadline) break;
            (void)co_await velkaron_platform::timer::timeout(deadline - now, ticket.wait());
        }
    }

    // The common ending: what was received is taken in, held ids are
    // forgotten, and on success the fetcher finishes its work.
    asio::awaitable<Out> end(Out conversation, std::vector<Key32> unanswered) {
        // Runs after a failed conversation too, so objects that did arrive are still taken in. An
        // ingest error becomes the result only if the conversation itself went well; otherwise the
        // earlier error stands.
        auto took = co_await arrived.take_in(hub, session, label, access, true);
        if (conversation && !took) conversation = std::move(took);
        // Covers runs that stopped before any step ended the push. A stripe left registered would
        // make other exchanges of this label hold its ids back; ending it a second time changes
        // nothing in the table.
        if (opener) hub->sync->exchanges.push_ended(label, peer);
        stream.finish();
        if (!conversation) {
            hub->sync->exchanges.forget(number);
            fetcher.end();
            co_return conversation;
        }
        // Ids the machine still reports as unanswered are left to the fetcher, and only then are
        // the held-back ones waited for, so the two do not delay each other.
        fetcher.learn(std::move(unanswered));
        co_await wait_for_pushes();
        hub->sync->exchanges.forget(number);
        co_return co_await fetcher.finish();
    }
};

// The peer ending the stream is the normal way out and counts as success; a failed receive, step
// or send is an error. Either way the caller must still run end().
asio::awaitable<Out> opening(Run& r, sx::Opener& opener) {
    for (;;) {
        auto got = co_await r.next();
        if (!got) co_return Out(std::unexpect, got.error());
        if (!*got) co_return Out{};
        auto action = co_await r.step(opener, **got);
        if (!action) co_return Out(std::unexpect, action.error());
        if (!*action) continue;
        if (auto* c = std::get_if<sx::Compared>(&**action)) {
            // Ended before the leftovers are sorted below, for the same reason as in act(): ids in
            // this peer's stripe must not wait on this run.
            r.hub->sync->exchanges.push_ended(r.label, r.peer);
            auto asked = to_ask(*r.hub, *r.session, r.label, r.access, c->responder_only);
            if (auto ok = co_await r.send_all(opener.found(asked)); !ok) co_return ok;
            r.stream.finish();
            // With a, b and c only at the responder and a and b asked for, the peer is to push a
            // and b, while c goes to the fetcher now or once another device's push is over.
            auto rest = minus(c->responder_only, asked);
            r.fetcher.learn(r.hub->sync->exchanges.now_or_later(r.label, r.number, std::move(rest)));
        } else if (auto ok = co_await r.act(**action); !ok) {
            co_return ok;
        }
    }
}

// The caller has already read the first message to learn the label, so the loop starts with it and
// reads from the stream only from the second round on.
asio::awaitable<Out> answering(Run& r, sx::Responder& responder, net::Message first) {
    std::optional<net::Message> current(std::move(first));
    for (;;) {
        if (!current) {
            auto got = co_await r.next();
            if (!got) co_return Out(std::unexpect, got.error());
            if (!*got) co_return Out{};
            current = std::move(**got);
        }
        net::Message m = std::move(*current);
        // A moved-from optional still counts as holding a value. Without the reset the next round
        // would treat the emptied message as a new one.
        current.reset();
        auto action = co_await r.step(responder, m);
        if (!action) co_return Out(std::unexpect, action.error());
        if (!*action) continue;
        if (auto* d = std::get_if<sx::Difference>(&**action)) {
            auto asked = to_ask(*r.hub, *r.session, r.label, r.access, d->opener_only);
            std::vector<Key32> chosen;
            // Objects are pushed unasked only if the opener sent a stripe. The core is held just
            // for the choice and let go at the end of this block, before anything is awaited.
            if (d->stripe && may_push(*r.hub, r.access)) {
                auto core = r.hub->core();
                chosen = sx::choose_push(d->responder_only, *d->stripe,
                                         [&](const Key32& id) { return core->get(r.label, id); });
            }
            log().debug("exchange {} from {}: {} lacked here, {} there, {} pushed, {} asked", net::short_id(r.label),
                        net::short_id(r.peer), d->opener_only.size(), d->responder_only.size(), chosen.size(),
                        asked.size());
            if (r.access.writes()) {
                auto rest = minus(d->opener_only, asked);
                r.fetcher.learn(r.hub->sync->exchanges.now_or_later(r.label, r.number, std::move(rest)));
            }
            auto answers = responder.answer(asked, chosen);
            // PushMe answers go first, then the chosen objects, then the remaining answers; order
            // within each group is kept. With answers 1 and 3 being PushMe and 2 not, the peer
            // gets 1, 3, the objects, 2.
            std::vector<net::Message> push_me, others;
            for (auto& a : answers) {
                const auto* ans = a.answer();
                (ans && ans->status == sm::Status::PushMe ? push_me : others).push_back(std::move(a));
            }
            if (auto ok = co_await r.send_all(push_me); !ok) co_return ok;
            if (auto ok = co_await push(*r.hub, r.stream, r.label, chosen); !ok) co_return ok;
            if (auto ok = co_await r.send_all(others); !ok) co_return ok;
            r.stream.finish();
            // Nothing was asked for, so no objects are due back. Otherwise the loop reads on until
            // the opener ends the stream.
            if (asked.empty()) co_return Out{};
        } else if (auto ok = co_await r.act(**action); !ok) {
            co_return ok;
        }
    }
}

}  // namespace

// The total grows by the size of each object as given, and is what take_in compares with TAKE_IN.
void Arrived::add(std::vector<Bytes> more) {
    for (const auto& o : more) {
        total += o.size();
        objects.add(o);
    }
}

asio::awaitable<std::expected<void, Error>> Arrived::take_in(HubRef hub, daemon::SessionRef session,
                                                             const Key32& label, const Access& access, bool final) {
    // After 10,000,000 bytes a call that is not final does nothing; another 7,000,000 make
    // 17,000,000, above 16,777,216, and the buffer is ingested. A final call ingests whatever is
    // there.
    if (objects.empty() || (!final && total < TAKE_IN)) co_return Out{};
    // The buffer is emptied and the total cleared before the ingest is awaited, so the same
    // objects cannot be handed over twice.
    auto taken = std::exchange(objects, {});
    total = 0;
    // Objects from a peer without write access are dropped here, and the call still succeeds.
    if (!access.writes()) co_return Out{};
    co_return co_await net::ingest_from(hub, session, label, std::move(taken), access, final);
}

asio::awaitable<std::expected<void, Error>> push(daemon::Daemon& hub, Stream& stream, const Key32& label,
                                                 std::span<const Key32> ids) {
    // 600 ids go out as batches of 256, 256 and 88; an empty list sends nothing and succeeds.
    for (std::size_t at = 0; at < ids.size(); at += 256) {
        const auto batch = ids.subspan(at, std::min<std::size_t>(256, ids.size() - at));
        std::vector<net::Message> messages;
        {
            // The core is held only while the messages are built. Sending can suspend for as long
            // as the peer is slow, and others need the core meanwhile.
            auto core = hub.core();
            messages = sm::objects_messages(label, batch, [&](const Key32& id) { return core->get(label, id); });
        }
        for (const auto& m : messages) {
            if (auto sent = co_await net::send(stream, m); !sent) co_return sent;
        }
    }
    co_return Out{};
}

asio::awaitable<std::expected<void, Error>> open(HubRef hub, daemon::SessionRef session, Key32 label, Access access,
                                                 daemon::PeerKind kind) {
    velkaron_sync::set::MemSet set;
    std::optional<velkaron_sync::riblt::Kept> kept;
    {
        // Both are read under one hold of the core, so that the set and what was kept for it
        // describe the same moment.
        auto core = hub->core();
        set = core->set(label);
        kept = core->kept(label);
    }
    std::optional<Stripe> stripe;
    if (access.writes()) stripe = stripe_for(*hub, *session, label, kind);
    auto started = sx::Opener::make(label, std::move(set), std::move(kept), sx::first_symbols(tuning(*session)), stripe);
    auto stream = net::open_sync(*session, velkaron_link::session::Priority::Background);
    // Checked before push_begins, so a stream that does not open leaves no push registered.
    if (!stream) co_return Out(std::unexpect, stream.error());
    const Key32 peer = session->peer_key();
    // Registered before the first message goes out, so that other exchanges of this label already
    // hold back ids in the stripe. From here every path has to reach end(), which clears it.
    if (stripe) hub->sync->exchanges.push_begins(label, peer, *stripe);
    log().trace("exchange {} with {}: opening, stripe {}", net::short_id(label), net::short_id(peer),
                stripe_text(stripe));
    auto r = Run::make(hub, session, label, access, kind, std::move(*stream), true);
    Out conversation = co_await r.send_all(started.messages);
    // Asked again once the opening messages are out; the first receive and all later waits use
    // this value, not the one make() stored.
    r.wait = net::patience(*hub, *session);
    if (conversation) conversation = co_await opening(r, started.opener);
    // A peer that reset the stream with code 0 before sending one message that decoded is taken to
    // run older software. A timeout, or a reset after it has spoken, does not count.
    if (!conversation && !r.any && r.stream.reset_by_peer() == std::optional<std::uint64_t>(0)) {
        hub->sync->exchanges.note_old(peer);
    }
    co_return co_await r.end(std::move(conversation), started.opener.unanswered());
}

asio::awaitable<std::expected<void, Error>> answer(HubRef hub, daemon::SessionRef session, Stream stream,
                                                   net::Message first, daemon::PeerKind kind) {
    const Key32 label = first.label;
    const Access access = hub->access(kind, label);
    velkaron_sync::set::MemSet set;
    std::optional<velkaron_sync::riblt::Kept> kept;
    // For refused access the core is not read at all: the responder still holds the conversation,
    // but over an empty set.
    if (access.kind != Access::Kind::Refused) {
        auto core = hub->core();
        set = core->set(label);
        kept = core->kept(label);
    }
    sx::Responder responder(label, std::move(set), tuning(*session));
    if (kept) responder.with_kept(std::move(*kept));
    auto r = Run::make(hub, session, label, access, kind, std::move(stream), false);
    Out conversation = co_await answering(r, responder, std::move(first));
    co_return co_await r.end(std::move(conversation), responder.unanswered());
}

asio::awaitable<void> ignore(daemon::Daemon& hub, const daemon::PeerSession& session, Stream stream,
                             daemon::PeerKind kind) {
    const auto wait = net::patience(hub, session);
    const auto limit = net::message_limit(kind);
    for (;;) {
        // The wait applies to each message, not to the whole drain, which goes on until the stream
        // ends or a read fails.
        auto got = co_await net::skip(stream, limit, wait);
        if (!got || !*got) break;
    }
}

}  // namespace velkarond::exchange

namespace velkarond::net {

asio::awaitable<std::expected<void, Error>> reconcile(HubRef hub, daemon::SessionRef session, Key32 label) {
    if (!hub->sessions) co_return std::expected<void, Error>{};
    const auto kind = hub->sessions->classify(*session);
    co_return co_await reconcile_as(hub, session, label, hub->access(kind, label));
}

asio::awaitable<std::expected<void, Error>> reconcile_as(HubRef hub, daemon::SessionRef session, Key32 label,
                                                         Access access) {
    // A peer that may not write here is no error: the call succeeds without opening a stream.
    if (!access.writes() || !hub->sessions) co_return std::expected<void, Error>{};
    const auto kind = hub->sessions->classify(*session);
    co_return co_await exchange::open(hub, session, label, access, kind);
}

}  // namespace velkarond::net
