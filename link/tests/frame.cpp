// Frame wire forms, decoding rules and their error texts.
#include "link/frame.hpp"

#include <gtest/gtest.h>

using namespace velkaron_link;
using namespace velkaron_link::frame;
namespace {

namespace canonical = velkaron_encoding::value;

// Builds records field by field in the order the cases below are written.
struct Draft {
    // The value under construction; callers encode it directly, so a draft can hold shapes that no
    // Frame type would produce.
    canonical::Value v;

    static Draft uint(std::uint64_t n) { return {canonical::Value(n)}; }
    static Draft of_bytes(const Bytes& b) { return {canonical::Value(b)}; }
    static Draft text(std::string_view t) { return {canonical::Value(t)}; }
    static Draft record() { return {canonical::Value(canonical::Record())}; }
    // Takes its own vector, so each item's value can be moved into the list without touching the
    // caller's drafts.
    static Draft of_list(std::vector<Draft> items) {
        canonical::List l;
        for (auto& i : items) l.push_back(std::move(i.v));
        return {canonical::Value(std::move(l))};
    }
    // Only for a draft that holds a record: the result of as_record() is used unchecked. It
    // returns a reference so calls can be chained; on a temporary that reference is good only
    // until the end of the full expression, so the cases copy or move the result out at once.
    Draft& with(std::uint64_t key, Draft x) {
        v.as_record()->insert(key, std::move(x.v));
        return *this;
    }
};

Bytes enc(const canonical::Value& v) {
    return v.encode();
}
Bytes enc(const Draft& v) {
    return v.v.encode();
}

// Success gives "ok", so a case that wrongly decodes fails with a readable mismatch instead of an
// exception from std::get.
std::string decode_error(const Bytes& b) {
    auto r = decode_frames(b);
    if (auto* e = std::get_if<FrameError>(&r)) return e->text;
    return "ok";
}

// Field 0 carries the frame kind. with() returns an lvalue reference, so without the std::move the
// finished record would be copied into the return value.
Draft rec(std::uint64_t kind) {
    return std::move(Draft::record().with(0, Draft::uint(kind)));
}

}  // namespace

TEST(Frame, EveryKindRoundTrips) {
    std::array<std::uint8_t, 32> app;
    app.fill(7);
    ProofBody body;
    body.identity.fill(1);
    body.device_key.fill(2);
    body.signature.fill(3);
    std::vector<Frame> frames = {
        Padding{Bytes(5, 0)},
        Ping{},
        Ack{12, 300, {{0, 1}, {2, 10}}},
        Stream{3, 0, {1, 2, 3}, true, Service::app_service(app), Priority::RealTime},
        Stream{5, 1 << 20, {9}, false, std::nullopt, std::nullopt},
        Stream{5, 77, {}, true, Service::core_service(300), std::nullopt},
        Reset{7, 1, 99},
        Window{0, 1 << 24},
        Datagram{{1, 2, 3}, Bytes(1140, 0xaa)},
        PathChallenge{0x0102030405060708},
        PathResponse{~0ull},
        ObservedAddress{{10, 0, 0, 1}, 7171},
        ObservedAddress{Bytes(16, 0xfe), 65535},
        Rekey{Bytes(1184, 1)},
        RekeyReply{Bytes(1088, 2)},
        frame::CloseReason{"bye"},
        Proof{},
        Proof{body},
    };
    // Encoded once as a packet here and once frame by frame in the loop, so the two ways can be
    // compared.
    Bytes all = encode_frames(frames);
    std::size_t total = 0;
    for (const auto& f : frames) {
        total += f.encoded_len();
        // The direct stream encoder matches the record encoder byte for byte.
        EXPECT_EQ(enc(f.to_record()).size(), f.encoded_len());
        Bytes one;
        f.encode_into(one);
        EXPECT_EQ(one, enc(f.to_record()));
    }
    // Frames are laid end to end with nothing between or around them, so the packet is exactly as
    // long as the sum of its frames.
    EXPECT_EQ(all.size(), total);
    auto back = decode_frames(all);
    ASSERT_TRUE(std::holds_alternative<std::vector<Frame>>(back));
    EXPECT_EQ(std::get<std::vector<Frame>>(back), frames);
}

