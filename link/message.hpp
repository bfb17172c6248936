#pragma once
// Messages on a link stream: one canonical value preceded by the byte length
// of its encoding as an unsigned LEB128 varint of at most 9 bytes. The reader
// names a maximum and checks the length before reserving anything for it.
#include <asio.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "encoding/value.hpp"

namespace velkaron_link::message {

using Bytes = std::vector<std::uint8_t>;

// The error kinds of a byte-stream interface.
enum class IoErrorKind : std::uint8_t {
    ConnectionReset,
    ConnectionAborted,
    NotConnected,
    BrokenPipe,
    InvalidData,
    UnexpectedEof,
    Interrupted,
};

const char* io_error_kind_text(IoErrorKind k);

struct IoError {
    IoErrorKind kind = IoErrorKind::InvalidData;
    std::string text;  // empty: the kind's own text

    static IoError of(IoErrorKind k) { return {k, {}}; }
    static IoError with(IoErrorKind k, std::string t) { return {k, std::move(t)}; }
    std::string display() const { return text.empty() ? io_error_kind_text(kind) : text; }
    bool operator==(const IoError&) const = default;
};

inline constexpr std::size_t max_length_bytes = 9;
inline constexpr const char* too_large_text = "message too large";

// The length prefix and the encoding of a value, in one buffer.
Bytes encode_message(const velkaron_encoding::value::Value& v);
// The length prefix and already-encoded bytes, in one buffer.
Bytes frame_message_bytes(std::span<const std::uint8_t> encoded);

// Reads a length prefix one byte at a time.
class LengthReader {
  public:
    enum class Step : std::uint8_t { More, Done, Invalid };
    Step feed(std::uint8_t b);
    std::uint64_t value() const { return value_; }
    std::size_t bytes_read() const { return n_; }

  private:
    std::uint64_t value_ = 0;
    std::size_t n_ = 0;
};

// The canonical value of a message body; an undecodable body is invalid data
// carrying the decoder's text.
std::expected<velkaron_encoding::value::Value, IoError> decode_message(
    std::span<const std::uint8_t> body);

// A source of bytes: `read(buffer)` gives the number of bytes read, 0 at the
// end of the stream (for a non-empty buffer), or an error.
template <class S>
concept ByteSource = requires(S& s, std::span<std::uint8_t> b) {
    { s.read(b) } -> std::same_as<asio::awaitable<std::expected<std::size_t, IoError>>>;
};

// One message's bytes from `s`: none at a clean end before the first length
// byte; a length above `max` is refused before any of the body is read.
template <ByteSource S>
asio::awaitable<std::expected<std::optional<Bytes>, IoError>> read_message_bytes(S& s,
                                                                                 std::size_t max) {
    using Result = std::expected<std::optional<Bytes>, IoError>;
    LengthReader len;
    for (;;) {
        std::uint8_t b = 0;
        auto r = co_await s.read(std::span<std::uint8_t>(&b, 1));
        if (!r) co_return Result(std::unexpect, r.error());
        if (*r == 0) {
            if (len.bytes_read() == 0) co_return Result(std::nullopt);
            co_return Result(std::unexpect, IoError::of(IoErrorKind::UnexpectedEof));
        }
        auto step = len.feed(b);
        if (step == LengthReader::Step::Done) break;
        if (step == LengthReader::Step::Invalid)
            co_return Result(std::unexpect, IoError::of(IoErrorKind::InvalidData));
    }
    if (len.value() > max)
        co_return Result(std::unexpect, IoError::with(IoErrorKind::InvalidData, too_large_text));
    Bytes body(static_cast<std::size_t>(len.value()));
    std::size_t got = 0;
    while (got < body.size()) {
        auto r = co_await s.read(std::span<std::uint8_t>(body).subspan(got));
        if (!r) {
            if (r.error().kind == IoErrorKind::Interrupted) continue;
            co_return Result(std::unexpect, r.error());
        }
        if (*r == 0) co_return Result(std::unexpect, IoError::of(IoErrorKind::UnexpectedEof));
        got += *r;
    }
    co_return Result(std::move(body));
}

template <ByteSource S>
asio::awaitable<std::expected<std::optional<velkaron_encoding::value::Value>, IoError>>
read_message(S& s, std::size_t max) {
    using Result = std::expected<std::optional<velkaron_encoding::value::Value>, IoError>;
    auto bytes = co_await read_message_bytes(s, max);
    if (!bytes) co_return Result(std::unexpect, bytes.error());
    if (!*bytes) co_return Result(std::nullopt);
    auto v = decode_message(**bytes);
    if (!v) co_return Result(std::unexpect, v.error());
    co_return Result(std::move(*v));
}

}  // namespace velkaron_link::message
