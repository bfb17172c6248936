/*
 * Builds a person's guardian policy out of trusted contacts and reports how that policy and its
 * changes stand. A contact becomes nameable by making a persona in the space shared with this
 * person; `set` writes a request to contacts without one and refuses until they have answered. A
 * named set lives in two places that must agree: an entry in the own identity log, which holds the
 * personas, and a node in the account space, which ties each persona to its contact. Core handles
 * are taken in short blocks, because several helpers called in between take the hub's core
 * themselves. What a block wrote is pushed only after its handle is gone.
 */
#include "velkarond/guardians/choose.hpp"

#include <algorithm>

#include "crypto/derive.hpp"
#include "encoding/text.hpp"
#include "space/relationship.hpp"
#include "velkarond/contacts/records.hpp"
#include "velkarond/guardians/guarded.hpp"
#include "velkarond/guardians/guardians_log.hpp"
#include "velkarond/guardians/office.hpp"
#include "velkarond/guardians/records.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/recovering/tending.hpp"

namespace velkarond::guardians {

namespace account = velkaron_space::account;
namespace relationship = velkaron_space::relationship;
namespace ig = velkaron_identity::guardians;
namespace table = velkaron_interface::table;

// Hashes the label, the entry id and then the commitments in the order the policy holds them, so
// the same guardians in another order give other words. `set`, `show` and the refusal for a change
// under way all depend on this giving the same text for the same policy.
std::string change_fingerprint(const Policy& policy) {
    std::vector<std::uint8_t> input(CHANGE_LABEL.begin(), CHANGE_LABEL.end());
    input.insert(input.end(), policy.entry.begin(), policy.entry.end());
    for (const auto& c : policy.commitments) input.insert(input.end(), c.begin(), c.end());
    const auto digest = velkaron_crypto::derive::hash(input);
    std::uint64_t v = 0;
    // Reads the first eight digest bytes with the first one highest, so the words come from the
    // start of the digest.
    for (int i = 0; i < 8; ++i) v = (v << 8) | digest[i];
    std::string out;
    for (int i = 0; i < 5; ++i) {
        if (i > 0) out.push_back(' ');
        // The shifts are 53, 42, 31, 20 and 9, each picking an 11-bit index from 0 to 2047 into
        // the BIP-39 list. That uses the top 55 bits of v; the lowest 9 play no part.
        out += velkaron_crypto::bip39::word((v >> (53 - 11 * i)) & 0x7FF);
    }
    return out;
}

// Gathers the personas that standing policies already bind, then takes the first one the contact
// wrote that is not among them. An empty result covers several cases alike: no readable space, no
// own identity, no free persona, or one without a usable log or key.
std::optional<std::pair<Key32, velkaron_crypto::hybrid::HybridPublicKey>> persona_of(const core::Core& core,
                                                                                     const ContactRecord& contact) {
    const auto* space = readable(core, contact.relationship);
    if (!space || !core.identity) return std::nullopt;
    const IdentityLog& own = core.identity->log;
    const auto state = own.state();
    std::set<Key32> used;
    for (const auto& named : named_policies(core)) {
        // A guardians node whose identity entry never reached the own log
        // (a set cut short) binds nobody: no one can object to it.
        if (!own.get(named.decision)) continue;
        // An objected change that never took effect releases its personas for another try. One in
        // effect keeps them even if objected to, and so does one still waiting without an
        // objection.
        if (!state->in_effect.contains(named.decision) && objected(own, named.decision)) continue;
        for (const auto& [guardian, persona] : named.pairs) used.insert(persona);
    }
    for (const auto& node : relationship::guardian_personas(*space)) {
        // The space is shared, so the node's author is compared with the contact: a persona
        // written by anybody else does not count as theirs.
        if (node.author != contact.identity || used.contains(node.persona)) continue;
        auto log = log_from(node.entries, node.persona);
        // The first free persona decides. If its entries do not form a log, or no encryption key
        // is set in it, the contact counts as having none, and later nodes are not tried.
        if (!log) return std::nullopt;
        const auto persona_state = log->state();
        if (!persona_state->encryption_key) return std::nullopt;
        return std::pair{node.persona, persona_state->encryption_key->key};
    }
    return std::nullopt;
}

// True while this person's latest request is still unanswered. With a request at 200, a persona
// made at 150 gives true, since the request came after it; a persona at 250, or at exactly 200,
// gives false. With no persona at all, a dated request is enough for true.
bool asked_already(daemon::Daemon& hub, const ContactRecord& contact) {
    auto core = hub.core();
    if (!core->identity) return false;
    const Key32 me = core->identity->log.id();
    const auto* space = readable(*core, contact.relationship);
    if (!space) return false;
    std::optional<std::uint64_t> latest;
    bool any = false;
    for (const auto& [writer, at] : relationship::guardian_requests(*space)) {
        if (writer != me) continue;
        any = true;
        if (at && (!latest || *at > *latest)) latest = at;
    }
    // A request without a time cannot be compared with the persona's, so if no own request is
    // dated the contact counts as not asked.
    if (!any || !latest) return false;
    const auto persona_at = relationship::guardian_persona_at(*space, contact.identity);
    return !persona_at || *persona_at < *latest;
}

// The threshold must be a strict majority, so that two groups that each reach it share at least
// one guardian. For n = 4, t = 2 fails because 4 < 4 is false, and 3 and 4 pass; for n = 5, 3 to 5
// pass. If 2 * t wraps for a huge t, the t <= n test still refuses it.
std::optional<std::string> threshold_refusal(std::uint64_t n, std::uint64_t t) {
    if (n < 2 * t && t <= n) return std::nullopt;
    return "with " + std::to_string(n) + " guardians the threshold is between " + std::to_string(n / 2 + 1) + " and " +
           std::to_string(n) + ": more than half of them";
}

namespace choose_steps {

std::unexpected<SetRefusal> refuse(std::string text) { return std::unexpected(SetRefusal(Error(std::move(text)))); }

bool trusted(const ContactRecord& c) { return c.trusted && !c.refused; }

std::string not_trusted(const ContactRecord& c) { return c.display_name + " is not someone you trust: a guardian must be"; }

// The first change of the policy in effect that is under way: not in
// effect and not objected to.
std::optional<std::string> change_under_way(const IdentityLog& log) {
    const auto current = ig::current_policy(log);
    if (!current) return std::nullopt;
    const auto state = log.state();
    for (const auto& [id, proposed] : changes_of(log, current->entry)) {
        // A change in effect is finished and an objected one no longer blocks, so just an
        // undecided change stands in the way of a new one.
        if (state->in_effect.contains(id) || objected(log, id)) continue;
        return change_fingerprint(proposed);
    }
    return std::nullopt;
}

std::expected<void, Error> write_request(daemon::Daemon& hub, const ContactRecord& c) {
    return write_op(hub, c.relationship, relationship::create_guardian_request());
}

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) {
        if (!out.empty()) out += ", ";
        out += n;
    }
    return out;
}

}  // namespace choose_steps

