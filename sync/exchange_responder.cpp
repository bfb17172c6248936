// The answering side of an exchange: decodes the opener's symbols, or lists ids when that costs
// fewer bytes, and answers with what each side lacks.

#include <algorithm>
#include <cmath>

#include "encoding/error.hpp"
#include "sync/exchange.hpp"

namespace velkaron_sync::exchange {

using message::Turn;

namespace {

// Subtracts the smaller from the larger, as an unsigned difference would wrap: 3 and 5 give 2.
double distance(std::uint64_t a, std::uint64_t b) {
    return a > b ? static_cast<double>(a - b) : static_cast<double>(b - a);
}

// Turns a computed size into a count that fits a record. NaN and negatives give 0. MAX rounds up
// to 2^60 as a double, so a value that reaches the cast is below 2^60.
std::uint64_t to_count(double x) {
    constexpr std::uint64_t MAX = (std::uint64_t{1} << 60) - 1;  // the largest number a record holds
    if (!(x >= 0.0)) return 0;
    if (x >= static_cast<double>(MAX)) return MAX;
    return static_cast<std::uint64_t>(x);
}

}  // namespace

Responder::Responder(const Id& label, MemSet local, double round_bytes,
                     std::optional<std::uint64_t> keep_cap)
    : phase_(Waiting{}), local_(std::move(local)), label_(label), round_bytes_(round_bytes),
      keep_cap_(keep_cap) {}

// Takes effect when on_symbols builds the decoder, so it has to be called before the first symbols
// are handled.
Responder& Responder::with_kept(riblt::Kept kept) {
    kept_ = std::move(kept);
    return *this;
}

// Checks the order of turns before on_symbols or on_ids sees the content. Answers are accepted
// just in the Told phase, which my_ids() enters when the opener is left to find the difference.
error::Result<Action> Responder::on_message(const Message& m) {
    if (const auto* a = m.answer()) {
        if (m.label != label_) return error::malformed("a message for another set");
        auto* told = std::get_if<Told>(&phase_);
        if (!told) return error::malformed("an answer the opener may not send");
        return told->on_answer(*a, local_);
    }
    const Turn* t = m.turn();
    if (!t) return error::malformed("a message the opener does not send");
    if (m.label != label_) return error::malformed("a message for another set");
    // Must be read before count_known_ is set below. It exempts the opening message from the test
    // that a turn was asked for, and lets on_symbols weigh a list before building a decoder.
    const bool first_message = !count_known_;
    if (count_known_) {
        if (t->count != count_) return error::malformed("a count that changes");
        if (t->stripe) return error::malformed("a stripe named after the first message");
    } else {
        count_known_ = true;
        count_ = t->count;
        stripe_ = t->stripe;
    }
    const bool symbols = t->symbols.has_value();
    // The first turn has no answer to bound it, so bound it by what any opener sends.
    if (!first_turn_done_) {
        if (symbols) {
            first_turn_symbols_ += t->symbols->number;
            if (first_turn_symbols_ > MAX_FIRST_SYMBOLS)
                return error::malformed("a first turn of more symbols than an opener sends");
        } else if (!asked_ids_ && count_ > MAX_FIRST_IDS) {
            return error::malformed("a first turn of more ids than an opener sends");
        }
        if (t->last) first_turn_done_ = true;
    }
    // Drops the rest of a symbol turn that was answered early. This must stand before the phase
    // check, because the phase may already have moved on and the leftover symbols would then be
    // refused.
    if (skip_) {
        if (symbols) {
            if (t->last) {
                skip_ = false;
                turn_ = TurnKind::Between;
            }
            return Wait{};
        }
        if (!asked_ids_) return error::malformed("ids nothing asked for");
        skip_ = false;
        turn_ = TurnKind::Between;
    }
    if (!std::holds_alternative<Waiting>(phase_))
        return error::malformed("a turn after the exchange was answered");
    const TurnKind kind = symbols ? TurnKind::Symbols : TurnKind::Ids;
    if (turn_ == TurnKind::Between) {
        // Between turns, symbols need an outstanding More and ids need an earlier YourIds, unless
        // this is the opening message.
        if (!first_message && !(symbols ? awaiting_ : asked_ids_))
            return error::malformed("a turn nothing asked for");
        turn_ = kind;
    } else if (turn_ != kind) {
        return error::malformed("a turn of both symbols and ids");
    }
    if (t->last) turn_ = TurnKind::Between;
    return symbols ? on_symbols(*t, first_message) : on_ids(*t);
}

// Gathers the opener's list, then compares it with the local set when the last message arrives.
error::Result<Action> Responder::on_ids(const Turn& t) {
    const bool first_of_list = id_messages_ == 0;
    ++id_messages_;
    if (!t.ids.empty()) {
        if (!opener_ids_.empty() && !(opener_ids_.back() < t.ids.front()))
            return error::malformed("ids that are not ascending");
        // The min keeps the subtraction from wrapping. With a count of 5 and 3 ids held, a message
        // of 3 is refused because 2 remain.
        if (t.ids.size() > count_ - std::min<std::uint64_t>(count_, opener_ids_.size()))
            return error::malformed("more ids than the count");
        opener_ids_.insert(opener_ids_.end(), t.ids.begin(), t.ids.end());
        if (!t.last) return Wait{};
        if (opener_ids_.size() < count_) return error::malformed("fewer ids than the count");
    } else if (!(first_of_list && t.last && count_ == 0)) {
        return error::malformed("a message of a list with no ids");
    }
    const auto mine = local_.ids(0, local_.size());
    std::vector<Id> opener_only, responder_only;
    std::set_difference(opener_ids_.begin(), opener_ids_.end(), mine.begin(), mine.end(),
                        std::back_inserter(opener_only));
    std::set_difference(mine.begin(), mine.end(), opener_ids_.begin(), opener_ids_.end(),
                        std::back_inserter(responder_only));
    opener_ids_.clear();
    opener_ids_.shrink_to_fit();
    return difference(std::move(opener_only), std::move(responder_only));
}

// Feeds one message of symbols to the decoder. It returns the difference as soon as decoding
// completes, waits while the turn goes on, and leaves an undecoded end of turn to decide().
error::Result<Action> Responder::on_symbols(const Turn& t, bool first_message) {
    if (asked_ids_) return error::malformed("symbols after your ids");
    // Symbols must be contiguous from index 0, so a gap or a repeat is refused before it reaches
    // the decoder.
    if (t.symbols->first != received_)
        return error::malformed("a first index that does not go on from the symbols before");
    const std::uint64_t d = t.symbols->number;
    if (awaiting_) {
        // After a More for 100, parts of 60 and 40 are accepted, but a part of 60 marked last is
        // refused.
        if (d > to_come_) return error::malformed("more symbols than were asked for");
        if (t.last && d != to_come_) return error::malformed("fewer symbols than were asked for");
        to_come_ -= d;
        if (t.last) awaiting_ = false;
    }
    const auto symbols = message::symbols_of(t.symbols->packed);
    // A turn built in memory rather than read could disagree with its own count.
    if (symbols.size() != d) return error::malformed("symbols are not whole");
    if (t.symbols->first == 0) {
        // Counts are signed on the wire side of the coding; a negative one equals no count.
        if (symbols.front().count < 0 || static_cast<std::uint64_t>(symbols.front().count) != count_)
            return error::malformed("a count that differs from symbol 0's");
    }
    received_ += d;
    if (!decoder_) {
        if (first_message) {
            // Estimates how many further symbols are needed, taking the difference in set sizes as
            // the difference to decode. Counts of 1000 and 900 with 50 symbols in hand give 145 +
            // 32 - 50 = 127.
            const double g = 1.45 * distance(count_, local_.size()) + 32 - static_cast<double>(d);
            if (g > 0) {
                // Passes !t.last as skip, since a list chosen in mid-turn leaves symbols on their
                // way that must be dropped.
                if (auto action = list_if_cheaper(g, !t.last)) return std::move(*action);
            }
        }
        decoder_ = kept_ ? riblt::Decoder::with_kept(*kept_) : riblt::Decoder(label_, local_);
    }
    if (decoder_->needs_local(d)) decoder_->add_inner(symbols, &local_);
    else decoder_->add_batch(symbols);
    decoder_->decode();
    const auto& remote = decoder_->remote_ids();
    const auto& local = decoder_->local_ids();
    // The checked counters persist between calls, so an id is tested once, when it first appears.
    // Ids peeled as the opener's must be absent here, and those peeled as local must be present.
    for (; checked_remote_ < remote.size(); ++checked_remote_)
        if (local_.contains(remote[checked_remote_])) return error::malformed("an id peeled on the wrong side");
    for (; checked_local_ < local.size(); ++checked_local_)
        if (!local_.contains(local[checked_local_])) return error::malformed("an id peeled on the wrong side");
    if (decoder_->complete()) {
        // Copies are needed because remote and local refer into the decoder, which difference()
        // resets. Sorting gives the ascending order that the peer's Told demands of decoded ids.
        std::vector<Id> opener_only = remote, responder_only = local;
        std::sort(opener_only.begin(), opener_only.end());
        std::sort(responder_only.begin(), responder_only.end());
        if (!t.last) skip_ = true;
        return difference(std::move(opener_only), std::move(responder_only));
    }
    if (t.last) return decide();
    return Wait{};
}

// Runs when a turn ends undecoded. With counts of 1000 and 900, 100 symbols received and an
// estimate of 200, want is 322 and 222 more are asked for, unless a list is cheaper.
Action Responder::decide() {
    const double e = decoder_->estimate();
    const double m = static_cast<double>(received_);
    const double c = static_cast<double>(count_);
    const double s = static_cast<double>(local_.size());
    double need = distance(count_, local_.size());
    // The gap between the set sizes is a lower bound on the difference, so the estimate is used
    // just when it is a number above it.
    if (!std::isnan(e) && e > need) need = e;
    const double want = std::ceil(need * 1.45 + 32);
    // Stops asking for symbols once far more have come than the sets can need: for 1000 and 900
    // ids, past 8,624.
    if (m > (c + s) * 4 + 1024) return list();
    double more = want - m;
    // Growing by at least half of what was received, and by 64 at the least, keeps a low estimate
    // from causing many tiny rounds.
    if (std::isnan(more) || more < m * 0.5) more = m * 0.5;
    if (more < 64) more = 64;
    if (auto action = list_if_cheaper(more, false)) return std::move(*action);
    const std::uint64_t number = to_count(more);
    awaiting_ = true;
    to_come_ = number;
    return Send{answer_messages(label_, Status::More, number, {})};
}

// Compares three costs in bytes: more symbols plus a round, the opener's ids plus a round, and the
// local ids with no further round. At 5000, 6000 and 4000 the local ids are sent; at 5000, 4500
// and 8000 the opener's are asked for; at 4000, 4500 and 8000 symbols go on.
std::optional<Action> Responder::list_if_cheaper(double more, bool skip) {
    const double theirs = count_known_ ? ID_BYTES * static_cast<double>(count_) : 0;
    const double cont = SYMBOL_BYTES * more + round_bytes_;
    const double mine = ID_BYTES * static_cast<double>(local_.size());
    const double ask = theirs + round_bytes_;
    if (cont >= mine && ask >= mine) {
        skip_ = skip;
        return my_ids();
    }
    if (cont > ask) {
        skip_ = skip;
        return your_ids();
    }
    return std::nullopt;
}

Action Responder::list() {
    skip_ = false;
    // Lists the smaller set, and on a tie the local one, which saves the opener a turn.
    if (count_known_) return count_ >= local_.size() ? my_ids() : your_ids();
    return local_.size() == 0 ? my_ids() : your_ids();
}

// The phase stays Waiting so that on_ids can take the reply. Setting asked_ids_ both admits that
// turn and makes on_symbols refuse further symbols.
Action Responder::your_ids() {
    decoder_.reset();
    awaiting_ = false;
    asked_ids_ = true;
    return Send{answer_messages(label_, Status::YourIds, 0, {})};
}

Action Responder::my_ids() {
    decoder_.reset();
    awaiting_ = false;
    // The opener now compares and reports. No symbols were peeled on its side, so there is no
    // decoded limit, and keep_cap_ alone bounds the ids kept.
    phase_ = Told(std::nullopt, std::nullopt, keep_cap_);
    return Send{answer_messages(label_, Status::MyIds, 0, local_.ids(0, local_.size()))};
}

Action Responder::difference(std::vector<Id> opener_only, std::vector<Id> responder_only) {
    decoder_.reset();
    // Copies responder_only before it is moved out below; answer() needs it later for the decoded
    // ids.
    phase_ = Found{responder_only};
    return exchange::Difference{stripe_, std::move(opener_only), std::move(responder_only)};
}

// Call after a Difference was returned. Ids in pushed are left out of decoded, because the peer
// refuses a decoded id whose object it already got: lacking {1,2,3} with {2} pushed gives {1,3}.
std::vector<Message> Responder::answer(std::span<const Id> push_me, std::span<const Id> pushed) {
    auto* found = std::get_if<Found>(&phase_);
    if (!found) velkaron_encoding::error::broken_invariant("answer() before the difference was found");
    std::vector<Id> skip(pushed.begin(), pushed.end());
    std::sort(skip.begin(), skip.end());
    std::vector<Id> decoded;
    for (const Id& id : found->opener_lacks)
        if (!std::binary_search(skip.begin(), skip.end(), id)) decoded.push_back(id);
    std::vector<Message> out;
    if (!push_me.empty()) out = answer_messages(label_, Status::PushMe, 0, push_me);
    auto tail = answer_messages(label_, Status::Decoded, 0, decoded);
    out.insert(out.end(), std::make_move_iterator(tail.begin()), std::make_move_iterator(tail.end()));
    std::vector<Id> named(push_me.begin(), push_me.end());
    std::sort(named.begin(), named.end());
    // Ends the life of the value found points to, so opener_lacks must have been read by now. Pull
    // searches named by bisection, hence the sort above.
    phase_ = Pull(std::move(named));
    return out;
}

error::Result<void> Responder::on_objects(std::span<const Pushed> items) {
    auto* pull = std::get_if<Pull>(&phase_);
    // When push me named nothing, even an empty batch of objects is refused.
    if (!pull || !pull->names_any()) return error::malformed("objects nothing asked for");
    return pull->on_objects(items);
}

std::vector<Id> Responder::unanswered() const {
    if (auto* pull = std::get_if<Pull>(&phase_)) return pull->unanswered();
    return {};
}

}  // namespace velkaron_sync::exchange
