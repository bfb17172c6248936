// Connection behaviour end to end in the simulator.
#include <gtest/gtest.h>

#include "link/tests/sim.hpp"

using namespace velkaron_link;
using namespace velkaron_link::testing;
using conn::IoPoll;
using frame::Priority;
using frame::Service;

namespace {

// Each end becomes established on its own, so tests wait for both before they use streams or
// compare state.
bool established(Pair& p) {
    return p.ca->is_established() && p.cb->is_established();
}

// Writes `data` on stream `id` of `c` as far as the buffer takes it.
struct Writer {
    Conn* c;
    std::uint64_t id;
    const std::vector<std::uint8_t>* data;
    std::size_t pos = 0;
    bool finished = false;
    void pump() {
        while (pos < data->size()) {
            // Offers at most 1 MiB per call; the stream may take less, and only what it took is
            // added to pos.
            std::size_t n = std::min<std::size_t>(data->size() - pos, 1 << 20);
            // The wake-up callback does nothing because the tests call pump again from sim.app,
            // which polls the stream instead.
            auto r = c->stream_write(
                id, [] {}, ByteView(data->data() + pos, n));
            // A ready result with zero bytes also stops the loop, which would otherwise spin
            // without progress.
            if (r.state != IoPoll::State::Ready || r.n == 0) return;
            pos += r.n;
        }
        // Reached only when every byte was accepted. The flag keeps later pumps from finishing the
        // stream twice; empty data finishes on the first pump.
        if (!finished) {
            c->stream_finish(id);
            finished = true;
        }
    }
};

// Collects one incoming stream. Without an id it takes the first stream the connection offers and
// stays with it; ended and error are final, so later pumps read nothing more.
struct Reader {
    Conn* c;
    std::optional<std::uint64_t> id;
    std::vector<std::uint8_t> got;
    bool ended = false;
    std::optional<conn::StreamError> error;
    void pump() {
        if (!id) {
            if (auto a = c->accept_stream()) id = a->id;
            if (!id) return;
        }
        std::vector<std::uint8_t> buf(1 << 16);
        // Reads until the stream has nothing ready, ends or fails, so one pump empties whatever
        // has arrived.
        while (!ended && !error) {
            auto r = c->stream_read(
                *id, [] {}, buf);
            if (r.state == IoPoll::State::Ready) {
                // Only the first r.n bytes of the buffer belong to this read; the rest is left
                // over from earlier ones.
                got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n));
            } else if (r.state == IoPoll::State::End) {
                ended = true;
            } else if (r.state == IoPoll::State::Error) {
                error = r.error;
            } else {
                return;
            }
        }
    }
};

// The standard fixes the output of mt19937 for a given seed, so the same arguments give the same
// bytes on every platform and a failure can be repeated.
std::vector<std::uint8_t> seeded_bytes(std::size_t n, std::uint32_t seed) {
    std::vector<std::uint8_t> v(n);
    std::mt19937 g(seed);
    for (auto& b : v) b = static_cast<std::uint8_t>(g());
    return v;
}

}  // namespace

TEST(Connection, EstablishesAndCarriesAStream) {
    Pair p = make_pair();
    Sim sim(p, {}, {});
    ASSERT_TRUE(sim.run_until([&] { return established(p); }, 2s));
    // Establishment itself counts as one rekey on each side. Later tests that count rekeys include
    // this first one.
    EXPECT_EQ(p.ca->stats().rekeys, 1u);
    EXPECT_EQ(p.cb->stats().rekeys, 1u);
    ASSERT_TRUE(p.ca->peer_identity());
    EXPECT_TRUE(p.ca->peer_identity()->verified);
    EXPECT_TRUE(p.cb->peer_identity()->verified);

    auto data = seeded_bytes(300000, 1);
    auto id = p.ca->open_stream(Service::core_service(1), Priority::Interactive);
    ASSERT_TRUE(id);
    Writer w{p.ca.get(), *id, &data};
    Reader r{p.cb.get(), {}, {}, false, {}};
    // The lambda refers to the local writer and reader, so both have to live as long as the
    // simulator keeps calling it.
    sim.app = [&] {
        w.pump();
        r.pump();
    };
    ASSERT_TRUE(sim.run_until([&] { return r.ended; }, 10s));
    EXPECT_EQ(r.got, data);
}

namespace {

// Bulk transfer through a lossy, reordering, duplicating path; returns the
// pair for further checks.
void bulk_transfer(std::size_t bytes, std::uint64_t rekey_packets, Pair& p, Sim& sim) {
    ASSERT_TRUE(sim.run_until([&] { return established(p); }, 5s));
    auto data = seeded_bytes(bytes, 7);
    auto id = p.ca->open_stream(Service::core_service(2), Priority::Background);
    ASSERT_TRUE(id);
    Writer w{p.ca.get(), *id, &data};
    Reader r{p.cb.get(), {}, {}, false, {}};
    sim.app = [&] {
        w.pump();
        r.pump();
    };
    // Waiting also stops on a stream error or a close, so those are reported by the checks below
    // and not as a timeout after 600 simulated seconds.
    ASSERT_TRUE(sim.run_until([&] { return r.ended || r.error || p.ca->is_closed(); }, 600s))
        << p.ca->debug_flow();
    ASSERT_FALSE(r.error);
    ASSERT_FALSE(p.ca->is_closed()) << p.ca->close_reason()->text();
    ASSERT_EQ(r.got.size(), data.size());
    EXPECT_TRUE(r.got == data);
    (void)rekey_packets;
}

}  // namespace

TEST(Connection, BulkTransferSurvivesLossReorderDuplicationAndRekeys) {
    PairOptions opt;
    // Ten MiB needs more than 8,000 packets of about 1,200 bytes. A rekey every 2,000 packets,
    // plus the one at establishment, leaves room above the three required below.
    opt.settings.rekey_packets = 2000;
    Pair p = make_pair(opt);
    LinkModel m;
    m.bandwidth = 125e6;  // 1 Gbit/s
    m.delay = 10ms;
    m.loss = 0.05;
    m.reorder = 0.10;
    m.duplicate = 0.01;
    Sim sim(p, m, m, 42);
    bulk_transfer(10 << 20, 2000, p, sim);
    EXPECT_GE(p.ca->stats().rekeys, 3u);
    // Guards the test itself: with no packet recorded as lost, the transfer would have proved
    // nothing about recovery.
    EXPECT_GT(p.ca->stats().packets_lost, 0u);
}

