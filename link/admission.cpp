// Handshake handling at the endpoint: who is answered, how a peer was let
// in, the replay guard of initiation counters, and the pre-shared secrets.
#include <chrono>

#include "crypto/random.hpp"
#include "link/endpoint.hpp"
#include "link/packet.hpp"
#include "link/session.hpp"

namespace velkaron_link::endpoint {

namespace {

std::uint64_t unix_millis() {
    const auto d = std::chrono::system_clock::now().time_since_epoch();
    if (d.count() < 0) return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::uint32_t random_u32() {
    std::uint8_t b[4];
    velkaron_crypto::random::fill_random(b);
    return packet::read_u32(b, 0);
}

}  // namespace

SecretEntry::SecretEntry(ByteView s) : secret(s) {}

std::uint32_t EndpointInner::fresh_index_locked() {
    for (;;) {
        const std::uint32_t i = random_u32();
        if (i == 0 || state.sessions.contains(i) || state.pending.contains(i)) continue;
        return i;
    }
}

std::expected<std::pair<std::uint32_t, Bytes>, LinkError> EndpointInner::new_initiation(
    const std::shared_ptr<Attempt>& attempt) {
    const Target& t = attempt->target;
    auto g = lock(state_mutex);
    const std::uint32_t index = fresh_index_locked();
    const std::uint64_t counter = std::max(unix_millis(), state.last_counter + 1);
    state.last_counter = counter;
    const auto ephemeral = velkaron_crypto::random::random_secret<32>();
    const std::uint32_t hint = random_u32() & 0xffffff;
    std::optional<ByteView> secret;
    if (t.secret) secret = t.secret->bytes();
    auto pending =
        handshake::initiate(static_keys, t.peer_static, t.peer_kem ? &t.peer_kem->kem() : nullptr,
                            secret, counter, index, ephemeral, hint);
    if (!pending) return std::unexpected(LinkError::of(LinkError::Kind::Rejected));
    Bytes packet(pending->packet.begin(), pending->packet.end());
    state.pending.emplace(index, PendingEntry{std::move(*pending), attempt});
    return std::pair{index, std::move(packet)};
}

void EndpointInner::remove_pending(const std::vector<std::uint32_t>& indices) {
    std::vector<PendingEntry> gone;  // their ephemeral secrets wipe outside the lock
    auto g = lock(state_mutex);
    for (auto i : indices) {
        auto it = state.pending.find(i);
        if (it == state.pending.end()) continue;
        gone.push_back(std::move(it->second));
        state.pending.erase(it);
    }
    g.unlock();
}

void EndpointInner::on_initiation(ByteView p, const Path& path) {
    if (p.size() != packet::initiation_size) return;
    if (!packet::check_mac1(p, packet::initiation_mac1, mac1_key)) return;
    if (!packet::mac2_is_zero(p, packet::initiation_mac1)) return;
    const Instant now = std::chrono::steady_clock::now();

    std::vector<std::pair<std::uint64_t, std::shared_ptr<const SecretEntry>>> snapshot;
    {
        auto g = lock(state_mutex);
        // A full table of unconfirmed sessions refuses before any public-key work.
        if (state.unconfirmed.size() >= config.limits.unconfirmed_total) return;
        snapshot.reserve(state.secrets.size());
        for (auto& [id, e] : state.secrets) snapshot.emplace_back(id, e);
    }
    std::vector<ByteView> secrets;
    secrets.reserve(snapshot.size());
    for (auto& [id, e] : snapshot) secrets.push_back(e->secret.bytes());

    const bool restore = allow_restore.load(std::memory_order_relaxed);
    const auto& dir = config.directory;
    auto received = handshake::receive_initiation(
        static_keys, p, secrets, restore,
        [&](const Key32& k) { return restore || (dir && dir->link_key(k).has_value()); });
    if (!received) return;
    const Key32 peer = received->peer_static;
    const std::uint64_t counter = received->counter;
    const std::uint32_t peer_index = received->sender_index;
    std::optional<velkaron_crypto::hybrid::HybridPublicKey> dir_key;
    if (dir) dir_key = dir->link_key(peer);

    Admission admission;
    std::optional<velkaron_crypto::hybrid::HybridPublicKey> link_key;
    if (received->secret) {
        const auto& [id, entry] = snapshot[*received->secret];
        if (entry->peer && entry->peer->x25519() != peer) return;
        admission.kind = Admission::Kind::Secret;
        admission.expect_identity = entry->expect_identity;
        admission.expect_device = entry->expect_device;
        admission.need_directory = entry->need_directory;
        admission.secret = id;
        link_key = entry->peer ? entry->peer : std::move(dir_key);
    } else {
        admission.kind =
            received->kem_used && dir_key ? Admission::Kind::Known : Admission::Kind::Open;
        link_key = std::move(dir_key);
    }

    const auto ephemeral = velkaron_crypto::random::random_secret<32>();
    std::shared_ptr<session::SessionInner> s;
    std::array<std::uint8_t, packet::response_size> response{};
    {
        auto g = lock(state_mutex);
        if (auto it = state.confirmed.find(peer);
            it != state.confirmed.end() && it->second >= counter)
            return;
        // Replayed copies of an initiation already answered make no new session.
        auto rit = state.received.find(peer);
        if (rit != state.received.end() && rit->second >= counter) return;
        if (state.unconfirmed.size() >= config.limits.unconfirmed_total) return;
        auto& per_key = state.unconfirmed_per_key[peer];
        if (per_key >= config.limits.unconfirmed_per_key) return;

        const std::uint32_t index = fresh_index_locked();
        auto resp = handshake::respond(std::move(*received), link_key ? &link_key->kem() : nullptr,
                                       index, ephemeral);
        if (!resp) {
            if (per_key == 0) state.unconfirmed_per_key.erase(peer);
            return;
        }
        response = resp->packet;

        conn::ConnInit init;
        init.role = conn::Role::Responder;
        init.keys = std::move(resp->keys);
        init.local_index = index;
        init.peer_index = peer_index;
        init.counter = counter;
        init.admission = admission;
        init.peer_static = peer;
        init.peer_link_key = link_key;
        {
            std::shared_lock ig(identity_mutex);
            init.identity = identity;
        }
        init.directory = config.directory;
        init.settings = config.settings();
        init.path = path;
        s = session::SessionInner::create(std::move(init), now, true, peer, index, self_ref);
        state.sessions[index] = s;

        if (rit == state.received.end()) {
            if (state.received.size() >= config.limits.remembered_counters)
                state.received.erase(state.received.begin());
            state.received.emplace(peer, counter);
        } else {
            rit->second = counter;
        }
        ++per_key;
        state.unconfirmed.emplace(index, peer);
    }
    path.note_handshake();
    spawn_drive(s);
    path.try_send(response);
}

void EndpointInner::on_response(ByteView p, const Path& path) {
    if (p.size() != packet::response_size) return;
    if (!packet::check_mac1(p, packet::response_mac1, mac1_key)) return;
    if (!packet::mac2_is_zero(p, packet::response_mac1)) return;
    const std::uint32_t index = packet::read_u32(p, 8);

    std::optional<PendingEntry> entry;
    {
        auto g = lock(state_mutex);
        auto it = state.pending.find(index);
        if (it == state.pending.end()) return;
        {
            std::lock_guard ag(it->second.attempt->mutex);
            if (!it->second.attempt->done) return;
        }
        entry.emplace(std::move(it->second));
        state.pending.erase(it);
    }
    auto attempt = entry->attempt;
    const std::uint64_t counter = packet::read_u64(entry->initiation.packet, 8);
    auto finished = handshake::finish_initiation(std::move(entry->initiation), static_keys, p);
    entry.reset();
    if (!finished) return;
    const Instant now = std::chrono::steady_clock::now();

    const Target& t = attempt->target;
    Admission admission;
    if (t.secret) {
        admission.kind = Admission::Kind::Secret;
        admission.expect_identity = t.expect_identity;
        admission.expect_device = t.expect_device;
        admission.need_directory = t.need_directory;
    } else {
        admission.kind = t.restore ? Admission::Kind::Open : Admission::Kind::Known;
    }
    std::optional<velkaron_crypto::hybrid::HybridPublicKey> link_key = t.peer_kem;
    if (!link_key && config.directory) link_key = config.directory->link_key(t.peer_static);

    conn::ConnInit init;
    init.role = conn::Role::Initiator;
    init.keys = std::move(finished->keys);
    init.local_index = index;
    init.peer_index = finished->responder_index;
    init.counter = counter;
    init.admission = admission;
    init.peer_static = t.peer_static;
    init.peer_link_key = link_key;
    if (!t.anonymous) {
        std::shared_lock ig(identity_mutex);
        init.identity = identity;
    }
    init.directory = config.directory;
    init.settings = config.settings();
    init.path = path.same(attempt->path) ? attempt->path : path;
    auto s =
        session::SessionInner::create(std::move(init), now, false, t.peer_static, index, self_ref);
    {
        auto g = lock(state_mutex);
        state.sessions[index] = s;
    }
    path.note_handshake();
    spawn_drive(s);

    std::optional<velkaron_platform::channel::Sender<std::shared_ptr<session::SessionInner>>> done;
    {
        std::lock_guard ag(attempt->mutex);
        done.swap(attempt->done);
    }
    if (done) (void)done->try_send(s);
}

void EndpointInner::spawn_drive(const std::shared_ptr<session::SessionInner>& s) {
    runtime.spawn([s]() { return session::drive(s); });
}

// The confirmed event of a session.
void EndpointInner::on_confirmed(const std::shared_ptr<session::SessionInner>& s,
                                 std::uint64_t counter) {
    Admission admission;
    {
        auto g = s->lock();
        admission = g->admission();
    }
    std::shared_ptr<const SecretEntry> spent;
    auto g = lock(state_mutex);
    auto& c = state.confirmed[s->peer_key()];
    c = std::max(c, counter);
    forget_unconfirmed_locked(s->index());
    if (admission.kind == Admission::Kind::Secret && admission.secret != 0) {
        auto it = state.secrets.find(admission.secret);
        if (it != state.secrets.end() && it->second->uses) {
            const std::uint32_t before = *it->second->uses;
            if (before <= 1) {
                spent = std::move(it->second);
                state.secrets.erase(it);
            } else {
                auto copy = std::make_shared<SecretEntry>(*it->second);
                copy->uses = before - 1;
                it->second = std::move(copy);
            }
        }
    }
}

void EndpointInner::forget_unconfirmed_locked(std::uint32_t index) {
    auto it = state.unconfirmed.find(index);
    if (it == state.unconfirmed.end()) return;
    auto k = state.unconfirmed_per_key.find(it->second);
    if (k != state.unconfirmed_per_key.end() && --k->second == 0)
        state.unconfirmed_per_key.erase(k);
    state.unconfirmed.erase(it);
}

// ---- the public operations on secrets and counters ----

std::uint64_t Endpoint::add_secret(SecretEntry entry) const {
    auto g = lock(inner_->state_mutex);
    const std::uint64_t id = inner_->state.next_secret++;
    inner_->state.secrets.emplace(id, std::make_shared<const SecretEntry>(std::move(entry)));
    return id;
}

void Endpoint::remove_secret(std::uint64_t id) const {
    std::shared_ptr<const SecretEntry> gone;
    auto g = lock(inner_->state_mutex);
    auto it = inner_->state.secrets.find(id);
    if (it == inner_->state.secrets.end()) return;
    gone = std::move(it->second);
    inner_->state.secrets.erase(it);
}

std::uint64_t Endpoint::last_counter() const {
    auto g = lock(inner_->state_mutex);
    return inner_->state.last_counter;
}

void Endpoint::set_last_counter(std::uint64_t value) const {
    auto g = lock(inner_->state_mutex);
    inner_->state.last_counter = std::max(inner_->state.last_counter, value);
}

std::optional<std::uint64_t> Endpoint::confirmed_counter(const Key32& peer) const {
    auto g = lock(inner_->state_mutex);
    auto it = inner_->state.confirmed.find(peer);
    if (it == inner_->state.confirmed.end()) return std::nullopt;
    return it->second;
}

void Endpoint::set_confirmed_counter(const Key32& peer, std::uint64_t value) const {
    auto g = lock(inner_->state_mutex);
    auto& c = inner_->state.confirmed[peer];
    c = std::max(c, value);
}

void Endpoint::set_allow_restore(bool on) const {
    inner_->allow_restore.store(on, std::memory_order_relaxed);
}

}  // namespace velkaron_link::endpoint
