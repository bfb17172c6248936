// Packet layouts, traffic keys, the replay window and range sets.
#include "link/keys.hpp"

#include <gtest/gtest.h>

#include <set>

#include "link/packet.hpp"

using namespace velkaron_link;
using keys::RangeSet;
using keys::ReplayWindow;

namespace {
// Copies the ranges into a vector that can be compared with a V literal. Each pair is half-open:
// {5, 9} stands for 5, 6, 7 and 8.
std::vector<std::pair<std::uint64_t, std::uint64_t>> list(const RangeSet& r) {
    return {r.ranges().begin(), r.ranges().end()};
}
using V = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
}  // namespace

TEST(ReplayWindow, Vectors) {
    ReplayWindow w;
    // This leaves next at 5000. A number is still inside the window while n + 4096 >= next, so 904
    // + 4096 = 5000 is in and 903 + 4096 = 4999 is out.
    for (std::uint64_t n = 0; n < 5000; ++n) w.update(n);
    // With next at 5000: 904 is inside the window, 903 is not.
    EXPECT_FALSE(w.is_fresh(904));  // recorded
    ReplayWindow gap;
    gap.update(4999);
    // The same position as above, but never recorded, so it is fresh. Together the two checks tell
    // a recorded number from one that is too old.
    EXPECT_TRUE(gap.is_fresh(904));
    EXPECT_FALSE(gap.is_fresh(903));
    // Recording 10 then 5000 clears the map; 10 is then stale.
    ReplayWindow j;
    j.update(10);
    j.update(5000);
    EXPECT_EQ(j.next(), 5001u);
    EXPECT_FALSE(j.is_fresh(10));
    EXPECT_FALSE(j.is_fresh(5000));
    EXPECT_TRUE(j.is_fresh(4999));
    // Twice the same number only sets a set bit.
    ReplayWindow t;
    t.update(7);
    t.update(7);
    EXPECT_FALSE(t.is_fresh(7));
    EXPECT_TRUE(t.is_fresh(6));
    // The window's oldest slot is still remembered; its bit is cleared only
    // when the slot is reused.
    ReplayWindow r;
    r.update(1);
    r.update(4096);
    // next is 4097, and 1 + 4096 just reaches it, so 1 is refused because it was recorded. After
    // 4097 arrives next is 4098, and 1 is refused for its age instead.
    EXPECT_FALSE(r.is_fresh(1));
    EXPECT_TRUE(r.is_fresh(2));
    r.update(4097);
    EXPECT_FALSE(r.is_fresh(1));
    EXPECT_FALSE(r.is_fresh(4097));
}

TEST(RangeSet, Vectors) {
    RangeSet a;
    a.insert(5, 7);
    // The ranges only touch at 7, yet they must become one.
    a.insert(7, 9);
    EXPECT_EQ(list(a), (V{{5, 9}}));
    RangeSet b;
    b.insert(2, 3);
    b.insert(5, 6);
    b.insert(12, 13);
    // Swallows the two ranges that lie inside it and leaves {12, 13}, which it neither overlaps
    // nor touches.
    b.insert(1, 10);
    EXPECT_EQ(list(b), (V{{1, 10}, {12, 13}}));
    RangeSet c;
    c.insert(1, 10);
    c.remove(3, 6);
    EXPECT_EQ(list(c), (V{{1, 3}, {6, 10}}));
    RangeSet d;
    d.insert(1, 3);
    d.insert(5, 10);
    // The cut falls in the gap between the ranges, so the first goes whole and the second keeps
    // its start. The cut at 6 below lands inside a range and trims it.
    d.remove_below(4);
    EXPECT_EQ(list(d), (V{{5, 10}}));
    d.remove_below(6);
    EXPECT_EQ(list(d), (V{{6, 10}}));
    // The end is exclusive: the run holding 9 stops at 10, and 10 itself is in no run, so it gives
    // nothing.
    EXPECT_EQ(d.end_of_run(9), 10u);
    EXPECT_FALSE(d.end_of_run(10));
    RangeSet e;
    // An empty range adds no number.
    e.insert(3, 3);
    e.insert(1, 4);
    e.insert(2, 3);  // already covered
    EXPECT_EQ(list(e), (V{{1, 4}}));
    // Removal may reach beyond the stored ranges on both sides.
    e.remove(0, 100);
    EXPECT_TRUE(e.empty());
    e.insert(1, 2);
    e.insert(4, 5);
    EXPECT_EQ(e.pop_lowest(), (std::pair<std::uint64_t, std::uint64_t>{1, 2}));
}

