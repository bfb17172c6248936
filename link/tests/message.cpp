// Stream message framing over an in-memory byte source.
#include "link/message.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "encoding/codec.hpp"
#include "encoding/varint.hpp"

namespace {

using namespace velkaron_link::message;
using velkaron_encoding::value::Value;
using B = std::vector<std::uint8_t>;

// Hands out its bytes in chunks of at most `chunk`, optionally failing once
// with an error at a given offset.
struct MemSource {
    explicit MemSource(B b, std::size_t c = 1 << 20) : bytes(std::move(b)), chunk(c) {}
    B bytes;
    std::size_t chunk;
    std::size_t pos = 0;
    std::optional<std::pair<std::size_t, IoError>> fail_at;

    asio::awaitable<std::expected<std::size_t, IoError>> read(std::span<std::uint8_t> buf) {
        // Fires only when a read starts exactly at the offset, so a larger chunk can step over it.
        // It is cleared before returning, which lets a retried read go on from the same position.
        if (fail_at && fail_at->first == pos) {
            auto e = fail_at->second;
            fail_at.reset();
            co_return std::unexpected(e);
        }
        // Once all bytes are handed out this is 0, which stands for the end of the stream. pos
        // never passes the size, so the subtraction cannot wrap.
        std::size_t n = std::min({buf.size(), chunk, bytes.size() - pos});
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(pos), n, buf.begin());
        pos += n;
        co_return n;
    }
};
static_assert(ByteSource<MemSource>);

// Runs one coroutine to its end on a context of its own. The lambda captures a and out by
// reference, which holds because io.run() returns before either goes out of scope. The optional
// spares T from needing a default constructor.
template <class T>
T run(asio::awaitable<T> a) {
    asio::io_context io;
    std::optional<T> out;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(a)); }, asio::detached);
    io.run();
    return std::move(*out);
}

using Got = std::expected<std::optional<B>, IoError>;

Got read_bytes(MemSource& s, std::size_t max) {
    return run(read_message_bytes(s, max));
}

TEST(Message, FramesValueAfterItsLength) {
    // The 300-byte string pushes the encoding past 127 bytes, so the length prefix takes more than
    // one byte.
    Value v = Value::list({Value(1), Value("two"), Value(B(300, 7))});
    B framed = encode_message(v);
    B enc = v.encode();
    B expect = velkaron_encoding::varint::varint(enc.size());
    expect.insert(expect.end(), enc.begin(), enc.end());
    EXPECT_EQ(framed, expect);
    EXPECT_EQ(frame_message_bytes(enc), expect);

    // Two messages back to back, delivered a byte at a time, then the end.
    MemSource s{framed, 1};
    s.bytes.insert(s.bytes.end(), framed.begin(), framed.end());
    for (int i = 0; i < 2; ++i) {
        auto m = run(read_message(s, 1024));
        // Two layers: the outer one fails on an error, and the inner one is empty when the stream
        // ended cleanly before a message began.
        ASSERT_TRUE(m && *m);
        EXPECT_EQ(**m, v);
    }
    auto end = run(read_message(s, 1024));
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
}

TEST(Message, LengthPrefixCases) {
    // With error set the read must fail, with size set it must give a message of that size, and
    // with neither it must report a clean end.
    struct Case {
        const char* name;
        B input;
        std::size_t max;
        std::optional<IoError> error;
        std::optional<std::size_t> size;  // of the message, when one is read
    };
    const IoError invalid = IoError::of(IoErrorKind::InvalidData);
    const IoError eof = IoError::of(IoErrorKind::UnexpectedEof);
    const IoError too_large = IoError::with(IoErrorKind::InvalidData, "message too large");
    // Ten length bytes are refused even with SIZE_MAX as the limit, so the cause is the form of
    // the length and not its value.
    B ten(9, 0x80);
    ten.push_back(0x01);
    B nine_high(9, 0x80);
    B nine_ok(8, 0xff);
    nine_ok.push_back(0x7f);  // 2^63 - 1, the largest 9-byte length
    B body5{5, 1, 2, 3, 4, 5};
    B body_short{5, 1, 2};
    // A length must use its shortest form: {0x80, 0x00} would be 0 padded to two bytes, so it is
    // invalid. {0x80, 0x01} is well formed and means 128, which is over the limit of 10.
    const Case cases[] = {
        {"clean end", {}, 10, std::nullopt, std::nullopt},
        {"end after a length byte", {0x85}, 1000, eof, std::nullopt},
        {"end inside the body", body_short, 10, eof, std::nullopt},
        {"ten length bytes", ten, SIZE_MAX, invalid, std::nullopt},
        {"nine bytes all continuing", nine_high, SIZE_MAX, invalid, std::nullopt},
        {"two bytes ending in zero", {0x80, 0x00, 0x00}, 10, invalid, std::nullopt},
        {"three bytes ending in zero", {0x81, 0x80, 0x00}, SIZE_MAX, invalid, std::nullopt},
        {"zero length", {0x00, 0x42}, 10, std::nullopt, 0},
        {"exactly the maximum", body5, 5, std::nullopt, 5},
        {"one over the maximum", body5, 4, too_large, std::nullopt},
        {"largest length refused by maximum", nine_ok, std::size_t{1} << 40, too_large,
         std::nullopt},
        {"two-byte length", {0x80, 0x01}, 10, too_large, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemSource s{c.input};
        auto r = read_bytes(s, c.max);
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), *c.error);
        } else if (c.size) {
            ASSERT_TRUE(r && *r);
            EXPECT_EQ((*r)->size(), *c.size);
        } else {
            ASSERT_TRUE(r);
            EXPECT_FALSE(*r);
        }
    }
}

