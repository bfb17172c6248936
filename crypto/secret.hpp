#pragma once
// Fixed-size secret bytes that are overwritten with zeros when dropped.

#include <array>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <vector>

namespace velkaron_crypto {

// Initialises libsodium once per process (picks its fastest code paths); every
// function of ours that calls libsodium calls this first. Cheap after the first call.
void ensure_sodium() noexcept;

}  // namespace velkaron_crypto

namespace velkaron_crypto::secret {

// Overwrites the bytes with zeros in a way the optimiser cannot drop.
void wipe(std::span<std::uint8_t> bytes) noexcept;

// Constant-time equality of two equal-length byte strings (see derive::ct_eq).
bool equal_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept;

// A fixed-size byte array wiped on drop; used for seeds, shared secrets and
// derived keys. Copies are deep and wipe themselves too; a moved-from holder
// is left all zero. Equality is constant-time. Its debug form shows no byte.
template <std::size_t N>
class Secret {
  public:
    static constexpr std::size_t size_bytes = N;

    // All zero bytes.
    Secret() noexcept = default;
    explicit Secret(std::span<const std::uint8_t, N> bytes) noexcept {
        for (std::size_t i = 0; i < N; ++i) bytes_[i] = bytes[i];
    }
    // Takes the bytes of a temporary array and wipes the array.
    explicit Secret(std::array<std::uint8_t, N>&& bytes) noexcept {
        bytes_ = bytes;
        wipe(bytes);
    }
    Secret(const Secret& other) noexcept : bytes_(other.bytes_) {}
    Secret(Secret&& other) noexcept : bytes_(other.bytes_) { wipe(other.bytes_); }
    Secret& operator=(const Secret& other) noexcept {
        if (this != &other) bytes_ = other.bytes_;
        return *this;
    }
    Secret& operator=(Secret&& other) noexcept {
        if (this != &other) {
            bytes_ = other.bytes_;
            wipe(other.bytes_);
        }
        return *this;
    }
    ~Secret() { wipe(bytes_); }

    std::uint8_t* data() noexcept { return bytes_.data(); }
    const std::uint8_t* data() const noexcept { return bytes_.data(); }
    static constexpr std::size_t size() noexcept { return N; }

    std::span<std::uint8_t, N> bytes() noexcept { return std::span<std::uint8_t, N>(bytes_); }
    std::span<const std::uint8_t, N> bytes() const noexcept {
        return std::span<const std::uint8_t, N>(bytes_);
    }
    // Borrowed views, so a holder can be passed where bytes are taken.
    operator std::span<const std::uint8_t, N>() const noexcept { return bytes(); }
    operator std::span<const std::uint8_t>() const noexcept { return bytes(); }

    std::uint8_t& operator[](std::size_t i) noexcept { return bytes_[i]; }
    const std::uint8_t& operator[](std::size_t i) const noexcept { return bytes_[i]; }

    // A sub-range copied into a new holder (e.g. the halves of a 64-byte secret).
    template <std::size_t Offset, std::size_t Count>
    Secret<Count> slice() const noexcept {
        static_assert(Offset + Count <= N);
        return Secret<Count>(bytes().template subspan<Offset, Count>());
    }

    void clear() noexcept { wipe(bytes_); }

    friend bool operator==(const Secret& a, const Secret& b) noexcept {
        return equal_bytes(a.bytes(), b.bytes());
    }

    std::string debug() const { return "Secret(..)"; }
    friend std::ostream& operator<<(std::ostream& out, const Secret&) {
        return out << "Secret(..)";
    }

  private:
    std::array<std::uint8_t, N> bytes_{};
};

// Secret bytes of a length known only at run time (pre-shared handshake
// secrets): wiped on drop and on clear; a moved-from holder is empty.
// Equality is constant-time for equal lengths. Its debug form shows no byte.
class SecretBuffer {
  public:
    SecretBuffer() noexcept = default;
    explicit SecretBuffer(std::span<const std::uint8_t> bytes)
        : bytes_(bytes.begin(), bytes.end()) {}
    SecretBuffer(const SecretBuffer& other) : bytes_(other.bytes_) {}
    SecretBuffer(SecretBuffer&& other) noexcept : bytes_(std::move(other.bytes_)) { other.clear(); }
    SecretBuffer& operator=(const SecretBuffer& other);
    SecretBuffer& operator=(SecretBuffer&& other) noexcept;
    ~SecretBuffer() { clear(); }

    std::span<const std::uint8_t> bytes() const noexcept { return bytes_; }
    operator std::span<const std::uint8_t>() const noexcept { return bytes_; }
    std::size_t size() const noexcept { return bytes_.size(); }
    bool empty() const noexcept { return bytes_.empty(); }
    // Wipes the bytes and leaves the holder empty.
    void clear() noexcept;

    friend bool operator==(const SecretBuffer& a, const SecretBuffer& b) noexcept {
        return equal_bytes(a.bytes_, b.bytes_);
    }

    std::string debug() const { return "SecretBuffer(..)"; }
    friend std::ostream& operator<<(std::ostream& out, const SecretBuffer&) {
        return out << "SecretBuffer(..)";
    }

  private:
    std::vector<std::uint8_t> bytes_;
};

using Secret32 = Secret<32>;
using Secret64 = Secret<64>;
using Secret96 = Secret<96>;

}  // namespace velkaron_crypto::secret
