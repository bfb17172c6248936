#pragma once
// Bytes in memory read as a stream would give them, a few at a time, so
// that readers of framed messages can be driven without a session.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>

#include "link/message.hpp"

namespace velkarond::tests {

class MemorySource {
  public:
    explicit MemorySource(std::vector<std::uint8_t> bytes, std::size_t step = 7)
        : bytes_(std::move(bytes)), step_(step) {}

    asio::awaitable<std::expected<std::size_t, velkaron_link::message::IoError>> read(std::span<std::uint8_t> out) {
        const std::size_t n = std::min({out.size(), step_, bytes_.size() - at_});
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), n, out.begin());
        at_ += n;
        co_return n;
    }

  private:
    std::vector<std::uint8_t> bytes_;
    std::size_t step_;
    std::size_t at_ = 0;
};

}  // namespace velkarond::tests
