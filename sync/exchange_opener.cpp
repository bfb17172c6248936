// The opening side of an exchange.

#include <algorithm>

#include "encoding/error.hpp"
#include "sync/exchange.hpp"

namespace velkaron_sync::exchange {

using message::Answer;

// Sent{false} stands for a first turn that lists ids; symbols() changes it to Sent{true} once
// symbols are produced.
Opener::Opener(const Id& label, MemSet local, std::optional<Stripe> stripe,
               std::optional<std::uint64_t> keep_cap)
    : stripe_(stripe), phase_(Sent{false}), local_(std::move(local)), label_(label),
      keep_cap_(keep_cap) {}

// Sends the plain id list when it costs no more bytes than n symbols, otherwise symbols. A first_n
// of 0 counts as 1, and an empty set is listed, since its list costs 0 bytes.
Opener::Started Opener::make(const Id& label, MemSet local, std::optional<riblt::Kept> kept,
                             std::uint64_t first_n, std::optional<Stripe> stripe,
                             std::optional<std::uint64_t> keep_cap) {
    const std::uint64_t n = std::max<std::uint64_t>(first_n, 1);
    const std::uint64_t s = local.size();
    if (SYMBOL_BYTES * static_cast<double>(n) >= ID_BYTES * static_cast<double>(s)) {
        Opener o(label, std::move(local), stripe, keep_cap);
        // The ids come from o.local_ because local has already been moved into the opener.
        auto messages = id_turn(label, s, o.local_.ids(0, s), stripe);
        return {std::move(o), std::move(messages)};
    }
    return symbols(label, std::move(local), std::move(kept), n, stripe, keep_cap);
}

Opener::Started Opener::symbols(const Id& label, MemSet local, std::optional<riblt::Kept> kept,
                                std::uint64_t n, std::optional<Stripe> stripe,
                                std::optional<std::uint64_t> keep_cap) {
    Opener o(label, std::move(local), stripe, keep_cap);
    o.encoder_ = kept ? riblt::Encoder::from_kept(std::move(*kept)) : riblt::Encoder(label, o.local_);
    const auto produced = o.encoder_->produce_inner(n, &o.local_);
    // produced_ doubles as the index of the next symbol, so the answer to a later More starts at
    // n.
    o.produced_ = n;
    o.phase_ = Sent{true};
    auto messages = symbol_turn(label, o.local_.size(), 0, produced, stripe);
    return {std::move(o), std::move(messages)};
}

// Requires the Sent phase, as std::get throws otherwise. The symbols flag must be read before
// phase_ is overwritten. After symbols, the peer may name at most produced_ decoded ids; after a
// list there is no such limit.
void Opener::enter_told() {
    const bool after_symbols = std::get<Sent>(phase_).symbols;
    encoder_.reset();
    phase_ = Told(stripe_, after_symbols ? std::optional<std::uint64_t>(produced_) : std::nullopt,
                  keep_cap_);
}

error::Result<Action> Opener::on_message(const Message& m) {
    const Answer* a = m.answer();
    if (!a) return error::malformed("a message the responder does not send");
    if (m.label != label_) return error::malformed("an answer for another set");
    if (auto* sent = std::get_if<Sent>(&phase_)) {
        switch (a->status) {
            case Status::More: {
                if (!sent->symbols) return error::malformed("more after a list");
                // Keeps the total produced within symbol_limit. With 1,000 ids held and 5,000
                // symbols sent, at most 1,043,576 more may be asked for.
                if (a->number > symbol_limit(local_.size()) - produced_)
                    return error::malformed("more symbols than it sends");
                const auto more = encoder_->produce_inner(a->number, &local_);
                // Taken before produced_ advances: the responder refuses a turn whose first index
                // differs from the number it has received.
                const std::uint64_t first = produced_;
                produced_ += a->number;
                return Send{symbol_turn(label_, local_.size(), first, more, std::nullopt)};
            }
            case Status::MyIds:
                if (!sent->symbols) return error::malformed("my ids after a list");
                encoder_.reset();
                phase_ = Listing{};
                // The message that announces the list may already carry ids, so it is handled as
                // the first part of the listing.
                return on_listing(*a);
            case Status::YourIds:
                if (!sent->symbols) return error::malformed("your ids after a list");
                encoder_.reset();
                // From here the opener counts as having sent a list, so a further More, MyIds or
                // YourIds is refused.
                phase_ = Sent{false};
                return Send{id_turn(label_, local_.size(), local_.ids(0, local_.size()), std::nullopt)};
            case Status::Decoded:
            case Status::PushMe:
                enter_told();
                // Leaves the switch, not the function: the same answer goes on to Told below,
                // which reads its ids.
                break;
        }
    }
    if (auto* told = std::get_if<Told>(&phase_)) return told->on_answer(*a, local_);
    if (std::holds_alternative<Listing>(phase_)) return on_listing(*a);
    return error::malformed("an answer after my ids");
}

// Gathers the responder's list over several messages and compares it with the local set once the
// last one arrives.
error::Result<Action> Opener::on_listing(const Answer& a) {
    auto& listing = std::get<Listing>(phase_);
    if (a.status != Status::MyIds) return error::malformed("an answer within my ids");
    // The last id gathered must be below the first new one, because set_difference needs sorted
    // ranges.
    if (!a.ids.empty() && !listing.ids.empty() && !(listing.ids.back() < a.ids.front()))
        return error::malformed("ids that are not ascending");
    // An honest responder lists at most its set plus what one round's bytes carry.
    if (a.ids.size() > symbol_limit(local_.size()) - listing.ids.size())
        return error::malformed("a list of ids longer than a responder sends");
    listing.ids.insert(listing.ids.end(), a.ids.begin(), a.ids.end());
    if (!a.last) return Wait{};
    const auto mine = local_.ids(0, local_.size());
    Compared c;
    // With mine {1,2,3} and the listing {2,3,4}, responder_only becomes {4} and opener_only {1}.
    std::set_difference(listing.ids.begin(), listing.ids.end(), mine.begin(), mine.end(),
                        std::back_inserter(c.responder_only));
    std::set_difference(mine.begin(), mine.end(), listing.ids.begin(), listing.ids.end(),
                        std::back_inserter(c.opener_only));
    // Known keeps its own copy of opener_only, which found() later sends as the decoded ids, while
    // c goes to the caller.
    phase_ = Known{c.opener_only};
    return c;
}

error::Result<void> Opener::on_objects(std::span<const Pushed> items) {
    // Pushed objects may arrive before any answer, but just when a stripe was given. Entering Told
    // here means a later More or list is refused.
    if (std::holds_alternative<Sent>(phase_)) {
        if (!stripe_) return error::malformed("objects nothing asked for");
        enter_told();
    }
    if (auto* told = std::get_if<Told>(&phase_)) return told->on_objects(items, local_);
    if (auto* pull = std::get_if<Pull>(&phase_)) return pull->on_objects(items);
    return error::malformed("objects nothing asked for");
}

// Call after on_message has returned Compared. Push me goes first because Told refuses it once
// decoded has begun. Decoded is sent even when empty, since its last message completes the peer's
// Told phase.
std::vector<Message> Opener::found(std::span<const Id> push_me) {
    auto* known = std::get_if<Known>(&phase_);
    if (!known) velkaron_encoding::error::broken_invariant("found() before the difference was found");
    std::vector<Message> out;
    if (!push_me.empty()) out = answer_messages(label_, Status::PushMe, 0, push_me);
    auto decoded = answer_messages(label_, Status::Decoded, 0, known->responder_lacks);
    out.insert(out.end(), std::make_move_iterator(decoded.begin()),
               std::make_move_iterator(decoded.end()));
    std::vector<Id> named(push_me.begin(), push_me.end());
    std::sort(named.begin(), named.end());
    // This assignment destroys the Known value that known points to, so the decoded messages had
    // to be built before it.
    phase_ = Pull(std::move(named));
    return out;
}

// Gives the ids named in push me whose objects have not arrived, or nothing outside the Pull
// phase.
std::vector<Id> Opener::unanswered() const {
    if (auto* pull = std::get_if<Pull>(&phase_)) return pull->unanswered();
    return {};
}

std::vector<Id> Opener::pushed() const {
    if (auto* told = std::get_if<Told>(&phase_)) return told->pushed();
    return {};
}

}  // namespace velkaron_sync::exchange
