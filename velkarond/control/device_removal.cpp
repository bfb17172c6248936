// g++ 12 takes the frames of some coroutines here for mismatched
// allocations; the frames are asio's own and match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "velkarond/control/device_removal.hpp"

#include <algorithm>
#include <chrono>
#include <utility>
#include <variant>

#include "crypto/hybrid.hpp"
#include "platform/timer.hpp"
#include "space/account.hpp"
#include "sync/set.hpp"
#include "velkarond/host/deliver.hpp"
#include "velkarond/hub/daemon.hpp"
#include "velkarond/hub/logging.hpp"
#include "velkarond/mailbox/reach_ops.hpp"
#include "velkarond/net/catch_up.hpp"
#include "velkarond/store/recovery_words.hpp"

namespace velkarond::control {

namespace device_removal {

namespace table = velkaron_interface::table;
namespace account = velkaron_space::account;
using velkaron_crypto::sign::SigningKey;
using Reply = table::RemoveDeviceReply;

// Counted for each session on its own: three silent sessions can hold a removal up for 30 seconds.
constexpr auto catch_up_limit = std::chrono::seconds(10);
// Covers both entries together, not each of them.
constexpr auto telling_limit = std::chrono::seconds(3);

spdlog::logger& log() { return logger("velkarond::control"); }

std::string hex8(const Key32& key) { return account::short_key(key); }

// The own device a session is with: the device its admission named, else
// the one the handshake claimed.
std::optional<Key32> device_of(daemon::Daemon& hub, const daemon::SessionRef& s) {
    if (auto kind = hub.sessions->session_kind(s->peer_key()))
        if (const auto* own = std::get_if<daemon::peer::Own>(&*kind)) return own->device;
    // With neither source the result is none, which compares unequal to every key, so such a
    // session is never taken for the removed device's.
    if (auto peer = s->peer_identity()) return peer->device_key;
    return std::nullopt;
}

// Every held space, ascending, read under one short hold.
std::vector<Key32> held_spaces(daemon::Daemon& hub) {
    std::vector<Key32> ids;
    auto c = hub.core();
    // Only ids are copied out, so callers can loop, push and suspend without holding the core. A
    // space may be forgotten meanwhile, which is why they look each id up again before using it.
    for (const auto& [id, holder] : c->holders) ids.push_back(id);
    return ids;
}

// The two new identity entries as peers take them.
struct Written {
    // The encoded entry, sent as it is; the id is the entry's own and goes along with the bytes on
    // delivery.
    Bytes bytes;
    Key32 id{};
};

// Hands both entries to the removed device, one after the other.
asio::awaitable<std::expected<void, Error>> tell(daemon::SessionRef session, Key32 label,
                                                 std::vector<Written> entries) {
    for (auto& e : entries) {
        // The bytes are moved out of this coroutine's own copy of the list; remove_device still
        // needs its entries for push_identity. The first failed delivery ends the telling, so the
        // second entry is never sent without the first.
        auto delivered = co_await net::deliver(session, label, std::move(e.bytes), e.id);
        if (!delivered) co_return std::unexpected(delivered.error());
    }
    co_return std::expected<void, Error>{};
}

// The node ids of the account's records of the device: its device records,
// then its placements space by space. None when the account is held light.
std::vector<account::NodeId> records_of(daemon::Daemon& hub, const Key32& device, std::optional<Key32>& account_id) {
    std::vector<account::NodeId> nodes;
    auto c = hub.core();
    // Set even when no nodes come back, so the caller must check both the id and the list before
    // it writes.
    account_id = c->account_id();
    if (!account_id) return nodes;
    const auto* holder = c->account();
    if (!holder || !holder->space || holder->space->light()) return nodes;
    const auto& state = holder->space->state();
    for (const auto& d : account::devices(state))
        if (d.key == device) nodes.push_back(d.node);
    // Placements of the device are looked for in every space the account lists, whether or not
    // this device holds that space.
    for (const auto& s : account::spaces(state))
        for (const auto& p : s.placements)
            if (p.device == device) nodes.push_back(p.node);
    return nodes;
}

}  // namespace device_removal


asio::awaitable<std::expected<void, Failure>> keep_work_of(std::shared_ptr<daemon::Daemon> hub, Key32 device) {
    auto sessions = hub->sessions->own_sessions();
    // The removed device's sessions move to the front, so that its work is fetched before other
    // devices use up time. The partition is stable, so the remaining sessions keep their order.
    std::ranges::stable_partition(
        sessions, [&](const daemon::SessionRef& s) { return device_removal::device_of(*hub, s) == device; });
    for (const auto& session : sessions) {
        // A session that runs out of time is logged and passed over, so one unresponsive device
        // cannot stop the removal.
        auto synced = co_await velkaron_platform::timer::timeout(device_removal::catch_up_limit, net::sync_all(hub, session));
        if (!synced) device_removal::log().warn("syncing with {} took too long", device_removal::hex8(session->peer_key()));
    }
    for (const auto& id : device_removal::held_spaces(*hub)) {
        std::optional<core::WrittenEntry> written;
        {
            // The core is held just for this block; the entry is moved out and pushed after the
            // release.
            auto c = hub->core();
            if (!c->holders.contains(id)) continue;  // forgotten meanwhile
            auto w = c->witness(id, device);
            // Ends the whole run. remove_device then refuses before it has touched the identity,
            // though witnesses already written for earlier spaces stay.
            if (!w) co_return std::unexpected(Failure::of(w.error()));
            written = std::move(*w);
        }
        if (written) hub->push(id, {std::move(written->bytes)});
    }
    std::vector<core::WrittenKeep> kept;
    {
        auto c = hub->core();
        // Done after all spaces are witnessed, in a single hold, with the pushes again left until
        // the core is released.
        kept = c->keep_successions_of(device);
    }
    for (auto& k : kept) hub->push(k.space, {std::move(k.bytes)});
    co_return std::expected<void, Failure>{};
}

// Everything that can refuse without changing the identity comes first: finding the device,
// choosing the signer and keeping the work. Once the removal entry is recorded there is no way
// back, and a later failure, such as one in deleting the account's records, is reported although
// the device is already out of the identity.
asio::awaitable<std::expected<device_removal::Reply, Failure>> remove_device(
    std::shared_ptr<daemon::Daemon> hub, std::optional<velkaron_interface::typed::Reference> who, bool lost,
    std::optional<velkaron_crypto::bip39::SecretText> words) {
    using Out = std::expected<device_removal::Reply, Failure>;
    if (!who) co_return Out(std::unexpect, Failure("missing argument who"));
    auto found = find_device(*hub, ref_of(*who));
    if (!found) co_return Out(std::unexpect, std::move(found.error()));
    const Key32 device = found->key;
    const std::string name = found->name;
    const Key32 own = hub->keys->device.signing.public_key();
    if (device == own)
        co_return Out(std::unexpect,
                      Failure("this is the device you are using; remove it from another of your devices"));

    // Read now, while the identity still lists the device, because mailbox::take_out_removed needs
    // it at the very end, long after the removal.
    std::optional<Key32> link;
    std::uint8_t power = 0;
    std::optional<recovery::Signer> signer;
    {
        auto c = hub->core();
        if (c->identity) {
            const auto state = c->identity->log.state();
            if (const auto* info = state->find_key(device); info && info->link) link = info->link->x25519();
            power = state->power(device);
        }
        // The hub's core lock is held for the whole reading; the signer's
        // own lock is then a plain one of its own.
        std::mutex plain;
        // Only a view into words, which must therefore outlive the choice of the signer.
        std::optional<std::string_view> given;
        if (words) given = words->view();
        // The rule is built from the removed device's power, so that power decides what the signer
        // has to be; it stays 0 when the key is not found.
        auto chosen = recovery::signer(plain, *c, given, recovery::Rule::removing_device(power, name));
        if (!chosen) {
            const auto& refusal = chosen.error();
            // This refusal keeps a kind of its own, so that a client can tell it from a plain
            // failure and ask for the recovery words.
            if (const auto* needs = std::get_if<recovery::NeedsWords>(&refusal))
                co_return Out(std::unexpect, Failure(needs->text, Failure::Kind::NeedsWords));
            co_return Out(std::unexpect, Failure(recovery::message(refusal)));
        }
        signer = std::move(*chosen);
    }
    // Dropped before the first suspension, so the words do not stay in the coroutine's frame
    // during the seconds of syncing that follow.
    words.reset();

    // A lost device is not waited for and its work is not witnessed; the removal below also takes
    // a different form for it.
    if (!lost) {
        auto kept = co_await keep_work_of(hub, device);
        if (!kept) co_return Out(std::unexpect, std::move(kept.error()));
    }

    std::vector<device_removal::Written> entries;
    std::optional<Key32> label;
    {
        auto c = hub->core();
        // Checked again because the core was free during the waiting above.
        if (!c->identity) co_return Out(std::unexpect, Failure("this device has no identity yet"));
        auto& identity = *c->identity;
        // The lock is held to the last use, so the current pair stays put.
        const auto* previous = identity.key_pairs.empty() ? nullptr : &identity.key_pairs.front();
        // A signing key chosen from the recovery side signs both entries; otherwise this device's
        // own key does. This is a reference, possibly into signer, so signer may not be reset
        // before the last use of author.
        const velkaron_crypto::sign::SigningKey& author = std::holds_alternative<velkaron_crypto::sign::SigningKey>(*signer) ? std::get<velkaron_crypto::sign::SigningKey>(*signer)
                                                                               : hub->keys->device.signing;
        auto removal = lost ? identity.log.remove_lost_key(author, device) : identity.log.remove_key(author, device);
        if (!removal)
            co_return Out(std::unexpect, Failure("cannot remove " + name + ": " + removal.error().message() +
                                                 " (only a device with more power can remove it)"));
        // The removal is recorded before the new key pair is made, so the entry that brings the
        // new pair follows the one that takes the device out.
        if (auto recorded = identity.record_own(*removal); !recorded)
            co_return Out(std::unexpect, Failure::of(recorded.error()));
        const auto next = velkaron_crypto::hybrid::HybridKeyPair::generate();
        auto renewed = identity.log.set_encryption_key(author, next, previous);
        if (!renewed) co_return Out(std::unexpect, Failure(renewed.error().message()));
        if (auto recorded = identity.record_own(*renewed); !recorded)
            co_return Out(std::unexpect, Failure::of(recorded.error()));
        // Kept in the order they were written; the telling and push_identity both send them in
        // this order.
        entries.push_back({removal->encode(), removal->id()});
        entries.push_back({renewed->encode(), renewed->id()});
    }
    signer.reset();
    {
        auto c = hub->core();
        if (c->identity) {
            // This device's own key pairs are brought up to date with the renewed log before
            // anything is sent out.
            c->identity->refresh_keys(hub->keys->device);
            label = velkaron_sync::identity_log_label(c->identity->log.id());
        }
    }

    daemon::SessionRef session;
    for (const auto& s : hub->sessions->own_sessions()) {
        if (device_removal::device_of(*hub, s) == device) {
            session = s;
            break;
        }
    }
    if (session && label) {
        // The result has two layers: the outer one is empty when time ran out, the inner one
        // carries a delivery error. Neither stops the removal, which is already recorded.
        auto told = co_await velkaron_platform::timer::timeout(device_removal::telling_limit, device_removal::tell(session, *label, entries));
        if (!told)
            device_removal::log().debug("telling {} of its removal took too long", name);
        else if (!*told)
            device_removal::log().debug("telling {} of its removal: {}", name, told->error().message());
    } else if (!session) {
        // Between sessions (one replacing another, say): it learns of the
        // removal when it next syncs with a device that holds it.
        device_removal::log().debug("{} is in no session with this device and is not told of its removal", name);
    }
    // The hub and the other devices hear of the change only after the removed device has had its
    // turn, a delay that telling_limit bounds.
    hub->identity_changed();
    {
        std::vector<Bytes> objects;
        for (const auto& e : entries) objects.push_back(e.bytes);
        hub->push_identity(std::move(objects));
    }

    // The spaces are listed afresh, since some may have come or gone during the waits.
    for (const auto& id : device_removal::held_spaces(*hub)) {
        std::optional<core::WrittenEntry> rotated;
        {
            auto c = hub->core();
            if (!c->holders.contains(id)) continue;
            auto r = c->rotate_if_due(id);
            // A space that cannot rotate yet is logged and skipped, so it does not keep the others
            // from getting new keys.
            if (!r) {
                device_removal::log().warn("no new keys yet for {}: {}", device_removal::hex8(id), r.error().message());
                continue;
            }
            rotated = std::move(*r);
        }
        if (rotated) hub->push(id, {std::move(rotated->bytes)});
    }

    std::optional<Key32> account_id;
    const auto nodes = device_removal::records_of(*hub, device, account_id);
    if (account_id && !nodes.empty()) {
        std::vector<core::SpaceOp> ops;
        // One deletion per record, all in a single write: a device with one device record and
        // placements in two spaces gives three operations.
        for (const auto& node : nodes) ops.push_back(core::SpaceOp::delete_(node));
        auto written = hub->write_and_push(*account_id, std::move(ops));
        if (!written) co_return Out(std::unexpect, Failure::of(written.error()));
    }
    if (link) mailbox::take_out_removed(*hub, *link);

    device_removal::Reply reply;
    {
        auto c = hub->core();
        // Asked last, so that whatever keep_work_of witnessed is already taken into account.
        reply.dropped = c->unwitnessed_by(device);
    }
    reply.name = name;
    device_removal::log().info("removed {} ({})", name, device_removal::hex8(device));
    co_return Out(std::move(reply));
}

}  // namespace velkarond::control

namespace velkarond::control::typed {

Answer Handler<velkaron_interface::table::RemoveDeviceArgs>::answer(velkaron_interface::table::RemoveDeviceArgs args,
                                                                   const Hub& hub) {
    // Without the lost argument the device counts as not lost, so its work is kept first. A
    // missing who is refused inside remove_device.
    auto removed = co_await remove_device(hub, std::move(args.who), args.lost.value_or(false), std::move(args.words));
    if (!removed) co_return std::unexpected(std::move(removed.error()));
    co_return velkaron_interface::typed::reply_body(velkaron_interface::table::REMOVE_DEVICE.name, *removed);
}

}  // namespace velkarond::control::typed
