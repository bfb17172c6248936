/*
 * Walks the shared spaces and, for each member who is not in touch, leaves this device's
 * undelivered entries at the hosts that member can be reached through. Entries short enough are
 * sealed and sent one by one; the longer ones are replaced by a single notice of the space's
 * heads. Only what leave reports as taken is marked as sent, so a pass that stops early or finds
 * no host is made up for by a later one.
 */
#include "velkarond/mailbox/deliver.hpp"

#include "sync/message.hpp"
#include "velkarond/environment/presence.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/mailbox/hub.hpp"
#include "velkarond/mailbox/keep_own_entry.hpp"
#include "velkarond/mailbox/log.hpp"
#include "velkarond/groups/refs.hpp"
#include "velkarond/mailbox/reach.hpp"
#include "velkarond/mailbox/visit.hpp"
#include "velkarond/rendezvous/state.hpp"
#include "velkarond/store/core.hpp"

namespace velkarond::mailbox {

namespace deliver_steps {

// The envelope of an entry of n bytes, with placeholder bytes of the same
// lengths: what sealing would give, byte for byte in length.
std::size_t envelope_size(std::size_t n) {
    using velkaron_encoding::value::Record;
    // The record must have the same fields as the one seal builds, or entry_most would be off. The
    // 16 bytes added below are the Poly1305 tag, and the 24-byte array stands for the nonce.
    const auto plain = Record().with(0, payload_kind).with(1, Bytes(n)).encode();
    return Record()
        .with(0, envelope_kind)
        .with(1, EpochId{})
        .with(2, std::array<std::uint8_t, 24>{})
        .with(3, Bytes(plain.size() + 16))
        .encode()
        .size();
}

}  // namespace deliver_steps

std::size_t entry_most() {
    // Envelopes grow with their entries: the last length that fits.
    static const std::size_t most = [] {
        std::size_t low = 0;
        std::size_t high = envelope_most;
        while (low < high) {
            // Rounds up so that the range always shrinks: with low 5 and high 6, mid is 6. Rounded
            // down it would be 5, and low = mid would repeat for ever.
            const std::size_t mid = (low + high + 1) / 2;
            if (deliver_steps::envelope_size(mid) <= envelope_most) {
                low = mid;
            } else {
                high = mid - 1;
            }
        }
        return low;
    }();
    return most;
}

Bytes heads_notice(const EpochId& epoch, std::span<const std::uint8_t, 32> key, const Id32& space,
                   std::vector<Id32> heads) {
    if (heads.size() > heads_most) heads.resize(heads_most);
    velkaron_sync::message::IdList list;
    list.ids.assign(heads.begin(), heads.end());
    const velkaron_sync::message::Message message{space, std::move(list)};
    // Goes in as a record value, not as bytes; that difference is how open_envelope tells a notice
    // from an entry.
    return seal(epoch, key, velkaron_encoding::value::Value(message.to_record()));
}

// Each early return before the first leave marks nothing, so the entries remain due for the next
// pass.
asio::awaitable<void> deliver_to(daemon::Daemon& hub, Id32 space, Id32 person) {
    // The ids first: only the entries not yet delivered are copied out. The
    // core lock and the records' lock are taken one after the other.
    const auto left = hub.mailbox->not_sent(space, person, written_unmarked(hub, space, person).ids);
    if (left.empty()) co_return;
    std::vector<Entry> entries;
    {
        const auto device = hub.keys->signing->public_key();
        auto core = hub.core();
        for (auto& e : core->entries_by(space, device, &left)) entries.emplace_back(e.id, std::move(e.bytes));
    }
    auto unsent = hub.mailbox->unsent(space, person, std::move(entries));
    if (unsent.empty()) co_return;
    // A person in touch is left to the live session; nothing is sealed or marked for them here.
    if (hub.sessions && hub.sessions->people_in_touch().contains(person)) co_return;
    auto reach = hub.core()->reach_of(space, person);
    // Without a host to leave envelopes at, the contact is handed to rendezvous, if there is one,
    // and the entries wait.
    if (reach.empty()) {
        if (hub.rendezvous) hub.rendezvous->use_contact(person);
        co_return;
    }
    auto key = hub.core()->envelope_key(space);
    if (!key) co_return;
    // Only what travels is sealed: a long backlog costs one notice.
    const std::size_t most = entry_most();
    // The split goes by the length before sealing, which is what entry_most measures, so it has to
    // come before the loop that replaces the bytes with envelopes.
    auto split = to_carry(std::move(unsent), [most](const Entry& e) { return e.second.size() <= most; });
    for (auto& [id, bytes] : split.carry) bytes = seal(key->epoch, key->key.bytes(), bytes);
    const auto taken = co_await leave(hub, reach, std::move(split.carry));
    hub.mailbox->mark_sent(space, person, taken);
    if (split.rest.empty()) co_return;
    auto notice = heads_notice(key->epoch, key->key.bytes(), space, hub.core()->heads(space));
    // The notice travels under the id of the first entry left over, since leave works on id and
    // bytes pairs. Once it is taken, all the entries it stands for are marked, not just that one.
    std::vector<Entry> one{Entry{split.rest.front(), std::move(notice)}};
    const auto noticed = co_await leave(hub, std::move(reach), std::move(one));
    if (!noticed.empty()) hub.mailbox->mark_sent(space, person, split.rest);
}

asio::awaitable<void> deliver(daemon::Daemon& hub) {
    keep_own_entry(hub);
    presence::keep(hub);
    const auto spaces = hub.core()->shared_spaces();
    for (const auto& shared : spaces) {
        // Checked once per space, so a stop lets the members of the current space finish first.
        if (hub.stopping.get()) co_return;
        // A failure here is only logged: the members' entries are still delivered. It also runs
        // for a space not yet joined, which is skipped just after.
        if (auto wrote = co_await write_reach(hub, shared.space); !wrote)
            log().debug("writing where to reach this person: {}", wrote.error().message());
        if (groups::not_joined(hub, shared.space)) continue;
        for (const auto& member : shared.people) co_await deliver_to(hub, shared.space, member);
    }
}

}  // namespace velkarond::mailbox
