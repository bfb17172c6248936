// g++ 12 takes the frames of some coroutines here for mismatched
// allocations; the frames are asio's own and match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "velkarond/guardians/give.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "encoding/text.hpp"
#include "encoding/unhex.hpp"
#include "space/relationship.hpp"
#include "velkarond/guardians/guardians_log.hpp"
#include "velkarond/guardians/helpers.hpp"
#include "velkarond/guardians/one_task.hpp"
#include "velkarond/guardians/records.hpp"
#include "velkarond/guardians/seen.hpp"
#include "velkarond/helper/work.hpp"
#include "velkarond/hub/daemon.hpp"

namespace velkarond::guardians {

// Guards GIVEN. give_held takes it while holding the core, so code holding this mutex must not go
// on to take the core.
std::mutex GIVEN_MUTEX;
// Keyed by the helper's relationship space and the given space; the value is how many objects the
// last successful pass handed over. It lives in memory only, so after a restart everything is
// given once more.
std::map<std::pair<Key32, Key32>, std::uint64_t> GIVEN;

namespace give_steps {

namespace relationship = velkaron_space::relationship;
namespace ig = velkaron_identity::guardians;
using helper::GivenCopy;

// The tasks that bring a given space to a helper.
OneTask GIVING;

// The first four bytes as eight hex digits, short enough for a log line.
std::string short_hex(const Key32& id) { return velkaron_encoding::text::hex(std::span(id.data(), 4)); }

// 32 bytes from 64 hex digits; none for anything else.
std::optional<Key32> key_of(std::string_view text) {
    return velkaron_encoding::text::unhex<32>(text);
}

// The ids after "<prefix>" in texts of the set.
std::vector<Key32> after(const std::set<std::string>& texts, const std::string& prefix) {
    // With the prefix "ab:", the text "ab:" followed by 64 hex digits yields that id. Texts with
    // another prefix, or whose rest is not a 32-byte id, are passed over without an error.
    std::vector<Key32> out;
    for (const auto& t : texts) {
        if (!t.starts_with(prefix)) continue;
        if (auto id = key_of(std::string_view(t).substr(prefix.size()))) out.push_back(*id);
    }
    return out;
}

// A total over all the spaces, compared before and after taking copies in to see whether anything
// new arrived.
std::uint64_t held_count(const core::Core& core, std::span<const Key32> spaces) {
    std::uint64_t n = 0;
    for (const auto& s : spaces) n += core.set(s).size();
    return n;
}

// Inside the persona: take the items in, record what each helper is given
// and start bringing it. Runs on the persona's runtime.
asio::awaitable<std::expected<void, Error>> give_inside(std::shared_ptr<daemon::Daemon> p, std::vector<GivenCopy> items,
                                                       std::vector<Key32> spaces, std::optional<Key32> account_copy,
                                                       Key32 person) {
    std::uint64_t before = 0;
    {
        // The handle is confined to this block so it is not held while take_copies suspends.
        auto core = p->core();
        before = held_count(*core, spaces);
    }
    if (auto taken = co_await helper::take_copies(p, std::move(items)); !taken) {
        co_return std::unexpected(std::move(taken.error()));
    }
    bool took_new = false;
    std::optional<Key32> me;
    {
        auto core = p->core();
        took_new = held_count(*core, spaces) > before;
        if (core->identity) me = core->identity->log.id();
    }
    for (const auto& h : helpers_of(*p, person)) {
        std::vector<core::SpaceOp> ops;
        {
            auto core = p->core();
            std::set<Key32> recorded;
            if (const auto* space = readable(*core, h.relationship)) {
                for (const auto& [author, id] : relationship::held(*space)) {
                    // Only the persona's own records count as done. Without an identity to compare
                    // with, every author's record counts, so fewer new ones are written.
                    if (!me || author == *me) recorded.insert(id);
                }
            }
            for (const auto& s : spaces) {
                if (recorded.contains(s)) continue;
                // When there is no account copy the optional is empty and equals no id, so each
                // space gets the plain kind of record.
                ops.push_back(s == account_copy ? relationship::create_held_account(s) : relationship::create_held(s));
            }
        }
        const bool wrote = !ops.empty();
        if (wrote) {
            if (auto written = p->write_and_push(h.relationship, std::move(ops)); !written) {
                co_return std::unexpected(std::move(written.error()));
            }
        }
        // Bringing starts if this helper got a new record or the persona took in new objects. If
        // neither happened, there is nothing further to bring.
        if (wrote || took_new) {
            for (const auto& s : spaces) sync_once(GIVING, p, h.identity, s);
        }
    }
    co_return std::expected<void, Error>{};
}

}  // namespace give_steps

// Collects on the hub what is held for the guarded person, then hands it to the persona's own
// runtime, where give_inside does the work. Spaces that each helper already has at their present
// size are left out.
asio::awaitable<void> give_held(std::shared_ptr<daemon::Daemon> hub, std::shared_ptr<helper::Helper> persona,
                                Guarded g) {
    using namespace give_steps;
    if (!persona) co_return;
    std::vector<Key32> helper_spaces;
    for (const auto& h : helpers_of(*persona->hub, g.person)) helper_spaces.push_back(h.relationship);
    if (helper_spaces.empty()) co_return;
    std::vector<Key32> spaces;
    std::optional<Key32> account_copy;
    std::vector<GivenCopy> items;
    {
        auto core = hub->core();
        const auto contact = contact_of(*core, g.person);
        if (!contact) co_return;
        spaces.push_back(contact->relationship);
        // The first space taken for the person is treated as the account copy, unless it is the
        // relationship space, which is in the list already.
        if (const auto taken = core->held_taken(g.person); !taken.empty() && taken.front() != contact->relationship) {
            spaces.push_back(taken.front());
            account_copy = taken.front();
        }
        std::lock_guard given(GIVEN_MUTEX);
        for (const auto& space : spaces) {
            if (!core->holders.contains(space)) continue;
            const auto set = core->set(space);
            // One helper that lags behind is enough to give the space again. With 12 objects held,
            // helper A at 12 and helper B not in the map, all 12 are handed over.
            const bool all_given = std::ranges::all_of(helper_spaces, [&](const Key32& h) {
                const auto it = GIVEN.find({h, space});
                return it != GIVEN.end() && it->second == set.size();
            });
            if (all_given) continue;
            GivenCopy item{space, {}};
            for (const auto& id : set.ids(0, set.size())) {
                // An object whose bytes cannot be read is left out, which makes the recorded count
                // smaller than the set, so the space is given again on a later pass.
                if (auto bytes = core->get(space, id)) item.second.push_back(std::move(*bytes));
            }
            items.push_back(std::move(item));
        }
    }
    // Everything was given already: the persona recorded it in that pass.
    if (items.empty()) co_return;
    // Taken now because the items are moved into the call below and can no longer be counted
    // afterwards.
    std::vector<std::pair<Key32, std::uint64_t>> counts;
    for (const auto& [space, objects] : items) counts.emplace_back(space, objects.size());
    auto done_call = persona->on([items = std::move(items), spaces, account_copy,
                                      person = g.person](std::shared_ptr<daemon::Daemon> p) mutable {
        return give_inside(std::move(p), std::move(items), std::move(spaces), account_copy, person);
    });
    auto done = co_await std::move(done_call);
    // GIVEN is left untouched on failure, so the next call offers the same spaces again.
    if (!done) {
        log().debug("giving a recovery helper what is held: {}", done.error().message());
        co_return;
    }
    std::lock_guard given(GIVEN_MUTEX);
    for (const auto& h : helper_spaces) {
        for (const auto& [space, count] : counts) GIVEN[{h, space}] = count;
    }
}

namespace burn_steps {

namespace relationship = velkaron_space::relationship;
namespace account = velkaron_space::account;
namespace ig = velkaron_identity::guardians;
using give_steps::after;

// The person replaced the policy that named the persona with a later one
// that does not. The core is the caller's.
bool spent(const core::Core& core, const PersonaRecord& p, const Seen& seen, std::span<const Guarded> mine) {
    // Each doubt keeps the persona: their log is not here, it has no current policy, or no policy
    // known to name this persona leads to the current one. A persona that was never named
    // therefore stays as well.
    const IdentityLog* theirs = other_log(core, *p.third);
    if (!theirs) return false;
    const auto policy = ig::current_policy(*theirs);
    if (!policy) return false;
    const Key32& e = policy->entry;
    const auto named = after(seen.named, hex(p.second) + ":");
    if (std::ranges::find(named, e) != named.end()) return false;
    // Being absent from the current policy is not enough. Some policy that named the persona must
    // come before it in the log; otherwise the persona may simply not have been named yet.
    if (std::ranges::none_of(named, [&](const Key32& n) { return theirs->dag().reaches(n, e); })) return false;
    // Covers a current policy that does name the persona but is not yet among the recorded texts.
    return std::ranges::none_of(mine, [&](const Guarded& g) { return g.policy.entry == e; });
}

}  // namespace burn_steps

// For each spent persona the order is: mark it in the account space, let its instance leave its
// spaces, stop it, drop the copies, then update the seen records. The core is released before each
// wait.
asio::awaitable<void> burn_spent(std::shared_ptr<daemon::Daemon> hub) {
    using namespace burn_steps;
    const Seen seen = load_seen(*hub);
    const auto all = guarded(*hub);
    for (const auto& p : my_personas(*hub)) {
        if (!p.third) continue;
        const Key32 person = *p.third;
        std::vector<Guarded> mine;
        for (const auto& g : all) {
            if (g.persona.second == p.second) mine.push_back(g);
        }
        {
            auto core = hub->core();
            if (!spent(*core, p, seen, mine)) continue;
        }
        std::optional<Key32> account_id;
        bool other_live = false;
        std::vector<Key32> leave;
        {
            auto core = hub->core();
            account_id = core->account_id();
            const core::Holder* holder = own_account(*core);
            // Without the own account space no persona can be marked, so the whole pass ends here
            // and not just this turn of the loop.
            if (!account_id || !holder) co_return;
            // The held copies belong to the person, not to one persona. While another unflagged
            // guardian persona serves the same person, they and the seen records must stay.
            other_live = std::ranges::any_of(account::personas(holder->space->state()), [&](const PersonaRecord& q) {
                return q.name == GUARDIAN_KIND && q.second != p.second && !q.flag && q.third == person;
            });
            if (!other_live) {
                for (const auto& id : core->held_taken(person)) leave.push_back(id);
                for (const auto& id : after(seen.held, hex(person) + ":")) {
                    // The two sources can overlap, so an id already taken from the core is not
                    // added twice.
                    if (std::ranges::find(leave, id) == leave.end()) leave.push_back(id);
                }
            }
        }
        auto marked = write_op(*hub, *account_id,
                               velkaron_space::entry::SpaceOp::set(p.node, 5, velkaron_encoding::value::Value(std::uint64_t(1))));
        // The mark comes first: if it cannot be written, this persona keeps running with its
        // spaces and copies untouched.
        if (!marked) {
            log().warn("cannot burn a persona: {}", marked.error().message());
            continue;
        }
        // Must happen before stop_persona, as leaving needs the running instance. A failure to
        // leave is logged and does not hold up the rest.
        if (auto instance = service(*hub, p.second)) {
            auto left_call = instance->on([](std::shared_ptr<daemon::Daemon> h) { return helper::leave_all(std::move(h)); });
            auto left = co_await std::move(left_call);
            if (!left) log().debug("a burned persona leaving its spaces: {}", left.error().message());
        }
        co_await helper::stop_persona(hub, p.second, true);
        {
            auto core = hub->core();
            // The list is empty when another persona still serves the person, so nothing is
            // dropped then.
            for (const auto& id : leave) core->drop_held(id);
        }
        if (!other_live) {
            {
                std::lock_guard turn(SEEN);
                // Loaded again under the lock, since the copy read at the start may be out of date
                // after the waits above, and saving that one would undo other changes.
                Seen now = load_seen(*hub);
                // Keeps an earlier time if the person is already listed.
                now.no_longer.try_emplace(hex(person), now_or_zero());
                const std::string prefix = hex(person) + ":";
                std::erase_if(now.held, [&](const std::string& t) { return t.starts_with(prefix); });
                save_seen(*hub, now);
            }
            hub->bump();
        }
        log().info("burned persona {}", give_steps::short_hex(p.second));
    }
}

}  // namespace velkarond::guardians
