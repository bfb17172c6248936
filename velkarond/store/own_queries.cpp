// The person's own account: whether a space is one's own alone, the own
// hosts and mailboxes, and the display name.

#include "velkarond/store/core.hpp"

namespace velkarond::core {

namespace account = velkaron_space::account;
using velkaron_space::entry::SpaceEntry;
using velkaron_space::entry::SpaceOpBody;
using velkaron_space::grant::Endpoint;
using velkaron_space::grant::Grant;

namespace {

bool offers_service(const std::vector<std::uint64_t>& services, std::uint64_t n) {
    return std::ranges::find(services, n) != services.end();
}

}  // namespace

// Looks at the space's first entry alone: this identity must have created it, it must be valid,
// and its only Add must be this identity with role 3. A second Add, even of the same person, makes
// the lists differ and gives false.
bool Core::own_alone(const Holder& holder) const {
    if (!identity || !holder.space) return false;
    const Space& space = *holder.space;
    const SpaceEntry* genesis = space.entry(space.id());
    if (!genesis) return false;
    const Id& me = identity->log.id();
    if (space.creator() != me || !space.validity().is_valid(space.id())) return false;
    std::vector<std::pair<Id, std::uint64_t>> adds;
    for (const SpaceOp& op : genesis->ops()) {
        if (const auto* add = op.get_if<SpaceOpBody::Add>()) adds.emplace_back(add->identity, add->role);
    }
    return adds == std::vector<std::pair<Id, std::uint64_t>>{{me, 3}};
}

// Builds a grant for each suitable device of the account first, then adds the stored grants that
// this identity gave itself. Devices go first so that their current record wins over a stored
// grant with the same key.
std::vector<OwnHost> Core::own_hosts() const {
    const Holder* holder = account();
    if (!holder || !identity) return {};
    const auto& state = holder->space->state();
    const auto identity_state = identity->log.state();
    const Id& me = identity->log.id();
    std::vector<OwnHost> out;
    for (const auto& device : account::devices(state)) {
        if (!device.own_host || device.endpoints.empty()) continue;
        const auto* key = identity_state->find_key(device.key);
        // A device whose key is not in the identity's state, or has no link there, is left out,
        // since the link becomes the grant's key.
        if (!key || !key->link) continue;
        // This grant is put together in memory, so `signer` is not filled in; the device key
        // travels beside it as the host key, which is what the other queries compare.
        Grant grant{.field5 = {}, .field6 = {}, .quota = {}, .services = {}, .endpoints = {}, .key = *key->link,
                    .host_id = me, .hosted_id = me, .signer = {}};
        grant.host_id = me;
        grant.hosted_id = me;
        // Services 4 and 5 are always present, while 3 and 6 depend on the account: a second host
        // that is no restore point ends with 3, 4, 5. mailboxes selects by 3 and 6.
        if (device.own_host_second) grant.services.push_back(3);
        if (account::is_restore_point(state, device.key)) grant.services.push_back(6);
        grant.services.push_back(4);
        grant.services.push_back(5);
        for (const auto& endpoint : device.endpoints) grant.endpoints.push_back(Endpoint::from_record(endpoint));
        out.push_back({std::move(grant), device.key});
    }
    // Fixes the part of `out` built from devices. Stored grants are compared with that part only,
    // so two of them with the same signer both stay. The count is kept rather than an iterator
    // because push_back may move the elements.
    const std::size_t from_devices = out.size();
    for (const auto& host : account::hosts(state)) {
        auto grant = Grant::open(host.grant);
        // Grants that do not open, or that name another person on either side, are passed over.
        if (!grant || grant->host_id != me || grant->hosted_id != me) continue;
        const Id signer = grant->signer;
        const bool listed = std::any_of(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(from_devices),
                                        [&](const OwnHost& h) { return h.host_key == signer; });
        if (!listed) out.push_back({std::move(*grant), signer});
    }
    return out;
}

// Joins the endpoints of each host with this key; those without a socket address are skipped and
// repeats are kept.
std::vector<velkaron_space::grant::SocketAddress> Core::host_addresses(const Id& device) const {
    std::vector<velkaron_space::grant::SocketAddress> out;
    for (const auto& host : own_hosts()) {
        if (host.host_key != device) continue;
        for (const auto& endpoint : host.grant.endpoints) {
            if (auto addr = endpoint.socket_addr()) out.push_back(*addr);
        }
    }
    return out;
}

// Narrows own_hosts to the entries offering service 3 whose key still belongs to a device in the
// account, so a stored grant for a key without a device record drops out.
std::vector<OwnHost> Core::mailboxes() const {
    const Holder* holder = account();
    if (!holder) return {};
    const auto devices = account::devices(holder->space->state());
    std::vector<OwnHost> out;
    for (auto& host : own_hosts()) {
        if (!offers_service(host.grant.services, 3)) continue;
        const bool serves = std::ranges::any_of(devices, [&](const account::DeviceRecord& d) {
            // A device that is not an own host serves only without service 6: a stored grant with
            // 3 and 4 passes, one with 3 and 6 does not.
            return d.key == host.host_key && (d.own_host || !offers_service(host.grant.services, 6));
        });
        if (serves) out.push_back(std::move(host));
    }
    return out;
}

std::optional<std::string> Core::self_name() const {
    const Holder* holder = account();
    if (!holder) return std::nullopt;
    auto self = account::self_node(holder->space->state());
    // An empty name is reported as none, so callers have one case to handle.
    if (!self || self->name.empty()) return std::nullopt;
    return self->name;
}

// Gives one flag per message, in the order of `messages`. It starts from what the space itself
// shows as read and then applies the account's marks, which only turn flags on.
std::vector<bool> Core::read_here(const Id& space_id,
                                  std::span<const velkaron_space::relationship::Message> messages) const {
    const Space* space = open_in(holders, space_id);
    if (!identity || !space) return std::vector<bool>(messages.size(), false);
    std::vector<bool> out = velkaron_space::relationship::read_by(*space, identity->log.id(), messages);
    const Holder* holder = account();
    if (!holder) return out;
    // Keeps the loop within both lists should read_by give a different number of flags.
    const std::size_t n = std::min(out.size(), messages.size());
    for (const auto& mark : account::read_up_to(holder->space->state(), space_id)) {
        auto marked = std::ranges::find(messages, mark, &velkaron_space::relationship::Message::id);
        // A mark has an effect only if its message is among those passed in, because its entry is
        // looked up there.
        if (marked == messages.end()) continue;
        for (std::size_t i = 0; i < n; ++i) {
            const Id& entry = messages[i].entry;
            // A mark covers more than its own message: each message whose entry reaches the marked
            // entry in the graph is read too.
            if (entry == marked->entry || space->graph().reaches(entry, marked->entry)) out[i] = true;
        }
    }
    return out;
}

// Syncs the holder's index with the space before handing it out, so callers see the current
// entries. The pointer leads into the holder and must not be kept past it. Without an identity the
// index is synced with no reader.
const velkaron_space::relationship::ConversationIndex* Core::conversation(const Id& space_id) const {
    const auto it = holders.find(space_id);
    if (it == holders.end() || !it->second.space) return nullptr;
    std::optional<Id> me;
    if (identity) me = identity->log.id();
    it->second.conversation.sync(*it->second.space, me);
    return &it->second.conversation;
}

std::size_t Core::unread_here(const Id& space_id) const {
    namespace rel = velkaron_space::relationship;
    const auto* index = conversation(space_id);
    if (!index) return 0;
    // With no identity there is no one whose reading could be looked up, so the index's own count
    // stands.
    if (!identity) return index->others();
    // conversation() has to come first: it gives null when no space is held, which ends the count
    // before this dereference.
    const Space& space = *open_in(holders, space_id);
    // Reading is gathered from two sources before counting: the index's markers for this identity,
    // then the marks in the account. Without an account the markers alone decide.
    rel::ReadBy read(space, identity->log.id(), index->markers());
    if (const Holder* holder = account()) {
        for (const auto& mark : account::read_up_to(holder->space->state(), space_id)) {
            // A mark counts when it names a message of the conversation.
            if (const auto m = rel::message(space, mark)) read.add_entry(m->entry);
        }
    }
    return index->unread(space, read);
}

}  // namespace velkarond::core
