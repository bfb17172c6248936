/*
 * Takes the showing side through hello, share, confirm and info as a state machine that does no
 * I/O: a message goes in through heard, and what to send back comes out. A hello leaves a nonce
 * pair in waiting_, a share turns that pair into the session id of a CPace run whose key goes into
 * attempt_, a matching confirm sets confirmed_, and info is opened only after that. There is one
 * attempt at a time, shared by all senders. A message out of this order gets an empty answer and
 * changes nothing. The run loop ends pairing on an error result.
 */
#include "contact/pairing_shower.hpp"

#include <algorithm>

#include "crypto/cpace.hpp"
#include "crypto/derive.hpp"
#include "crypto/random.hpp"

namespace velkaron_contact::pairing {

namespace cpace = velkaron_crypto::cpace;
using velkaron_encoding::value::Value;

namespace {

const std::vector<std::uint8_t>* bytes_field(const Record& m) {
    const Value* v = m.get(1);
    return v ? v->as_bytes() : nullptr;
}

// An empty Send: the run loop writes no bytes for it, but on a channel it still asks for the next
// message.
Heard nothing() { return Heard{}; }

Heard mismatch() { return Heard{Heard::Kind::Mismatch, {}, std::nullopt}; }

// The span points into p's own text, so p must outlive it.
Bytes password_bytes(const velkaron_crypto::bip39::SecretText& p) {
    return {reinterpret_cast<const std::uint8_t*>(p.view().data()), p.size()};
}

}  // namespace

std::expected<Heard, ContactError> ShowerState::heard(const PeerId& sender, Bytes bytes,
                                                      Clock::time_point now) {
    auto m = parse(bytes);
    if (!m) return nothing();
    switch (m->first) {
        case msg_hello: return on_hello(sender, m->second);
        case msg_share: return on_share(sender, m->second, now);
        case msg_confirm: return on_confirm(sender, m->second);
        case msg_info: return on_info(sender, m->second);
        default: return nothing();
    }
}

Heard ShowerState::on_hello(const PeerId& sender, const Record& m) {
    const auto* nonce = bytes_field(m);
    if (!nonce || nonce->size() != 16) return nothing();
    Nonce16 typer{};
    std::copy(nonce->begin(), nonce->end(), typer.begin());
    // A resent hello gets the same shower nonce again; a fresh one would change the session id
    // under a typer that already used the first.
    for (const auto& w : waiting_) {
        if (w.sender == sender && w.typer == typer) {
            return Heard{Heard::Kind::Send, {msg(msg_hello, w.shower)}, std::nullopt};
        }
    }
    // A new nonce replaces the sender's old entry, so a sender has at most one, and on_share can
    // look it up by sender alone. With 16 entries left, the oldest makes room.
    std::erase_if(waiting_, [&](const Waiting& w) { return w.sender == sender; });
    if (waiting_.size() >= max_waiting) waiting_.pop_front();
    Waiting w{sender, typer, velkaron_crypto::random::random_bytes<16>()};
    waiting_.push_back(w);
    return Heard{Heard::Kind::Send, {msg(msg_hello, w.shower)}, std::nullopt};
}

std::expected<void, ContactError> ShowerState::fail() {
    if (++failures_ >= max_failures) return std::unexpected(ContactError::too_many_attempts());
    return {};
}

std::expected<Heard, ContactError> ShowerState::on_share(const PeerId& sender, const Record& m,
                                                         Clock::time_point now) {
    const auto* share = bytes_field(m);
    if (!share) return nothing();
    // A repeat of the current share gets the stored replies. Without this check it would drop the
    // attempt below and count as a failure.
    if (attempt_ && attempt_->sender == sender && attempt_->typer_share == *share) {
        return Heard{Heard::Kind::Send, attempt_->replies, std::nullopt};
    }
    const auto entry = std::ranges::find_if(waiting_, [&](const Waiting& w) { return w.sender == sender; });
    if (entry == waiting_.end()) return nothing();
    const auto sid = session_id(channel_, entry->shower, entry->typer);

    // A different share displaces the current attempt, confirmed or not, and costs one failure.
    if (attempt_) {
        attempt_.reset();
        confirmed_ = false;
        if (auto f = fail(); !f) return std::unexpected(f.error());
    }
    ++cpace_runs_;
    auto state = cpace::Cpace::start(cpace::Role::Responder, password_bytes(password_), {}, sid, {});
    // Read before finish, which consumes the state.
    const auto own = state.share();
    auto isk = std::move(state).finish(*share, {});
    if (!isk) return mismatch();
    Secret32 k = isk->key32();
    const auto tag = confirm_tag(k, own);
    std::vector<std::vector<std::uint8_t>> replies{msg(msg_share, own), msg(msg_confirm, tag)};
    attempt_.emplace(Attempt{*share, replies, now, sender, std::move(k)});
    confirmed_ = false;
    return Heard{Heard::Kind::Send, std::move(replies), std::nullopt};
}

std::expected<Heard, ContactError> ShowerState::on_confirm(const PeerId& sender, const Record& m) {
    if (!attempt_ || attempt_->sender != sender || confirmed_) return nothing();
    const auto* tag = bytes_field(m);
    if (!tag) return nothing();
    // The typer's tag covers the typer's share, while the tag sent to it covered the shower's, so
    // that tag echoed back does not match.
    const auto want = confirm_tag(attempt_->k, attempt_->typer_share);
    if (velkaron_crypto::derive::ct_eq(want, *tag)) {
        confirmed_ = true;
        return nothing();
    }
    attempt_.reset();
    if (auto f = fail(); !f) return std::unexpected(f.error());
    return mismatch();
}

std::expected<Heard, ContactError> ShowerState::on_info(const PeerId& sender, const Record& m) {
    if (!attempt_ || attempt_->sender != sender || !confirmed_) return nothing();
    auto peer = open_info(attempt_->k, m, PairRole::Typer);
    // Info that does not open leaves the attempt in place, so a good copy can still follow.
    if (!peer) return nothing();
    if (!peer->identity && !local_.identity) return std::unexpected(ContactError::no_identity());
    auto proof = make_proof(local_, *peer);
    if (!proof) return std::unexpected(proof.error());
    auto final_message = seal_info(attempt_->k, local_, *proof, PairRole::Shower);
    std::optional<std::uint64_t> joins_at;
    // Set only when this device joins the typer's identity, and read here because peer is moved
    // from just below.
    if (*proof) joins_at = peer->power;
    Paired paired{std::move(*peer), joins_at, std::nullopt, link_secret(attempt_->k),
                  std::nullopt, PairRole::Shower};
    attempt_.reset();
    return Heard{Heard::Kind::Done, {std::move(final_message)}, std::move(paired)};
}

std::expected<void, ContactError> ShowerState::expire(Clock::time_point now, Duration limit) {
    // Agrees with deadline to the instant: with a 10 s limit, an attempt started at 0 s is kept at
    // 9.9 s and dropped at 10 s.
    if (!attempt_ || confirmed_ || now - attempt_->started < limit) return {};
    attempt_.reset();
    return fail();
}

std::optional<Clock::time_point> ShowerState::deadline(Duration limit) const {
    if (!attempt_ || confirmed_) return std::nullopt;
    return attempt_->started + limit;
}

}  // namespace velkaron_contact::pairing
