#pragma once
// The two requests that turn a connection into a stream: watch, which tells
// the client whenever something changes, and call-media, which carries the
// current call's frames both ways. A stream ends its connection.

#include <cstdint>
#include <functional>
#include <span>

#include <asio/awaitable.hpp>

#include "velkarond/control/calls.hpp"
#include "velkarond/control/typed.hpp"
#include "velkarond/transport/transport.hpp"

namespace velkarond::control {

asio::awaitable<void> watch(transport::Halves halves, typed::Hub hub,
                            velkaron_interface::table::WatchArgs args);
asio::awaitable<void> call_media(transport::Halves halves, typed::Hub hub);

// One client message of a call-media stream, read field by field and never
// answered; `changed` raises the change counter.
asio::awaitable<void> call_frame(calls::Service& calls, std::span<const std::uint8_t> message,
                                 const std::function<void()>& changed);

}  // namespace velkarond::control
