#pragma once
// A stream that plays the serving side of a speed test from a script: each
// message the tester sends may queue answers, which the tester then reads.
// Reads past the queue see the end of the stream, or a reset.

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>

#include "encoding/value.hpp"
#include "link/message.hpp"
#include "platform/timer.hpp"
#include "velkarond/net/speedtest.hpp"

namespace {

namespace speedtest_script {

using velkaron_encoding::value::Record;
using velkaron_encoding::value::Value;
using velkaron_link::message::IoError;
using velkaron_link::message::IoErrorKind;
using Bytes = std::vector<std::uint8_t>;

inline Bytes as_message(const Record& r) { return Value(r).encode(); }

class Scripted {
  public:
    // Answers to each op the tester sends, by op; the default plays a
    // well-behaved server.
    std::function<std::vector<Bytes>(const Record&)> on_record = [this](const Record& r) { return serve(r); };
    Record answer = velkarond::speedtest::msg(2).with(1, std::uint64_t{0}).with(2, std::uint64_t{100}).with(3, std::uint64_t{5});
    std::uint64_t data_messages = 3;
    bool reset_at_end = false;
    // Past the queue, a read waits an hour instead of seeing the end.
    bool silent = false;
    // What the tester sent.
    std::vector<std::uint64_t> ops;
    std::uint64_t data_received = 0;
    bool finished = false;

    // Answers `op` with `messages`, every other op as the default does.
    void on_op(std::uint64_t op, std::vector<Bytes> messages) {
        on_record = [this, op, messages = std::move(messages)](const Record& r) {
            return velkarond::speedtest::op(r) == op ? messages : serve(r);
        };
    }

    std::vector<Bytes> serve(const Record& r) {
        namespace st = velkarond::speedtest;
        switch (st::op(r)) {
            case 1: return {as_message(answer)};
            case 3: return {as_message(st::msg(4).with(1, *r.get(1)))};
            case 5: {
                std::vector<Bytes> out(data_messages, st::data_message());
                out.push_back(as_message(st::msg(6)));
                return out;
            }
            case 8:
                return {as_message(st::msg(9).with(1, data_received).with(2, std::uint64_t{500'000}))};
            default: return {};
        }
    }

    asio::awaitable<std::expected<void, IoError>> send_message(const Value& v) {
        const auto* r = v.as_record();
        if (r) {
            ops.push_back(velkarond::speedtest::op(*r));
            for (auto& m : on_record(*r)) queue_.push_back(std::move(m));
        }
        co_return std::expected<void, IoError>{};
    }
    asio::awaitable<std::expected<void, IoError>> send_message_bytes(std::span<const std::uint8_t> encoded) {
        data_received += encoded.size() > 4 ? velkarond::speedtest::data_bytes : 0;
        co_return std::expected<void, IoError>{};
    }
    asio::awaitable<std::expected<std::optional<Bytes>, IoError>> recv_message_bytes_max(std::size_t) {
        if (queue_.empty() && silent) co_await velkaron_platform::timer::sleep(std::chrono::hours(1));
        if (queue_.empty()) {
            if (reset_at_end) co_return std::unexpected(IoError::of(IoErrorKind::ConnectionReset));
            co_return std::optional<Bytes>{};
        }
        auto m = std::move(queue_.front());
        queue_.pop_front();
        co_return std::optional<Bytes>(std::move(m));
    }
    void finish() { finished = true; }

  private:
    std::deque<Bytes> queue_;
};

}  // namespace speedtest_script

}  // namespace
