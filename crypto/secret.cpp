#include "crypto/secret.hpp"

#include <sodium.h>

#include "encoding/error.hpp"

namespace velkaron_crypto {

void ensure_sodium() noexcept {
    static const bool ready = [] {
        if (sodium_init() < 0) velkaron_encoding::error::broken_invariant("libsodium initialised");
        return true;
    }();
    (void)ready;
}

}  // namespace velkaron_crypto

namespace velkaron_crypto::secret {

void wipe(std::span<std::uint8_t> bytes) noexcept {
    if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
}

bool equal_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
    if (a.size() != b.size()) return false;
    std::uint8_t difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        difference |= static_cast<std::uint8_t>(a[i] ^ b[i]);
        // Keeps the compiler from turning the loop into one with an early exit.
        __asm__ __volatile__("" : "+r"(difference));
    }
    __asm__ __volatile__("" : "+r"(difference));
    return difference == 0;
}

SecretBuffer& SecretBuffer::operator=(const SecretBuffer& other) {
    if (this != &other) {
        clear();
        bytes_ = other.bytes_;
    }
    return *this;
}

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& other) noexcept {
    if (this != &other) {
        clear();
        bytes_ = std::move(other.bytes_);
        other.clear();
    }
    return *this;
}

void SecretBuffer::clear() noexcept {
    wipe(bytes_);
    bytes_.clear();
}

}  // namespace velkaron_crypto::secret
