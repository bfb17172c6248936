// What a peer may do with a set, by its kind and the core's view of the
// set; and the shared steps of reading messages and ids.

#include "velkarond/net/access.hpp"

#include "velkarond/host/hosting_checks.hpp"

#include "crypto/derive.hpp"
#include "encoding/text.hpp"
#include "identity/entry.hpp"
#include "sync/set.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/net/sync_service_state.hpp"

namespace velkarond::net {

namespace {

using velkaron_sync::identity_log_label;

bool listed(const std::vector<Key32>& labels, const Key32& label) {
    return std::find(labels.begin(), labels.end(), label) != labels.end();
}

}  // namespace

// The first matching rule decides, so the order sets the rights: a label in both held_given and
// held_taken comes out read-only, and a shared one is full before either is looked at. A label
// that no rule matches is refused.
Access contact_access_of(const core::Core& core, const std::optional<Key32>& own_log, const daemon::peer::Contact& c,
                      const Key32& label) {
    // Tested first so that the contact's own log is treated as a person's log, with the key naming
    // whose it is, even if a later rule would match the label.
    if (label == identity_log_label(c.person)) return Access::person_log(c.person);
    // Without an own log this rule is skipped, not matched against an empty key.
    if (own_log && label == *own_log) return Access::full();
    if (core.shares(c.person, label)) return Access::full();
    if (core.recovered_owns(c.person, c.device, label)) return Access::full();
    if (listed(core.own_fallen_with(label), c.person)) return Access::full();
    if (listed(core.held_given(c.person), label)) return Access::read_only();
    if (listed(core.held_taken(c.person), label)) return Access::push_only();
    if (core.offered_here(c.person, label)) return Access::push_only();
    if (core.left_member(c.person, label)) return Access::push_only();
    // Logs of third people: members of what is shared with this contact, then those named by
    // offers. The access carries the third person's key, not the contact's.
    for (const auto& member : core.members_shared_with(c.person)) {
        if (label == identity_log_label(member)) return Access::person_log(member);
    }
    for (const auto& person : core.offer_logs(c.person)) {
        if (label == identity_log_label(person)) return Access::person_log(person);
    }
    return Access::refused();
}

const char* access_name(Access::Kind kind) {
    switch (kind) {
        case Access::Kind::Full: return "Full";
        case Access::Kind::PairingLog: return "PairingLog";
        case Access::Kind::PersonLog: return "PersonLog";
        case Access::Kind::ReadOnly: return "ReadOnly";
        case Access::Kind::PushOnly: return "PushOnly";
        case Access::Kind::Refused: return "Refused";
    }
    // Reached just for a value outside the enumerators, which then reads as the least access.
    return "Refused";
}

std::string NotMessage::text() const {
    if (!sync) return "a sync message must be a record";
    return sync->message();
}

// Fails in two ways that text() tells apart: a value that is no record leaves the sync error
// empty, while a record that cannot be read carries its error along.
std::expected<Message, NotMessage> from_value(const velkaron_encoding::value::Value& value) {
    const auto* record = value.as_record();
    if (!record) return std::unexpected(NotMessage{});
    auto m = Message::from_record(*record);
    if (!m) return std::unexpected(NotMessage{std::move(m.error())});
    return std::move(*m);
}

velkaron_encoding::value::Value to_value(const Message& message) { return message.to_record(); }

// The result runs parallel to the input, with the same length and order, so a caller can match
// slot i to object i. An object without an id leaves an empty slot instead of being skipped.
std::vector<std::optional<Key32>> object_ids(daemon::Daemon& hub, const Key32& label, const Access& access,
                                             std::span<const Bytes> objects) {
    bool log = access.kind == Access::Kind::PairingLog || access.kind == Access::Kind::PersonLog;
    // The access kind alone does not settle it: this person's own log is granted as Full, so the
    // label is also compared with the core's logs. The core is held for this block alone, not
    // during the hashing and decoding below.
    if (!log) {
        auto core = hub.core();
        log = core->identity_label() == label || core->other_of_label(label).has_value();
    }
    std::vector<std::optional<Key32>> out;
    out.reserve(objects.size());
    for (const auto& object : objects) {
        if (!log) {
            out.emplace_back(velkaron_crypto::derive::hash(object));
            continue;
        }
        // Larger entries get no id and are not decoded; one of exactly 65,536 bytes still is.
        if (object.size() > 65536) {
            out.emplace_back();
            continue;
        }
        auto entry = velkaron_identity::entry::IdentityEntry::decode(object);
        if (entry) {
            out.emplace_back(entry->id());
        } else {
            out.emplace_back();
        }
    }
    return out;
}

// The callback asks the core while the spread is locked, so the core has to be held first and for
// the whole call. Taking the two in the opposite order elsewhere could deadlock.
void settle(daemon::Daemon& hub, const Key32& label, const Key32& peer, std::span<const Key32> ids) {
    auto core = hub.core();
    std::lock_guard spread(hub.sync->spread_mutex);
    hub.sync->spread.settle(label, peer, ids, [&](const Key32& l, const Key32& id) { return core->has(l, id); });
}

// Gives eight hex digits, for example 10203040 for a key starting 0x10 0x20 0x30 0x40. Meant for
// reading, as different keys can share them.
std::string short_id(const Key32& key) {
    return velkaron_encoding::text::hex(std::span<const std::uint8_t>(key.data(), 4));
}

}  // namespace velkarond::net

