// A speed-test stream of any bytes: the reader takes message after message
// until the end or an error, never reads a message over its limit, and
// counts data by the length of each bytes value.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "link/message.hpp"
#include "velkarond/net/speedtest.hpp"

namespace {

namespace speedtest = velkarond::speedtest;
using velkaron_link::message::IoError;

// The fuzzer's bytes as a stream, handed out in small pieces.
struct Source {
    std::span<const std::uint8_t> rest;
    asio::awaitable<std::expected<std::size_t, IoError>> read(std::span<std::uint8_t> out) {
        const std::size_t n = std::min({out.size(), rest.size(), std::size_t{7}});
        std::copy_n(rest.begin(), n, out.begin());
        rest = rest.subspan(n);
        co_return n;
    }
};

struct FakeStream {
    Source source;
    asio::awaitable<std::expected<std::optional<speedtest::Bytes>, IoError>> recv_message_bytes_max(
        std::size_t max) {
        if (max != speedtest::max_message) std::abort();
        co_return co_await velkaron_link::message::read_message_bytes(source, max);
    }
};

asio::awaitable<void> read_all(FakeStream& stream) {
    for (int i = 0; i < 64; ++i) {
        auto got = co_await speedtest::recv(stream);
        if (!got) co_return;
        if (std::holds_alternative<speedtest::Ended>(*got)) co_return;
        if (const auto* d = std::get_if<speedtest::Data>(&*got); d && d->bytes > speedtest::max_message) std::abort();
        auto control = speedtest::control_of(std::move(got));
        if (control) (void)speedtest::op(*control);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    asio::io_context context;
    FakeStream stream{Source{std::span(data, size)}};
    asio::co_spawn(context, read_all(stream), asio::detached);
    context.run();
    return 0;
}
