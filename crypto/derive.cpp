#include "crypto/derive.hpp"

#include <blake3.h>
#include <sodium.h>

#include <array>

#include "encoding/error.hpp"

namespace velkaron_crypto::derive {
namespace {

constexpr std::array<std::string_view, derive_context_count> context_strings = {
    "velkaron 1 seal",       "velkaron 1 root key", "velkaron 1 recovery key",
    "velkaron 1 entry key",  "velkaron 1 epoch id", "velkaron 1 convergence",
    "velkaron 1 reach node", "velkaron 1 mailbox",  "velkaron 1 discovery",
    "velkaron 1 presence",   "velkaron 1 one-time", "velkaron 1 pairing channel",
    "velkaron 1 invite",     "velkaron 1 token",    "velkaron 1 pair",
    "velkaron 1 handshake",  "velkaron 1 rekey",    "velkaron 1 hybrid key",
};

// The hasher's state holds key material in keyed and derive-key modes.
struct WipedHasher {
    blake3_hasher state;
    ~WipedHasher() { sodium_memzero(&state, sizeof state); }
};

void feed(blake3_hasher& hasher, std::span<const Bytes> parts) {
    for (const Bytes part : parts) blake3_hasher_update(&hasher, part.data(), part.size());
}

Digest keyed_parts(Key key, std::span<const Bytes> parts) {
    WipedHasher hasher;
    blake3_hasher_init_keyed(&hasher.state, key.data());
    feed(hasher.state, parts);
    Digest out;
    blake3_hasher_finalize(&hasher.state, out.data(), out.size());
    return out;
}

Digest plain_parts(std::span<const Bytes> parts) {
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    feed(hasher, parts);
    Digest out;
    blake3_hasher_finalize(&hasher, out.data(), out.size());
    return out;
}

}  // namespace

std::optional<DeriveContext> derive_context(std::uint8_t number) noexcept {
    if (number >= derive_context_count) return std::nullopt;
    return static_cast<DeriveContext>(number);
}

std::string_view context_string(DeriveContext context) noexcept {
    const auto n = static_cast<std::uint8_t>(context);
    // Only a cast of an unchecked number can get here with another value.
    if (n >= derive_context_count) {
        velkaron_encoding::error::broken_invariant("derive context number within 0 ..= 17");
    }
    return context_strings[n];
}

Digest hash(Bytes input) noexcept {
    const Bytes parts[] = {input};
    return plain_parts(parts);
}

Digest hash_parts(std::span<const Bytes> parts) noexcept {
    return plain_parts(parts);
}

Digest hash_parts(std::initializer_list<Bytes> parts) noexcept {
    return plain_parts(std::span<const Bytes>(parts.begin(), parts.size()));
}

Hasher::Hasher() noexcept { blake3_hasher_init(&state_); }

void Hasher::update(Bytes input) noexcept {
    blake3_hasher_update(&state_, input.data(), input.size());
}

Digest Hasher::finish() const noexcept {
    Digest out;
    blake3_hasher_finalize(&state_, out.data(), out.size());
    return out;
}

Digest keyed_hash(Key key, Bytes input) noexcept {
    const Bytes parts[] = {input};
    return keyed_parts(key, parts);
}

Digest keyed_hash_parts(Key key, std::span<const Bytes> parts) noexcept {
    return keyed_parts(key, parts);
}

Digest keyed_hash_parts(Key key, std::initializer_list<Bytes> parts) noexcept {
    return keyed_parts(key, std::span<const Bytes>(parts.begin(), parts.size()));
}

void derive_into_parts(DeriveContext context, std::span<const Bytes> parts,
                       std::span<std::uint8_t> out) noexcept {
    const std::string_view context_text = context_string(context);
    WipedHasher hasher;
    blake3_hasher_init_derive_key_raw(&hasher.state, context_text.data(), context_text.size());
    feed(hasher.state, parts);
    if (!out.empty()) blake3_hasher_finalize(&hasher.state, out.data(), out.size());
}

void derive_into_parts(DeriveContext context, std::initializer_list<Bytes> parts,
                       std::span<std::uint8_t> out) noexcept {
    derive_into_parts(context, std::span<const Bytes>(parts.begin(), parts.size()), out);
}

void derive_into(DeriveContext context, Bytes input, std::span<std::uint8_t> out) noexcept {
    const Bytes parts[] = {input};
    derive_into_parts(context, parts, out);
}

secret::Secret32 derive_parts(DeriveContext context, std::span<const Bytes> parts) noexcept {
    secret::Secret32 out;
    derive_into_parts(context, parts, out.bytes());
    return out;
}

secret::Secret32 derive_parts(DeriveContext context, std::initializer_list<Bytes> parts) noexcept {
    return derive_parts(context, std::span<const Bytes>(parts.begin(), parts.size()));
}

secret::Secret32 derive(DeriveContext context, Bytes input) noexcept {
    const Bytes parts[] = {input};
    return derive_parts(context, parts);
}

secret::Secret32 derive_text(std::string_view context, Bytes input) noexcept {
    secret::Secret32 out;
    WipedHasher hasher;
    blake3_hasher_init_derive_key_raw(&hasher.state, context.data(), context.size());
    const Bytes parts[] = {input};
    feed(hasher.state, parts);
    blake3_hasher_finalize(&hasher.state, out.data(), out.bytes().size());
    return out;
}

bool ct_eq(Bytes a, Bytes b) noexcept {
    return secret::equal_bytes(a, b);
}

}  // namespace velkaron_crypto::derive
