// Pairing input: byte 0 even reads the bytes as framed channel messages
// (read_message); odd feeds a shower a sequence of (sender, message) pairs,
// each a sender byte, a 2-byte length and the message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "contact/pairing_run.hpp"

using namespace velkaron_contact;
using namespace velkaron_contact::pairing;

namespace {

// A channel that reads from fixed bytes and swallows writes.
class BytesChannel final : public ble::Channel {
  public:
    explicit BytesChannel(std::span<const std::uint8_t> in) : in_(in) {}
    asio::awaitable<std::expected<std::size_t, std::error_code>> read_some(
        std::span<std::uint8_t> into) override {
        // Once the bytes are used up each read fails with eof, so read_message cannot wait forever
        // and the loop that calls it comes to an end.
        if (in_.empty()) co_return std::unexpected(std::error_code(asio::error::eof));
        const std::size_t n = std::min(into.size(), in_.size());
        std::copy_n(in_.begin(), n, into.begin());
        in_ = in_.subspan(n);
        co_return n;
    }
    asio::awaitable<std::error_code> write_all(std::span<const std::uint8_t>) override {
        co_return std::error_code{};
    }
    asio::awaitable<std::error_code> flush() override { co_return std::error_code{}; }
    void shutdown() override {}

  private:
    // A view of the caller's bytes, not a copy, that shrinks from the front as reads go on. The
    // bytes must outlive the channel.
    std::span<const std::uint8_t> in_;
};

// Built on first use and then kept, so the keys are generated once per process and not for each
// input.
LocalDevice& local() {
    static LocalDevice d{
        std::nullopt,
        "fuzz",
        std::make_shared<const velkaron_crypto::sign::SigningKey>(
            velkaron_crypto::sign::SigningKey::generate()),
        velkaron_crypto::hybrid::HybridKeyPair::generate().public_key(),
        endpoint::EndpointAddr::from_record({}),
        std::nullopt,
    };
    return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::span<const std::uint8_t> in(data + 1, size - 1);
    if (data[0] % 2 == 0) {
        asio::io_context io;
        BytesChannel channel(in);
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                for (;;) {
                    auto m = co_await read_message(channel);
                    if (!m) co_return;
                    if (m->size() > max_message) std::abort();
                }
            },
            asio::detached);
        // Runs the coroutine to its end before channel, which it holds by reference, goes out of
        // scope.
        io.run();
        return 0;
    }
    static const auto code = code::PairingCode(5, 1, 2, 3);
    ShowerState state(local(), code.password(), code.channel());
    // The same instant goes with each message, so time stands still for the shower during one
    // input.
    const auto t0 = Clock::now();
    while (in.size() >= 3) {
        // Folding the byte to 20 senders makes it likely that one input holds several messages
        // from the same peer.
        const PeerId sender = std::uint64_t{in[0] % 20u};
        // The length is little-endian and cut to what is left: bytes 0x10 0x01 ask for 272, but
        // with 53 bytes remaining, header included, the message gets 50.
        const std::size_t n = std::min<std::size_t>(in[1] | (in[2] << 8), in.size() - 3);
        auto heard = state.heard(sender, in.subspan(3, n), t0);
        in = in.subspan(3 + n);
        if (!heard) break;
        // Checked only while heard still succeeds: waiting may equal its limit, but failures must
        // stay below theirs.
        if (state.waiting() > max_waiting || state.failures() >= max_failures) std::abort();
    }
    return 0;
}
