// The testing side of the speed test against another side that answers
// with whatever the input holds: each read takes the next message from the
// input (a length byte, then that many bytes), and the stream ends with
// the input. Every run ends with the reply or one of the test's errors,
// and never waits past the input: the sending phase is cut short by a
// write that fails.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "velkarond/net/speedtest_run.hpp"

namespace speedtest_run_fuzz {

using velkaron_link::message::IoError;
using velkaron_link::message::IoErrorKind;
using Bytes = std::vector<std::uint8_t>;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "speedtest run: %s\n", what);
    std::abort();
}

class InputStream {
  public:
    explicit InputStream(std::span<const std::uint8_t> input) : input_(input) {}

    asio::awaitable<std::expected<void, IoError>> send_message(const velkaron_encoding::value::Value&) {
        co_return std::expected<void, IoError>{};
    }
    asio::awaitable<std::expected<void, IoError>> send_message_bytes(std::span<const std::uint8_t>) {
        if (++data_ > 4) co_return std::unexpected(IoError::of(IoErrorKind::BrokenPipe));
        co_return std::expected<void, IoError>{};
    }
    asio::awaitable<std::expected<std::optional<Bytes>, IoError>> recv_message_bytes_max(std::size_t max) {
        if (input_.empty()) co_return std::optional<Bytes>{};
        const std::uint8_t head = input_[0];
        input_ = input_.subspan(1);
        if (head == 0xff) co_return std::unexpected(IoError::of(IoErrorKind::ConnectionReset));
        // A head of 0xfe stands for one whole data message.
        if (head == 0xfe) co_return std::optional<Bytes>(velkarond::speedtest::data_message());
        const std::size_t n = std::min<std::size_t>(head, input_.size());
        if (n > max) fail("a message past the reader's bound");
        Bytes m(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(n));
        input_ = input_.subspan(n);
        co_return std::optional<Bytes>(std::move(m));
    }
    void finish() {}

  private:
    std::span<const std::uint8_t> input_;
    int data_ = 0;
};

}  // namespace speedtest_run_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static asio::io_context io;
    bool ended = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            speedtest_run_fuzz::InputStream stream(std::span(data, size));
            auto ran = co_await velkarond::speedtest::run(stream, std::string("Laptop"));
            ended = true;
            if (ran) {
                if (ran->device != "Laptop" || ran->ms < 100 || ran->ms > 60'000) speedtest_run_fuzz::fail("a reply out of its bounds");
                co_return;
            }
            const std::string& text = ran.error().message();
            if (text.empty()) speedtest_run_fuzz::fail("an error without a text");
        },
        asio::detached);
    io.restart();
    io.run();
    if (!ended) speedtest_run_fuzz::fail("the run did not end with its input");
    return 0;
}