TEST(Connection, SessionWindowGrowsWhileTheReaderKeepsUpAndIsGivenBack) {
    // The counter is shared by all connections in the process, so the exact sums below hold only
    // if it starts at zero, with no other connection holding extra window.
    ASSERT_EQ(Conn::process_extra_window(), 0u);
    {
        // The pair lives in an inner scope so that both connections are destroyed, and their extra
        // window returned, before the final check.
        Pair p = make_pair();
        LinkModel m;
        m.bandwidth = 125e6;
        m.delay = 10ms;
        Sim sim(p, m, m, 8);
        bulk_transfer(16 << 20, 0, p, sim);
        EXPECT_GT(p.cb->session_window(), 1u << 20);
        EXPECT_LE(p.cb->session_window(), 16u << 20);
        // Each session starts with 1 MiB that is not counted as extra, hence 2 MiB are taken off
        // the sum of both windows.
        EXPECT_EQ(Conn::process_extra_window(),
                  p.ca->session_window() + p.cb->session_window() - (2u << 20));
    }
    EXPECT_EQ(Conn::process_extra_window(), 0u);
}

namespace {

// Returns a pair past its handshake. The simulator used for that is gone on return, so callers
// either pass packets by hand or attach a new Sim and set its clock to later(0s).
Pair established_pair(PairOptions opt = {}) {
    Pair p = make_pair(opt);
    Sim sim(p, {}, {});
    // EXPECT is used because ASSERT cannot return from a function that yields a value; a failed
    // setup is reported, but the caller still gets the pair.
    EXPECT_TRUE(sim.run_until([&] { return established(p); }, 2s));
    // Let the last acknowledgements settle.
    sim.run_for(100ms);
    return p;
}

// Encodes the frames into one plaintext, the form process_plaintext_for_test takes. That call
// needs no sealed packet: the test picks the packet number itself.
Bytes frames(std::vector<frame::Frame> f) {
    return frame::encode_frames(f);
}

// Starts one second after t0 so that connections set up by established_pair see time move forward.
Instant later(Duration d) {
    return t0() + 1s + d;
}

}  // namespace

TEST(Connection, DropsMalformedAndReplayedPackets) {
    Pair p = established_pair();
    Instant now = later(0s);
    // seal_frames builds a sealed packet directly and hands it to the test, which then decides
    // when, where and how often it arrives.
    auto pkt = p.ca->seal_frames(frame::Ping{}, now);
    ASSERT_TRUE(p.cb->recv_packet(pkt, p.path_b, now));
    std::uint64_t rejected = p.cb->stats().packets_rejected;
    // The same packet again is refused before any decryption.
    EXPECT_FALSE(p.cb->recv_packet(pkt, p.path_b, now));
    struct Case {
        const char* name;
        std::function<void(Bytes&)> edit;
    };
    // Each edit breaks one property of a valid packet. The last flips a single bit of the
    // ciphertext, which authenticated decryption has to notice.
    const Case cases[] = {
        {"31 bytes", [](Bytes& b) { b.resize(31); }},
        {"1225 bytes", [](Bytes& b) { b.resize(1225); }},
        {"key phase 2", [](Bytes& b) { b[1] = 2; }},
        {"reserved byte", [](Bytes& b) { b[3] = 1; }},
        {"kind", [](Bytes& b) { b[0] = 5; }},
        {"ciphertext", [](Bytes& b) { b[20] ^= 1; }},
    };
    for (const auto& c : cases) {
        // A fresh packet for each case gives it an unused number, so the replay check cannot be
        // what refuses it.
        Bytes b = p.ca->seal_frames(frame::Ping{}, now);
        c.edit(b);
        EXPECT_FALSE(p.cb->recv_packet(b, p.path_b, now)) << c.name;
    }
    // One replay plus six edited packets makes seven more rejections than before.
    EXPECT_EQ(p.cb->stats().packets_rejected, rejected + 1 + std::size(cases));
    // A number that fell out of the 4096-packet window is refused.
    Bytes old = p.ca->seal_frames(frame::Ping{}, now);
    Bytes last;
    // With old at number N, the last packet here is N + 4097, one step more than the window
    // reaches back. Since old was never delivered, its age is the only reason to refuse it.
    for (int i = 0; i < 4097; ++i) last = p.ca->seal_frames(frame::Padding{}, now);
    ASSERT_TRUE(p.cb->recv_packet(last, p.path_b, now));
    EXPECT_FALSE(p.cb->recv_packet(old, p.path_b, now));
    // Refused packets are dropped without harming the session; otherwise anyone able to send to
    // the address could end it.
    EXPECT_FALSE(p.cb->is_closed());
}

TEST(Connection, ResponderWaitsAndSendsItsProofFirst) {
    Pair p = make_pair();
    // The responder has nothing to send until a packet from the initiator has reached it.
    EXPECT_FALSE(p.cb->poll_transmit(t0()));
    // A local close before it may send records the reason but sends nothing.
    Pair q = make_pair();
    q.cb->close_local(conn::CloseReason::closed_locally("bye"));
    // The first reason is kept; a second close must not overwrite it.
    q.cb->close_local(conn::CloseReason::closed_locally("second"));
    EXPECT_EQ(q.cb->close_reason()->text(), "closed locally: bye");
    EXPECT_FALSE(q.cb->poll_transmit(t0()));
    // Since no close packet can go out, the connection is finished at once instead of waiting to
    // send one.
    EXPECT_TRUE(q.cb->is_finished());

    auto first = p.ca->poll_transmit(t0());
    ASSERT_TRUE(first);
    ASSERT_TRUE(p.cb->recv_packet(first->packet, p.path_b, t0()));
    auto events = p.cb->take_events();
    ASSERT_FALSE(events.empty());
    // The confirmation has to come before any other event the first packet causes.
    EXPECT_EQ(events[0].kind, conn::ConnEvent::Kind::Confirmed);
    EXPECT_EQ(events[0].counter, 7u);
    // The same responder that stayed silent above may transmit now that the initiator's packet has
    // arrived.
    EXPECT_TRUE(p.cb->poll_transmit(t0()));
}

