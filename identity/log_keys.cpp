#include <algorithm>
#include <set>

#include "identity/guardians.hpp"
#include "identity/log.hpp"

namespace velkaron_identity::log {

namespace {

using entry::OpBody;

Sealed seal_secret(const HybridPublicKey& to, const HybridKeyPair& pair,
                   const std::vector<std::uint8_t>& ad) {
    const auto secret = pair.secret_bytes();
    return velkaron_crypto::seal::seal(to, secret.bytes(), ad);
}

}  // namespace

Result<std::shared_ptr<const IdentityState>> IdentityLog::require(const Key& key,
                                                                  Power power) const {
    auto s = state();
    const KeyInfo* info = s->find_key(key);
    if (info == nullptr) return std::unexpected(Error::not_authorized("the key is not in effect"));
    if (info->power < static_cast<std::uint8_t>(power))
        return std::unexpected(Error::not_authorized("the key's power is too low"));
    return s;
}

Result<void> IdentityLog::check_removal(const Key& author, const Key& key) const {
    auto s = state();
    const KeyInfo* target = s->find_key(key);
    if (target == nullptr)
        return std::unexpected(Error::not_authorized("the key is not in effect"));
    const KeyInfo* by = s->find_key(author);
    if (by == nullptr) return std::unexpected(Error::not_authorized("the author is not in effect"));
    if (by->power < static_cast<std::uint8_t>(Power::Admin) || by->power <= target->power)
        return std::unexpected(Error::not_authorized("removals go strictly down in power"));
    return {};
}

Result<IdentityEntry> IdentityLog::add_key(const SigningKey& author, const KeyRequest& request,
                                           const HybridKeyPair* identity_key) {
    if (request.power == Power::Root)
        return std::unexpected(Error::not_authorized("roots are added only by replacement"));
    const Power needed = request.power == Power::Device ? Power::Admin : request.power;
    if (auto s = require(author.public_key(), needed); !s)
        return std::unexpected(std::move(s.error()));
    if (!entry::check_add_key_proof(id_, request.key, static_cast<std::uint64_t>(request.power),
                                    &request.hybrid, request.proof))
        return std::unexpected(Error::malformed("bad proof of possession"));
    std::vector<IdentityOp> ops;
    ops.push_back(IdentityOp::add_key(request.key, request.power, request.hybrid, request.proof,
                                      std::nullopt));
    if (identity_key != nullptr)
        ops.push_back(
            IdentityOp::wrap({make_wrap(*identity_key, request.key, request.hybrid, id_)}));
    return append(author, std::move(ops));
}

Result<IdentityEntry> IdentityLog::remove_key(const SigningKey& author, const Key& key) {
    if (auto ok = check_removal(author.public_key(), key); !ok)
        return std::unexpected(std::move(ok.error()));
    std::vector<IdentityOp> ops;
    ops.push_back(IdentityOp::remove_key(key));
    return append(author, std::move(ops));
}

Result<IdentityEntry> IdentityLog::remove_lost_key(const SigningKey& author, const Key& lost) {
    if (auto ok = check_removal(author.public_key(), lost); !ok)
        return std::unexpected(std::move(ok.error()));
    const auto order = dag_.sequence();
    IdSet taken;
    auto all_taken = [&](const Id& id) {
        return std::ranges::all_of(dag_.children(id),
                                   [&](const Id& c) { return taken.contains(c); });
    };
    // Walking backwards meets children before their parents.
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        const IdentityEntry* e = dag_.get(*it);
        if (e == nullptr) dag::dag_broken("the placement order names an entry not held");
        if (e->signer() == lost && all_taken(*it)) taken.insert(*it);
    }
    std::vector<Id> parents;
    for (const Id& id : order)
        if (!taken.contains(id) && all_taken(id)) parents.push_back(id);
    auto signed_entry =
        EntryBuilder::make(id_, parents).op(IdentityOp::remove_key(lost)).sign(author);
    if (!signed_entry) return signed_entry;
    if (auto r = insert(*signed_entry); !r) return std::unexpected(std::move(r.error()));
    return signed_entry;
}

