// g++ 12 takes the frames of some coroutines here for mismatched
// allocations; the frames are asio's own and match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "velkarond/guardians/answer.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "encoding/text.hpp"
#include "platform/timer.hpp"
#include "sync/set.hpp"
#include "velkarond/guardians/guardians_log.hpp"
#include "velkarond/guardians/helpers.hpp"
#include "velkarond/helper/helper.hpp"
#include "velkarond/hub/daemon.hpp"

namespace velkarond::guardians {

const char* const NOT_GUARDIAN =
    "that is an invitation to help someone recover their identity, and you are not one of their guardians (or this "
    "device does not know you are yet). Nothing was sent back. If someone asked you to use it, they may be trying to "
    "find out who guards that person.";

namespace answer_steps {

using Accepted = std::expected<contacts::Accepted, contacts::AcceptFailure>;
using velkaron_identity::entry::OpBody;

Accepted refused(std::string text) { return Accepted(std::unexpect, contacts::AcceptFailure(Error(std::move(text)))); }

}  // namespace answer_steps

// Used when the person is guarded but no service for the persona runs here.
Error persona_elsewhere(const std::string& name) {
    return Error("your persona for " + name +
                 " acts from the device on which you accepted being their guardian; use that one");
}

// Asks only whether the person is among those guarded, not whether this device can act as the
// persona; accept_recovery_now checks that later.
std::expected<void, Error> may_answer(daemon::Daemon& hub, const Key32& person) {
    const auto all = guarded(hub);
    if (std::ranges::any_of(all, [&](const Guarded& g) { return g.person == person; })) return {};
    return std::unexpected(Error(NOT_GUARDIAN));
}

std::string helper_petname(daemon::Daemon& hub, const Key32& person) {
    std::string name;
    {
        auto core = hub.core();
        if (auto contact = contact_of(*core, person)) name = std::move(contact->display_name);
    }
    // Covers both a person who is no contact and a contact with an empty name, so the result
    // always has something after the prefix.
    if (name.empty()) name = velkaron_space::account::short_key(person);
    return "recovery for " + name;
}

// The invitation is accepted by the persona's own daemon, not by the hub: service finds the
// running instance, and the lambda receives that instance's daemon as p. The hub serves only to
// look up the guarded person and the name.
asio::awaitable<std::expected<contacts::Accepted, contacts::AcceptFailure>> accept_recovery_now(
    std::shared_ptr<daemon::Daemon> hub, std::string text, Key32 person) {
    using namespace answer_steps;
    // Kept in a local because g is an iterator into it.
    const auto all = guarded(*hub);
    const auto g = std::ranges::find_if(all, [&](const Guarded& x) { return x.person == person; });
    if (g == all.end()) co_return refused("you do not guard them");
    auto instance = service(*hub, g->persona.second);
    if (!instance) co_return Accepted(std::unexpect, contacts::AcceptFailure(persona_elsewhere(g->name)));
    contacts::AcceptArgs args;
    args.text = std::move(text);
    args.name = helper_petname(*hub, person);
    args.for_whom = person;
    // The lambda is mutable so that the arguments can be moved out of it, which means it can be
    // run only once.
    auto ran_call = instance->on([args = std::move(args)](std::shared_ptr<daemon::Daemon> p) mutable {
        return contacts::accept_for(std::move(p), std::move(args));
    });
    auto ran = co_await std::move(ran_call);
    if (!ran) co_return Accepted(std::unexpect, std::move(ran.error()));
    // The value from the persona's daemon is dropped and the answer built anew, with the name
    // looked up again through the hub.
    co_return contacts::Accepted{.name = helper_petname(*hub, person), .recovery_of = person, .again = false};
}

asio::awaitable<std::expected<contacts::Accepted, contacts::AcceptFailure>> accept_recovery(
    std::shared_ptr<daemon::Daemon> hub, std::string text, Key32 person) {
    // Not a coroutine itself: it hands on the inner awaitable and adds no frame of its own.
    return accept_recovery_now(std::move(hub), std::move(text), person);
}

// Compares the new decision with each one this persona has confirmed under the same salt. Say D1
// was confirmed and D2 is asked for now: if D1 is D2 there is no conflict; if D1 is not in the
// person's log here, the user is told to wait; if it is there, D1 must reach D2 in the log's graph
// or the confirmation is refused.
std::expected<void, Error> check_chain(daemon::Daemon& hub, const Guarded& g,
                                       const velkaron_identity::guardians::Recovery& decision) {
    using namespace answer_steps;
    const auto mine = persona_log(hub, g.persona);
    if (!mine) return std::unexpected(Error("your persona for " + g.name + " is not here"));
    // Taken after persona_log, which goes through the hub, and held to the end because theirs
    // points to a log looked up in the core.
    auto core = hub.core();
    const IdentityLog* theirs = other_log(*core, g.person);
    for (const auto& entry : mine->entries()) {
        for (const auto& op : entry.ops()) {
            const auto* confirm = op.get_if<OpBody::Confirm>();
            if (!confirm || confirm->salt != g.salt || confirm->decision == decision.entry) continue;
            // A missing log matters only once a differing confirmation turns up. With none, the
            // check passes even when nothing of the person's log is held.
            if (!theirs || !theirs->get(confirm->decision)) {
                return std::unexpected(Error("you confirmed a decision about " + g.name +
                                             " that this device does not hold; wait until it has their whole log"));
            }
            if (!theirs->dag().reaches(confirm->decision, decision.entry)) {
                return std::unexpected(Error("you confirmed another decision about " + g.name +
                                             " that this recovery does not know of; confirming both would freeze "
                                             "their identity"));
            }
        }
    }
    return {};
}

// A best effort before confirming: it returns nothing, and failures go only to the debug log, so
// the caller cannot tell from it whether the logs are up to date.
asio::awaitable<void> sync_own_log(std::shared_ptr<daemon::Daemon> hub) {
    std::vector<Key32> labels;
    {
        auto core = hub->core();
        if (core->identity) labels.push_back(velkaron_sync::identity_log_label(core->identity->log.id()));
        // The account label is added only when there is an account, and the identity's only when
        // one is loaded; with neither there is nothing to sync.
        if (auto account = core->account_id()) labels.push_back(*account);
    }
    if (labels.empty() || !hub->sessions || !hub->reconcile) co_return;
    for (const auto& session : hub->sessions->own_sessions()) {
        for (const auto& label : labels) {
            // The limit applies to one label on one session, and they run one after another: two
            // sessions and two labels can take up to four times SYNC_LIMIT. An empty outer result
            // means the time ran out, an inner error that the reconcile failed; in both cases the
            // loop goes on.
            auto done = co_await velkaron_platform::timer::timeout(SYNC_LIMIT, hub->reconcile(session, label));
            if (!done) {
                log().debug("syncing with {} before confirming: the time ran out",
                            velkaron_encoding::text::hex(session->peer_key()));
            } else if (!*done) {
                log().debug("syncing with {} before confirming: {}", velkaron_encoding::text::hex(session->peer_key()),
                            done->error().message());
            }
        }
    }
}

}  // namespace velkarond::guardians
