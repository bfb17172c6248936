#pragma once
// One request of a fuzzer's input through the Core(4)/Core(5) dispatch: the
// record after the input's two leading bytes, and the dispatch run to its
// end on a context of its own.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "velkarond/net/requests.hpp"

namespace velkarond::fuzzing {

// The record after two leading bytes; none for a shorter input, one longer
// than a message, or bytes that are no record.
inline std::optional<velkaron_encoding::value::Record> request_after_two(const std::uint8_t* data, std::size_t size) {
    if (size < 2 || size > rendezvous::max_message + 2) return std::nullopt;
    auto value = velkaron_encoding::value::Value::decode(std::span(data + 2, size - 2));
    if (!value || !value->as_record()) return std::nullopt;
    return std::move(*value->as_record());
}

// The dispatch's answer to the request; none when its run did not end.
inline std::optional<rendezvous::Reply> answer_once(const net::Services& services, const rendezvous::Asker& asker,
                                                    bool core4, const velkaron_encoding::value::Record& request) {
    asio::io_context context;
    std::optional<rendezvous::Reply> reply;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> { reply = co_await rendezvous::answer(services, asker, core4, request); },
        asio::detached);
    context.run();
    return reply;
}

}  // namespace velkarond::fuzzing
