// The bounds that hold against a hostile sender, one row each.
#include <gtest/gtest.h>

#include "contact/ble_memory.hpp"
#include "contact/mdns_tasks.hpp"
#include "contact/pairing_run.hpp"
#include "netns.hpp"
#include "pairing_fixture.hpp"
#include "platform/timer.hpp"

namespace {

using namespace pairing_test;
using namespace std::chrono_literals;
namespace runtime = velkaron_platform::runtime;
namespace udp = velkaron_platform::udp;
namespace timer = velkaron_platform::timer;
namespace chan = velkaron_platform::channel;
using Buf = std::vector<std::uint8_t>;

const auto code5 = *code::PairingCode::parse("5-apple-river-stone");

// A response announcing `count` instances, padded with an extra TXT record
// to exactly `size` bytes.
Buf response(std::size_t count, std::string_view tag, std::size_t size = 0) {
    mdns::ServiceInfo base;
    base.service = "_velkaron._udp";
    // A DNS header of 12 bytes, flagged as an authoritative response. The answer count in bytes 6
    // and 7 stays zero until the records have been counted.
    Buf out = {0, 0, 0x84, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    std::size_t records = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string inst = std::string(tag) + std::to_string(i) + "._velkaron._udp.local";
        Buf name;
        mdns::write_name(name, inst);
        mdns::write_rr(out, "_velkaron._udp.local", mdns::type_ptr, 1, name);
        // An SRV body starts with priority and weight, both zero here, and then the port, high
        // byte first: 0x1004 is 4100.
        Buf srv{0, 0, 0, 0, 0x10, 0x04};
        mdns::write_name(srv, "h.local");
        mdns::write_rr(out, inst, mdns::type_srv, 1, srv);
        records += 2;
    }
    // A nonzero size must be at least the bytes written so far plus 13, or the unsigned
    // subtraction wraps around.
    if (size) {
        // The owner "x" takes 3 bytes and the fixed part 10.
        Buf pad(size - out.size() - 13, 0);
        mdns::write_rr(out, "x", mdns::type_txt, 1, pad);
        ++records;
    }
    // The count goes in high byte first. 200 instances make 400 records, one PTR and one SRV each,
    // which is 0x01 0x90.
    out[6] = static_cast<std::uint8_t>(records >> 8);
    out[7] = static_cast<std::uint8_t>(records);
    return out;
}

// One row of the table: the text names the limit in failure messages, and the function tries to
// exceed it with its own checks.
struct Bound {
    const char* bound;
    std::function<void()> attack;
};

TEST(ContactHostileBounds, EachBoundHolds) {
    runtime::Runtime rt(4);
    auto h = rt.handle();
    const std::vector<Bound> rows = {
        {"at most 4 instances from one datagram",
         [&] {
             const auto big = response(200, "i");
             EXPECT_EQ(mdns::parse_response(big, asio::ip::make_address("10.0.0.1"),
                                            "_velkaron._udp")
                           .size(),
                       4u);
         }},
        {"multicast DNS datagrams of at most 9,000 bytes",
         [&] {
             netns_test::Namespaces ns;
             const auto name = ns.make("b");
             // The skip returns from this row's function alone, so the rows after it still run.
             if (name.empty()) GTEST_SKIP() << "network namespaces cannot be made here";
             netns_test::Inside in(name);
             // This row has its own runtime, created after entering the namespace, because on
             // Linux a new thread inherits the network namespace of the thread that starts it. The
             // threads of rt were started before that.
             runtime::Runtime nrt(2);
             auto nh = nrt.handle();
             mdns::MdnsConfig config;
             config.interface = asio::ip::make_address_v4("127.0.0.1");
             auto browser = mdns::browse(nh, config, "_velkaron._udp", 30s);
             ASSERT_TRUE(browser);
             auto tx = *udp::Socket::bind(nh.executor(),
                                          udp::Endpoint(asio::ip::make_address("127.0.0.1"), 0));
             ASSERT_FALSE(udp::set_multicast_interface_v4(*tx, config.interface));
             // Two valid responses, one byte apart at the limit. The long one is sent first, so if
             // it were accepted, the first thing the browser reports would be long0 and not fits0.
             const auto too_long = response(1, "long", 9001), fits = response(1, "fits", 9000);
             ASSERT_EQ(too_long.size(), 9001u);
             ASSERT_EQ(fits.size(), 9000u);
             const udp::Endpoint group(config.group, config.port);
             (void)tx->try_send_to(too_long, group);
             (void)tx->try_send_to(fits, group);
             const auto first = nh.block_on(timer::timeout(10s, browser->recv()));
             ASSERT_TRUE(first && *first);
             EXPECT_EQ((*first)->instance, "fits0");
         }},
        {"16 waiting typers",
         [&] {
             ShowerState state(device("n", std::nullopt, std::nullopt), code5.password(),
                               code5.channel());
             // Every typer has its own id, so none counts as a repeat. Each hello must still be
             // answered, although the number of waiting typers stays at 16.
             for (std::uint64_t i = 0; i < 1000; ++i) {
                 HandTyper t{i, code5};
                 ASSERT_TRUE(state.heard(t.id, t.hello()));
             }
             EXPECT_EQ(state.waiting(), 16u);
         }},
        {"4 channels in hand",
         [&] {
             // The queue has room for more than the six channels sent, so a failing try_send
             // cannot be mistaken for the limit, which lies in the shower.
             auto [tx, rx] = chan::bounded<IncomingPairing>(16);
             auto s = Shower::bind(h, udp::Endpoint(asio::ip::make_address("127.0.0.1"), 0),
                                   device("n", std::nullopt, std::nullopt), code5);
             ASSERT_TRUE(s);
             auto shown = h.spawn([s = std::move(*s).with_channels(std::move(rx))]() mutable {
                 return std::move(s).run();
             });
             std::vector<ble::ChannelPtr> typers;
             for (int i = 0; i < 6; ++i) {
                 auto [mine, theirs] = ble::memory_pipe();
                 // Keeping this end alive means that a closed channel seen below was closed by the
                 // shower, not by the test.
                 typers.push_back(mine);
                 HandTyper t{std::uint64_t{0}, code5};
                 // The hello is handed over together with the channel, so the shower can answer
                 // without reading first.
                 ASSERT_TRUE(tx.try_send(IncomingPairing{theirs, t.hello()}));
             }
             // The first four get their hello answered; the rest are closed at once.
             for (int i = 0; i < 6; ++i) {
                 auto m = h.block_on(timer::timeout(10s, read_message(*typers[i])));
                 // The outer result says that something happened within ten seconds; the inner one
                 // tells an answer from a closed channel.
                 ASSERT_TRUE(m) << i;
                 EXPECT_EQ(m->has_value(), i < 4) << i;
             }
             shown.abort();
         }},
        {"4,096-byte pairing messages",
         [&] {
             auto s = Shower::bind(h, udp::Endpoint(asio::ip::make_address("127.0.0.1"), 0),
                                   device("n", std::nullopt, std::nullopt), code5);
             ASSERT_TRUE(s);
             const auto at = s->local_addr();
             auto shown = h.spawn([s = std::move(*s)]() mutable { return std::move(s).run(); });
             const auto padded_hello = [](std::size_t size) {
                 Record r = Record().with(0, msg_hello).with(1, Nonce16{});
                 // base is measured with field 2 empty, when its length prefix is one byte. For
                 // 4097 the first try encodes to 4098, because the longer field needs a two-byte
                 // prefix; the next try, one byte less, fits exactly.
                 const std::size_t base = r.with(2, Buf{}).encode().size();
                 // The length prefix of field 2 grows by one byte past 127 and past 16383.
                 for (std::size_t n = size - base; n + 4 >= size - base; --n) {
                     auto e = r.with(2, Buf(n)).encode();
                     if (e.size() == size) return e;
                 }
                 return Buf{};
             };
             const auto big = padded_hello(4097), ok = padded_hello(4096);
             ASSERT_EQ(big.size(), 4097u);
             ASSERT_EQ(ok.size(), 4096u);
             // Two sockets keep the answers apart: whatever arrives at a can only concern the
             // oversized hello.
             auto a = *udp::Socket::bind(h.executor(), udp::Endpoint(at.address(), 0));
             auto b = *udp::Socket::bind(h.executor(), udp::Endpoint(at.address(), 0));
             (void)a->try_send_to(big, at);
             (void)b->try_send_to(ok, at);
             // The receive buffer is larger than the message limit, so it plays no part in what is
             // seen here.
             udp::RecvBatch batch(1, 8192);
             auto answered = h.block_on(timer::timeout(10s, b->receive_batch(batch)));
             ASSERT_TRUE(answered && *answered);
             // The shower handles datagrams in order: had it taken the long one,
             // its answer would already be there.
             EXPECT_FALSE(a->try_receive_batch(batch));

             auto [w, r] = ble::memory_pipe();
             Buf framed{0x01, 0x10};
             // The full body is present, so the read has to fail on the announced length, 4097,
             // and not on a missing byte. The pipe takes the whole write before anyone reads.
             framed.resize(2 + 4097);
             EXPECT_FALSE(h.block_on(w->write_all(framed)));
             EXPECT_EQ(h.block_on(read_message(*r)).error(),
                       std::make_error_code(std::errc::bad_message));
             shown.abort();
         }},
    };
    for (const auto& row : rows) {
        // Puts the row's name on its failures. An ASSERT inside a row ends that row only, and the
        // loop goes on.
        SCOPED_TRACE(row.bound);
        row.attack();
    }
}

}  // namespace
