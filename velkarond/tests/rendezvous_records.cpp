// The records of rendezvous streams: address, found and heard records read
// and written as both sides expect, with the bounds against long lists.

#include <gtest/gtest.h>

#include "velkarond/rendezvous/records.hpp"
#include "velkarond/tests/peer_session_double.hpp"
#include "velkarond/tests/test_keys.hpp"

namespace {

namespace rdv = velkarond::rendezvous;
using velkaron_encoding::value::Bytes;
using velkaron_encoding::value::List;
using velkaron_encoding::value::Record;
using velkaron_encoding::value::Value;
using velkarond::daemon::Key32;
using velkarond::daemon::SocketAddr;

// Builds an address record field by field, so that invalid ones can be made too. The port is 64
// bits wide to hold 65536, and nullopt leaves field 3 out altogether.
Value addr(std::uint64_t carrier, Bytes ip, std::optional<std::uint64_t> port) {
    return Value(Record().with(1, carrier).with(2, std::move(ip)).with_opt(3, port));
}

// The address ::1: of the 16 bytes only the last is set. Flow and scope keep their defaults, which
// the comparison with a scoped address below relies on.
SocketAddr v6_loopback(std::uint16_t port) {
    SocketAddr a;
    a.v6 = true;
    a.ip[15] = 1;
    a.port = port;
    return a;
}

// A nullopt in read means the whole record is refused; no partial address comes back.
TEST(RendezvousRecords, AddressRecords) {
    struct Case {
        const char* name;
        Value value;
        std::optional<SocketAddr> read;
    };
    // The number of bytes picks the family: 4 is IPv4 and 16 is IPv6. The carrier plays no part in
    // that, as the case with carrier 2 shows.
    const Bytes v4{10, 0, 0, 7};
    Bytes v6(16, 0);
    v6[15] = 1;
    // Carriers 1 and 2 are accepted, while 0 and 3 on either side of them are not. Ports run from
    // 0 to 65535 inclusive. Since port 0 is valid, 65536 must be refused rather than cut to 16
    // bits, where it would turn into 0 and look like a good record.
    const std::vector<Case> cases{
        {"IPv4 over UDP", addr(1, v4, 7171), SocketAddr::v4(10, 0, 0, 7, 7171)},
        {"carrier 2 with 4 bytes is IPv4", addr(2, v4, 7171), SocketAddr::v4(10, 0, 0, 7, 7171)},
        {"IPv6", addr(1, v6, 9), v6_loopback(9)},
        {"port 0", addr(1, v4, 0), SocketAddr::v4(10, 0, 0, 7, 0)},
        {"port 65535", addr(1, v4, 65535), SocketAddr::v4(10, 0, 0, 7, 65535)},
        {"port 65536", addr(1, v4, 65536), std::nullopt},
        {"no port", addr(1, v4, std::nullopt), std::nullopt},
        {"carrier 3", addr(3, v4, 1), std::nullopt},
        {"carrier 0", addr(0, v4, 1), std::nullopt},
        {"no carrier", Value(Record().with(2, v4).with(3, std::uint64_t{1})), std::nullopt},
        {"5 address bytes", addr(1, Bytes(5, 1), 1), std::nullopt},
        {"address as text", Value(Record().with(1, std::uint64_t{1}).with(2, "10.0.0.7").with(3, std::uint64_t{1})),
         std::nullopt},
        {"negative port", Value(Record().with(1, std::uint64_t{1}).with(2, v4).with(3, std::int64_t{-1})),
         std::nullopt},
        {"not a record", Value("10.0.0.7:1"), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(rdv::read_address(c.value), c.read) << c.name;

    // What is written reads back, and IPv6 keeps no flow or scope.
    SocketAddr scoped = v6_loopback(7);
    // Both fields are set to nonzero values so that the read-back differs from the original if
    // they are dropped, and equals the plain v6_loopback(7).
    scoped.scope = 3;
    scoped.flow = 9;
    EXPECT_EQ(rdv::read_address(Value(rdv::address_record(scoped))), v6_loopback(7));
    // Pins the written layout itself, which a round trip alone would not: a writer and a reader
    // that swapped the same two fields would still agree.
    EXPECT_EQ(rdv::address_record(SocketAddr::v4(1, 2, 3, 4, 5)),
              Record().with(1, std::uint64_t{1}).with(2, Bytes{1, 2, 3, 4}).with(3, std::uint64_t{5}));
}

// The bound of eight lies in the reader and counts list elements, not usable addresses.
TEST(RendezvousRecords, AddressListsReadTheirFirstEightElements) {
    std::vector<SocketAddr> ten;
    for (std::uint8_t i = 0; i < 10; ++i) ten.push_back(SocketAddr::v4(10, 0, 0, i, 1));
    const Value written = rdv::address_list(ten);
    // The writer does not cut the list: all ten go out, so the eight read back below are the
    // reader's doing.
    ASSERT_EQ(written.as_list()->size(), 10u);
    EXPECT_EQ(rdv::read_addresses(&written), std::vector<SocketAddr>(ten.begin(), ten.begin() + 8));

    // The text takes one of the eight places and is skipped, which leaves room for ten[0] to
    // ten[6]: seven addresses. A reader that counted only good addresses would return eight.
    List text_first{Value("x")};
    for (const auto& a : ten) text_first.emplace_back(rdv::address_record(a));
    const Value mixed(std::move(text_first));
    EXPECT_EQ(rdv::read_addresses(&mixed), std::vector<SocketAddr>(ten.begin(), ten.begin() + 7));

    // A field of the wrong type and an absent field, passed as a null pointer, both read as no
    // addresses, so callers need not check first.
    const Value not_list("x");
    EXPECT_TRUE(rdv::read_addresses(&not_list).empty());
    EXPECT_TRUE(rdv::read_addresses(nullptr).empty());
}

// Only the key in field 1 is required. A damaged or absent optional field reads as empty and does
// not cost the record.
TEST(RendezvousRecords, FoundRecords) {
    const rdv::Found full{filled(7), SocketAddr::v4(1, 2, 3, 4, 5), {SocketAddr::v4(10, 0, 0, 1, 6)}};
    EXPECT_EQ(rdv::read_found(Value(rdv::found_record(full))), full);
    // With no observed address field 2 is left out, but an empty address list is still written as
    // field 4.
    const rdv::Found bare{filled(8), std::nullopt, {}};
    const Record bare_record = rdv::found_record(bare);
    EXPECT_EQ(bare_record, Record().with(1, filled(8)).with(4, Value::list({})));
    EXPECT_EQ(rdv::read_found(Value(bare_record)), bare);

    struct Case {
        const char* name;
        Record record;
        std::optional<rdv::Found> read;
    };
    // The first two cases lack a usable 32-byte key and give nothing. The other three keep the key
    // and lose only the field that is missing or of the wrong type.
    const std::vector<Case> cases{
        {"no field 1", Record().with(4, Value::list({})), std::nullopt},
        {"a 31-byte key", Record().with(1, Bytes(31, 1)), std::nullopt},
        {"no field 4", Record().with(1, filled(9)), rdv::Found{filled(9), std::nullopt, {}}},
        {"field 4 not a list", Record().with(1, filled(9)).with(4, "x"), rdv::Found{filled(9), std::nullopt, {}}},
        {"a bad observed address", Record().with(1, filled(9)).with(2, "x"), rdv::Found{filled(9), std::nullopt, {}}},
    };
    for (const auto& c : cases) EXPECT_EQ(rdv::read_found(Value(c.record)), c.read) << c.name;
}

// Of 100 records the reader keeps the first 64 in their order, so the last one read is number 63,
// counting from 0.
TEST(RendezvousRecords, FoundListsAreBoundedAtSixtyFour) {
    std::vector<rdv::Found> many;
    for (std::uint8_t i = 0; i < 100; ++i) many.push_back({filled(i), std::nullopt, {}});
    const Record answer = rdv::connect_answer(many);
    const auto read = rdv::read_found_list(answer.get(1));
    ASSERT_EQ(read.size(), 64u);
    EXPECT_EQ(read.back().key, filled(63));
}

TEST(RendezvousRecords, HeardNoticesTakeTheirFirstSixtyFourEntries) {
    std::vector<rdv::Heard> seventy;
    for (std::uint8_t i = 0; i < 70; ++i) seventy.push_back({filled(i), {SocketAddr::v4(10, 0, 0, i, 1)}});
    // The writer stops at 64 too.
    EXPECT_EQ(rdv::heard_notice(seventy).get(1)->as_list()->size(), 64u);

    // Written by hand because heard_notice stops at 64 entries, and the reader's own bound needs a
    // list of 70 to show.
    List entries;
    for (const auto& h : seventy) {
        entries.emplace_back(Record().with(1, h.device).with(2, rdv::address_list(h.addresses)));
    }
    // An entry without a key is skipped but counted.
    entries[0] = Value(Record().with(2, Value::list({})));
    const Record notice = Record().with(0, rdv::op::heard).with(1, Value(std::move(entries)));
    const auto heard = rdv::read_heard(notice);
    // The reader looks at entries 0 to 63 and drops entry 0, which leaves 63. Were the skipped
    // entry not counted, there would be 64 and the last would be seventy[64].
    ASSERT_EQ(heard.size(), 63u);
    EXPECT_EQ(heard.front(), seventy[1]);
    EXPECT_EQ(heard.back(), seventy[63]);

    // A list holding anything but records gives nothing.
    EXPECT_TRUE(rdv::read_heard(Record().with(1, Value::list({Value("x")}))).empty());
}

// Pins field numbers and op values, since both ends of a stream depend on them.
TEST(RendezvousRecords, RequestsNoticesAndAnswers) {
    struct Case {
        const char* name;
        Record record;
        const char* text;
    };
    const rdv::Token16 token{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const Key32 k = filled(0xab);
    // The text form shows the number as well as the field: the largest 32-bit relay id must come
    // out as 4294967295, not as a negative value.
    const std::vector<Case> cases{
        {"present", rdv::present_request({}), "{0: 1, 1: []}"},
        {"present answer", rdv::present_answer(), "{0: 1}"},
        {"relay answer", rdv::relay_answer(0xffffffffu), "{0: 1, 1: 4294967295}"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.record.to_string(), c.text) << c.name;
    // Without a person field 3 is absent rather than empty.
    EXPECT_EQ(rdv::connect_request(k, std::nullopt), Record().with(0, std::uint64_t{2}).with(2, k));
    EXPECT_EQ(rdv::connect_request(k, filled(3)), Record().with(0, std::uint64_t{2}).with(2, k).with(3, filled(3)));
    // A connect by token has the same op as one by key, so the field present tells them apart: 1
    // for the token, 2 for the key.
    EXPECT_EQ(rdv::token_connect(token), Record().with(0, std::uint64_t{2}).with(1, token));
    // A refusal is written out as an unsigned 0 in field 2, not left out.
    EXPECT_EQ(rdv::answer_notice(k, false), Record().with(0, std::uint64_t{5}).with(1, k).with(2, std::uint64_t{0}));
    EXPECT_EQ(rdv::relay_request(token, k),
              Record().with(0, std::uint64_t{1}).with(1, token).with(2, k));
    // Op numbers belong to their service: 2 is a connect on the rendezvous service and an opened
    // relay on the relay service. Double::open_relay sends this same shape.
    EXPECT_EQ(rdv::relay_opened_notice(7, k), Record().with(0, std::uint64_t{2}).with(1, std::uint64_t{7}).with(2, k));

    // The four shapes of the incoming notice.
    const auto seen = SocketAddr::v4(1, 2, 3, 4, 5);
    // The braces below give key, observed address, token and addresses, in that order. An address
    // list that is present but empty writes field 4 as an empty list; nullopt writes no field 4.
    const Value seen_record(rdv::address_record(seen));
    EXPECT_EQ(rdv::incoming_notice({k, seen, std::nullopt, std::vector<SocketAddr>{}}),
              Record().with(0, std::uint64_t{3}).with(1, k).with(2, seen_record).with(4, Value::list({})));
    EXPECT_EQ(rdv::incoming_notice({k, std::nullopt, std::nullopt, std::nullopt}),
              Record().with(0, std::uint64_t{3}).with(1, k));
    EXPECT_EQ(rdv::incoming_notice({k, std::nullopt, token, std::nullopt}),
              Record().with(0, std::uint64_t{3}).with(1, k).with(3, token));
    EXPECT_EQ(rdv::incoming_notice({k, seen, token, std::nullopt}),
              Record().with(0, std::uint64_t{3}).with(1, k).with(2, seen_record).with(3, token));
}

// The reaching side sends what the builders make: each builder's bytes
// equal those of the record written field by field, as the reaching side
// once wrote it.
TEST(RendezvousRecords, BuildersWriteTheReachingSidesBytes) {
    // Compares encoded bytes, the form that travels, for optional fields both given and left out.
    const rdv::Token16 token{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const Key32 own = filled(0x11);
    const Key32 person = filled(0x22);
    // One address of each family, so that both the 4-byte and the 16-byte forms are encoded.
    const std::vector<SocketAddr> addrs{SocketAddr::v4(192, 168, 1, 7, 7171), v6_loopback(40000)};
    // Seventy entries go into the builder while the record written by hand holds 64, so the bytes
    // match only if the builder keeps exactly the first 64, in order.
    std::vector<rdv::Heard> heard;
    for (std::uint8_t i = 0; i < 70; ++i) heard.push_back({filled(i), {SocketAddr::v4(10, 0, 0, i, 1), v6_loopback(i)}});
    List entries;
    for (std::size_t i = 0; i < 64; ++i) {
        entries.emplace_back(Record().with(1, heard[i].device).with(2, rdv::address_list(heard[i].addresses)));
    }
    struct Case {
        const char* name;
        Record built;
        Record written;
    };
    const std::vector<Case> cases{
        {"present", rdv::present_request(addrs),
         Record().with(0, std::uint64_t{1}).with(1, rdv::address_list(addrs))},
        {"heard", rdv::heard_notice(heard), Record().with(0, std::uint64_t{4}).with(1, Value::list(std::move(entries)))},
        {"heard, none", rdv::heard_notice({}), Record().with(0, std::uint64_t{4}).with(1, Value::list(List{}))},
        {"connect", rdv::connect_request(own, std::nullopt), Record().with(0, std::uint64_t{2}).with(2, own)},
        {"connect for a person", rdv::connect_request(own, person),
         Record().with(0, std::uint64_t{2}).with(2, own).with(3, person)},
        {"token connect", rdv::token_connect(token), Record().with(0, std::uint64_t{2}).with(1, token)},
        {"relay", rdv::relay_request(std::nullopt, person), Record().with(0, std::uint64_t{1}).with(2, person)},
        {"relay by token", rdv::relay_request(token, person),
         Record().with(0, std::uint64_t{1}).with(1, token).with(2, person)},
    };
    for (const auto& c : cases) EXPECT_EQ(c.built.encode(), c.written.encode()) << c.name;
}

// Malformed input gives nullopt rather than a default, so a caller can tell a missing op or id
// from a real number.
TEST(RendezvousRecords, OpsRelayIdsAndErrorCodes) {
    // A missing field 0, a negative number and a digit sent as text all count as no op; the text
    // is not parsed.
    EXPECT_EQ(rdv::op_of(Record()), std::nullopt);
    EXPECT_EQ(rdv::op_of(Record().with(0, std::int64_t{-1})), std::nullopt);
    EXPECT_EQ(rdv::op_of(Record().with(0, "1")), std::nullopt);
    EXPECT_EQ(rdv::op_of(Record().with(0, std::uint64_t{4})), 4u);

    EXPECT_EQ(rdv::read_relay_id(rdv::relay_answer(9)), 9u);
    EXPECT_EQ(rdv::read_relay_id(Record().with(0, std::uint64_t{1})), std::nullopt);
    // 1 << 32 is 4294967296, one more than a 32-bit id can hold. Cut to 32 bits it would become
    // relay 0, so it must be refused.
    EXPECT_EQ(rdv::read_relay_id(Record().with(0, std::uint64_t{1}).with(1, std::uint64_t{1} << 32)), std::nullopt);
    // An error answer carries a field 1 too, and is no relay.
    EXPECT_EQ(rdv::read_relay_id(Record().with(0, std::uint64_t{0}).with(1, std::uint64_t{4})), std::nullopt);
    // Field 0 decides what field 1 means: with 0 it is an error code, with 1 a relay id. The two
    // records here both carry 4 in field 1, and only the first is an error.
    EXPECT_EQ(rdv::error_code(Record().with(0, std::uint64_t{0}).with(1, std::uint64_t{4})), 4u);
    EXPECT_EQ(rdv::error_code(rdv::relay_answer(4)), std::nullopt);
}

// The three sessions share one remote address and differ only in carrier or in being relayed, so
// the differing results come from those alone.
TEST(RendezvousRecords, ObservedAddressesAreUnrelayedUdpOnly) {
    using velkarond::tests::BareSession;
    const auto at = SocketAddr::v4(203, 0, 113, 5, 40000);
    BareSession udp(filled(1));
    udp.remote = at;
    EXPECT_EQ(rdv::observed(udp), at);
    BareSession tcp(filled(1));
    tcp.remote = at;
    tcp.kind = velkarond::daemon::CarrierKind::Tcp;
    EXPECT_EQ(rdv::observed(tcp), std::nullopt);
    BareSession relayed(filled(1));
    relayed.remote = at;
    relayed.relayed = true;
    EXPECT_EQ(rdv::observed(relayed), std::nullopt);

    // Ports are ignored: 40000 against 1 still matches. The last pair shares its port but not its
    // family, and does not match.
    EXPECT_TRUE(rdv::same_ip(at, SocketAddr::v4(203, 0, 113, 5, 1)));
    EXPECT_FALSE(rdv::same_ip(at, SocketAddr::v4(203, 0, 113, 6, 40000)));
    EXPECT_FALSE(rdv::same_ip(at, v6_loopback(40000)));
}

}  // namespace
