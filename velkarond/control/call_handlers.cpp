/*
 * Checks the arguments of the call requests, picks the road a request takes and hands it to the
 * calls service, mostly replying with a bare Done. The shared state is the one call slot, read and
 * changed only inside calls::lock. Since a coroutine may suspend between two looks at the slot,
 * answering a group call copies what it needs out of the slot, joins the group if it was only
 * offered, and then compares the slot with the copy before it makes the call live.
 */
#include "velkarond/control/call_handlers.hpp"

#include <utility>

#include "space/group.hpp"
#include "velkarond/calls/current.hpp"
#include "velkarond/calls/ending.hpp"
#include "velkarond/calls/group_start.hpp"
#include "velkarond/calls/links.hpp"
#include "velkarond/calls/rings.hpp"
#include "velkarond/calls/start.hpp"
#include "velkarond/calls/state.hpp"
#include "velkarond/contacts/records.hpp"
#include "velkarond/control/devices.hpp"
#include "velkarond/groups/calls.hpp"
#include "velkarond/groups/joining.hpp"
#include "velkarond/hub/daemon.hpp"

namespace velkarond::control::typed {

namespace call_handlers {

namespace table = velkaron_interface::table;
using Failed = std::unexpected<Failure>;

Bytes done(const Request& entry) {
    return velkaron_interface::typed::reply_body(entry.name, table::Done{});
}

// A copy of the ringing group call, taken under the call lock so that the coroutine can suspend
// without holding it. The id and group are compared with the slot again later; the name serves the
// messages, and the caller may be absent.
struct Ringing {
    calls::CallId id{};
    calls::Key32 group{};
    std::string name;
    std::optional<calls::Key32> caller;
};

// The group space offered here, joined now so that its call can be answered.
asio::awaitable<std::expected<void, Failure>> join_offered(const Hub& hub, const Ringing& ringing,
                                                           std::optional<bool> reach) {
    auto me = contacts::identity(*hub);
    if (!me) co_return Failed(Failure::of(me.error()));
    std::optional<groups::Found> found;
    {
        // The core is held for this block only and let go before the join below suspends. What the
        // join needs is copied into `found`, so `space` is not used after the block.
        auto core = hub->core();
        const auto* space = groups::group_space(*core, ringing.group);
        // Three things must hold: the space is here, this identity has not left it, and no other
        // space supersedes it. Otherwise `found` stays empty and the join is refused.
        if (space && !space->has_left(*me) && !core->is_superseded(ringing.group))
            found = groups::Found{velkaron_space::group::name(*space), ringing.group, core->is_joined(ringing.group)};
    }
    if (!found) co_return Failed(Failure("that group is not here to join"));
    auto joined = co_await groups::join_found(hub, std::move(*found), reach);
    if (!joined) co_return Failed(Failure::of(joined.error()));
    co_return std::expected<void, Failure>{};
}

// Answers in up to two stages: a group only offered here is joined first, then the slot is moved
// from ringing to live. Each refusal before the join leaves the group unjoined.
Answer answer_in_group(const Hub& hub, Ringing ringing, const table::CallAnswerArgs& args) {
    if (groups::only_offered(*hub, ringing.group)) {
        // An absent `join` and an explicit false are refused alike, since an empty optional also
        // differs from true.
        if (args.join != true)
            co_return Failed(Failure("answering this call adds you to " + ringing.name +
                                     ": say so with `join`. Nothing was written, and the call goes on ringing"));
        // The join needs a known caller whose ring still counts as offered; a ring without a
        // caller takes the refusal below.
        if (ringing.caller && groups::offered_ring(*hub, ringing.group, *ringing.caller)) {
            auto joined = co_await join_offered(hub, ringing, args.reach);
            if (!joined) co_return Failed(std::move(joined.error()));
        } else {
            calls::offered_ring_still(*hub);
            co_return Failed(Failure(ringing.name +
                                     " can no longer be joined by answering this call, so it was not answered "
                                     "and nothing was written"));
        }
    }
    // The join may have suspended for a while, so the slot is compared again with the copy. If the
    // caller hung up meanwhile and another call rings, the ids differ, the lambda returns false
    // and the new call is left untouched. State and start time change under the same lock, so no
    // reader sees one without the other.
    const bool live = calls::lock(*hub->calls, [&](std::optional<calls::Call>& slot) {
        if (!slot || slot->id != ringing.id || slot->key != ringing.group || !slot->group ||
            slot->state != calls::State::ringing)
            return false;
        slot->state = calls::State::live;
        slot->live_since = mesh::Clock::now();
        return true;
    });
    if (!live) co_return Failed(Failure("that call has stopped ringing"));
    // Runs only once the slot is live, and outside the call lock. The bump tells watchers of the
    // hub's changes about the new state before relinking, which may suspend.
    calls::take_part(hub, ringing.id, ringing.group, false);
    hub->bump();
    co_await calls::relink(*hub, ringing.id, ringing.group, true);
    co_return done(table::CALL_ANSWER);
}

}  // namespace call_handlers

table::CallReply call(daemon::Daemon& hub) {
    return calls::current(hub);
}

std::expected<std::optional<calls::Formats>, Failure> formats(
    const std::optional<std::vector<Bytes>>& hashes, const std::optional<std::vector<std::string>>& labels) {
    // Labels win: when both lists are given, the hashes are not even checked. An empty list still
    // yields a list with nothing in it, which differs from the nullopt for no list at all.
    if (labels) {
        calls::Formats out;
        out.reserve(labels->size());
        for (const auto& label : *labels) out.push_back(calls::draft_format(label));
        return out;
    }
    if (!hashes) return std::nullopt;
    calls::Formats out;
    out.reserve(hashes->size());
    for (const auto& hash : *hashes) {
        // The size is checked before the copy because `f` has a fixed 32 bytes: a longer hash
        // would be written past its end. One hash of 31 bytes refuses the whole request, not just
        // that entry.
        if (hash.size() != calls::Format{}.size()) return std::unexpected(Failure("a format is 32 bytes of hex"));
        calls::Format f;
        std::copy(hash.begin(), hash.end(), f.begin());
        out.push_back(f);
    }
    return out;
}

Answer Handler<table::CallArgs>::answer(table::CallArgs, const Hub& hub) {
    co_return velkaron_interface::typed::reply_body(table::CALL_NOW.name, call(*hub));
}

Answer Handler<table::CallStartArgs>::answer(table::CallStartArgs args, const Hub& hub) {
    using call_handlers::Failed;
    // Without `ring`, a group goes before `who` if both are given, and the formats are read only
    // for a call with one person. The nullopt tells start_group that no members were named, which
    // is distinct from an empty list.
    if (!args.ring) {
        if (args.group) {
            auto started = co_await calls::start_group(hub, ref_of(*args.group), std::nullopt);
            if (!started) co_return Failed(Failure::of(started.error()));
            co_return call_handlers::done(table::CALL_START);
        }
        if (!args.who) co_return Failed(Failure("missing argument who"));
        auto wanted = formats(args.formats, args.format_names);
        if (!wanted) co_return Failed(std::move(wanted.error()));
        auto started = co_await calls::start(hub, ref_of(*args.who), std::move(*wanted));
        if (!started) co_return Failed(Failure::of(started.error()));
        co_return call_handlers::done(table::CALL_START);
    }
    if (args.who) co_return Failed(Failure("`ring` names members of a group: it is not for a call with one person"));
    if (args.ring->empty()) co_return Failed(Failure("`ring` names someone to ring"));
    if (!args.group) co_return Failed(Failure("missing argument group"));
    std::vector<groups::Ref> ring;
    ring.reserve(args.ring->size());
    for (const auto& given : *args.ring) ring.push_back(ref_of(given));
    auto started = co_await calls::start_group(hub, ref_of(*args.group), std::move(ring));
    if (!started) co_return Failed(Failure::of(started.error()));
    co_return call_handlers::done(table::CALL_START);
}

Answer Handler<table::CallAnswerArgs>::answer(table::CallAnswerArgs args, const Hub& hub) {
    using call_handlers::Failed;
    // The formats are checked before the slot is looked at, so a malformed hash fails the request
    // even when a group call rings, whose road does not use them.
    auto wanted = formats(args.formats, args.format_names);
    if (!wanted) co_return Failed(std::move(wanted.error()));
    if (!hub->calls) co_return Failed(Failure("nothing is ringing"));
    enum class Road { one, again, group };
    std::optional<call_handlers::Ringing> ringing;
    // Chooses the road and copies the group call under one lock, so the two agree. A ringing group
    // call gives `group`, a live call between two people gives `again`, and the rest gives `one`:
    // an empty slot, a two-person call not yet live, or a group call that is not ringing.
    const auto road = calls::lock(*hub->calls, [&](const std::optional<calls::Call>& slot) {
        if (slot && slot->group && slot->state == calls::State::ringing) {
            ringing = call_handlers::Ringing{slot->id, slot->key, slot->name, slot->caller};
            return Road::group;
        }
        if (slot && !slot->group && slot->state == calls::State::live) return Road::again;
        return Road::one;
    });
    // False for an empty slot too, so `reach` and `join` are refused only when a two-person call
    // is really there.
    const bool two_people = road != Road::group && calls::lock(*hub->calls, [](const std::optional<calls::Call>& slot) {
        return slot && !slot->group;
    });
    if (two_people && args.reach)
        co_return Failed(Failure("`reach` is for a call in a group: a call between two people joins nothing"));
    if (two_people && args.join)
        co_return Failed(Failure("`join` is for a call that rings in a group only offered to you: a call between "
                                 "two people joins nothing"));
    // `ringing` is filled exactly when the road is `group`, so it can be dereferenced here.
    if (road == Road::group) co_return co_await call_handlers::answer_in_group(hub, std::move(*ringing), args);
    auto answered = road == Road::again ? co_await calls::answer_again(hub, std::move(*wanted))
                                        : co_await calls::answer(hub, std::move(*wanted));
    if (!answered) co_return Failed(Failure::of(answered.error()));
    co_return call_handlers::done(table::CALL_ANSWER);
}

// No outcome of the ending is read here: the reply is Done once it has finished.
Answer Handler<table::CallEndArgs>::answer(table::CallEndArgs, const Hub& hub) {
    co_await calls::end(hub);
    co_return call_handlers::done(table::CALL_END);
}

}  // namespace velkarond::control::typed
