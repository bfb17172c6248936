/*
 * Fetches page after page with op 2, hands each envelope to take_in, and sends a single
 * acknowledgement with op 3 at the end. The acknowledged seq stops before the first envelope that
 * take_in kept, so the host is asked for that one again next time. The caller's held_back lives on
 * between collections and limits how long one envelope can block the rest.
 */
#include "velkarond/mailbox/collect_at.hpp"

#include <algorithm>

#include "velkarond/mailbox/log.hpp"

namespace velkarond::mailbox {

namespace collecting {

using velkaron_encoding::value::Record;
using velkaron_encoding::value::Value;

std::optional<std::uint64_t> unsigned_of(const Value* v) {
    const auto* i = v ? v->as_int() : nullptr;
    if (!i || i->is_negative()) return std::nullopt;
    return static_cast<std::uint64_t>(i->get());
}

std::optional<Held> held_of(const Value& item, std::uint64_t now) {
    const auto* r = item.as_record();
    if (!r) return std::nullopt;
    const auto seq = unsigned_of(r->get(1));
    const auto* token = r->get(2) ? r->get(2)->as_bytes() : nullptr;
    const auto* envelope = r->get(3) ? r->get(3)->as_bytes() : nullptr;
    // An item that does not parse is skipped by the caller: it is not counted and does not move
    // the fetch position.
    if (!seq || !token || token->size() != 16 || !envelope) return std::nullopt;
    Held held;
    held.seq = *seq;
    std::copy(token->begin(), token->end(), held.token.begin());
    held.envelope.assign(envelope->begin(), envelope->end());
    held.at = now;
    return held;
}

}  // namespace collecting

asio::awaitable<std::expected<Collected, Error>> collect_at(const CollectSteps& steps,
                                                            std::optional<HeldBack>& held_back) {
    using collecting::Record;
    Collected out;
    std::uint64_t after = 0;
    std::optional<std::uint64_t> ack;
    for (std::size_t pages = 0;; ++pages) {
        // Reached only after the sixteenth page asked for another one. What was taken in so far is
        // still acknowledged below.
        if (pages == collect_pages_most) {
            out.cut = true;
            break;
        }
        const std::uint64_t asked = after;
        auto reply = co_await steps.call(Record().with(0, std::uint64_t{2}).with(1, asked));
        // Leaves without acknowledging the earlier pages, so their envelopes can come again and
        // take_in has to cope with one it has seen.
        if (!reply) co_return std::unexpected(reply.error());
        if (collecting::unsigned_of(reply->get(0)) != 2u)
            co_return std::unexpected(Error("the host did not let this device fetch"));
        const auto* list = reply->get(1) ? reply->get(1)->as_list() : nullptr;
        const bool empty = !list || list->empty();
        if (asked == 0 && !empty) log().info("taking in envelopes left with {}", steps.host);
        if (list) {
            for (const auto& item : *list) {
                auto held = collecting::held_of(item, steps.unix_now());
                if (!held) continue;
                const auto seq = held->seq;
                // Moves past kept envelopes as well, so one that cannot be taken in does not stop
                // the later pages from being read.
                after = std::max(after, seq);
                bool kept = co_await steps.take_in(std::move(*held));
                if (kept && !out.failed) {
                    // Only the envelope at the head of what waits is timed:
                    // the acknowledgement stops there.
                    const auto now = steps.unix_now();
                    if (!held_back || held_back->seq != seq) {
                        held_back = HeldBack{seq, now};
                    } else if (now >= held_back->since && now - held_back->since >= held_back_most) {
                        log().info("an envelope left with {} could not be taken in for a day: it no longer holds "
                                   "the others back",
                                   steps.host);
                        kept = false;
                    }
                }
                if (!kept) {
                    ++out.count;
                    // With seqs 5, 6 and 7 where 6 is kept, ack stays at 5 and count becomes 2.
                    // Envelope 7 is taken in but not acknowledged, because that would cover 6 too.
                    if (!out.failed) {
                        ack = seq;
                        // The envelope being timed was taken in or passed, so its clock must not
                        // carry over to the next one.
                        if (held_back && held_back->seq <= seq) held_back.reset();
                    }
                } else {
                    out.failed = true;
                }
            }
        }
        const bool more = collecting::unsigned_of(reply->get(2)) == 1u;
        // A host that says more without sending a higher seq would be asked the same question
        // again, so the collection ends.
        if (!more || empty || after <= asked) break;
    }
    if (ack) {
        auto sent = co_await steps.call(Record().with(0, std::uint64_t{3}).with(1, *ack));
        if (!sent) co_return std::unexpected(sent.error());
    }
    co_return out;
}

}  // namespace velkarond::mailbox