// Works in stages: check the names and numbers, find a persona for each contact, get the root key
// if these are the first guardians, write, push, then tend what depends on the set. Refusals
// before the write stage leave the identity log as it was, though requests to contacts may have
// been written by then.
std::expected<table::GuardiansSetReply, SetRefusal> set(daemon::Daemon& hub,
                                                       const std::vector<velkaron_interface::Ref>& who,
                                                       std::optional<std::uint64_t> threshold,
                                                       std::optional<std::uint64_t> delay,
                                                       const std::optional<velkaron_crypto::bip39::SecretText>& words) {
    using namespace choose_steps;
    if (who.empty()) return refuse("name at least one guardian");
    {
        auto core = hub.core();
        if (!core->identity) return refuse("this device does not belong to anyone");
        if (auto fingerprint = change_under_way(core->identity->log)) {
            return refuse("a change of your guardians is under way (fingerprint \"" + *fingerprint +
                          "\"): it must take effect first, or you give it up by objecting to it");
        }
    }
    std::vector<ContactRecord> named;
    for (const auto& ref : who) {
        auto contact = contacts::find_ref(hub, ref);
        if (!contact) return std::unexpected(SetRefusal(contact.error()));
        if (!trusted(*contact)) return refuse(not_trusted(*contact));
        // Compared by identity and not by the reference typed, so two ways of pointing at one
        // contact are caught. Otherwise one person could count twice towards the threshold.
        if (std::ranges::any_of(named, [&](const ContactRecord& c) { return c.identity == contact->identity; })) {
            return refuse(contact->display_name + " is named twice");
        }
        named.push_back(std::move(*contact));
    }
    const std::uint64_t n = named.size();
    // Defaults to the smallest majority: 2 of 3, 3 of 4, 3 of 5.
    const std::uint64_t t = threshold.value_or(n / 2 + 1);
    if (auto refusal = threshold_refusal(n, t)) return refuse(std::move(*refusal));
    // Counted in seconds, so the default is seven days. An explicit zero is kept, since the
    // default replaces a missing value only.
    const std::uint64_t d = delay.value_or(DEFAULT_DELAY);

    std::vector<velkaron_identity::guardians::Guardian> personas;
    std::vector<ContactRecord> without;
    bool first_guardians = false;
    {
        auto core = hub.core();
        if (!core->identity) return refuse("this device does not belong to anyone");
        const auto current = ig::current_policy(core->identity->log);
        if (!current) return refuse("your identity has no recovery policy in effect");
        // An empty commitment list means a policy without guardians. This flag decides whether the
        // root key signs, whether the encryption key is renewed, and whether the reply calls the
        // change pending.
        first_guardians = current->commitments.empty();
        for (const auto& c : named) {
            if (auto p = persona_of(*core, c)) {
                personas.push_back({p->first, std::move(p->second)});
            } else {
                without.push_back(c);
            }
        }
    }
    // One contact without a persona holds up the whole set; no smaller set is named in its place.
    // Running the command again does not repeat requests that are still open, because
    // asked_already skips them.
    if (!without.empty()) {
        std::vector<std::string> names;
        for (const auto& c : without) {
            names.push_back(c.display_name);
            if (asked_already(hub, c)) continue;
            if (auto written = write_request(hub, c); !written) return std::unexpected(SetRefusal(written.error()));
        }
        return refuse(joined(names) + " must accept being your guardian" + (names.size() > 1 ? "s" : "") +
                      " first. They have been asked; once they have accepted, and your devices have been in touch "
                      "with theirs, try again.");
    }

    // Stays empty for a change of existing guardians, and also when the signer handed back is not
    // a signing key of its own; the device key signs then.
    std::optional<velkaron_crypto::sign::SigningKey> root;
    if (first_guardians) {
        std::mutex held_here;
        auto core = hub.core();
        std::optional<std::string_view> typed;
        if (words) typed = words->view();
        auto signer = recovery::signer(held_here, *core, typed, recovery::Rule::first_guardians());
        // Passed on unchanged, so the caller can still tell a refusal that asks for the recovery
        // words from the others.
        if (!signer) return std::unexpected(std::move(signer.error()));
        if (auto* key = std::get_if<velkaron_crypto::sign::SigningKey>(&*signer)) root = std::move(*key);
    }

    std::optional<Key32> account_id;
    {
        auto core = hub.core();
        account_id = core->account_id();
    }
    if (!account_id) return refuse("the account space is not here yet");

    std::vector<account::GuardianPair> pairs;
    // Pairing by index holds because each named contact pushed exactly one persona, in the same
    // order; a contact without one has already led to a refusal above.
    for (std::size_t i = 0; i < named.size(); ++i) pairs.push_back({named[i].identity, personas[i].identity});

    std::vector<Bytes> identity_entries;
    std::vector<Bytes> account_entries;
    // Errors in the block below are kept here and not returned at once, because entries written
    // before the error still have to be pushed.
    std::optional<Error> failure;
    {
        auto core = hub.core();
        // Checked anew, as the core was released since the last check and the identity may have
        // changed in between.
        if (!core->identity) return refuse("this device does not belong to anyone");
        auto& me = *core->identity;
        std::optional<HybridKeyPair> current_pair;
        if (!me.key_pairs.empty()) current_pair = HybridKeyPair::from_secret_bytes(me.key_pairs.front().secret_bytes().bytes());
        const auto& device = hub.keys->device.signing;
        const auto& signer = root ? *root : device;
        // Built on a copy: the guardians node is written citing the log as
        // the spaces know it, before the new entry joins the log.
        IdentityLog building = me.log;
        auto entry = ig::set_guardians(building, signer, personas, t, d, true, current_pair ? &*current_pair : nullptr);
        if (!entry) {
            // The log's own words for why, without the kind of error before them.
            const auto& e = entry.error();
            return refuse("cannot name these guardians: " + (e.reason().empty() ? e.message() : std::string(e.reason())));
        }
        std::vector<core::SpaceOp> ops;
        // The node cites the entry's id, and that is how named policies are later matched to their
        // decision in the log. It also keeps who is behind each persona in the account space.
        ops.push_back(account::create_guardians(entry->id(), pairs));
        auto written = core->write(*account_id, std::move(ops));
        for (auto& w : written.written) account_entries.push_back(std::move(w.bytes));
        // Each step runs only if the one before it succeeded: the node, the entry in the log, then
        // its record. If the node cannot be written, the real log never receives the entry.
        if (written.error) {
            failure = std::move(written.error);
        } else if (auto inserted = me.log.insert(*entry); !inserted) {
            failure = Error(inserted.error().message());
        } else if (auto recorded = me.record_own(*entry); !recorded) {
            failure = recorded.error();
        } else {
            identity_entries.push_back(entry->encode());
            // The entry for the new guardians stands by now and is queued for pushing. A failure
            // while renewing the key is reported, but does not take that entry back.
            if (first_guardians) {
                const auto power = me.log.state()->power(device.public_key());
                // The device's power is read after the new entry joined the log. At 2 or more the
                // device signs the key change itself; below that, the signer of the guardians
                // entry does.
                const auto& key_signer = power >= 2 ? device : signer;
                const auto next = HybridKeyPair::generate();
                auto key_entry = me.log.set_encryption_key(key_signer, next, current_pair ? &*current_pair : nullptr);
                if (!key_entry) {
                    failure = Error(key_entry.error().message());
                } else if (auto kept = me.record_own(*key_entry); !kept) {
                    failure = kept.error();
                } else {
                    identity_entries.push_back(key_entry->encode());
                }
            }
        }
    }
    // Runs on failure too, with whatever was written, so other holders do not miss entries this
    // device already has.
    hub.push(*account_id, std::move(account_entries));
    if (!identity_entries.empty()) {
        hub.identity_changed();
        hub.push_identity(std::move(identity_entries));
    }
    if (failure) return std::unexpected(SetRefusal(std::move(*failure)));
    tend_person(hub);
    tell_full(hub);
    // A recovered identity's keeps follow its guardians.
    if (auto self = hub.weak_from_this().lock()) recovering::tend_recovered(self);

    table::GuardiansSetReply reply;
    reply.delay = d;
    reply.delay_text = delay_text(d);
    for (const auto& c : named) reply.names.push_back(c.display_name);
    // First guardians are reported as settled; a replacement still has to be confirmed under the
    // policy it replaces.
    reply.pending = !first_guardians;
    reply.threshold = t;
    return reply;
}

