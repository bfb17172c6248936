/*
 * Checks the coding by which one side streams symbols over its set and the other, holding its own
 * set, works out the ids that only one of them has. An Encoder produces symbols in index order; a
 * Decoder takes them in the same order and decodes until complete. Kept holds the first symbols of
 * a changing set and can stand in for the set on either side, up to its length. Both ends must use
 * the same label, because it goes into each id's check, which picks the symbols the id falls in.
 */
#include "sync/riblt.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "sync/tests/support.hpp"

namespace velkaron_sync::riblt {
namespace {

using set::MemSet;
using testing::filled;
using testing::ids_from;
using testing::sorted;

const Id LABEL = filled(0x11);

// Index sequences that every device must agree on, bit for bit.
struct Golden {
    std::uint64_t check;
    // A prefix only; the test compares this many entries and ignores the rest of the sequence.
    std::vector<std::uint64_t> first;
};
// The row for check 0 has one entry because its next index is 6442450943, far past the million the
// test asks for.
const Golden GOLDEN[] = {
    {0, {0}},
    {1, {0, 1, 2, 3, 6, 11, 19, 44, 116, 122, 341, 972}},
    {0x0123456789abcdefULL, {0, 1, 2, 4, 6, 8, 20, 24, 34, 36, 126, 153}},
    {0xffffffffffffffffULL, {0, 3, 29, 59, 80, 101, 128, 145, 158, 520, 558, 597}},
    {0x8000000000000000ULL, {0, 1, 3, 5, 8, 12, 18, 27, 39, 56, 80, 114}},
};

TEST(SyncRibltIndex, GoldenTableAndAgreementEverywhere) {
    for (const Golden& g : GOLDEN) {
        auto seq = indices(g.check, 1'000'000);
        ASSERT_GE(seq.size(), g.first.size());
        EXPECT_EQ(std::vector<std::uint64_t>(seq.begin(), seq.begin() + g.first.size()), g.first)
            << g.check;
    }
    EXPECT_EQ(indices(0, 10'000'000'000ULL), (std::vector<std::uint64_t>{0, 6442450943ULL}));
    // The limit is exclusive, so a limit of 0 leaves out even index 0.
    EXPECT_TRUE(indices(5, 0).empty());
    for (std::uint64_t i = 0; i < 200; ++i) {
        const auto seq = indices(testing::id_of(i)[0] * 0x9e3779b97f4a7c15ULL + i, 5000);
        // Each id falls in symbol 0, which is why that symbol's count is the size of the set.
        // Strict ascent means that no id enters the same symbol twice.
        ASSERT_EQ(seq.front(), 0u);
        for (std::size_t k = 1; k < seq.size(); ++k) ASSERT_LT(seq[k - 1], seq[k]);
    }
    // The same sequence reached through a window and through peeling (by decoding one id).
    const Id id = testing::id_of(77);
    const auto seq = indices(check_of(LABEL, id), 300);
    // With a single id in the set, the symbols that are not zero are exactly those the id falls
    // in.
    const MemSet one = MemSet::from_sorted(std::vector<Id>{id});
    Encoder enc(LABEL, one);
    const auto symbols = enc.produce_n(300);
    std::vector<std::uint64_t> reached;
    for (std::uint64_t k = 0; k < 300; ++k)
        if (!symbols[k].is_zero()) reached.push_back(k);
    EXPECT_EQ(reached, seq);
    Kept kept(LABEL, 300);
    kept.insert(id);
    EXPECT_TRUE(std::equal(symbols.begin(), symbols.end(), kept.symbols().begin()));
}

TEST(SyncRibltIndex, NeverStaysNever) {
    // One below the largest index, so the step runs past the end. It must land on NEVER and stay
    // there, not wrap round to a small index that would put the id in a symbol again.
    MapState m{12345, MAX_INDEX - 1};
    m.step();
    EXPECT_EQ(m.next, NEVER);
    m.step();
    EXPECT_EQ(m.next, NEVER);
}

TEST(SyncRibltCoding, EncodesSetSizeInSymbolZero) {
    const set::EmptySet empty;
    Encoder e(LABEL, empty);
    for (const Symbol& s : e.produce_n(50)) EXPECT_TRUE(s.is_zero());
    const MemSet s = MemSet::from_unsorted(ids_from(0, 123));
    Encoder f(LABEL, s);
    EXPECT_EQ(f.produce().count, 123);
    EXPECT_EQ(f.next_index(), 1u);
}

TEST(SyncRibltCoding, KeptFollowsInsertsAndRemoves) {
    const auto ids = ids_from(10, 3);
    Kept kept(LABEL, 64);
    for (const Id& id : ids) kept.insert(id);
    // Removing must undo an insert exactly: the symbols have to equal those of a set that never
    // held the id.
    kept.remove(ids[1]);
    const MemSet rest = MemSet::from_unsorted({ids[0], ids[2]});
    Encoder e(LABEL, rest);
    const auto symbols = e.produce_n(64);
    EXPECT_TRUE(std::equal(symbols.begin(), symbols.end(), kept.symbols().begin()));

    // An encoder from kept symbols goes on over the set past them.
    Encoder k = Encoder::from_kept(kept);
    // The first 40 come from the 64 kept symbols. The next 60 cross index 64, and from there on
    // they are computed from rest, which must be the set the kept symbols stand for.
    auto first = k.produce_inner(40, &rest);
    auto more = k.produce_inner(60, &rest);
    first.insert(first.end(), more.begin(), more.end());
    Encoder plain(LABEL, rest);
    EXPECT_EQ(first, plain.produce_n(100));
    // Four symbols are kept and no set is given, so the fifth cannot be made and the call aborts.
    Encoder bare = Encoder::from_kept(Kept(LABEL, 4));
    EXPECT_DEATH((void)bare.produce_n(5), "the set, past the kept symbols");
}

// remote is the encoder's set and local the decoder's. The two lists are the sorted answers a
// decoder should reach.
struct Pair {
    MemSet remote, local;
    std::vector<Id> only_remote, only_local;
};

// The three groups start a million apart, so they stay distinct for the small counts used here.
Pair make_pair(std::size_t common, std::size_t a, std::size_t b) {
    Pair p;
    auto shared = ids_from(0, common);
    p.only_remote = sorted(ids_from(1'000'000, a));
    p.only_local = sorted(ids_from(2'000'000, b));
    auto r = shared, l = shared;
    r.insert(r.end(), p.only_remote.begin(), p.only_remote.end());
    l.insert(l.end(), p.only_local.begin(), p.only_local.end());
    p.remote = MemSet::from_unsorted(r);
    p.local = MemSet::from_unsorted(l);
    return p;
}

// Feeds symbols in batches until the difference is complete; the number used.
std::uint64_t run(Decoder& d, Encoder& e, std::size_t batch, std::uint64_t limit) {
    // The limit is tested between batches and can be overshot: with batches of 17 and a limit of
    // 10000, the last batch ends at 10013.
    while (!d.complete() && d.received() < limit) {
        const auto symbols = e.produce_n(batch);
        d.add_batch(symbols);
        d.decode();
    }
    return d.received();
}

TEST(SyncRibltCoding, DecodesDifferencesBothWays) {
    {
        const Pair p = make_pair(500, 0, 0);
        Encoder e(LABEL, p.remote);
        Decoder d(LABEL, p.local);
        // One symbol is enough for equal sets: symbol 0 covers every id, and the two sides cancel
        // to zero.
        d.add(e.produce());
        d.decode();
        EXPECT_TRUE(d.complete());
        EXPECT_TRUE(d.remote_ids().empty());
    }
    for (auto [a, b] : {std::pair{1, 1}, {30, 0}, {0, 30}, {200, 150}}) {
        const Pair p = make_pair(2000, a, b);
        Encoder e(LABEL, p.remote);
        Decoder d(LABEL, p.local);
        run(d, e, 17, 10000);
        ASSERT_TRUE(d.complete()) << a << " " << b;
        // Ids come out in the order they were peeled, so both sides are sorted before comparing.
        EXPECT_EQ(sorted(d.remote_ids()), p.only_remote);
        EXPECT_EQ(sorted(d.local_ids()), p.only_local);
    }
}

TEST(SyncRibltCoding, BatchesOfFiveThenSevenEqualTwelve) {
    const Pair p = make_pair(100, 4, 3);
    Encoder e(LABEL, p.remote);
    // Twelve symbols for seven differing ids may not be enough to finish, so the two decoders are
    // compared with each other and not with the known answer.
    const auto symbols = e.produce_n(12);
    Decoder split(LABEL, p.local), whole(LABEL, p.local);
    split.add_batch(std::span(symbols).first(5));
    split.decode();
    split.add_batch(std::span(symbols).subspan(5));
    split.decode();
    whole.add_batch(symbols);
    whole.decode();
    EXPECT_EQ(split.complete(), whole.complete());
    EXPECT_EQ(sorted(split.remote_ids()), sorted(whole.remote_ids()));
    EXPECT_EQ(sorted(split.local_ids()), sorted(whole.local_ids()));
    EXPECT_EQ(split.estimate(), whole.estimate());

    // Decoding against kept symbols of the local set gives the same as against the set.
    Kept kept(LABEL, 8);
    for (std::uint64_t i = 0; i < p.local.size(); ++i) kept.insert(p.local.at(i));
    Decoder k = Decoder::with_kept(kept);
    // The eight kept symbols cover indexes 0 to 7; a ninth needs the set itself.
    EXPECT_FALSE(k.needs_local(8));
    EXPECT_TRUE(k.needs_local(9));
    // Twelve symbols pass the eight kept ones, so the local set is handed in for the last four.
    k.add_inner(symbols, &p.local);
    k.decode();
    EXPECT_EQ(sorted(k.remote_ids()), sorted(whole.remote_ids()));
    EXPECT_EQ(sorted(k.local_ids()), sorted(whole.local_ids()));
}

TEST(SyncRibltCoding, EstimateFollowsTheDifference) {
    Decoder none(LABEL, set::EmptySet{});
    EXPECT_EQ(none.estimate(), 0.0);
    const Pair p = make_pair(300, 400, 0);
    Encoder e(LABEL, p.remote);
    Decoder d(LABEL, p.local);
    d.add_batch(e.produce_n(100));  // every symbol non-empty: the target is capped
    // 400 ids differ and only 100 symbols have arrived, with decode not yet called. The estimate
    // must still be finite and above the number of symbols seen.
    const double est = d.estimate();
    EXPECT_TRUE(std::isfinite(est));
    EXPECT_GT(est, 100.0);
}

TEST(SyncRibltPack, RoundTripAndRefusals) {
    const Pair p = make_pair(50, 5, 0);
    Encoder e(LABEL, p.remote);
    auto symbols = e.produce_n(30);
    // A count of 63 bits takes nine varint bytes, which shows that large counts survive packing
    // whole.
    symbols[3].count = (std::int64_t{1} << 62) + 5;
    const auto bytes = pack(symbols);
    EXPECT_EQ(unpack(bytes).value(), symbols);
    EXPECT_EQ(count_packed(bytes).value(), 30u);
    EXPECT_TRUE(unpack({}).value().empty());

    struct Bad {
        std::vector<std::uint8_t> tail;  // after 40 bytes of sum and check
        std::string_view text;
    };
    // In order: no count at all, zero padded to two bytes, a count cut off after a byte that
    // promises more, and a tenth byte, which is past the 63 bits a count may have.
    const Bad cases[] = {
        {{}, "symbols are not whole"},
        {{0x80, 0x00}, "a symbol's count is not a varint"},
        {{0x80}, "a symbol's count is not a varint"},
        {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x80, 0x01}, "a symbol's count is not a varint"},
    };
    for (const Bad& c : cases) {
        std::vector<std::uint8_t> b(40, 7);
        for (std::uint8_t t : c.tail) b.push_back(t);
        auto r = unpack(b);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), c.text);
        // Counting without unpacking is held to the same refusals and the same texts as unpack.
        EXPECT_EQ(count_packed(b).error().text(), c.text);
    }
    // The largest count a varint carries.
    std::vector<std::uint8_t> b(40, 0);
    // Eight full bytes and a final 0x7f give 9 * 7 = 63 one bits, the largest signed 64-bit value.
    for (int i = 0; i < 8; ++i) b.push_back(0xff);
    b.push_back(0x7f);
    EXPECT_EQ(unpack(b).value()[0].count, std::numeric_limits<std::int64_t>::max());
}

}  // namespace
}  // namespace velkaron_sync::riblt
