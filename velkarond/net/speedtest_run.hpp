#pragma once
// The testing side of the speed test, on one stream to another of the
// person's devices: asks for a test, pings, takes the other side's data for
// one phase, sends for one phase and reads the other side's report. Any
// stream with the link stream's calls will do, so tests and the fuzzer can
// script the other side.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "encoding/value.hpp"
#include "interface/table/inspection.hpp"
#include "link/message.hpp"
#include "platform/timer.hpp"
#include "velkarond/net/speedtest.hpp"

namespace velkarond::speedtest {

using Reply = velkaron_interface::table::SpeedtestReply;
using RunClock = std::chrono::steady_clock;

// How long the other side may take to give its first answer.
inline constexpr std::chrono::seconds first_answer{10};

// What the other side's answer (op 2) sets.
struct Terms {
    std::uint64_t status = 1;
    std::uint64_t phase_ms = 10'000;
    std::uint64_t pings = 20;
    std::uint64_t wait_s = 60;
};
Terms terms_of(const Record& answer);

// The refusal of an answer that is not an acceptance; none for status 0.
std::optional<std::string> refusal(const std::string& name, const Terms& terms);

// Field `n` as an unsigned number, when it is one.
std::optional<std::uint64_t> unsigned_at(const Record& record, std::uint32_t n);

// A rate in whole units: below 0 gives 0, beyond the range its maximum.
std::uint64_t rounded(double rate);
std::uint64_t micros_of(RunClock::duration d);
// (median, minimum) of the samples; both 0 without any.
std::pair<RunClock::duration, RunClock::duration> rtt_of(std::vector<RunClock::duration> samples);

template <class S>
asio::awaitable<std::expected<Reply, Error>> run(S& stream, std::string name) {
    using Out = std::expected<Reply, Error>;
    using velkaron_encoding::value::Value;
    const auto failed = [&](std::string text) { return Out(std::unexpect, Error(name + text)); };
    const auto io = [](const auto& e) { return Out(std::unexpect, Error(e.display())); };

    // A side that does not know the service resets the stream, which the
    // first write may already see.
    const auto reset = [&](const velkaron_link::message::IoError& e) {
        if constexpr (requires { stream.reset_by_peer(); }) {
            if (stream.reset_by_peer()) return true;
        }
        return e.kind == velkaron_link::message::IoErrorKind::ConnectionReset;
    };
    if (auto sent = co_await stream.send_message(Value(msg(1).with(1, std::uint64_t{1}))); !sent) {
        if (reset(sent.error())) co_return failed(" runs an older version without speedtest");
        co_return io(sent.error());
    }

    auto first = co_await velkaron_platform::timer::timeout(first_answer, stream.recv_message_bytes_max(max_message));
    if (!first) co_return failed(" did not answer");
    if (!*first) {
        if (reset(first->error())) co_return failed(" runs an older version without speedtest");
        co_return failed(": " + first->error().display());
    }
    auto got = interpret(std::move(**first));
    if (!got) co_return failed(": " + got.error().message());
    if (std::holds_alternative<Ended>(*got)) co_return failed(" runs an older version without speedtest");
    const auto* answer = std::get_if<Record>(&*got);
    if (!answer || op(*answer) != 2) co_return failed(" answered strangely");
    const Terms terms = terms_of(*answer);
    if (auto refused = refusal(name, terms)) co_return Out(std::unexpect, Error(*refused));

    std::vector<RunClock::duration> samples;
    for (std::uint64_t i = 0; i < terms.pings; ++i) {
        const auto sent_at = RunClock::now();
        if (auto sent = co_await stream.send_message(Value(msg(3).with(1, i))); !sent) co_return io(sent.error());
        auto pong = co_await recv_control(stream);
        if (!pong) co_return Out(std::unexpect, std::move(pong.error()));
        if (op(*pong) != 4 || unsigned_at(*pong, 1) != i) co_return failed(" answered a ping strangely");
        samples.push_back(RunClock::now() - sent_at);
    }
    const auto [median, minimum] = rtt_of(std::move(samples));

    const auto asked = RunClock::now();
    if (auto sent = co_await stream.send_message(Value(msg(5))); !sent) co_return io(sent.error());
    std::uint64_t received = 0;
    for (;;) {
        auto next = co_await recv(stream);
        if (!next) co_return Out(std::unexpect, std::move(next.error()));
        if (const auto* data = std::get_if<Data>(&*next)) {
            received += data->bytes;
            continue;
        }
        const auto* record = std::get_if<Record>(&*next);
        if (!record || op(*record) != 6) co_return failed(" stopped sending");
        break;
    }
    const double took = std::max(std::chrono::duration<double>(RunClock::now() - asked).count(), 0.000001);
    const double receive = static_cast<double>(received) / took;

    if (auto sent = co_await stream.send_message(Value(msg(7))); !sent) co_return io(sent.error());
    const auto sending = RunClock::now();
    const auto phase = std::chrono::milliseconds(terms.phase_ms);
    std::uint64_t sent_bytes = 0;
    while (RunClock::now() - sending < phase) {
        if (auto sent = co_await stream.send_message_bytes(data_message()); !sent) co_return io(sent.error());
        sent_bytes += data_bytes;
    }
    if (auto sent = co_await stream.send_message(Value(msg(8))); !sent) co_return io(sent.error());

    auto report = co_await recv_control(stream);
    if (!report) co_return Out(std::unexpect, std::move(report.error()));
    if (op(*report) != 9) co_return failed(" did not report what it received");
    const std::uint64_t theirs = unsigned_at(*report, 1).value_or(0);
    const std::uint64_t micros = std::max<std::uint64_t>(unsigned_at(*report, 2).value_or(0), 1);
    const double send = static_cast<double>(theirs) * 1'000'000.0 / static_cast<double>(micros);
    stream.finish();

    Reply reply;
    reply.device = name;
    reply.ms = terms.phase_ms;
    reply.receive = rounded(receive);
    reply.received_bytes = received;
    reply.rtt_median_us = micros_of(median);
    reply.rtt_min_us = micros_of(minimum);
    reply.send = rounded(send);
    reply.sent_bytes = sent_bytes;
    co_return Out(std::move(reply));
}

}  // namespace velkarond::speedtest