TEST(Connection, FramesBeforeEstablishment) {
    // A datagram path can reorder, so a frame may overtake the proof and is tolerated. A stream
    // carrier delivers in order, so there the same frame shows a peer breaking the protocol.
    for (bool tcp : {false, true}) {
        SCOPED_TRACE(tcp ? "tcp" : "udp");
        PairOptions opt;
        opt.stream_carrier = tcp;
        Pair p = make_pair(opt);
        Bytes ping = p.ca->seal_frames(frame::Ping{}, t0());
        // The packet is accepted in both runs because it decrypts correctly; the difference lies
        // in how the frame inside is treated.
        EXPECT_TRUE(p.cb->recv_packet(ping, p.path_b, t0()));
        if (tcp) {
            ASSERT_TRUE(p.cb->is_closed());
            EXPECT_EQ(p.cb->close_reason()->text(),
                      "protocol violation: frame before device proof");
        } else {
            EXPECT_FALSE(p.cb->is_closed());
            // Fails only if an acknowledgement exists and a timer is already due, so the early
            // frame must not trigger an immediate answer.
            EXPECT_FALSE(p.cb->ack_frame(t0()) && p.cb->poll_timeout() <= t0());
        }
    }
}

TEST(Connection, PreviousKeyHasAGracePeriod) {
    Pair p = make_pair();
    Sim sim(p, {}, {});
    ASSERT_TRUE(sim.run_until([&] { return established(p); }, 2s));
    sim.run_for(50ms);
    // Sealed under the responder's current key, delivered after the next rekey.
    Bytes early1 = p.cb->seal_frames(frame::Padding{}, sim.now);
    // Two packets are needed because each number is accepted once; reusing the first for the late
    // delivery would test replay and not the grace period.
    Bytes early2 = p.cb->seal_frames(frame::Padding{}, sim.now);
    std::uint8_t phase = p.cb->key_phase();
    p.ca->start_rekey(sim.now);
    // The key phase changes when the responder switches keys, which turns both packets held back
    // into packets of the previous key.
    ASSERT_TRUE(sim.run_until([&] { return p.cb->key_phase() != phase; }, 2s));
    EXPECT_EQ(p.ca->stats().rekeys, 2u);
    // Four seconds after the switch the old key still opens packets; at six seconds it no longer
    // does, so the limit lies between the two.
    EXPECT_TRUE(p.ca->recv_packet(early1, p.path_a, sim.now + 4s));
    EXPECT_FALSE(p.ca->recv_packet(early2, p.path_a, sim.now + 6s));
}

TEST(Connection, CloseTextCarriesTheAgentAndReachesThePeer) {
    PairOptions opt;
    opt.settings.agent = "velkaron/1";
    Pair p = make_pair(opt);
    Sim sim(p, {}, {});
    ASSERT_TRUE(sim.run_until([&] { return established(p); }, 2s));
    // The packet number is far above any the handshake used, so the frame is taken as new.
    p.cb->process_plaintext_for_test(frames({frame::Stream{0, 0, {1}, false, {}, {}}}), 1 << 20,
                                     p.path_b, sim.now);
    ASSERT_TRUE(p.cb->is_closed());
    EXPECT_EQ(p.cb->close_reason()->text(), "protocol violation: stream id 0");
    ASSERT_TRUE(sim.run_until([&] { return p.ca->is_closed(); }, 1s));
    // The receiver puts its own prefix before the text. The agent is added only to what goes over
    // the wire, which is why the local reason above lacks it.
    EXPECT_EQ(p.ca->close_reason()->text(),
              "closed by peer: protocol violation: stream id 0; velkaron/1");
    // A closed connection asks for no further timer, so an event loop does not keep waking for it.
    EXPECT_FALSE(p.cb->poll_timeout());
}

TEST(Connection, AckFramesAndReceivedRanges) {
    Pair p = make_pair();
    for (std::uint64_t n : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 12})
        p.cb->process_plaintext_for_test(frames({frame::Padding{}}), n, p.path_b, t0());
    auto a = p.cb->ack_frame(t0() + 5ms);
    ASSERT_TRUE(a);
    const auto& ack = a->as<frame::Ack>();
    EXPECT_EQ(ack.largest, 12u);
    EXPECT_EQ(ack.delay_us, 5000u);
    // Ranges run downwards from the largest number as gap and length. {0, 1} is packet 12 itself;
    // {2, 10} skips 11 and 10, then covers 9 to 0.
    EXPECT_EQ(ack.ranges, (std::vector<frame::AckRange>{{0, 1}, {2, 10}}));
    // A 33rd range pushes out the lowest, which is never acknowledged again.
    Pair q = make_pair();
    // Even numbers from 0 to 64 give 33 separate ranges of one packet each, one more than is kept.
    for (std::uint64_t n = 0; n <= 64; n += 2)
        q.cb->process_plaintext_for_test(frames({frame::Padding{}}), n, q.path_b, t0());
    auto wide_frame = q.cb->ack_frame(t0());
    ASSERT_TRUE(wide_frame);
    const auto& wide = wide_frame->as<frame::Ack>();
    EXPECT_EQ(wide.ranges.size(), 32u);
    // Walks down from 65: the first range takes 1 and the other 31 take gap 1 plus length 1, so 65
    // - 1 - 62 = 2. Packet 0 was dropped.
    std::uint64_t lowest = wide.largest + 1;
    for (const auto& r : wide.ranges) lowest -= r.gap + r.length;
    EXPECT_EQ(lowest, 2u);
}