TEST(Frame, DecodingRules) {
    // An empty packet is valid and holds no frames; it is not an error.
    EXPECT_TRUE(std::get<std::vector<Frame>>(decode_frames({})).empty());
    // Unknown kinds survive; field 0 of the wrong type does not.
    auto u = decode_frames(enc(rec(15)));
    EXPECT_EQ(std::get<std::vector<Frame>>(u)[0].kind(), 15u);
    EXPECT_EQ(decode_error(enc(Draft::record().with(0, Draft::text("x")))), std::string("type"));
    // A bare number is well-formed encoding, so it gets its own error, unlike the broken byte
    // below, which gives "encoding".
    EXPECT_EQ(decode_error(enc(Draft::uint(4))), std::string("not a record"));
    // Leftover bytes that are not a record fail the whole packet.
    Bytes b = encode_frames({Ping{}});
    b.push_back(0x80);
    EXPECT_EQ(decode_error(b), std::string("encoding"));
    EXPECT_EQ(FrameError{"encoding"}.display(), "invalid frame: encoding");
    // A priority of 7 reads as background.
    auto p = decode_frames(enc(rec(4).with(1, Draft::uint(1)).with(6, Draft::uint(7))));
    EXPECT_EQ(std::get<std::vector<Frame>>(p)[0].as<Stream>().priority, Priority::Background);
}

TEST(Frame, FieldErrors) {
    // Makes n zero bytes; the argument is a length, and the cases pick lengths on or just beside
    // the accepted one.
    auto b16 = [](std::size_t n) { return Draft::of_bytes(Bytes(n, 0)); };
    struct Case {
        Draft v;
        const char* error;
    };
    // Each entry names the first error the decoder must report. Where a record has several faults,
    // the case also pins the order of the checks.
    std::vector<Case> cases;
    cases.push_back({rec(1).with(1, Draft::uint(1)), "padding"});
    cases.push_back({rec(3).with(1, Draft::uint(1)).with(3, Draft::uint(0)), "ack ranges"});
    // This record also lacks the largest number, yet the bad range is what gets reported; the bare
    // ack further down shows the error for the missing number.
    cases.push_back({rec(3).with(3, Draft::of_list({Draft::uint(1)})), "ack range"});
    cases.push_back(
        {rec(3).with(3, Draft::of_list({std::move(Draft::record().with(1, Draft::text("")))})),
         "ack gap"});
    cases.push_back({rec(3), "ack largest"});
    cases.push_back({rec(4).with(1, Draft::uint(1)).with(5, b16(31)), "service"});
    // A number is accepted as a service here, so decoding gets as far as the missing stream id; 31
    // bytes in the same field fail as "service".
    cases.push_back({rec(4).with(5, Draft::uint(1)), "stream id"});
    cases.push_back({rec(4).with(1, Draft::uint(1)).with(4, Draft::uint(2)), "stream fin"});
    cases.push_back({rec(5).with(1, Draft::uint(1)), "reset final size"});
    cases.push_back({rec(6).with(1, Draft::uint(1)), "window max"});
    // Fifteen bytes are one short of a channel. The next case gives sixteen, passes this check and
    // fails on the absent data instead.
    cases.push_back({rec(7).with(1, b16(15)).with(2, b16(1)), "datagram channel"});
    cases.push_back({rec(7).with(1, b16(16)), "datagram data"});
    cases.push_back({rec(8).with(1, b16(7)), "path challenge"});
    cases.push_back({rec(9).with(1, b16(9)), "path response"});
    cases.push_back({rec(10).with(1, b16(5)).with(2, Draft::uint(1)), "observed address length"});
    // Four address bytes pass, so the port is reached: 65536 is the first value too large, while
    // 65535 round-trips in the test above.
    cases.push_back({rec(10).with(1, b16(4)).with(2, Draft::uint(65536)), "observed port"});
    cases.push_back({rec(10).with(2, Draft::uint(1)), "observed address"});
    cases.push_back({rec(11), "rekey"});
    cases.push_back({rec(12).with(1, Draft::uint(1)), "rekey reply"});
    cases.push_back({rec(13).with(1, b16(1)), "close reason"});
    // A proof with no fields at all is valid, as the round trip shows, but once an identity is
    // present the signature is required too.
    cases.push_back({rec(14).with(1, b16(32)).with(2, b16(32)), "proof signature"});
    cases.push_back({rec(14).with(1, b16(31)), "proof identity"});
    for (const auto& c : cases) EXPECT_EQ(decode_error(enc(c.v)), std::string(c.error)) << c.error;
}

