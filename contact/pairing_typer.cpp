// The typing side: three turns, each sent again over UDP until answered.
#include <functional>

#include "contact/pairing_run.hpp"
#include "crypto/cpace.hpp"
#include "crypto/derive.hpp"
#include "crypto/random.hpp"

namespace velkaron_contact::pairing {

namespace cpace = velkaron_crypto::cpace;
using velkaron_encoding::value::Value;

namespace {

// What a turn makes of one message: keep waiting (false), the turn is over
// (true), or the exchange fails.
using Accept = std::function<std::expected<bool, ContactError>(std::uint64_t, const Record&)>;

// Sends the turn's messages, then feeds replies to accept until it reports true or an error.
// messages and accept are held by reference across suspensions, so the caller must await this at
// once, while both are alive. A send or receive error ends the exchange.
asio::awaitable<std::expected<void, ContactError>> run_turn(
    Wire& wire, const std::vector<std::vector<std::uint8_t>>& messages,
    Clock::time_point deadline, const Accept& accept) {
    for (;;) {
        if (auto ec = co_await wire.send(messages)) co_return std::unexpected(ContactError::io(ec));
        // On UDP the wait is cut into resend intervals, because a datagram may be lost in either
        // direction. With less than udp_resend left, the minimum is the deadline itself. A channel
        // waits for the whole remaining time and so sends once.
        const auto wait_end =
            wire.is_udp() ? std::min(deadline, Clock::now() + udp_resend) : deadline;
        for (;;) {
            auto r = co_await wire.recv(wait_end);
            if (!r) co_return std::unexpected(ContactError::io(r.error()));
            // An empty result means the wait ran out, not that the wire failed, so control goes to
            // the deadline check and perhaps another send.
            if (!*r) break;
            auto m = parse(**r);
            // A datagram that does not parse is skipped without sending again or restarting the
            // wait, since wait_end stays fixed.
            if (!m) continue;
            auto done = accept(m->first, m->second);
            if (!done) co_return std::unexpected(done.error());
            if (*done) co_return std::expected<void, ContactError>{};
        }
        if (Clock::now() >= deadline) co_return std::unexpected(ContactError::timed_out());
    }
}

// The pointer leads into the record, so it is good only while m lives. Null stands for a missing
// field 1, and callers must test it.
const std::vector<std::uint8_t>* typer_bytes_field(const Record& m) {
    const Value* v = m.get(1);
    return v ? v->as_bytes() : nullptr;
}

}  // namespace

asio::awaitable<std::expected<Paired, ContactError>> typer(Duration limit, LocalDevice local,
                                                           code::PairingCode code, Wire wire) {
    // One deadline covers all three turns; time spent on the hello is gone for the later ones.
    const auto deadline = Clock::now() + limit;
    const Nonce16 typer_nonce = velkaron_crypto::random::random_bytes<16>();

    // Turn 1: hello.
    Nonce16 shower_nonce{};
    std::vector<std::vector<std::uint8_t>> turn1;
    turn1.push_back(msg(msg_hello, typer_nonce));
    const Accept accept_hello =
        [&](std::uint64_t type, const Record& m) -> std::expected<bool, ContactError> {
            const auto* n = typer_bytes_field(m);
            // The size is checked before the copy below, which writes into a fixed array of 16
            // bytes. Anything else leaves the turn waiting.
            if (type != msg_hello || !n || n->size() != 16) return false;
            std::copy(n->begin(), n->end(), shower_nonce.begin());
            return true;
        };
    auto hello = co_await run_turn(wire, turn1, deadline, accept_hello);
    if (!hello) co_return std::unexpected(hello.error());

    // Turn 2: shares, and the shower's confirmation.
    const auto sid = session_id(code.channel(), shower_nonce, typer_nonce);
    const auto password = code.password();
    // Held in an optional because finish consumes the state: it is moved from once and then
    // cleared. The own share is taken out first, as turn 2 and the confirmation tag both need it.
    std::optional<cpace::Cpace> state = cpace::Cpace::start(
        cpace::Role::Initiator,
        {reinterpret_cast<const std::uint8_t*>(password.view().data()), password.size()}, {}, sid,
        {});
    const auto own_share = state->share();
    std::optional<Secret32> k;
    std::vector<std::uint8_t> shower_share;
    std::optional<std::vector<std::uint8_t>> shower_tag;
    std::vector<std::vector<std::uint8_t>> turn2;
    turn2.push_back(msg(msg_share, own_share));
    const Accept accept_shares =
        [&](std::uint64_t type, const Record& m) -> std::expected<bool, ContactError> {
            const auto* b = typer_bytes_field(m);
            if (!b) return false;
            // The test on k lets just the first share through, so a repeated one cannot reach the
            // emptied state.
            if (type == msg_share && !k) {
                auto isk = std::move(*state).finish(*b, {});
                state.reset();
                if (!isk) return std::unexpected(ContactError::codes_differ());
                k = isk->key32();
                shower_share = *b;
            } else if (type == msg_confirm) {
                shower_tag = *b;
            }
            // Share and confirmation may come in either order. If the confirmation comes first,
            // its tag is kept and the result is false; the share then sets k and the result is
            // true.
            return k.has_value() && shower_tag.has_value();
        };
    auto shares = co_await run_turn(wire, turn2, deadline, accept_shares);
    if (!shares) co_return std::unexpected(shares.error());

    const auto own_confirm = msg(msg_confirm, confirm_tag(*k, own_share));
    if (auto ec = co_await wire.send(std::span(&own_confirm, 1))) {
        co_return std::unexpected(ContactError::io(ec));
    }
    // Each side tags its own share under the common key, so the expected value is computed here
    // over the shower's share. Differing keys give differing tags and end as codes_differ.
    if (!velkaron_crypto::derive::ct_eq(confirm_tag(*k, shower_share), *shower_tag)) {
        co_return std::unexpected(ContactError::codes_differ());
    }

    // Turn 3: sealed infos.
    const auto own_info = seal_info(*k, local, std::nullopt, PairRole::Typer);
    std::vector<std::vector<std::uint8_t>> turn3;
    // The confirmation sent above may have been lost on UDP, so it is repeated ahead of the info
    // in every resend. On a channel it is not sent twice.
    if (wire.is_udp()) turn3.push_back(own_confirm);
    turn3.push_back(own_info);
    std::optional<PeerInfo> peer;
    const Accept accept_info =
        [&](std::uint64_t type, const Record& m) -> std::expected<bool, ContactError> {
            if (type != msg_info) return false;
            auto opened = open_info(*k, m, PairRole::Shower);
            // An info that does not open under this key and the shower's role is passed over, and
            // the turn keeps waiting for one that does.
            if (!opened) return false;
            peer.emplace(std::move(*opened));
            return true;
        };
    auto infos = co_await run_turn(wire, turn3, deadline, accept_info);
    if (!infos) co_return std::unexpected(infos.error());

    // What joins.
    std::optional<NewDevice> joining;
    // A peer without an identity must bring a proof. If this device has an identity, it also needs
    // its power, and the record built from both must verify before it becomes joining. A peer that
    // has an identity leaves joining empty.
    if (!peer->identity) {
        if (!peer->proof) co_return std::unexpected(ContactError::bad_proof());
        if (local.identity) {
            if (!local.power) co_return std::unexpected(ContactError::bad_proof());
            NewDevice d{peer->name,     peer->link_key, *local.identity, peer->device_key,
                        *local.power,   *peer->proof};
            if (!d.verify()) co_return std::unexpected(ContactError::bad_proof());
            joining.emplace(std::move(d));
        }
    }
    // This moves peer away, so the checks that read its fields have to come first, and link_secret
    // needs k before the reset below.
    Paired paired{std::move(*peer), std::nullopt, std::move(joining), link_secret(*k),
                  std::nullopt, PairRole::Typer};
    k.reset();
    co_return paired;
}

}  // namespace velkaron_contact::pairing
