#include "space/epoch.hpp"

#include <algorithm>
#include <cstring>

#include "crypto/derive.hpp"
#include "crypto/random.hpp"

namespace velkaron_space::epoch {

namespace derive = velkaron_crypto::derive;
namespace secret = velkaron_crypto::secret;

namespace {

constexpr std::string_view WRAP_LABEL = "space key";

template <class Pairs>
std::optional<EpochKey> open_wraps_with(std::span<const Sealed> wraps, const EpochId& epoch,
                                        const Pairs& key_pairs) {
    if (wraps.empty() || key_pairs.empty()) return std::nullopt;
    const WrapContext context = EpochKey::wrap_context(epoch);
    for (const Sealed& wrap : wraps) {
        for (const auto& pair : key_pairs) {
            const HybridKeyPair& key_pair = [&]() -> const HybridKeyPair& {
                if constexpr (std::is_pointer_v<std::decay_t<decltype(pair)>>) {
                    return *pair;
                } else {
                    return pair;
                }
            }();
            auto plain = velkaron_crypto::seal::open(key_pair, wrap, context);
            if (!plain) continue;
            if (plain->size() == KEY_SIZE) {
                Secret32 bytes(std::span<const std::uint8_t, KEY_SIZE>(plain->data(), KEY_SIZE));
                secret::wipe(*plain);
                EpochKey key(std::move(bytes));
                if (key.id() == epoch) return key;
            } else {
                secret::wipe(*plain);
            }
        }
    }
    return std::nullopt;
}

}  // namespace

EpochId epoch_id_of(std::span<const std::uint8_t, KEY_SIZE> key) {
    Secret32 full = derive::derive(derive::DeriveContext::EpochId, key);
    EpochId id;
    std::memcpy(id.data(), full.data(), id.size());
    return id;
}

EpochKey::EpochKey(Secret32 bytes)
    : key_(std::move(bytes)),
      id_(epoch_id_of(key_.bytes())),
      entry_key_(derive::derive(derive::DeriveContext::EntryKey, key_.bytes())) {}

EpochKey EpochKey::generate() {
    return EpochKey(velkaron_crypto::random::random_secret<KEY_SIZE>());
}

EpochKey EpochKey::from_bytes(std::span<const std::uint8_t, KEY_SIZE> bytes) {
    return EpochKey(Secret32(bytes));
}

Secret32 EpochKey::mailbox_key() const {
    return derive::derive(derive::DeriveContext::Mailbox, key_.bytes());
}

WrapContext EpochKey::wrap_context(const EpochId& epoch) {
    WrapContext out;
    std::memcpy(out.data(), WRAP_LABEL.data(), WRAP_LABEL.size());
    std::memcpy(out.data() + WRAP_LABEL.size(), epoch.data(), epoch.size());
    return out;
}

Sealed EpochKey::wrap(const HybridPublicKey& recipient) const {
    return velkaron_crypto::seal::seal(recipient, key_.bytes(), wrap_context(id_));
}

std::optional<EpochKey> EpochKey::open_wraps(std::span<const Sealed> wraps, const EpochId& epoch,
                                             std::span<const HybridKeyPair> key_pairs) {
    return open_wraps_with(wraps, epoch, key_pairs);
}

std::optional<EpochKey> EpochKey::open_wraps(std::span<const Sealed> wraps, const EpochId& epoch,
                                             std::span<const HybridKeyPair* const> key_pairs) {
    return open_wraps_with(wraps, epoch, key_pairs);
}

std::string EpochKey::debug() const {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out = "EpochKey([";
    for (std::size_t i = 0; i < 4; ++i) {
        if (i) out += ", ";
        out += HEX[id_[i] >> 4];
        out += HEX[id_[i] & 0xf];
    }
    return out + "]..)";
}

void Keyring::add(EpochKey key) {
    const EpochId id = key.id();
    auto it = keys_.find(id);
    if (it != keys_.end()) {
        it->second = std::move(key);
    } else {
        keys_.emplace(id, std::move(key));
    }
}

const EpochKey* Keyring::get(const EpochId& epoch) const noexcept {
    auto it = keys_.find(epoch);
    return it == keys_.end() ? nullptr : &it->second;
}

std::string Keyring::debug() const {
    std::string out = "Keyring([";
    bool first = true;
    for (const auto& [id, key] : keys_) {
        if (!first) out += ", ";
        first = false;
        out += key.debug();
    }
    return out + "])";
}

}  // namespace velkaron_space::epoch
