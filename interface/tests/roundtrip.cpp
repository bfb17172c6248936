// Random records of the test schema are written and read back equal; the same bytes mutated
// are refused with a settled text or read as some valid record, never worse.
#include <gtest/gtest.h>

#include <random>

#include "encoding/codec.hpp"
#include "interface/request.hpp"
#include "interface/tests/schema.hpp"

// In the small schema's namespace, its names come before the control table's same names
// that other files of a batch bring in.
namespace velkaron_interface::test_schema {
namespace {

using typed::Bytes;

// Draws random but well-formed records. The engine starts from a fixed seed, so a failure can be
// met again by running the same test; every draw moves the engine on, so adding one changes all
// the records after it.
class Filler {
  public:
    explicit Filler(std::uint32_t seed) : rng_(seed) {}

    std::uint64_t number() {
        // A quarter of the draws are below 16, a quarter below 2^20 and half spread up to
        // UINT_TOP, so that short and long encodings both turn up. Without the split nearly all
        // numbers would be long.
        switch (pick(4)) {
            case 0:
                return pick(16);
            case 1:
                return pick(1u << 20);
            default:
                return rng_() & typed::UINT_TOP;
        }
    }
    std::string text() {
        std::string t(pick(20), 'a');
        for (auto& c : t) c = static_cast<char>('a' + pick(26));
        // Adds one two-byte UTF-8 character to a quarter of the texts. The text is valid as
        // written, but a later change to either byte can break it.
        if (pick(4) == 0) t += "\xc3\xa9";
        return t;
    }
    template <std::size_t N>
    std::array<std::uint8_t, N> fixed() {
        std::array<std::uint8_t, N> a;
        for (auto& b : a) b = static_cast<std::uint8_t>(rng_());
        return a;
    }
    // n must not be zero, since the remainder would be undefined; the result is 0 to n - 1.
    std::uint64_t pick(std::uint64_t n) { return rng_() % n; }
    bool coin() { return pick(2) == 1; }

    Device device() {
        Device d;
        d.id = fixed<8>();
        d.name = text();
        if (coin()) d.seen = number();
        d.online = coin();
        return d;
    }
    SpaceShown space() {
        SpaceShown s;
        s.id = fixed<32>();
        for (auto n = pick(5); n; --n) s.kinds.push_back(number());
        s.held = number();
        return s;
    }
    InspectValue value(int depth) {
        InspectValue v;
        if (coin())
            v.kind.v = number();
        else
            v.kind.v = Bytes(pick(40), 7);
        // The subtraction makes small draws negative: 0 becomes -2^59. Negative integers are thus
        // covered along with positive ones.
        if (coin()) v.value = typed::Scalar{static_cast<std::int64_t>(number()) - (1ll << 59)};
        if (coin()) {
            // Set before the loop, which may run zero times, so a list that is present but empty
            // occurs as well as an absent one.
            v.fields.emplace();
            for (auto n = pick(3); n; --n)
                v.fields->push_back(ValueField{text(), typed::Scalar{text()}});
        }
        // Depth runs from 0 to 5, so at most six values are nested, well inside the reader's
        // limit; a deeper record would be refused and fail the comparison.
        if (depth < 5 && coin()) v.inner = value(depth + 1);
        return v;
    }
    StatusReply status() {
        StatusReply r;
        r.name = text();
        r.uptime_s = number();
        // Up to 19 items, because the count shares its varint with three low bits: 15 items still
        // fit one byte, 16 need two.
        for (auto n = pick(20); n; --n) r.devices.push_back(device());
        for (auto n = pick(20); n; --n) r.peers.push_back(text());
        if (coin()) r.fetch = Fetch{text(), coin() ? std::optional(number()) : std::nullopt};
        for (auto n = pick(5); n; --n) r.spaces.push_back(space());
        r.more = coin();
        if (coin()) r.next = number();
        if (coin()) {
            Wide w;
            w.f1 = number();
            w.f15 = number();
            if (coin()) {
                w.f16 = text();
            }
            r.wide = w;
        }
        return r;
    }
    InspectReply inspect() {
        InspectReply r;
        if (coin()) r.value = value(0);
        for (auto n = pick(4); n; --n) r.epochs.push_back({InspectEpoch{number(), text()}, {}});
        for (auto n = pick(4); n; --n) r.heads.push_back(fixed<32>());
        return r;
    }

