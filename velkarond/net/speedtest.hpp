#pragma once
// The speed test between two of a person's own devices: the service's
// identity, its messages, the readers both sides share and the serving side.
// Control messages are records whose field 0 is the op; data messages are
// bytes values of 65,536 zeros.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "encoding/value.hpp"
#include "link/frame.hpp"
#include "link/session.hpp"
#include "velkarond/hub/error.hpp"

namespace velkarond::speedtest {

using velkaron_encoding::value::Record;
using Bytes = std::vector<std::uint8_t>;

// The largest message either side reads: a whole data message.
inline constexpr std::size_t max_message = 65600;
inline constexpr std::uint64_t data_bytes = 65536;
inline constexpr std::uint64_t pings = 20;
inline constexpr std::uint64_t most_pings = 40;

// App(BLAKE3("velkaron-node speedtest 1")).
velkaron_link::frame::Service service();
// Offered while VELKARON_TEST_NO_SPEEDTEST is not set at all.
bool offered();
// 10 s, or VELKARON_TEST_SPEEDTEST_MS when it reads as a number above 0;
// worked out once per process.
std::chrono::milliseconds phase();
// The encoding of one data message, made once per process.
const Bytes& data_message();

Record msg(std::uint64_t op);
// Field 0 as an unsigned integer; 0 when absent or of another type.
std::uint64_t op(const Record& record);

struct Data {
    std::uint64_t bytes = 0;
};
struct Ended {};
using Received = std::variant<Record, Data, Ended>;

// One message's bytes as the readers take them: none at the end.
std::expected<Received, Error> interpret(std::optional<Bytes> message);

// One message of a stream (anything with `recv_message_bytes_max`).
template <class S>
asio::awaitable<std::expected<Received, Error>> recv(S& stream) {
    auto got = co_await stream.recv_message_bytes_max(max_message);
    if (!got) co_return std::unexpected(Error(got.error().display()));
    co_return interpret(std::move(*got));
}

// A control record; data or the end of the stream are errors.
std::expected<Record, Error> control_of(std::expected<Received, Error> received);

template <class S>
asio::awaitable<std::expected<Record, Error>> recv_control(S& stream) {
    co_return control_of(co_await recv(stream));
}

// The serving side, after the admitted answer went out: pings, a phase of
// sending, then a phase of receiving.
asio::awaitable<std::expected<void, Error>> serve(velkaron_link::session::Stream& stream,
                                                  std::chrono::milliseconds phase);

}  // namespace velkarond::speedtest