TEST(Connection, ProbeTimeoutBacksOffAndCollapsesTheWindow) {
    Pair p = make_pair();
    EXPECT_EQ(p.ca->pto(), 310ms);
    LinkModel m;
    m.delay = 5ms;
    Sim sim(p, m, m);
    ASSERT_TRUE(sim.run_until([&] { return established(p); }, 2s));
    sim.run_for(200ms);
    // Taken after the handshake traffic has settled, because every later value is compared with a
    // multiple of it.
    Duration base = p.ca->pto();
    auto data = seeded_bytes(200000, 3);
    auto id = *p.ca->open_stream(Service::core_service(1), Priority::Interactive);
    Writer w{p.ca.get(), id, &data};
    sim.app = [&] { w.pump(); };
    // Cuts the direction from a to b, so data keeps being sent but nothing is acknowledged.
    sim.up[0] = false;
    std::vector<Duration> seen;
    sim.run_until(
        [&] {
            // Records each change once, however often the condition runs. Seven entries are the
            // base and six doublings, up to 64 times the base.
            if (seen.empty() || seen.back() != p.ca->pto()) seen.push_back(p.ca->pto());
            return seen.size() >= 7;
        },
        120s);
    ASSERT_GE(seen.size(), 7u);
    for (std::size_t i = 1; i < 7; ++i) EXPECT_EQ(seen[i], base * (1 << i)) << i;
    EXPECT_EQ(p.ca->cwnd(), 4928u);
    sim.up[0] = true;
    // An acknowledgement ends the backoff. The check allows up to twice the base because new
    // round-trip samples may move the value slightly.
    ASSERT_TRUE(sim.run_until([&] { return p.ca->pto() < base * 2; }, 120s));
}

TEST(Connection, DatagramsQueueDeliverAndRefuseOversize) {
    Pair p = established_pair();
    std::array<std::uint8_t, 16> ch{};
    ch[0] = 9;
    auto rx = p.cb->subscribe(ch, Priority::RealTime);
    // send_datagram returns an error or nothing, so an empty result means the datagram was
    // accepted. 1,140 bytes is the largest payload that passes.
    EXPECT_FALSE(p.ca->send_datagram(ch, Priority::RealTime, Bytes(1140, 1)));
    auto big = p.ca->send_datagram(ch, Priority::RealTime, Bytes(1141, 1));
    ASSERT_TRUE(big);
    EXPECT_EQ(big->display(), "datagram too large");
    Sim sim(p, {}, {});
    sim.now = later(0s);
    ASSERT_TRUE(sim.run_until([&] { return !rx->items.empty(); }, 1s));
    EXPECT_EQ(rx->items.front().size(), 1140u);
    // The 1025th waiting datagram of one level pushes out the oldest.
    for (std::uint32_t i = 0; i < 1025; ++i) {
        // The payload is the running number, which shows afterwards exactly which datagrams
        // survived.
        Bytes b(4);
        std::memcpy(b.data(), &i, 4);
        p.ca->send_datagram(ch, Priority::Background, b);
    }
    // Clears the earlier large datagram so that only the numbered ones are counted. The simulator
    // did not run while they were queued, so the limit was really reached.
    rx->items.clear();
    sim.run_for(2s);
    ASSERT_FALSE(rx->items.empty());
    std::uint32_t first;
    std::memcpy(&first, rx->items.front().data(), 4);
    // Number 0 was pushed out by number 1,024, leaving 1 to 1,024.
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(rx->items.size(), 1024u);
    // Closing ends the subscription.
    p.cb->close_local(conn::CloseReason::closed_locally("done"));
    // Subscribers learn of the close through this flag, and a later send fails with the reason of
    // the close in its text.
    EXPECT_TRUE(rx->ended);
    EXPECT_EQ(p.cb->send_datagram(ch, Priority::RealTime, Bytes(1, 1))->display(),
              "session closed: closed locally: done");
}

TEST(Connection, StreamIdLimits) {
    struct Case {
        std::uint64_t id;
        const char* error;  // nullptr: accepted
    };
    // The initiator opens odd ids. A first id of 8193 skips 1 to 8191, which is 4,096 streams and
    // allowed; 8195 skips 4,097 and closes the connection.
    const Case cases[] = {{1, nullptr},
                          {8193, nullptr},
                          {8195, "stream id skips too many streams"},
                          {2, nullptr /* own parity: ignored */}};
    for (const auto& c : cases) {
        // Each case needs a new pair, since the limit depends on the highest id seen so far and a
        // violation closes the connection.
        Pair p = established_pair();
        p.cb->process_plaintext_for_test(
            frames({frame::Stream{c.id, 0, {1}, false, Service::core_service(1), {}}}), 1 << 20,
            p.path_b, later(0s));
        if (c.error) {
            ASSERT_TRUE(p.cb->is_closed()) << c.id;
            EXPECT_EQ(p.cb->close_reason()->detail, c.error);
        } else {
            EXPECT_FALSE(p.cb->is_closed()) << c.id;
        }
    }
    // Skipped ids may arrive later in any order; an id below the highest that
    // is not waiting is ignored.
    Pair p = established_pair();
    auto feed = [&](std::uint64_t id, std::uint64_t pn) {
        p.cb->process_plaintext_for_test(
            frames({frame::Stream{id, 0, {1}, false, Service::core_service(1), {}}}), pn, p.path_b,
            later(0s));
    };
    // Id 9 leaves 1, 3, 5 and 7 waiting. The later two fill gaps, while 5 and 7 hold no state,
    // hence a count of three.
    feed(9, 100);
    feed(3, 101);
    feed(1, 102);
    EXPECT_EQ(p.cb->stream_count(), 3u);
    std::vector<std::uint64_t> accepted;
    while (auto a = p.cb->accept_stream()) accepted.push_back(a->id);
    // Streams are offered in order of arrival, not in order of id.
    EXPECT_EQ(accepted, (std::vector<std::uint64_t>{9, 3, 1}));
}

