#pragma once
// A byte buffer for secret text of a length known only at run time: its
// room is fixed when it is made (it never moves its bytes) and it is
// overwritten with zeros when dropped.

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include "crypto/secret.hpp"

namespace velkarond {

class Wiped {
  public:
    using value_type = std::uint8_t;

    Wiped() = default;
    explicit Wiped(std::size_t room) : bytes_(new std::uint8_t[room]()), room_(room) {}
    Wiped(Wiped&& o) noexcept
        : bytes_(std::move(o.bytes_)), room_(std::exchange(o.room_, 0)), size_(std::exchange(o.size_, 0)) {}
    Wiped& operator=(Wiped&& o) noexcept {
        if (this != &o) {
            wipe();
            bytes_ = std::move(o.bytes_);
            room_ = std::exchange(o.room_, 0);
            size_ = std::exchange(o.size_, 0);
        }
        return *this;
    }
    Wiped(const Wiped&) = delete;
    Wiped& operator=(const Wiped&) = delete;
    ~Wiped() { wipe(); }

    // Appends within the room fixed at the start.
    void push_back(std::uint8_t b) noexcept {
        assert(size_ < room_);
        bytes_[size_++] = b;
    }
    // Takes `n` more bytes written directly into `spare()`.
    void grow(std::size_t n) noexcept {
        assert(size_ + n <= room_);
        size_ += n;
    }
    std::span<std::uint8_t> spare() noexcept { return {bytes_.get() + size_, room_ - size_}; }

    std::size_t size() const noexcept { return size_; }
    std::size_t room() const noexcept { return room_; }
    std::span<const std::uint8_t> bytes() const noexcept { return {bytes_.get(), size_}; }
    std::string_view view() const noexcept {
        return {reinterpret_cast<const char*>(bytes_.get()), size_};
    }

  private:
    void wipe() noexcept {
        if (bytes_) velkaron_crypto::secret::wipe(std::span(bytes_.get(), room_));
    }
    std::unique_ptr<std::uint8_t[]> bytes_;
    std::size_t room_ = 0;
    std::size_t size_ = 0;
};

}  // namespace velkarond