// Does not consult asked_already, so asking again writes another request. That moves the latest
// request time forward, and a persona made before it no longer counts as the answer.
std::expected<std::string, Error> ask(daemon::Daemon& hub, const velkaron_interface::Ref& who) {
    auto contact = contacts::find_ref(hub, who);
    if (!contact) return std::unexpected(contact.error());
    if (!choose_steps::trusted(*contact)) return std::unexpected(Error(choose_steps::not_trusted(*contact)));
    if (auto written = choose_steps::write_request(hub, *contact); !written) return std::unexpected(written.error());
    return contact->display_name;
}

// Sorts the contacts first, with a fresh core handle for each, then fills the rest of the reply
// under one handle so that those parts describe the same moment.
std::expected<table::GuardiansReply, Error> show(daemon::Daemon& hub) {
    table::GuardiansReply reply;
    std::vector<ContactRecord> listed;
    {
        auto core = hub.core();
        for (auto& c : core->contacts()) {
            if (!c.refused && !c.marker) listed.push_back(std::move(c));
        }
    }
    for (const auto& c : listed) {
        bool ready = false;
        {
            // Released at the end of this block, because asked_already below takes the core
            // itself.
            auto core = hub.core();
            ready = persona_of(*core, c).has_value();
        }
        // A free persona outranks an open request, and a contact with neither appears in neither
        // list.
        if (ready) {
            reply.ready.push_back(c.display_name);
        } else if (asked_already(hub, c)) {
            reply.asked.push_back(c.display_name);
        }
    }
    auto core = hub.core();
    if (!core->identity) return std::unexpected(Error("this device does not belong to anyone"));
    const IdentityLog& log = core->identity->log;
    const auto state = log.state();
    const auto contacts_now = core->contacts();
    for (const auto& c : contacts_now) {
        if (c.account_given) reply.names.push_back(c.display_name);
    }
    std::ranges::sort(reply.names);
    for (const auto& r : ig::recoveries(log)) {
        const auto policy = ig::policy(log, r.policy);
        if (!policy) continue;
        table::RecoveryShown row;
        row.fingerprint = r.fingerprint();
        row.id = r.entry;
        // Counted against the policy the recovery cites, which need not be the one in effect now.
        row.endorsed = ig::endorsed_by(log, r.entry, *policy).size();
        row.confirmed = ig::confirmed_by(log, r.entry, *policy).size();
        row.in_effect = state->in_effect.contains(r.entry);
        row.objected = objected(log, r.entry);
        reply.recoveries.push_back(std::move(row));
    }
    const auto current = ig::current_policy(log);
    if (current) {
        const auto named = named_policies(*core);
        for (const auto& [id, proposed] : changes_of(log, current->entry)) {
            if (state->in_effect.contains(id)) continue;
            table::GuardianChange row;
            std::vector<std::string> names;
            // The names come from the account space's node. If that is not here, or a guardian is
            // no longer a contact, the row shows fewer names than its guardian count, which is
            // taken from the commitments.
            const auto node = std::ranges::find_if(named, [&](const NamedPolicy& p) { return p.decision == id; });
            if (node != named.end()) {
                for (const auto& [guardian, persona] : node->pairs) {
                    const auto c = std::ranges::find_if(contacts_now, [&](const ContactRecord& r) { return r.identity == guardian; });
                    if (c != contacts_now.end()) names.push_back(c->display_name);
                }
            }
            row.names = std::move(names);
            row.objected = objected(log, id);
            // A change waits by the rules of the policy it would replace: this delay, the
            // threshold and the confirmations are the current policy's, and an objection lengthens
            // the wait. The row's plain delay and threshold are the proposed ones.
            row.confirm_delay = doubled(current->delay, row.objected);
            row.confirm_delay_text = delay_text(row.confirm_delay);
            row.delay = proposed.delay;
            row.delay_text = delay_text(proposed.delay);
            if (node != named.end() && node->time) row.waits_until_ms = wait_end(*node->time, current->delay, row.objected);
            row.needed = current->threshold;
            row.confirmed = ig::confirmed_by(log, id, *current).size();
            row.fingerprint = change_fingerprint(proposed);
            row.id = Bytes(id.begin(), id.end());
            row.guardians = proposed.commitments.size();
            row.threshold = proposed.threshold;
            reply.changes.push_back(std::move(row));
        }
    }
    if (const auto account_id = core->account_id()) {
        for (const auto& c : contacts_now) {
            if (!c.account_given) continue;
            const auto* space = readable(*core, c.relationship);
            if (!space) continue;
            const auto full = relationship::held_full(*space);
            // Looks for a note, written by the contact, that their copy of this person's account
            // space is full. tell_full writes the same kind of note in the other direction.
            if (std::ranges::any_of(full, [&](const auto& p) { return p.first == c.identity && p.second == *account_id; })) {
                reply.copy_full.push_back(c.display_name);
            }
        }
    }
    // Stands in when there is no policy in effect; otherwise it is overwritten just below.
    reply.delay_text = delay_text(0);
    if (current) {
        reply.guardians = current->commitments.size();
        reply.threshold = current->threshold;
        reply.delay = current->delay;
        reply.delay_text = delay_text(current->delay);
        reply.data = current->recovery_key.has_value();
    }
    reply.frozen = state->frozen;
    return reply;
}