TEST(Connection, StreamErrors) {
    struct Case {
        std::vector<frame::Frame> frames;
        const char* error;
    };
    // Builds a chunk of stream 1. With fin set, the final size is off + len, so an empty chunk can
    // end the stream at any offset.
    auto s = [](std::uint64_t off, std::size_t len, bool fin) {
        return frame::Frame(
            frame::Stream{1, off, Bytes(len, 1), fin, Service::core_service(1), {}});
    };
    // In each case the last frame breaks the rule. For example, 150 bytes have arrived when a fin
    // claims a size of 100, and a byte at offset 262,144 lies one past the initial window of 256
    // KiB.
    const Case cases[] = {
        {{s(0, 150, false), s(100, 0, true)}, "fin below received data"},
        {{s(0, 10, true), s(5, 10, false)}, "data after fin"},
        {{s(262144, 1, false)}, "stream flow control"},
        {{frame::Reset{0, 0, 0}}, "stream id 0"},
        {{s(0, 10, false), frame::Reset{1, 0, 5}}, "reset below data received"},
        {{s(0, 10, true), frame::Reset{1, 0, 12}}, "reset and fin differ"},
    };
    for (const auto& c : cases) {
        Pair p = established_pair();
        std::uint64_t pn = 1000;
        // Each frame goes into its own packet with a rising number, so none is dropped as a
        // duplicate before its content is checked.
        for (const auto& f : c.frames)
            p.cb->process_plaintext_for_test(frames({f}), pn++, p.path_b, later(0s));
        ASSERT_TRUE(p.cb->is_closed()) << c.error;
        EXPECT_EQ(p.cb->close_reason()->detail, c.error);
    }
}

TEST(Connection, StreamHandleSemantics) {
    Pair p = established_pair();
    Sim sim(p, {}, {});
    sim.now = later(0s);
    auto id = *p.ca->open_stream(Service::core_service(5), Priority::Interactive);
    Bytes hello = {'h', 'i'};
    EXPECT_EQ(p.ca->stream_write(
                      id, [] {}, hello)
                  .n,
              2u);
    p.ca->stream_finish(id);
    // Finishing closes only the sending side, and a write after it reports a broken pipe. A write
    // after a reset reports a different error further down.
    EXPECT_EQ(p.ca->stream_write(
                      id, [] {}, hello)
                  .error,
              conn::StreamError::BrokenPipe);
    auto reset_id = *p.ca->open_stream(Service::core_service(5), Priority::Interactive);
    p.ca->stream_write(
        reset_id, [] {}, hello);
    auto dropped_id = *p.ca->open_stream(Service::core_service(6), Priority::Background);
    p.ca->stream_write(
        dropped_id, [] {}, hello);
    // Lets the peer see all three streams before two of them are reset, so it can accept them with
    // their service and priority.
    sim.run_for(200ms);
    std::map<std::uint64_t, conn::AcceptedStream> got;
    while (auto a = p.cb->accept_stream()) got.emplace(a->id, *a);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got.at(dropped_id).priority, Priority::Background);
    EXPECT_TRUE(got.at(dropped_id).service == Service::core_service(6));

    p.ca->stream_reset(reset_id, 77);
    EXPECT_EQ(p.ca->stream_write(
                      reset_id, [] {}, hello)
                  .error,
              conn::StreamError::ConnectionReset);
    p.ca->stream_dropped(dropped_id);  // neither finished nor reset: reset with reason 0
    sim.run_for(200ms);
    std::array<std::uint8_t, 16> buf;
    EXPECT_EQ(p.cb->stream_read(
                      reset_id, [] {}, buf)
                  .error,
              conn::StreamError::ConnectionReset);
    // The reason given to stream_reset travels to the peer unchanged, and a handle that was simply
    // dropped arrives as reason 0.
    EXPECT_EQ(p.cb->stream_reset_by_peer(reset_id), 77u);
    EXPECT_EQ(p.cb->stream_reset_by_peer(dropped_id), 0u);

    // After the connection closes the remaining data is read first.
    p.cb->close_local(conn::CloseReason::closed_locally("x"));
    auto r = p.cb->stream_read(
        id, [] {}, buf);
    // The two bytes arrived before the close and must not be lost; only when they are read does
    // the stream report its end.
    EXPECT_EQ(r.state, IoPoll::State::Ready);
    EXPECT_EQ(r.n, 2u);
    EXPECT_EQ(p.cb->stream_read(
                      id, [] {}, buf)
                  .state,
              IoPoll::State::End);
    auto other = p.cb->stream_read(
        reset_id + 100, [] {}, buf);
    // An id the connection has no stream for gives an error of its own, neither an end nor a
    // reset.
    EXPECT_EQ(other.error, conn::StreamError::NotConnected);
}

TEST(Connection, HostilePeerCannotInflateMemory) {
    {
        // Overlapping chunks beyond a gap: every byte is held once.
        Pair p = established_pair();
        std::uint64_t pn = 1000;
        // Offsets 1, 98, 195 and so on up to 261,125 each carry 1,000 bytes, so neighbours overlap
        // by 903. Storing all 2,693 chunks whole would take about 2.7 MB.
        for (std::uint64_t off = 1; off + 1000 <= 262144; off += 97) {
            p.cb->process_plaintext_for_test(
                frames({frame::Stream{1, off, Bytes(1000, 7), false, {}, {}}}), pn++, p.path_b,
                later(0s));
        }
        ASSERT_FALSE(p.cb->is_closed());
        EXPECT_LE(p.cb->buffered_receive_bytes(), 262144u);
        EXPECT_EQ(p.cb->buffered_receive_bytes(), 262125u - 1);  // [1, 262125)
        // Filling the gap delivers the bytes exactly once, in order.
        p.cb->process_plaintext_for_test(
            frames({frame::Stream{1, 0, Bytes(1, 7), false, Service::core_service(1), {}}}), pn++,
            p.path_b, later(0s));
        // The stream becomes available only now, as the chunk at offset 0 is the one that names
        // the service.
        auto a = p.cb->accept_stream();
        ASSERT_TRUE(a);
        std::vector<std::uint8_t> buf(300000);
        auto r = p.cb->stream_read(
            a->id, [] {}, buf);
        // The single byte at offset 0 joins the 262,124 held ones. The buffer is larger than that,
        // so one read returns everything and leaves nothing stored.
        EXPECT_EQ(r.n, 262125u);
        EXPECT_EQ(p.cb->buffered_receive_bytes(), 0u);
    }
    {
        // The 4,097th live peer stream gets no state, only a reset.
        Pair p = established_pair();
        std::uint64_t pn = 1000;
        // Runs through ids 1 to 8193. The first 4,096 streams stay open because none is finished,
        // so the last one meets the limit.
        for (std::uint64_t i = 0; i < 4097; ++i) {
            p.cb->process_plaintext_for_test(
                frames({frame::Stream{
                    1 + 2 * i, 0, Bytes(10, 1), false, Service::core_service(1), {}}}),
                pn++, p.path_b, later(0s));
        }
        ASSERT_FALSE(p.cb->is_closed());
        // Going over the limit refuses the one stream and leaves the session open.
        EXPECT_EQ(p.cb->stream_count(), 4096u);
        // A second frame for the refused stream is ignored and creates nothing.
        p.cb->process_plaintext_for_test(
            frames({frame::Stream{1 + 2 * 4096, 10, Bytes(10, 1), false, {}, {}}}), pn++, p.path_b,
            later(0s));
        EXPECT_EQ(p.cb->stream_count(), 4096u);
        EXPECT_FALSE(p.cb->is_closed());
    }
    {
        // A flood of path challenges keeps one answer per path.
        Pair p = established_pair();
        for (std::uint64_t i = 0; i < 10000; ++i)
            p.cb->process_plaintext_for_test(frames({frame::PathChallenge{i}}), 1000 + i, p.path_b,
                                             later(0s));
        // All the challenges came over the same path, so a newer one replaces the waiting answer
        // and the queue cannot grow with them.
        EXPECT_EQ(p.cb->pending_path_responses(), 1u);
    }
}

