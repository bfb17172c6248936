/*
 * Reads numbered records as endpoint addresses and checks which accessors then give a value. Field
 * 1 holds the carrier, field 2 the address and field 3 the port, and reading a record never fails
 * as a whole: a field that cannot be used shows up as an empty accessor. A table covers presence
 * and absence, a second test compares the values themselves, and a third sends an unknown field
 * through decoding and encoding.
 */
#include "contact/endpoint.hpp"

#include <gtest/gtest.h>

namespace {

using namespace velkaron_contact;
using endpoint::CarrierKind;
using endpoint::EndpointAddr;
using velkaron_encoding::value::Bytes;
using velkaron_encoding::value::Record;

// Parentheses choose the count-and-value constructor: filled(4, 9) is 9, 9, 9, 9, while braces
// would make the two bytes 4 and 9.
Bytes filled(std::size_t n, std::uint8_t v) { return Bytes(n, v); }

// A fresh copy each time, so the table test can flip, drop or add a byte without touching the
// shared carrier name.
Bytes tag_bytes() {
    const auto& t = ble::carrier_name();
    return Bytes(t.begin(), t.end());
}

// One record and what the accessors must give for it. An empty `carrier` or `port` means that the
// accessor itself must be empty; the three flags ask only whether there is a value, not which.
struct Row {
    const char* name;
    Record record;
    std::optional<CarrierKind> carrier;
    bool has_address;
    bool has_socket;
    std::optional<std::uint16_t> port;
    bool has_ble;
};

TEST(ContactEndpoint, AccessorsReadEachRecordAsTheTableSays) {
    Bytes other_tag = tag_bytes();
    // Flips the lowest bit of the eighth byte and keeps the length, so this row can be told from
    // the real tag by content alone.
    other_tag[7] ^= 1;
    Bytes tag7 = tag_bytes();
    tag7.pop_back();
    Bytes tag9 = tag_bytes();
    tag9.push_back(0);
    // Fields fail separately once the carrier is known: port 65536 is one more than 16 bits hold,
    // so port and socket address are empty while the 4-byte address is still read, and a 5-byte
    // address leaves the port readable. With an unknown carrier everything is empty, even where
    // fields 2 and 3 are well formed. A host name counts as an address but not as a socket
    // address, and a BLE address shows only through `ble_addr`.
    const std::vector<Row> rows = {
        {"tcp v6", Record().with(1, 2u).with(2, filled(16, 1)).with(3, 443u), CarrierKind::Tcp,
         true, true, 443, false},
        {"udp host name", Record().with(1, 1u).with(2, "example.test").with(3, 7000u),
         CarrierKind::Udp, true, false, 7000, false},
        {"port 65536", Record().with(1, 1u).with(2, filled(4, 9)).with(3, 65536u),
         CarrierKind::Udp, true, false, std::nullopt, false},
        {"carrier 3", Record().with(1, 3u).with(2, filled(4, 9)).with(3, 1u), std::nullopt, false,
         false, std::nullopt, false},
        {"ble", Record().with(1, tag_bytes()).with(2, filled(6, 0xAB)).with(3, 129u),
         CarrierKind::Ble, false, false, 129, true},
        {"tag one bit off", Record().with(1, other_tag).with(2, filled(6, 1)).with(3, 1u),
         std::nullopt, false, false, std::nullopt, false},
        {"tag of 7", Record().with(1, tag7).with(2, filled(6, 1)).with(3, 1u), std::nullopt,
         false, false, std::nullopt, false},
        {"tag of 9", Record().with(1, tag9).with(2, filled(6, 1)).with(3, 1u), std::nullopt,
         false, false, std::nullopt, false},
        {"negative carrier", Record().with(1, -1).with(2, filled(4, 1)).with(3, 1u), std::nullopt,
         false, false, std::nullopt, false},
        {"text carrier", Record().with(1, "udp").with(2, filled(4, 1)).with(3, 1u), std::nullopt,
         false, false, std::nullopt, false},
        {"5-byte address", Record().with(1, 1u).with(2, filled(5, 1)).with(3, 1u),
         CarrierKind::Udp, false, false, 1, false},
        {"ble with 5 bytes", Record().with(1, tag_bytes()).with(2, filled(5, 1)).with(3, 1u),
         CarrierKind::Ble, false, false, 1, false},
        {"empty", Record(), std::nullopt, false, false, std::nullopt, false},
    };
    for (const auto& row : rows) {
        // The checks below name no row, so this adds the row's name to their failure messages.
        SCOPED_TRACE(row.name);
        const auto e = EndpointAddr::from_record(row.record);
        EXPECT_EQ(e.carrier(), row.carrier);
        EXPECT_EQ(e.address().has_value(), row.has_address);
        EXPECT_EQ(e.socket_addr().has_value(), row.has_socket);
        EXPECT_EQ(e.port(), row.port);
        EXPECT_EQ(e.ble_addr().has_value(), row.has_ble);
    }
}

TEST(ContactEndpoint, ValuesComeBackAsWritten) {
    const auto v6 = EndpointAddr::from_record(
        Record().with(1, 2u).with(2, filled(16, 1)).with(3, 443u));
    // Stops the test here when there is no value, since the next lines dereference the optional.
    ASSERT_TRUE(v6.socket_addr());
    EXPECT_TRUE(v6.socket_addr()->v6);
    EXPECT_EQ(v6.socket_addr()->port, 443);

    // A host name is kept as text, so the address variant holds a std::string here and an asio
    // address for the numeric case below; std::get throws if the other one is held.
    const auto named = EndpointAddr::named(CarrierKind::Udp, "example.test", 7000);
    ASSERT_TRUE(named.address());
    EXPECT_EQ(std::get<std::string>(*named.address()), "example.test");

    // The port is out of range, yet the address must still be read, with the bytes in written
    // order: 10, 0, 0, 7 is 10.0.0.7.
    const auto capped = EndpointAddr::from_record(
        Record().with(1, 1u).with(2, Bytes{10, 0, 0, 7}).with(3, 65536u));
    ASSERT_TRUE(capped.address());
    EXPECT_EQ(std::get<asio::ip::address>(*capped.address()).to_string(), "10.0.0.7");

    const auto addr = ble::BleAddr(0, {0xC1, 2, 3, 4, 5, 6});
    const auto b = EndpointAddr::ble(addr, 129);
    ASSERT_TRUE(b.ble_addr());
    EXPECT_EQ(b.ble_addr()->first.bytes(), addr.bytes());
    EXPECT_EQ(b.ble_addr()->first.type(), ble::BleAddr::random_type);
    EXPECT_EQ(b.ble_addr()->second, 129);

    const auto s = velkaron_link::carrier::SocketAddr::v4(192, 0, 2, 1, 9000);
    const auto u = EndpointAddr::make(CarrierKind::Udp, s);
    EXPECT_EQ(u.socket_addr(), s);
    // Carrier, address and port, with no extra field written.
    EXPECT_EQ(u.record().size(), 3u);
}

TEST(ContactEndpoint, UnknownFieldsSurviveAReadAndAWrite) {
    // Field 9 has no accessor in these tests. The endpoint must keep it, because the final
    // comparison is of whole encodings, byte for byte.
    const Record r = Record().with(1, 1u).with(2, filled(4, 1)).with(3, 5u).with(9, "later");
    const auto bytes = r.encode();
    const auto e = EndpointAddr::from_record(*Record::decode(bytes));
    EXPECT_EQ(e.encode(), bytes);
}

}  // namespace
