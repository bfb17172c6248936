// Reads stream messages from arbitrary bytes handed out in arbitrary chunks.
// Every message read must respect the maximum and re-frame to exactly the
// bytes it was read from (the length form is the shortest one).
#include "link/message.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

using namespace velkaron_link::message;

namespace {

struct Source {
    std::span<const std::uint8_t> bytes;
    std::size_t pos = 0;
    std::uint8_t chunk_seed = 1;

    asio::awaitable<std::expected<std::size_t, IoError>> read(std::span<std::uint8_t> buf) {
        // Chunk sizes vary with the seed; every seventh read is interrupted.
        chunk_seed = static_cast<std::uint8_t>(chunk_seed * 37 + 11);
        if (chunk_seed % 7 == 0 && buf.size() > 1)
            co_return std::unexpected(IoError::of(IoErrorKind::Interrupted));
        std::size_t n = std::min(
            {buf.size(), bytes.size() - pos, static_cast<std::size_t>(chunk_seed % 64) + 1});
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(pos), n, buf.begin());
        pos += n;
        co_return n;
    }
};

asio::awaitable<void> run(std::span<const std::uint8_t> data) {
    if (data.size() < 2) co_return;
    const std::size_t max = static_cast<std::size_t>(data[0]) * 16 + data[1];
    Source s{data.subspan(2), 0, data[1]};
    for (;;) {
        const std::size_t start = s.pos;
        auto r = co_await read_message_bytes(s, max);
        if (!r || !*r) co_return;
        const Bytes& body = **r;
        if (body.size() > max) std::abort();
        Bytes again = frame_message_bytes(body);
        auto consumed = s.bytes.subspan(start, s.pos - start);
        if (!std::equal(again.begin(), again.end(), consumed.begin(), consumed.end())) std::abort();
        // The decoder must cope with any body.
        (void)decode_message(body);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static asio::io_context io;
    io.restart();
    asio::co_spawn(io, run(std::span<const std::uint8_t>(data, size)), asio::detached);
    io.run();
    return 0;
}