namespace velkarond::daemon {

net::Access Daemon::access(const PeerKind& kind, const Key32& label) {
    using net::Access;
    // Asked before the core lock: the mailbox's locks are never taken under it.
    const auto* holder = std::get_if<peer::Token>(&kind);
    const bool hosted_token = holder && hosting::is_hosted_token(*this, holder->token);
    auto c = core();
    const auto own_log = c->identity_label();
    // False when there is no own log yet, so the branches below need no check of their own.
    const bool is_own_log = own_log && *own_log == label;
    return std::visit(
        [&](const auto& k) -> Access {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, peer::Own>) {
                // Without an identity nothing passes even between own devices. With one, any label
                // that is not another person's log is full.
                if (!c->identity) return Access::refused();
                // Another person's log passes between own devices as that
                // person's log, also to one that does not hold it yet:
                // taken as a space, its entries would all be refused.
                if (auto person = c->other_of_label(label)) return Access::person_log(*person);
                return Access::full();
            } else if constexpr (std::is_same_v<K, peer::PairingAdmin>) {
                // Just the log of the admin's own key. The PairingLog kind writes but neither
                // reads nor announces, so entries can be pushed here and nothing asked for.
                return label == velkaron_sync::identity_log_label(k.value) ? Access::pairing_log(k.value)
                                                                            : Access::refused();
            } else if constexpr (std::is_same_v<K, peer::Restoring>) {
                return Access::refused();
            } else if constexpr (std::is_same_v<K, peer::Proven>) {
                return is_own_log ? Access::full() : Access::refused();
            } else if constexpr (std::is_same_v<K, peer::Contact>) {
                // Hands over the core already held here, so that the rules do not lock it again.
                return net::contact_access_of(*c, own_log, k, label);
            } else if constexpr (std::is_same_v<K, peer::Inviting>) {
                // The own log is tested before the invitation, so an inviting peer can read it but
                // not write to it.
                if (is_own_log) return Access::read_only();
                if (k.invitation && *k.invitation == label) return Access::full();
                return Access::refused();
            } else if constexpr (std::is_same_v<K, peer::Token>) {
                // A hosted person's token lets its holder leave envelopes,
                // never read this person's spaces.
                if (hosted_token) return Access::refused();
                // The token's space matches either by its label directly or when current() maps
                // the asked label to that space.
                if (auto s = c->space_of_token(k.token); s && (*s == label || c->current(label) == *s)) {
                    return Access::read_only();
                }
                return is_own_log ? Access::read_only() : Access::refused();
            } else {
                return Access::refused();
            }
        },
        kind);
}

}  // namespace velkarond::daemon
