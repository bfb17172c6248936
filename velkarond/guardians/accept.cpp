// g++ 12 takes the frames of some coroutines here for mismatched
// allocations; the frames are asio's own and match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "velkarond/guardians/accept.hpp"

#include <algorithm>

#include "space/relationship.hpp"
#include "velkarond/contacts/records.hpp"
#include "velkarond/guardians/guarded.hpp"
#include "velkarond/guardians/guardians_log.hpp"
#include "velkarond/guardians/seen.hpp"
#include "velkarond/helper/helper.hpp"
#include "velkarond/hub/daemon.hpp"

namespace velkarond::guardians {

namespace account = velkaron_space::account;
namespace relationship = velkaron_space::relationship;
namespace table = velkaron_interface::table;

namespace accept_steps {

using Reply = std::expected<table::GuardingAcceptReply, Error>;

// The first persona made for the person that no policy was seen naming.
std::optional<PersonaRecord> earlier(daemon::Daemon& hub, const Key32& person) {
    const Seen seen = load_seen(hub);
    for (auto& p : my_personas(hub)) {
        if (p.third != person) continue;
        // The colon ends the id, so a key counts only when the persona's whole id stands in front
        // of it. A persona already named by a policy is passed over, which lets a later acceptance
        // for the same person make a new one.
        const std::string prefix = hex(p.second) + ":";
        const bool named = std::ranges::any_of(seen.named, [&](const std::string& k) { return k.starts_with(prefix); });
        if (!named) return std::move(p);
    }
    return std::nullopt;
}

Reply answered(bool already, const ContactRecord& contact, const Key32& persona) {
    table::GuardingAcceptReply reply;
    reply.already = already;
    reply.name = contact.display_name;
    reply.persona = persona;
    return reply;
}

}  // namespace accept_steps

// Takes one of two paths. When earlier finds a persona, the call only makes sure that the
// relationship space records it and answers already = true, so repeating the call makes no second
// persona. Otherwise it makes one, writes it to the account and then to the relationship space,
// and starts it last.
asio::awaitable<std::expected<table::GuardingAcceptReply, Error>> accept_role(std::shared_ptr<daemon::Daemon> hub,
                                                                             velkaron_interface::Ref who) {
    using namespace accept_steps;
    auto contact = contacts::find_ref(*hub, who);
    if (!contact) co_return Reply(std::unexpect, contact.error());
    if (!contact->trusted || contact->refused) {
        co_return Reply(std::unexpect, Error(contact->display_name + " is not someone you trust: trust them first"));
    }
    if (auto persona = earlier(*hub, contact->identity)) {
        // Stays true when no identity is loaded, and then nothing is written. A relationship space
        // that is not open counts as not recorded, so the write is tried and its error, if any,
        // reaches the caller.
        bool recorded = true;
        {
            auto core = hub->core();
            if (core->identity) {
                const Key32 me = core->identity->log.id();
                const auto* space = core::open_in(core->holders, contact->relationship);
                recorded = space && std::ranges::any_of(relationship::guardian_personas(*space), [&](const auto& n) {
                               // The author is compared too, because a persona recorded in the
                               // same space by the contact is not the user's record.
                               return n.author == me && n.persona == persona->second;
                           });
                if (!space) recorded = false;
            }
        }
        if (!recorded) {
            // Reached with the core released, as the block above has ended; persona_log and
            // write_op both go through the hub.
            const auto log = persona_log(*hub, *persona);
            if (!log) co_return Reply(std::unexpect, Error("this device does not act as that persona"));
            const auto entries = core::log_bytes(*log);
            if (auto done = write_op(*hub, contact->relationship, relationship::create_guardian_persona(persona->second, entries));
                !done) {
                co_return Reply(std::unexpect, done.error());
            }
        }
        co_return answered(true, *contact, persona->second);
    }
    // Named first: g++ 12 destroys a lambda temporary of an awaited call twice.
    auto making = [hub]() { return helper::make_persona(*hub); };
    // Making the persona runs on the blocking pool, so the coroutine's thread stays free. The
    // result is nested: the outer error means the job itself failed, the inner one comes from
    // make_persona, and both must be ruled out before the double dereference below.
    auto made = co_await hub->runtime.spawn_blocking(std::move(making));
    if (!made) co_return Reply(std::unexpect, Error("the persona could not be made: " + made.error().message));
    if (!*made) co_return Reply(std::unexpect, made->error());
    const helper::NewPersona& persona = **made;
    std::optional<Key32> account_id;
    {
        auto core = hub->core();
        // The id is copied out so that the core is not held during the writes.
        account_id = core->account_id();
    }
    if (!account_id) co_return Reply(std::unexpect, Error("the account space is not here yet"));
    Key32 secret{};
    // The copy does not check sizes, so the phrase must have no more bytes than a Key32.
    std::ranges::copy(persona.phrase.bytes(), secret.begin());
    auto node = account::create_persona(GUARDIAN_KIND, secret, persona.id, contact->identity);
    // Wiped as soon as the node is built and before the write, whose failure returns early; this
    // buffer is thus cleared on both ways out.
    velkaron_crypto::secret::wipe(secret);
    if (auto done = write_op(*hub, *account_id, std::move(node)); !done) co_return Reply(std::unexpect, done.error());
    // Written only once the account has the persona. A failure here does not undo the account
    // write.
    if (auto done = write_op(*hub, contact->relationship, relationship::create_guardian_persona(persona.id, persona.entries));
        !done) {
        co_return Reply(std::unexpect, done.error());
    }
    // Started after both records are written, so an error from this step is returned with the
    // records already in place.
    auto started = co_await helper::start_persona(hub, persona.id);
    if (!started) co_return Reply(std::unexpect, started.error());
    log().info("guarding {} through persona {}", contact->display_name, hex(persona.id));
    co_return answered(false, *contact, persona.id);
}

}  // namespace velkarond::guardians