TEST(Connection, RealTimeDatagramsStayFastBesideABulkTransfer) {
    Pair p = established_pair();
    LinkModel m;
    m.bandwidth = 10e6 / 8;  // 10 Mbit/s
    m.delay = 30ms;          // 60 ms round trip
    m.queue_limit = 256 * 1024;
    Sim sim(p, m, m, 5);
    sim.now = later(0s);
    // 4 MiB take about 3.4 s at 1.25 MB/s. Datagrams start after 2 s at 20 ms intervals, which
    // yields around 67 samples, above the 50 required.
    auto data = seeded_bytes(4 << 20, 9);
    auto id = *p.ca->open_stream(Service::core_service(2), Priority::Background);
    Writer w{p.ca.get(), id, &data};
    Reader r{p.cb.get(), {}, {}, false, {}};
    std::array<std::uint8_t, 16> ch{};
    ch[0] = 1;
    auto rx = p.cb->subscribe(ch, Priority::RealTime);
    Instant next_dgram = sim.now + 2s;  // once the transfer has filled the queue
    std::vector<double> delays;
    sim.app = [&] {
        w.pump();
        r.pump();
        if (sim.now >= next_dgram) {
            Bytes b(200);
            // The send time travels inside the datagram. Both ends share the simulator's clock, so
            // the difference on arrival is the true one-way delay.
            std::int64_t ns = (sim.now - t0()).count();
            std::memcpy(b.data(), &ns, 8);
            p.ca->send_datagram(ch, Priority::RealTime, b);
            // Advancing from the planned time and not from now keeps the average rate steady when
            // a step comes late.
            next_dgram += 20ms;
        }
        while (auto d = rx->try_recv()) {
            std::int64_t ns;
            std::memcpy(&ns, d->data(), 8);
            delays.push_back(seconds(sim.now - (t0() + Duration(ns))));
        }
    };
    ASSERT_TRUE(sim.run_until([&] { return r.ended; }, 120s));
    EXPECT_EQ(r.got, data);
    ASSERT_GT(delays.size(), 50u);
    std::sort(delays.begin(), delays.end());
    // Integer arithmetic picks the index: with 67 sorted samples, 67 * 95 / 100 = 63. The result
    // is below the size for any non-empty list.
    double p95 = delays[delays.size() * 95 / 100];
    // 30 ms of propagation; the background window keeps the queue short
    // (a full bottleneck queue would add about 200 ms).
    EXPECT_LT(p95, 0.030 + 0.060) << "median " << delays[delays.size() / 2];
}

TEST(Connection, StreamCarrierTransfersWithoutTracking) {
    PairOptions opt;
    opt.stream_carrier = true;
    Pair p = make_pair(opt);
    Sim sim(p, {}, {});
    ASSERT_TRUE(sim.run_until([&] { return established(p); }, 2s));
    // A stream carrier already does its own delivery and congestion control, so the connection
    // reports no window at all.
    EXPECT_FALSE(p.ca->cwnd());
    auto data = seeded_bytes(3 << 20, 4);
    auto id = *p.ca->open_stream(Service::core_service(1), Priority::Interactive);
    Writer w{p.ca.get(), id, &data};
    Reader r{p.cb.get(), {}, {}, false, {}};
    sim.app = [&] {
        w.pump();
        r.pump();
        // Checked on every step and not just at the end, so a packet tracked for a moment would
        // also be caught.
        EXPECT_EQ(p.ca->tracked_packets(), 0u);
    };
    ASSERT_TRUE(sim.run_until([&] { return r.ended; }, 60s));
    EXPECT_EQ(r.got, data);
    // A closed carrier ends the session at the next timer.
    p.path_a.close();
    // Closing the path alone does not change the connection; it finds out when its timer handler
    // runs.
    p.ca->handle_timeout(sim.now);
    ASSERT_TRUE(p.ca->is_closed());
    EXPECT_EQ(p.ca->close_reason()->text(), "carrier failed");
}

