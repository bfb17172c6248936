// Chosen messages and pushed items fed to a responder and to an opener over small sets: every
// call gives an action or a refusal, never a crash, and kept ids stay under the caps.
//
// Input: a sequence of steps, each a selector byte and a length byte, then that many bytes.
// Selector bit 0: 0 = the responder, 1 = the opener. Bit 1: 0 = a message (the bytes decoded),
// 1 = pushed items (each 2 bytes: an id filled with the first byte, a length from the second;
// a first byte of 0 marks bytes that are not an object).

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "sync/exchange.hpp"

namespace {

using namespace velkaron_sync;
using namespace velkaron_sync::exchange;

constexpr std::uint64_t CAP = 16;

Id filled(std::uint8_t b) {
    Id id;
    id.fill(b);
    return id;
}

MemSet small(std::uint8_t from, std::uint8_t to) {
    std::vector<Id> ids;
    for (unsigned b = from; b < to; ++b) ids.push_back(filled(static_cast<std::uint8_t>(b)));
    return MemSet::from_sorted(ids);
}

// Decoded ids after symbols are bounded by the symbols produced, otherwise by the cap.
void check(const error::Result<Action>& a, std::uint64_t bound) {
    if (!a) return;
    if (const auto* f = std::get_if<ToFetch>(&*a); f && f->ids.size() > bound) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Id label = filled(0xee);
    auto started = Opener::make(label, small(0x10, 0x30), std::nullopt, 4, Stripe{0, 2, 1000}, CAP);
    Opener& opener = started.opener;
    Responder responder(label, small(0x20, 0x40), 0, CAP);
    // The opener's real first turn, so that inputs start from a live conversation.
    for (const Message& m : started.messages) {
        auto a = responder.on_message(m);
        check(a, CAP);
        if (a)
            if (auto* send = std::get_if<Send>(&*a))
                for (const Message& reply : send->messages) check(opener.on_message(reply), CAP);
    }
    std::size_t at = 0;
    while (at + 2 <= size) {
        const std::uint8_t selector = data[at];
        const std::size_t len = std::min<std::size_t>(data[at + 1], size - at - 2);
        const std::span<const std::uint8_t> body(data + at + 2, len);
        at += 2 + len;
        const bool to_opener = selector & 1;
        if (selector & 2) {
            std::vector<Pushed> items;
            for (std::size_t k = 0; k + 1 < body.size(); k += 2)
                items.push_back(body[k] == 0 ? Pushed::not_object() : Pushed::of(filled(body[k]), body[k + 1]));
            auto r = to_opener ? opener.on_objects(items) : responder.on_objects(items);
            (void)r;
            continue;
        }
        auto m = Message::decode(body);
        if (!m) continue;
        m->label = label;
        auto action = to_opener ? opener.on_message(*m) : responder.on_message(*m);
        check(action, to_opener ? std::max(CAP, opener.produced()) : CAP);
        if (action) {
            if (auto* c = std::get_if<Compared>(&*action)) (void)opener.found(c->responder_only);
            if (auto* d = std::get_if<Difference>(&*action)) (void)responder.answer(d->opener_only, {});
        }
    }
    (void)opener.unanswered();
    (void)responder.unanswered();
    return 0;
}
