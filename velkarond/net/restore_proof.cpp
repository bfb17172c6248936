/*
 * Answers one proof stream: it reads a single message, lets answer_proof choose the outcome, then
 * either closes the session or sends one reply and finishes the stream. The choice touches no
 * stream itself; the proof check comes in as a callback.
 */
#include "velkarond/net/restore_proof.hpp"

#include "velkarond/hub/logging.hpp"
#include "velkarond/net/stream_table.hpp"

namespace velkarond::host {

namespace {
constexpr std::uint64_t prove_op = 5;
}  // namespace

ProofOutcome answer_proof(const Value& message,
                          const std::function<std::optional<Key32>(const Record&)>& prove,
                          bool unproven) {
    const auto* record = message.as_record();
    const auto* op = record ? record->get(0) : nullptr;
    const auto* n = op ? op->as_int() : nullptr;
    // The sign is tested before the cast, so a negative op cannot wrap into a large unsigned
    // number.
    if (n && !n->is_negative() && static_cast<std::uint64_t>(n->get()) == prove_op) {
        if (auto identity = prove(*record)) return Proven{*identity};
        return Refused{1};
    }
    // Reached by a message that is no record, has no integer op or names another op. A failed
    // proof has already left with code 1, even on an unproven session, and so does not close it.
    if (unproven) return CloseFirst{};
    return Refused{3};
}

bool is_unproven(const net::Services& services, const daemon::PeerSession& session) {
    // Without an is_proven callback, an incoming restoring session counts as unproven.
    return session.incoming() && daemon::restoring(session) &&
           !(services.is_proven && services.is_proven(session.peer_key()));
}

asio::awaitable<net::Done> serve(std::shared_ptr<const net::Services> services,
                                 net::SessionRef session, net::Stream stream) {
    auto got = co_await stream.recv_message_max(net::limit::proof);
    if (!got) co_return std::unexpected(Error(got.error().display()));
    if (!*got) co_return net::Done{};
    const auto outcome = answer_proof(
        **got,
        [&](const Record& proof) { return services->proofs->prove(session, proof); },
        is_unproven(*services, *session));
    Record reply;
    if (std::holds_alternative<CloseFirst>(outcome)) {
        session->close("prove first");
        co_return net::Done{};
    }
    if (const auto* proven = std::get_if<Proven>(&outcome)) {
        logger("velkarond::net").info("a new device proved it holds the recovery words");
        // Field 0 repeats op 5 on success, where a refusal carries 0.
        reply = Record().with(0, std::uint64_t{5}).with(1, proven->identity);
    } else {
        reply = net::refusal(std::get<Refused>(outcome).code);
    }
    if (auto sent = co_await stream.send_message(Value(std::move(reply))); !sent)
        co_return std::unexpected(Error(sent.error().display()));
    stream.finish();
    co_return net::Done{};
}

}  // namespace velkarond::host
