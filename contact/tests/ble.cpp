/*
 * Checks the Bluetooth side of contact: how keys become advertisement tags, how channel keys and
 * addresses are derived or parsed, and how radios meet. The radio test needs no hardware, since
 * its radios share one in-memory ether. It follows a connection in order, from listening and
 * advertising through scanning and connecting to passing bytes, then separates the two radios and
 * joins them again.
 */
#include "contact/ble.hpp"

#include <gtest/gtest.h>

#include <set>

#include "contact/ble_memory.hpp"
#include "crypto/derive.hpp"
#include "filled_secret.hpp"
#include "platform/runtime.hpp"
#include "platform/timer.hpp"

namespace {

using namespace velkaron_contact::ble;
using namespace std::chrono_literals;
namespace runtime = velkaron_platform::runtime;
namespace timer = velkaron_platform::timer;

TEST(ContactBleAdvert, SlotsKeysAndBytes) {
    const auto none = Keys::advert(Keys{}, 129);
    EXPECT_EQ(none.tags.size(), 4u);
    // The 66 bytes are a two-byte channel and four tags of 16 bytes. Channel 129 is 0x81 0x00, low
    // byte first. With no keys all four slots are still filled, so the size does not tell how many
    // keys there are. Decoding takes exactly this length, neither 65 nor 67.
    const auto bytes = none.encode();
    ASSERT_EQ(bytes.size(), 66u);
    EXPECT_EQ(bytes[0], 0x81);
    EXPECT_EQ(bytes[1], 0x00);
    EXPECT_EQ(Advert::decode(bytes), none);
    EXPECT_FALSE(Advert::decode(std::span(bytes).first(65)));
    auto longer = bytes;
    longer.push_back(0);
    EXPECT_FALSE(Advert::decode(longer));

    // Seven keys compete for four slots: discovery and presence must be in every advertisement,
    // which leaves two for the five pairing keys.
    Keys keys;
    keys.keys.emplace_back(TagType::Discovery, secret_of(1));
    keys.keys.emplace_back(TagType::Presence, secret_of(2));
    for (std::uint8_t i = 0; i < 5; ++i)
        keys.keys.emplace_back(TagType::Pairing, secret_of(10 + i));
    std::set<std::uint8_t> chosen;
    // If the two are picked evenly, a given key is left out of one round with chance 3/5, and out
    // of all 60 with about 5 in 10^14, so the check on chosen practically never fails by luck.
    for (int round = 0; round < 60; ++round) {
        const auto a = Keys::advert(keys, 7);
        EXPECT_TRUE(a.has(secret_of(1).bytes()));
        EXPECT_TRUE(a.has(secret_of(2).bytes()));
        int pairing = 0;
        for (std::uint8_t i = 0; i < 5; ++i) {
            if (a.has(secret_of(10 + i).bytes())) {
                ++pairing;
                chosen.insert(i);
            }
        }
        EXPECT_EQ(pairing, 2);
        auto flipped = secret_of(1);
        // A single changed bit in the last byte must be enough to lose the match.
        flipped[31] ^= 1;
        EXPECT_FALSE(a.has(flipped.bytes()));
    }
    EXPECT_EQ(chosen.size(), 5u);  // each one-time key gets its turn

    // Two advertisements of the same keys share nothing but the channel.
    const auto x = Keys::advert(keys, 7).encode(), y = Keys::advert(keys, 7).encode();
    // The loop skips the two channel bytes and compares 64. Random bytes agree once in 256, so
    // about 0.25 matches are expected, far below the limit of 12.
    int same = 0;
    for (std::size_t i = 2; i < x.size(); ++i) same += x[i] == y[i];
    EXPECT_LT(same, 12);  // chance agreements of single bytes only
    EXPECT_FALSE(Tag::filler().matches(secret_of(1).bytes()));
}

TEST(ContactBleKeys, DerivationsAndCarrierTag) {
    // The channel enters the derivation as a varint: the low seven bits of 300 are 0x2C, with the
    // continuation bit 0xAC, and the rest is 0x02.
    const std::vector<std::uint8_t> v300{0xAC, 0x02};
    EXPECT_EQ(pairing_key(300), velkaron_crypto::derive::derive(
                                    velkaron_crypto::derive::DeriveContext::PairingChannel, v300));
    EXPECT_NE(pairing_key(300), pairing_key(301));
    const std::array<std::uint8_t, 16> secret{};
    EXPECT_EQ(one_time_key(secret),
              velkaron_crypto::derive::derive(velkaron_crypto::derive::DeriveContext::OneTime, secret));
    constexpr std::string_view name = "velkaron draft carrier: ble 1";
    const auto h = velkaron_crypto::derive::hash(
        {reinterpret_cast<const std::uint8_t*>(name.data()), name.size()});
    // The comparison runs over the length of carrier_name, so it must equal the leading bytes of
    // the hash.
    EXPECT_TRUE(std::equal(carrier_name().begin(), carrier_name().end(), h.begin()));
    EXPECT_EQ(NotAvailable{}.message().rfind("this device's Bluetooth cannot", 0), 0u);
    EXPECT_EQ(NotAvailable{"off"}.message(), "off");
}

TEST(ContactBleAddr, ParseAndShow) {
    struct Case {
        const char* text;
        bool ok;
    };
    // A part may be short, signed with a plus or padded with zeros, as in 003, but its value must
    // fit one byte: 100 is 256 in hex and fails. There must be exactly six parts, none of them
    // empty.
    const std::vector<Case> cases = {
        {"0a:1B:2c:3D:4e:5F", true}, {"+0a:1:02:003:4:5", true}, {"0a:1b:2c:3d:4e", false},
        {"0a:1b:2c:3d:4e:5f:60", false}, {"100:1b:2c:3d:4e:5f", false}, {"0a::2c:3d:4e:5f", false},
        {"0a:1b:2c:3d:4e:5g", false}, {"", false}, {"0a:1b:2c:3d:4e:", false},
    };
    for (const auto& c : cases) EXPECT_EQ(BleAddr::parse(c.text, 1).has_value(), c.ok) << c.text;
    const auto a = BleAddr::parse("0a:1b:2c:3d:4e:5f", 0);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->to_string(), "0A:1B:2C:3D:4E:5F");
    EXPECT_EQ(a->type(), 0);
    // The address type counts in equality, so the same six bytes with another type are another
    // device.
    EXPECT_NE(*a, *BleAddr::parse("0a:1b:2c:3d:4e:5f", 1));
    const auto r = BleAddr::random();
    // Bluetooth asks for the two top bits to be set in a static random address.
    EXPECT_EQ(r.bytes()[0] & 0xC0, 0xC0);
    EXPECT_EQ(r.type(), 1);
}

