// Questions across every held space and log: with whom spaces are shared,
// who still waits on a space started from a removed device, where a
// contact's device is reached, and which blobs the spaces name.

#include "encoding/text.hpp"
#include "space/succession.hpp"
#include "sync/set.hpp"
#include "velkarond/files/refs.hpp"
#include "velkarond/store/core.hpp"

namespace velkarond::core {

namespace account = velkaron_space::account;
namespace relationship = velkaron_space::relationship;
using velkaron_encoding::text::hex;
using velkaron_space::entry::SpaceEntry;
using velkaron_space::grant::Endpoint;
using velkaron_space::grant::SocketAddress;

// Walks the held spaces in the order of holders and gives one row per space that still has someone
// to show. With present members me, A and B, and B refused in the contacts, the row holds A alone;
// with only me and B the space gives no row.
std::vector<SharedSpace> Core::shared_spaces() const {
    const auto all = contacts();
    std::vector<SharedSpace> out;
    for (const auto& [id, holder] : holders) {
        if (!holder.space) continue;
        SharedSpace row{id, {}};
        for (const Id& member : holder.space->present()) {
            // Without an identity there is no own id to compare with, so nobody is skipped as
            // oneself.
            if (identity && member == identity->log.id()) continue;
            if (account::refused(all, member)) continue;
            row.people.push_back(member);
        }
        if (!row.people.empty()) out.push_back(std::move(row));
    }
    return out;
}

// Counts a space only while the person holds a role in it and has not left. Unlike shared_spaces
// it reads the identities from validity() and does not drop refused contacts.
std::vector<Id> Core::members_shared_with(const Id& person) const {
    std::vector<Id> out;
    for (const auto& [id, holder] : holders) {
        const auto& space = holder.space;
        if (!space || !space->role_of(person) || space->has_left(person)) continue;
        for (const Id& member : space->validity().identities()) {
            if (member == person || (identity && member == identity->log.id())) continue;
            // Someone met in two of the spaces is listed once, at the place where they were first
            // found.
            if (std::ranges::find(out, member) == out.end()) out.push_back(member);
        }
    }
    return out;
}

// Gives the other genesis members only if all of these hold: this identity authored the genesis,
// the device that signed it has since been removed, and the genesis is still pending. In every
// other case the list is empty.
std::vector<Id> Core::own_fallen_with(const Id& space_id) const {
    if (!identity) return {};
    const Space* space = open_in(holders, space_id);
    if (!space) return {};
    // The space's id is also the id of its genesis entry, so the same value finds the entry here
    // and its pending mark below.
    const SpaceEntry* genesis = space->entry(space_id);
    const Id& me = identity->log.id();
    if (!genesis || genesis->author() != me) return {};
    if (!identity->log.state()->is_removed(genesis->signer())) return {};
    if (!space->validity().pending.contains(space_id)) return {};
    std::vector<Id> out;
    for (const auto& [member, role] : velkaron_space::succession::genesis_members(*space)) {
        if (member != me) out.push_back(member);
    }
    return out;
}

std::vector<SocketAddress> Core::contact_host_addresses(const Id& device) const {
    for (const auto& contact : contacts()) {
        auto it = others.find(contact.identity);
        if (it == others.end()) continue;
        const auto state = it->second.log.state();
        const auto* key = state->find_key(device);
        if (!key || !key->link) continue;
        // The first contact that lists the device answers, even with nothing.
        const Space* space = open_in(holders, contact.relationship);
        if (!space) return {};
        // Reach records name a host by the x25519 form of its link key, so the device's key is
        // converted before comparing.
        const Id host = key->link->x25519();
        std::vector<SocketAddress> out;
        for (const auto& reach : relationship::reach_of(*space, contact.identity)) {
            if (reach.host != host) continue;
            for (const auto& record : reach.endpoints) {
                // A record that yields no socket address is skipped, and the others still count.
                if (auto addr = Endpoint::from_record(record).socket_addr()) out.push_back(*addr);
            }
        }
        return out;
    }
    return {};
}

bool Core::hosts_here() const {
    // Mailbox hosts are compared by the device's signing key here, not by the link key that
    // own_host_key returns.
    const Id me = keys->device.signing.public_key();
    return std::ranges::any_of(mailboxes(), [&](const OwnHost& host) { return host.host_key == me; });
}

// Tries the label as this identity's log, then as another person's log, then as a held space. A
// label that matches none of them is not waiting.
bool Core::is_waiting(const Id& label) const {
    if (identity && label == velkaron_sync::identity_log_label(identity->log.id())) {
        return identity->log.is_waiting();
    }
    for (const auto& [person, other] : others) {
        // A log's label is derived from the person's id, so it must be computed for each person,
        // while a space's label is its id and can be looked up directly.
        if (velkaron_sync::identity_log_label(person) == label) return other.log.is_waiting();
    }
    auto it = holders.find(label);
    if (it == holders.end()) return false;
    const Holder& holder = it->second;
    // Without its space every stored entry waits for a key.
    if (!holder.space) return holder.ids.size() > 0 || !holder.waiting.empty();
    // Entries kept for want of an epoch key wait too: the entry that
    // carries the key is one this device may never have been sent.
    return !holder.space->graph().waiting().empty() || !holder.waiting.empty();
}

// Gathers refs from what can be read and puts a note beside them for each space that could not be
// read in full. With notes present, a blob missing from refs may still be named somewhere.
NamedBlobs Core::named_blobs() const {
    cleanup::BlobRefs refs;
    NamedBlobs out;
    auto take = [&](const SpaceEntry& entry) {
        for (const SpaceOp& op : entry.ops()) {
            const auto record = op.record();
            // Every field of every op is scanned whatever the op's kind, so no list of
            // blob-carrying ops has to be kept up here.
            for (const auto& [field, value] : record.fields()) cleanup::refs_in(value, refs);
        }
    };
    for (const auto& [id, holder] : holders) {
        if (!holder.space) {
            // A closed space with no stored or waiting entries gets no note, because it has
            // nothing that could name a blob.
            if (holder.ids.size() > 0 || !holder.waiting.empty()) {
                out.notes.push_back("the space " + hex(id) +
                                    " is held and cannot be opened here, so nothing says what it names");
            }
            continue;
        }
        if (!holder.waiting.empty()) {
            out.notes.push_back(std::to_string(holder.waiting.size()) + " entries of the space " + hex(id) +
                                " cannot be opened here yet, so nothing says what they name");
        }
        const auto& graph = holder.space->graph();
        for (const Id& entry : graph.sequence()) {
            if (const SpaceEntry* e = graph.get(entry)) take(*e);
        }
        // Entries waiting in the graph are readable though not yet in its sequence, so the blobs
        // they name count too.
        for (const auto& [entry, waiting] : graph.waiting()) take(waiting.entry);
    }
    out.refs = refs.list();
    return out;
}

Id Core::own_host_key() const { return keys->link->public_key().x25519(); }

}  // namespace velkarond::core
