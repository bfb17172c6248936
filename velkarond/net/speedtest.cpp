/*
 * Runs the serving side of a speed test and holds the message helpers that both sides use. serve
 * takes three steps in a fixed order, pinging, sending and receiving, and the first error ends the
 * test. Incoming messages go through recv and interpret, then through control_of where only a
 * record will do, and op picks out the number the steps branch on. Ops 1 and 2, the request and
 * its answer, must have been exchanged before serve is called.
 */
#include "velkarond/net/speedtest.hpp"

#include <string>

#include "crypto/derive.hpp"
#include "link/message.hpp"
#include "platform/timer.hpp"
#include "velkarond/net/serve_env.hpp"

namespace velkarond::speedtest {

namespace {

using namespace std::chrono_literals;
using velkaron_encoding::value::Value;
using Clock = std::chrono::steady_clock;

Error unexpected_message(std::uint64_t op) {
    return Error("unexpected message " + std::to_string(op));
}

// Turns a send result of any error type that has display() into the hub's own error, so the steps
// can return it directly.
template <class T>
std::expected<void, Error> sent(const std::expected<void, T>& r) {
    if (!r) return std::unexpected(Error(r.error().display()));
    return {};
}

}  // namespace

velkaron_link::frame::Service service() {
    // Hashed on the first call and kept. Peers find the service by this hash, so any change to the
    // name makes it a different service to them.
    static const auto id = [] {
        constexpr std::string_view name = "velkaron-node speedtest 1";
        return velkaron_crypto::derive::hash(
            std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
    }();
    std::array<std::uint8_t, 32> bytes{};
    std::copy(id.begin(), id.end(), bytes.begin());
    return velkaron_link::frame::Service::app_service(bytes);
}

bool offered() { return !Env::system().is_set("VELKARON_TEST_NO_SPEEDTEST"); }

std::chrono::milliseconds phase() {
    static const std::chrono::milliseconds length = [] {
        const auto ms = net::test_setting(Env::system(), "VELKARON_TEST_SPEEDTEST_MS");
        // 0 would leave no time to measure, and a value beyond the signed range would turn
        // negative in the cast below; both fall back to 10 s, as does an absent setting.
        if (!ms || *ms == 0 || *ms > static_cast<std::uint64_t>(std::chrono::milliseconds::max().count()))
            return std::chrono::milliseconds(10s);
        return std::chrono::milliseconds(static_cast<std::int64_t>(*ms));
    }();
    return length;
}

const Bytes& data_message() {
    // Parentheses choose the constructor for a count and a value; braces would mean a list of two
    // bytes. The encoding must fit max_message, which leaves 64 bytes beyond the 65,536 of data.
    static const Bytes encoded = Value(Bytes(data_bytes, 0)).encode();
    return encoded;
}

Record msg(std::uint64_t op) { return Record().with(0, op); }

std::uint64_t op(const Record& record) {
    const auto* v = record.get(0);
    const auto* i = v ? v->as_int() : nullptr;
    // No message uses op 0, so a malformed record fails the callers' comparisons and shows up as
    // "unexpected message 0".
    if (!i || i->is_negative()) return 0;
    return static_cast<std::uint64_t>(i->get());
}

// A missing message is the stream's normal end and not an error here; control_of makes it one. Of
// a data message just the size is kept, and its content is not compared with zeros.
std::expected<Received, Error> interpret(std::optional<Bytes> message) {
    if (!message) return Ended{};
    auto value = velkaron_link::message::decode_message(*message);
    if (!value) return std::unexpected(Error(value.error().display()));
    if (auto* record = value->as_record()) return Received(std::move(*record));
    if (const auto* bytes = value->as_bytes()) return Data{bytes->size()};
    return std::unexpected(Error("unexpected speed test message"));
}

std::expected<Record, Error> control_of(std::expected<Received, Error> received) {
    if (!received) return std::unexpected(std::move(received.error()));
    if (auto* record = std::get_if<Record>(&*received)) return std::move(*record);
    if (std::holds_alternative<Data>(*received)) return std::unexpected(Error("unexpected data"));
    return std::unexpected(Error("the stream ended"));
}

namespace {

using Step = std::expected<void, Error>;
using velkaron_link::session::Stream;

// Answers pings until the requester asks for data.
asio::awaitable<Step> pinging(Stream& stream) {
    for (std::uint64_t count = 0;;) {
        auto control = co_await recv_control(stream);
        if (!control) co_return std::unexpected(std::move(control.error()));
        const std::uint64_t o = op(*control);
        if (o == 5) co_return Step{};
        if (o != 3) co_return std::unexpected(unexpected_message(o));
        // The count rises before the test, so 40 pings are answered and the 41st ends the test.
        // The testing side sends at most 20.
        if (++count > most_pings) co_return std::unexpected(Error("too many pings"));
        const auto* n = control->get(1);
        const auto* i = n ? n->as_int() : nullptr;
        // The testing side compares this number with the one it sent; an absent or negative number
        // is echoed as 0.
        const std::uint64_t echoed = i && !i->is_negative() ? static_cast<std::uint64_t>(i->get()) : 0;
        auto s = sent(co_await stream.send_message(Value(msg(4).with(1, echoed))));
        if (!s) co_return s;
    }
}

// Sends data for one phase, the time checked before each message.
asio::awaitable<Step> sending(Stream& stream, std::chrono::milliseconds length) {
    const auto begun = Clock::now();
    std::uint64_t count = 0;
    // A message begun just before the end may finish after it. The count covers payload without
    // encoding: three messages make 196,608.
    while (Clock::now() - begun < length) {
        auto s = sent(co_await stream.send_message_bytes(data_message()));
        if (!s) co_return s;
        count += data_bytes;
    }
    co_return sent(co_await stream.send_message(Value(msg(6).with(1, count))));
}

// Counts what arrives until op 8, for at most one phase and 5 s after op 7.
asio::awaitable<Step> receiving(Stream& stream, std::chrono::milliseconds length) {
    // This wait has no limit of its own; serve_speedtest puts a deadline around the whole of
    // serve.
    auto start = co_await recv_control(stream);
    if (!start) co_return std::unexpected(std::move(start.error()));
    if (op(*start) != 7) co_return std::unexpected(Error("expected the client to send"));
    const auto arrived = Clock::now();
    // Fixed once: with a 10 s phase it lies 15 s after op 7. Each read below gets what is left of
    // it, so a steady trickle of messages cannot push it back.
    const auto deadline = arrived + length + 5s;
    std::uint64_t received = 0;
    for (;;) {
        // Three layers to unwrap in order: the timeout, the read error, then the message.
        auto next = co_await velkaron_platform::timer::timeout(deadline - Clock::now(), recv(stream));
        if (!next) co_return std::unexpected(Error("the client sent for too long"));
        if (!*next) co_return std::unexpected(std::move(next->error()));
        if (const auto* data = std::get_if<Data>(&**next)) {
            received += data->bytes;
            continue;
        }
        const auto* record = std::get_if<Record>(&**next);
        // The end of the stream or another op leaves the loop for the error after it; success
        // returns from inside the loop.
        if (!record || op(*record) != 8) break;
        // Measured from op 7 to op 8 on this side's clock. The testing side computes its send rate
        // from it: 1,000,000 bytes in 2,000,000 microseconds give 500,000 bytes a second.
        const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - arrived);
        Record summary = msg(9).with(1, received).with(2, static_cast<std::uint64_t>(micros.count()));
        auto s = sent(co_await stream.send_message(Value(std::move(summary))));
        if (s) stream.finish();
        co_return s;
    }
    co_return std::unexpected(Error("unexpected message while receiving"));
}

}  // namespace

asio::awaitable<std::expected<void, Error>> serve(velkaron_link::session::Stream& stream,
                                                  std::chrono::milliseconds length) {
    auto pinged = co_await pinging(stream);
    if (!pinged) co_return pinged;
    auto sent_all = co_await sending(stream, length);
    if (!sent_all) co_return sent_all;
    co_return co_await receiving(stream, length);
}

}  // namespace velkarond::speedtest