TEST(Frame, StreamOverheadIsExact) {
    std::array<std::uint8_t, 32> app{};
    for (std::uint64_t id : {1ull, 15ull, 16ull, 1ull << 40})
        for (std::uint64_t off : {0ull, 15ull, 16ull, 1ull << 33})
            for (std::size_t len : {0, 15, 16, 1100})
                for (int extras = 0; extras < 8; ++extras) {
                    std::optional<Service> svc;
                    if (extras & 2)
                        svc = (extras & 4) ? Service::app_service(app) : Service::core_service(200);
                    std::optional<Priority> pr;
                    if (extras & 4) pr = Priority::Interactive;
                    bool fin = extras & 1;
                    Bytes b;
                    encode_stream_frame(b, id, off, Bytes(len, 1), fin, svc, pr);
                    // The overhead leaves out the data bytes but still takes their count as an
                    // argument, so len is passed in and then added.
                    EXPECT_EQ(b.size(), stream_frame_overhead(id, off, len, fin, svc, pr) + len);
                }
    EXPECT_EQ(Service::core_service(3).debug(), "Core(3)");
}

// What the format cannot hold is still sent rather than stopping the program:
// numbers above 2^60 - 1 as that largest number, bytes of a close text that
// are not UTF-8 as U+FFFD.
TEST(Frame, OutOfFormatNumbersAndTextsStillEncode) {
    const std::vector<Frame> frames{
        Frame(Reset{1, ~0ull, 5}),
        Frame(frame::CloseReason{std::string("ok \xff\xc3 end \xc3\xa9")})};
    auto back = decode_frames(encode_frames(frames));
    ASSERT_TRUE(std::holds_alternative<std::vector<Frame>>(back));
    const auto& got = std::get<std::vector<Frame>>(back);
    ASSERT_EQ(got.size(), 2u);
    // Clamping is per field: the reason, 2^64 - 1, comes back as 2^60 - 1, while the final size
    // beside it stays 5.
    EXPECT_EQ(got[0].as<Reset>().reason, (1ull << 60) - 1);
    EXPECT_EQ(got[0].as<Reset>().final_size, 5u);
    // Byte ff can never occur in UTF-8, and the first c3 opens a two-byte sequence that the
    // following space breaks off. Each becomes its own ef bf bd and the space survives; the
    // closing c3 a9 is valid and stays as it is.
    EXPECT_EQ(got[1].as<frame::CloseReason>().text, "ok \xef\xbf\xbd\xef\xbf\xbd end \xc3\xa9");
}

// Acks, pings, resets and windows are written without building a record: the
// bytes and the length are the record encoder's, numbers beyond the format
// clamped as every frame clamps them.
TEST(Frame, DirectEncodersMatchTheRecordEncoder) {
    // 2^60 - 1 is the last number kept as given and 2^60 the first one clamped, so both sides of
    // the limit are covered.
    const std::uint64_t numbers[] = {0, 15, 16, 1ull << 20, (1ull << 60) - 1, 1ull << 60, ~0ull};
    for (std::uint64_t n : numbers) {
        for (const Frame& f : {Frame(Ping{}), Frame(Reset{n, n / 2, 16}), Frame(Window{n, n})}) {
            Bytes direct;
            f.encode_into(direct);
            EXPECT_EQ(direct, enc(f.to_record())) << f.kind() << " " << n;
            EXPECT_EQ(f.encoded_len(), direct.size());
        }
        for (std::size_t count : {0, 1, 40}) {
            std::vector<AckRange> ranges;
            // Odd entries carry n itself as their second number, so clamping is tested inside
            // ranges too. With n = 2^60 and i = 1 the range is {2^59, 2^60}, and only the second
            // number is clamped.
            for (std::size_t i = 0; i < count; ++i) ranges.push_back({n / (i + 1), i % 2 ? n : i});
            const Ack a{n, n / 3, ranges};
            Bytes direct;
            encode_ack(direct, a.largest, a.delay_us, a.ranges);
            EXPECT_EQ(direct, enc(Frame(a).to_record())) << n << " " << count;
            EXPECT_EQ(ack_encoded_len(a.largest, a.delay_us, a.ranges), direct.size());
            auto back = decode_frames(direct);
            ASSERT_TRUE(std::holds_alternative<std::vector<Frame>>(back));
            // Only the count is compared, since numbers above the limit come back clamped and
            // would not equal the originals.
            EXPECT_EQ(std::get<std::vector<Frame>>(back)[0].as<Ack>().ranges.size(), count);
        }
    }
}