// Waits for a sighting from `from` within the deadline.
asio::awaitable<bool> sees(velkaron_platform::channel::Receiver<Sighting>& rx, BleAddr from,
                           std::chrono::milliseconds within) {
    // The closure is a temporary that lives until the whole co_await expression ends, so its
    // references hold while the coroutine runs. Sightings of other radios are taken from rx and
    // dropped.
    auto r = co_await timer::timeout(within, [&]() -> asio::awaitable<bool> {
        for (;;) {
            auto s = co_await rx.recv();
            if (!s) co_return false;
            if (s->from == from) co_return true;
        }
    }());
    // False covers both a timeout and a closed receiver.
    co_return r && *r;
}

TEST(ContactBleMemory, RadiosSeeReachAndAreSetApart) {
    runtime::Runtime rt(2);
    auto h = rt.handle();
    auto ether = MemoryEther::make(h);
    auto a = ether->radio(), b = ether->radio();
    EXPECT_EQ(a->describe(), "a radio in memory at " + a->address().to_string());
    // available gives a reason when the radio cannot be used, so an empty result is the good case.
    EXPECT_FALSE(h.block_on(a->available())->has_value());
    EXPECT_TRUE(h.block_on(ether->old_radio()->available())->has_value());

    h.block_on([&]() -> asio::awaitable<void> {
        auto listening = co_await b->listen();
        // The body uses EXPECT throughout because the ASSERT macros contain a plain return, which
        // a coroutine does not allow.
        EXPECT_TRUE(listening);
        EXPECT_EQ(listening->channel, memory_first_channel);
        Keys keys;
        keys.keys.emplace_back(TagType::Discovery, secret_of(3));
        auto on_air = co_await b->advertise(keys, listening->channel);
        auto scan = co_await a->scan();
        EXPECT_TRUE(co_await sees(*scan, b->address(), 5s));

        auto ch = co_await a->connect(b->address(), listening->channel);
        EXPECT_TRUE(ch);
        auto in = co_await listening->incoming.recv();
        EXPECT_TRUE(in);
        EXPECT_EQ(in->from, a->address());
        const std::vector<std::uint8_t> hello{1, 2, 3};
        // write_all returns an error code, so false means the write succeeded.
        EXPECT_FALSE(co_await (*ch)->write_all(hello));
        std::array<std::uint8_t, 3> got{};
        auto n = co_await in->channel->read_some(got);
        EXPECT_TRUE(n && *n == 3);
        (*ch)->shutdown();
        // After shutdown the reader gets an error, not a count of zero.
        auto eof = co_await in->channel->read_some(got);
        EXPECT_FALSE(eof);

        Prefixed p({9, 8}, in->channel);
        std::array<std::uint8_t, 8> buf{};
        // Asked for eight bytes, Prefixed returns just its two stored ones without waiting for the
        // channel to fill the rest.
        EXPECT_EQ(*co_await p.read_some(buf), 2u);
        EXPECT_EQ(buf[0], 9);

        ether->set_apart(a->address(), b->address(), true);
        EXPECT_FALSE(co_await a->connect(b->address(), listening->channel));
        // This scan starts while the radios are apart and is used again once they are joined, so
        // it must pick up the change without a restart.
        auto scan2 = co_await a->scan();
        EXPECT_FALSE(co_await sees(*scan2, b->address(), 600ms));
        ether->set_apart(b->address(), a->address(), false);  // either order
        ether->set_apart(a->address(), b->address(), false);
        EXPECT_TRUE(co_await sees(*scan2, b->address(), 5s));
        EXPECT_TRUE(co_await a->connect(b->address(), listening->channel));

        EXPECT_FALSE(co_await a->connect(b->address(), 999));  // nobody listens there
        // Replacing the stop handle ends the listening, and the same connect that worked before
        // now fails.
        listening->stop = StopHandle();
        EXPECT_FALSE(co_await a->connect(b->address(), listening->channel));
    }());
}

}  // namespace