Result<IdentityEntry> IdentityLog::set_encryption_key(const SigningKey& author,
                                                      const HybridKeyPair& next,
                                                      const HybridKeyPair* previous) {
    auto required = require(author.public_key(), Power::Admin);
    if (!required) return std::unexpected(std::move(required.error()));
    const IdentityState& s = **required;
    std::vector<Wrap> wraps;
    for (const auto& [key, info] : s.keys)
        if (info.link) wraps.push_back(make_wrap(next, key, *info.link, id_));
    const auto recovery_ad = guardians::context("recovery wrap", id_);
    std::vector<Sealed> recovery_wraps;
    for (const auto& [key, info] : s.roots)
        if (info.recovery) recovery_wraps.push_back(seal_secret(*info.recovery, next, recovery_ad));
    for (const Id& policy_id : s.current_policy) {
        auto p = guardians::policy(*this, policy_id);
        if (p && p->recovery_key)
            recovery_wraps.push_back(seal_secret(*p->recovery_key, next, recovery_ad));
    }
    std::vector<Sealed> chain;
    if (s.encryption_key) {
        if (previous == nullptr) return std::unexpected(Error::no_encryption_key());
        if (!(previous->public_key() == s.encryption_key->key))
            return std::unexpected(Error::wrong_key());
        chain.push_back(
            seal_secret(next.public_key(), *previous, guardians::context("key chain", id_)));
    }
    std::vector<IdentityOp> ops;
    ops.push_back(IdentityOp::set_encryption_key(next, std::move(wraps), std::move(recovery_wraps),
                                                 std::move(chain)));
    return append(author, std::move(ops));
}

Result<HybridKeyPair> IdentityLog::open_encryption_key(const DeviceKeys& device) const {
    auto s = state();
    if (!s->encryption_key) return std::unexpected(Error::no_encryption_key());
    const HybridPublicKey& current = s->encryption_key->key;
    const Bytes32 fp = current.fingerprint();
    const Key& me = device.signing.public_key();
    for (const IdentityEntry& e : entries()) {
        if (!s->is_valid(e.id())) continue;
        const auto ad = guardians::context("identity key", context_of(e));
        for (const IdentityOp& op : e.ops()) {
            const std::vector<Wrap>* wraps = nullptr;
            if (const auto* k = op.get_if<OpBody::SetEncryptionKey>()) wraps = &k->wraps;
            if (const auto* w = op.get_if<OpBody::WrapKeys>()) wraps = &w->wraps;
            if (wraps == nullptr) continue;
            for (const Wrap& wrap : *wraps) {
                if (wrap.recipient != me || wrap.fingerprint != fp) continue;
                auto opened = open_key(device.hybrid, wrap.sealed, ad);
                if (!opened) continue;
                if (opened->public_key() == current) return opened;
                return std::unexpected(Error::wrong_key());
            }
        }
    }
    return std::unexpected(Error::no_encryption_key());
}

Result<HybridKeyPair> IdentityLog::open_with_phrase(const RecoveryPhrase& phrase) const {
    auto s = state();
    if (!s->encryption_key) return std::unexpected(Error::no_encryption_key());
    const HybridKeyPair recovery = phrase.recovery_key_pair();
    const IdentityEntry* e = get(s->encryption_key->entry);
    if (e == nullptr) return std::unexpected(Error::no_encryption_key());
    const auto ad = guardians::context("recovery wrap", context_of(*e));
    for (const IdentityOp& op : e->ops()) {
        const auto* k = op.get_if<OpBody::SetEncryptionKey>();
        if (k == nullptr) continue;
        for (const Sealed& box : k->recovery_wraps) {
            auto opened = open_key(recovery, box, ad);
            if (opened && opened->public_key() == s->encryption_key->key) return opened;
        }
    }
    return std::unexpected(Error::no_encryption_key());
}

std::vector<HybridKeyPair> IdentityLog::key_chain(HybridKeyPair current) const {
    auto s = state();
    std::set<Bytes32> seen{current.public_key().fingerprint()};
    std::vector<HybridKeyPair> keys;
    keys.push_back(std::move(current));
    for (std::size_t h = 0; h < keys.size(); ++h) {
        const Bytes32 fp = keys[h].public_key().fingerprint();
        std::vector<HybridKeyPair> found;
        for (const IdentityEntry& e : entries()) {
            // Only entries the rules accept may hand out earlier keys.
            if (!s->is_valid(e.id())) continue;
            for (const IdentityOp& op : e.ops()) {
                const auto* k = op.get_if<OpBody::SetEncryptionKey>();
                if (k == nullptr || k->key.fingerprint() != fp) continue;
                const auto ad = guardians::context("key chain", context_of(e));
                for (const Sealed& box : k->key_chain) {
                    auto opened = open_key(keys[h], box, ad);
                    if (!opened) continue;
                    if (!seen.insert(opened->public_key().fingerprint()).second) continue;
                    found.push_back(std::move(*opened));
                }
            }
        }
        for (HybridKeyPair& k : found) keys.push_back(std::move(k));
    }
    return keys;
}

}  // namespace velkaron_identity::log
