/*
 * Builds and reads Bluetooth adverts whose tags only a holder of the right key can recognise,
 * derives keys for them, and adapts channels to the byte streams used above them. A tag is a
 * random nonce and a MAC over it, so the reader finds a key by recomputing the MAC for each tag.
 * Keys::advert picks the keys, fills the free slots with random tags and shuffles them all.
 */
#include "contact/ble.hpp"

#include <algorithm>

#include "crypto/derive.hpp"
#include "crypto/random.hpp"
#include "encoding/varint.hpp"

namespace velkaron_contact::ble {

namespace derive = velkaron_crypto::derive;

namespace {

std::uint64_t random_u64() {
    const auto b = velkaron_crypto::random::random_bytes<8>();
    std::uint64_t r = 0;
    for (std::size_t i = 0; i < 8; ++i) r |= std::uint64_t{b[i]} << (8 * i);
    return r;
}

// Keeps the first 8 bytes of the keyed hash; make and matches must shorten it alike.
std::array<std::uint8_t, 8> mac_of(KeyView key, const std::array<std::uint8_t, 8>& nonce) {
    const auto full = derive::keyed_hash(key, nonce);
    std::array<std::uint8_t, 8> out{};
    std::copy_n(full.begin(), 8, out.begin());
    return out;
}

}  // namespace

Tag Tag::make(KeyView key, const std::array<std::uint8_t, 8>& nonce) {
    return Tag{nonce, mac_of(key, nonce)};
}

// Both halves are random, so without the keys it looks like any real tag.
Tag Tag::filler() {
    return Tag{velkaron_crypto::random::random_bytes<8>(),
               velkaron_crypto::random::random_bytes<8>()};
}

bool Tag::matches(KeyView key) const {
    return derive::ct_eq(mac_of(key, nonce), mac);
}

std::vector<std::uint8_t> Advert::encode() const {
    std::vector<std::uint8_t> out;
    out.reserve(2 + 16 * tags.size());
    out.push_back(static_cast<std::uint8_t>(channel));
    out.push_back(static_cast<std::uint8_t>(channel >> 8));
    for (const auto& t : tags) {
        out.insert(out.end(), t.nonce.begin(), t.nonce.end());
        out.insert(out.end(), t.mac.begin(), t.mac.end());
    }
    return out;
}

std::optional<Advert> Advert::decode(std::span<const std::uint8_t> bytes) {
    // Only the exact length is accepted, and the slices below rely on it. No tag is checked here;
    // that takes a key and is left to has.
    if (bytes.size() != advert_size) return std::nullopt;
    Advert a;
    a.channel = static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
    for (std::size_t i = 0; i < slot_count; ++i) {
        Tag t;
        // Slot 1 covers bytes 18 to 33: the nonce is 18 to 25 and the MAC 26 to 33.
        const auto slot = bytes.subspan(2 + 16 * i, 16);
        std::copy_n(slot.begin(), 8, t.nonce.begin());
        std::copy_n(slot.begin() + 8, 8, t.mac.begin());
        a.tags.push_back(t);
    }
    return a;
}

bool Advert::has(KeyView key) const {
    return std::ranges::any_of(tags, [&](const Tag& t) { return t.matches(key); });
}

Advert Keys::advert(const Keys& keys, std::uint16_t channel) {
    std::vector<const Secret32*> first, shared;
    // Pointers into keys.keys are collected, so the loop must bind by reference and not to copies.
    for (const auto& [type, key] : keys.keys) {
        (type == TagType::Pairing ? shared : first).push_back(&key);
    }
    // Pairing keys come last and in random order, so when slots run short, chance decides which of
    // them are left out. For four keys, i runs 3, 2, 1.
    for (std::size_t i = shared.size(); i-- > 1;) {
        std::swap(shared[i], shared[random_u64() % (i + 1)]);
    }
    first.insert(first.end(), shared.begin(), shared.end());
    Advert a;
    a.channel = channel;
    for (std::size_t i = 0; i < first.size() && i < slot_count; ++i) {
        a.tags.push_back(Tag::make(first[i]->bytes(), velkaron_crypto::random::random_bytes<8>()));
    }
    while (a.tags.size() < slot_count) a.tags.push_back(Tag::filler());
    // Shuffled again so that a tag's position does not tell its type or whether it is filler. The
    // filler above guarantees the slot_count tags indexed here.
    for (std::size_t n = slot_count; n >= 2; --n) {
        std::swap(a.tags[n - 1], a.tags[random_u64() % n]);
    }
    return a;
}

Secret32 pairing_key(std::uint16_t channel) {
    const auto v = velkaron_encoding::varint::varint(channel);
    return derive::derive(derive::DeriveContext::PairingChannel, v);
}

Secret32 one_time_key(std::span<const std::uint8_t> invitation_secret) {
    return derive::derive(derive::DeriveContext::OneTime, invitation_secret);
}

std::string NotAvailable::message() const {
    if (text) return *text;
    return "this device's Bluetooth cannot send the long (extended) advertisements Velkaron "
           "needs to find people nearby; Wi-Fi and the internet still work";
}

asio::awaitable<std::error_code> Channel::write_vectored(
    std::span<const std::span<const std::uint8_t>> pieces) {
    // Joined so that the pieces go out in a single write_all; the buffer lives in the coroutine
    // until that write ends.
    std::vector<std::uint8_t> all;
    for (const auto& p : pieces) all.insert(all.end(), p.begin(), p.end());
    co_return co_await write_all(all);
}

velkaron_link::carrier::ByteChannel byte_channel(ChannelPtr channel) {
    return {channel, channel};
}

asio::awaitable<std::expected<std::size_t, std::error_code>> Prefixed::read_some(
    std::span<std::uint8_t> into) {
    if (at_ < replay_.size()) {
        // Replayed bytes are never mixed with new ones in a single read. With 10 to replay and
        // room for 4, reads give 4, 4 and 2, and only the next one asks inner_.
        const std::size_t n = std::min(into.size(), replay_.size() - at_);
        std::copy_n(replay_.begin() + static_cast<std::ptrdiff_t>(at_), n, into.begin());
        at_ += n;
        co_return n;
    }
    co_return co_await inner_->read_some(into);
}

}  // namespace velkaron_contact::ble
