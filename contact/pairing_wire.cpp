// Framing on byte channels and the typer's wire.
#include <algorithm>

#include "contact/pairing_run.hpp"
#include "platform/timer.hpp"

namespace velkaron_contact::pairing {

namespace udp = velkaron_platform::udp;
namespace timer = velkaron_platform::timer;

// Each message is framed as a two-byte length, low byte first, followed by its bytes: 300 bytes
// start with 0x2C 0x01. All frames are gathered in one buffer, written together and then flushed.
asio::awaitable<std::error_code> write_messages(ble::Channel& channel,
                                                std::span<const std::vector<std::uint8_t>> messages) {
    std::vector<std::uint8_t> framed;
    for (const auto& m : messages) {
        framed.push_back(static_cast<std::uint8_t>(m.size()));
        framed.push_back(static_cast<std::uint8_t>(m.size() >> 8));
        framed.insert(framed.end(), m.begin(), m.end());
    }
    if (auto ec = co_await channel.write_all(framed)) co_return ec;
    co_return co_await channel.flush();
}

namespace {

// Loops because read_some may return fewer bytes than asked. A count of zero is turned into eof,
// as otherwise the loop would never end. An empty span succeeds without touching the channel.
asio::awaitable<std::error_code> read_exact(ble::Channel& channel, std::span<std::uint8_t> into) {
    while (!into.empty()) {
        auto n = co_await channel.read_some(into);
        if (!n) co_return n.error();
        if (*n == 0) co_return std::error_code(asio::error::eof);
        into = into.subspan(*n);
    }
    co_return std::error_code{};
}

}  // namespace

asio::awaitable<std::expected<std::vector<std::uint8_t>, std::error_code>> read_message(
    ble::Channel& channel) {
    std::array<std::uint8_t, 2> len{};
    if (auto ec = co_await read_exact(channel, len)) co_return std::unexpected(ec);
    const std::size_t n = len[0] | (std::size_t{len[1]} << 8);
    // The length is checked before the buffer is allocated. 0x01 0x10 reads as 1 + 4096 = 4097. On
    // this error the body stays unread, so the channel is no longer at a frame boundary.
    if (n > max_message) co_return std::unexpected(std::make_error_code(std::errc::bad_message));
    std::vector<std::uint8_t> out(n);
    if (auto ec = co_await read_exact(channel, out)) co_return std::unexpected(ec);
    co_return out;
}

Wire Wire::udp(std::shared_ptr<udp::Socket> socket, asio::ip::udp::endpoint shower) {
    Wire w;
    w.socket_ = std::move(socket);
    w.shower_ = shower;
    w.batch_ = std::make_shared<udp::RecvBatch>(8, max_message);
    return w;
}

// A set channel_ is what makes send and recv take the framed path; socket_ and batch_ stay empty.
Wire Wire::channel(ble::ChannelPtr channel) {
    Wire w;
    w.channel_ = std::move(channel);
    return w;
}

asio::awaitable<std::error_code> Wire::send(std::span<const std::vector<std::uint8_t>> messages) {
    if (channel_) co_return co_await write_messages(*channel_, messages);
    // Each message travels as its own datagram without a length prefix. After an error the earlier
    // ones may already be out.
    for (const auto& m : messages) {
        if (auto ec = co_await socket_->send_to(m, shower_)) co_return ec;
    }
    co_return std::error_code{};
}

asio::awaitable<std::expected<std::optional<std::vector<std::uint8_t>>, std::error_code>> Wire::recv(
    Clock::time_point deadline) {
    using Result = std::expected<std::optional<std::vector<std::uint8_t>>, std::error_code>;
    // Computed afresh for each wait and held at zero once the deadline has passed, so dropped
    // datagrams do not lengthen the total.
    const auto left = [&] { return std::max(deadline - Clock::now(), Clock::duration::zero()); };
    if (channel_) {
        // A timeout in the middle of a frame loses the bytes read so far, so a caller should not
        // read on after it. run_turn ends there, since its channel wait lasts until the final
        // deadline.
        auto r = co_await timer::timeout(left(), read_message(*channel_));
        if (!r) co_return Result(std::nullopt);
        if (!*r) co_return std::unexpected(r->error());
        co_return Result(std::move(**r));
    }
    for (;;) {
        // One batch can hold several messages: of three, one is returned now and two by later
        // calls, even in a later turn, where accept sorts them by type.
        if (!queued_.empty()) {
            auto m = std::move(queued_.front());
            queued_.pop_front();
            co_return Result(std::move(m));
        }
        auto r = co_await timer::timeout(left(), socket_->receive_batch(*batch_));
        if (!r) co_return Result(std::nullopt);
        if (!*r) co_return std::unexpected(r->error());
        for (std::size_t i = 0; i < **r; ++i) {
            // Only the shower speaks on this wire.
            if (batch_->truncated(i) || batch_->source(i) != shower_) continue;
            // Copied out because the next receive reuses the batch.
            const auto d = batch_->data(i);
            queued_.emplace_back(d.begin(), d.end());
        }
    }
}

}  // namespace velkaron_contact::pairing