TEST(Connection, TimersRunUnderContinuousSending) {
    PairOptions opt;
    opt.settings.rekey_after = 1s;
    opt.settings.keepalive = 200ms;
    Pair p = make_pair(opt);
    LinkModel m;
    m.bandwidth = 2e6;
    Sim sim(p, m, m);
    // Rekeys and keepalives must therefore also be handled while transmitting, or a busy sender
    // would never reach them.
    sim.call_timers = false;  // only poll_transmit drives the connection
    ASSERT_TRUE(sim.run_until([&] { return established(p); }, 2s));
    // 16 MiB take over 8 s at 2 MB/s, so the sender is busy during the whole 5 s in which rekeys
    // are counted.
    auto data = seeded_bytes(16 << 20, 2);
    auto id = *p.ca->open_stream(Service::core_service(1), Priority::Interactive);
    Writer w{p.ca.get(), id, &data};
    Reader r{p.cb.get(), {}, {}, false, {}};
    sim.app = [&] {
        w.pump();
        r.pump();
    };
    sim.run_for(5s);
    EXPECT_GE(p.ca->stats().rekeys, 4u);
    // The peer stops answering: the unanswered-packet check closes as idle.
    sim.up[1] = false;
    // The initiator can still send here. Being able to transmit must not count as a sign of life
    // from the peer.
    ASSERT_TRUE(sim.run_until([&] { return p.ca->is_closed(); }, 30s));
    EXPECT_EQ(p.ca->close_reason()->text(), "idle");
}

