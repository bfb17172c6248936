#pragma once
// The two requests that turn a connection into a stream: watch, which tells
// the client whenever something changes, and call-media, which carries the
// current call's frames both ways. A stream ends its connection.

#include <cstdint>
#include <functional>
#include <span>

#include <asio/awaitable.hpp>

#include "platform/broadcast.hpp"
#include "platform/watch.hpp"
#include "velkarond/control/calls.hpp"
#include "velkarond/control/typed.hpp"
#include "velkarond/transport/transport.hpp"

namespace velkarond::control {

// Wake-ups of a stream's wait, each on a copy of a receiver, so that a
// branch that loses the race takes nothing from the stream's own: false
// once the channel has closed.
template <class T>
asio::awaitable<bool> moves(velkaron_platform::watch::Receiver<T> copy) {
    auto r = co_await copy.changed();
    co_return r.has_value();
}
template <class T>
asio::awaitable<bool> arrives(velkaron_platform::broadcast::Receiver<T> copy) {
    auto r = co_await copy.recv();
    co_return r || r.error().kind != velkaron_platform::broadcast::RecvError::Kind::Closed;
}

asio::awaitable<void> watch(transport::Halves halves, typed::Hub hub,
                            velkaron_interface::table::WatchArgs args);
asio::awaitable<void> call_media(transport::Halves halves, typed::Hub hub);

// One client message of a call-media stream, read field by field and never
// answered; `changed` raises the change counter.
asio::awaitable<void> call_frame(calls::Service& calls, std::span<const std::uint8_t> message,
                                 const std::function<void()>& changed);

}  // namespace velkarond::control
