// g++ 12 takes the frames of some coroutines here for mismatched
// allocations; the frames are asio's own and match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "velkarond/recovering/helping.hpp"

#include <filesystem>

#include "encoding/text.hpp"
#include "platform/timer.hpp"
#include "velkarond/guardians/carry.hpp"
#include "velkarond/guardians/guarded.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/net/sync_service_state.hpp"
#include "velkarond/recovering/keeping.hpp"
#include "velkarond/recovering/recovered.hpp"
#include "velkarond/recovering/recovering_log.hpp"

namespace velkarond::recovering {

namespace helping {

using velkaron_encoding::text::hex;
using Started = std::expected<std::shared_ptr<Helper>, Error>;

std::mutex hook_mutex;
std::function<void()> round_hook;

void hold_round() {
    // The hook is copied under the mutex and called after it is released, so a hook that blocks a
    // round does not also block set_round_hook.
    std::function<void()> hook;
    {
        auto held = daemon::lock(hook_mutex);
        hook = round_hook;
    }
    if (hook) hook();
}

// Saves only a record that is still there: one removed meanwhile stays so.
std::expected<void, Error> save_kept(Daemon& hub, const Under& record) {
    hold_round();
    std::error_code ec;
    // The check comes after the hook, so a cancel during the hold is noticed. An error from exists
    // also reads as false and ends in the same refusal, never in a record written anew.
    if (!std::filesystem::exists(hub.paths.recovering(), ec)) {
        return std::unexpected(Error("the recovery under way was cancelled meanwhile"));
    }
    return save(hub, record);
}

// The person a guardian who came in before the person was known names in
// its first proposal.
std::optional<Key32> named_by_guardian(Daemon& helper_hub) {
    auto core = helper_hub.core();
    for (const auto& c : core->contacts()) {
        // A contact with no marker at all compares unequal too, so it is skipped just like one
        // marked for a known person. Only contacts whose marker is set and still Key32{} go on.
        if (c.marker != Key32{}) continue;
        const auto* space = guardians::readable(*core, c.relationship);
        if (!space) continue;
        for (const auto& p : velkaron_space::relationship::proposals(*space)) {
            // Only a proposal the contact wrote itself counts; the first one found, in the order
            // of the contacts, decides.
            if (p.author == c.identity) return p.identity;
        }
    }
    return std::nullopt;
}

// The carrying of some entries, run on the helper's own runtime.
// The guardian's devices in session are brought up to date at once.
asio::awaitable<std::expected<std::size_t, Error>> carry_there(std::shared_ptr<Daemon> hub, Key32 space, Key32 person,
                                                              Key32 guardian, std::vector<Bytes> entries) {
    auto written = guardians::carry(*hub, space, person, entries);
    // Nothing newly written means nothing to bring over, so no sync is spawned. The sync runs
    // detached, and its outcome does not change the count returned.
    if (written && *written > 0) sync_with(hub, guardian, space);
    co_return written;
}

std::chrono::steady_clock::duration tick(const Daemon& hub) {
    const std::chrono::seconds second(1);
    return hub.sync ? hub.sync->timing.of(second) : second;
}

// The record's part of a round, under RECOVERING and without a wait: what
// to carry, or none when the round ends here.
struct ToCarry {
    Key32 person{};
    // Each entry goes with its id, which carry_round notes in helper->seen once the entry was
    // carried.
    std::vector<std::pair<Key32, Bytes>> entries;
};
// Moves the recovery on by what the record still lacks: first the person, then the recover entry,
// then the entries to carry. Both the person and the entry are saved before they are used further,
// so a restart goes on from them. An empty optional means there is nothing to do yet and the next
// tick tries again; an error means a step failed.
std::expected<std::optional<ToCarry>, Error> record_part(Daemon& hub, Helper& helper) {
    using Result = std::expected<std::optional<ToCarry>, Error>;
    auto held = daemon::lock(RECOVERING);
    auto record = load(hub);
    if (!record) return Result(std::nullopt);
    if (!record->identity) {
        if (auto named = named_by_guardian(*helper.hub)) {
            record->identity = hex(*named);
            if (auto saved = save_kept(hub, *record); !saved) return std::unexpected(saved.error());
            log().info("the guardian said whom this recovers: {}", *record->identity);
        }
    }
    if (!record->identity) return Result(std::nullopt);
    const auto person = identity_bytes(*record->identity);
    if (!person) return Result(std::nullopt);
    // The counter is read before the spaces are, so a change that lands while they are gathered
    // gives a new number and another round.
    const auto counter = helper.hub->changes.get();
    // Skips the round when nothing changed since the last one. With last_change at 6 and the
    // counter at 7 the round runs and stores 7; the next tick finds 7 and stops here. Until an
    // entry is recorded the left side is false, so last_change stays untouched and every tick
    // gathers again.
    if (record->entry && helper.last_change.exchange(counter) == counter) return Result(std::nullopt);
    auto found = gathered(*helper.hub, *person);
    if (!record->entry) {
        const auto working = working_log(found.carried, *person);
        const auto chosen = working ? choose(*working, found.proposals) : std::nullopt;
        if (!chosen) return Result(std::nullopt);
        auto phrase = phrase_of(*record);
        if (!phrase) return std::unexpected(phrase.error());
        const auto root = phrase->root_signing_key();
        const auto recovery = phrase->recovery_key_pair();
        auto built = recover_entry(*working, chosen->proposal.parents, root, {}, hub.keys->link->public_key(),
                                   chosen->proposal.policy, recovery.public_key());
        if (!built) return std::unexpected(Error(built.error().message()));
        // The entry is built once and recorded; later rounds, also after a restart, take this same
        // one from the record instead of building another from a choice that may have shifted.
        record->entry = hex(built->encode());
        record->forgotten.clear();
        for (const auto& key : chosen->keys) record->forgotten.push_back(hex(key));
        if (auto saved = save_kept(hub, *record); !saved) return std::unexpected(saved.error());
        log().info("recovery asked for, removing all {} of the person's devices; fingerprint {}", chosen->keys.size(),
                   the_fingerprint(hub, *phrase));
    }
    const auto entry = entry_of(*record);
    if (!entry) return Result(std::nullopt);
    return Result(ToCarry{*person, to_carry(*entry, found.carried, *person)});
}

}  // namespace helping

void set_round_hook(std::function<void()> hook) {
    auto held = daemon::lock(helping::hook_mutex);
    helping::round_hook = std::move(hook);
}

std::vector<Relationship> relationships(Daemon& hub, const Key32& person) {
    std::vector<Relationship> out;
    const auto contacts = hub.core()->contacts();
    for (const auto& c : contacts) {
        if (c.marker && (*c.marker == person || *c.marker == Key32{})) out.push_back({c.identity, c.relationship});
    }
    return out;
}

Gathered gathered(Daemon& hub, const Key32& person) {
    // The list is finished before core is taken below, because relationships goes through
    // hub.core() itself.
    const auto guardians_here = relationships(hub, person);
    Gathered out;
    auto core = hub.core();
    for (const auto& r : guardians_here) {
        const auto* space = guardians::readable(*core, r.space);
        if (!space) continue;
        for (auto& c : velkaron_space::relationship::carried(*space)) {
            // Both tests are needed: a space can hold records about other people and records by
            // other authors, and only what this guardian says about this person counts.
            if (c.identity == person && c.author == r.guardian) out.carried.push_back(std::move(c.entry));
        }
        for (auto& p : velkaron_space::relationship::proposals(*space)) {
            if (p.identity == person && p.author == r.guardian) out.proposals.push_back(std::move(p));
        }
    }
    return out;
}

// Runs record_part first, which gives up RECOVERING on return, so no lock is held while the
// guardians are awaited. Each guardian's space then gets the entries it was not yet given. The
// first failure ends the round: spaces already served stay noted in seen, the rest wait for a
// later round.
asio::awaitable<std::expected<void, Error>> carry_round(std::shared_ptr<Daemon> hub, std::shared_ptr<Helper> helper) {
    auto part = helping::record_part(*hub, *helper);
    if (!part) co_return std::unexpected(part.error());
    if (!*part) co_return std::expected<void, Error>{};
    const Key32 person = (*part)->person;
    const auto& entries = (*part)->entries;
    for (const auto& r : relationships(*helper->hub, person)) {
        std::vector<Bytes> selected;
        std::vector<Key32> ids;
        {
            auto held = daemon::lock(helper->seen_mutex);
            const auto it = helper->seen.find(r.space);
            for (const auto& [id, bytes] : entries) {
                // With entries A and B and only A noted for this space, just B is selected; a
                // space without a note gets both.
                if (it != helper->seen.end() && it->second.contains(id)) continue;
                selected.push_back(bytes);
                ids.push_back(id);
            }
        }
        if (selected.empty()) continue;
        const auto count = selected.size();
        auto written_call =
            helper->on([space = r.space, person, guardian = r.guardian, selected = std::move(selected)](auto there) {
                return helping::carry_there(std::move(there), space, person, guardian, selected);
            });
        auto written = co_await std::move(written_call);
        if (!written) co_return std::unexpected(written.error());
        log().debug("carried {} of {} entries to a guardian, in {}", *written, count,
                    helping::hex(std::span(r.space.data(), 4)));
        auto held = daemon::lock(helper->seen_mutex);
        // Noted only after the carrying succeeded, so entries of a failed call are selected again.
        // The mutex is taken afresh here, as it must not be held across the wait above.
        helper->seen[r.space].insert(ids.begin(), ids.end());
    }
    co_return std::expected<void, Error>{};
}

asio::awaitable<void> carry_loop(std::weak_ptr<Daemon> weak_hub, std::weak_ptr<Helper> weak_helper) {
    while (true) {
        std::chrono::steady_clock::duration wait;
        {
            // The strong references live only in this block and are gone before the sleep; held
            // across it, they would keep a stopped helper or hub alive for a whole tick.
            auto hub = weak_hub.lock();
            auto helper = weak_helper.lock();
            if (!hub || !helper) co_return;
            {
                auto slot = daemon::lock(hub->helper_mutex);
                // A helper that was stopped or replaced no longer fills the slot, and its loop
                // ends here instead of running beside the new one.
                if (hub->recovery_helper != helper) co_return;
            }
            std::error_code ec;
            if (!std::filesystem::exists(hub->paths.recovering(), ec)) co_return;
            auto round = co_await carry_round(hub, helper);
            if (!round) {
                log().debug("carrying the recovery: {}", round.error().message());
                // record_part has already stored the current counter, so without this reset the
                // next tick would see no change and the failed carrying would not be tried again
                // until something else changed.
                helper->last_change = std::numeric_limits<std::uint64_t>::max();
            }
            wait = helping::tick(*hub);
        }
        co_await velkaron_platform::timer::sleep(wait);
    }
}

asio::awaitable<std::expected<std::shared_ptr<Helper>, Error>> helper(std::shared_ptr<Daemon> hub) {
    using Started = helping::Started;
    // The permit is held until this coroutine returns, across the start itself. The slot is read
    // only once the permit is there, so a caller that had to wait sees a helper put there
    // meanwhile instead of starting a second.
    auto permit = co_await STARTING.acquire();
    if (!permit) co_return Started(std::unexpect, Error("the recovery helper cannot start now"));
    {
        auto slot = daemon::lock(hub->helper_mutex);
        if (hub->recovery_helper) co_return hub->recovery_helper;
    }
    // The name before :: is looked up among namespaces and types only, so this is the helper
    // namespace and not the function around it. No port is asked for.
    auto started = co_await helper::start(hub, std::nullopt);
    if (!started) co_return started;
    // Weak references let the hub and the helper go while the loop sleeps; the loop then finds
    // them gone and ends.
    hub->runtime.spawn([weak_hub = std::weak_ptr(hub), weak_helper = std::weak_ptr(*started)]() {
        return carry_loop(weak_hub, weak_helper);
    });
    co_return started;
}

void resume(std::shared_ptr<Daemon> hub) {
    helper::remove_left(*hub, kept(hub->paths));
    // With an identity this device has no recovery to resume here; at most the helper is kept on
    // for guardians still to be told. Without one, a recorded recovery gets its helper and
    // carrying loop back.
    if (hub->core()->identity) {
        if (kept(hub->paths)) keep(hub);
        return;
    }
    if (!load(*hub)) return;
    hub->runtime.spawn([hub]() -> asio::awaitable<void> {
        auto started = co_await helper(hub);
        if (!started) log().warn("cannot go on with the recovery under way: {}", started.error().message());
    });
}

}  // namespace velkarond::recovering