TEST(Connection, DeviceProofRules) {
    using Rule = conn::IdentityRule::Kind;
    struct Case {
        const char* name;
        conn::Admission::Kind kind;
        Rule rule;
        bool directory_knows;
        bool proof_with_identity;
        bool expect_established;
    };
    // A known device needs an identity the directory vouches for, while open admission takes any
    // proof. With a secret the rule decides: an expected identity is enough even if the directory
    // does not know it.
    const Case cases[] = {
        {"known device, vouched", conn::Admission::Kind::Known, Rule::AnyIdentity, true, true,
         true},
        {"known device, not vouched", conn::Admission::Kind::Known, Rule::AnyIdentity, false, true,
         false},
        {"known device, no identity", conn::Admission::Kind::Known, Rule::AnyIdentity, true, false,
         false},
        {"open, no identity", conn::Admission::Kind::Open, Rule::AnyIdentity, false, false, true},
        {"open, unvouched identity", conn::Admission::Kind::Open, Rule::AnyIdentity, false, true,
         true},
        {"secret vouched rule, unvouched", conn::Admission::Kind::Secret, Rule::VouchedIdentity,
         false, true, false},
        {"secret expected identity", conn::Admission::Kind::Secret, Rule::ExpectedIdentity, false,
         true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Supplies keys, directories and paths; its two connections are replaced further down.
        Pair p = make_pair();
        // Rebuild the responder with the case's admission and directory.
        conn::Admission adm;
        adm.kind = c.kind;
        adm.expect_identity.kind = c.rule;
        // Set in every case, but it matters only where the rule is ExpectedIdentity.
        adm.expect_identity.identity = p.a.identity;
        if (!c.directory_knows) p.dir_b->devices.clear();
        if (!c.proof_with_identity) p.a.signing.reset();
        conn::ConnInit ib;
        Key32 e1, e2;
        velkaron_crypto::random::fill_random(e1);
        velkaron_crypto::random::fill_random(e2);
        // Runs the handshake by hand in its fixed order: initiate, receive, respond, finish. Each
        // step consumes the result of the one before, and both sides end with matching keys.
        auto pending =
            handshake::initiate(p.a.keys, p.b.keys.public_key().x25519(),
                                &p.b.keys.kem_secret().public_key(), std::nullopt, 1, 11, e1, 0);
        auto rcv = handshake::receive_initiation(p.b.keys, pending->packet, {}, false,
                                                 [](const Key32&) { return true; });
        auto resp = handshake::respond(std::move(*rcv), nullptr, 22, e2);
        auto fin = handshake::finish_initiation(std::move(*pending), p.a.keys, resp->packet);
        conn::ConnInit ia;
        ia.role = conn::Role::Initiator;
        ia.keys = fin->keys;
        // The indices mirror each other: what one end calls local, the other calls peer.
        ia.local_index = 11;
        ia.peer_index = 22;
        ia.peer_static = p.b.keys.public_key().x25519();
        ia.directory = p.dir_a;
        if (c.proof_with_identity)
            ia.identity = directory::LocalIdentity{p.a.signing, p.a.identity};
        ia.path = p.path_a;
        ib.role = conn::Role::Responder;
        ib.keys = resp->keys;
        ib.local_index = 22;
        ib.peer_index = 11;
        ib.peer_static = p.a.keys.public_key().x25519();
        ib.admission = adm;
        ib.directory = p.dir_b;
        ib.identity = p.b.local_identity();
        ib.path = p.path_b;
        p.ca = std::make_unique<Conn>(std::move(ia), t0());
        p.cb = std::make_unique<Conn>(std::move(ib), t0());
        Sim sim(p, {}, {});
        // Runs for a fixed time because some cases never establish, and waiting for that would
        // only time out.
        sim.run_for(1s);
        EXPECT_EQ(p.cb->is_established(), c.expect_established);
        if (!c.expect_established) {
            ASSERT_TRUE(p.cb->is_closed());
            EXPECT_EQ(p.cb->close_reason()->text(), "device proof rejected");
        }
    }
}

TEST(Connection, RecheckClosesOnlyAPeerThatWasVerified) {
    Pair p = established_pair();
    ASSERT_TRUE(p.cb->peer_identity()->verified);
    EXPECT_TRUE(p.cb->recheck_identity());
    // The connection reads the same directory object, so removing the devices affects a session
    // that is already running.
    p.dir_b->devices.clear();
    EXPECT_FALSE(p.cb->recheck_identity());
    EXPECT_EQ(p.cb->close_reason()->text(), "device proof rejected");
}

TEST(Connection, MigratesOnlyAfterTheNewPathAnswers) {
    for (bool answer_on_new_path : {true, false}) {
        SCOPED_TRACE(answer_on_new_path ? "answer on the new path" : "answer elsewhere");
        Pair p = established_pair();
        Instant now = later(0s);
        auto moved = carrier::Path::udp(carrier::SocketAddr::v4(192, 168, 1, 7, 5000));
        // A valid packet from a new address is accepted but does not move the session yet; it only
        // starts the check of that path.
        ASSERT_TRUE(p.cb->recv_packet(p.ca->seal_frames(frame::Ping{}, now), moved, now));
        // The challenge goes out first, on the new path.
        auto challenge = p.cb->poll_transmit(now);
        ASSERT_TRUE(challenge);
        EXPECT_TRUE(challenge->path.same(moved));
        ASSERT_TRUE(p.ca->recv_packet(challenge->packet, p.path_a, now));
        auto response = p.ca->poll_transmit(now);
        ASSERT_TRUE(response);
        // The same response is delivered in both runs and only its arrival path differs. A
        // response that comes in elsewhere does not prove that the peer can be reached at the new
        // address.
        p.cb->recv_packet(response->packet, answer_on_new_path ? moved : p.path_b, now);
        EXPECT_EQ(p.cb->path().same(moved), answer_on_new_path);
        if (answer_on_new_path) {
            // What was learned about the old path does not apply to the new one, so the window
            // starts over.
            EXPECT_EQ(p.cb->cwnd(), cc::initial_window);
        }
    }
}

TEST(Connection, ErrorTexts) {
    // display gives the readable sentence and debug the compact form; both include the text of the
    // close reason.
    EXPECT_EQ(LinkError::closed(conn::CloseReason::of(conn::CloseReason::Kind::Idle)).display(),
              "session closed: idle");
    EXPECT_EQ(LinkError::closed(conn::CloseReason::of(conn::CloseReason::Kind::Idle)).debug(),
              "Closed(idle)");
    EXPECT_EQ(LinkError::of(LinkError::Kind::NoCarrier).display(), "no carrier of that kind");
    EXPECT_EQ(conn::CloseReason::of(conn::CloseReason::Kind::Replaced).text(),
              "replaced by a newer session");
    EXPECT_EQ(conn::CloseReason::of(conn::CloseReason::Kind::NotEstablished).text(),
              "not established in time");
}

TEST(Connection, NotEstablishedInTime) {
    Pair p = make_pair();
    // No packet was ever delivered to this connection, so the handler finds it still unestablished
    // 15 s after its start.
    p.ca->handle_timeout(t0() + 15s);
    ASSERT_TRUE(p.ca->is_closed());
    EXPECT_EQ(p.ca->close_reason()->text(), "not established in time");
    // The initiator may send, so its close goes out once, then nothing.
    auto t = p.ca->poll_transmit(t0() + 15s);
    ASSERT_TRUE(t);
    EXPECT_FALSE(p.ca->poll_transmit(t0() + 15s));
    EXPECT_TRUE(p.ca->is_finished());
    EXPECT_FALSE(p.ca->poll_timeout());
}

TEST(Connection, HandshakeMatrixEstablishes) {
    struct Case {
        const char* name;
        bool kem;
        bool secret;
        bool restore;
        conn::Admission::Kind kind;
    };
    // Covers the handshake with and without the ML-KEM part, a shared secret and a restore. The
    // last column is the admission the responder must derive from it.
    const Case cases[] = {
        {"known device with ML-KEM", true, false, false, conn::Admission::Kind::Known},
        {"secret without ML-KEM", false, true, false, conn::Admission::Kind::Secret},
        {"secret with ML-KEM", true, true, false, conn::Admission::Kind::Secret},
        {"restore without ML-KEM", false, false, true, conn::Admission::Kind::Open},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PairOptions opt;
        opt.kem_both = c.kem;
        if (c.secret) opt.secret = std::vector<std::uint8_t>{1, 2, 3};
        opt.restore = c.restore;
        Pair p = make_pair(opt);
        EXPECT_EQ(p.cb->admission().kind, c.kind);
        Sim sim(p, {}, {});
        ASSERT_TRUE(sim.run_until([&] { return established(p); }, 2s));
        // Equal hashes show that both ends saw the same handshake, beyond merely having reached
        // the established state.
        EXPECT_EQ(p.ca->handshake_hash(), p.cb->handshake_hash());
    }
}

TEST(Connection, ResentRekeyGetsTheSameReply) {
    Pair p = established_pair();
    auto k1 = velkaron_crypto::kem::KemSecretKey::generate();
    auto k2 = velkaron_crypto::kem::KemSecretKey::generate();
    auto rekey = [](const velkaron_crypto::kem::KemSecretKey& k) {
        const auto key = k.public_key().bytes();
        return frames({frame::Rekey{Bytes(key.begin(), key.end())}});
    };
    // Drain what establishment left queued.
    while (p.cb->poll_transmit(later(0s))) {
    }
    // Taken after the queue was drained, so the differences below come only from the rekey frames.
    std::size_t base = p.cb->control_queue_len();
    p.cb->process_plaintext_for_test(rekey(k1), 5000, p.path_b, later(0s));
    EXPECT_EQ(p.cb->control_queue_len(), base + 1);
    // The packet number is new, so this is a real resend and not a duplicate packet. The initiator
    // sends it when the first reply was lost, and must get an answer for the same key.
    p.cb->process_plaintext_for_test(rekey(k1), 5001, p.path_b, later(0s));
    EXPECT_EQ(p.cb->control_queue_len(), base + 2);  // the same reply again
    p.cb->process_plaintext_for_test(rekey(k2), 5002, p.path_b, later(0s));
    EXPECT_EQ(p.cb->control_queue_len(), base + 2);  // another key while replied: ignored
    // A key that is not an encapsulation key is a protocol violation.
    Pair q = established_pair();
    // The length is right for ML-KEM-768, so the content is what fails: all-ones bytes decode to
    // 4,095, above the modulus 3,329.
    q.cb->process_plaintext_for_test(frames({frame::Rekey{Bytes(1184, 0xff)}}), 5000, q.path_b,
                                     later(0s));
    ASSERT_TRUE(q.cb->is_closed());
    EXPECT_EQ(q.cb->close_reason()->detail, "rekey key");
    // Only the responder answers rekeys.
    Pair r = established_pair();
    // The frame goes to the initiator this time, so it counts as sent by the responder, which may
    // not start a rekey.
    r.ca->process_plaintext_for_test(rekey(k1), 5000, r.path_a, later(0s));
    EXPECT_EQ(r.ca->close_reason()->detail, "rekey from responder");
}
