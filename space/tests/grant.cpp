#include "space/grant.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "crypto/hybrid.hpp"
#include "encoding/signed.hpp"

namespace {

using velkaron_crypto::hybrid::HybridKeyPair;
using velkaron_crypto::sign::SigningKey;
using velkaron_encoding::signed_::ObjectSignature;
using velkaron_encoding::signed_::SignedObject;
using velkaron_encoding::value::Record;
using velkaron_encoding::value::Value;
using velkaron_space::grant::Endpoint;
using velkaron_space::grant::Grant;
using velkaron_space::grant::Quota;
using velkaron_space::grant::SocketAddress;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* UNUSABLE = "(an address this version cannot use)";

Bytes v6(std::initializer_list<std::uint8_t> tail) {
    Bytes out(16, 0);
    std::copy(tail.begin(), tail.end(), out.end() - static_cast<long>(tail.size()));
    return out;
}

TEST(GrantEndpoint, ParsesAndShowsTexts) {
    struct Case {
        const char* text;
        std::optional<Value> host;  // none: the text does not parse
        std::uint16_t port = 0;
        const char* shown = nullptr;  // the text form when it differs from the text
        bool socket = true;
    };
    const Bytes db8 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const std::vector<Case> cases = {
        {"192.0.2.7:4433", Value(Bytes{192, 0, 2, 7}), 4433},
        {"[2001:db8::1]:80", Value(db8), 80},
        {"2001:db8::1:80", Value(db8), 80, "[2001:db8::1]:80"},
        {"[::1]:", std::nullopt},
        {":80", std::nullopt},
        {"[]:80", std::nullopt},
        {"myhost", std::nullopt},
        {"myhost:+80", Value("myhost"), 80, "myhost:80", false},
        {"myhost:+", std::nullopt},
        {"myhost:65536", std::nullopt},
        {"myhost:-1", std::nullopt},
        {"myhost:8a", std::nullopt},
        {"myhost:0000000000000000000080", Value("myhost"), 80, "myhost:80", false},
        {"[myhost:80", Value("myhost"), 80, "myhost:80", false},
        {"myhost]:80", Value("myhost"), 80, "myhost:80", false},
        {"fe80::1%eth0:80", Value("fe80::1%eth0"), 80, "[fe80::1%eth0]:80", false},
        {"01.2.3.4:5", Value("01.2.3.4"), 5, nullptr, false},
        {"[::1:2]:9", Value(v6({0, 1, 0, 2})), 9},
        {"[::ffff:1.2.3.4]:0", Value(v6({0xff, 0xff, 1, 2, 3, 4})), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto e = Endpoint::parse(c.text);
        ASSERT_EQ(e.has_value(), c.host.has_value());
        if (!e) continue;
        EXPECT_EQ(e->record(),
                  Record().with(1, 2u).with(2, *c.host).with(3, std::uint64_t{c.port}));
        EXPECT_TRUE(e->usable());
        EXPECT_EQ(e->to_string(), c.shown ? c.shown : c.text);
        EXPECT_EQ(e->socket_addr().has_value(), c.socket);
    }
    const auto addr = Endpoint::parse("192.0.2.7:4433")->socket_addr();
    EXPECT_EQ(addr, (SocketAddress{std::array<std::uint8_t, 4>{192, 0, 2, 7}, 4433}));
}

TEST(GrantEndpoint, ReadsRecords) {
    struct Case {
        const char* name;
        Record record;
        std::optional<std::string> host;
        std::optional<std::uint16_t> port;
        std::string shown;
    };
    const Record v4 = Record().with(1, 1u).with(2, Bytes{10, 0, 0, 1}).with(3, 7u);
    const std::vector<Case> cases = {
        {"form 1", v4, "10.0.0.1", 7, "10.0.0.1:7"},
        {"form 3", v4.with(1, 3u), std::nullopt, std::nullopt, UNUSABLE},
        {"a 5-byte host", v4.with(2, Bytes(5, 1)), std::nullopt, 7, UNUSABLE},
        {"no host", v4.without({2}), std::nullopt, 7, UNUSABLE},
        {"port 65536", v4.with(3, 65536u), "10.0.0.1", std::nullopt, UNUSABLE},
        {"port negative", v4.with(3, -1), "10.0.0.1", std::nullopt, UNUSABLE},
        {"::1:2", v4.with(2, v6({0, 1, 0, 2})), "::1:2", 7, "[::1:2]:7"},
        {"::102:304", v4.with(2, v6({1, 2, 3, 4})), "::102:304", 7, "[::102:304]:7"},
        {"::ffff:1.2.3.4", v4.with(2, v6({0xff, 0xff, 1, 2, 3, 4})), "::ffff:1.2.3.4", 7,
         "[::ffff:1.2.3.4]:7"},
        {"all zero", v4.with(2, v6({})), "::", 7, "[::]:7"},
        {"one zero group is not compressed",
         v4.with(2, Bytes{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}),
         "2001:db8:0:1:1:1:1:1", 7, "[2001:db8:0:1:1:1:1:1]:7"},
        {"the first of two equal runs",
         v4.with(2, Bytes{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}),
         "2001:db8::1:0:0:1", 7, "[2001:db8::1:0:0:1]:7"},
        {"the longer run", v4.with(2, Bytes{0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0xab, 0xcd}),
         "1:0:1::abcd", 7, "[1:0:1::abcd]:7"},
        {"unknown fields travel", v4.with(9, "kept"), "10.0.0.1", 7, "10.0.0.1:7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Endpoint e = Endpoint::from_record(c.record);
        EXPECT_EQ(e.host(), c.host);
        EXPECT_EQ(e.port(), c.port);
        EXPECT_EQ(e.usable(), c.host && c.port);
        EXPECT_EQ(e.to_string(), c.shown);
        EXPECT_EQ(e.record(), c.record);
    }
}

class GrantOpen : public ::testing::Test {
  protected:
    SigningKey host_device = SigningKey::generate();
    HybridKeyPair link = HybridKeyPair::generate();

    Record body() const {
        return Record()
            .with(0, 9u)
            .with(1, std::array<std::uint8_t, 32>{1})
            .with(2, std::array<std::uint8_t, 32>{2})
            .with(3, Value::list({Value(3u), Value(5u)}))
            .with(7, Value::list({Value(Record().with(1, 2u).with(2, "h").with(3, 1u))}))
            .with(8, link.public_key().to_record());
    }
    Bytes signed_bytes(Record b) const {
        SignedObject object(std::move(b));
        host_device.sign_object(object);
        return object.encode();
    }
};

TEST_F(GrantOpen, RoundTripWithTheSigner) {
    Grant g{0u,
            std::nullopt,
            Quota{10, std::nullopt, 5},
            {3, 4, 5, 6},
            {*Endpoint::parse("192.0.2.7:4433"), Endpoint::from_record(Record().with(1, 3u))},
            link.public_key(),
            {1},
            {2},
            {}};
    const auto opened = Grant::open(g.sign(host_device));
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->signer, host_device.public_key());
    g.signer = host_device.public_key();
    EXPECT_EQ(*opened, g);
    // Field 4 is never written; field 6 only when present.
    const auto object = SignedObject::decode(g.sign(host_device));
    EXPECT_FALSE(object->body()->contains(4));
    EXPECT_FALSE(object->body()->contains(6));
}

TEST_F(GrantOpen, RefusesEveryDefect) {
    struct Case {
        const char* name;
        Record body;
        bool opens;
        std::optional<Quota> quota = std::nullopt;
    };
    const Record b = body();
    const std::vector<Case> cases = {
        {"plain", b, true},
        {"quota record", b.with(9, Record().with(1, 4u).with(3, 6u)), true, Quota{4, {}, 6}},
        {"quota holds a text", b.with(9, Record().with(3, "6")), false},
        {"quota not a record", b.with(9, 1u), false},
        {"class form", b.with(4, Value::list({Value(Record().with(1, 0u).with(2, 10u).with(4, 5u))})),
         true, Quota{10, {}, 5}},
        {"quota record over class", b.with(9, Record()).with(4, Value::list({Value(7u)})), true,
         Quota{}},
        {"no classes", b.with(4, Value::list({})), true},
        {"a class that is no record", b.with(4, Value::list({Value(7u)})), false},
        {"a class without its number", b.with(4, Value::list({Value(Record().with(2, 1u))})),
         false},
        {"classes not a list", b.with(4, Record()), false},
        {"a negative service", b.with(3, Value::list({Value(3u), Value(-1)})), false},
        {"services missing", b.without({3}), false},
        {"field 5 negative", b.with(5, -1), false},
        {"field 6 a text", b.with(6, "x"), false},
        {"an endpoint and a text", b.with(7, Value::list({Value(Record()), Value("x")})), true},
        {"no endpoints", b.with(7, Value::list({})), true},
        {"endpoints not a list", b.with(7, Record()), false},
        {"a 32-byte kind", b.with(0, std::array<std::uint8_t, 32>{9}), false},
        {"kind 8", b.with(0, 8u), false},
        {"a 31-byte host", b.with(1, Bytes(31, 1)), false},
        {"hosted missing", b.without({2}), false},
        {"a bad key", b.with(8, Record().with(1, Bytes(32, 1))), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto g = Grant::open(signed_bytes(c.body));
        ASSERT_EQ(g.has_value(), c.opens);
        if (g) {
            EXPECT_EQ(g->quota, c.quota);
        }
    }
    EXPECT_EQ(Grant::open(signed_bytes(b.with(7, Value::list({Value(Record()), Value("x")}))))
                  ->endpoints.size(),
              1u);
}

TEST_F(GrantOpen, EverySignatureMustVerify) {
    SigningKey other = SigningKey::generate();
    SignedObject object(body());
    velkaron_crypto::sign::sign_object(object, {std::cref(host_device), std::cref(other)});
    ASSERT_TRUE(Grant::open(object.encode()));
    // Spoil the signature of the larger key; the other one still verifies.
    ObjectSignature spoiled = object.signatures().back();
    spoiled.signature[5] ^= 1;
    object.add_signature(spoiled);
    EXPECT_FALSE(Grant::open(object.encode()));
    // No signature at all, and bytes that are no signed object.
    EXPECT_FALSE(Grant::open(SignedObject(body()).encode()));
    EXPECT_FALSE(Grant::open(Bytes{1, 2, 3}));
}

}  // namespace
