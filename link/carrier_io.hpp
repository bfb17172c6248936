#pragma once
// The sending side of one byte stream's writer queue. An empty buffer in the
// queue is the writer's close signal: it arrives after everything queued
// before it, so a close frame queued before Path::close still goes out.
#include <cstdint>
#include <system_error>
#include <vector>

#include "link/path.hpp"
#include "platform/channel.hpp"

namespace velkaron_link::carrier {

struct StreamIo {
    explicit StreamIo(velkaron_platform::channel::Sender<PacketBytes> s) : tx(std::move(s)) {}

    velkaron_platform::channel::Sender<PacketBytes> tx;

    // Wakes the writer; when the queue is full the writer finds `closed` set
    // once it has drained it.
    void poke() { (void)tx.try_send(PacketBytes{}); }

    // Dropped when the queue is full or the writer is gone.
    void try_queue(PacketBytes framed) { (void)tx.try_send(std::move(framed)); }

    // Waits for room; broken pipe once the writer is gone.
    asio::awaitable<std::error_code> queue(PacketBytes framed) {
        auto r = co_await tx.send(std::move(framed));
        if (!r) co_return std::make_error_code(std::errc::broken_pipe);
        co_return std::error_code{};
    }
};

}  // namespace velkaron_link::carrier
