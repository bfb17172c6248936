// g++ 12 takes the frames of some coroutines here for mismatched
// allocations; the frames are asio's own and match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "velkarond/recovering/status.hpp"

#include <filesystem>

#include "encoding/text.hpp"
#include "encoding/unhex.hpp"
#include "identity/guardians.hpp"
#include "velkarond/guardians/guarded.hpp"
#include "velkarond/guardians/records.hpp"
#include "velkarond/hub/config.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/keys.hpp"
#include "velkarond/recovering/finishing.hpp"
#include "velkarond/recovering/keeping.hpp"
#include "velkarond/recovering/recovering_log.hpp"
#include "velkarond/recovering/tending.hpp"
#include "velkarond/store/core.hpp"
#include "velkarond/store/setup.hpp"

namespace velkarond::recovering {

namespace status_steps {

namespace ig = velkaron_identity::guardians;
namespace table = velkaron_interface::table;
using velkaron_encoding::text::unhex;

// The answer when no recovery is under way. A missing recovered.json counts as an empty record, so
// its lists come out empty instead of failing.
table::RecoverReply no_recovery(Daemon& hub) {
    // Comes before the load, so the reply is built from the record as this step leaves it.
    if (let_go_removed(hub)) hub.bump();
    const auto record = load_recovered(hub.paths).value_or(Recovered{});
    table::RecoverReply reply;
    reply.under_way = false;
    reply.lost_at = record.lost_at;
    reply.lost_devices = lost_of(hub, record);
    reply.pair_again = pair_again_of(hub, record.pair_again);
    reply.kept_changes = kept_of(hub, record);
    reply.not_heard = not_heard_of(hub, record);
    return reply;
}

// The answer while the device has no identity yet. It works without a helper too: the reply then
// shows the record's own facts and a default standing.
std::expected<table::RecoverReply, Error> under_way(Daemon& hub, const Under& record) {
    auto phrase = phrase_of(record);
    if (!phrase) return std::unexpected(phrase.error());
    std::shared_ptr<Helper> handle;
    {
        auto slot = daemon::lock(hub.helper_mutex);
        // Only the pointer is copied under the lock. The shared ownership keeps the helper alive
        // for the rest of the call, even if the hub lets go of it meanwhile.
        handle = hub.recovery_helper;
    }
    const auto standing_now = standing(handle, record).value_or(Standing{});
    const auto person = identity_of(record);
    bool back = false;
    if (handle && person) back = account_back(*handle->hub->core(), *person);

    table::RecoverReply reply;
    reply.under_way = true;
    reply.asked = record.entry.has_value();
    reply.confirmed = standing_now.confirmed;
    reply.endorsed = standing_now.endorsed;
    reply.fingerprint = the_fingerprint(hub, *phrase);
    reply.guardians = standing_now.guardians;
    // Says whether an account has come back at all, not how many copies there are.
    reply.held = back ? 1 : 0;
    reply.helper = handle != nullptr;
    if (record.identity) reply.identity = identity_bytes(*record.identity);
    reply.in_effect = standing_now.in_effect;
    std::vector<table::LostDevice> lost;
    for (const auto& text : record.forgotten) {
        // A text that gives no short key is left out of the list, and the others still show.
        if (const auto key = short_key(text)) {
            table::LostDevice one;
            one.key = *key;
            lost.push_back(std::move(one));
        }
    }
    reply.lost_devices = std::move(lost);
    reply.proposed = standing_now.proposed;
    reply.threshold = standing_now.threshold;
    return reply;
}

// The copies from the helper's directory when no helper runs: its core
// loaded privately and dropped again.
Copies copies_on_disk(Daemon& hub, const Key32& person) {
    const auto dir = helper::paths(hub.paths);
    // Without an identity there is nothing to load, so this returns before the keys or the core
    // are touched. An empty result is no failure to the caller: `take_in` still runs with it.
    if (!core::has_identity(dir)) return {};
    auto keys = keys::Keys::load_or_create(dir.device_key());
    if (!keys) {
        log().warn("taking up what the guardians gave back: {}", keys.error().message());
        return {};
    }
    auto loaded = core::Core::load(dir, std::make_shared<const keys::Keys>(std::move(*keys)));
    if (!loaded) {
        log().warn("taking up what the guardians gave back: {}", loaded.error().message());
        return {};
    }
    // The loaded core ends with this call; the copies own their bytes and outlive it.
    return copies_in(*loaded, person);
}

// Steps that take in the copies and keep them, under the hub's core lock;
// true when the hub then has an account space.
bool take_in(Daemon& hub, const Copies& given) {
    auto core = hub.core();
    for (const auto& [space, entries] : given) {
        // A set that is refused is logged and the next one still tried, so one bad copy does not
        // cost the others.
        if (auto taken = core->ingest_space(space, entries); !taken) {
            log().warn("a set a guardian gave back: {}", taken.error().message());
        }
    }
    std::vector<Key32> ids;
    for (const auto& item : given) ids.push_back(item.first);
    auto kept_back = core->keep_given_back(ids);
    if (!kept_back) {
        log().warn("taking up what the guardians gave back: {}", kept_back.error().message());
        return false;
    }
    // Only a hub still without an account goes on to make new spaces. That can happen with an
    // empty `given` as well, when no guardian gave anything back.
    if (core->account_id()) return true;
    auto settings = config::Config::load(hub.paths.config());
    if (!settings) {
        log().warn("taking up what the guardians gave back: {}", settings.error().message());
        return false;
    }
    if (auto made = setup::create_spaces(*core, *hub.keys, *settings, config::default_person()); !made) {
        log().warn("taking up what the guardians gave back: {}", made.error().message());
        return false;
    }
    return true;
}

// The answer of a recovery put in effect whose finish stopped before its
// end: what the guardians gave back taken up, the lost devices' secrets
// renewed, the record removed and the helper let go or kept.
asio::awaitable<table::RecoverReply> take_up(std::shared_ptr<Daemon> hub, Under record) {
    // Without a readable person there is nothing to look for, and the call goes straight to the
    // lost devices.
    if (const auto person = identity_of(record)) {
        Copies given;
        std::shared_ptr<Helper> handle;
        {
            auto slot = daemon::lock(hub->helper_mutex);
            handle = hub->recovery_helper;
        }
        // A running helper is asked for its core in memory; its directory is loaded only when no
        // helper runs.
        given = handle ? copies(*handle, *person) : copies_on_disk(*hub, *person);
        // Lets go of the helper here, so that this coroutine does not keep it alive when it is to
        // be stopped below.
        handle.reset();
        // The core lock ended with `take_in`, so the two calls on the hub run without it.
        if (take_in(*hub, given)) {
            hub->identity_changed();
            hub->housekeeping();
        }
    }
    // The lost devices may still hold the secrets a finish that stopped
    // early never renewed.
    std::vector<std::pair<Key32, Key32>> pairs;
    {
        auto core = hub->core();
        // The pairs are copied out under the core lock, which is released before `after_removal`
        // is handed the hub.
        if (core->identity) pairs = device_pairs(core->identity->log);
    }
    after_removal(*hub, forgotten_links(pairs, record.forgotten));
    {
        auto held = daemon::lock(RECOVERING);
        std::error_code ec;
        // Removed only after the steps above: a stop before this line leaves the record, and the
        // next status takes up again from the start.
        std::filesystem::remove(hub->paths.recovering(), ec);
    }
    if (kept(hub->paths)) {
        keep(hub);
    } else {
        // Spawned and not awaited, so the reply does not wait for the helper to go. The lambda's
        // copy of `hub` keeps the hub alive until then.
        hub->runtime.spawn([hub]() { return let_helper_go(hub); });
    }
    table::RecoverReply reply;
    reply.under_way = false;
    reply.finished = true;
    // The record's file is gone by now, so the words come from the copy in memory.
    reply.words = velkaron_crypto::bip39::SecretText(std::string(record.words.view()));
    reply.pair_again = pair_again_of(*hub, record.forgotten);
    reply.not_heard = not_heard_of(*hub, load_recovered(hub->paths).value_or(Recovered{}));
    co_return reply;
}

// The lock lasts for this one expression, so the answer can be out of date right after; `status`
// asks again once it holds the permit.
bool has_identity(Daemon& hub) { return hub.core()->identity.has_value(); }

std::vector<Relationship> relationships_in(const core::Core& core, const Key32& person) {
    std::vector<Relationship> out;
    for (const auto& c : core.contacts()) {
        if (helps_recover(c, person)) out.push_back({c.identity, c.relationship});
    }
    return out;
}

}  // namespace status_steps

// Fills the standing step by step, and each early return leaves the later fields at their
// defaults. With no `recover` entry the guardians, the proposals and the log are known, but
// nothing about endorsing.
Standing standing_of(const Gathered& found, std::size_t guardians, const Key32& person, const Bytes* recover) {
    namespace ig = status_steps::ig;
    Standing out;
    out.guardians = guardians;
    out.proposed = found.proposals.size();
    out.log = working_log(found.carried, person, recover);
    if (!out.log || !recover) return out;
    const auto entry = IdentityEntry::decode(*recover);
    if (!entry) return out;
    const auto recovery = ig::recovery(*out.log, entry->id());
    if (!recovery) return out;
    // Without the policy nobody can be counted against it, yet whether the recovery is in effect
    // is still read from the log below.
    if (const auto policy = ig::policy(*out.log, recovery->policy)) {
        out.endorsed = ig::endorsed_by(*out.log, recovery->entry, *policy).size();
        out.confirmed = ig::confirmed_by(*out.log, recovery->entry, *policy).size();
        out.threshold = policy->threshold;
    }
    out.in_effect = out.log->state()->in_effect.contains(recovery->entry);
    return out;
}

// None means that nothing can be said, for want of a helper or a readable person, which differs
// from a standing with zero counts.
std::optional<Standing> standing(const std::shared_ptr<Helper>& helper, const Under& record) {
    if (!helper) return std::nullopt;
    const auto person = record.identity ? identity_bytes(*record.identity) : std::nullopt;
    if (!person) return std::nullopt;
    const auto found = gathered(*helper->hub, *person);
    std::optional<Bytes> recover;
    if (const auto entry = entry_of(record)) recover = entry->encode();
    const auto count = relationships(*helper->hub, *person).size();
    // A null pointer tells `standing_of` that nothing has been asked for yet; otherwise it points
    // at the local bytes for the length of the call.
    return standing_of(found, count, *person, recover ? &*recover : nullptr);
}

// First collects the ids, then reads their entries, so a set that two guardians hold is read once.
// If one names A and B, the other B and C, and C is not here, the result is A, B.
Copies copies_in(const core::Core& core, const Key32& person) {
    std::vector<Key32> order;
    for (const auto& r : status_steps::relationships_in(core, person)) {
        for (const auto& id : core.held_taken(r.guardian)) {
            // A copy a guardian names but has not given back yet is not here.
            if (!core.holders.contains(id)) continue;
            // A search through the vector keeps the order of first sight, which a sorted set would
            // lose.
            if (std::ranges::find(order, id) == order.end()) order.push_back(id);
        }
    }
    Copies out;
    for (const auto& id : order) {
        std::vector<Bytes> entries;
        const auto held = core.set(id);
        for (const auto& object : held.ids(0, held.size())) {
            // An object whose bytes the core cannot give is left out, and the rest of the set
            // still counts.
            if (auto bytes = core.get(id, object)) entries.push_back(std::move(*bytes));
        }
        out.emplace_back(id, std::move(entries));
    }
    return out;
}

// The core's temporary handle lives to the end of the expression, so it covers the whole of
// `copies_in`.
Copies copies(Helper& helper, const Key32& person) { return copies_in(*helper.hub->core(), person); }

bool account_back(const core::Core& core, const Key32& person) {
    for (const auto& c : core.contacts()) {
        if (!helps_recover(c, person)) continue;
        const auto* space = guardians::readable(core, c.relationship);
        if (!space) continue;
        const auto held = velkaron_space::relationship::held_account(*space, c.identity);
        // An account that is named but has no entries yet does not count, and the search goes on
        // to the next guardian.
        if (held && core.set(*held).size() > 0) return true;
    }
    return false;
}

// Reads what the contact's relationship space carries; a space that cannot be read gives none.
std::optional<Key32> guardian_of(const core::Core& core, const ContactRecord& contact, const Key32& person) {
    const auto* space = guardians::readable(core, contact.relationship);
    if (!space) return std::nullopt;
    const auto records = velkaron_space::relationship::carried(*space);
    return guardian_in(records, contact.identity, person);
}

// The person in the record goes first. Without one the persona is looked up in the policies the
// core knows, and the first pair that names it decides.
std::optional<Key32> guardian_person(const core::Core& core, const NotHeard& guardian) {
    if (const auto person = guardian.person_id()) return person;
    const auto persona = guardian.persona_id();
    if (!persona) return std::nullopt;
    for (const auto& policy : guardians::named_policies(core)) {
        for (const auto& [person, named] : policy.pairs) {
            if (named == *persona) return person;
        }
    }
    return std::nullopt;
}

// Falls back to a general wording when the person is unknown, has no contact, or has a contact
// without a name. Marker contacts are passed over.
std::string guardian_name(const core::Core& core, const NotHeard& guardian) {
    const auto person = guardian_person(core, guardian);
    if (!person) return "a guardian";
    for (const auto& c : core.contacts()) {
        if (c.identity != *person || c.marker) continue;
        return c.display_name.empty() ? "a guardian" : c.display_name;
    }
    return "a guardian";
}

std::vector<velkaron_interface::table::PairAgain> pair_again_of(Daemon& hub, std::span<const std::string> keys) {
    // A copy, so the core is not held while the list is built.
    const auto names = hub.core()->device_names();
    std::vector<velkaron_interface::table::PairAgain> out;
    for (const auto& text : keys) {
        const auto key = short_key(text);
        if (!key) continue;
        velkaron_interface::table::PairAgain one;
        one.key = *key;
        // A name needs the whole 32-byte key. A text that gives just a short key is still listed,
        // without a name.
        if (const auto whole = status_steps::unhex<32>(text)) {
            if (const auto it = names.find(*whole); it != names.end()) one.name = it->second;
        }
        out.push_back(std::move(one));
    }
    return out;
}

std::vector<std::string> not_heard_of(Daemon& hub, const Recovered& record) {
    if (!record.handing) return {};
    std::vector<std::string> out;
    // Held over the loop, so the names all come from one state of the core.
    auto core = hub.core();
    for (const auto& g : record.handing->guardians) out.push_back(guardian_name(*core, g));
    return out;
}

asio::awaitable<std::expected<velkaron_interface::table::RecoverReply, Error>> status(std::shared_ptr<Daemon> hub) {
    using Result = std::expected<velkaron_interface::table::RecoverReply, Error>;
    // The record and the identity decide together: no record means no recovery, a record without
    // an identity means one under way, and both mean a finish that stopped or is still running.
    auto record = load(*hub);
    if (!record) co_return status_steps::no_recovery(*hub);
    if (!status_steps::has_identity(*hub)) co_return status_steps::under_way(*hub, *record);
    // Taking up waits for a finish under way and looks again: a finish that
    // ends meanwhile has done the taking up itself.
    auto permit = co_await FINISHING.acquire();
    if (!permit) co_return Result(std::unexpect, Error("the recovery cannot be looked at now"));
    // The first copy may be stale: while this waited, a finish or a cancel can have removed the
    // record.
    record = load(*hub);
    if (!record) co_return status_steps::no_recovery(*hub);
    if (!status_steps::has_identity(*hub)) co_return status_steps::under_way(*hub, *record);
    // The permit lives in this coroutine until `take_up` is done, so neither a finish nor a cancel
    // can start in between.
    co_return co_await status_steps::take_up(hub, std::move(*record));
}

}  // namespace velkarond::recovering