  private:
    std::mt19937_64 rng_;
};

// Reads the mutated bytes: a refusal must be worded, and settled when the bytes are not one
// canonical record; a success must write back to bytes that read the same.
template <class R>
void read_mutated(const Bytes& m, std::string_view name) {
    auto r = typed::read_reply_into<R>(name, m);
    // Asked of the codec separately, so that the typed reader is measured against a second
    // judgement of the same bytes.
    const bool canonical = velkaron_encoding::codec::check_record(m).has_value();
    if (!r) {
        // A change can also turn the status into an error that reads properly; that arrives as
        // Failed and needs no further check. A canonical record may still be refused for a field,
        // and then the text just has to be there.
        if (auto* u = std::get_if<typed::Unreadable>(&r.error())) {
            ASSERT_FALSE(u->text.empty());
            if (!canonical) {
                EXPECT_TRUE(u->text.starts_with("not one record: ")) << u->text;
            }
        }
        return;
    }
    EXPECT_TRUE(canonical);
    // Compares records, not bytes: a changed key can become an unknown field, which the reader
    // skips and the writer does not put back, so the new message may be shorter than m.
    auto again = typed::read_reply_into<R>(name, typed::reply_body(name, *r));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *r);
}

template <class R>
void mutate_and_read(Filler& f, const Bytes& m, std::string_view name) {
    for (int i = 0; i < 40; ++i) {
        // A fresh copy each time, so each attempt is one edit away from a valid message and
        // changes do not pile up.
        Bytes b = m;
        switch (f.pick(4)) {
            case 0:
                b[f.pick(b.size())] ^= static_cast<std::uint8_t>(1u << f.pick(8));
                break;
            case 1:
                b.erase(b.begin() + static_cast<std::ptrdiff_t>(f.pick(b.size())));
                break;
            case 2:
                // One more position than there are bytes, so that a byte can also be added after
                // the end.
                b.insert(b.begin() + static_cast<std::ptrdiff_t>(f.pick(b.size() + 1)),
                         static_cast<std::uint8_t>(f.pick(256)));
                break;
            default:
                b[f.pick(b.size())] = static_cast<std::uint8_t>(f.pick(256));
        }
        read_mutated<R>(b, name);
    }
}

TEST(InterfaceRoundTrip, RandomRecordsReadBackEqual) {
    Filler f(20);
    for (int i = 0; i < 300; ++i) {
        const StatusReply s = f.status();
        const Bytes m = typed::reply_body("status", s);
        // The message adds three bytes to the measured fields: the record's header, key 0 and the
        // status. The header holds the field count above three low bits, so with the status
        // counted in, 15 fields fit one byte (15 * 8 + 7 = 127) and 16 need a second (16 * 8 =
        // 128).
        EXPECT_EQ(m.size(), typed::measure(s).size + 3 + (typed::measure(s).count + 1 >= 16));
        auto back = typed::read_reply_into<StatusReply>("status", m);
        ASSERT_TRUE(back) << std::get<typed::Unreadable>(back.error()).text;
        EXPECT_EQ(*back, s);
        // Uses the same generator, so the edits made here also decide what the next records look
        // like.
        mutate_and_read<StatusReply>(f, m, "status");

        const InspectReply r = f.inspect();
        const Bytes n = typed::reply_body("inspect", r);
        auto inspect = typed::read_reply_into<InspectReply>("inspect", n);
        ASSERT_TRUE(inspect);
        EXPECT_EQ(*inspect, r);
        mutate_and_read<InspectReply>(f, n, "inspect");
    }
}

TEST(InterfaceRoundTrip, ArgumentsThroughTheirRequest) {
    Filler f(7);
    for (int i = 0; i < 200; ++i) {
        GroupAddArgs a;
        if (f.coin()) a.group = typed::Reference::text(f.text());
        if (f.coin()) {
            // Present from here on, even if no item is drawn: an empty list must come back as an
            // empty list and not as an absent one.
            a.people.emplace();
            for (auto n = f.pick(4); n; --n)
                a.people->push_back(f.coin() ? typed::Reference::text("p" + f.text())
                                             : typed::Reference::id(Bytes(f.pick(33), 1)));
        }
        if (f.coin()) a.path = std::vector<typed::Scalar>{{std::int64_t(-5)}, {f.text()}};
        auto m = typed::request_message(GROUP_ADD, a);
        ASSERT_TRUE(m);
        // The entry is looked up from the message itself, as a receiver would do, and must be the
        // table's own object. The arguments are then read through the entry that was found.
        auto entry = request_of(REQUESTS, *m);
        ASSERT_TRUE(entry);
        ASSERT_EQ(*entry, &GROUP_ADD);
        auto back = typed::read_args<GroupAddArgs>(**entry, *m);
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_EQ(*back, a);
    }
}

}  // namespace
}  // namespace velkaron_interface::test_schema
