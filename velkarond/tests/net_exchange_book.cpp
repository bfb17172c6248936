// The exchanges' bookkeeping: numbers, pushes and held-back ids, flows,
// and the record of devices running older software.

#include <gtest/gtest.h>

#include <fstream>

#include "encoding/value.hpp"
#include "velkarond/net/exchanges.hpp"
#include "velkarond/tests/fixture.hpp"

namespace {

using namespace std::chrono_literals;
using velkarond::exchange::Exchanges;
using velkarond::exchange::Stripe;
using Key32 = std::array<std::uint8_t, 32>;

// Keys made with the same fill differ only in their first byte, so they sort by it: book_key(2)
// comes before book_key(5).
Key32 book_key(std::uint8_t first, std::uint8_t fill = 0) {
    Key32 k{};
    k.fill(fill);
    k[0] = first;
    return k;
}

// Reads the file itself instead of asking Exchanges, so it shows what is really on disk. A record
// that does not decode and one without a list under 1 both give an empty result, the same as an
// empty list.
std::vector<Key32> saved_devices(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto r = velkaron_encoding::value::Record::decode(bytes);
    std::vector<Key32> out;
    if (!r) return out;
    auto list = r->list(1);
    if (!list) return out;
    for (const auto& v : *list) {
        Key32 k{};
        std::copy(v.as_bytes()->begin(), v.as_bytes()->end(), k.begin());
        out.push_back(k);
    }
    return out;
}

TEST(NetExchangeBook, NumbersStartAtOne) {
    Exchanges e;
    EXPECT_EQ(e.number(), 1u);
    EXPECT_EQ(e.number(), 2u);
}

TEST(NetExchangeBook, IdsOfAStripeUnderWayWaitForItsPushToEnd) {
    Exchanges e;
    const Key32 label = book_key(1), b = book_key(0xb0), c = book_key(0xc0);
    const std::vector<Key32> ids{book_key(7), book_key(8)};
    // No pusher: nothing held back.
    EXPECT_EQ(e.now_or_later(label, 1, ids), ids);
    // The pair is the ids released to this exchange and whether it still has others held back.
    EXPECT_EQ(e.ready(1), (std::pair<std::vector<Key32>, bool>{{}, false}));

    e.push_begins(label, b, Stripe{0, 2, 100});
    e.push_begins(label, c, Stripe{1, 2, 100});
    // 8 is stripe 0 of 2 (B's), 7 stripe 1 (C's): both held.
    EXPECT_TRUE(e.now_or_later(label, 5, ids).empty());
    // Taken before the push ends, so that the end cannot go unnoticed.
    auto ticket = e.ticket();
    e.push_ended(label, c);
    EXPECT_TRUE(ticket.notified());
    // C's end frees only 7; the flag stays true because 8 still waits for B.
    EXPECT_EQ(e.ready(5), (std::pair<std::vector<Key32>, bool>{{book_key(7)}, true}));
    e.push_ended(label, b);
    EXPECT_EQ(e.ready(5), (std::pair<std::vector<Key32>, bool>{{book_key(8)}, false}));
    // Released ids are handed out once; asking again gives nothing.
    EXPECT_EQ(e.ready(5), (std::pair<std::vector<Key32>, bool>{{}, false}));

    // A push never begun still wakes waiters; forget drops what is held.
    auto other = e.ticket();
    e.push_ended(book_key(9), b);
    EXPECT_TRUE(other.notified());
    // Stripe 0 of 1 covers every id, so this one push holds back both 7 and 8.
    e.push_begins(label, b, Stripe{0, 1, 100});
    EXPECT_TRUE(e.now_or_later(label, 6, ids).empty());
    // Forgotten while the push is still under way, so its end finds nothing to release to exchange
    // 6.
    e.forget(6);
    e.push_ended(label, b);
    EXPECT_EQ(e.ready(6), (std::pair<std::vector<Key32>, bool>{{}, false}));
}

TEST(NetExchangeBook, FlowsGrowAndShrink) {
    Exchanges e;
    const Key32 d = book_key(3);
    EXPECT_EQ(e.flow(d, 8), (std::pair<std::uint64_t, std::uint64_t>{8, 1}));
    e.answered(d, true, 1000, 100ms, 20ms, 8);
    EXPECT_EQ(e.flow(d, 8).first, 16u);
    // Each good answer doubles the first number: 16, 32, 64, 128, 256. Only once it stands at 256
    // does the second begin to grow.
    for (int i = 0; i < 4; ++i) e.answered(d, true, 1000, 100ms, 20ms, 8);
    EXPECT_EQ(e.flow(d, 8), (std::pair<std::uint64_t, std::uint64_t>{256, 1}));
    e.answered(d, true, 1000, 100ms, 20ms, 8);
    EXPECT_EQ(e.flow(d, 8), (std::pair<std::uint64_t, std::uint64_t>{256, 2}));
    for (int i = 0; i < 5; ++i) e.answered(d, true, 1000, 100ms, 20ms, 8);
    // Asked with 64, so the 8 comes from the cap that answered() was given, not from this call.
    EXPECT_EQ(e.flow(d, 64).second, 8u);  // never beyond the cap given
    // A cap of 0 counts as 1.
    const Key32 z = book_key(4);
    // Five answers bring the first number from 8 to 256; the other two would raise the second if
    // the cap let them.
    for (int i = 0; i < 7; ++i) e.answered(z, true, 1000, 100ms, 20ms, 0);
    EXPECT_EQ(e.flow(z, 64), (std::pair<std::uint64_t, std::uint64_t>{256, 1}));
    // One failure halves the first number and drops the second from 8 straight to 1.
    e.answered(d, false, 0, 1s, 20ms, 8);
    EXPECT_EQ(e.flow(d, 8), (std::pair<std::uint64_t, std::uint64_t>{128, 1}));
    // Four halvings lead from 128 to 8; the remaining six show that 8 is the floor.
    for (int i = 0; i < 10; ++i) e.answered(d, false, 0, 1s, 20ms, 8);
    EXPECT_EQ(e.flow(d, 8).first, 8u);
}

TEST(NetExchangeBook, OldSoftwareIsKeptOnDisk) {
    TempDir dir;
    const auto path = dir / "old-software";
    {
        // One 31-byte item and one 32-byte item: one device.
        velkaron_encoding::value::List items;
        items.emplace_back(std::vector<std::uint8_t>(31, 1));
        items.emplace_back(book_key(5));
        velkaron_encoding::value::Record r;
        r.insert(1, velkaron_encoding::value::Value(std::move(items)));
        const auto bytes = r.encode();
        // The temporary stream closes at the end of this statement, so the file is complete before
        // load() reads it.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
    }
    Exchanges e;
    // The path given here is also where note_old() and note_new() save later.
    e.load(path);
    EXPECT_TRUE(e.old_software(book_key(5)));
    e.note_old(book_key(2));
    e.note_old(book_key(2));
    // Noting 2 twice stores it once, the 31-byte item is not written back, and 2 precedes 5
    // although it was added later.
    EXPECT_EQ(saved_devices(path), (std::vector<Key32>{book_key(2), book_key(5)}));
    e.note_new(book_key(5));
    EXPECT_EQ(saved_devices(path), (std::vector<Key32>{book_key(2)}));
    // A device not in the set writes nothing.
    fs::remove(path);
    // With the file removed first, any write would show by its return.
    e.note_new(book_key(9));
    EXPECT_FALSE(fs::exists(path));

    Exchanges damaged;
    // A file that does not decode leaves the set empty.
    write_file(path, "not a record");
    damaged.load(path);
    EXPECT_FALSE(damaged.old_software(book_key(2)));
}

TEST(NetExchangeBook, MinusKeepsOrder) {
    const std::vector<Key32> first{book_key(3), book_key(1), book_key(2)}, second{book_key(1)};
    // Sorting would give 2 before 3; the result keeps the order of the first list.
    EXPECT_EQ(velkarond::exchange::minus(first, second), (std::vector<Key32>{book_key(3), book_key(2)}));
}

}  // namespace
