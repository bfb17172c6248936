// The overview of everything this device holds, and the view of one
// identity log with its entries.

#include <algorithm>

#include "identity/entry.hpp"
#include "velkarond/hub/version.hpp"
#include "velkarond/inspect/open.hpp"

namespace velkarond::inspect {

namespace {

using velkaron_identity::log::IdentityLog;
using velkaron_identity::log::IdentityState;

// Where an identity entry's parts sit: entries, entry, its shown header;
// its ops, op, the op's shown form.
constexpr std::uint64_t HEADER_AT = 3;
constexpr std::uint64_t IDENTITY_OP_AT = 5;

// A power outside 1 to 3 has no word. key_shown turns that into an empty text, while entry_shown
// passes the missing value on.
std::optional<std::string> power_word(std::uint8_t power) {
    switch (power) {
        case 1: return "device";
        case 2: return "admin";
        case 3: return "root";
        default: return std::nullopt;
    }
}

// Maps identities to display names. Without an account, or without its space, the map is empty and
// the callers show no names. If an identity is listed twice, emplace keeps the first name.
std::map<Id, std::string> contact_names(const Core& core) {
    std::map<Id, std::string> out;
    if (const Holder* account = core.account(); account && account->space)
        for (const auto& c : velkaron_space::account::contacts(account->space->state()))
            out.emplace(c.identity, c.display_name);
    return out;
}

std::map<Id, std::string> device_names(const Core& core) {
    const Holder* account = core.account();
    // Without an account space the answer is an empty map, so keys are listed without names and
    // the view does not fail.
    if (!account || !account->space) return {};
    return core.device_names();
}

// names is keyed by signing key, and mine is this device's own key, which sets this_device. Link
// and recovery keys are described by the length of their encoded record, the link key also by its
// x25519 part; the records themselves are not put in the reply.
table::InspectKey key_shown(const velkaron_identity::log::KeyInfo& info, const std::map<Id, std::string>& names,
                            const Id& mine) {
    table::InspectKey out;
    out.key = info.key;
    out.added_in = info.entry;
    out.power = power_word(info.power).value_or("");
    if (auto name = names.find(info.key); name != names.end()) out.name = name->second;
    if (info.link) {
        table::LinkKey link;
        link.len = info.link->to_record().encoded_len();
        link.x25519 = info.link->x25519();
        out.link_key = link;
    }
    if (info.recovery) out.recovery_key = info.recovery->to_record().encoded_len();
    out.this_device = info.key == mine;
    return out;
}

// core.identity must be set, since it is dereferenced at once; overview tests it before the call.
table::InspectIdentity identity_shown(const Core& core, const std::map<Id, std::string>& names) {
    const auto& me = *core.identity;
    const auto state = me.log.state();
    table::InspectIdentity out;
    out.id = me.log.id();
    out.entries = me.log.dag().size();
    out.bytes = log_bytes(me.log);
    out.heads = me.log.heads();
    const Id mine = core.keys->signing->public_key();
    // The state holds ordinary keys and roots in two maps. Both go into the one keys list,
    // ordinary keys first, so a reader has to go by each key's power and not by its place.
    for (const auto& [key, info] : state->keys) out.keys.push_back(key_shown(info, names, mine));
    for (const auto& [key, info] : state->roots) out.keys.push_back(key_shown(info, names, mine));
    out.removed.assign(state->removed.begin(), state->removed.end());
    if (state->encryption_key) {
        table::EncryptionKey key;
        key.entry = state->encryption_key->entry;
        key.len = state->encryption_key->key.to_record().encoded_len();
        key.x25519 = state->encryption_key->key.x25519();
        out.encryption_key = key;
    }
    // Of the encryption key pairs held here, just their number goes into the reply.
    out.encryption_keys_held = me.key_pairs.size();
    out.recovery_policies = state->current_policy.size();
    out.frozen = state->frozen;
    out.contested = state->contested;
    return out;
}

table::IdentityEntry entry_shown(const Render& render, const IdentityState& state,
                                 const velkaron_identity::entry::IdentityEntry& e) {
    table::IdentityEntry out;
    const auto& object = e.signed_object();
    out.id = e.id();
    out.bytes = e.encoded_size();
    out.body = object.body_bytes().size();
    const auto body = object.body();
    // Field 3 of the body is the list of ops, which are shown one by one below. Leaving it out
    // here keeps them from appearing twice.
    out.header = render.record(without(body.record(), 3), 0, HEADER_AT);
    // A body with no list in field 3 is shown with no ops and is not an error.
    if (auto ops = body->list(3)) {
        for (const Value& op : *ops) {
            table::InspectOp shown;
            shown.bytes = op.encoded_len();
            shown.op = render.value(op, 0, IDENTITY_OP_AT);
            out.ops.push_back(std::move(shown));
        }
    }
    out.parents = e.parents();
    out.signatures = object.signatures().size();
    out.signer = e.signer();
    // Judged by the state passed in, which identity takes from the log as it stands now. The word
    // is therefore the signer's power in that state, which may differ from what it was when the
    // entry was signed.
    out.signer_power = power_word(state.power(e.signer()));
    out.in_effect = state.in_effect.contains(e.id());
    out.valid = state.is_valid(e.id());
    return out;
}

}  // namespace

// Gathers the lists in full; the handler cuts others and spaces to a page afterwards. A device
// without an identity still gets an answer, with identity left unset and the rest filled.
table::InspectReply overview(Hub& hub) {
    table::InspectReply out;
    auto core = hub.core();
    const auto names = device_names(*core);
    const auto contacts = contact_names(*core);
    if (core->identity) out.identity = identity_shown(*core, names);
    for (const auto& [id, other] : core->others) {
        table::OtherLog shown;
        shown.id = id;
        shown.entries = other.log.dag().size();
        shown.bytes = log_bytes(other.log);
        // Other logs are named from the contacts, by identity, while keys are named from the
        // device names, by signing key. A log that is not among the contacts is listed without a
        // name.
        if (auto name = contacts.find(id); name != contacts.end()) shown.name = name->second;
        out.others.push_back(std::move(shown));
    }
    for (const auto& [id, holder] : core->holders) out.spaces.push_back(space_brief(*core, holder));
    if (auto* store = object_store(hub)) {
        const auto usage = store->usage();
        out.store.objects = usage.objects;
        out.store.bytes = usage.bytes;
    } else {
        // Having no object store is reported as zero objects and zero bytes, not as a failure.
        out.store.objects = out.store.bytes = 0;
    }
    out.device.key = core->keys->signing->public_key();
    out.device.link_x25519 = core->keys->link->public_key().x25519();
    if (auto name = names.find(out.device.key); name != names.end()) out.device.name = name->second;
    out.version = velkarond::version;
    return out;
}

Shown<table::InspectIdentityReply> identity(Hub& hub, const table::InspectIdentityArgs& args) {
    auto core = hub.core();
    const IdentityLog* log = nullptr;
    if (!args.who) {
        if (!core->identity) return std::unexpected(std::string("this device has no identity yet"));
        log = &core->identity->log;
    } else {
        auto who = id_of(args.who, "who", 32);
        if (!who) return std::unexpected(std::move(who.error()));
        const Id id = fixed<32>(*who);
        // The device's own log is kept apart from others, so it is tested first. Naming one's own
        // identity gives the same log as leaving who out.
        if (core->identity && core->identity->log.id() == id) {
            log = &core->identity->log;
        } else if (auto other = core->others.find(id); other != core->others.end()) {
            log = &other->second.log;
        } else {
            return std::unexpected(std::string("no log of that identity is held here"));
        }
    }
    const Render render = Render::from(args.value_bytes, args.items, object_store(hub));
    table::InspectIdentityReply out;
    if (!args.entry) {
        // Fetched once, so that every entry in the reply is judged by the same state.
        const auto state = log->state();
        out.id = log->id();
        std::vector<table::IdentityEntry> entries;
        for (const auto& e : log->entries()) entries.push_back(entry_shown(render, *state, e));
        out.entries = std::move(entries);
        std::vector<table::AttachedLog> attached;
        for (const auto& [id, other] : log->attached()) {
            table::AttachedLog shown;
            shown.id = id;
            shown.entries = other.dag().size();
            shown.bytes = log_bytes(other);
            attached.push_back(std::move(shown));
        }
        out.attached = std::move(attached);
        out.stalled = std::vector<Id>{};
        return out;
    }
    std::optional<Bytes> entry_bytes;
    if (const auto* b = std::get_if<Bytes>(&args.entry->v)) {
        entry_bytes = *b;
    } else {
        entry_bytes = velkaron_identity::model::hex_decode(std::get<std::string>(args.entry->v));
    }
    const velkaron_identity::entry::IdentityEntry* found =
        entry_bytes->size() == 32 ? log->get(fixed<32>(*entry_bytes)) : nullptr;
    if (!found) return std::unexpected(std::string("no such entry in that log"));
    const Value whole(found->signed_object().to_record());
    // Without a path the span is empty, and the walk starts at the whole signed record with no
    // steps to take.
    const std::span<const Step> steps = args.path ? std::span<const Step>(*args.path) : std::span<const Step>();
    auto reached = at(whole, steps);
    if (!reached) return std::unexpected(std::move(reached.error()));
    // The last argument tells how deep in the reply the shown form sits: 1 here, directly in
    // value, against 3 for a header and 5 for an op inside the entries list.
    out.value = render.value(*reached, 0, 1);
    return out;
}

}  // namespace velkarond::inspect