TEST(Packet, DataSealAndOpen) {
    keys::DirKey k;
    std::fill(k.key.bytes().begin(), k.key.bytes().end(), 3);
    k.phase = 1;
    // Room for a 16-byte header, 100 bytes of payload and a 16-byte tag. seal fills in the header
    // and encrypts the payload where it lies.
    std::vector<std::uint8_t> buf(16 + 100 + 16, 0x5a);
    k.seal(42, 1234, buf);
    EXPECT_EQ(buf[0], 4);
    EXPECT_EQ(buf[1], 1);
    EXPECT_EQ(packet::read_u32(buf, 4), 42u);
    EXPECT_EQ(packet::read_u64(buf, 8), 1234u);
    // open works in place, so each attempt gets its own copy of the sealed packet.
    auto copy = buf;
    auto r = k.open(1234, copy);
    ASSERT_TRUE(r);
    // The result is the payload's half-open position within the packet, 16 to 116, not a length.
    EXPECT_EQ(*r, (std::pair<std::size_t, std::size_t>{16, 116}));
    EXPECT_EQ(copy[16], 0x5a);
    copy = buf;
    EXPECT_FALSE(k.open(1235, copy));  // the number is the nonce
    copy = buf;
    copy[5] ^= 1;  // the header is authenticated
    EXPECT_FALSE(k.open(1234, copy));
    // 32 bytes carry an empty payload; 31 are refused unopened.
    std::vector<std::uint8_t> empty(32);
    k.seal(1, 1, empty);
    EXPECT_EQ(k.open(1, empty), (std::pair<std::size_t, std::size_t>{16, 16}));
    std::vector<std::uint8_t> short_packet(31);
    EXPECT_FALSE(k.open(1, short_packet));
}

TEST(Packet, RelayAndMacs) {
    auto h = packet::relay_header(0x01020304);
    // The kind byte 5, three zero bytes, then the index with its low byte first.
    EXPECT_EQ(h, (std::array<std::uint8_t, 8>{5, 0, 0, 0, 4, 3, 2, 1}));
    std::vector<std::uint8_t> p(h.begin(), h.end());
    EXPECT_FALSE(packet::parse_relayed(p));  // nothing inside
    p.push_back(4);
    auto r = packet::parse_relayed(p);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first, 0x01020304u);
    EXPECT_EQ(r->second.size(), 1u);
    // The bytes between the kind and the index must be zero, or the packet is refused.
    p[2] = 1;
    EXPECT_FALSE(packet::parse_relayed(p));
    std::uint8_t nonce[12];
    // Four zero bytes come first, then the packet number with its low byte first, which makes up
    // the 12.
    packet::data_nonce(0x0807060504030201, nonce);
    EXPECT_EQ(std::vector<std::uint8_t>(nonce, nonce + 12),
              (std::vector<std::uint8_t>{0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}));

    Key32 stat;
    stat.fill(9);
    auto key = packet::mac1_key(stat);
    // Filled with ones, so the mac2 check below can only pass if seal_macs clears that field
    // itself.
    std::vector<std::uint8_t> init(packet::initiation_size, 1);
    packet::seal_macs(init, packet::initiation_mac1, key);
    EXPECT_TRUE(packet::check_mac1(init, packet::initiation_mac1, key));
    EXPECT_TRUE(packet::mac2_is_zero(init, packet::initiation_mac1));
    init[1215] = 1;  // one non-zero mac2 byte
    // mac1 does not cover mac2, so it still holds after the change. It does cover the kind byte,
    // which is why changing init[0] breaks it.
    EXPECT_TRUE(packet::check_mac1(init, packet::initiation_mac1, key));
    EXPECT_FALSE(packet::mac2_is_zero(init, packet::initiation_mac1));
    init[0] = 2;
    EXPECT_FALSE(packet::check_mac1(init, packet::initiation_mac1, key));
}

// Inserts and removals that merge, trim and split ranges (which move nodes
// instead of making new ones) agree with a plain set of numbers.
TEST(RangeSet, AgreesWithASetOfNumbers) {
    // A fixed seed makes each run perform the same operations, so the round and op printed on a
    // failure can be reached again.
    std::uint64_t seed = 12345;
    auto next = [&](std::uint64_t m) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        // Takes the high bits, because the low bits of such a generator repeat with short periods.
        return (seed >> 33) % m;
    };
    for (int round = 0; round < 200; ++round) {
        RangeSet r;
        std::set<std::uint64_t> model;
        for (int op = 0; op < 60; ++op) {
            // a is drawn before b, and b - a runs from 0 to 11, so empty ranges are tried as well.
            const std::uint64_t a = next(64), b = a + next(12);
            switch (next(3)) {
                case 0:
                    r.insert(a, b);
                    for (std::uint64_t n = a; n < b; ++n) model.insert(n);
                    break;
                case 1:
                    r.remove(a, b);
                    for (std::uint64_t n = a; n < b; ++n) model.erase(n);
                    break;
                default:
                    // Happens in about one operation in twelve. It drops everything below a, so
                    // doing it often would keep the sets nearly empty.
                    if (next(4) == 0) {
                        r.remove_below(a);
                        model.erase(model.begin(), model.lower_bound(a));
                    }
            }
            V want;
            // Builds the only accepted form, with neighbouring numbers joined: 3, 4 and 7 give {3,
            // 5} and {7, 8}. A RangeSet that left touching ranges apart would fail even with the
            // right numbers in it.
            for (std::uint64_t n : model) {
                if (!want.empty() && want.back().second == n)
                    ++want.back().second;
                else
                    want.push_back({n, n + 1});
            }
            ASSERT_EQ(list(r), want) << "round " << round << " op " << op;
        }
    }
}
