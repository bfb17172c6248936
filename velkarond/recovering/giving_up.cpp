// g++ 12 takes the frames of some coroutines here for mismatched
// allocations; the frames are asio's own and match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "velkarond/recovering/giving_up.hpp"

#include <algorithm>
#include <utility>

#include "encoding/text.hpp"
#include "velkarond/contacts/records.hpp"
#include "velkarond/groups/handing_on.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/recovering/asking.hpp"
#include "velkarond/recovering/finishing.hpp"
#include "velkarond/recovering/keeping.hpp"
#include "velkarond/recovering/recovering_log.hpp"
#include "velkarond/recovering/tending.hpp"
#include "velkarond/store/core.hpp"
#include "velkarond/store/succession.hpp"

namespace velkarond::recovering {

namespace giving_up {

// The guardians of the hand-over that `who` names, or the failure to name.
std::expected<std::vector<NotHeard>, Error> named(daemon::Daemon& hub, const Handing& handing,
                                                  const velkaron_interface::Ref& who) {
    // The contact is looked up through the hub first; the core handle is taken only afterwards, in
    // a block that ends before the answer is built.
    auto contact = contacts::find_ref(hub, who);
    if (!contact) return std::unexpected(contact.error());
    std::vector<NotHeard> out;
    {
        auto core = hub.core();
        for (const auto& g : handing.guardians) {
            // A guardian whose person cannot be worked out gives an empty optional, which equals
            // no key, so it is left out here and can only be given up through `all`.
            if (guardian_person(*core, g) == contact->identity) out.push_back(g);
        }
    }
    if (out.empty()) {
        return std::unexpected(
            Error(contact->display_name +
                  " is not among the guardians who have not heard of this device"));
    }
    return out;
}

std::optional<Key32> id_of(const std::string& text) {
    // Two hex digits make a byte, so an odd length is refused before unhex sees it; a 32-byte id
    // takes 64 digits.
    if (text.size() % 2 != 0) return std::nullopt;
    return velkaron_encoding::text::unhex<32>(text);
}

}  // namespace giving_up

asio::awaitable<std::expected<Waiting, Error>> stop_waiting(
    std::shared_ptr<daemon::Daemon> hub, bool all, std::optional<velkaron_interface::Ref> who) {
    // Equal means both were given or neither was: all=true with a name, or all=false without one,
    // is refused before anything is read.
    if (all == who.has_value()) {
        co_return std::unexpected(
            Error("name one guardian who has not heard of this device, or say all of them"));
    }
    const auto record = load_recovered(hub->paths);
    if (!record || !record->handing || record->handing->guardians.empty()) {
        co_return std::unexpected(
            Error("no guardian is waited for: every one who confirmed has heard"));
    }
    // A copy, because the list is moved into the change further down while the loaded record stays
    // const.
    std::vector<NotHeard> chosen = record->handing->guardians;
    if (who) {
        auto named = giving_up::named(*hub, *record->handing, *who);
        if (!named) co_return std::unexpected(named.error());
        chosen = std::move(*named);
    }
    Waiting out;
    {
        // The names must be read while `chosen` still has its entries. The block also lets the
        // core handle go before the co_await below.
        auto core = hub->core();
        for (const auto& g : chosen) out.stopped.push_back(guardian_name(*core, g));
    }
    // Counted now, since `chosen` is moved from by the time the log line needs the number.
    const std::size_t given_up = chosen.size();
    // A write that failed leaves them waited for: say so, rather than answer
    // that they were given up.
    if (auto dropped = change_recovered(hub->paths, change::DropListed{std::move(chosen)});
        !dropped) {
        co_return std::unexpected(dropped.error());
    }
    log().info("on the person's word, {} guardian(s) no longer waited for", given_up);
    // Asked only once the write has succeeded, so the guardians given up are already out of the
    // record.
    if (!kept(hub->paths)) co_await drop_kept(hub);
    // `record` was loaded before the drop and still lists the guardians given up, so the answer
    // comes from a fresh load, or from a default record if that load gives nothing.
    out.not_heard = not_heard_of(*hub, load_recovered(hub->paths).value_or(Recovered{}));
    co_return out;
}

asio::awaitable<std::expected<Undone, Error>> undo_kept(std::shared_ptr<daemon::Daemon> hub,
                                                        std::vector<std::uint8_t> to) {
    using velkaron_encoding::text::hex;
    const auto record = load_recovered(hub->paths);
    if (!record) co_return std::unexpected(Error("no recovery took place here"));
    auto moved_to = kept_change(*hub, *record, to);
    if (!moved_to) co_return std::unexpected(moved_to.error());
    // `undone` maps the hex of a kept change's group to the hex of the group that undid it. A hit
    // returns here, before any handing on, which is what keeps a repeat from making a second
    // successor.
    if (auto done = record->undone.find(hex(*moved_to)); done != record->undone.end()) {
        const auto group = giving_up::id_of(done->second);
        if (!group) co_return std::unexpected(Error("the undo kept here is not an id"));
        co_return Undone{.group = *group, .kept_changes = kept_of(*hub, *record)};
    }
    // The core handle is a temporary that ends with this statement, so none is held across the
    // co_await further down.
    auto undo = hub->core()->undo_of(*moved_to);
    if (!undo) co_return std::unexpected(undo.error());
    std::vector<Key32> people;
    for (const auto& [who, role] : undo->left_out) people.push_back(who);
    // The lambda owns a copy of the undo, so it does not depend on this frame's `undo` when the
    // handing on calls it.
    groups::StayingOf staying = [undo = *undo](const velkaron_space::space::Space& space) {
        return core::undo_named(space, undo);
    };
    auto handing = groups::handed_on(hub, *moved_to, std::move(staying));
    auto handed = co_await std::move(handing);
    if (!handed) co_return std::unexpected(handed.error());
    const Key32 made = handed->first;
    auto failed = offer_where_held(*hub, made, people);
    // The offers need the id of the new group, so they follow the handing on. The undo is recorded
    // last: when the handing on fails, no entry is written here and a later call tries again
    // instead of answering a group that was never made.
    update_recovered(hub->paths, change::RecordUndo{
                                     .kept = *moved_to, .made = made, .people = std::move(failed)});
    hub->bump();
    co_return Undone{
        .group = made,
        .kept_changes = kept_of(*hub, load_recovered(hub->paths).value_or(Recovered{}))};
}

}  // namespace velkarond::recovering
