// Relays for others: who may be relayed to whom, the relay ids and the
// notice to the other end, and the end of the relays a token let open. The budget, when there is one, is the hosted
// person's and is spent by the link endpoint packet by packet.

#include <algorithm>

#include "crypto/random.hpp"
#include "velkarond/rendezvous/server.hpp"

namespace velkarond::rendezvous {

namespace {

std::uint32_t random_id() {
    std::array<std::uint8_t, 4> b{};
    velkaron_crypto::random::fill_random(b);
    return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
           static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

bool proves(const SessionRef& session, std::span<const std::uint8_t> device_key) {
    if (!session || session->is_closed()) return false;
    const auto identity = session->peer_identity();
    return identity && std::ranges::equal(identity->device_key, device_key);
}

}  // namespace

SessionRef Server::wanted_own(const Value* device_key) {
    const auto* wanted = device_key ? device_key->as_bytes() : nullptr;
    if (!wanted) return nullptr;
    for (const auto& p : state_->presences->own_live()) {
        if (proves(p.session, *wanted)) return p.session;
    }
    if (hub_.contacts_in_touch) {
        for (const auto& [person, session] : hub_.contacts_in_touch()) {
            if (proves(session, *wanted)) return session;
        }
    }
    return nullptr;
}

Record Server::open_relay(const SessionRef& asker, const Record& request) {
    const auto* wanted = request.get(2);
    if (!wanted || !wanted->as_bytes()) return error(code::not_yours);
    auto target = wanted_own(wanted);
    if (!target) return error(code::cannot_relay);
    return open_channel_within(asker, target, nullptr);
}

Record Server::relay_to(const SessionRef& asker, SessionRef target, Budget budget) {
    if (!target) return error(code::cannot_relay);
    return open_channel_within(asker, target, std::move(budget));
}

Record Server::relay_holder(const SessionRef& asker, const Record& request) {
    const auto* wanted = request.get(2);
    if (!wanted || !wanted->as_bytes()) return error(code::not_yours);
    // A holder of this person's own token reaches only the own devices
    // present here.
    SessionRef target;
    for (const auto& p : state_->presences->own_live()) {
        if (proves(p.session, *wanted->as_bytes())) {
            target = p.session;
            break;
        }
    }
    const auto token = fixed_bytes<16>(request, 1);
    if (!token) return error(code::not_yours);
    return relay_holder_to(asker, std::move(target), nullptr, *token);
}

Record Server::relay_holder_to(const SessionRef& asker, SessionRef target, Budget budget, const Token16& token) {
    if (!target) return error(code::cannot_relay);
    {
        auto pairs = state_->introduced.lock();
        const auto it = pairs->find({asker->peer_key(), target->peer_key()});
        if (it == pairs->end() || whole_secs(state_->clock().mono() - it->second) >= introduced_secs)
            return error(code::cannot_relay);
    }
    return open_channel_within(asker, target, std::move(budget), token);
}

Record Server::open_channel_within(const SessionRef& asker, const SessionRef& target, Budget budget,
                                   std::optional<Token16> token) {
    if (!asker || !target || asker->is_closed() || target->is_closed() || asker->is_relayed() ||
        target->is_relayed())
        return error(code::cannot_relay);
    // A session let in otherwise counts among the token's sessions once it
    // relays under it.
    if (token && hub_.use_token && !hub_.use_token(*token, asker)) return error(code::cannot_relay);
    const Key32 a = asker->peer_key();
    const Key32 b = target->peer_key();
    std::uint32_t id = 0;
    {
        auto relays = state_->relays.lock();
        // Asked again here: a token that stops counting (revoked, or a
        // hosted one let go) stops before its relays close under this lock,
        // so a relay under it is refused here or closed there. Lock order:
        // this table, then the mailbox's and hosting's stores; neither is
        // held where this one is taken.
        if (token && !token_counts(*token)) return error(code::cannot_relay);
        const auto same = std::ranges::find_if(*relays, [&](const auto& e) {
            return (e.second.asker == a && e.second.other == b) || (e.second.asker == b && e.second.other == a);
        });
        if (same != relays->end()) {
            id = same->first;
        } else {
            do id = random_id();
            while (relays->contains(id));
        }
        (*relays)[id] = RelayEnds{a, b, token};
    }
    if (hub_.relay_open) hub_.relay_open(id, asker, target, std::move(budget));
    tell(target, relay_service, relay_opened_notice(id, a));
    return relay_answer(id);
}

bool Server::token_counts(const Token16& token) {
    if (hub_.mailbox && hub_.mailbox->is_active(token)) return true;
    return !hub_.hosted_token_live || hub_.hosted_token_live(token);
}

void Server::token_ended(const Token16& token) {
    std::vector<std::uint32_t> closed;
    {
        auto relays = state_->relays.lock();
        std::erase_if(*relays, [&](const auto& e) {
            const bool ends = e.second.token == token;
            if (ends) closed.push_back(e.first);
            return ends;
        });
    }
    if (hub_.relay_close) {
        for (const auto id : closed) hub_.relay_close(id);
    }
}

}  // namespace velkarond::rendezvous
