// The dispatch of one incoming stream by its service, in the table's order.

#include "velkarond/net/stream_table.hpp"

#include "encoding/text.hpp"
#include "velkarond/hub/module_logs.hpp"
#include "velkarond/net/requests.hpp"
#include "velkarond/net/restore_proof.hpp"
#include "velkarond/net/speedtest.hpp"
#include "platform/timer.hpp"

namespace velkarond::net {

namespace {

namespace peer = daemon::peer;

Error failed(const velkaron_link::message::IoError& e) { return Error(e.display()); }

bool is_core(const Service& s, std::uint64_t n) {
    return s.kind == Service::Kind::Core && s.core == n;
}

// Refused, or no handler here yet: the stream is reset as an unknown
// service's would be.
Done refuse(Stream& stream) {
    // The reset is all the peer sees. The empty Done counts as success, so a refusal is not
    // reported as an error of the stream.
    stream.reset(0);
    return {};
}

// The first message under the limit: none when the peer finished first.
asio::awaitable<std::expected<std::optional<Value>, Error>> first(Stream& stream, std::size_t limit) {
    auto got = co_await stream.recv_message_max(limit);
    if (!got) co_return std::unexpected(failed(got.error()));
    co_return std::move(*got);
}

// Reads one message and hands it to the clipboard or to calls. Missing handlers and peers without
// a limit are refused before anything is read, because the limit for the read depends on the
// peer's kind.
asio::awaitable<Done> signals(std::shared_ptr<const Services> s, SessionRef session, Stream stream) {
    if (!s->clipboard && !s->calls) co_return refuse(stream);
    const auto limit = signals_limit(s->classify(*session));
    if (!limit) co_return refuse(stream);
    auto got = co_await first(stream, *limit);
    if (!got) co_return std::unexpected(std::move(got.error()));
    if (!*got) co_return Done{};
    // The clipboard is asked first. Whatever is not a clip goes to calls together with the
    // message, since it has already been taken off the stream. A clip gets no reply.
    if (s->clipboard && s->clipboard->is_clip(**got)) {
        s->clipboard->take(session, **got);
        co_return Done{};
    }
    if (!s->calls) co_return refuse(stream);
    co_return co_await s->calls->serve(std::move(session), std::move(stream), std::move(**got));
}

asio::awaitable<Done> mailbox(std::shared_ptr<const Services> s, SessionRef session, Stream stream) {
    // Hosting alone is enough to go on, because op 7 below goes to it and not to the mailbox.
    if (!s->mailbox && !s->hosting) co_return refuse(stream);
    auto got = co_await first(stream, limit::mailbox);
    if (!got) co_return std::unexpected(std::move(got.error()));
    if (!*got) co_return Done{};
    auto* request = (*got)->as_record();
    // A message that is not a record ends quietly; a record without an op goes on to the mailbox
    // to answer.
    if (!request) co_return Done{};
    const auto* op = request->get(0);
    const auto* n = op ? op->as_int() : nullptr;
    // Op 7 is a notice: it gets no reply, whether it was passed on or ignored because the peer is
    // no contact or hosting is absent.
    if (n && n->get() == 7) {
        // A host says that an envelope waits; only a contact can be one.
        const auto kind = s->classify(*session);
        if (const auto* contact = std::get_if<peer::Contact>(&kind); contact && s->hosting) {
            s->hosting->told_waiting(contact->person, session->peer_key());
        }
        co_return Done{};
    }
    if (!s->mailbox) co_return refuse(stream);
    // op and n point into the record moved away here, so neither may be used from this line on.
    auto reply = co_await s->mailbox->answer(session, std::move(*request));
    if (auto sent = co_await stream.send_message(Value(std::move(reply))); !sent)
        co_return std::unexpected(failed(sent.error()));
    stream.finish();
    co_return Done{};
}

}  // namespace

// Own, pairing, restoring and proven devices get the sync_own limit; the other kinds, contacts and
// strangers among them, get sync_other. dispatch passes the result to the sync handler.
std::size_t sync_limit(const PeerKind& kind) {
    if (daemon::is<peer::Own>(kind) || daemon::is<peer::PairingAdmin>(kind) ||
        daemon::is<peer::Restoring>(kind) || daemon::is<peer::Proven>(kind)) {
        return limit::sync_own;
    }
    return limit::sync_other;
}

std::optional<std::size_t> signals_limit(const PeerKind& kind) {
    if (daemon::is<peer::Own>(kind)) return limit::signals_own;
    if (daemon::is<peer::Contact>(kind)) return limit::signals_other;
    // An inviting peer counts only while it has an invitation set. Without one it falls through to
    // no limit, and signals refuses the stream.
    if (const auto* inviting = std::get_if<peer::Inviting>(&kind); inviting && inviting->invitation)
        return limit::signals_other;
    return std::nullopt;
}

// Narrower than the first group of sync_limit: pairing and restoring devices are left out, while
// contacts are let in.
bool takes_blobs(const PeerKind& kind) {
    return daemon::is<peer::Own>(kind) || daemon::is<peer::Proven>(kind) ||
           daemon::is<peer::Contact>(kind);
}

// Takes in inviting peers with or without an invitation, unlike signals_limit.
bool contact_limited(const PeerKind& kind) {
    return daemon::is<peer::Contact>(kind) || daemon::is<peer::Inviting>(kind);
}

std::string kind_name(const PeerKind& kind) {
    // Looked up by the variant's index, so the order must follow the alternatives of PeerKind. A
    // ninth alternative would need a name here, or its index would read past the array.
    static constexpr const char* names[] = {"Own",     "Pairing", "Restoring",   "Restored",
                                            "Contact", "Invited", "TokenHolder", "Unknown"};
    return names[kind.index()];
}

// Field 0 is 0 and field 1 the code: refusal(3) gives 0 and 3.
Record refusal(std::uint64_t code) { return Record().with(0, std::uint64_t{0}).with(1, code); }

// The first 4 bytes as eight hex digits, to recognise a peer in a log; different keys can share
// them.
std::string short_key(const Key32& key) { return velkaron_encoding::text::hex(std::span(key).first<4>()); }

namespace {

// A coroutine that owns the stream. dispatch returns before the body runs, so the stream has to
// live in this frame and not in dispatch's parameter.
asio::awaitable<Done> reset(Stream stream) { co_return refuse(stream); }

// Closes the whole session and not just the stream that came too early.
asio::awaitable<Done> close_first(SessionRef session) {
    session->close("prove first");
    co_return Done{};
}

// The handler of the stream's service, in the table's order; not a
// coroutine itself, so the one that runs is the one chosen here.
asio::awaitable<Done> dispatch(std::shared_ptr<const Services> s, SessionRef session, Stream stream) {
    const Service service = stream.service();
    // Must stay ahead of the unproven check: a device that has yet to prove itself does so through
    // this service, and would otherwise be closed out first.
    if (is_core(service, core_service::proof)) {
        if (!s->proofs) return reset(std::move(stream));
        return host::serve(s, std::move(session), std::move(stream));
    }
    if (host::is_unproven(*s, *session)) return close_first(std::move(session));
    if (is_core(service, core_service::rendezvous) || is_core(service, core_service::relay)) {
        if (!s->rendezvous) return reset(std::move(stream));
        // Rendezvous and relay share one handler; this flag tells it which of the two was asked
        // for.
        const bool core4 = service.core == core_service::rendezvous;
        return rendezvous::serve_stream(s, std::move(session), std::move(stream), core4);
    }
    if (is_core(service, core_service::contact)) {
        if (!s->contacts) return reset(std::move(stream));
        return s->contacts->serve(std::move(session), std::move(stream));
    }
    if (is_core(service, core_service::signals)) return signals(s, std::move(session), std::move(stream));
    if (is_core(service, core_service::mailbox)) return mailbox(s, std::move(session), std::move(stream));
    if (is_core(service, core_service::blobs)) return serve_blob(s, std::move(session), std::move(stream));
    // Compared as a whole service, since it is an app service and has no core number. When it is
    // not offered, the stream falls through to the last check and is reset like an unknown one. A
    // script, when set, takes the place of the real server.
    if (s->speedtest_offered && service == speedtest::service()) {
        if (s->speedtest_script) return s->speedtest_script->serve(std::move(session), std::move(stream));
        return serve_speedtest(s, std::move(session), std::move(stream));
    }
    // The kind is taken once, so the handler and the limit agree even if the session is classified
    // differently a moment later.
    const PeerKind kind = s->classify(*session);
    if (!is_core(service, core_service::sync) || !s->sync) return reset(std::move(stream));
    return s->sync->serve(std::move(session), std::move(stream), kind, sync_limit(kind));
}

}  // namespace

asio::awaitable<Done> handle_stream(std::shared_ptr<const Services> s, SessionRef session,
                                    Stream stream) {
    co_return co_await dispatch(std::move(s), std::move(session), std::move(stream));
}

asio::awaitable<Done> serve_speedtest(std::shared_ptr<const Services> s, SessionRef session,
                                      Stream stream) {
    // Checked before any read, so other peers are reset without occupying the start timeout or the
    // limiter.
    if (!daemon::is<peer::Own>(s->classify(*session))) co_return refuse(stream);
    auto start = co_await velkaron_platform::timer::timeout(s->speedtest_start,
                                                            speedtest::recv_control(stream));
    if (!start) co_return std::unexpected(Error("the speed test did not start in time"));
    if (!*start) co_return std::unexpected(std::move(start->error()));
    if (speedtest::op(**start) != 1) co_return refuse(stream);

    const auto now = speedtest::Clock::now();
    // One reading of the clock serves the admission, the running entry and the deadline, so all
    // three count from the same moment.
    const auto answer = s->limiter->admit(now);
    Record reply = speedtest::msg(2);
    if (std::holds_alternative<speedtest::Limiter::Busy>(answer)) {
        reply = std::move(reply).with(1, std::uint64_t{1});
    } else if (const auto* wait = std::get_if<speedtest::Limiter::Wait>(&answer)) {
        // Whole seconds, rounded down: a wait of 90.5 s is sent as 90, which the testing side
        // shows as 2 minutes.
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait->wait).count();
        reply = std::move(reply).with(1, std::uint64_t{2}).with(4, static_cast<std::uint64_t>(seconds));
    } else {
        // Lives to the end of this branch, so it covers the whole run and goes away on each return
        // below, the failed send and the timeout included.
        speedtest::Running running(s->limiter, now);
        log().info("running a speed test for {}", short_key(session->peer_key()));
        const auto phase = s->speedtest_phase;
        reply = std::move(reply)
                    .with(1, std::uint64_t{0})
                    .with(2, static_cast<std::uint64_t>(phase.count()))
                    .with(3, speedtest::pings);
        if (auto sent = co_await stream.send_message(Value(std::move(reply))); !sent)
            co_return std::unexpected(failed(sent.error()));
        // Room for both phases and 15 s more for pings, turnarounds and the 5 s that receiving
        // allows: 35 s from admission with a 10 s phase.
        const auto deadline = now + 2 * phase + std::chrono::seconds(15);
        auto run = co_await velkaron_platform::timer::timeout(deadline - speedtest::Clock::now(),
                                                              speedtest::serve(stream, phase));
        // serve was cut off in the middle, so the stream is reset instead of finished; the peer
        // should not take it for a complete test.
        if (!run) {
            stream.reset(0);
            co_return std::unexpected(Error("the speed test ran over its time"));
        }
        // No finish here: serve has already finished the stream once its report went out.
        co_return std::move(*run);
    }
    // Reached by the busy and wait answers alone; the accepted case has returned above.
    if (auto sent = co_await stream.send_message(Value(std::move(reply))); !sent)
        co_return std::unexpected(failed(sent.error()));
    stream.finish();
    co_return Done{};
}

}  // namespace velkarond::net
