// Receiving the difference from the peer: push-me and decoded answers, pushed objects.

#include <algorithm>

#include "sync/exchange.hpp"

namespace velkaron_sync::exchange {

namespace {

// Checks the join between two messages of a list. It holds when the new part is empty or nothing
// came before it.
bool ascending_after(const std::optional<Id>& last, const std::vector<Id>& ids) {
    return ids.empty() || !last || *last < ids.front();
}

}  // namespace

// An absent stripe means pushed objects are refused, an absent decoded_limit leaves the number of
// decoded ids unbounded, and an absent keep_cap keeps them all.
Told::Told(std::optional<Stripe> stripe, std::optional<std::uint64_t> decoded_limit,
           std::optional<std::uint64_t> keep_cap)
    : stripe_(stripe), decoded_limit_(decoded_limit), keep_cap_(keep_cap) {}

// Enforces one order: push me if any, then pushed objects if any, then decoded. A list spans
// messages until one is marked last, which returns ToPush or ToFetch; the earlier ones return
// Wait.
error::Result<Action> Told::on_answer(const message::Answer& a, const MemSet& local) {
    if (decoded_complete_) return error::malformed("an answer after decoded");
    switch (a.status) {
        case Status::PushMe: {
            if (push_me_complete_ || decoded_started_ || !pushed_.empty())
                return error::malformed("push me out of order");
            const std::optional<Id> last =
                push_me_.empty() ? std::nullopt : std::optional<Id>(push_me_.back());
            if (!ascending_after(last, a.ids)) return error::malformed("ids that are not ascending");
            // Push me asks this side to send objects, so it may name just ids in the local set.
            for (const Id& id : a.ids)
                if (!local.contains(id))
                    return error::malformed("push me names an id its receiver did not hold");
            push_me_.insert(push_me_.end(), a.ids.begin(), a.ids.end());
            if (!a.last) return Wait{};
            push_me_complete_ = true;
            return ToPush{push_me_};
        }
        case Status::Decoded: {
            // A push me list that has begun must reach its last message before decoded may start.
            if (!push_me_.empty() && !push_me_complete_)
                return error::malformed("decoded within push me");
            decoded_started_ = true;
            if (!ascending_after(last_decoded_, a.ids)) return error::malformed("ids that are not ascending");
            // Each peeled id empties one symbol: an honest decoder names no more than it got.
            if (decoded_limit_ && a.ids.size() > *decoded_limit_ - decoded_seen_)
                return error::malformed("decoded names more ids than symbols were sent");
            for (const Id& id : a.ids)
                if (local.contains(id) || std::binary_search(pushed_.begin(), pushed_.end(), id))
                    return error::malformed("decoded lists an id its receiver held, or one pushed");
            // Counts the ids before the cap trims them, and last_decoded_ is likewise kept apart
            // from decoded_. With a cap of 16 and 20 ids, 16 are kept, yet the limit and order
            // checks still cover 20.
            decoded_seen_ += a.ids.size();
            if (!a.ids.empty()) last_decoded_ = a.ids.back();
            for (const Id& id : a.ids) {
                // Reaching the cap drops the remaining ids without refusing the message, so
                // ToFetch may hold just the first part of the list.
                if (keep_cap_ && decoded_.size() >= *keep_cap_) break;
                decoded_.push_back(id);
            }
            if (!a.last) return Wait{};
            decoded_complete_ = true;
            return ToFetch{decoded_};
        }
        default:
            return error::malformed("a status its sender may not send at that point");
    }
}

// Takes objects the peer chose by the stripe this side named, and holds them to the same rules as
// choose_push: the first byte of the id modulo of, and a total of at most at_most.
error::Result<void> Told::on_objects(std::span<const Pushed> items, const MemSet& local) {
    if (!stripe_) return error::malformed("objects nothing asked for");
    if (decoded_started_ || decoded_complete_ || (!push_me_.empty() && !push_me_complete_))
        return error::malformed("objects out of order");
    for (const Pushed& p : items) {
        if (!p.object) return error::malformed("a pushed object that is not one");
        if (p.id[0] % stripe_->of != stripe_->index)
            return error::malformed("a pushed object outside the stripe");
        if (local.contains(p.id)) return error::malformed("a pushed object its receiver held");
        // Strict ascent also rules out duplicates, both within a batch and across calls.
        if (!pushed_.empty() && !(pushed_.back() < p.id))
            return error::malformed("pushed objects out of ascending order");
        if (stripe_->at_most) {
            pushed_total_ += p.length;
            // The second test catches a sum that wrapped, which comes out smaller than the length
            // just added. With at_most 1000, lengths 600 and 400 pass, but 600 and 401 are
            // refused.
            if (pushed_total_ > *stripe_->at_most || pushed_total_ < p.length)
                return error::malformed("pushed objects past push at most");
        }
        pushed_.push_back(p.id);
    }
    return {};
}

// Accepts objects that push me named, in strictly ascending order and over one or more calls. Gaps
// are allowed; unanswered() reports them.
error::Result<void> Pull::on_objects(std::span<const Pushed> items) {
    for (const Pushed& p : items) {
        if (!p.object) return error::malformed("a pushed object that is not one");
        if (!std::binary_search(named_.begin(), named_.end(), p.id))
            return error::malformed("a pushed object push me did not name");
        if (!received_.empty() && !(received_.back() < p.id))
            return error::malformed("pushed objects out of ascending order");
        received_.push_back(p.id);
    }
    return {};
}

std::vector<Id> Pull::unanswered() const {
    std::vector<Id> out;
    // Both ranges are sorted, named_ by the caller that built this Pull and received_ by the check
    // above. Named {1,2,3} with {1,3} received gives {2}.
    std::set_difference(named_.begin(), named_.end(), received_.begin(), received_.end(),
                        std::back_inserter(out));
    return out;
}

}  // namespace velkaron_sync::exchange