// A refused length reads nothing of the body; a zero-length message reads
// nothing after its length byte.
TEST(Message, RefusalAndEmptyReadNoFurther) {
    MemSource big{{0x05, 1, 2, 3, 4, 5}};
    auto r = read_bytes(big, 4);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "message too large");
    // The source would have handed over all six bytes at once, so a position of 1 shows that the
    // length is read with a one-byte buffer.
    EXPECT_EQ(big.pos, 1u);

    MemSource empty{{0x00, 0x01, 0x02}};
    auto e = read_bytes(empty, 4);
    ASSERT_TRUE(e && *e);
    EXPECT_TRUE((*e)->empty());
    // The bytes that follow stay in the source for the next message.
    EXPECT_EQ(empty.pos, 1u);
}

TEST(Message, ReadErrorsPassThroughAndInterruptsAreRetriedInTheBody) {
    // Inside the body an interrupted read is retried.
    MemSource s{{0x03, 1, 2, 3}, 1};
    // Offset 0 is the length and the body starts at 1, so this interrupts after one body byte has
    // arrived. The check below shows that this byte is neither lost nor read twice.
    s.fail_at = {{2, IoError::of(IoErrorKind::Interrupted)}};
    auto r = read_bytes(s, 10);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(**r, (B{1, 2, 3}));

    // Other errors pass through, in the length and in the body.
    for (std::size_t at : {0u, 1u, 2u}) {
        MemSource t{{0x03, 1, 2, 3}, 1};
        t.fail_at = {{at, IoError::of(IoErrorKind::ConnectionReset)}};
        auto x = read_bytes(t, 1000);
        ASSERT_FALSE(x);
        EXPECT_EQ(x.error().kind, IoErrorKind::ConnectionReset);
    }
    // The length is read as it comes: an interrupt there is the caller's.
    MemSource u{{0x01, 9}};
    u.fail_at = {{0, IoError::of(IoErrorKind::Interrupted)}};
    auto y = read_bytes(u, 10);
    ASSERT_FALSE(y);
    EXPECT_EQ(y.error().kind, IoErrorKind::Interrupted);
}

TEST(Message, UndecodableBodyIsInvalidDataWithTheDecodersText) {
    // A head of reserved type 6.
    MemSource s{{0x01, 0x06}};
    auto r = run(read_message(s, 10));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IoErrorKind::InvalidData);
    // Decoding the same byte directly gives the text to compare with, so the test does not depend
    // on the decoder's wording. The last check rules out both texts being empty.
    auto direct = velkaron_encoding::codec::decode(B{0x06});
    ASSERT_FALSE(direct);
    EXPECT_EQ(r.error().display(), direct.error().message());
    EXPECT_FALSE(r.error().display().empty());
}

TEST(Message, ErrorTexts) {
    // An error made with of() carries no message of its own and shows the text for its kind,
    // whereas one made with with() shows the message it was given.
    EXPECT_EQ(IoError::of(IoErrorKind::UnexpectedEof).display(), "unexpected end of file");
    EXPECT_EQ(IoError::of(IoErrorKind::ConnectionReset).display(), "connection reset");
    EXPECT_EQ(IoError::of(IoErrorKind::BrokenPipe).display(), "broken pipe");
}

}  // namespace