// A packet mixing acks and streams of the common shape (read as views) with ones
// the general decoder reads: every frame in order, each ack with its own ranges,
// stream data viewing the packet.
TEST(Frame, ViewsAndWholeFramesInOnePacket) {
    Bytes p = encode_frames({Ack{50, 7, {{0, 3}, {2, 4}}},
                             Stream{9, 100, Bytes(20, 0xcd), false, std::nullopt, std::nullopt}});
    // An ack whose range lacks its gap field: not the encoder's shape.
    const Bytes odd = enc(rec(3).with(1, Draft::uint(9)).with(
        3, Draft::of_list({std::move(Draft::record().with(2, Draft::uint(5)))})));
    p.insert(p.end(), odd.begin(), odd.end());
    // This encoder and the stream encoder below append to what the buffer already holds, which is
    // how the packet grows to five frames.
    encode_ack(p, 80, 0, std::vector<AckRange>{{0, 1}});
    encode_stream_frame(p, 9, 120, Bytes(3, 1), true, std::nullopt, std::nullopt);

    FrameList list;
    list.ranges.push_back({99, 99});  // left from an earlier packet
    // An empty result means success; the frames themselves are delivered through list.
    ASSERT_FALSE(decode_frames_into(p, list));
    ASSERT_EQ(list.items.size(), 5u);
    const auto& a0 = std::get<AckView>(list.items[0]);
    EXPECT_EQ(a0.largest, 50u);
    // An ack view's ranges are looked up through the list. The leftover {99, 99} must not show up
    // here or shift which ranges belong to which ack.
    EXPECT_EQ(std::vector<AckRange>(list.ranges_of(a0).begin(), list.ranges_of(a0).end()),
              (std::vector<AckRange>{{0, 3}, {2, 4}}));
    const auto& s1 = std::get<StreamView>(list.items[1]);
    EXPECT_EQ(s1.offset, 100u);
    EXPECT_EQ(s1.data.size(), 20u);
    // The data must lie inside p rather than in a copy, so p has to stay alive and unchanged for
    // as long as the view is read.
    EXPECT_TRUE(s1.data.data() >= p.data() && s1.data.data() + 20 <= p.data() + p.size());
    // The absent gap and the absent delay both read as 0, which gives the range {0, 5}.
    EXPECT_EQ(std::get<Frame>(list.items[2]).as<Ack>(), (Ack{9, 0, {{0, 5}}}));
    const auto& a3 = std::get<AckView>(list.items[3]);
    // The ack read whole in between must not disturb this lookup: the view still finds only its
    // own range.
    EXPECT_EQ(std::vector<AckRange>(list.ranges_of(a3).begin(), list.ranges_of(a3).end()),
              (std::vector<AckRange>{{0, 1}}));
    // With fin the stream frame is not the common shape; it is read whole.
    EXPECT_EQ(std::get<Frame>(list.items[4]).as<Stream>(),
              (Stream{9, 120, Bytes(3, 1), true, std::nullopt, std::nullopt}));

    // Errors are the general decoder's.
    p.push_back(0x80);
    // Growing p may have moved its bytes, and this call decodes into the same list, so the views
    // and references taken above must not be used from here on.
    auto e = decode_frames_into(p, list);
    ASSERT_TRUE(e);
    EXPECT_EQ(std::string(e->text), "encoding");
}