// Tells the people this person guards that the copy held for them is full and has stopped
// updating. The note goes into the relationship space, where their `show` picks it up.
void tell_full(daemon::Daemon& hub) {
    Key32 me{};
    {
        auto core = hub.core();
        if (!core->identity) return;
        me = core->identity->log.id();
    }
    for (const auto& persona : my_personas(hub)) {
        if (!persona.third) continue;
        std::optional<Key32> relationship_id;
        std::optional<Key32> space_id;
        {
            auto core = hub.core();
            const auto contact = contact_of(*core, *persona.third);
            if (!contact) continue;
            const auto held = core->held_nodes(*persona.third);
            if (held.theirs.empty()) continue;
            const Key32 first = held.theirs.front();
            if (!core->held_full(first)) continue;
            const auto* space = readable(*core, contact->relationship);
            // A note already written for this very space is not repeated, so calling this often is
            // harmless.
            const bool told = space && std::ranges::any_of(relationship::held_full(*space), [&](const auto& p) {
                                  return p.first == me && p.second == first;
                              });
            if (told) continue;
            // Copied out so that the core can be released before write_and_push.
            relationship_id = contact->relationship;
            space_id = first;
        }
        log().warn("the copy held for {} is full ({} MiB) and no longer updates", hex(*persona.third), 64);
        // The result of the write is dropped: if it fails, no note exists, and the next call tries
        // again.
        std::vector<core::SpaceOp> ops;
        ops.push_back(relationship::create_held_full(*space_id));
        (void)hub.write_and_push(*relationship_id, std::move(ops));
    }
}

}  // namespace velkarond::guardians
