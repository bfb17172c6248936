// The builders of turn and answer messages, the first turn's size and the choice of pushes.

#include <algorithm>

#include "encoding/varint.hpp"
#include "sync/exchange.hpp"

namespace velkaron_sync::exchange {

using message::Answer;
using message::PackedSymbols;
using message::Turn;

// Gives the ceiling the opener uses for symbols sent and ids listed. A set of 1,000,000 gives
// 4,004,096, while 1,000 gives 8,096 and is raised to 1,048,576; the floor rules up to 261,120
// ids.
std::uint64_t symbol_limit(std::uint64_t s) {
    // The test comes before the multiplication, so a huge s saturates instead of wrapping to a
    // small limit.
    const std::uint64_t scaled = s > (~std::uint64_t{0} - 4096) / 4 ? ~std::uint64_t{0} : 4 * s + 4096;
    return std::max<std::uint64_t>(scaled, 1'048'576);
}

std::uint64_t first_symbols(double round_bytes) {
    double x = round_bytes * 0.125 / SYMBOL_BYTES;
    // Written as a negated >= so that NaN also becomes 128. Both clamps must precede the cast, as
    // converting an out-of-range double to an integer is undefined.
    if (!(x >= 128.0)) x = 128.0;
    if (x > static_cast<double>(MAX_FIRST_SYMBOLS)) x = static_cast<double>(MAX_FIRST_SYMBOLS);
    return static_cast<std::uint64_t>(x);
}

// Splits one run of symbols into messages. Each repeats count, because Responder::on_message
// refuses a count that changes. An empty span yields no message.
std::vector<Message> symbol_turn(const Id& label, std::uint64_t count, std::uint64_t first_index,
                                 std::span<const riblt::Symbol> symbols,
                                 const std::optional<Stripe>& stripe) {
    std::vector<Message> out;
    std::size_t start = 0;
    std::size_t estimate = 128;
    for (std::size_t k = 0; k < symbols.size(); ++k) {
        estimate += 41 + velkaron_encoding::varint::varint_len(static_cast<std::uint64_t>(symbols[k].count));
        const bool last = k + 1 == symbols.size();
        // Keeps filling while 49 more bytes would still fit. The final symbol closes its message
        // regardless, so no symbol is left unsent.
        if (!last && estimate + 49 <= message::MAX_EXCHANGE_MESSAGE) continue;
        const auto part = symbols.subspan(start, k + 1 - start);
        Turn t;
        t.count = count;
        t.symbols = PackedSymbols{first_index + start, riblt::pack(part), part.size()};
        t.last = last;
        // The responder refuses a stripe after the first message, so later parts leave it out.
        if (out.empty()) t.stripe = stripe;
        out.push_back(Message{label, std::move(t)});
        start = k + 1;
        estimate = 128;
    }
    return out;
}

std::vector<Message> id_turn(const Id& label, std::uint64_t count, std::span<const Id> ids,
                             const std::optional<Stripe>& stripe) {
    std::vector<Message> out;
    std::size_t at = 0;
    // The body runs once even for an empty set, giving one message with no ids and last set, the
    // form Responder::on_ids takes for a count of 0.
    do {
        const std::size_t n = std::min(IDS_PER_MESSAGE, ids.size() - at);
        Turn t;
        t.count = count;
        t.ids.assign(ids.begin() + at, ids.begin() + at + n);
        if (out.empty()) t.stripe = stripe;
        at += n;
        t.last = at == ids.size();
        out.push_back(Message{label, std::move(t)});
    } while (at < ids.size());
    return out;
}

std::vector<Message> answer_messages(const Id& label, Status status, std::uint64_t number,
                                     std::span<const Id> ids) {
    std::vector<Message> out;
    std::size_t at = 0;
    // An empty list still needs one message, since the status itself is the answer, as with More
    // and YourIds.
    do {
        const std::size_t n = std::min(IDS_PER_MESSAGE, ids.size() - at);
        Answer a;
        a.status = status;
        if (status == Status::More) a.number = number;
        a.ids.assign(ids.begin() + at, ids.begin() + at + n);
        at += n;
        a.last = at == ids.size();
        out.push_back(Message{label, std::move(a)});
    } while (at < ids.size());
    return out;
}

std::vector<Id> choose_push(std::span<const Id> candidates, const Stripe& stripe,
                            const message::Lookup& lookup) {
    std::vector<Id> out;
    std::uint64_t total = 0;
    for (const Id& id : candidates) {
        if (id[0] % stripe.of != stripe.index) continue;
        auto bytes = lookup(id);
        if (!bytes) continue;
        if (stripe.at_most) {
            total += bytes->size();
            // The first object that passes the cap ends the choice, and smaller ones after it are
            // not tried. With a cap of 1000 and sizes 600, 500 and 100, just the first is pushed.
            if (total > *stripe.at_most) break;
        }
        out.push_back(id);
    }
    return out;
}

}  // namespace velkaron_sync::exchange
