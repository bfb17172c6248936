#include "link/message.hpp"

#include "encoding/codec.hpp"
#include "encoding/varint.hpp"

namespace velkaron_link::message {

const char* io_error_kind_text(IoErrorKind k) {
    switch (k) {
        case IoErrorKind::ConnectionReset:
            return "connection reset";
        case IoErrorKind::ConnectionAborted:
            return "connection aborted";
        case IoErrorKind::NotConnected:
            return "not connected";
        case IoErrorKind::BrokenPipe:
            return "broken pipe";
        case IoErrorKind::InvalidData:
            return "invalid data";
        case IoErrorKind::UnexpectedEof:
            return "unexpected end of file";
        case IoErrorKind::Interrupted:
            return "interrupted";
    }
    return "";
}

Bytes encode_message(const velkaron_encoding::value::Value& v) {
    const std::size_t n = v.encoded_len();
    Bytes out;
    out.reserve(n + 10);
    velkaron_encoding::varint::write_varint(static_cast<std::uint64_t>(n), out);
    v.encode_into(out);
    return out;
}

Bytes frame_message_bytes(std::span<const std::uint8_t> encoded) {
    Bytes out;
    out.reserve(encoded.size() + 10);
    velkaron_encoding::varint::write_varint(static_cast<std::uint64_t>(encoded.size()), out);
    out.insert(out.end(), encoded.begin(), encoded.end());
    return out;
}

LengthReader::Step LengthReader::feed(std::uint8_t b) {
    if (n_ >= max_length_bytes) return Step::Invalid;
    value_ |= static_cast<std::uint64_t>(b & 0x7f) << (7 * n_);
    ++n_;
    if (b & 0x80) return n_ == max_length_bytes ? Step::Invalid : Step::More;
    // A last byte of 0 after others means a longer form than needed.
    if (b == 0 && n_ > 1) return Step::Invalid;
    return Step::Done;
}

std::expected<velkaron_encoding::value::Value, IoError> decode_message(
    std::span<const std::uint8_t> body) {
    auto v = velkaron_encoding::codec::decode(body);
    if (!v) return std::unexpected(IoError::with(IoErrorKind::InvalidData, v.error().message()));
    return std::move(*v);
}

}  // namespace velkaron_link::message
