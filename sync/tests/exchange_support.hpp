/*
 * Runs an Opener and a Responder against each other in one thread and gathers what each side got.
 * Only messages bound for the responder are queued; its answers go to the opener at once, and what
 * the opener says in return to an ordinary round joins the queue, so the run ends when the queue
 * is empty. Objects pass by direct calls to on_objects, with sizes worked out from the ids, so no
 * store is needed.
 */
#pragma once
// An opener and a responder talking in memory, every message through its wire form.

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>

#include "sync/exchange.hpp"
#include "sync/tests/support.hpp"

namespace velkaron_sync::exchange::testing_support {
namespace {

using namespace velkaron_sync::testing;

struct Outcome {
    std::vector<Id> opener_got;     // pushed to it, or to fetch
    std::vector<Id> responder_got;  // pushed to it, or to fetch
    std::size_t rounds = 0;         // answers the responder sent before the end
    std::size_t wire_bytes = 0;
    bool listed = false;
};

// bytes is a running total for both directions and grows by the encoded length. Objects handed
// over through on_objects are not in it.
inline Message through_wire(const Message& m, std::size_t& bytes) {
    const auto encoded = m.encode();
    bytes += encoded.size();
    auto back = Message::decode(encoded);
    if (!back) ADD_FAILURE() << back.error().message();
    return *back;
}

// The id alone sets the content: id[1] = 120 gives 120 % 50 + 1 = 21 bytes, each equal to id[2].
// The size is 1 to 50 and a value is always returned, which lets pushed_items dereference it
// untested.
inline std::optional<message::Bytes> object_bytes(const Id& id) {
    return message::Bytes(id[1] % 50 + 1, id[2]);
}

inline std::vector<Pushed> pushed_items(std::span<const Id> ids) {
    std::vector<Pushed> out;
    for (const Id& id : ids) out.push_back(Pushed::of(id, object_bytes(id)->size()));
    return out;
}

// Runs one exchange to its end; the stripe asks the responder to push.
inline Outcome converse(const Id& label, const MemSet& a, const MemSet& b,
                        std::optional<Stripe> stripe, std::uint64_t first_n, double round_bytes) {
    Outcome out;
    auto started = Opener::make(label, a, std::nullopt, first_n, stripe);
    Opener& op = started.opener;
    Responder rs(label, b, round_bytes);
    std::deque<Message> to_responder(started.messages.begin(), started.messages.end());
    // Returns what the opener wants sent next, empty when it has nothing to say or has failed.
    auto opener_hears = [&](const Message& m) -> std::vector<Message> {
        auto act = op.on_message(through_wire(m, out.wire_bytes));
        if (!act) {
            ADD_FAILURE() << act.error().message();
            return {};
        }
        if (auto* s = std::get_if<Send>(&*act)) return s->messages;
        // The opener now knows the ids only the responder has; found turns them into its next
        // messages.
        if (auto* c = std::get_if<Compared>(&*act)) {
            out.listed = true;
            return op.found(c->responder_only);
        }
        if (auto* p = std::get_if<ToPush>(&*act)) {
            const auto items = pushed_items(p->ids);
            EXPECT_TRUE(rs.on_objects(items));
            out.responder_got.insert(out.responder_got.end(), p->ids.begin(), p->ids.end());
        }
        if (auto* f = std::get_if<ToFetch>(&*act))
            out.opener_got.insert(out.opener_got.end(), f->ids.begin(), f->ids.end());
        return {};
    };
    while (!to_responder.empty()) {
        const Message m = through_wire(to_responder.front(), out.wire_bytes);
        to_responder.pop_front();
        auto act = rs.on_message(m);
        if (!act) {
            ADD_FAILURE() << act.error().message();
            return out;
        }
        std::vector<Message> replies;
        if (auto* s = std::get_if<Send>(&*act)) {
            ++out.rounds;
            replies = s->messages;
        } else if (auto* d = std::get_if<Difference>(&*act)) {
            // Stays empty without a stripe, and then the opener is pushed nothing here.
            std::vector<Id> pushed;
            if (d->stripe) pushed = choose_push(d->responder_only, *d->stripe, object_bytes);
            auto msgs = rs.answer(d->opener_only, pushed);
            // Both loops share k, so the answers split at the first that is not PushMe. With
            // PushMe, PushMe, Decoded the opener hears two, takes the pushed objects, then hears
            // Decoded.
            std::size_t k = 0;
            for (; k < msgs.size() && msgs[k].answer()->status == Status::PushMe; ++k) {
                auto more = opener_hears(msgs[k]);
                replies.insert(replies.end(), more.begin(), more.end());
            }
            if (!pushed.empty()) {
                EXPECT_TRUE(op.on_objects(pushed_items(pushed)));
                out.opener_got.insert(out.opener_got.end(), pushed.begin(), pushed.end());
            }
            for (; k < msgs.size(); ++k) opener_hears(msgs[k]);
            continue;
        } else if (auto* p = std::get_if<ToPush>(&*act)) {
            EXPECT_TRUE(op.on_objects(pushed_items(p->ids)));
            out.opener_got.insert(out.opener_got.end(), p->ids.begin(), p->ids.end());
            continue;
        } else if (auto* f = std::get_if<ToFetch>(&*act)) {
            out.responder_got.insert(out.responder_got.end(), f->ids.begin(), f->ids.end());
            continue;
        }
        for (const Message& r : replies) {
            if (r.answer()) {
                for (Message& next : opener_hears(r)) to_responder.push_back(std::move(next));
            } else {
                to_responder.push_back(r);
            }
        }
    }
    // Sorted so that arrival order does not matter to a test; repeats stay, so an id delivered
    // twice shows.
    std::sort(out.opener_got.begin(), out.opener_got.end());
    std::sort(out.responder_got.begin(), out.responder_got.end());
    EXPECT_TRUE(op.unanswered().empty());
    EXPECT_TRUE(rs.unanswered().empty());
    return out;
}

}  // namespace
}  // namespace velkaron_sync::exchange::testing_support
